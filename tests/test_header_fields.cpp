// The shared header-field rules: numbers into fixed-width unsigned fields,
// the count a rewritable header states, and comments cut to a field.
#include "formats/header_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One row serves both functions, so a single input shows where truncation and rounding part ways:
// 44100.5 must give 44100 from one and 44101 from the other.
struct NumberRow {
  double v;
  uint32_t max;
  uint32_t truncated; // vek_header_u32
  uint32_t rounded;   // vek_header_round_u32
};

// Below zero and NaN the expected field is 0, and beyond `max` it is `max` itself, so no row
// wraps. The tightest rounding rows are 65534.5 and 4294967294.5, where rounding up lands exactly
// on the limit.
NumberRow const number_rows[] = {
    {0, UINT32_MAX, 0, 0},
    {0.49, UINT32_MAX, 0, 0},
    {0.5, UINT32_MAX, 0, 1},
    {8000, UINT32_MAX, 8000, 8000},
    {44100.5, UINT32_MAX, 44100, 44101},
    {44100.49, UINT32_MAX, 44100, 44100},
    {-0.3, UINT32_MAX, 0, 0},
    {-1e9, UINT32_MAX, 0, 0},
    {nan_value, UINT32_MAX, 0, 0},
    {-inf, UINT32_MAX, 0, 0},
    // Rates of 2^31 and above fit an unsigned 32-bit field.
    {2147483647.0, UINT32_MAX, 2147483647u, 2147483647u},
    {2147483648.0, UINT32_MAX, 2147483648u, 2147483648u},
    {3e9, UINT32_MAX, 3000000000u, 3000000000u},
    {4294967294.5, UINT32_MAX, 4294967294u, UINT32_MAX},
    {4294967295.0, UINT32_MAX, UINT32_MAX, UINT32_MAX},
    {1e12, UINT32_MAX, UINT32_MAX, UINT32_MAX},
    {inf, UINT32_MAX, UINT32_MAX, UINT32_MAX},
    // A field narrower than 32 bits, and a signed 32-bit one.
    {65534.5, 65535, 65534, 65535},
    {65535.0, 65535, 65535, 65535},
    {1e6, 65535, 65535, 65535},
    {2147483646.5, INT32_MAX, 2147483646u, 2147483647u},
    {2147483648.0, INT32_MAX, 2147483647u, 2147483647u},
    {5e9, INT32_MAX, 2147483647u, 2147483647u},
};

class HeaderNumber : public testing::TestWithParam<NumberRow> {};

TEST_P(HeaderNumber, SaturatesIntoTheField)
{
  NumberRow const &r = GetParam();
  EXPECT_EQ(vek_header_u32(r.v, r.max), r.truncated) << r.v;
  EXPECT_EQ(vek_header_round_u32(r.v, r.max), r.rounded) << r.v;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, HeaderNumber, testing::ValuesIn(number_rows));

// 2^32 is the telling case: a plain cast to 32 bits would turn it into 0, while the clamp has to
// give 0xFFFFFFFF.
TEST(HeaderFields, ClampU32)
{
  struct {
    uint64_t v;
    uint32_t field;
  } const cases[] = {{0, 0},
                     {1, 1},
                     {0xFFFFFFFEu, 0xFFFFFFFEu},
                     {0xFFFFFFFFu, 0xFFFFFFFFu},
                     {uint64_t(1) << 32, 0xFFFFFFFFu},
                     {UINT64_MAX, 0xFFFFFFFFu}};
  for (auto const &c : cases) EXPECT_EQ(vek_header_clamp_u32(c.v), c.field) << c.v;
}

// The expected rule is that a nonzero `samples_done` wins whether or not this is a rewrite. The
// declared length counts just when nothing is done yet and the header is the first one, and the
// two reserved values then become 0.
TEST(HeaderFields, SampleCount)
{
  struct {
    uint64_t declared, done;
    bool rewrite;
    uint64_t stated;
  } const cases[] = {
      {1000, 0, false, 1000},                  // the first header states the declared length
      {1000, 0, true, 0},                      // the rewrite states what was written
      {1000, 400, true, 400},
      {1000, 400, false, 400},
      {WYN_LENGTH_UNKNOWN, 0, false, 0},       // reserved values are no counts
      {WYN_LENGTH_IGNORE, 0, false, 0},
  };
  for (auto const &c : cases) {
    wyn_stream_t ft{};
    ft.signal.total_samples = c.declared;
    ft.samples_done = c.done;
    EXPECT_EQ(vek_header_sample_count(&ft, c.rewrite), c.stated) << c.declared << " " << c.done;
  }
}

// The query has a side effect: it answers from `header_written` and then sets it. Asking twice
// while writing one header would therefore report the first header as a rewrite.
TEST(HeaderFields, IsRewriteMarksTheHeaderWritten)
{
  vek_header_state_t state{};
  wyn_stream_t ft{};
  ft.private_data = &state;
  EXPECT_FALSE(vek_header_is_rewrite(&ft));
  EXPECT_TRUE(state.header_written);
  EXPECT_TRUE(vek_header_is_rewrite(&ft));
}

// Comments are joined by a newline, which counts toward the limit: with a maximum of 5, "one" and
// "two" give the three letters, the newline and one "t". A limit of 0 gives an empty field.
TEST(HeaderFields, CommentKeepsTheStartOfALongerText)
{
  struct {
    char const *comments[3];
    size_t max;
    std::string field;
  } const cases[] = {
      {{nullptr}, 10, ""},
      {{"short", nullptr}, 10, "short"},
      {{"exactly10!", nullptr}, 10, "exactly10!"},
      {{"longer than ten", nullptr}, 10, "longer tha"},
      {{"one", "two", nullptr}, 100, "one\ntwo"},
      {{"one", "two", nullptr}, 5, "one\nt"},
      {{"anything", nullptr}, 0, ""},
  };
  for (auto const &c : cases) {
    wyn_stream_t ft{};
    // The null entry ends the list, so the first case appends nothing and the constructor meets a
    // stream without comments.
    for (char const *const *t = c.comments; *t; ++t) wyn_append_comment(&ft.out_of_band.comments, *t);
    {
      // The inner block ends the life of `comment` before the list it was built from is deleted.
      vek_header_comment_t const comment(&ft, c.max);
      EXPECT_EQ(std::string(comment.text, comment.size), c.field);
      EXPECT_EQ(comment.text[std::strlen(comment.text)], '\0');
    }
    wyn_delete_comments(&ft.out_of_band.comments);
  }
}

} // namespace
