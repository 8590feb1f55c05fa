// Text utilities (case-insensitive comparison, file extensions, enumeration
// lookups, number formatting) and temporary files.
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

// ---------------------------------------------------------------- comparison

struct CompareCase {
  char const *a, *b;
  size_t n; // 0: whole texts
  int sign;
};

class CaseCompare : public testing::TestWithParam<CompareCase> {};

// Reduces a result to -1, 0 or 1, since a comparison function promises only the sign: -7 gives 0 -
// 1 = -1.
int sign_of(int v) { return (v > 0) - (v < 0); }

TEST_P(CaseCompare, Sign)
{
  CompareCase const &c = GetParam();
  // A count limits the comparison, so "ARTIST=x" equals "artist" over 6 characters. A count beyond
  // the end, as 5 for "ab" and "abc", must stop at the terminator.
  if (c.n)
    EXPECT_EQ(sign_of(vek_strncasecmp(c.a, c.b, c.n)), c.sign) << c.a << " " << c.b;
  else
    EXPECT_EQ(sign_of(vek_strcasecmp(c.a, c.b)), c.sign) << c.a << " " << c.b;
}

// The "[" case fixes the direction of folding: 0x5B is below 'a' (0x61) but above 'A' (0x41), so
// folding to upper case would turn the sign round.
INSTANTIATE_TEST_SUITE_P(Cases, CaseCompare,
                         testing::Values(CompareCase{"Wave", "wAVE", 0, 0},
                                         CompareCase{"abc", "abd", 0, -1},
                                         CompareCase{"abc", "ab", 0, 1},
                                         CompareCase{"", "a", 0, -1},
                                         CompareCase{"[", "a", 0, -1}, // '[' is below 'a', above 'A'
                                         CompareCase{"\xe9", "\xc9", 0, 1}, // not folded
                                         CompareCase{"ARTIST=x", "artist", 6, 0},
                                         CompareCase{"ab", "abc", 5, -1},
                                         CompareCase{"x", "y", 0, -1},
                                         CompareCase{"abc", "xyz", 0, -1}));

// ---------------------------------------------------------------- extension

struct ExtensionCase {
  char const *path;
  // No extension and an empty one are different results: "song." ends in a dot and gives "", while
  // "dir/" gives nullptr.
  char const *extension; // nullptr: none
};

class FileExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(FileExtension, Found)
{
  ExtensionCase const &c = GetParam();
  char const *e = vek_find_file_extension(c.path);
  if (!c.extension) {
    EXPECT_EQ(e, nullptr) << c.path;
  } else {
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_STREQ(e, c.extension);
  }
}

// The extension follows the last dot of the last path component. The dot in "dir.d/name" belongs
// to the directory and does not count, whereas the leading dot of ".hidden" does. A null path is
// accepted and gives null.
INSTANTIATE_TEST_SUITE_P(Cases, FileExtension,
                         testing::Values(ExtensionCase{"dir.d/name", nullptr},
                                         ExtensionCase{"a/b.c.wav", "wav"},
                                         ExtensionCase{".hidden", "hidden"},
                                         ExtensionCase{"x.y\\z", "y\\z"}, // no backslash separator
                                         ExtensionCase{"song.", ""},
                                         ExtensionCase{"dir/", nullptr},
                                         ExtensionCase{"", nullptr},
                                         ExtensionCase{nullptr, nullptr}));

// ---------------------------------------------------------------- enumerations

vek_enum_item_t const shapes[] = {{"SINE", 0}, {"TRIANGLE", 1}, {nullptr, 0}};
// The closing entry has value 0 like "on", so a table's end can be told only by its null text. "o"
// fits both items and their values differ, which makes it ambiguous.
vek_enum_item_t const on_off[] = {{"on", 0}, {"off", 1}, {nullptr, 0}};
// Two texts share the value 4, so "trap" is not ambiguous, but "t" also fits "tpdf" with value 7
// and selects nothing.
vek_enum_item_t const synonyms[] = {{"trapezium", 4}, {"trapetz", 4}, {"tpdf", 7}, {nullptr, 0}};

// found must be spelled exactly as in items, because the search for the expected item has no check
// for the end of the table.
struct EnumCase {
  char const *text;
  vek_enum_item_t const *items;
  int flags;
  char const *found; // text of the expected item, nullptr: none
};

class EnumText : public testing::TestWithParam<EnumCase> {};

TEST_P(EnumText, Lookup)
{
  EnumCase const &c = GetParam();
  vek_enum_item_t const *p = vek_find_enum_text(c.text, c.items, c.flags);
  if (!c.found) {
    EXPECT_EQ(p, nullptr) << c.text;
  } else {
    ASSERT_NE(p, nullptr) << c.text;
    // Synonyms may select either item: compare values.
    vek_enum_item_t const *want = c.items;
    while (std::strcmp(want->text, c.found) != 0) ++want;
    EXPECT_EQ(p->value, want->value) << c.text;
  }
}

// Prefixes are accepted in both modes: the case-sensitive flag refuses "sine" but still takes "S".
// A text longer than the item, such as "sines", does not match, and the full text "on" is found
// although "o" alone is ambiguous.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumText,
    testing::Values(EnumCase{"s", shapes, 0, "SINE"}, EnumCase{"tri", shapes, 0, "TRIANGLE"},
                    EnumCase{"sine", shapes, 0, "SINE"}, EnumCase{"SiNe", shapes, 0, "SINE"},
                    EnumCase{"sine", shapes, VEK_ENUM_CASE_SENSITIVE, nullptr},
                    EnumCase{"S", shapes, VEK_ENUM_CASE_SENSITIVE, "SINE"},
                    EnumCase{"sines", shapes, 0, nullptr}, EnumCase{"x", shapes, 0, nullptr},
                    EnumCase{"o", on_off, 0, nullptr}, EnumCase{"of", on_off, 0, "off"},
                    EnumCase{"on", on_off, 0, "on"},
                    // a prefix shared only by items of one value selects the first
                    EnumCase{"trap", synonyms, 0, "trapezium"},
                    EnumCase{"trapetz", synonyms, 0, "trapetz"},
                    EnumCase{"t", synonyms, 0, nullptr}, EnumCase{nullptr, shapes, 0, nullptr}));

TEST(EnumValue, FirstItemOfValue)
{
  // With several items of one value, the earlier one in the table is returned, so table order
  // decides which synonym is shown.
  EXPECT_STREQ(vek_find_enum_value(4, synonyms)->text, "trapezium");
  EXPECT_STREQ(vek_find_enum_value(1, shapes)->text, "TRIANGLE");
  EXPECT_EQ(vek_find_enum_value(2, shapes), nullptr);
}

TEST(EnumOption, ValueOrDiagnostic)
{
  MessageCapture cap;
  // The result is the item's value, not its index or address, and a match leaves no message.
  EXPECT_EQ(vek_parse_enum_option('w', "tr", shapes), 1);
  EXPECT_TRUE(cap.messages().empty());
  // INT_MAX marks failure, so a table with that value could not be told from a bad argument.
  EXPECT_EQ(vek_parse_enum_option('w', "x", shapes), INT_MAX);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].level, unsigned(WYN_LOG_FAIL));
  EXPECT_EQ(cap.messages()[0].source, "..\\src\\util.c");
  EXPECT_EQ(cap.messages()[0].text, "-w: `x' is not one of: SINE, TRIANGLE.");
  // An ambiguous prefix is reported in the same words as an unknown text.
  EXPECT_EQ(vek_parse_enum_option('o', "o", on_off), INT_MAX);
  // The capture still holds the message from the first failure, hence back().
  EXPECT_EQ(cap.messages().back().text, "-o: `o' is not one of: on, off.");
}

// ---------------------------------------------------------------- numbers

struct NumberCase {
  double value;
  char const *text;
};

class Sigfigs3 : public testing::TestWithParam<NumberCase> {};

TEST_P(Sigfigs3, Text) { EXPECT_STREQ(vek_sigfigs3(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Sigfigs3,
    testing::Values(NumberCase{123, "123"}, NumberCase{12, "12"}, NumberCase{12.3, "12.3"},
                    NumberCase{0.5, "0.500"}, NumberCase{1234, "1.23k"}, NumberCase{12000, "12.0k"},
                    NumberCase{1000000, "1.00M"}, NumberCase{1, "1"}, NumberCase{0, "0"},
                    NumberCase{1.5, "1.50"}, NumberCase{999.6, "1.00k"},
                    NumberCase{123456789, "123M"}, NumberCase{4.5e9, "4.50G"},
                    NumberCase{1.5e26, "150Y"}, NumberCase{0.0001, "0.000100"},
                    NumberCase{0.00001234, "1.23e-05"},
                    NumberCase{1e27, "1.00e+27"},   // exponent above 26: unchanged
                    NumberCase{1e30, "1.00e+30"}));

class Sigfigs3p : public testing::TestWithParam<NumberCase> {};

TEST_P(Sigfigs3p, Text) { EXPECT_STREQ(vek_sigfigs3p(GetParam().value), GetParam().text); }

// A minus sign takes the place of a digit: 5 gives "5.00%" and -5 gives "-5.0%", both five
// characters. For 1e8 the nine digits and the terminator fill the 10 bytes, so the percent sign is
// lost.
INSTANTIATE_TEST_SUITE_P(Cases, Sigfigs3p,
                         testing::Values(NumberCase{5, "5.00%"}, NumberCase{12.34, "12.3%"},
                                         NumberCase{100, "100%"}, NumberCase{0, "0.00%"},
                                         NumberCase{99.99, "100%"}, NumberCase{-5, "-5.0%"},
                                         NumberCase{12345, "12345%"},
                                         // cut to the 10-character buffer, never beyond it
                                         NumberCase{1e8, "100000000"},
                                         NumberCase{1e300, "100000000"}));

// Results live in a ring of 16 static buffers, so a caller may use up to 16 of them in one
// statement, but must copy a text it wants to keep longer.
TEST(NumberRings, SixteenResultsStayValid)
{
  char const *first = vek_sigfigs3(1);
  // Starts with the first pointer; the 15 calls in the loop must add 15 different ones to make 16.
  std::set<char const *> seen{first};
  for (int i = 2; i <= 16; ++i) {
    char const *p = vek_sigfigs3(i);
    vek_sigfigs3p(i); // the other ring does not advance this one
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Checked before the next call, which overwrites this text.
  EXPECT_STREQ(first, "1");
  EXPECT_EQ(vek_sigfigs3(17), first); // the seventeenth call reuses the first buffer
  EXPECT_STREQ(first, "17");
}

// Builds a decimal-comma locale in a private directory; false when the
// system cannot.
bool make_comma_locale(TempDir const &dir)
{
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.path("de_DE.UTF-8") + "' >/dev/null 2>&1";
  if (wyntest::run(cmd) != 0) return false;
  // Has to be set before setlocale, which looks in this directory for the locale just built. The
  // caller clears it again.
  setenv("LOCPATH", dir.dir().c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(NumberLocale, DecimalCommaLocaleChangesNothing)
{
  TempDir dir;
  // Building the locale needs a system tool and its source data, so their absence skips the test
  // instead of failing it.
  if (!make_comma_locale(dir)) GTEST_SKIP() << "no decimal-comma locale available";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Without this check the test could pass in a locale that still prints a point.
  EXPECT_STREQ(probe, "1,5"); // the locale is in force
  // All results are produced while the comma locale is in force and copied into strings; they are
  // compared after it is gone.
  std::string a = vek_sigfigs3(12.3), b = vek_sigfigs3(1234), c = vek_sigfigs3p(12.34);
  std::string d = vek_sigfigs3(0.00001234);
  int cmp = vek_strcasecmp("WAVE", "wave");
  // The locale belongs to the whole process, so it is put back for the tests that run later.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(a, "12.3");
  EXPECT_EQ(b, "1.23k");
  EXPECT_EQ(c, "12.3%");
  EXPECT_EQ(d, "1.23e-05");
  EXPECT_EQ(cmp, 0);
}

// ---------------------------------------------------------------- temporary files

class TempFile : public testing::Test {
protected:
  // Tests point temp_dir at strings of their own, which die with the test body; restoring the old
  // pointer keeps later tests from using a dangling one.
  void TearDown() override { wyn_get_globals()->temp_dir = saved_; }
  // Taken when the fixture is constructed, before the test body can change the setting.
  char const *saved_ = wyn_get_globals()->temp_dir;
};

// Writes, rewinds and reads back through f, then closes it.
void round_trip(FILE *f)
{
  // A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite("audio", 1, 5, f), 5u);
  // C requires a repositioning call between writing and reading on the same stream.
  std::rewind(f);
  // Zero-filled, so the five bytes read are already a terminated string.
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "audio");
  std::fclose(f);
}

size_t entries(std::string const &dir)
{
  size_t n = 0;
  for (auto const &e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST_F(TempFile, EmptyDirectoryUsesAnonymousFile)
{
  MessageCapture cap;
  // An empty setting is not the same as none: it asks for the anonymous file in either build.
  wyn_get_globals()->temp_dir = "";
  round_trip(vek_make_temp_file());
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].text, "tmpfile()");
  EXPECT_EQ(cap.messages()[0].level, unsigned(WYN_LOG_DEBUG));
  EXPECT_EQ(cap.messages()[0].source, "..\\src\\libwyn_i.c");
}

// The file is created exclusively with mode 0600 under a random name and is
// gone from the directory at once; planted files and links are untouched.
TEST_F(TempFile, DirectoryIsUsedSafely)
{
  TempDir dir;
  std::string const victim = dir.path("victim");
  wyntest::write_file(victim, {'k', 'e', 'e', 'p'});
  // The links cover the unreplaced template, one name the template could become, and the bare
  // prefix. Opening any of them without exclusive creation would write through to the victim.
  for (char const *name : {"libWyn.tmp.XXXXXX", "libWyn.tmp.AAAAAA", "libWyn.tmp."})
    ASSERT_EQ(symlink(victim.c_str(), dir.path(name).c_str()), 0);
  size_t const planted = entries(dir.dir());

  MessageCapture cap;
  wyn_get_globals()->temp_dir = dir.dir().c_str();
  FILE *a = vek_make_temp_file();
  FILE *b = vek_make_temp_file();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(entries(dir.dir()), planted); // both open, neither has a name
  // Queried through the descriptor, because no path leads to the file any more.
  struct stat st;
  ASSERT_EQ(fstat(fileno(a), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A link count of 0 means the name is gone while the file stays usable; its space is freed at
  // the close.
  EXPECT_EQ(st.st_nlink, 0u);

  ASSERT_EQ(cap.messages().size(), 2u);
  std::string const prefix = "fake mkstemp, name=" + dir.dir() + "/libWyn.tmp.";
  std::string names[2];
  for (int i = 0; i < 2; ++i) {
    std::string const &t = cap.messages()[i].text;
    ASSERT_EQ(t.compare(0, prefix.size(), prefix), 0) << t;
    names[i] = t.substr(prefix.size());
    // Six random characters and the 14 of the suffix, 20 in all.
    EXPECT_EQ(names[i].size(), 6u + std::strlen(" (O_TEMPORARY)")) << t;
    // The template's placeholder was replaced (a random name may hold an 'X').
    EXPECT_NE(names[i].substr(0, 6), "XXXXXX") << t;
  }
  // The suffix is the same in both, so the difference must lie in the random characters.
  EXPECT_NE(names[0], names[1]);

  round_trip(a);
  round_trip(b);
  // Had a file been opened through a planted link, "audio" would have replaced "keep".
  EXPECT_EQ(wyntest::read_file(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(entries(dir.dir()), planted);
}

TEST_F(TempFile, MissingDirectoryGivesNull)
{
  MessageCapture cap;
  TempDir dir;
  // Kept in a named string, since temp_dir holds only a pointer and the text must outlive the
  // call.
  std::string const missing = dir.path("no/such/dir");
  wyn_get_globals()->temp_dir = missing.c_str();
  // A directory that cannot be used is an error for the caller to handle; there is no fallback to
  // the anonymous file.
  EXPECT_EQ(vek_make_temp_file(), nullptr);
}

// Without a setting the wide build uses the anonymous file; the narrow build
// takes TEMP (an existing directory), once per process.
TEST_F(TempFile, NoSettingFollowsTheBuild)
{
  TempDir dir;
  // Must precede the first call without a setting: the narrow build fixes its choice there, and an
  // earlier one would have missed this directory.
  setenv("TEMP", dir.dir().c_str(), 1);
  MessageCapture cap;
  wyn_get_globals()->temp_dir = nullptr;
  round_trip(vek_make_temp_file());
  unsetenv("TEMP");
  // TEMP is gone by now, so the narrow build can only succeed in this directory by remembering it.
  round_trip(vek_make_temp_file()); // the first choice is kept
  ASSERT_EQ(cap.messages().size(), 2u);
  for (auto const &m : cap.messages()) {
    // The pointer size tells the builds apart: 8 bytes for the wide one.
    if (sizeof(void *) == 8)
      EXPECT_EQ(m.text, "tmpfile()");
    else
      EXPECT_EQ(m.text.rfind("fake mkstemp, name=" + dir.dir() + "/libWyn.tmp.", 0), 0u) << m.text;
  }
  EXPECT_EQ(entries(dir.dir()), 0u);
}

} // namespace
