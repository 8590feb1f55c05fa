// echo and echos through a real chain: the echoes, the tails, the 24-bit
// output and the option and start errors.
#include "chain.h"

#include <cmath>

using wyntest::MessageCapture;

namespace {

// 24-bit scale back to a sample, as the effects convert.
wyn_sample_t out24(double v)
{
  // Limiting comes before the cast because converting a double outside the int32_t range is
  // undefined, and the product with 256 could overflow.
  if (v > 8388607) v = 8388607;
  if (v < -8388608) v = -8388608;
  // The cast drops the fraction toward zero, so 1.9 gives 256 and -1.9 gives -256. Multiplying by
  // 256 leaves the low byte zero.
  return wyn_sample_t(int32_t(v) * 256);
}


TEST(Echo, OneSecondEchoAndItsTail)
{
  std::vector<wyn_sample_t> in = wyntest::noise(20000, 1, 7);
  // The result must not depend on how the chain cuts the input into buffers, so the same
  // comparison runs for each size.
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r = wyntest::run_chain({"echo", "0.8", "0.9", "1000", "0.3"}, in,
                                                {.rate = 8000, .channels = 1, .buffer = b});
    ASSERT_TRUE(r.joined);
    // 1000 ms at 8000 Hz is 8000 samples, which the echo still delivers after the input has ended.
    ASSERT_EQ(r.out.size(), in.size() + 8000) << b;
    EXPECT_EQ(r.signal.total_samples, WYN_LENGTH_UNKNOWN);
    for (size_t i = 0; i < r.out.size(); ++i) {
      double x = i < in.size() ? in[i] / 256.0 : 0;
      double past = i >= 8000 ? in[i - 8000] / 256.0 : 0;
      // The factors are float constants because 0.8f and 0.8 differ slightly, and the exact
      // comparison after truncation could notice that.
      double v = x * 0.8f + past * 0.3f;
      ASSERT_EQ(r.out[i], out24(v * 0.9f)) << "sample " << i << " buffer " << b;
      ASSERT_EQ(r.out[i] & 0xff, 0);
    }
  }
}

TEST(Echo, ParallelEchoesFromOneLinePerChannel)
{
  // Stereo: each channel has its own line. Delays of 1 and 3 ms at 1 kHz.
  std::vector<wyn_sample_t> in = wyntest::noise(40, 1, 3);
  wyntest::ChainResult r = wyntest::run_chain({"echo", "1", "1", "1", "0.5", "3", "0.25"}, in,
                                              {.rate = 1000, .channels = 2, .buffer = 6});
  // The longest delay sets the tail: 3 frames of two channels, so 40 samples become 46.
  ASSERT_EQ(r.out.size(), in.size() + 2 * 3);
  size_t frames = in.size() / 2 + 3;
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < 2; ++c) {
      // Frame numbers are signed so that looking back before the start gives a negative index,
      // which reads as silence. The 40 samples form 20 frames.
      auto at = [&](long g) { return g >= 0 && g < 20 ? in[size_t(g) * 2 + c] / 256.0 : 0.0; };
      double v = at(long(f)) + at(long(f) - 1) * 0.5 + at(long(f) - 3) * 0.25;
      ASSERT_EQ(r.out[f * 2 + c], out24(v)) << f << " " << c;
    }
}

TEST(Echos, EachLineTakesTheInputAndWhatThePreviousLineTookIn)
{
  std::vector<wyn_sample_t> in = wyntest::noise(3000, 1, 11);
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r =
        wyntest::run_chain({"echos", "0.8", "0.7", "100", "0.5", "200", "0.25"}, in,
                           {.rate = 8000, .channels = 1, .buffer = b});
    ASSERT_TRUE(r.joined);
    // Lines of 800 and 1600 samples: a tail of their sum, 2400.
    ASSERT_EQ(r.out.size(), in.size() + 2400) << b;
    // Line 0 holds x; line 1 holds x plus what line 0 took in at the same
    // step, 2x. Each gives it out after its own delay: 2x[n-1600].
    auto x = [&](long i) { return i >= 0 && size_t(i) < in.size() ? in[size_t(i)] / 256.0 : 0.0; };
    // The last echo ends at 2999 + 1600 = 4599, so the remaining 800 samples of the tail must be
    // silent.
    for (long i = 0; i < long(r.out.size()); ++i) {
      double v = x(i) * 0.8f + 0.5f * x(i - 800) + 0.25f * (x(i - 1600) + x(i - 1600));
      ASSERT_EQ(r.out[size_t(i)], out24(v * 0.7f)) << "sample " << i << " buffer " << b;
    }
  }
}

TEST(Echos, AnImpulseGivesEchoKAtItsOwnDelayWithKPlusOneTimesItsDecay)
{
  // 0.56a at 0, 0.35a at 800, 0.42a at 1600 and nothing at 2400.
  wyn_sample_t const a = 1 << 28;
  std::vector<wyn_sample_t> in(3000, 0);
  // At 24-bit scale the impulse is 2^20, far enough from the limits that no output clips.
  in[0] = a;
  wyntest::ChainResult r = wyntest::run_chain({"echos", "0.8", "0.7", "100", "0.5", "200", "0.3"},
                                              in, {.rate = 8000, .channels = 1});
  ASSERT_EQ(r.out.size(), in.size() + 2400);
  double const x = a / 256.0;
  for (size_t i = 0; i < r.out.size(); ++i) {
    double want = 0;
    if (i == 0) want = x * 0.8f * 0.7f;
    if (i == 800) want = 0.5f * x * 0.7f;
    if (i == 1600) want = 0.3f * (x + x) * 0.7f;
    ASSERT_EQ(r.out[i], out24(want)) << "sample " << i;
  }
  // Truncation loses less than one 24-bit step, 256 / 2^28 or about 9.5e-7 of the impulse, which
  // fits the tolerance.
  EXPECT_NEAR(r.out[0] / double(a), 0.56, 1e-6);
  EXPECT_NEAR(r.out[800] / double(a), 0.35, 1e-6);
  EXPECT_NEAR(r.out[1600] / double(a), 0.42, 1e-6);
}

TEST(Echo, ClipsAt24BitsAndCountsThem)
{
  for (char const *name : {"echo", "echos"}) {
    wyntest::ChainResult r = wyntest::run_chain(
        {name, "1", "1000", "1", "1"}, {1 << 24, 0, -(1 << 25), 0}, {.rate = 1000, .channels = 1});
    // The delay is one sample, so four inputs give five outputs. 2^24 is 65536 at 24-bit scale and
    // gain 1000 drives it past the limit, then its echo does the same. The negative sample and its
    // echo hit the lower limit, which makes four clips.
    ASSERT_EQ(r.out.size(), 5u) << name;
    EXPECT_EQ(r.out[0], 0x7fffff * 256);
    EXPECT_EQ(r.out[1], 0x7fffff * 256);
    EXPECT_EQ(r.out[2], -0x800000 * 256);
    EXPECT_EQ(r.out[3], -0x800000 * 256);
    EXPECT_EQ(r.out[4], 0);
    EXPECT_EQ(r.clips, 4u) << name;
  }
}

struct ErrorCase {
  std::vector<std::string> args; // after the name
  double rate;
  // When true, the options parse and the refusal comes once the signal's rate is known. Adding the
  // effect fails in both cases.
  bool at_start; // false: the options fail
  char const *message;
};

class EchoErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(EchoErrors, Refused)
{
  ErrorCase const &c = GetParam();
  for (std::string name : {"echo", "echos"}) {
    // A fresh capture for each effect keeps a message from echo from satisfying the check for
    // echos.
    MessageCapture cap;
    std::vector<std::string> words = {name};
    words.insert(words.end(), c.args.begin(), c.args.end());
    wyntest::ChainResult r = wyntest::run_chain(words, {1, 2, 3}, {.rate = c.rate, .channels = 1});
    EXPECT_EQ(r.options, c.at_start ? 0 : WYN_FAILURE) << name;
    EXPECT_EQ(r.add, WYN_FAILURE);
    std::string msg = c.message;
    // The table is written for echo. For echos the prefix is swapped, so "echo: delay" becomes
    // "echos: delay", while usage texts have no prefix and stay as they are.
    if (msg.rfind("echo:", 0) == 0) msg = name + msg.substr(4);
    EXPECT_TRUE(cap.contains(msg)) << msg;
  }
}

// Builds two gains followed by n delay and decay pairs, with delays of 10, 20, 30 ms and so on.
// Seven pairs are accepted and eight refused.
std::vector<std::string> pairs(int n)
{
  std::vector<std::string> w = {"0.5", "0.5"};
  for (int i = 0; i < n; ++i) {
    w.push_back(std::to_string(10 * (i + 1)));
    w.push_back("0.1");
  }
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoErrors,
    testing::Values(
        ErrorCase{{"0.5", "0.5", "10"}, 8000, false, "usage: gain-in gain-out delay decay"},
        ErrorCase{{"0.5", "0.5", "10", "0.1", "20"}, 8000, false, "usage: gain-in"},
        ErrorCase{pairs(8), 8000, false, "echo: to many delays, use less than 7 delays"},
        ErrorCase{{"0.5", "0.5", "0.1", "0.3"}, 8000, true, "echo: delay must be positive!"},
        ErrorCase{{"0.5", "0.5", "60000", "0.3"}, 44100, true,
                  "echo: delay must be less than 58.0499 seconds!"},
        ErrorCase{{"0.5", "0.5", "10", "1.5"}, 8000, true, "echo: decay must be less than 1.0!"},
        ErrorCase{{"0.5", "0.5", "10", "-0.5"}, 8000, true, "echo: decay must be positive!"},
        ErrorCase{{"-0.5", "0.5", "10", "0.5"}, 8000, true, "echo: gain-in must be positive!"},
        ErrorCase{{"1.5", "0.5", "10", "0.5"}, 8000, true, "echo: gain-in must be less than 1.0!"},
        ErrorCase{{"0.5", "-1", "10", "0.5"}, 8000, true, "echo: gain-in must be positive!"},
        // Values that are not finite numbers: the output would be undefined.
        ErrorCase{{"0.8", "0.9", "100", "nan"}, 8000, true, "echo: decay must be positive!"},
        ErrorCase{{"nan", "0.9", "100", "0.5"}, 8000, true, "echo: gain-in must be positive!"},
        ErrorCase{{"0.8", "nan", "100", "0.5"}, 8000, true, "echo: gain-in must be positive!"},
        ErrorCase{{"0.8", "inf", "100", "0.5"}, 8000, true, "echo: gain-out must be a finite number!"},
        ErrorCase{{"0.8", "1e39", "100", "0.5"}, 8000, true, "echo: gain-out must be a finite number!"},
        ErrorCase{{"0.8", "0.9", "nan", "0.5"}, 8000, true, "echo: delay must be positive!"},
        // Delays too long for a line are refused, however long.
        ErrorCase{{"0.5", "0.5", "100000000", "0.3"}, 8000, true,
                  "echo: delay must be less than 320 seconds!"},
        ErrorCase{{"0.5", "0.5", "1e30", "0.3"}, 8000, true,
                  "echo: delay must be less than 320 seconds!"},
        ErrorCase{{"0.5", "0.5", "inf", "0.3"}, 8000, true,
                  "echo: delay must be less than 320 seconds!"}));

TEST(Echo, AcceptsTheLimitsAndWarnsAboutSaturation)
{
  for (std::string name : {"echo", "echos"}) {
    MessageCapture cap;
    std::vector<std::string> seven = pairs(7);
    seven.insert(seven.begin(), name);
    EXPECT_TRUE(wyntest::run_chain(seven, {1}, {.rate = 8000, .channels = 1}).joined) << name;
    EXPECT_TRUE(
        wyntest::run_chain({name, "0.5", "0.5", "10", "1"}, {1}, {.rate = 8000, .channels = 1})
            .joined);
    // This must come before the next run, because the capture keeps collecting. Seven delays and a
    // decay of exactly 1 are within the limits and bring no warning.
    EXPECT_FALSE(cap.contains("saturation"));
    // With gain-out 1 and decays adding up to 1.2 the output could saturate. That brings only a
    // warning, and the chain still runs.
    wyntest::ChainResult r = wyntest::run_chain({name, "0.8", "1", "10", "0.6", "20", "0.6"}, {1},
                                                {.rate = 8000, .channels = 1});
    EXPECT_TRUE(r.joined);
    EXPECT_TRUE(cap.contains(name + ": warning >>> gain-out can cause saturation of output <<<"));
  }
}

} // namespace
