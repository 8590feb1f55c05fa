// The shared double-to-sample rules: each row is a value in sample units, the
// sample every rule gives and whether that rule counts a clip.
#include "base/sample_convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double below_half = 0.49999999999999994; // the largest double below 0.5

constexpr vek_sample_rule nearest_rule{vek_rounding::nearest, vek_clip_count::beyond_range, true};
constexpr vek_sample_rule dsp_rule{vek_rounding::half_away, vek_clip_count::beyond_full_scale, true};
constexpr vek_sample_rule truncate_count_rule{vek_rounding::truncate, vek_clip_count::beyond_range,
                                              false};

struct Expect {
  int64_t sample;
  bool clip;
};

struct Row {
  double y;
  Expect effect;   // vek_effect_rule
  Expect nearest;  // nearest_rule
  Expect float64;  // vek_float64_rule
  Expect dsp;      // dsp_rule
  Expect float32;  // vek_float32_rule
  Expect trunc;    // truncate_count_rule
  int64_t saturated; // vek_saturate_rule (never counts)
  int64_t rounded;   // vek_round_saturate_rule (never counts)
};

constexpr int64_t lo = INT32_MIN, hi = INT32_MAX;

Row const rows[] = {
    // y               effect       nearest      float64      dsp          float32      trunc        sat  round
    {0.0,              {0, 0},      {0, 0},      {0, 0},      {0, 0},      {0, 0},      {0, 0},      0,   0},
    {0.5,              {1, 0},      {1, 0},      {1, 0},      {1, 0},      {0, 0},      {0, 0},      0,   1},
    {-0.5,             {-1, 0},     {-1, 0},     {-1, 0},     {-1, 0},     {0, 0},      {0, 0},      0,   -1},
    {1.5,              {2, 0},      {2, 0},      {2, 0},      {2, 0},      {1, 0},      {1, 0},      1,   2},
    {-2.5,             {-3, 0},     {-3, 0},     {-3, 0},     {-3, 0},     {-2, 0},     {-2, 0},     -2,  -3},
    {1.4,              {1, 0},      {1, 0},      {1, 0},      {1, 0},      {1, 0},      {1, 0},      1,   1},
    // The top: 2^31 - 1 and the half above it.
    {2147483647.0,     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 0},     hi,  hi},
    {2147483647.25,    {hi, 0},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 1},     hi,  hi},
    {2147483647.5,     {hi, 1},     {hi, 1},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 1},     hi,  hi},
    // Full scale: +1.0 times 2^31.
    {2147483648.0,     {hi, 1},     {hi, 1},     {hi, 0},     {hi, 0},     {hi, 0},     {hi, 1},     hi,  hi},
    {2147483648.5,     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     hi,  hi},
    {1e300,            {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     hi,  hi},
    {inf,              {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     {hi, 1},     hi,  hi},
    // The bottom: -2^31 and the half below it.
    {-2147483648.0,    {lo, 0},     {lo, 0},     {lo, 0},     {lo, 0},     {lo, 0},     {lo, 0},     lo,  lo},
    {-2147483648.25,   {lo, 0},     {lo, 0},     {lo, 0},     {lo, 0},     {lo, 1},     {lo, 1},     lo,  lo},
    {-2147483648.5,    {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     lo,  lo},
    {-2147483649.0,    {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     lo,  lo},
    {-inf,             {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     {lo, 1},     lo,  lo},
    // NaN: always 0, a clip where the rule says so.
    {nan_value,        {0, 1},      {0, 1},      {0, 0},      {0, 1},      {0, 0},      {0, 0},      0,   0},
};

class SampleRule : public testing::TestWithParam<Row> {};

template <vek_sample_rule R>
void expect(double y, Expect e, char const *rule)
{
  uint64_t clips = 0;
  EXPECT_EQ(vek_to_sample<R>(y, &clips), e.sample) << rule << " at " << y;
  EXPECT_EQ(clips, e.clip ? 1u : 0u) << rule << " at " << y;
  // A size_t counter and no counter give the same sample.
  size_t size_clips = 0;
  EXPECT_EQ(vek_to_sample<R>(y, &size_clips), e.sample) << rule;
  EXPECT_EQ(size_clips, clips) << rule;
  EXPECT_EQ(vek_to_sample<R>(y), e.sample) << rule;
}

TEST_P(SampleRule, GivesTheSampleAndCountsTheClip)
{
  Row const &r = GetParam();
  expect<vek_effect_rule>(r.y, r.effect, "effect");
  expect<nearest_rule>(r.y, r.nearest, "nearest");
  expect<vek_float64_rule>(r.y, r.float64, "float64");
  expect<dsp_rule>(r.y, r.dsp, "dsp");
  expect<vek_float32_rule>(r.y, r.float32, "float32");
  expect<truncate_count_rule>(r.y, r.trunc, "truncate");
  expect<vek_saturate_rule>(r.y, {r.saturated, false}, "saturate");
  expect<vek_round_saturate_rule>(r.y, {r.rounded, false}, "round and saturate");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SampleRule, testing::ValuesIn(rows));

// Just below a half: the nearest rule gives 0. Adding a half gives 1 where
// the sum is rounded to double; wider intermediates (x87) may keep it exact.
TEST(SampleRules, JustBelowAHalf)
{
  for (double const sign : {1.0, -1.0}) {
    double const y = sign * below_half;
    EXPECT_EQ(vek_to_sample<nearest_rule>(y), 0);
    int64_t const added = vek_to_sample<vek_effect_rule>(y);
    if (FLT_EVAL_METHOD == 0)
      EXPECT_EQ(added, int64_t(sign));
    else
      EXPECT_TRUE(added == 0 || added == int64_t(sign)) << added;
  }
}

// The nearest rule agrees with the exact formula: halves away from zero.
TEST(SampleRules, NearestMatchesTheExactRoundingOnRandomValues)
{
  unsigned const seed = std::random_device{}();
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> scale(-31, 31);
  std::uniform_int_distribution<int> half(-100000, 100000);
  for (int i = 0; i < 100000; ++i) {
    // Random magnitudes, and exact halves with their neighbours.
    double y = std::copysign(std::exp2(scale(gen)), scale(gen));
    if (i % 4 == 1) y = half(gen) + 0.5;
    if (i % 4 == 2) y = std::nextafter(half(gen) + 0.5, 0.0);
    double const r = std::trunc(y);
    double const exact = std::fabs(y - r) >= 0.5 ? r + std::copysign(1.0, y) : r;
    ASSERT_EQ(vek_to_sample<nearest_rule>(y), int64_t(exact)) << "y " << y << " seed " << seed;
  }
}

TEST(SampleFrom16, IsTheTopHalf)
{
  struct {
    int16_t v;
    int64_t sample;
  } const cases[] = {{0, 0}, {1, 65536}, {-1, -65536}, {32767, 32767 * 65536LL},
                     {-32768, INT32_MIN}};
  for (auto const &c : cases) EXPECT_EQ(vek_sample_from_16(c.v), c.sample) << c.v;
}

} // namespace

namespace {

// The float-file rules and their inverses, at the ends of the range.
TEST(SampleFloats, FullScaleBothWays)
{
  EXPECT_EQ(vek_sample_to_double(INT32_MIN), -1.0);
  EXPECT_EQ(vek_sample_to_double(1 << 30), 0.5);
  EXPECT_EQ(vek_sample_to_double(INT32_MAX), 2147483647.0 / 2147483648.0);
  size_t clips = 0;
  EXPECT_EQ(vek_double_to_sample(1.0, clips), INT32_MAX);
  EXPECT_EQ(vek_double_to_sample(-1.0, clips), INT32_MIN);
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(vek_double_to_sample(1.5, clips), INT32_MAX);
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(vek_float_to_sample(1.0f, clips), INT32_MAX);
  EXPECT_EQ(vek_float_to_sample(-1.0f, clips), INT32_MIN);
  EXPECT_EQ(vek_float_to_sample(0.75f, clips), 3 << 29);
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(vek_sample_to_float(0x7fffffbf, clips), 1.0f - 0x80 / 2147483648.0f);
  EXPECT_EQ(clips, 1u);
  EXPECT_EQ(vek_sample_to_float(0x7fffffc0, clips), 1.0f);
  EXPECT_EQ(clips, 2u);
  EXPECT_EQ(vek_sample_to_float(INT32_MIN, clips), -1.0f);
  EXPECT_EQ(vek_sample_to_float(64, clips), 128 / 2147483648.0f); // ties toward +infinity
  EXPECT_EQ(vek_sample_to_float(-64, clips), 0.0f);
}

// The raw engine's rounding to narrower offset-binary values.
TEST(SampleOffset, HalfStepAndTopClip)
{
  struct {
    wyn_sample_t s;
    uint32_t bits16;
    bool clip16;
  } const cases[] = {{0, 0x8000, false},
                     {0x7FFF, 0x8000, false},
                     {0x8000, 0x8001, false},
                     {-0x8000, 0x8000, false},
                     {-0x8001, 0x7FFF, false},
                     {0x7FFF7FFF, 0xFFFF, false},
                     {0x7FFF8000, 0xFFFF, true},
                     {INT32_MAX, 0xFFFF, true},
                     {INT32_MIN, 0, false}};
  for (auto const &c : cases) {
    uint64_t clips = 0;
    EXPECT_EQ(vek_sample_to_offset<16>(c.s, clips), c.bits16) << c.s;
    EXPECT_EQ(clips, c.clip16 ? 1u : 0u) << c.s;
  }
}

} // namespace
