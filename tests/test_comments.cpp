// Comment lists, the encodings table, precision and the default encoding record.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the list into strings that compare and print easily. A null list gives an empty vector,
// because its count is 0.
std::vector<std::string> texts(wyn_comments_t c)
{
  std::vector<std::string> v;
  for (size_t i = 0; i < wyn_num_comments(c); ++i) v.push_back(c[i]);
  return v;
}

// ---------------------------------------------------------------- comments

struct LinesCase {
  // Null is allowed and adds nothing, just like the empty string.
  char const *text;
  std::vector<std::string> comments;
};

class CommentLines : public testing::TestWithParam<LinesCase> {};

TEST_P(CommentLines, SplitAtNewlines)
{
  wyn_comments_t c = nullptr;
  // One comment is there beforehand, so the test also shows that lines are appended and the
  // earlier entry is kept. It makes the list non-null even for rows that add nothing.
  wyn_append_comment(&c, "first=1");
  vek_append_comment_lines(&c, GetParam().text);
  std::vector<std::string> want{"first=1"};
  want.insert(want.end(), GetParam().comments.begin(), GetParam().comments.end());
  EXPECT_EQ(texts(c), want);
  ASSERT_NE(c, nullptr);
  // The list ends with a null pointer, which has to move along as entries are added.
  EXPECT_EQ(c[want.size()], nullptr);
  wyn_delete_comments(&c);
}

// A newline ends a line and does not begin another: "a\n\nb\n" gives three comments, the middle
// one empty, and a single "\n" gives one empty comment. The last line needs no newline.
INSTANTIATE_TEST_SUITE_P(Cases, CommentLines,
                         testing::Values(LinesCase{"a\n\nb\n", {"a", "", "b"}},
                                         LinesCase{"a\nb", {"a", "b"}},
                                         LinesCase{"one", {"one"}}, LinesCase{"", {}},
                                         LinesCase{"\n", {""}}, LinesCase{nullptr, {}}));

struct FindCase {
  char const *key;
  char const *value; // nullptr: not found
};

class FindComment : public testing::TestWithParam<FindCase> {};

TEST_P(FindComment, ByKey)
{
  char a[] = "ARTIST=x", b[] = "artists=y", t[] = "Title=t=2", e[] = "empty=", n[] = "novalue";
  // "artists" stands before "ARTIST", so a search for "artist" that compared only the start of the
  // key would wrongly return "y".
  char *list[] = {b, a, t, e, n, nullptr};
  char const *v = wyn_find_comment(list, GetParam().key);
  if (!GetParam().value) {
    EXPECT_EQ(v, nullptr) << GetParam().key;
  } else {
    ASSERT_NE(v, nullptr) << GetParam().key;
    EXPECT_STREQ(v, GetParam().value);
  }
}

// Case is ignored, and the value starts after the first equals sign, so "Title=t=2" gives "t=2".
// An empty value is found, as "", but an entry without an equals sign is not, nor is a part of a
// key such as "tit".
INSTANTIATE_TEST_SUITE_P(Cases, FindComment,
                         testing::Values(FindCase{"artist", "x"}, FindCase{"ARTISTS", "y"},
                                         FindCase{"title", "t=2"}, FindCase{"empty", ""},
                                         FindCase{"tit", nullptr}, FindCase{"novalue", nullptr},
                                         FindCase{"", nullptr}, FindCase{nullptr, nullptr}));

TEST(Comments, ListOperations)
{
  // A null pointer is the empty list; the calls below have to accept it.
  wyn_comments_t c = nullptr;
  EXPECT_EQ(wyn_num_comments(c), 0u);
  EXPECT_EQ(wyn_copy_comments(c), nullptr);
  EXPECT_EQ(wyn_find_comment(c, "a"), nullptr);
  // Even the empty list gives an allocated string, so the caller frees the result in either case.
  char *joined = vek_join_comments(c);
  EXPECT_STREQ(joined, "");
  std::free(joined);

  wyn_append_comment(&c, nullptr); // ignored
  EXPECT_EQ(c, nullptr);
  char text[] = "a=1";
  wyn_append_comment(&c, text);
  text[0] = 'z'; // the list holds its own copy
  // An empty text is a real entry, unlike null, and takes its place in the count and order.
  wyn_append_comment(&c, "");
  wyn_append_comment(&c, nullptr);
  wyn_append_comment(&c, "b=2");
  EXPECT_EQ(texts(c), (std::vector<std::string>{"a=1", "", "b=2"}));

  joined = vek_join_comments(c);
  // Newlines go between comments, with none at the end. The empty middle comment therefore shows
  // as two newlines in a row.
  EXPECT_STREQ(joined, "a=1\n\nb=2");
  std::free(joined);

  wyn_comments_t copy = wyn_copy_comments(c);
  EXPECT_EQ(texts(copy), texts(c));
  // Neither the pointer array nor the strings may be shared, otherwise deleting the original would
  // break the copy used below.
  EXPECT_NE(copy, c);
  EXPECT_NE(copy[0], c[0]);
  wyn_delete_comments(&c);
  // Deleting also clears the caller's pointer, which makes a second delete harmless.
  EXPECT_EQ(c, nullptr);
  EXPECT_STREQ(wyn_find_comment(copy, "B"), "2"); // the copy outlives the original
  wyn_delete_comments(&copy);
  wyn_delete_comments(&copy); // on an empty list: nothing
  // These last calls get no list at all. There is nothing to compare afterwards; returning
  // normally is the test.
  wyn_delete_comments(nullptr);
  wyn_append_comment(nullptr, "x");
  vek_append_comment_lines(nullptr, "x");
}

// ---------------------------------------------------------------- encodings

struct PrecisionCase {
  wyn_encoding_t encoding;
  // Zero stands for an encoding used without a sample size, such as the GSM row.
  unsigned bits;
  // Zero means that the encoding does not come in that size.
  unsigned precision;
};

class Precision : public testing::TestWithParam<PrecisionCase> {};

TEST_P(Precision, OfSize)
{
  PrecisionCase const &c = GetParam();
  EXPECT_EQ(wyn_precision(c.encoding, c.bits), c.precision)
      << "encoding " << int(c.encoding) << " at " << c.bits << " bits";
}

// Linear sizes give their own width, but unsigned 12 is refused where signed 12 is accepted. The
// floating-point results, 25 and 54, are one more than the 24 and 53 significant bits of the IEEE
// formats. Compressed encodings give more than their stored size: u-law holds 14 bits in 8.
// Encodings without a fixed size accept only 0. The last row passes the number of encodings, which
// is past the final valid value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Precision,
    testing::Values(
        PrecisionCase{WYN_ENCODING_SIGNED_PCM, 24, 24}, PrecisionCase{WYN_ENCODING_SIGNED_PCM, 32, 32},
        PrecisionCase{WYN_ENCODING_SIGNED_PCM, 33, 0}, PrecisionCase{WYN_ENCODING_SIGNED_PCM, 12, 12},
        PrecisionCase{WYN_ENCODING_UNSIGNED_PCM, 8, 8}, PrecisionCase{WYN_ENCODING_UNSIGNED_PCM, 12, 0},
        PrecisionCase{WYN_ENCODING_UNSIGNED_PCM, 40, 0}, PrecisionCase{WYN_ENCODING_UNSIGNED_PCM, 0, 0},
        PrecisionCase{WYN_ENCODING_FLAC, 24, 24}, PrecisionCase{WYN_ENCODING_WAVPACK, 32, 32},
        PrecisionCase{WYN_ENCODING_FLOAT_PCM, 32, 25}, PrecisionCase{WYN_ENCODING_FLOAT_PCM, 64, 54},
        PrecisionCase{WYN_ENCODING_FLOAT_PCM, 16, 0}, PrecisionCase{WYN_ENCODING_WAVPACK_FLOAT, 64, 54},
        PrecisionCase{WYN_ENCODING_FLOAT_TEXT, 0, 54}, PrecisionCase{WYN_ENCODING_FLOAT_TEXT, 32, 0},
        PrecisionCase{WYN_ENCODING_HCOM, 8, 8}, PrecisionCase{WYN_ENCODING_HCOM, 16, 0},
        PrecisionCase{WYN_ENCODING_DPCM, 16, 16}, PrecisionCase{WYN_ENCODING_DWVW, 12, 12},
        PrecisionCase{WYN_ENCODING_ULAW, 8, 14}, PrecisionCase{WYN_ENCODING_ULAW, 16, 0},
        PrecisionCase{WYN_ENCODING_ALAW, 8, 13}, PrecisionCase{WYN_ENCODING_G721, 4, 12},
        PrecisionCase{WYN_ENCODING_OKI_ADPCM, 4, 12}, PrecisionCase{WYN_ENCODING_OKI_ADPCM, 8, 0},
        PrecisionCase{WYN_ENCODING_G723, 3, 8}, PrecisionCase{WYN_ENCODING_G723, 5, 14},
        PrecisionCase{WYN_ENCODING_G723, 4, 0}, PrecisionCase{WYN_ENCODING_CL_ADPCM8, 1, 8},
        PrecisionCase{WYN_ENCODING_CL_ADPCM8, 0, 0}, PrecisionCase{WYN_ENCODING_CL_ADPCM16, 4, 13},
        PrecisionCase{WYN_ENCODING_IMA_ADPCM, 4, 13}, PrecisionCase{WYN_ENCODING_MS_ADPCM, 4, 14},
        PrecisionCase{WYN_ENCODING_GSM, 0, 16}, PrecisionCase{WYN_ENCODING_GSM, 8, 0},
        PrecisionCase{WYN_ENCODING_DWVWN, 0, 16}, PrecisionCase{WYN_ENCODING_OPUS, 0, 16},
        PrecisionCase{WYN_ENCODING_CVSD, 1, 16}, PrecisionCase{WYN_ENCODING_CVSD, 0, 0},
        PrecisionCase{WYN_ENCODING_MPEG, 0, 0}, PrecisionCase{WYN_ENCODING_UNKNOWN, 16, 0},
        PrecisionCase{WYN_ENCODINGS, 16, 0}));

TEST(Encodings, Table)
{
  // The table is indexed by the encoding's enum value, so its entries must stay in the order of
  // the enum.
  wyn_encodings_info_t const *t = wyn_get_encodings_info();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t[0].short_name, "n/a");
  EXPECT_STREQ(t[0].description, "Unknown or not applicable");
  // Two entries share a short name; only the descriptions differ.
  EXPECT_STREQ(t[WYN_ENCODING_FLOAT_PCM].short_name, "F.P. PCM");
  EXPECT_STREQ(t[WYN_ENCODING_FLOAT_TEXT].short_name, "F.P. PCM");
  EXPECT_STREQ(t[WYN_ENCODING_FLOAT_TEXT].description, "Floating Point (text) PCM");
  EXPECT_STREQ(t[WYN_ENCODING_CL_ADPCM8].short_name, "CL ADPCM (8)");
  EXPECT_STREQ(t[WYN_ENCODING_MPEG].description, "MPEG audio (layer I, II or III)");
  EXPECT_STREQ(t[WYN_ENCODING_OPUS].short_name, "Opus");
  // Lossless up to WavPack float, lossy once from u-law to DPCM, DWVW and
  // DWVWN lossless, lossy twice from GSM on.
  for (int e = 0; e < WYN_ENCODINGS; ++e) {
    // The comparisons lean on the enum order, so a new encoding put in the middle may need a
    // change here. DWVW and DWVWN are named ahead of the lossy tests because their position alone
    // would not make them lossless.
    uint32_t want = e <= WYN_ENCODING_WAVPACK_FLOAT || e == WYN_ENCODING_DWVW || e == WYN_ENCODING_DWVWN
                        ? 0
                    : e <= WYN_ENCODING_DPCM ? WYN_LOSSY1
                                             : WYN_LOSSY2;
    EXPECT_EQ(t[e].flags, want) << "encoding " << e;
    EXPECT_NE(t[e].short_name, nullptr);
    EXPECT_NE(t[e].description, nullptr);
  }
}

TEST(Encodings, DefaultRecord)
{
  wyn_encoding_info_t e;
  // The fields are first given values that differ from the defaults, so a field the call skips, or
  // one it should have left alone, shows up.
  e.encoding = WYN_ENCODING_ULAW;
  e.sample_bits = 8;
  e.compression = 0;
  e.byte_order_swap = e.nibble_swap = e.bit_reverse = WYN_OPTION_NO;
  e.opposite_byte_order = wyn_true;
  wyn_init_encodinginfo(&e);
  EXPECT_EQ(e.compression, HUGE_VAL);
  EXPECT_EQ(e.byte_order_swap, WYN_OPTION_DEFAULT);
  EXPECT_EQ(e.nibble_swap, WYN_OPTION_DEFAULT);
  EXPECT_EQ(e.bit_reverse, WYN_OPTION_DEFAULT);
  // The rest is the caller's.
  EXPECT_EQ(e.encoding, WYN_ENCODING_ULAW);
  EXPECT_EQ(e.sample_bits, 8u);
  EXPECT_EQ(e.opposite_byte_order, wyn_true);
  // Null is accepted and does nothing.
  wyn_init_encodinginfo(nullptr);
}

} // namespace
