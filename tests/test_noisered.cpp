// noiseprof and noisered through a real chain: the profile's text, the
// profile checks, the output length, what the reduction does to a tone in
// noise, and that buffer sizes and channel counts never change the output.

#include "chain.h"
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

// Binary mode keeps the bytes as written, so a whole profile can be compared exactly. A file that
// can't be opened gives an empty string, which then fails the caller's comparison.
std::string read_text(std::string const &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(std::string const &path, std::string const &text)
{
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before a chain opens the same path.
  std::ofstream(path, std::ios::binary) << text;
}

// A profile line of 1025 equal values.
std::string profile_line(unsigned channel, double value, int count = 1025)
{
  // Default stream formatting applies: -5 is written as "-5", 1e30 as "1e+30" and NAN as "nan".
  // The separator goes before each value but the first, so count values carry count - 1 commas.
  std::ostringstream s;
  s << "Channel " << channel << ": ";
  for (int k = 0; k < count; ++k) s << (k ? ", " : "") << value;
  s << "\n";
  return s.str();
}

// Frames of channels: a tone of amplitude amp (fraction of full scale) at
// freq plus uniform noise of amplitude noise, each channel its own noise.
std::vector<wyn_sample_t> tone_in_noise(size_t frames, unsigned channels, double freq, double amp,
                                        double noise, unsigned seed, double rate = 8000)
{
  // A fixed seed repeats the same noise in each run. The generator is drawn once per sample, so
  // the channels of one frame share the tone but not the noise.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-noise, noise);
  // Samples are interleaved, and the size is frames times channels. Callers pass in.size() as the
  // length, which therefore counts samples and not frames. Full scale is 2^31, so amp plus noise
  // must stay below 1 to fit a sample; the largest sum used here is 0.32.
  std::vector<wyn_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] =
          wyn_sample_t(2147483648.0 * (amp * std::sin(2 * M_PI * freq * i / rate) + d(gen)));
  return v;
}

// The tone's amplitude and what is left around it, over frames [from, to)
// of channel c.
struct Split {
  // Both are fractions of full scale, so a tone made with amp 0.3 reads as about 0.3.
  double tone, residual_rms;
};

// Correlates the samples with a sine and a cosine at freq to find the tone, subtracts that fit and
// takes the RMS of the rest. The range must not be empty, and should hold whole cycles so that
// sine and cosine don't leak into each other: 4096 to 36000 at 1000 Hz and rate 8000 is 31904
// frames, or 3988 cycles of 8.
Split split(std::vector<wyn_sample_t> const &x, unsigned channels, unsigned c, size_t from,
            size_t to, double freq, double rate = 8000)
{
  double sc = 0, cc = 0;
  for (size_t i = from; i < to; ++i) {
    double const v = x[i * channels + c] / 2147483648.0;
    sc += v * std::sin(2 * M_PI * freq * i / rate);
    cc += v * std::cos(2 * M_PI * freq * i / rate);
  }
  double const n = double(to - from);
  // A squared sine averages 1/2 over whole cycles, hence the factor 2: a tone of 0.3 gives sc =
  // 0.15 * n and a = 0.3.
  double const a = 2 * sc / n, b = 2 * cc / n;
  double e = 0;
  for (size_t i = from; i < to; ++i) {
    double const v = x[i * channels + c] / 2147483648.0 - a * std::sin(2 * M_PI * freq * i / rate) -
                     b * std::cos(2 * M_PI * freq * i / rate);
    e += v * v;
  }
  // The hypotenuse doesn't depend on phase: a shifted tone moves weight between a and b but keeps
  // its amplitude.
  return {std::hypot(a, b), std::sqrt(e / n)};
}

} // namespace

TEST(Noiseprof, SilenceGivesOneLineOfZeros)
{
  TempDir dir;
  std::string const prof = dir.path("silence.prof");
  std::vector<wyn_sample_t> in(3000, 0);
  wyntest::ChainResult r = wyntest::run_chain({"noiseprof", prof}, in, {.length = in.size()});
  ASSERT_TRUE(r.joined);
  // noiseprof hands the audio on unchanged; the profile is written beside it.
  EXPECT_EQ(r.out, in);
  std::string expected = "Channel 0: 0.000000";
  for (int k = 1; k < 1025; ++k) expected += ", 0.000000";
  expected += "\n";
  EXPECT_EQ(read_text(prof), expected);
  // noisered takes it: silence stays silence, 1024 frames shorter.
  wyntest::ChainResult red = wyntest::run_chain({"noisered", prof}, in, {.length = in.size()});
  ASSERT_TRUE(red.joined);
  EXPECT_EQ(red.out, std::vector<wyn_sample_t>(3000 - 1024, 0));
}

TEST(Noiseprof, ShortInputStillGivesAProfileOfItsPaddedFrame)
{
  TempDir dir;
  std::string const prof = dir.path("short.prof");
  // 1000 frames are fewer than the 1025 values in a profile line, yet a full line per channel is
  // expected below.
  auto in = tone_in_noise(1000, 2, 1000, 0.3, 0.01, 5);
  wyntest::ChainResult r =
      wyntest::run_chain({"noiseprof", prof}, in, {.channels = 2, .length = in.size()});
  EXPECT_EQ(r.out, in);
  std::string const text = read_text(prof);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("Channel 0: ", 0), 0u);
  EXPECT_NE(text.find("\nChannel 1: "), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // 1025 values are parted by 1024 commas, so two complete lines hold 2048. A short line in either
  // channel would change the total.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 2 * 1024);
}

TEST(Noiseprof, StandardOutputTakenOrAMissingDirectoryFailStart)
{
  TempDir dir;
  MessageCapture cap;
  std::vector<wyn_sample_t> in(100, 0);
  char const *saved = wyn_get_globals()->stdout_user;
  // With no file argument noiseprof writes its profile to standard output. Naming another user of
  // that stream first makes the start fail.
  wyn_get_globals()->stdout_user = "another";
  wyntest::ChainResult taken = wyntest::run_chain({"noiseprof"}, in, {.length = in.size()});
  // Put back before the checks, so that a failed one can't leave the global changed for later
  // tests in this process.
  wyn_get_globals()->stdout_user = saved;
  EXPECT_NE(taken.add, 0);
  EXPECT_TRUE(cap.contains("stdout already in use by `another'"));
  std::string const missing = dir.path("no/such.prof");
  wyntest::ChainResult r = wyntest::run_chain({"noiseprof", missing}, in, {.length = in.size()});
  EXPECT_NE(r.add, 0);
  EXPECT_TRUE(cap.contains("Couldn't open profile file " + missing));
}

TEST(Noiseprof, WriteFailureIsReported)
{
  // /dev/full can be opened for writing, but writes to it fail as on a full disk. That gets the
  // run past the open, which the missing directory above doesn't.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  MessageCapture cap;
  std::vector<wyn_sample_t> in(3000, 0);
  wyntest::ChainResult r =
      wyntest::run_chain({"noiseprof", "/dev/full"}, in, {.length = in.size()});
  // The start succeeds here, so the message is what tells that the profile was lost.
  ASSERT_TRUE(r.joined);
  EXPECT_TRUE(cap.contains("failed to write profile file /dev/full"));
  EXPECT_TRUE(std::filesystem::exists("/dev/full")); // a device is never removed
}

struct LengthCase {
  // Counts per channel. The test doubles out_frames for its two channels before comparing with the
  // number of samples.
  size_t frames, out_frames;
};

class NoiseredLength : public testing::TestWithParam<LengthCase> {};

TEST_P(NoiseredLength, DropsTheLast1024Frames)
{
  TempDir dir;
  std::string const prof = dir.path("p.prof");
  // The profile needs one line per input channel. Its level is of no matter here, as only the
  // length of the output is checked.
  write_text(prof, profile_line(0, -5) + profile_line(1, -5));
  auto in = tone_in_noise(GetParam().frames, 2, 440, 0.3, 0.01, 3);
  wyntest::ChainResult r =
      wyntest::run_chain({"noisered", prof}, in, {.channels = 2, .length = in.size()});
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.out.size(), GetParam().out_frames * 2);
  // The chain was told the input length, but noisered gives its output length as unknown instead
  // of passing that number on.
  EXPECT_EQ(r.signal.total_samples, WYN_LENGTH_UNKNOWN);
}

// The result is frames - 1024, or 0 where the input is shorter: 3000 gives 1976, while 1000 and 0
// give nothing. 2048 and 5000 cover an exact double and a longer run.
INSTANTIATE_TEST_SUITE_P(Frames, NoiseredLength,
                         testing::Values(LengthCase{3000, 1976}, LengthCase{1000, 0},
                                         LengthCase{0, 0}, LengthCase{2048, 1024},
                                         LengthCase{5000, 3976}));

struct ProfileCase {
  std::string text;
  unsigned channels;
  // Matched as a part of the message, so a case can leave out the words that vary, such as the
  // value refused.
  char const *message;
};

class NoiseredProfile : public testing::TestWithParam<ProfileCase> {};

TEST_P(NoiseredProfile, BadProfileFailsStart)
{
  TempDir dir;
  std::string const prof = dir.path("bad.prof");
  write_text(prof, GetParam().text);
  MessageCapture cap;
  std::vector<wyn_sample_t> in(4000 * GetParam().channels, 0);
  wyntest::ChainResult r = wyntest::run_chain(
      {"noisered", prof}, in, {.channels = GetParam().channels, .length = in.size()});
  // The profile is read while the effect is being added, so a bad one is refused there and the
  // silent input plays no part in the result.
  EXPECT_NE(r.add, 0);
  EXPECT_TRUE(cap.contains(GetParam().message)) << GetParam().message;
}

// The cases fail at different checks: the number of lines, their numbering from 0 in steps of one,
// the number of values in a line, and the values themselves. In the second case two lines match
// two channels, so the count passes and the number 2 in place of 1 is what fails. Text with no
// channel line counts as 0 channels, just like an empty file.
INSTANTIATE_TEST_SUITE_P(
    Files, NoiseredProfile,
    testing::Values(
        ProfileCase{profile_line(0, 0) + profile_line(1, 0), 1,
                    "noisered: channel mismatch: 1 in input, 2 in profile."},
        ProfileCase{profile_line(0, 0) + profile_line(2, 0), 2,
                    "noisered: Got channel 2, expected channel 1."},
        ProfileCase{profile_line(0, 0, 3), 1,
                    "noisered: Not enough data for channel 0 (expected 1025, got 3)"},
        ProfileCase{profile_line(0, NAN), 1, "is no log power"},
        ProfileCase{profile_line(0, 1e30), 1, "is no log power"},
        ProfileCase{"", 1, "noisered: channel mismatch: 1 in input, 0 in profile."},
        ProfileCase{"not a profile\n", 2, "noisered: channel mismatch: 2 in input, 0 in profile."}));

TEST(Noisered, MissingProfileFailsStart)
{
  TempDir dir;
  MessageCapture cap;
  std::vector<wyn_sample_t> in(100, 0);
  std::string const prof = dir.path("none.prof");
  wyntest::ChainResult r = wyntest::run_chain({"noisered", prof}, in, {.length = in.size()});
  EXPECT_NE(r.add, 0);
  EXPECT_TRUE(cap.contains("couldn't open file " + prof));
}

class NoiseOptions : public testing::TestWithParam<wyntest::OptionCase>
{
};

TEST_P(NoiseOptions, Refused) { wyntest::expect_refused(GetParam()); }

// A word that starts as a number, such as 0.5x, gets the message about the range, and so does nan.
// A word with no number in it, or one word too many, gets the usage line.
INSTANTIATE_TEST_SUITE_P(
    Words, NoiseOptions,
    testing::Values(wyntest::OptionCase{{"noisered", "p", "2"},
                                        "parameter `threshold' must be between 0 and 1"},
                    wyntest::OptionCase{{"noisered", "p", "nan"},
                                        "parameter `threshold' must be between 0 and 1"},
                    wyntest::OptionCase{{"noisered", "p", "0.5x"},
                                        "parameter `threshold' must be between 0 and 1"},
                    wyntest::OptionCase{{"noisered", "p", "x"}, "usage: [profile-file [amount]]"},
                    wyntest::OptionCase{{"noisered", "p", "0.5", "q"},
                                        "usage: [profile-file [amount]]"},
                    wyntest::OptionCase{{"noiseprof", "a", "b"}, "usage: [profile-file]"}));

// A 1 kHz tone in white noise, reduced with a profile of the noise alone:
// the tone keeps its level within 1 dB while what is left around it falls.
TEST(Noisered, NoiseFloorDropsAndTheToneStays)
{
  TempDir dir;
  std::string const prof = dir.path("noise.prof");
  // Amplitude 0 leaves noise alone. The seed differs from that of the input below, so the profile
  // can match the noise in level but not sample for sample.
  auto noise = tone_in_noise(16000, 1, 1000, 0, 0.02, 11);
  ASSERT_TRUE(wyntest::run_chain({"noiseprof", prof}, noise, {.length = noise.size()}).joined);
  auto in = tone_in_noise(40000, 1, 1000, 0.3, 0.02, 12);
  wyntest::ChainResult r = wyntest::run_chain({"noisered", prof, "0.3"}, in, {.length = in.size()});
  ASSERT_TRUE(r.joined);
  ASSERT_EQ(r.out.size(), in.size() - 1024);
  // Away from the fade-in at the start; output frame j is input frame j.
  Split const before = split(in, 1, 0, 4096, 36000, 1000);
  Split const after = split(r.out, 1, 0, 4096, 36000, 1000);
  // 1 dB is a factor of about 1.12, so a tone of 0.3 may end between about 0.267 and 0.337.
  EXPECT_NEAR(20 * std::log10(after.tone / before.tone), 0, 1);
  // Calibrated once: the residual falls by 14.7 dB here.
  EXPECT_LT(20 * std::log10(after.residual_rms / before.residual_rms), -12);
}

// Nine channels, buffers from one frame to the default: the frames a
// processed block gives never overflow the output, and the output is the
// same whatever the buffer.
TEST(Noisered, BufferSizesAndNineChannelsGiveTheSameOutput)
{
  TempDir dir;
  std::string const prof = dir.path("nine.prof");
  std::string text;
  // The levels rise from -4 for channel 0 to 0 for channel 8, so the channels are reduced by
  // different amounts.
  for (unsigned c = 0; c < 9; ++c) text += profile_line(c, -4.0 + c * 0.5);
  write_text(prof, text);
  auto in = tone_in_noise(5000, 9, 700, 0.2, 0.05, 21);
  std::vector<wyn_sample_t> reference;
  // Sizes are in samples: 9 is one frame, 18 two and 9216 is 1024 frames. 1000 and 8192 are not
  // multiples of 9, so they don't hold a whole number of frames.
  for (size_t buffer : {size_t(9), size_t(18), size_t(1000), size_t(9216), size_t(8192)}) {
    wyntest::ChainResult r = wyntest::run_chain(
        {"noisered", prof}, in, {.channels = 9, .length = in.size(), .buffer = buffer});
    ASSERT_TRUE(r.joined);
    ASSERT_EQ(r.out.size(), (5000 - 1024) * 9u) << buffer;
    // The first run sets the reference and the later ones are held against it. The size check
    // above proves that r.out isn't empty, so the reference is set once.
    if (reference.empty()) reference = r.out;
    EXPECT_EQ(r.out, reference) << buffer;
  }
}
