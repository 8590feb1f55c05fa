// earwax, dcshift, contrast and overdrive through a real chain.
#include "chain.h"

#include <cmath>

using wyntest::MessageCapture;

namespace {

// Convolution weights over the interleaved stream, so even positions weigh samples of the output's
// own channel and odd positions those of the other channel. The sums below divide by 64, so a tap
// of 64 would be unity gain.
int const earwax_taps[64] = {
    4,   -6, 4,   -11, -1,  -5,  3,  3,  -2, 5,  -5, 0,  9,   1,  6,   3,  -4,  -1, -5, -3, -2, -5,
    -7,  1,  6,   -7,  30,  -29, 12, -3, -11, 4, -3, 7,  -20, 23, 2,   0,  1,   -6, -14, -5, 15, -18,
    6,   7,  15,  -10, -14, 22,  -7, -2, -4, 9,  6,  -12, 6,  -6, 0,  -11, 0,  -5, 4,  0};

TEST(Earwax, ImpulseGivesTheTapsInInterleavedOrder)
{
  // The taps reach back 63 samples, so small buffers force the filter to carry history from one
  // buffer to the next. The result must not depend on where the stream is cut.
  for (size_t b : wyntest::buffer_sizes()) {
    std::vector<wyn_sample_t> in(200, 0);
    // A multiple of 64, so amp / 64 = 33554431 is exact and the expected values carry no rounding.
    // The largest product, 30 * 33554431 = 1006632930, still fits 32 bits.
    int32_t const amp = 2147483647 - 63; // 2^31 - 64
    in[10] = amp;                        // left channel
    wyntest::ChainResult r =
        wyntest::run_chain({"earwax"}, in, {.rate = 44100, .channels = 2, .buffer = b});
    ASSERT_EQ(r.add, 0);
    ASSERT_EQ(r.out.size(), in.size()) << b;
    for (size_t i = 0; i < in.size(); ++i) {
      // Sample 36 meets tap 26, which is 30, giving 1006632930. From sample 74 on the impulse has
      // left the filter and the output must be exactly zero again.
      int32_t want = i >= 10 && i < 74 ? earwax_taps[i - 10] * (amp / 64) : 0;
      ASSERT_EQ(r.out[i], want) << "sample " << i << " buffer " << b;
    }
  }
}

TEST(Earwax, RefusesAnythingButCdStereoAndLowersTheGain)
{
  struct Case {
    double rate;
    unsigned channels;
  };
  // Each case breaks just one condition: the first has the wrong rate, the other two the wrong
  // channel count. Four input samples make whole frames at 1, 2 and 4 channels.
  for (Case c : {Case{48000, 2}, Case{44100, 1}, Case{44100, 4}}) {
    MessageCapture cap;
    wyntest::ChainResult r =
        wyntest::run_chain({"earwax"}, {0, 0, 0, 0}, {.rate = c.rate, .channels = c.channels});
    EXPECT_EQ(r.add, WYN_FAILURE);
    EXPECT_TRUE(cap.contains("works only with stereo audio sampled at 44100Hz (i.e. CDDA)"));
  }
  // Starting from 1, the value left afterwards is the linear factor for -4.4 dB, about 0.603.
  double gain = 1;
  wyntest::ChainResult r =
      wyntest::run_chain({"earwax"}, {0, 0}, {.rate = 44100, .channels = 2, .gain = &gain});
  EXPECT_EQ(r.add, 0);
  EXPECT_NEAR(gain, std::pow(10.0, -4.4 / 20), 1e-12);
}

TEST(Earwax, FullScaleClipsAreCounted)
{
  // Full-scale pairs of alternating sign drive the sum beyond the range.
  std::vector<wyn_sample_t> in(256);
  // i / 2 is the frame number, so both channels share a sign and the sign flips with every frame.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 2) % 2 ? WYN_SAMPLE_MIN : WYN_SAMPLE_MAX;
  wyntest::ChainResult r = wyntest::run_chain({"earwax"}, in, {.rate = 44100, .channels = 2});
  ASSERT_EQ(r.out.size(), in.size());
  // Recompute the sum the same way to know which samples must clip.
  uint64_t want = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    double y = 0;
    // The integer division comes before the multiplication and truncates: WYN_SAMPLE_MAX / 64
    // gives 33554431, WYN_SAMPLE_MIN / 64 gives -33554432. Stopping at k <= i treats everything
    // before the stream as silence and keeps the unsigned index from wrapping.
    for (size_t k = 0; k < 64 && k <= i; ++k) y += earwax_taps[k] * (in[i - k] / 64);
    // These are the points where rounding to the nearest integer leaves the 32-bit range.
    if (y >= 2147483647.5 || y <= -2147483648.5) ++want;
  }
  // Without this, an input that never clips would let the next check pass as 0 == 0.
  EXPECT_GT(want, 0u);
  EXPECT_EQ(r.clips, want);
}

constexpr double full = 2147483647.0;

// Where the limiter takes over: x + shift F meets the line of slope
// limiter_gain that ends at full scale, F - (F - x) limiter_gain.
constexpr double dc_threshold(double shift, double limiter_gain)
{
  // Solving x + shift F = F - (F - x) limiter_gain for x gives this quotient. For 0.5 and 0.05 it
  // is 0.45 / 0.95, about 0.474 F or 1017229096. A limiter_gain of 1 would divide by zero.
  return full * (1 - shift - limiter_gain) / (1 - limiter_gain);
}

// One row: the effect's name and arguments, a constant input sample, and the value every output
// sample must have.
struct DcCase {
  std::vector<std::string> words;
  wyn_sample_t in, out;
};

class DcShift : public testing::TestWithParam<DcCase> {};

TEST_P(DcShift, Sample)
{
  DcCase const &c = GetParam();
  for (size_t b : wyntest::buffer_sizes()) {
    MessageCapture cap;
    wyntest::ChainResult r = wyntest::run_chain(c.words, std::vector<wyn_sample_t>(20, c.in),
                                                {.rate = 8000, .channels = 2, .buffer = b});
    // A shift of zero leaves the effect out of the chain, as OptionsAndNoOp checks, so the table
    // may only hold shifts that really join.
    ASSERT_TRUE(r.joined);
    ASSERT_EQ(r.out.size(), 20u);
    for (wyn_sample_t s : r.out) ASSERT_EQ(s, c.out);
  }
}

// Rows without a limiter expect rounding: 0.1 F is 214748364.7 and becomes 214748365. Rows with a
// limiter expect the fraction cut off by the cast: 2000000000 lies 147483647 below F, 0.05 of that
// is 7374182.35, and F minus it is 2140109464.65, which becomes 2140109464.
INSTANTIATE_TEST_SUITE_P(
    Table, DcShift,
    testing::Values(
        DcCase{{"dcshift", "0.1"}, 0, 214748365}, DcCase{{"dcshift", "-0.1"}, 0, -214748365},
        DcCase{{"dcshift", "0.5"}, 2000000000, WYN_SAMPLE_MAX},
        DcCase{{"dcshift", "-0.5"}, -2000000000, WYN_SAMPLE_MIN},
        // Limiter 0.5 0.05: above T the rest of the way to full scale is
        // scaled by 0.05, so the output meets x + 0.5 F at T and ends at F.
        DcCase{{"dcshift", "0.5", "0.05"}, 2000000000, wyn_sample_t(full - (full - 2000000000) * 0.05)},
        DcCase{{"dcshift", "0.5", "0.05"}, WYN_SAMPLE_MAX, WYN_SAMPLE_MAX},
        DcCase{{"dcshift", "0.5", "0.05"}, 1000, wyn_sample_t(1000 + 0.5 * 2147483647.0)},
        // A negative peak with a positive shift is not limited.
        DcCase{{"dcshift", "0.5", "0.05"}, -2000000000,
               wyn_sample_t(-2000000000 + 0.5 * 2147483647.0)},
        DcCase{{"dcshift", "-0.5", "0.05"}, -2000000000, wyn_sample_t(-(full - (full - 2000000000) * 0.05))},
        // A shift above 1 puts T below 0; silence still moves up, to 0.95 F.
        DcCase{{"dcshift", "1.5", "0.05"}, 0, wyn_sample_t(full * 0.95)}));

// The limited output rises with the input, without a step at the threshold,
// and full scale stays full scale.
TEST(DcShift, LimiterIsContinuousAndMonotonic)
{
  std::vector<wyn_sample_t> ramp;
  // The counter is 64 bits wide because the last increment goes past INT32_MAX, which would
  // overflow a 32-bit one.
  for (int64_t x = INT32_MIN; x <= INT32_MAX; x += 65537) ramp.push_back(wyn_sample_t(x));
  ramp.push_back(WYN_SAMPLE_MAX);
  // The pairs place the threshold differently: about 0.474 F for 0.5, below zero for 1.5, and 0.9
  // F for 0.01 with 0.9. For -2 with 0.5 the mirrored threshold is 3 F, beyond any sample, so the
  // whole ramp is limited.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"dcshift", "0.5", "0.05"}, {"dcshift", "1.5", "0.05"},
        {"dcshift", "-0.5", "0.05"}, {"dcshift", "-2", "0.5"}, {"dcshift", "0.01", "0.9"}}) {
    MessageCapture cap;
    wyntest::ChainResult r = wyntest::run_chain(words, ramp, {.rate = 8000, .channels = 1});
    ASSERT_EQ(r.out.size(), ramp.size()) << words[1];
    for (size_t i = 1; i < r.out.size(); ++i) {
      ASSERT_GE(r.out[i], r.out[i - 1]) << words[1] << " at " << ramp[i];
      // The slope is at most 1.
      ASSERT_LE(double(r.out[i]) - r.out[i - 1], double(ramp[i]) - ramp[i - 1] + 1)
          << words[1] << " at " << ramp[i];
    }
    // The limiter holds the end that the shift pushes towards. On the negative side that end is
    // -F, which is WYN_SAMPLE_MIN + 1, not WYN_SAMPLE_MIN.
    if (words[1][0] == '-')
      EXPECT_EQ(r.out.front(), WYN_SAMPLE_MIN + 1) << words[1];
    else
      EXPECT_EQ(r.out.back(), WYN_SAMPLE_MAX) << words[1];
  }
  // At the threshold the limited line meets the plain shift.
  double const t = dc_threshold(0.5, 0.05);
  // The cast truncates t, so these land on either side of it: 1017229094 takes the plain shift and
  // 1017229097 the limited line.
  wyn_sample_t const below = wyn_sample_t(t) - 1, above = wyn_sample_t(t) + 2;
  wyntest::ChainResult r =
      wyntest::run_chain({"dcshift", "0.5", "0.05"}, {below, above}, {.rate = 8000, .channels = 1});
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_NEAR(r.out[0], below + 0.5 * full, 1);
  EXPECT_NEAR(r.out[1], t + 0.5 * full + (above - t) * 0.05, 1);
}

TEST(DcShift, LimiterWarnsAtStopWithCountAndPercentage)
{
  MessageCapture cap;
  // Only the two peaks exceed the threshold of about 1017229096, so 2 of 8 samples are limited,
  // which is the 25 percent in the message.
  std::vector<wyn_sample_t> in = {2000000000, 0, 0, 2000000000, 0, 0, 0, 0};
  wyntest::ChainResult r =
      wyntest::run_chain({"dcshift", "0.5", "0.05"}, in, {.rate = 8000, .channels = 1});
  ASSERT_TRUE(r.joined);
  EXPECT_TRUE(cap.contains("DCSHIFT limited 2 values (25 percent)."));
}

TEST(DcShift, ClipsAreCountedWithoutTheLimiter)
{
  wyntest::ChainResult r = wyntest::run_chain({"dcshift", "0.5"}, {2000000000, 0, 2000000000},
                                              {.rate = 8000, .channels = 1});
  EXPECT_EQ(r.clips, 2u);
}

TEST(DcShift, OptionsAndNoOp)
{
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result({"dcshift"}), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("usage: shift [ limitergain ]"));
  EXPECT_EQ(wyntest::options_result({"dcshift", "up"}), WYN_FAILURE);
  EXPECT_EQ(wyntest::options_result({"dcshift", "0.1", "x"}), WYN_FAILURE);
  // Surplus words are accepted here, whereas contrast and overdrive refuse them in the table
  // further down.
  EXPECT_EQ(wyntest::options_result({"dcshift", "0.1", "0.05", "ignored"}), 0);
  // Shifts beyond 2 and limiter gains outside (0, 1), NaN included.
  for (auto const &[words, message] : std::vector<std::pair<std::vector<std::string>, char const *>>{
           {{"dcshift", "2.5"}, "parameter `shift' must be between -2 and 2"},
           {{"dcshift", "-3", "0.05"}, "parameter `shift' must be between -2 and 2"},
           {{"dcshift", "nan"}, "parameter `shift' must be between -2 and 2"},
           {{"dcshift", "0.5", "0"}, "parameter `limiter_gain' must be between 0 and 1"},
           {{"dcshift", "0.5", "1"}, "parameter `limiter_gain' must be between 0 and 1"},
           {{"dcshift", "0.5", "nan"}, "parameter `limiter_gain' must be between 0 and 1"},
           {{"dcshift", "0.5", "-0.05"}, "parameter `limiter_gain' must be between 0 and 1"}}) {
    // A fresh capture for each row keeps an earlier row's message from satisfying the checks. Both
    // the specific message and the usage line must appear.
    MessageCapture refused;
    EXPECT_EQ(wyntest::options_result(words), WYN_FAILURE) << words[1];
    EXPECT_TRUE(refused.contains(message)) << words[1];
    EXPECT_TRUE(refused.contains("usage: shift [ limitergain ]")) << words[1];
  }
  wyntest::ChainResult r =
      wyntest::run_chain({"dcshift", "0"}, {1, 2, 3}, {.rate = 8000, .channels = 1});
  EXPECT_EQ(r.add, 0);
  EXPECT_FALSE(r.joined);
  EXPECT_EQ(r.out, (std::vector<wyn_sample_t>{1, 2, 3}));
}

TEST(Contrast, ZeroEnhancementIsAPlainSineShaper)
{
  // The enhancement term sin(4x) vanishes at zero, half and full scale, so 1 << 29 shows it best:
  // there x is pi/8 and sin(4x) is 1. With amount 75, c is 0.1 and the result rises from about
  // 0.383 to 0.473 of full scale.
  std::vector<wyn_sample_t> in = {0, 1 << 20, 1 << 29, 1 << 30, -(1 << 30), WYN_SAMPLE_MAX,
                                  WYN_SAMPLE_MIN, 12345};
  for (char const *amount : {"0", "75", "100"}) {
    double const c = std::atof(amount) / 750;
    for (size_t b : wyntest::buffer_sizes()) {
      wyntest::ChainResult r =
          wyntest::run_chain({"contrast", amount}, in, {.rate = 8000, .channels = 2, .buffer = b});
      ASSERT_EQ(r.out.size(), in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        // Dividing by 2^31 but scaling back by 2^31 - 1 keeps both extremes in range, so
        // WYN_SAMPLE_MIN comes out as -2147483647.
        double x = in[i] * (M_PI / 2) / 2147483648.0;
        EXPECT_EQ(r.out[i], wyn_sample_t(std::sin(x + c * std::sin(4 * x)) * 2147483647.0))
            << amount << " " << i;
      }
    }
  }
  // Not the identity at 0: half scale comes out at sin(pi/4).
  wyntest::ChainResult r =
      wyntest::run_chain({"contrast", "0"}, {1 << 30}, {.rate = 8000, .channels = 1});
  EXPECT_EQ(r.out[0], wyn_sample_t(std::sin(M_PI / 4) * 2147483647.0));
}

// A null message means that only the return code is checked.
struct OptionCase {
  std::vector<std::string> words;
  int rc;
  char const *message;
};

class ShaperOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(ShaperOptions, Parse)
{
  OptionCase const &c = GetParam();
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result(c.words), c.rc);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
}

// Each row can hold one message, so `overdrive 10 200` appears twice to require both the range
// message and the usage line.
INSTANTIATE_TEST_SUITE_P(
    Table, ShaperOptions,
    testing::Values(
        OptionCase{{"contrast"}, 0, nullptr}, OptionCase{{"contrast", "100"}, 0, nullptr},
        OptionCase{{"contrast", "101"}, -1, "parameter `contrast' must be between 0 and 100"},
        OptionCase{{"contrast", "5x"}, -1, "parameter `contrast' must be between 0 and 100"},
        OptionCase{{"contrast", "-1"}, -1, "usage: [enhancement (75)]"},
        OptionCase{{"contrast", "x"}, -1, "usage: [enhancement (75)]"},
        OptionCase{{"contrast", "5", "6"}, -1, "usage: [enhancement (75)]"},
        OptionCase{{"overdrive"}, 0, nullptr}, OptionCase{{"overdrive", "10", "30"}, 0, nullptr},
        OptionCase{{"overdrive", "101"}, -1, "parameter `gain' must be between 0 and 100"},
        OptionCase{{"overdrive", "10", "200"}, -1, "parameter `colour' must be between 0 and 100"},
        OptionCase{{"overdrive", "10", "200"}, -1, "usage: [gain [colour]]"},
        OptionCase{{"overdrive", "loud"}, -1, "usage: [gain [colour]]"},
        OptionCase{{"overdrive", "1", "2", "3"}, -1, "usage: [gain [colour]]"}));

TEST(Overdrive, SoftClipsAndBlocksDc)
{
  std::vector<wyn_sample_t> in;
  // The peak is about 0.7 of full scale. A gain of 6 dB, a factor of about 1.995, lifts it to
  // 1.39, so the signal reaches both clipped regions as well as the cubic between them.
  for (int i = 0; i < 300; ++i) in.push_back(wyn_sample_t(1.5e9 * std::sin(i * 0.07)));
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r = wyntest::run_chain({"overdrive", "6", "10"}, in,
                                                {.rate = 8000, .channels = 2, .buffer = b});
    ASSERT_EQ(r.out.size(), in.size());
    // Each channel runs its own copy of the filter state.
    double gain = std::exp(6 * M_LN10 * 0.05), colour = 0.05;
    // Declared inside the loop, so the model starts from silence for each buffer size, as each new
    // chain must.
    double last_in[2] = {0, 0}, last_out[2] = {0, 0};
    for (size_t i = 0; i < in.size(); ++i) {
      double x = in[i] / 2147483648.0, v = x * gain + colour;
      // The cubic equals 2/3 at v = 1 and -2/3 at v = -1, so the three pieces join without a step.
      v = v < -1 ? -2.0 / 3 : v > 1 ? 2.0 / 3 : v - v * v * v / 3;
      // Removes the constant offset that colour adds: for a steady v the difference is zero and
      // the old output decays by 0.995 per sample. The first sample still shows the offset, as
      // input 0 gives o = 0.04996.
      double o = v - last_in[i % 2] + 0.995 * last_out[i % 2];
      // The state keeps the shaped value v, not the input x, and may change only after o has used
      // the previous one.
      last_in[i % 2] = v;
      last_out[i % 2] = o;
      double y = (0.75 * o + 0.5 * x) * 2147483648.0;
      // The range tests come first because casting an out-of-range double to an integer is
      // undefined. Other values round to nearest, halves away from zero.
      wyn_sample_t want = y >= 2147483647.5    ? WYN_SAMPLE_MAX
                          : y <= -2147483648.5 ? WYN_SAMPLE_MIN
                                               : wyn_sample_t(y < 0 ? y - 0.5 : y + 0.5);
      ASSERT_EQ(r.out[i], want) << i << " buffer " << b;
    }
  }
}

TEST(Overdrive, ZeroGainIsNoEffectWhateverTheColour)
{
  MessageCapture cap;
  // Colour 50 would bias the signal if the effect ran, so unchanged samples show that zero gain
  // alone decides.
  wyntest::ChainResult r =
      wyntest::run_chain({"overdrive", "0", "50"}, {5, 6}, {.rate = 8000, .channels = 1});
  EXPECT_EQ(r.add, 0);
  EXPECT_FALSE(r.joined);
  EXPECT_EQ(r.out, (std::vector<wyn_sample_t>{5, 6}));
}

} // namespace
