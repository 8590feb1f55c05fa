// speexdsp through a real chain: whole output whatever the frame size, 16-bit
// output, clips, noise suppression, automatic gain control, one state per
// channel, the frame sizes, and the option and start errors.

#include "chain.h"
#include <cmath>
#include <cstdlib>
#include <random>

using wyntest::MessageCapture;
using wyntest::OptionCase;
using wyntest::Samples;
using wyntest::StartCase;
using wyntest::Words;

namespace {

// White noise, uniform over +-amp (a fraction of full scale), from seed.
Samples white(size_t n, double amp, unsigned seed)
{
  // The fixed seed makes a run repeatable and gives the tests different noise. An amp of at most 1
  // keeps the rounded samples within 32 bits.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-amp, amp);
  Samples v(n);
  for (auto &s : v) s = wyn_sample_t(std::lround(d(gen) * 2147483647.0));
  return v;
}

// Covers the samples from `from' up to but not including `to'. The range must not be empty, since
// its length is the divisor.
double rms(Samples const &v, size_t from, size_t to)
{
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(v[i]) * double(v[i]);
  return std::sqrt(s / double(to - from));
}

double db(double ratio) { return 20 * std::log10(ratio); }

TEST(Speexdsp, WholeOutputOfSixteenBitSamples)
{
  // 8240 is no multiple of the 160-sample frames: the last frame is padded
  // for processing only.
  Samples const in = white(8240, 0.3, 1);
  // Buffers of 6 and 7 do not divide the 160-sample frame, so frames are gathered over many calls;
  // 8192 holds many frames at once. 8240 is 51 frames and 80 samples, and the 80 samples of
  // padding must not come out.
  for (size_t buffer : {size_t(6), size_t(7), size_t(8192)}) {
    wyntest::ChainSetup sig{.length = wyntest::input_length};
    sig.buffer = buffer;
    wyntest::ChainResult r = wyntest::run_effects({{"speexdsp"}}, in, sig);
    ASSERT_TRUE(r.joined);
    EXPECT_EQ(r.flow, 0);
    ASSERT_EQ(r.out.size(), in.size()) << "buffer " << buffer;
    EXPECT_EQ(r.signal.precision_bits, 16u);
    size_t nonzero = 0;
    for (wyn_sample_t s : r.out) {
      // A 16-bit value sits in the upper half of the 32-bit sample, so the lower half must be
      // zero.
      ASSERT_EQ(uint32_t(s) & 0xffffu, 0u);
      nonzero += s != 0;
    }
    // Silence of the right length would pass the checks above, so more than half of the samples
    // must be other than zero.
    EXPECT_GT(nonzero, in.size() / 2);
  }
}

TEST(Speexdsp, ShortInputsComeOutWhole)
{
  // The lengths lie around the frame of 160: less than one, exactly one, and one sample beyond one
  // and two frames.
  for (size_t n : {size_t(1), size_t(159), size_t(160), size_t(161), size_t(321)}) {
    Samples const in = white(n, 0.1, unsigned(n));
    wyntest::ChainResult r = wyntest::run_effects({{"speexdsp", "-dereverb"}}, in, {});
    EXPECT_EQ(r.out.size(), n);
  }
}

TEST(Speexdsp, TheTopHalfStepClips)
{
  // Only samples whose half step would pass 32767 clip.
  Samples in(800, 0);
  // In 16-bit steps this is just under 32767.5 and rounds down to 32767. The next value is exactly
  // half a step and would round to 32768, so it clips, as does INT32_MAX. INT32_MIN is exactly
  // -32768 and fits, which leaves two clips.
  in[10] = 0x7FFF7FFF;
  in[20] = 0x7FFF8000;
  in[30] = INT32_MAX;
  in[40] = INT32_MIN;
  wyntest::ChainResult r = wyntest::run_effects({{"speexdsp"}}, in, {});
  EXPECT_EQ(r.out.size(), in.size());
  EXPECT_EQ(r.clips, 2u);

  // The capture starts after the first run, so the message looked for can come only from the
  // second.
  MessageCapture cap;
  in.assign(400, 0);
  in[5] = INT32_MAX;
  r = wyntest::run_effects({{"speexdsp"}}, in, {});
  EXPECT_EQ(r.clips, 1u);
  EXPECT_TRUE(cap.contains("clipped 1 samples"));
}

TEST(Speexdsp, DenoiseQuietensSteadyNoise)
{
  // Uniform noise over +-a has an RMS of a / sqrt(3). The factor sqrt(3) cancels that and leaves
  // 0.01, which is -40 dB.
  Samples const in = white(3 * 8000, 0.01 * std::sqrt(3.0), 2); // -40 dBFS RMS
  wyntest::ChainResult r = wyntest::run_effects({{"speexdsp", "-denoise"}}, in, {});
  ASSERT_EQ(r.out.size(), in.size());
  // Measures the last of three seconds, after the noise estimate has had two seconds to settle.
  // The -6 dB asked for is about half the amplitude.
  double const before = rms(in, 16000, 24000), after = rms(r.out, 16000, 24000);
  EXPECT_NEAR(db(before / 2147483648.0), -40, 0.5);
  EXPECT_LE(db(after / before), -6);
}

TEST(Speexdsp, GainControlRaisesAQuietTone)
{
  Samples const in = wyntest::sine(4 * 8000, 1, 440, 8000, 0.01); // -43 dBFS
  wyntest::ChainResult r = wyntest::run_effects({{"speexdsp", "-agc", "50"}}, in, {});
  ASSERT_EQ(r.out.size(), in.size());
  // The gain rises gradually, so the last of the four seconds is compared; 6 dB is about twice the
  // amplitude.
  EXPECT_GE(db(rms(r.out, 24000, 32000) / rms(in, 24000, 32000)), 6);
}

TEST(Speexdsp, EachChannelHasItsOwnState)
{
  Samples const a = white(4000, 0.2, 3), b = wyntest::sine(4000, 1, 300, 8000, 0.3);
  wyntest::ChainResult ra = wyntest::run_effects({{"speexdsp"}}, a, {});
  wyntest::ChainResult rb = wyntest::run_effects({{"speexdsp"}}, b, {});
  wyntest::ChainSetup stereo{.length = wyntest::input_length};
  stereo.channels = 2;
  wyntest::ChainResult r =
      wyntest::run_effects({{"speexdsp"}}, wyntest::interleave({a, b}), stereo);
  ASSERT_EQ(r.out.size(), 2 * a.size());
  // Noise and a tone differ enough that state shared between channels would change both. Exact
  // equality with the two separate mono runs also fixes the channel order.
  EXPECT_EQ(r.out, wyntest::interleave({ra.out, rb.out}));
}

// The effect started alone at a rate: how many samples one flow call takes
// before the first processed sample comes out.
size_t first_frame(Words const &words, double rate)
{
  wyn_effect_t *e = wyntest::make_effect(words);
  // A result of 0 stands for an effect that could not be made or started, which matches no frame
  // size in the table.
  if (!e) return 0;
  e->in_signal.sample_rate = e->out_signal.sample_rate = rate;
  e->in_signal.channels = e->out_signal.channels = 1;
  size_t taken = 0;
  if (e->handler.start(e) == 0) {
    Samples in(1, 1 << 20), out(1);
    // One sample goes in per call, and the count rises after the call that yields output, so a
    // frame of 160 returns 160. The limit lets the loop make 2^20 + 1 calls and ends it if nothing
    // ever comes out.
    for (size_t produced = 0; produced == 0 && taken <= (size_t(1) << 20); ++taken) {
      size_t isamp = 1, osamp = 1;
      e->handler.flow(e, in.data(), out.data(), &isamp, &osamp);
      produced = osamp;
    }
    // Stop belongs to a successful start, while the effect is discarded either way.
    e->handler.stop(e);
  }
  wyntest::discard_effect(e);
  return taken;
}

struct FrameCase {
  Words words;
  double rate;
  size_t frame;
};

// The test framework finds this by argument type and uses it to name a failing case by its words
// and rate.
void PrintTo(FrameCase const &c, std::ostream *os)
{
  for (auto const &w : c.words) *os << w << ' ';
  *os << "at " << c.rate << " Hz";
}

class SpeexdspFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(SpeexdspFrames, Size)
{
  FrameCase const &c = GetParam();
  EXPECT_EQ(first_frame(c.words, c.rate), c.frame);
}

// The size is the rate divided by -fps, cut to a whole number: 8000 / 7 = 1142.86 gives 1142. A
// size given by -spf wins, so 256 is used and not 8000 / 10 = 800. Its value may be hexadecimal or
// octal, 010 being 8, and option names ignore case.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeexdspFrames,
    testing::Values(FrameCase{{"speexdsp"}, 8000, 160},          // 50 per second, whatever the usage says
                    FrameCase{{"speexdsp", "-fps", "100"}, 8000, 80},
                    FrameCase{{"speexdsp", "-fps", "1"}, 11025, 11025},
                    FrameCase{{"speexdsp", "-fps", "7"}, 8000, 1142}, // truncated
                    FrameCase{{"speexdsp", "-fps", "10", "-spf", "256"}, 8000, 256},
                    FrameCase{{"speexdsp", "-spf", "0x10"}, 8000, 16},
                    FrameCase{{"speexdsp", "-spf", "010"}, 8000, 8},
                    FrameCase{{"speexdsp", "-SPF", "1"}, 44100, 1},
                    FrameCase{{"speexdsp", "-spf", "7919"}, 8000, 7919},       // a prime still in reach
                    FrameCase{{"speexdsp", "-spf", "786432"}, 8000, 786432})); // 3 * 2^18

TEST(Speexdsp, NoFeatureMeansTheDefaults)
{
  // Turning a feature off, or setting the frame rate, does not count as choosing a feature, so the
  // defaults come in with a message.
  for (Words const &w : {Words{"speexdsp"}, Words{"speexdsp", "-agc", "0"}, Words{"speexdsp", "-fps", "20"}}) {
    MessageCapture cap;
    EXPECT_EQ(wyntest::options_result(w), 0);
    EXPECT_TRUE(cap.contains("No features specified. Enabling default settings \"-agc 100 -denoise 15\"."))
        << w.size();
  }
  // One enabled feature is enough to keep the defaults away, even with another turned off beside
  // it. -AGC without a number also enables its feature.
  for (Words const &w : {Words{"speexdsp", "-dereverb"}, Words{"speexdsp", "-agc", "100", "-fps", "100"},
                         Words{"speexdsp", "-Denoise", "0", "-AGC"}}) {
    MessageCapture cap;
    EXPECT_EQ(wyntest::options_result(w), 0);
    EXPECT_FALSE(cap.contains("No features specified")) << w.size();
  }
}

class SpeexdspOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(SpeexdspOptions, Refused) { wyntest::expect_refused(GetParam()); }

// 18446744073709551617 is 2^64 + 1 and would become a valid 1 if it wrapped around. The word after
// -fps is taken as its value even if it looks like an option. An unknown word with a dash gets the
// usage, one without a dash the "Invalid parameter" message.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeexdspOptions,
    testing::Values(
        OptionCase{{"speexdsp", "-agc", "101"}, "Invalid argument \"101\" to -agc parameter - expected number from 0 to 100."},
        OptionCase{{"speexdsp", "-agc", "5x"}, "Invalid argument \"5x\" to -agc parameter"},
        OptionCase{{"speexdsp", "-agc", "18446744073709551617"}, "to -agc parameter"},
        OptionCase{{"speexdsp", "-denoise", "200"}, "Invalid argument \"200\" to -denoise parameter - expected number from 0 to 100."},
        OptionCase{{"speexdsp", "-fps", "0"}, "Invalid argument \"0\" to -fps parameter - expected number from 1 to 100."},
        OptionCase{{"speexdsp", "-fps", "101"}, "Invalid argument \"101\" to -fps parameter"},
        OptionCase{{"speexdsp", "-fps"}, "Invalid argument \"\" to -fps parameter"},
        OptionCase{{"speexdsp", "-fps", "-agc"}, "Invalid argument \"-agc\" to -fps parameter"},
        OptionCase{{"speexdsp", "-spf", "0"}, "Invalid argument \"0\" to -spf parameter - expected positive number."},
        OptionCase{{"speexdsp", "-spf", "1000000000"}, "Invalid argument \"1000000000\" to -spf parameter"},
        OptionCase{{"speexdsp", "-spf", ""}, "Invalid argument \"\" to -spf parameter"},
        OptionCase{{"speexdsp", "-spf"}, "Invalid argument \"\" to -spf parameter"},
        OptionCase{{"speexdsp", "agc"}, "Invalid parameter \"agc\"."},
        OptionCase{{"speexdsp", "-dereverb", "1"}, "Invalid parameter \"1\"."},
        OptionCase{{"speexdsp", "-vad"}, "usage: Uses the Speex DSP library"}));

class SpeexdspStart : public testing::TestWithParam<StartCase> {};

TEST_P(SpeexdspStart, Refused) { wyntest::expect_start_refused(GetParam()); }

// These words pass the option parser and fail at start, where the rate is known. 1048577 is one
// above the largest frame, 2^20. At 99 Hz, 100 frames per second would leave less than one sample
// per frame. The last three cases fix the frame with -spf, so it is the rate that is refused:
// below 1 Hz, beyond a 32-bit int, or not a number.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeexdspStart,
    testing::Values(
        // A frame far larger than speech needs would crash the library's set-up.
        StartCase{{"speexdsp", "-spf", "999999999"}, 8000, "Failed to initialize preprocessor DSP."},
        StartCase{{"speexdsp", "-spf", "1048577"}, 8000, "Failed to initialize preprocessor DSP."},
        // Prime frame sizes whose transform would take from seconds to many
        // minutes per frame.
        StartCase{{"speexdsp", "-spf", "786433"}, 8000, "frames of 786433 samples are beyond the library"},
        StartCase{{"speexdsp", "-spf", "0xfff1"}, 8000, "frames of 65521 samples are beyond the library"},
        StartCase{{"speexdsp", "-fps", "100"}, 99, "frames_per_second too large for the current sample rate."},
        StartCase{{"speexdsp", "-spf", "160"}, 0.25, "a sample rate of 0.25 Hz is beyond the library"},
        StartCase{{"speexdsp", "-spf", "160"}, 3e9, "Failed to initialize preprocessor DSP."},
        StartCase{{"speexdsp", "-spf", "160"}, NAN, "Failed to initialize preprocessor DSP."}));

TEST(Speexdsp, TheLargestFrameStillRuns)
{
  // The input is far shorter than the single frame of 2^20 samples, so the output can come only
  // once the input has ended, and just the 5000 real samples may appear.
  Samples const in = white(5000, 0.1, 5);
  wyntest::ChainResult r = wyntest::run_effects({{"speexdsp", "-spf", "1048576"}}, in, {});
  EXPECT_EQ(r.add, 0);
  EXPECT_EQ(r.out.size(), in.size());
}

} // namespace
