// reverb through a real chain: delay-line lengths seen in the impulse
// response, wet-only and dry paths, channel layouts and exact lengths.
#include "chain.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::run_chain;

namespace {

// First frame of one output channel that is not zero.
size_t first_nonzero(std::vector<wyn_sample_t> const &out, unsigned channels, unsigned c)
{
  // Starting at c and stepping by channels visits one channel of the interleaved samples, and the
  // division gives the frame: index 2255 of 2 channels is frame 1127. A silent channel gives
  // SIZE_MAX, which wraps to 0 when Onset adds 1 and so matches no table entry.
  for (size_t i = c; i < out.size(); i += channels)
    if (out[i]) return i / channels;
  return SIZE_MAX;
}

// One frame at 2^30, half of full scale, in each channel, then silence.
std::vector<wyn_sample_t> impulse(size_t frames, unsigned channels = 1)
{
  std::vector<wyn_sample_t> v(frames * channels, 0);
  for (unsigned c = 0; c < channels; ++c) v[c] = 1 << 30;
  return v;
}

struct OnsetCase {
  std::vector<std::string> words;
  double rate;
  size_t left, right; // first wet frame of each output channel
};

class Onset : public testing::TestWithParam<OnsetCase> {};

// The shortest comb of each bank sets when the wet signal starts; the
// pre-delay adds to it, the room scale shortens the combs.
TEST_P(Onset, WetStartsAfterTheShortestComb)
{
  auto const &c = GetParam();
  auto r = run_chain(c.words, impulse(4000), {.rate = c.rate, .length = wyntest::input_length});
  ASSERT_EQ(r.add, 0);
  ASSERT_EQ(r.signal.channels, 2u);
  ASSERT_EQ(r.out.size(), 8000u);
  std::vector<wyn_sample_t> wet(r.out.begin() + 2, r.out.end()); // past the dry impulse
  // The slice dropped one frame, so adding 1 restores the count from the start of the output: a
  // wet start at frame 1116 is index 1115 in wet.
  EXPECT_EQ(first_nonzero(wet, 2, 0) + 1, c.left);
  EXPECT_EQ(first_nonzero(wet, 2, 1) + 1, c.right);
}

// Comb lengths scale with the rate: 1116 x 48000 / 44100 = 1214.7, giving 1215. A pre-delay of 20
// ms is 882 frames, so 1116 becomes 1998. Room scale 0 leaves about a tenth, 112, and stereo depth
// 50 halves the 12 frames between the sides to 6.
INSTANTIATE_TEST_SUITE_P(
    Table, Onset,
    testing::Values(OnsetCase{{"reverb", "-w"}, 44100, 1116, 1128},
                    OnsetCase{{"reverb"}, 44100, 1116, 1128},
                    OnsetCase{{"reverb", "-w"}, 48000, 1215, 1228},
                    OnsetCase{{"reverb", "--wet-only", "50", "50", "100", "100", "20"}, 44100, 1998, 2010},
                    OnsetCase{{"reverb", "-w", "50", "50", "0"}, 44100, 112, 113},
                    OnsetCase{{"reverb", "-w", "50", "50", "100", "50"}, 44100, 1116, 1122}));

TEST(Reverb, DryPathIsUndelayedAndWetOnlyDropsIt)
{
  auto in = wyntest::sine(3000, 1, 500, 44100, 0.25);
  auto dry = run_chain({"reverb"}, in, {.rate = 44100, .length = wyntest::input_length});
  auto wet = run_chain({"reverb", "-w"}, in, {.rate = 44100, .length = wyntest::input_length});
  ASSERT_EQ(dry.out.size(), 6000u);
  ASSERT_EQ(wet.out.size(), 6000u);
  for (size_t i = 0; i < 1116; ++i) {
    // Before the wet path starts the output is the input, to the 2^7 steps
    // of the single-precision path.
    EXPECT_NEAR(dry.out[2 * i], in[i], 128) << i;
    EXPECT_NEAR(dry.out[2 * i + 1], in[i], 128) << i;
    EXPECT_EQ(wet.out[2 * i], 0) << i;
  }
  // Both sides are wet by frame 1200, and subtracting the wet-only run leaves the dry input. The
  // tolerance doubles because two outputs each carry rounding; the double keeps the difference
  // from overflowing.
  for (size_t i = 1200; i < 3000; ++i)
    EXPECT_NEAR(double(dry.out[2 * i]) - wet.out[2 * i], in[i], 256) << i;
}

struct LayoutCase {
  unsigned channels;
  std::vector<std::string> words;
  unsigned out_channels;
  bool warns;
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ExactLengthsAtAnyBufferSize)
{
  auto const &c = GetParam();
  std::vector<wyn_sample_t> in = wyntest::sine(5000, c.channels, 300, 44100, 0.2);
  std::vector<wyn_sample_t> reference;
  // 30 is a multiple of 1, 2 and 5 channels and splits the input finely, while 100000 holds the
  // largest input, 25000 samples, at once. The first size sets the reference for the other two.
  for (size_t buffer : {size_t(30), size_t(8192), size_t(100000)}) {
    MessageCapture cap;
    ChainSetup how{.rate = 44100, .length = wyntest::input_length};
    how.channels = c.channels;
    how.buffer = buffer;
    auto r = run_chain(c.words, in, how);
    ASSERT_EQ(r.add, 0);
    EXPECT_EQ(r.signal.channels, c.out_channels);
    EXPECT_EQ(r.out.size(), 5000u * c.out_channels) << buffer;
    EXPECT_EQ(r.signal.total_samples, 5000u * c.out_channels);
    EXPECT_EQ(cap.contains("stereo-depth not applicable with >2 channels"), c.warns);
    if (reference.empty())
      reference = r.out;
    else
      EXPECT_EQ(r.out, reference) << buffer;
  }
  // Every channel carries the same input here, so per-channel copies agree.
  if (c.channels > 2 || (c.channels == 2 && c.out_channels == 2 && c.words.size() > 1)) {
    // Default depth on 2 channels is excluded, since its sides start at different frames, 1116 and
    // 1128. Comparing i with i + 1 needs at least two output channels; with one they would be
    // neighbouring frames.
    for (size_t i = 0; i + 1 < reference.size(); i += c.out_channels)
      ASSERT_EQ(reference[i], reference[i + 1]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Layout,
    testing::Values(LayoutCase{1, {"reverb"}, 2, false}, LayoutCase{1, {"reverb", "50", "50", "100", "0"}, 1, false},
                    LayoutCase{2, {"reverb"}, 2, false},
                    LayoutCase{2, {"reverb", "50", "50", "100", "0"}, 2, false},
                    LayoutCase{5, {"reverb"}, 5, true}));

TEST(Reverb, GainMultiplierLeavesHeadroom)
{
  // The divisor is twice the wet gain, plus 1 for the dry path unless -w drops it. +6 dB is
  // 10^(6/20) = 1.995, so 2 x 1.995 + 1 = 4.99, while -6 dB counts as a gain of 1 and still gives
  // 3.
  struct {
    std::vector<std::string> words;
    double divisor;
  } const cases[] = {{{"reverb"}, 3}, {{"reverb", "-w"}, 2},
                     {{"reverb", "50", "50", "100", "100", "0", "6"}, 2 * std::pow(10, 0.3) + 1},
                     {{"reverb", "50", "50", "100", "100", "0", "-6"}, 3}};
  for (auto const &c : cases) {
    double gain = 1;
    ChainSetup how{.rate = 44100, .length = wyntest::input_length};
    how.gain = &gain;
    run_chain(c.words, {1, 2, 3}, how);
    EXPECT_NEAR(gain, 1 / c.divisor, 1e-12) << c.words.size();
  }
}

TEST(Reverb, ReverberanceSetsTheDecay)
{
  // With more feedback the tail, long after the impulse, holds more energy.
  auto energy = [](char const *reverberance) {
    // Depth 0 keeps the mono impulse in one channel, so index 10000 below is frame 10000, halfway
    // through the run.
    auto r = run_chain({"reverb", "-w", reverberance, "0", "100", "0"}, impulse(20000),
                       {.rate = 44100, .length = wyntest::input_length});
    double e = 0;
    for (size_t i = 10000; i < r.out.size(); ++i) e += double(r.out[i]) * r.out[i];
    return e;
  };
  double const low = energy("0"), mid = energy("50"), high = energy("100");
  EXPECT_LT(low * 1e4, mid);
  EXPECT_LT(mid * 3, high);
}

TEST(Reverb, FullScaleInputClips)
{
  // The wet path has not begun within 100 frames, so the dry path alone clips. Single precision
  // cannot hold INT32_MAX and rounds it to 2^31, one past the largest sample.
  std::vector<wyn_sample_t> in(100, INT32_MAX);
  auto r = run_chain({"reverb"}, in, {.rate = 44100, .length = wyntest::input_length});
  ASSERT_EQ(r.out.size(), 200u);
  EXPECT_EQ(r.out[0], INT32_MAX);
  EXPECT_GE(r.clips, 100u);
}

struct OptionCase {
  std::vector<std::string> words;
  int result;
  // When null, a failing case is still checked for the usage text.
  char const *message;
};

class ReverbOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(ReverbOptions, Parse)
{
  auto const &c = GetParam();
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result(c.words), c.result);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  if (c.result) {
    EXPECT_TRUE(cap.contains("usage: [-w|--wet-only] [reverberance (50%)"));
  }
}

// 100, 500 and -10 sit on inclusive limits, and 101, 501 and 11 are one step past. "50x" starts as
// a number and gets the range message. A seventh number, or an option after the first number, is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ReverbOptions,
    testing::Values(OptionCase{{"reverb", "100", "0", "0", "0", "500", "-10"}, 0, nullptr},
                    OptionCase{{"reverb", "101"}, -1, "parameter `reverberance' must be between 0 and 100"},
                    OptionCase{{"reverb", "50", "50", "50", "50", "501"}, -1, "parameter `pre_delay_ms' must be between 0 and 500"},
                    OptionCase{{"reverb", "50", "50", "50", "50", "5", "11"}, -1, "parameter `wet_gain_dB' must be between -10 and 10"},
                    OptionCase{{"reverb", "50x"}, -1, "parameter `reverberance' must be between 0 and 100"},
                    OptionCase{{"reverb", "50", "50", "50", "50", "5", "1", "1"}, -1, nullptr},
                    OptionCase{{"reverb", "big"}, -1, nullptr},
                    OptionCase{{"reverb", "50", "-w"}, -1, nullptr}));

} // namespace
