// The re-entrant option parser: results, arguments and the index after each
// call, and the diagnostics it gives.
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

// Written by the parser through the pointer in the table below. It is shared by all cases, so each
// one has to clear it before parsing.
int inplace_flag;

// The second field is 0 for no argument, 1 for a required one and 2 for an optional one. An entry
// without a flag pointer returns its last field; "inplace" has one, so 7 is stored there and the
// call returns 0. "input" and "inplace" share the prefix "inp", which the ambiguity case relies
// on. The entry with a null name ends the list.
vek_long_option_t const long_options[] = {
  {"input", 1, nullptr, 'i'},
  {"inplace", 0, &inplace_flag, 7},
  {"level", 2, nullptr, 'l'},
  {nullptr, 0, nullptr, 0},
};

struct Step {
  int result;
  char const *argument; // nullptr: none expected
  int index;            // index after the call
  // Position in long_options of the entry matched. It is -1 for short options, at the end and also
  // on failures, even when the name was known, as with `--inplace=1'.
  int long_index = -1;
};

struct GetoptCase {
  char const *name;
  std::vector<char const *> words; // word 0 is the program; parsing starts at 1
  char const *short_options;
  bool with_long_options;
  int flags;
  std::vector<Step> steps;
  std::vector<std::string> warnings; // every diagnostic, in order
  // These words stay in argv but are not counted in argc, so a parser that reads too far would
  // find "TRAP" and not a null pointer.
  int hidden_words = 0;              // trailing words beyond argc
  int flag_after = 0;                // the long option flag's value at the end
};

std::ostream &operator<<(std::ostream &os, GetoptCase const &c) { return os << c.name; }

constexpr int M = VEK_GETOPT_FLAG_MESSAGES;
constexpr int L = VEK_GETOPT_FLAG_LONG_ONLY;

class Getopt : public testing::TestWithParam<GetoptCase> {};

TEST_P(Getopt, Steps)
{
  GetoptCase const &c = GetParam();
  std::vector<char *> argv;
  // The interface takes writable strings but the words are literals, so the parser must leave them
  // unchanged.
  for (char const *w : c.words) argv.push_back(const_cast<char *>(w));
  // Taken before the null terminator is added, so that it is not counted. {"p", "-b", "TRAP"} with
  // one hidden word gives an argc of 2.
  int const argc = int(argv.size()) - c.hidden_words;
  argv.push_back(nullptr);

  MessageCapture cap;
  vek_getopt_state_t st;
  vek_getopt_init(argc, argv.data(), c.short_options, c.with_long_options ? long_options : nullptr,
                  c.flags, 1, &st);
  // One case leaves 7 here. Without the reset, a later case in the same process would fail its
  // check for 0.
  inplace_flag = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    Step const &s = c.steps[i];
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(vek_getopt(&st), s.result);
    // A null argument and an empty one are different results: `--input=' has to give "", while an
    // option without an argument gives null.
    if (s.argument)
      EXPECT_STREQ(st.argument, s.argument);
    else
      EXPECT_EQ(st.argument, nullptr);
    // The index stays on a word until its last letter is used. For "-ab5" it is 1 after 'a', and 2
    // after 'b' has taken "5" as its argument.
    EXPECT_EQ(st.index, s.index);
    EXPECT_EQ(st.long_index, s.long_index);
    // Holds after every call, also when a required argument is missing at the end of the words.
    EXPECT_LE(st.index, argc);
  }
  std::vector<std::string> warnings;
  for (auto const &m : cap.messages()) {
    EXPECT_EQ(m.level, unsigned(WYN_LOG_WARN)) << m.text;
    EXPECT_EQ(m.source, "..\\src\\getopt.c");
    warnings.push_back(m.text);
  }
  // Compares the whole list, so an extra, missing or reordered message fails. An ambiguous prefix
  // gives three: the complaint and then one line for each candidate.
  EXPECT_EQ(warnings, c.warnings);
  EXPECT_EQ(inplace_flag, c.flag_after);
}

// A leading '+' in the short options is skipped, and a ':' at the front or right after it changes
// the result for a missing argument from '?' to ':'. A lone "-" stops parsing and stays unread,
// while "--" is consumed first. Without the long-only flag "-input" is five letters, and the
// unknown 'u' does not stop 't' from being found. With the flag it is tried as a long name first,
// and falls back to letters if nothing matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, Getopt,
    testing::Values(
        GetoptCase{"separate_argument", {"p", "-a", "-b", "x", "rest"}, "ab:", false, M,
                   {{'a', nullptr, 2}, {'b', "x", 4}, {-1, nullptr, 4}}, {}},
        GetoptCase{"grouped_letters_and_argument", {"p", "-ab5"}, "ab:", false, M,
                   {{'a', nullptr, 1}, {'b', "5", 2}, {-1, nullptr, 2}}, {}},
        GetoptCase{"leading_plus_skipped", {"p", "-a", "+x"}, "+ab:", false, M,
                   {{'a', nullptr, 2}, {-1, nullptr, 2}}, {}},
        GetoptCase{"non_option_word_stops", {"p", "file", "-a"}, "a", false, M,
                   {{-1, nullptr, 1}, {-1, nullptr, 1}}, {}},
        GetoptCase{"dash_alone_not_consumed", {"p", "-a", "-", "-a"}, "a", false, M,
                   {{'a', nullptr, 2}, {-1, nullptr, 2}}, {}},
        GetoptCase{"double_dash_consumed", {"p", "-a", "--", "-a"}, "a", false, M,
                   {{'a', nullptr, 2}, {-1, nullptr, 3}}, {}},
        GetoptCase{"unknown_letter_inside_group", {"p", "-xa"}, "a", false, M,
                   {{'?', nullptr, 1}, {'a', nullptr, 2}}, {"option `x' not recognized"}},
        GetoptCase{"colon_is_never_an_option", {"p", "-:"}, "a:", false, M,
                   {{'?', nullptr, 2}}, {"option `:' not recognized"}},
        GetoptCase{"no_diagnostics_without_flag", {"p", "-x", "--input"}, "a", true, 0,
                   {{'?', nullptr, 2}, {'?', nullptr, 3}}, {}},
        GetoptCase{"missing_short_argument", {"p", "-b"}, "ab:", false, M,
                   {{'?', nullptr, 2}, {-1, nullptr, 2}}, {"option `b' requires an argument"}},
        GetoptCase{"missing_short_argument_colon", {"p", "-b"}, ":ab:", false, M,
                   {{':', nullptr, 2}}, {"option `b' requires an argument"}},
        GetoptCase{"missing_argument_colon_after_plus", {"p", "-b"}, "+:b:", false, 0,
                   {{':', nullptr, 2}}, {}},
        // The word after argc must never be taken as the argument.
        GetoptCase{"never_reads_past_argc", {"p", "-b", "TRAP"}, "b:", false, M,
                   {{'?', nullptr, 2}, {-1, nullptr, 2}}, {"option `b' requires an argument"},
                   1},
        GetoptCase{"long_never_reads_past_argc", {"p", "--input", "TRAP"}, "", true, M,
                   {{'?', nullptr, 2}, {-1, nullptr, 2}},
                   {"`input' requires an argument from `--input'"}, 1},
        GetoptCase{"optional_short_argument", {"p", "-cv", "-c", "v"}, "c::", false, M,
                   {{'c', "v", 2}, {'c', nullptr, 3}, {-1, nullptr, 3}}, {}},
        GetoptCase{"long_ambiguous_prefix", {"p", "--inp"}, "", true, M,
                   {{'?', nullptr, 2}},
                   {"parameter `--inp' is ambiguous:", "parameter `--inp' could be `--input'",
                    "parameter `--inp' could be `--inplace'"}},
        GetoptCase{"long_unique_prefix_next_word", {"p", "--inpu", "f", "g"}, "", true, M,
                   {{'i', "f", 3, 0}, {-1, nullptr, 3}}, {}},
        GetoptCase{"long_equals_argument", {"p", "--input=3"}, "", true, M,
                   {{'i', "3", 2, 0}}, {}},
        GetoptCase{"long_equals_empty_value", {"p", "--input=", "x"}, "", true, M,
                   {{'i', "", 2, 0}, {-1, nullptr, 2}}, {}},
        GetoptCase{"long_flag_stores_value", {"p", "--inplace", "-a"}, "a", true, M,
                   {{0, nullptr, 2, 1}, {'a', nullptr, 3}}, {}, 0, 7},
        GetoptCase{"long_optional_argument", {"p", "--level", "--level=6"}, "", true, M,
                   {{'l', nullptr, 2, 2}, {'l', "6", 3, 2}}, {}},
        GetoptCase{"long_no_argument_expected", {"p", "--inplace=1"}, "", true, M,
                   {{'?', nullptr, 2}}, {"`inplace' did not expect an argument from `--inplace=1'"}},
        GetoptCase{"long_not_recognized", {"p", "--nothing", "-a"}, "a", true, M,
                   {{'?', nullptr, 2}, {'a', nullptr, 3}},
                   {"parameter not recognized from `--nothing'"}},
        GetoptCase{"long_missing_argument_colon", {"p", "--input"}, ":", true, M,
                   {{':', nullptr, 2}}, {"`input' requires an argument from `--input'"}},
        GetoptCase{"single_dash_without_flag_is_short", {"p", "-input"}, "inpt", true, M,
                   {{'i', nullptr, 1}, {'n', nullptr, 1}, {'p', nullptr, 1}, {'?', nullptr, 1},
                    {'t', nullptr, 2}},
                   {"option `u' not recognized"}},
        GetoptCase{"single_dash_long_with_flag", {"p", "-input", "x", "-i"}, "i", true, M | L,
                   {{'i', "x", 3, 0}, {'i', nullptr, 4}}, {}},
        GetoptCase{"single_dash_unmatched_falls_back", {"p", "-ab"}, "ab", true, M | L,
                   {{'a', nullptr, 1}, {'b', nullptr, 2}}, {}},
        GetoptCase{"double_dash_without_long_list", {"p", "--x"}, "a", false, M,
                   {{'?', nullptr, 1}, {'?', nullptr, 2}},
                   {"option `-' not recognized", "option `x' not recognized"}}),
    [](testing::TestParamInfo<GetoptCase> const &info) { return std::string(info.param.name); });

TEST(GetoptState, InvalidStatesFailAlways)
{
  MessageCapture cap;
  EXPECT_EQ(vek_getopt(nullptr), -1);
  // A null state is accepted in silence: the count of messages further down leaves room only for
  // the three vek_getopt calls.
  vek_getopt_init(0, nullptr, "a", nullptr, 0, 0, nullptr); // does nothing

  char p[] = "p", a[] = "-a";
  char *argv[] = {p, a, nullptr};
  vek_getopt_state_t st;
  // The first index 3 lies beyond argc 2. Setup reports nothing but leaves argv null, which marks
  // the state as unusable, and the next call then fails.
  vek_getopt_init(2, argv, "a", nullptr, 0, 3, &st); // first index beyond argc
  EXPECT_EQ(st.argv, nullptr);
  EXPECT_EQ(vek_getopt(&st), -1);
  // Missing short options spoil the state in the same way, even though the words and the index are
  // valid.
  vek_getopt_init(2, argv, nullptr, nullptr, 0, 1, &st);
  EXPECT_EQ(vek_getopt(&st), -1);

  // The elements are read by index below, so the test has to stop here if there are fewer.
  ASSERT_EQ(cap.messages().size(), 3u);
  EXPECT_EQ(cap.messages()[0].text, "vek_getopt called with state=NULL");
  EXPECT_EQ(cap.messages()[1].text, "vek_getopt called with invalid information");
  EXPECT_EQ(cap.messages()[2].text, "vek_getopt called with invalid information");
  for (auto const &m : cap.messages()) {
    // Misuse by the caller is reported as a failure, whereas a bad option on the command line is
    // only a warning.
    EXPECT_EQ(m.level, unsigned(WYN_LOG_FAIL));
    EXPECT_EQ(m.source, "..\\src\\getopt.c");
  }

  // A first index equal to argc means there is nothing to parse, so the first call returns -1 and
  // the index stays put. A leading '-' in the short options is skipped like '+', which leaves "a".
  vek_getopt_init(2, argv, "-a", nullptr, 0, 2, &st); // first index == argc is valid
  EXPECT_EQ(st.option, '?');
  EXPECT_EQ(st.long_index, -1);
  EXPECT_STREQ(st.short_options, "a");
  EXPECT_EQ(vek_getopt(&st), -1);
  EXPECT_EQ(st.index, 2);
}

// Two parses interleaved do not disturb each other.
TEST(GetoptState, Reentrant)
{
  char p[] = "p", ab[] = "-ab", c[] = "-c";
  char *argv1[] = {p, ab, nullptr};
  char *argv2[] = {p, c, nullptr};
  vek_getopt_state_t s1, s2;
  vek_getopt_init(2, argv1, "ab", nullptr, 0, 1, &s1);
  vek_getopt_init(2, argv2, "c", nullptr, 0, 1, &s2);
  // s1 is left in the middle of "-ab" while the second parse runs to its end. The place inside the
  // word therefore has to be kept in the state; a static variable would lose 'b'.
  EXPECT_EQ(vek_getopt(&s1), 'a');
  EXPECT_EQ(vek_getopt(&s2), 'c');
  EXPECT_EQ(vek_getopt(&s1), 'b');
  EXPECT_EQ(vek_getopt(&s2), -1);
  EXPECT_EQ(vek_getopt(&s1), -1);
  // Stepping through grouped letters must not alter the caller's words.
  EXPECT_STREQ(ab, "-ab");
}

} // namespace
