// chorus, flanger and phaser through a real chain: delays, tails, clipping,
// option and start errors.
#include "chain.h"

#include <algorithm>
#include <cmath>

using wyntest::MessageCapture;

namespace {


TEST(Chorus, FixedSineVoiceIsADelayAndTheTailIsTheBuffer)
{
  // Depth 0: the sine table holds its shortest tap, one sample; the tail is
  // the buffer (55 at 1 kHz).
  std::vector<wyn_sample_t> in = wyntest::noise(300, 1, 5);
  // Each buffer size must give the same samples, so the delay line and its position have to carry
  // over from one buffer to the next.
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r =
        wyntest::run_chain({"chorus", "0.5", "0.9", "55", "0.4", "0.25", "0", "-s"}, in,
                           {.rate = 1000, .channels = 1, .buffer = b});
    ASSERT_TRUE(r.joined);
    ASSERT_EQ(r.out.size(), in.size() + 55) << b;
    for (size_t i = 0; i < r.out.size(); ++i) {
      float x = i < in.size() ? float(in[i] / 256.0) : 0.0f;
      // The i >= 1 test comes first because i is unsigned and i - 1 would wrap at 0. Past the
      // input only i = 300 still finds a delayed sample; the other 54 tail samples are expected to
      // be zero.
      float past = i >= 1 && i - 1 < in.size() ? float(in[i - 1] / 256.0) : 0.0f;
      float d = x * 0.5f + past * 0.4f;
      // The comparison is exact, so the float sum, the double product and the truncating cast have
      // to stay in this order. An input of 25600 at i = 0 gives x = 100 and d = 50; 0.9f is
      // slightly under 0.9, so the product is 44.999999, the cast gives 44 and the expected sample
      // is 44 * 256 = 11264.
      ASSERT_EQ(r.out[i], int32_t(double(d) * 0.9f) * 256) << i << " buffer " << b;
    }
  }
}

TEST(Chorus, SineVoiceTapStaysWithinItsDepth)
{
  // Depth 5 ms at 1 kHz, one sweep per second: the tap follows
  // 5 (sin + 1) / 2 rounded, at least one sample, never the whole buffer
  // (25 samples) near the trough.
  std::vector<wyn_sample_t> in = wyntest::noise(2500, 1, 9);
  wyntest::ChainResult r = wyntest::run_chain({"chorus", "0.5", "0.9", "20", "0.4", "1", "5", "-s"},
                                              in, {.rate = 1000, .channels = 1});
  ASSERT_TRUE(r.joined);
  // At 1 kHz the 20 ms delay and the 5 ms depth make 25 samples, all of which come out as the
  // tail.
  ASSERT_EQ(r.out.size(), in.size() + 25);
  for (size_t i = 0; i < r.out.size(); ++i) {
    // One sweep per second at 1 kHz takes 1000 samples, hence the modulo. The sweep keeps turning
    // through the tail, since i runs on past the input.
    double const g = (std::sin(2 * M_PI * (double(i % 1000) / 1000)) + 1) / 2;
    // At i = 0 the sine is 0, g is 0.5 and the tap is floor(2.5 + 0.5) = 3. At i = 250 g is 1 and
    // the tap 5; at i = 750 g is 0, and max lifts the tap from 0 to 1.
    size_t const tap = std::max<size_t>(1, size_t(std::floor(5 * g + 0.5)));
    float x = i < in.size() ? float(in[i] / 256.0) : 0.0f;
    float past = i >= tap && i - tap < in.size() ? float(in[i - tap] / 256.0) : 0.0f;
    float d = x * 0.5f + past * 0.4f;
    ASSERT_EQ(r.out[i], int32_t(double(d) * 0.9f) * 256) << i;
  }
}

TEST(Chorus, TriangleVoiceClipsAt24Bits)
{
  std::vector<wyn_sample_t> in(100, WYN_SAMPLE_MAX);
  wyntest::ChainResult r = wyntest::run_chain({"chorus", "1", "10", "25", "1", "1", "2", "-t"}, in,
                                              {.rate = 1000, .channels = 2, .buffer = 6});
  ASSERT_TRUE(r.joined);
  // The tail is counted in samples over both channels: 25 ms of delay and 2 ms of depth are 27
  // samples at 1 kHz, taken twice.
  ASSERT_EQ(r.out.size(), in.size() + 2 * 27);
  EXPECT_EQ(r.out[0], 0x7fffff * 256);
  // A gain-out of 10 drives each of the 100 full-scale input samples over the limit. Delayed
  // samples in the tail can clip as well, so 100 is a lower bound.
  EXPECT_GE(r.clips, 100u);
}

// One refused command line: the effect name with its options, the stage that refuses it and a part
// of the message. The message is looked for as a substring, so a row may give just its beginning.
struct ErrorCase {
  std::vector<std::string> words;
  // True when the options parse and the refusal comes as the effect is added to the chain; false
  // when the option parser itself refuses.
  bool at_start;
  char const *message;
};

class ModulationErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ModulationErrors, Refused)
{
  ErrorCase const &c = GetParam();
  MessageCapture cap;
  wyntest::ChainResult r = wyntest::run_chain(c.words, {1, 2}, {.rate = 44100, .channels = 1});
  // A start error still has to show options as 0. This keeps a limit checked at the start, such as
  // a chorus delay of 15, from moving into the parser unnoticed; add fails in both kinds of row.
  EXPECT_EQ(r.options, c.at_start ? 0 : WYN_FAILURE);
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

// Builds a chorus command line with n equal voices. Three leading words and five per voice make 43
// words for voices(8), which the table expects refused, while voices(7) has to run.
std::vector<std::string> voices(int n)
{
  std::vector<std::string> w = {"chorus", "0.5", "0.5"};
  for (int i = 0; i < n; ++i) w.insert(w.end(), {"30", "0.1", "0.5", "2", "-s"});
  return w;
}

char const chorus_usage[] = "usage: gain-in gain-out delay decay speed depth [ -s | -t ]";
char const phaser_usage[] = "usage: gain-in gain-out delay decay speed [ -s | -t ]";

// The rows marked false end in the parser: a missing or unknown shape, trailing text as in 55ms,
// non-finite words, values out of range and words left over after the last parameter. 1e308 is
// finite as a double but beyond the range of a float, and it is refused too. The rows marked true
// hold well-formed numbers that break a chorus limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ModulationErrors,
    testing::Values(
        ErrorCase{{"chorus", "0.7", "0.9", "55", "0.4", "0.25", "2"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.7", "0.9", "55", "0.4", "0.25", "2", "-x"}, false, chorus_usage},
        ErrorCase{voices(8), false, "chorus: to many delays, use less than 7 delays"},
        // Whole-word finite numbers only.
        ErrorCase{{"chorus", "nan", "0.9", "55", "0.4", "0.25", "2", "-s"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.5", "x", "55", "0.4", "0.25", "2", "-s"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.5", "0.9", "55ms", "0.4", "0.25", "2", "-s"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.5", "0.9", "55", "inf", "0.25", "2", "-s"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.5", "0.9", "55", "0.4", "0.25", "1e308", "-s"}, false, chorus_usage},
        ErrorCase{{"chorus", "0.5", "0.9", "55", "0.4", "-inf", "2", "-t"}, false, chorus_usage},
        ErrorCase{{"flanger", "nan"}, false, "parameter `delay_min' must be between 0 and 30"},
        ErrorCase{{"phaser", "0.5", "inf"}, false, "parameter `out_gain' must be between 0 and 1e+09"},
        ErrorCase{{"chorus", "0.7", "0.9", "15", "0.4", "0.25", "2", "-t"}, true,
                  "chorus: delay must be more than 20.0 msec!"},
        ErrorCase{{"chorus", "0.7", "0.9", "101", "0.4", "0.25", "2", "-t"}, true,
                  "chorus: delay must be less than 100.0 msec!"},
        ErrorCase{{"chorus", "0.7", "0.9", "55", "0.4", "0.25", "11", "-t"}, true,
                  "chorus: delay must be less than 10.0 msec!"},
        ErrorCase{{"chorus", "0.7", "0.9", "55", "0.4", "0.05", "2", "-t"}, true,
                  "chorus: speed must be more than 0.1 Hz!"},
        ErrorCase{{"chorus", "0.7", "0.9", "55", "0.4", "6", "2", "-t"}, true,
                  "chorus: speed must be less than 5.0 Hz!"},
        ErrorCase{{"chorus", "0.7", "0.9", "55", "1.4", "1", "2", "-t"}, true,
                  "chorus: decay must be less that 1.0!"},
        ErrorCase{{"chorus", "0.7", "-1", "55", "0.4", "1", "2", "-t"}, true,
                  "chorus: gain-out must be positive!"},
        ErrorCase{{"chorus", "1.7", "1", "55", "0.4", "1", "2", "-t"}, true,
                  "chorus: gain-in must be less than 1.0!"},
        ErrorCase{{"flanger", "31"}, false, "parameter `delay_min' must be between 0 and 30"},
        ErrorCase{{"flanger", "0", "2", "-96"}, false,
                  "parameter `feedback_gain' must be between -95 and 95"},
        ErrorCase{{"flanger", "0", "2", "0", "71", "0.5", "tri", "25", "lin", "x"}, false,
                  "usage: [delay depth regen width speed shape phase interp]"},
        ErrorCase{{"flanger", "wobble"}, false, "usage: [delay depth"},
        ErrorCase{{"phaser", "-x"}, false, phaser_usage},
        ErrorCase{{"phaser", "2"}, false, "parameter `in_gain' must be between 0 and 1"},
        ErrorCase{{"phaser", "0.5", "0.5", "6"}, false,
                  "parameter `delay_ms' must be between 0 and 5"},
        ErrorCase{{"phaser", "0.5", "0.5", "3", "0.4", "0.5", "-t", "x"}, false, phaser_usage}));

TEST(Chorus, SevenVoicesAndTheSaturationWarning)
{
  MessageCapture cap;
  std::vector<std::string> w = voices(7);
  w[1] = w[2] = "1"; // 1 * (1 + 7 * 0.1) > 1
  // The sum reaches 1.7, yet the warning is no refusal: the run still has to report that it
  // joined.
  EXPECT_TRUE(wyntest::run_chain(w, {1}, {.rate = 8000, .channels = 1}).joined);
  EXPECT_TRUE(cap.contains("chorus: warning >>> gain-out can cause saturation or clipping of output <<<"));
}

TEST(Flanger, DefaultsAndShapeByName)
{
  {
    MessageCapture cap;
    // Raised before the options are parsed, so that the parameter listing can reach the capture.
    wyn_get_globals()->max_log_level = 6;
    EXPECT_EQ(wyntest::options_result({"flanger"}), 0);
    EXPECT_TRUE(cap.contains("parameters:\ndelay = 0ms\ndepth = 2ms\nregen = 0%\nwidth = 71%\n"
                             "speed = 0.5Hz\nshape = SINE\nphase = 25%\ninterp= LINEAR"));
    // Cleared between parses, so that text from the earlier listing can't satisfy the next check.
    cap.clear();
    EXPECT_EQ(wyntest::options_result({"flanger", "0", "2", "0", "71", "0.5", "tri"}), 0);
    EXPECT_TRUE(cap.contains("shape = TRIANGLE"));
    cap.clear();
    // A word that does not fit its parameter goes to the next one.
    EXPECT_EQ(wyntest::options_result({"flanger", "quad"}), 0);
    EXPECT_TRUE(cap.contains("interp= QUADRATIC"));
    EXPECT_TRUE(cap.contains("delay = 0ms"));
  }
  std::string usage = wyn_find_effect("flanger")->usage_text;
  // Pins the number of lines in the usage text; a line added to it or taken away needs a new count
  // here.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 27);
}

TEST(Flanger, RefusesMoreThanFourChannels)
{
  MessageCapture cap;
  wyntest::ChainResult r = wyntest::run_chain({"flanger"}, std::vector<wyn_sample_t>(10, 0),
                                              {.rate = 8000, .channels = 5});
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains("Can not operate with more than 4 channels"));
}

// The modulation position and the regenerated signal have to survive buffer borders, so a run with
// a small buffer is compared with one at the default size. The output has the input's length: no
// tail is expected here, unlike with the chorus.
TEST(Flanger, SameOutputWhateverTheBufferSize)
{
  std::vector<wyn_sample_t> in = wyntest::noise(2000, 1, 9);
  wyntest::ChainResult a =
      wyntest::run_chain({"flanger", "1", "3", "50", "71", "2", "tri", "40", "quad"}, in,
                         {.rate = 8000, .channels = 2, .buffer = 6});
  wyntest::ChainResult b =
      wyntest::run_chain({"flanger", "1", "3", "50", "71", "2", "tri", "40", "quad"}, in,
                         {.rate = 8000, .channels = 2});
  ASSERT_EQ(a.out.size(), in.size());
  EXPECT_EQ(a.out, b.out);
  // Without this check two runs that merely copied the input would pass.
  EXPECT_NE(a.out, in);
  // Width 0 mixes nothing of the line: the input comes out unchanged.
  EXPECT_EQ(wyntest::run_chain({"flanger", "0", "2", "0", "0"}, in,
                               {.rate = 8000, .channels = 2, .buffer = 6})
                .out,
            in);
}

TEST(Phaser, FeedbackLineAndWarnings)
{
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result({"phaser", "0.9", "0.9", "3", "0.9"}), 0);
  EXPECT_TRUE(cap.contains("warning: gain-in might cause clipping"));
  EXPECT_TRUE(cap.contains("warning: gain-out might cause clipping"));
  // Drops the two warnings provoked above, so that the later check for their absence covers just
  // the moderate gains.
  cap.clear();
  std::vector<wyn_sample_t> in = wyntest::noise(3000, 1, 4);
  wyntest::ChainResult a = wyntest::run_chain({"phaser", "0.5", "0.8", "2", "0.4", "1", "-t"}, in,
                                              {.rate = 8000, .channels = 2, .buffer = 6});
  wyntest::ChainResult b = wyntest::run_chain({"phaser", "0.5", "0.8", "2", "0.4", "1", "-t"}, in,
                                              {.rate = 8000, .channels = 2});
  EXPECT_FALSE(cap.contains("might cause clipping"));
  ASSERT_EQ(a.out.size(), in.size());
  EXPECT_EQ(a.out, b.out);
  // Decay 0: only the input term remains.
  wyntest::ChainResult plain =
      wyntest::run_chain({"phaser", "0.5", "1", "2", "0"}, in, {.rate = 8000, .channels = 1});
  // The expected value is rounded, halves away from zero, at full sample width: 5 would become 3
  // and -5 would become -3. The chorus tests expect truncation to 24 bits instead.
  for (size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(plain.out[i], wyn_sample_t(std::lround(in[i] * 0.5))) << i;
  // A delay of 0 ms still runs.
  EXPECT_EQ(wyntest::run_chain({"phaser", "0.5", "1", "0", "0"}, in, {.rate = 8000, .channels = 1})
                .out.size(),
            in.size());
}

} // namespace
