// tempo and pitch through a real chain: exact lengths, pitch kept or shifted
// as measured on the output, option parsing and the no-op cases.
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

struct LengthCase {
  std::vector<std::string> words;
  size_t frames;
  unsigned channels;
  bool known;
  size_t buffer;
  // Expected frames per channel, rounded to the nearest: 30001 / 1.5 = 20000.67 gives 20001, and 7
  // / 0.9 = 7.78 gives 8.
  size_t out_frames;
};

class Lengths : public testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, RoundedInputOverFactor)
{
  auto const &c = GetParam();
  ChainSetup how{.rate = 44100, .length = wyntest::input_length};
  how.channels = c.channels;
  how.length = c.known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  how.buffer = c.buffer;
  auto r = run_chain(c.words, wyntest::sine(c.frames, c.channels, 440, 44100, 0.3), how);
  ASSERT_EQ(r.add, 0);
  EXPECT_EQ(r.out.size(), c.out_frames * c.channels);
  // With an unknown input length the announced output length stays unknown too, although the
  // frames that come out are the same: rows one and three both give 50000.
  EXPECT_EQ(r.signal.total_samples,
            c.known ? uint64_t(c.out_frames * c.channels) : WYN_LENGTH_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lengths,
    testing::Values(LengthCase{{"tempo", "2"}, 100000, 1, true, 8192, 50000},
                    LengthCase{{"tempo", "0.5"}, 100000, 1, true, 8192, 200000},
                    LengthCase{{"tempo", "2"}, 100000, 1, false, 8192, 50000},
                    LengthCase{{"tempo", "-q", "1.5"}, 30001, 2, true, 100, 20001},
                    LengthCase{{"tempo", "-l", "10"}, 44100, 1, true, 8192, 4410},
                    LengthCase{{"tempo", "-s", "0.9"}, 7, 1, true, 8192, 8},
                    LengthCase{{"tempo", "3"}, 0, 1, true, 8192, 0},
                    LengthCase{{"tempo", "-m", "4"}, 50000, 3, true, 99999, 12500}));

// The amplitude of freq in x over a quarter second from a quarter of its length.
double measured_amplitude(std::vector<wyn_sample_t> const &x, double freq, double rate,
                          size_t frames)
{
  // Starting a quarter of the way in keeps the window clear of the start of the output. It must
  // also end inside x, so frames has to be at least a third of rate: 29400 frames at factor 1.5
  // give the window 7350 to 18375.
  return wyntest::amplitude_at(x, freq, rate, frames / 4, frames / 4 + size_t(rate / 4));
}

TEST(Tempo, KeepsThePitch)
{
  for (char const *factor : {"1.5", "0.7"}) {
    auto r = run_chain({"tempo", factor}, wyntest::sine(44100, 1, 1000, 44100, 0.5),
                       {.rate = 44100, .length = wyntest::input_length});
    ASSERT_EQ(r.add, 0);
    double const at = measured_amplitude(r.out, 1000, 44100, r.out.size());
    EXPECT_GT(at, 0.4) << factor;
    // A plain change of speed would move the tone to 1500 or 700 Hz, so next to nothing may be
    // found there.
    EXPECT_LT(measured_amplitude(r.out, 1000 * std::atof(factor), 44100, r.out.size()), 0.05) << factor;
  }
}

TEST(Pitch, ShiftsThePitchAndKeepsTheDuration)
{
  struct {
    char const *cents;
    double rate_out;
  } const cases[] = {{"1200", 88200}, {"-700", 44100 * std::pow(2, -700 / 1200.0)}};
  for (auto const &c : cases) {
    auto in = wyntest::sine(44100, 1, 500, 44100, 0.5);
    // pitch alters the number of samples and the declared rate together. At 1200 cents 44100
    // frames become 88200, still at 500 / 44100 cycles per sample, and declared as 88200 Hz they
    // sound at 1000 Hz for the same second.
    auto r = run_chain({"pitch", c.cents}, in, {.rate = 44100, .length = wyntest::input_length});
    ASSERT_EQ(r.add, 0);
    EXPECT_NEAR(r.signal.sample_rate, c.rate_out, 0.1); // the factor passes as six digits
    // The same duration at the new rate.
    uint64_t const frames = uint64_t(44100 / 44100.0 * c.rate_out + 0.5);
    EXPECT_EQ(r.signal.total_samples, frames);
    EXPECT_NEAR(double(r.out.size()), double(frames), 2);
    // Played at the new rate, 500 Hz becomes 500 * 2^(cents/1200).
    double const shifted = 500 * c.rate_out / 44100;
    EXPECT_GT(measured_amplitude(r.out, shifted, c.rate_out, r.out.size()), 0.4) << c.cents;
    EXPECT_LT(measured_amplitude(r.out, 500, c.rate_out, r.out.size()), 0.05) << c.cents;
  }
}

// The strongest FFT bin of the pitched output lies at the shifted frequency.
TEST(Pitch, SpectrumPeakByFft)
{
  auto r = run_chain({"pitch", "-q", "300"}, wyntest::sine(48000, 1, 1000, 48000, 0.5),
                     {.rate = 48000, .length = wyntest::input_length});
  ASSERT_EQ(r.add, 0);
  wyntest::TempDir dir;
  std::string const path = dir.path("samples.txt");
  std::FILE *f = std::fopen(path.c_str(), "w");
  for (size_t i = 0; i < 32768 && i < r.out.size(); ++i) std::fprintf(f, "%d\n", r.out[i]);
  // Closing flushes the buffered text, which has to be in the file before Python reads it.
  std::fclose(f);
  std::string out;
  ASSERT_EQ(wyntest::run(
                std::string(WYN_TEST_PYTHON) + " -c \"import numpy as np; x=np.loadtxt('" + path +
                    "'); s=np.abs(np.fft.rfft(x*np.hanning(len(x)))); print(np.argmax(s)*" +
                    std::to_string(r.signal.sample_rate) + "/len(x))\"",
                &out),
            0);
  // The new rate is about 57083 Hz, so with 32768 samples a bin is 1.74 Hz wide, and the tolerance
  // of 3 spans less than two bins either side of 1189.2.
  EXPECT_NEAR(std::atof(out.c_str()), 1000 * std::pow(2, 300 / 1200.0), 3);
}

TEST(Tempo, OneIsNoEffect)
{
  for (std::vector<std::string> words : {std::vector<std::string>{"tempo", "1"}, {"pitch", "0"}}) {
    MessageCapture cap;
    std::vector<wyn_sample_t> in = {1, -2, 3};
    auto r = run_chain(words, in, {.rate = 44100, .length = wyntest::input_length});
    EXPECT_EQ(r.add, 0);
    EXPECT_TRUE(cap.contains("has no effect"));
    EXPECT_EQ(r.out, in);
  }
}

TEST(Tempo, FullScaleInClipsOnceEach)
{
  std::vector<wyn_sample_t> in(20000, 0);
  in[5000] = INT32_MAX;
  // In single precision, values just below 2^31 lie 128 apart. This sample is 2^31 - 64, exactly
  // halfway, and the tie rounds up to 2^31, so it is the smallest sample that becomes 1.0.
  in[5001] = 0x7fffffc0;
  auto r = run_chain({"tempo", "1.1"}, in, {.rate = 44100, .length = wyntest::input_length});
  EXPECT_EQ(r.clips, 2u);
  // 1.0 comes out as the largest sample, without a clip.
  EXPECT_EQ(*std::max_element(r.out.begin(), r.out.end()), INT32_MAX);
}

struct OptionCase {
  std::vector<std::string> words;
  int result;
  char const *message;
};

class TempoOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(TempoOptions, Parse)
{
  auto const &c = GetParam();
  MessageCapture cap;
  wyn_globals_t *g = wyn_get_globals();
  uint32_t const level = g->max_log_level;
  // Level 3 lets the line with the parsed values through, which accepted rows look for. The level
  // is global, so it is put back straight after the call.
  g->max_log_level = 3;
  EXPECT_EQ(wyntest::options_result(c.words), c.result);
  g->max_log_level = level;
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  // A refusal must print the usage as well, so rows whose message is nullptr still have their
  // output checked.
  if (c.result) {
    EXPECT_TRUE(cap.contains("usage: [-q] ")) << c.words[0];
  }
}

// The pitch factor is 2^(-cents / 1200): 1200 gives 0.5, -100 gives 1.05946, and 5000 gives about
// 0.056, below the lower limit of 0.1. The space in "factor=0.5 " keeps longer numbers such as
// 0.55 from matching. An overlap of 30 asked for with a 30 ms segment comes out as 15, half the
// segment.
INSTANTIATE_TEST_SUITE_P(
    Table, TempoOptions,
    testing::Values(
        OptionCase{{"tempo", "2"}, 0, "quick_search=0 factor=2 segment=82 search=14.6769 overlap=12.0006"},
        OptionCase{{"tempo", "-m", "4"}, 0, "factor=4 segment=20.5 search=3.41667 overlap=2.92857"},
        OptionCase{{"tempo", "-l", "10"}, 0, "segment=10 search=0 overlap=5"},
        OptionCase{{"tempo", "-s", "-q", "8"}, 0, "quick_search=1 factor=8 segment=17.62"},
        OptionCase{{"tempo", "1.5", "30", "10", "30"}, 0, "segment=30 search=10 overlap=15"},
        OptionCase{{"tempo", "150"}, -1, "parameter `factor' must be between 0.1 and 100"},
        OptionCase{{"tempo", "2", "5"}, -1, "parameter `segment_ms' must be between 10 and 120"},
        OptionCase{{"tempo", "2x"}, -1, "parameter `factor' must be between 0.1 and 100"},
        OptionCase{{"tempo", "-x", "2"}, -1, "unknown option `-x'"},
        OptionCase{{"tempo"}, -1, nullptr}, OptionCase{{"tempo", "-q"}, -1, nullptr},
        OptionCase{{"tempo", "2", "20", "5", "5", "5"}, -1, nullptr},
        OptionCase{{"tempo", "fast"}, -1, nullptr},
        OptionCase{{"pitch", "1200"}, 0, "factor=0.5 "},
        OptionCase{{"pitch", "-q", "-100", "50"}, 0, "quick_search=1 factor=1.05946 segment=50"},
        OptionCase{{"pitch", "5000"}, -1, "parameter `factor' must be between 0.1 and 100"},
        OptionCase{{"pitch", "100 "}, 0, nullptr},
        OptionCase{{"pitch", "100c"}, -1, nullptr},
        OptionCase{{"pitch", "-m", "100"}, -1, nullptr},
        OptionCase{{"pitch"}, -1, nullptr}));

TEST(Tempo, SampleRateTooLowIsRefused)
{
  MessageCapture cap;
  // The words are valid, so the refusal comes when the effect is added and sees the rate. At 100
  // Hz a sample lasts 10 ms, and the default overlap of 12 ms is little more than one.
  auto r = run_chain({"tempo", "2"}, {1, 2, 3}, {.rate = 100, .length = wyntest::input_length});
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains("sample rate 100 is not supported"));
}

TEST(Pitch, RecordDerivesFromTempo)
{
  wyn_effect_handler_t const *p = wyn_find_effect("pitch"), *t = wyn_find_effect("tempo");
  ASSERT_TRUE(p && t);
  EXPECT_EQ(p->flow, t->flow);
  // pitch declares a new rate and keeps the duration, while tempo keeps the rate and changes the
  // length, so the flags differ although both share one flow function.
  EXPECT_EQ(p->flags, uint32_t(WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_RATE));
  EXPECT_EQ(t->flags, uint32_t(WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH));
}

} // namespace
