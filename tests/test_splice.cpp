// splice through a real chain: the cross-fades, the choice of part 2's
// start, position errors and splices left unmade.
#include "chain.h"

#include <cmath>

using wyntest::MessageCapture;

namespace {

std::vector<wyn_sample_t> ramp(size_t n)
{
  std::vector<wyn_sample_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = wyn_sample_t(i * 1000);
  return v;
}

wyn_sample_t nearest(double y) { return wyn_sample_t(y < 0 ? y - 0.5 : y + 0.5); }

struct FadeCase {
  char const *shape;
  double (*mix)(double a, double b, double x);
};

class SpliceFade : public testing::TestWithParam<FadeCase> {};

TEST_P(SpliceFade, PlainCrossFadeOfSixteenFrames)
{
  FadeCase const &c = GetParam();
  // An excess of 0 still gives 16 frames; a leeway of 0 a plain cross-fade:
  // part 1 ends at 1000, frames 984..999 fade into 1000..1015.
  std::vector<wyn_sample_t> in = ramp(2000);
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r = wyntest::run_chain({"splice", c.shape, "1000s,0,0"}, in,
                                                {.rate = 8000, .channels = 1, .buffer = b});
    ASSERT_TRUE(r.joined);
    ASSERT_EQ(r.out.size(), in.size() - 16) << b;
    for (size_t i = 0; i < 984; ++i) ASSERT_EQ(r.out[i], in[i]);
    for (size_t i = 0; i < 16; ++i)
      ASSERT_EQ(r.out[984 + i], nearest(c.mix(in[984 + i], in[1000 + i], i / 16.0)))
          << c.shape << " " << i;
    for (size_t i = 1016; i < in.size(); ++i) ASSERT_EQ(r.out[i - 16], in[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SpliceFade,
    testing::Values(
        FadeCase{"-h",
                 [](double a, double b, double x) {
                   double w = 0.5 - 0.5 * std::cos(M_PI * x);
                   return a * (1 - w) + b * w;
                 }},
        FadeCase{"-t", [](double a, double b, double x) { return a * (1 - x) + b * x; }},
        FadeCase{"-q", [](double a, double b, double x) {
                   return a * std::cos(M_PI / 2 * x) + b * std::sin(M_PI / 2 * x);
                 }}));

TEST(Splice, PartTwoStartsWhereItMatchesBest)
{
  // A period of 12 frames: part 1 begins at 984, the candidates at 1000 + k;
  // they match exactly at k = 8, so 24 frames go.
  std::vector<wyn_sample_t> in(3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = wyn_sample_t((i % 12) * 100000);
  for (size_t b : wyntest::buffer_sizes()) {
    // Leeway 1 ms at 8 kHz: 8 frames, doubled to 16.
    wyntest::ChainResult r = wyntest::run_chain({"splice", "1000s,0,0.001"}, in,
                                                {.rate = 8000, .channels = 1, .buffer = b});
    ASSERT_EQ(r.out.size(), in.size() - 24) << b;
    // The waveform goes on without a seam.
    for (size_t i = 0; i < r.out.size(); ++i) ASSERT_EQ(r.out[i], in[i]) << i;
  }
  // Equal candidates: the smallest offset wins.
  std::vector<wyn_sample_t> flat(3000, 777);
  EXPECT_EQ(wyntest::run_chain({"splice", "1000s,0,0.001"}, flat, {.rate = 8000, .channels = 1})
                .out.size(),
            flat.size() - 16);
}

TEST(Splice, StereoAndSeveralSplices)
{
  std::vector<wyn_sample_t> in(2 * 3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = i % 2 ? 5000 : -5000;
  wyntest::ChainResult r = wyntest::run_chain({"splice", "-q", "1000s,0", "2000s,0"}, in,
                                              {.rate = 8000, .channels = 2, .buffer = 6});
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.out.size(), in.size() - 2 * 2 * 16);
}

TEST(Splice, DefaultsAtCdRateAndQuarterSineGain)
{
  // 10 ms at 44.1 kHz: 441 frames of excess, rounded to 440; a leeway of 441.
  std::vector<wyn_sample_t> in(5000, 100);
  wyntest::ChainResult r =
      wyntest::run_chain({"splice", "2000s"}, in, {.rate = 44100, .channels = 1});
  EXPECT_EQ(r.out.size(), in.size() - 440);
  std::vector<wyn_sample_t> wave(5000);
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = wyn_sample_t(1e8 * std::sin(i * 0.3));
  // Constant power: a gain of 1 becomes sqrt(1/2).
  double gain = 1;
  wyntest::ChainResult q = wyntest::run_chain({"splice", "-q", "2000s"}, wave,
                                              {.rate = 44100, .channels = 1, .gain = &gain});
  EXPECT_NEAR(gain, std::sqrt(0.5), 1e-15);
  EXPECT_EQ(q.out.size(), wave.size() - 440);
}

TEST(Splice, InputTooShortLeavesSplicesUnmade)
{
  MessageCapture cap;
  wyntest::ChainResult r = wyntest::run_chain({"splice", "1000s,0", "5000s,0"}, ramp(1500),
                                              {.rate = 8000, .channels = 1});
  ASSERT_TRUE(r.joined);
  EXPECT_TRUE(cap.contains("Input audio too short; splices not made: 1"));
  EXPECT_EQ(r.out.size(), 1500u - 16);
}

struct ErrorCase {
  std::vector<std::string> words;
  bool at_start;
  char const *message = nullptr; // said before the usage
};

class SpliceErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SpliceErrors, UsageFailure)
{
  ErrorCase const &c = GetParam();
  MessageCapture cap;
  wyntest::ChainSetup sig{44100, 1};
  sig.length = 100000;
  wyntest::ChainResult r = wyntest::run_chain(c.words, {1, 2, 3}, sig);
  EXPECT_EQ(r.options, c.at_start ? 0 : WYN_FAILURE);
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains("usage: [-h|-t|-q] {position[,excess[,leeway]]}"));
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpliceErrors,
    testing::Values(ErrorCase{{"splice", "x"}, false}, ErrorCase{{"splice", "1,2,3,4"}, false},
                    ErrorCase{{"splice", "1,x"}, false},
                    // Smaller than its overlap of 440 frames.
                    ErrorCase{{"splice", "400s"}, true},
                    // Not beyond the previous splice's start.
                    ErrorCase{{"splice", "1", "0.5"}, true},
                    ErrorCase{{"splice", "20000s", "19000s"}, true},
                    // Begins buffering before the previous hold (441 + 2 * 440
                    // frames from 43660) is full: it would never be made.
                    ErrorCase{{"splice", "1", "1.005", "2"}, true,
                              "splice `1.005' begins 1100 frames before splice `1' is complete"},
                    ErrorCase{{"splice", "1", "44980s,0,0"}, true, "before splice `1' is complete"},
                    // Holds that cannot be allocated.
                    ErrorCase{{"splice", "20:00:00,10:00:00"}, true,
                              "`20:00:00,10:00:00' would hold 6350400441 samples; at most 268435456 "
                              "(1 GiB) can be held"}));

TEST(Splice, EachSpliceAfterTheLastHoldIsFullIsMade)
{
  MessageCapture cap;
  // The hold of the first splice (43660 to 44981) is full before the second
  // one starts buffering at 45421 - 440.
  std::vector<wyn_sample_t> in(3 * 44100, 100);
  wyntest::ChainResult r =
      wyntest::run_chain({"splice", "1", "45421s", "2"}, in, {.rate = 44100, .channels = 1});
  ASSERT_TRUE(r.joined);
  EXPECT_FALSE(cap.contains("splices not made"));
  EXPECT_LE(r.out.size(), in.size() - 3 * 440);
}

} // namespace
