// mcompand through a real chain: the crossovers add up flat (measured with
// an independent Welch estimate), full-scale input, clipping, the band
// options and the configurations start refuses.
#include "chain.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::run_chain;
using wyntest::Samples;
using wyntest::Words;

namespace {

// The input of these tests unless one says otherwise: 44.1 kHz, its length
// announced.
ChainSetup const known_44k{.rate = 44100, .length = wyntest::input_length};

void write_samples(std::string const &path, Samples const &x)
{
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(x.data(), sizeof x[0], x.size(), f);
  std::fclose(f);
}

// Two bands of unity gain split at 1 kHz: output over input within 0.1 dB
// from 100 Hz to 15 kHz on -6 dBFS white noise at 44.1 kHz.
TEST(Mcompand, BandsAddUpFlat)
{
  Samples const in = wyntest::noise(4 * 44100, 1, 7, 1 << 30);
  auto r = run_chain({"mcompand", "0.005,0.1 -90", "1000", "0.005,0.1 -90"}, in, known_44k);
  ASSERT_EQ(r.add, 0);
  ASSERT_EQ(r.out.size(), in.size());
  EXPECT_EQ(r.clips, 0u);
  wyntest::TempDir dir;
  write_samples(dir.path("in.raw"), in);
  write_samples(dir.path("out.raw"), r.out);
  std::string const script =
      "import numpy as np, scipy.signal as s\n"
      "x = np.fromfile('" + dir.path("in.raw") + "', dtype=np.int32).astype(float)\n"
      "y = np.fromfile('" + dir.path("out.raw") + "', dtype=np.int32).astype(float)\n"
      "f, px = s.welch(x, fs=44100, nperseg=4096)\n"
      "f, py = s.welch(y, fs=44100, nperseg=4096)\n"
      "band = (f >= 100) & (f <= 15000)\n"
      "d = 10 * np.log10(py[band] / px[band])\n"
      "print(np.max(np.abs(d)))\n";
  std::FILE *f = std::fopen(dir.path("welch.py").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::string out;
  ASSERT_EQ(wyntest::run(std::string(WYN_TEST_PYTHON) + " " + dir.path("welch.py"), &out), 0);
  EXPECT_LT(std::atof(out.c_str()), 0.1) << out;
}

TEST(Mcompand, KiloSuffixIsTheSameSplit)
{
  Samples const in = wyntest::noise(20000, 1, 3, 1 << 29);
  auto a = run_chain({"mcompand", "0.005,0.1 -90", "1k", "0.005,0.1 -40,-40,0,-20"}, in, known_44k);
  auto b =
      run_chain({"mcompand", "0.005,0.1 -90", "1000", "0.005,0.1 -40,-40,0,-20"}, in, known_44k);
  ASSERT_EQ(a.out.size(), in.size());
  EXPECT_EQ(a.out, b.out);
}

// One band is compand without a delay, but for the level's scale
// (|s| / (2^31 - 1)): the outputs differ by at most one step.
TEST(Mcompand, OneBandIsCompand)
{
  ChainSetup how = known_44k;
  how.channels = 2;
  Samples const in = wyntest::noise(2 * 20000, 1, 5, 1 << 30);
  auto m = run_chain({"mcompand", "0.01,0.2 6:-70,-60,-20 -5"}, in, how);
  auto c = run_chain({"compand", "0.01,0.2", "6:-70,-60,-20", "-5"}, in, how);
  ASSERT_EQ(m.out.size(), in.size());
  ASSERT_EQ(c.out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(m.out[i], c.out[i], 1) << "at " << i;
}

// A full-scale square wave reaches -2^31, one step beyond +full scale: its
// level is taken as 1. With an attack of 0 the envelope is the level at once,
// so the gain is the curve's at 0 dB: -10 dB.
TEST(Mcompand, FullScaleSquareStaysBounded)
{
  Samples in(44100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 50) % 2 ? INT32_MIN : INT32_MAX;
  auto r = run_chain({"mcompand", "0,0.1 6:-60,-60,-30,-20,0,-10"}, in, known_44k);
  ASSERT_EQ(r.out.size(), in.size());
  double const g = std::pow(10, -10 / 20.0);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(r.out[i], in[i] * g, 2) << "at " << i;
  auto two = run_chain(
      {"mcompand", "0,0.1 6:-60,-60,-30,-20,0,-10", "1000", "0,0.1 6:-60,-60,-30,-20,0,-10"}, in,
      known_44k);
  ASSERT_EQ(two.out.size(), in.size());
  // The crossover's branches of a full-scale square overshoot and clip
  // (counted); after the bands' gains of at most about -6 dB the sum stays
  // well inside full scale.
  for (wyn_sample_t s : two.out) ASSERT_LT(std::fabs(double(s)), 0.6 * 2147483648.0);
}

// Each band of +3 dB stays within full scale alone, their sum does not.
TEST(Mcompand, SumBeyondFullScaleClips)
{
  auto r = run_chain({"mcompand", "0.005,0.1 -90 3", "1000", "0.005,0.1 -90 3"},
                     wyntest::sine(44100, 1, 1000, 44100, 0.8), known_44k);
  ASSERT_EQ(r.out.size(), 44100u);
  EXPECT_GT(r.clips, 0u);
  EXPECT_EQ(*std::max_element(r.out.begin(), r.out.end()), INT32_MAX);
}

class Refused : public testing::TestWithParam<wyntest::OptionCase>
{
};
TEST_P(Refused, WithTheMessage) { wyntest::expect_refused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(
        wyntest::OptionCase{{"mcompand"}, "mcompand accepts only an odd number of arguments:\a"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90", "1000"}, "an odd number of arguments"},
        wyntest::OptionCase{
            {"mcompand", "0.005,0.1 -90", "2000", "0.005,0.1 -90", "1000", "0.005,0.1 -90"},
            "mcompand crossover frequencies must be in ascending order."},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90", "0", "0.005,0.1 -90"},
                            "bad frequency in args to mcompand"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90", "-1", "0.005,0.1 -90"},
                            "bad frequency in args to mcompand"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90", "1000x", "0.005,0.1 -90"},
                            "bad frequency in args to mcompand"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1"},
                            "Wrong number of parameters for the compander effect within mcompand"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90 0 0 0 0"}, "Wrong number of parameters"},
        wyntest::OptionCase{{"mcompand", "0.005 -90"},
                            "compander: Odd number of attack & decay rate parameters"},
        wyntest::OptionCase{{"mcompand", ",0.1 -90"},
                            "compander: Odd number of attack & decay rate parameters"},
        wyntest::OptionCase{{"mcompand", "0.005,nan -90"},
                            "syntax error trying to read attack/decay time"},
        wyntest::OptionCase{{"mcompand", "x,0.1 -90"},
                            "syntax error trying to read attack/decay time"},
        wyntest::OptionCase{{"mcompand", "-1,0.1 -90"},
                            "attack & decay times can't be less than 0 seconds"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90,1"}, "can't exceed 0dB"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90 0 inf"},
                            "syntax error trying to read initial volume"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90 0 3"},
                            "initial volume is relative to maximum volume"},
        wyntest::OptionCase{{"mcompand", "0.005,0.1 -90 0 0 -1"},
                            "delay can't be less than 0 seconds"}));

// Options that start refuses at 44.1 kHz on a number of channels.
struct ChannelStartCase {
  Words words;
  unsigned channels;
  char const *message;
};

class StartRefused : public testing::TestWithParam<ChannelStartCase>
{
};

// Refused at start with a message; the host goes on.
TEST_P(StartRefused, WithTheMessage)
{
  ChainSetup how = known_44k;
  how.channels = GetParam().channels;
  wyntest::expect_start_refused(GetParam().words, Samples(how.channels * 1000, 1000), how,
                                GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartRefused,
    testing::Values(
        ChannelStartCase{{"mcompand", "0.005,0.1 -90", "30000", "0.005,0.1 -90"},
                         1,
                         "frequency must not exceed half the sample-rate (Nyquist rate)"},
        ChannelStartCase{{"mcompand", "0.005,0.1 -90", "22050", "0.005,0.1 -90"},
                         1,
                         "frequency must not exceed half the sample-rate (Nyquist rate)"},
        ChannelStartCase{{"mcompand", "0.005,0.1 -90 0 0 0.01"},
                         1,
                         "Using a compander delay within mcompand is currently not supported"},
        ChannelStartCase{{"mcompand", "0.005,0.1 -90 0 0 1e300"},
                         1,
                         "Using a compander delay within mcompand is currently not supported"},
        ChannelStartCase{{"mcompand", "0.005,0.1 -90", "1000", "0.005,0.1 -90 0 0 0.5"},
                         2,
                         "Using a compander delay within mcompand is currently not supported"},
        ChannelStartCase{{"mcompand", "0.005,0.1,0.005,0.1 -90"},
                         3,
                         "2 attack/decay pairs cannot serve 3 channels"}));

// A delay shorter than one sample is no delay.
TEST(Mcompand, DelayBelowOneSampleRuns)
{
  auto r = run_chain({"mcompand", "0.005,0.1 -90 0 0 0.00001"}, Samples(1000, 1000), known_44k);
  EXPECT_EQ(r.add, 0);
  EXPECT_EQ(r.out, Samples(1000, 1000));
}

// Two pairs on two channels: each channel follows its own envelope.
TEST(Mcompand, PairPerChannel)
{
  ChainSetup how = known_44k;
  how.channels = 2;
  Samples in;
  for (int i = 0; i < 20000; ++i) {
    in.push_back(1 << 30);
    in.push_back(1 << 20);
  }
  auto r = run_chain({"mcompand", "0,0,0,0 -60,-60,-30,-30,0,-20"}, in, how);
  ASSERT_EQ(r.out.size(), in.size());
  // -6 dB in comes out at -6 + (-20 + 6) * ... : loud is reduced, quiet kept.
  EXPECT_LT(r.out[2 * 19999], 1 << 30);
  EXPECT_EQ(r.out[2 * 19999 + 1], 1 << 20);
}

} // namespace
