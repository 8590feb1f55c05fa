// fir, firfit, hilbert, sinc and loudness: responses measured through a real
// chain against direct formulas, their option errors and file errors.
#include "chain.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::run_chain;

namespace {

// Output j of the engine: sum h[i] x[j + (t - 1 - post_peak) - i], x zero outside.
std::vector<double> convolve(std::vector<double> const &h, std::vector<wyn_sample_t> const &x,
                             int post_peak)
{
  // The shift moves the response so that its peak tap lands on the output sample itself. Five taps
  // with post_peak 2 give shift 2, so y[j] takes h[2] with x[j], h[0] with x[j + 2] and h[4] with
  // x[j - 2]. The lengths are signed because k below can be negative.
  long const t = long(h.size()), shift = t - 1 - post_peak, n = long(x.size());
  std::vector<double> y(x.size());
  for (long j = 0; j < n; ++j) {
    double s = 0;
    for (long i = 0; i < t; ++i) {
      long const k = j + shift - i;
      // Taps that reach before the start or past the end of the input add nothing. With three
      // samples, five taps and shift 2, output 0 uses only h[0] to h[2], since k goes 2, 1, 0, -1,
      // -2.
      if (k >= 0 && k < n) s += h[size_t(i)] * x[size_t(k)];
    }
    y[size_t(j)] = s;
  }
  return y;
}

void expect_convolution(std::vector<wyn_sample_t> const &out, std::vector<double> const &want)
{
  // The size check comes first because the loop indexes both vectors by the length of out. A fatal
  // assertion leaves only this helper, so the calling test carries on after a mismatch, already
  // marked as failed.
  ASSERT_EQ(out.size(), want.size());
  // The expected values keep their fractions while the chain delivers whole samples, so the margin
  // of 1.5 leaves room for rounding.
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_NEAR(double(out[i]), want[i], 1.5) << "sample " << i;
}

// Gain in dB of a steady sine at freq through the effect (mono, 44100 unless given).
double gain_db(std::vector<std::string> const &words, double freq, double rate = 44100)
{
  size_t const frames = size_t(rate); // one second: whole periods of integer frequencies
  auto in = wyntest::sine(frames, 1, freq, rate, 0.5);
  auto r = run_chain(words, in, {.rate = rate, .length = wyntest::input_length});
  // These checks do not stop the function, because fatal assertions need a function that returns
  // void.
  EXPECT_EQ(r.add, 0);
  EXPECT_EQ(r.out.size(), in.size());
  // Unequal sizes would let the measuring window run past the output. The failure is already
  // recorded above, so returning 0 cannot make a test pass, even one that expects 0 dB.
  if (r.out.size() != in.size()) return 0;
  // At 44100 the window runs from 11025 to 33075. Half a second holds whole periods of any even
  // integer frequency, down to exactly one period at 2 Hz, so a new case should keep to even
  // frequencies.
  size_t const a = frames / 4, b = a + size_t(rate / 2); // half a second away from both ends
  // The input sine has amplitude 0.5, so the division makes an unchanged signal 0 dB, and an
  // output amplitude of 0.25 about -6.02 dB.
  return wyntest::db(wyntest::amplitude_at(r.out, freq, rate, a, b) / 0.5);
}

// ------------------------------------------------------------------ fir

struct BufferCase {
  size_t buffer;
  size_t frames;
};

// Each case runs the same five taps; only the chain's buffer size and the input length change.
class FirBuffers : public testing::TestWithParam<BufferCase> {};

// Taps from the words equal a direct convolution, whatever the buffer size
// and even for inputs shorter than the response.
TEST_P(FirBuffers, WordsAreADirectConvolution)
{
  auto const c = GetParam();
  auto in = wyntest::noise(c.frames, 1, 7, 1 << 29);
  std::vector<std::string> words = {"fir", "0.25", "-0.5", "1", "0.125", "0.3"};
  std::vector<double> h = {0.25, -0.5, 1, 0.125, 0.3};
  ChainSetup how{.rate = 44100, .length = wyntest::input_length};
  how.buffer = c.buffer;
  auto r = run_chain(words, in, how);
  ASSERT_EQ(r.add, 0);
  // The largest tap, 1, is at index 2, with two taps after it. That is the post_peak passed here,
  // and the output is therefore not delayed against the input.
  expect_convolution(r.out, convolve(h, in, 2));
}

// The cases cover inputs of 3 and 1 samples, shorter than the five taps, and longer ones that end
// in a partly filled buffer: 5000 is 312 times 16 plus 8, and 33333 is 33 times 1000 plus 333.
INSTANTIATE_TEST_SUITE_P(Sizes, FirBuffers,
                         testing::Values(BufferCase{16, 3}, BufferCase{16, 5000},
                                         BufferCase{8192, 1}, BufferCase{8192, 70000},
                                         BufferCase{1000, 33333}));

TEST(Fir, TwoTapAverage)
{
  // The first output is (1000 + 0) / 2 = 500, as the sample before the start counts as zero.
  // Centring on the other tap would give (1000 + 3000) / 2 = 2000 there, so the test also settles
  // which of two equal taps is the peak.
  std::vector<wyn_sample_t> in = {1000, 3000, -5000, 7, 0, 200};
  auto r = run_chain({"fir", "0.5", "0.5"}, in, {.rate = 44100, .length = wyntest::input_length});
  // post_peak 1: the peak tap is the first, so out[j] = (x[j] + x[j-1]) / 2.
  expect_convolution(r.out, {500, 2000, -1000, -2496.5, 3.5, 100});
}

TEST(Fir, CoefficientFileWithCommentsAndStereo)
{
  wyntest::TempDir dir;
  std::string const path = dir.path("coefs.txt");
  std::FILE *f = std::fopen(path.c_str(), "w");
  // One string covers a comment at the start, an indented comment, a comment after a value,
  // several values on a line, an exponent, a leading tab and a last value with no newline after
  // it.
  std::fputs("# a comment first\n0.1 0.2\n  # another\n-0.3 # trailing\n0.4e0\n\t0.05", f);
  std::fclose(f);
  std::vector<double> h = {0.1, 0.2, -0.3, 0.4, 0.05};
  auto left = wyntest::noise(4000, 1, 1, 1 << 29), right = wyntest::noise(4000, 1, 2, 1 << 29);
  std::vector<wyn_sample_t> in;
  // The channels are interleaved as left, right, left, right, and the loop after the run takes
  // them apart again in the same order.
  for (size_t i = 0; i < left.size(); ++i) in.push_back(left[i]), in.push_back(right[i]);
  MessageCapture cap;
  ChainSetup how{.rate = 44100, .length = wyntest::input_length};
  how.channels = 2;
  how.buffer = 256;
  auto r = run_chain({"fir", path}, in, how);
  ASSERT_EQ(r.add, 0);
  EXPECT_TRUE(cap.contains("5 coefficients"));
  std::vector<wyn_sample_t> out_l, out_r;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) out_l.push_back(r.out[i]), out_r.push_back(r.out[i + 1]);
  // Left and right carry different noise, so swapped channels, or filter history shared between
  // them, would show as a mismatch.
  expect_convolution(out_l, convolve(h, left, 2));
  expect_convolution(out_r, convolve(h, right, 2));
}

// Both the fir and the firfit file tests use this type. The firfit test hands the content straight
// to fputs, so a null content is allowed only in the fir table.
struct FileCase {
  char const *content; // nullptr: the file does not exist
  int add_result;
  char const *message;
};

class FirFiles : public testing::TestWithParam<FileCase> {};

TEST_P(FirFiles, Outcome)
{
  auto const c = GetParam();
  wyntest::TempDir dir;
  std::string const path = dir.path("coefs.txt");
  // With null content the directory exists but the file in it does not, so opening it has to fail.
  if (c.content) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(c.content, f);
    std::fclose(f);
  }
  MessageCapture cap;
  std::vector<wyn_sample_t> in = {1, 2, 3};
  auto r = run_chain({"fir", path}, in, {.rate = 44100, .length = wyntest::input_length});
  EXPECT_EQ(r.add, c.add_result);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
  // A file without any values is accepted: the effect reports that it has no effect and the
  // samples must come through exactly, without the rounding margin used elsewhere.
  if (r.add == 0 && std::string(c.message) == "0 coefficients") {
    EXPECT_TRUE(cap.contains("has no effect"));
    EXPECT_EQ(r.out, in);
  }
}

// A value with a letter stuck to it, such as 0.5x, fails the whole file and is not read as 0.5.
// The value 1e400 is too large for a double and counts as infinite.
INSTANTIATE_TEST_SUITE_P(
    Table, FirFiles,
    testing::Values(FileCase{"# only a comment\n   # and another\n", 0, "0 coefficients"},
                    FileCase{"", 0, "0 coefficients"},
                    FileCase{"0.5 0.5 oops 0.1\n", -1, "error reading coefficient file"},
                    FileCase{"0.5 0.5x\n", -1, "error reading coefficient file"},
                    // Taps that are not finite would make the whole output NaN.
                    FileCase{"0.5 nan 0.5\n", -1, "error reading coefficient file"},
                    FileCase{"# c\ninf\n", -1, "error reading coefficient file"},
                    FileCase{"0.5\n-inf\n", -1, "error reading coefficient file"},
                    FileCase{"1e400 0.5\n", -1, "error reading coefficient file"},
                    FileCase{nullptr, -1, "couldn't open file"}));

// A single word is taken as a path even when it reads as a number, so taps given as words start at
// two. The test relies on there being no file called 0.5 in the working directory.
TEST(Fir, OneNumericWordIsAFileName)
{
  MessageCapture cap;
  auto r = run_chain({"fir", "0.5"}, {1, 2}, {.rate = 44100, .length = wyntest::input_length});
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains("couldn't open file 0.5"));
}

TEST(Fir, NonNumericCoefficientWordIsUsage)
{
  MessageCapture cap;
  // From two words on, every word must be a complete number. The word 1e has an exponent mark
  // without digits and is refused, while -1.5e-1 is a valid negative tap and is not mistaken for
  // an option.
  EXPECT_EQ(wyntest::options_result({"fir", "0.5", "x"}), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("usage: [coef-file|coefs]"));
  EXPECT_EQ(wyntest::options_result({"fir", "0.5", "1e"}), WYN_FAILURE);
  EXPECT_EQ(wyntest::options_result({"fir", "0.5", "-1.5e-1", "3"}), 0);
}

TEST(Fir, NonFiniteCoefficientWordIsUsage)
{
  for (char const *word : {"nan", "inf", "-inf", "1e400", "-nan"}) {
    // A fresh capture for each word keeps the usage message of an earlier word from satisfying the
    // check for a later one.
    MessageCapture cap;
    EXPECT_EQ(wyntest::options_result({"fir", "0.5", word}), WYN_FAILURE) << word;
    EXPECT_TRUE(cap.contains("usage: [coef-file|coefs]")) << word;
  }
}

TEST(Fir, LongCoefficientFileIsReadWhole)
{
  // Far more values than the first room, to cross several growth steps: the
  // first, middle and last taps all land where they belong.
  std::vector<double> h(5000, 0.0);
  // Three values that are not zero mark the first, middle and last positions. All of them, and the
  // zeros between, print exactly with the %g format used below, so the file loses no precision.
  h[0] = 0.5, h[2499] = 1, h[4999] = 0.25;
  wyntest::TempDir dir;
  std::string const path = dir.path("long.txt");
  std::FILE *f = std::fopen(path.c_str(), "w");
  for (double v : h) std::fprintf(f, "%g\n", v);
  std::fclose(f);
  MessageCapture cap;
  auto in = wyntest::noise(6000, 1, 3, 1 << 29);
  auto r = run_chain({"fir", path}, in, {.rate = 44100, .length = wyntest::input_length});
  ASSERT_EQ(r.add, 0);
  EXPECT_TRUE(cap.contains("5000 coefficients"));
  // Here the shift is 5000 - 1 - 2500 = 2499, which gives y[j] = x[j] + 0.5 x[j + 2499] + 0.25 x[j
  // - 2500]. With 6000 samples, outputs 2500 to 3500 draw on all three taps, so a lost or
  // displaced value changes the result.
  expect_convolution(r.out, convolve(h, in, 2500));
}

// ------------------------------------------------------------------ firfit

std::string knot_file(wyntest::TempDir const &dir, char const *content)
{
  // The file name is fixed, so a second call with the same directory replaces the first file. The
  // content must not be null.
  std::string const path = dir.path("knots.txt");
  std::FILE *f = std::fopen(path.c_str(), "w");
  std::fputs(content, f);
  std::fclose(f);
  return path;
}

TEST(Firfit, FollowsTheKnots)
{
  wyntest::TempDir dir;
  std::string const path = knot_file(dir, "# f gain\n100 0\n1000 -6\n4000 -12 # high\n");
  // The 50 Hz and 10000 Hz points lie outside the knots and expect the gain of the nearest one.
  // The others sit exactly on knots, so the shape of the curve between knots is not measured here.
  struct Point {
    double freq, db;
  } const points[] = {{50, 0}, {100, 0}, {1000, -6}, {4000, -12}, {10000, -12}};
  for (double rate : {8000.0, 44100.0}) {
    for (auto const &pt : points) {
      // At a rate of 8000 the 4000 Hz point is exactly half the rate and the 10000 Hz point is
      // above it, which leaves three points. At 44100 all five are measured.
      if (pt.freq >= rate / 2) continue;
      EXPECT_NEAR(gain_db({"firfit", path}, pt.freq, rate), pt.db, 0.3)
          << pt.freq << " Hz at " << rate;
    }
  }
  EXPECT_TRUE(wyn_find_effect("firfit")->flags & WYN_EFFECT_FLAG_9);
}

TEST(Firfit, SingleKnotIsAFlatGain)
{
  wyntest::TempDir dir;
  // A gain of -6.0206 dB is a factor of 0.5. The frequencies checked lie on either side of the
  // knot, at 300 and 9000 Hz, and must get the same gain.
  std::string const path = knot_file(dir, "1000 -6.0206\n");
  EXPECT_NEAR(gain_db({"firfit", path}, 300), -6.0206, 0.05);
  EXPECT_NEAR(gain_db({"firfit", path}, 9000), -6.0206, 0.05);
}

class FirfitFiles : public testing::TestWithParam<FileCase> {};

TEST_P(FirfitFiles, Refused)
{
  auto const c = GetParam();
  wyntest::TempDir dir;
  std::string const path = knot_file(dir, c.content);
  MessageCapture cap;
  auto r = run_chain({"firfit", path}, {1, 2, 3}, {.rate = 44100, .length = wyntest::input_length});
  EXPECT_EQ(r.add, c.add_result);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirfitFiles,
    testing::Values(FileCase{"100 0\n100 -3\n", -1, "knot frequencies must be strictly increasing"},
                    FileCase{"0.2 0\n0.7 -3\n", -1, "knot frequencies must be strictly increasing"},
                    FileCase{"100 0\n200\n", -1, "line number 2"},
                    FileCase{"# nothing\n", -1, "line number 1"},
                    FileCase{"100 0\n200 x\n", -1, "error reading knot file"},
                    FileCase{"100 0\nabc\n", -1, "line number 2"},
                    FileCase{"100 0\n200 nan\n", -1, "knot 2 of `"},
                    FileCase{"nan 0\n", -1, "knot 1 of `"},
                    FileCase{"100 -inf\n1000 0\n", -1, "is not a finite number"},
                    FileCase{"100 0\ninf 3\n", -1, "knot 2 of `"}));

TEST(Firfit, TooManyWordsIsUsage)
{
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result({"firfit", "a", "b"}), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("usage: [knots-file]"));
}

// ------------------------------------------------------------------ hilbert

TEST(Hilbert, ShiftsThePhaseByAQuarterTurn)
{
  double const rate = 48000;
  for (double freq : {500.0, 3000.0, 15000.0}) {
    auto in = wyntest::sine(size_t(rate), 1, freq, rate, 0.5);
    auto r = run_chain({"hilbert"}, in, {.rate = rate, .length = wyntest::input_length});
    ASSERT_EQ(r.out.size(), in.size());
    double s = 0, c = 0;
    // The window of 24000 samples is half a second at 48000, which holds 250, 1500 and 7500 whole
    // periods of the three frequencies. Sine and cosine are then orthogonal over it, and each sum
    // sees only its own component.
    for (size_t i = 12000; i < 36000; ++i) {
      double const v = r.out[i] / 2147483648.0;
      s += v * std::sin(2 * M_PI * freq * double(i) / rate);
      c += v * std::cos(2 * M_PI * freq * double(i) / rate);
    }
    // Correlating over N samples gives N / 2 times the amplitude, so 2 / N brings both sums back
    // to amplitudes on the scale of the 0.5 input.
    s *= 2.0 / 24000, c *= 2.0 / 24000;
    // The transform of sin is -cos: all of the output is in the cosine term.
    EXPECT_NEAR(c, -0.5, 0.5 * 0.012) << freq; // within 0.1 dB
    // Taps that are antisymmetric about the centre turn the phase by exactly a quarter at every
    // frequency, so the sine part has only rounding left in it. The amplitude is less exact, hence
    // the wider margin above.
    EXPECT_LT(std::fabs(s), 1e-6) << freq;
  }
}

struct TapsCase {
  double rate;
  int taps;
};

class HilbertTaps : public testing::TestWithParam<TapsCase> {};

TEST_P(HilbertTaps, ChosenFromTheRate)
{
  MessageCapture cap;
  wyn_globals_t *g = wyn_get_globals();
  // The log level is global to the process. It is raised so that the message about the number of
  // taps gets through, and put back straight after the run so that later tests see the old level.
  uint32_t const verbosity = g->max_log_level;
  g->max_log_level = 6;
  run_chain({"hilbert"}, {1, 2, 3}, {.rate = GetParam().rate, .length = wyntest::input_length});
  g->max_log_level = verbosity;
  EXPECT_TRUE(cap.contains("choosing number of taps = " + std::to_string(GetParam().taps) +
                           " (override with -n)"));
}

// All the counts are odd, as the -n option also demands. At the three higher rates they span about
// 13 ms, for example 629 / 48000 and 107 / 8000, while a rate of 100 ends at 3, the smallest count
// -n accepts.
INSTANTIATE_TEST_SUITE_P(Table, HilbertTaps,
                         testing::Values(TapsCase{48000, 629}, TapsCase{44100, 579},
                                         TapsCase{8000, 107}, TapsCase{100, 3}));

// The option tables of hilbert, sinc and loudness share this type and the single test below, which
// parses the words without running a chain.
struct OptionCase {
  std::vector<std::string> words;
  int result;
  char const *message; // nullptr: no message expected
  bool usage;
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, Parse)
{
  auto const &c = GetParam();
  MessageCapture cap;
  EXPECT_EQ(wyntest::options_result(c.words), c.result);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  // The usage text is checked both ways, so a case that expects none fails if it appears. A null
  // message only skips the check above and does not demand silence.
  EXPECT_EQ(cap.contains("usage: "), c.usage);
}

// An even count such as 100 is within range and gets its own message without the usage text.
// Trailing letters, as in 11x, are reported as a value out of range.
INSTANTIATE_TEST_SUITE_P(
    Hilbert, Options,
    testing::Values(
        OptionCase{{"hilbert", "-n", "101"}, 0, nullptr, false},
        OptionCase{{"hilbert", "-n", "100"}, -1, "only filters with an odd number of taps are supported", false},
        OptionCase{{"hilbert", "-n", "1"}, -1, "parameter `p->taps' must be between 3 and 32767", true},
        OptionCase{{"hilbert", "-n", "33000"}, -1, "parameter `p->taps' must be between 3 and 32767", true},
        OptionCase{{"hilbert", "-n", "11x"}, -1, "parameter `p->taps' must be between 3 and 32767", true},
        OptionCase{{"hilbert", "-x"}, -1, "invalid option `-x'", true},
        OptionCase{{"hilbert", "7"}, -1, nullptr, true}));

TEST(Hilbert, GivenTapsAreUsed)
{
  // 11 taps: the first non-zero tap after the centre is 2/pi, Blackman-shaped.
  std::vector<wyn_sample_t> in(40, 0);
  // A single impulse makes the output a copy of the taps scaled by 2^28, centred on sample 20. The
  // 40 samples leave room for the five taps on each side.
  in[20] = 1 << 28;
  auto r = run_chain({"hilbert", "-n", "11"}, in, {.rate = 44100, .length = wyntest::input_length});
  ASSERT_EQ(r.out.size(), in.size());
  for (int d = -5; d <= 5; ++d) {
    // The angle goes from 0 to 2 pi over the 11 taps, so the window is 0 at both ends (0.42 - 0.5
    // + 0.08) and 1 at the centre (0.42 + 0.5 + 0.08).
    double const x = 2 * M_PI * (d + 5) / 10.0;
    double const w = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    // Even offsets have zero taps, which also keeps d = 0 out of the division. For negative odd d
    // the remainder is -1, which still counts as true. At d = 1 the window is about 0.849 and the
    // tap about 0.541.
    double const tap = d % 2 ? 2 / (M_PI * d) * w : 0;
    EXPECT_NEAR(r.out[size_t(20 + d)], tap * (1 << 28), 2) << d;
  }
}

// ------------------------------------------------------------------ sinc

struct ResponseCase {
  std::vector<std::string> words;
  double freq;
  double db;  // expected gain
  double tol; // tolerance; a stop band expects at most db
};

class SincResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(SincResponse, Gain)
{
  auto const &c = GetParam();
  double const g = gain_db(c.words, c.freq);
  // A negative tolerance is only a marker for a stop band, where the gain must stay below db and
  // may be as low as it likes. Its size is not used.
  if (c.tol < 0)
    EXPECT_LT(g, c.db) << c.freq;
  else
    EXPECT_NEAR(g, c.db, c.tol) << c.freq;
}

// The two cases with -a 60 belong together: the gain must lie between -90 and -60 dB, which shows
// the option really gives less attenuation than the default. With -t 200 the stop band is reached
// at 3200 Hz, still inside the default transition of about 1102 Hz at this rate.
INSTANTIATE_TEST_SUITE_P(
    Table, SincResponse,
    testing::Values(
        // High-pass at 3 kHz: pass band, -6 dB at the corner, stop band.
        ResponseCase{{"sinc", "3000"}, 8000, 0, 0.01}, ResponseCase{{"sinc", "3000"}, 3000, -6.02, 0.1},
        ResponseCase{{"sinc", "3000"}, 1000, -110, -1},
        // Low-pass.
        ResponseCase{{"sinc", "-3000"}, 1000, 0, 0.01}, ResponseCase{{"sinc", "-3000"}, 3000, -6.02, 0.1},
        ResponseCase{{"sinc", "-3000"}, 6000, -110, -1},
        // Band-pass and band-reject (the default transition band is 5% of the Nyquist rate).
        ResponseCase{{"sinc", "2000-6000"}, 4000, 0, 0.01}, ResponseCase{{"sinc", "2000-6000"}, 500, -110, -1},
        ResponseCase{{"sinc", "2000-6000"}, 12000, -110, -1},
        ResponseCase{{"sinc", "6000-2000"}, 4000, -110, -1}, ResponseCase{{"sinc", "6000-2000"}, 500, 0, 0.01},
        ResponseCase{{"sinc", "6000-2000"}, 12000, 0, 0.01},
        // Attenuation, phase and transition-band options.
        ResponseCase{{"sinc", "-a", "60", "-3000"}, 6000, -58, -1},
        ResponseCase{{"sinc", "-a", "60", "-3000"}, 6000, -75, 15},
        ResponseCase{{"sinc", "-M", "-3000"}, 1000, 0, 0.05}, ResponseCase{{"sinc", "-M", "-3000"}, 6000, -100, -1},
        ResponseCase{{"sinc", "-p", "75", "-3000"}, 6000, -100, -1},
        ResponseCase{{"sinc", "-t", "200", "-3000"}, 3200, -100, -1},
        ResponseCase{{"sinc", "-r", "-3000"}, 1000, 0, 0.01},
        // Whole periods for corners too low for the derived length to hold
        // half a period: one period, not a single tap (a flat attenuator, or
        // a high-pass that passes everything).
        ResponseCase{{"sinc", "-r", "-10"}, 1000, -100, -1}, ResponseCase{{"sinc", "-r", "-10"}, 2, -4, 0.5},
        ResponseCase{{"sinc", "-r", "20"}, 1000, 0, 0.01}, ResponseCase{{"sinc", "-r", "20"}, 2, -6, -1},
        ResponseCase{{"sinc", "-n", "101", "3000"}, 8000, 0, 0.1},
        ResponseCase{{"sinc", "300-3000", "-n", "201"}, 1000, 0, 0.1}));

// A band-pass keeps the polarity of its pass band.
TEST(Sinc, BandPassKeepsPolarity)
{
  auto in = wyntest::sine(44100, 1, 1000, 44100, 0.5);
  auto r = run_chain({"sinc", "300-3000"}, in, {.rate = 44100, .length = wyntest::input_length});
  ASSERT_EQ(r.out.size(), in.size());
  double dot = 0;
  // The gain tests see only amplitude and would accept an inverted output. The sum of products is
  // positive only when output and input move together. The conversion to double comes before the
  // multiplication, which would overflow in the sample type.
  for (size_t i = 10000; i < 30000; ++i) dot += double(r.out[i]) * in[i];
  EXPECT_GT(dot, 0);
}

TEST(Sinc, StereoMatchesMonoAtAnyBufferSize)
{
  auto a = wyntest::noise(20000, 1, 3, 1 << 29), b = wyntest::noise(20000, 1, 4, 1 << 29);
  std::vector<wyn_sample_t> in;
  for (size_t i = 0; i < a.size(); ++i) in.push_back(a[i]), in.push_back(b[i]);
  auto mono =
      run_chain({"sinc", "500-5000"}, a, {.rate = 44100, .length = wyntest::input_length}).out;
  // The sizes go from very small to larger than the whole input of 40000 interleaved samples, and
  // each must give the same result as the mono run.
  for (size_t buffer : {size_t(2), size_t(100), size_t(65536)}) {
    ChainSetup how{.rate = 44100, .length = wyntest::input_length};
    how.channels = 2;
    how.buffer = buffer;
    // The run with buffer 100 declares its length unknown, so the output must not depend on the
    // effect knowing the length in advance.
    how.length = buffer != 100 ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
    auto r = run_chain({"sinc", "500-5000"}, in, how);
    ASSERT_EQ(r.out.size(), in.size()) << buffer;
    // The left channel has to equal the mono run exactly, with no tolerance: the split into
    // buffers and the second channel must not alter even the rounding.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.out[2 * i], mono[i]) << buffer << " " << i;
  }
}

TEST(Sinc, CornerAtHalfTheRateFails)
{
  // The limit itself is refused, since 22050 is exactly half of 44100. The last word has a valid
  // lower corner, so the upper one must be checked too.
  for (char const *f : {"22050", "-22050", "100-30000"}) {
    MessageCapture cap;
    auto r = run_chain({"sinc", f}, {1, 2, 3}, {.rate = 44100, .length = wyntest::input_length});
    EXPECT_EQ(r.add, WYN_FAILURE) << f;
    EXPECT_TRUE(cap.contains("filter frequency must be less than sample-rate / 2")) << f;
  }
}

TEST(Sinc, NoCornerIsNoEffect)
{
  // A corner of 0 counts as absent, alone or as both ends of a band. With nothing left to filter,
  // the effect is accepted and the samples pass unchanged.
  for (char const *f : {"0", "0-0"}) {
    MessageCapture cap;
    auto r = run_chain({"sinc", f}, {1, 2, 3}, {.rate = 44100, .length = wyntest::input_length});
    EXPECT_EQ(r.add, 0) << f;
    EXPECT_TRUE(cap.contains("has no effect")) << f;
    EXPECT_EQ(r.out, (std::vector<wyn_sample_t>{1, 2, 3}));
  }
}

// Each of the pairs -a with -b and -t with -n is refused when given together. Options may follow
// the corner, a k multiplies by 1000, and -.5k is read as a low-pass corner at 500 Hz and not as
// an option.
INSTANTIATE_TEST_SUITE_P(
    Sinc, Options,
    testing::Values(
        OptionCase{{"sinc", "-a", "80", "-b", "5", "3000"}, -1, nullptr, true},
        OptionCase{{"sinc", "-t", "100", "-n", "101", "3000"}, -1, nullptr, true},
        OptionCase{{"sinc", "-a", "30", "3000"}, -1, "parameter `p->att' must be between 40 and 180", true},
        OptionCase{{"sinc", "-b", "300", "3000"}, -1, "parameter `p->beta' must be between 0 and 256", true},
        OptionCase{{"sinc", "-p", "101", "3000"}, -1, "parameter `p->phase' must be between 0 and 100", true},
        OptionCase{{"sinc", "-n", "5", "3000"}, -1, "parameter `p->num_taps[1]' must be between 11 and 32767", true},
        OptionCase{{"sinc", "-t", "0.5", "3000"}, -1, nullptr, true},
        OptionCase{{"sinc", "-t", "1x", "3000"}, -1, nullptr, true},
        OptionCase{{"sinc", "-t", "inf", "3000"}, -1, nullptr, true},
        OptionCase{{"sinc", "nan"}, -1, nullptr, true},
        OptionCase{{"sinc", "-nan"}, -1, nullptr, true},
        OptionCase{{"sinc", "10-nan"}, -1, nullptr, true},
        OptionCase{{"sinc", "-a", "nan", "3000"}, -1, "parameter `p->att' must be between 40 and 180", true},
        OptionCase{{"sinc"}, -1, nullptr, true},
        OptionCase{{"sinc", "-M"}, -1, nullptr, true},
        OptionCase{{"sinc", "3000x"}, -1, nullptr, true},
        OptionCase{{"sinc", "300-x"}, -1, nullptr, true},
        OptionCase{{"sinc", "300", "400"}, -1, nullptr, true},
        OptionCase{{"sinc", "-z", "300"}, -1, nullptr, true},
        OptionCase{{"sinc", "-a", "80", "1k-3k", "-t", "50"}, 0, nullptr, false},
        OptionCase{{"sinc", "-b", "8", "-.5k"}, 0, nullptr, false}));

// ------------------------------------------------------------------ loudness

TEST(Loudness, MinusTenFollowsTheContours)
{
  // When the level is turned down by 10 dB, 1000 Hz takes the full change but 20 Hz only about
  // 4.77 dB, because equal loudness contours lie closer together in the bass.
  struct Point {
    double freq, db, tol;
  } const points[] = {{1000, -10, 0.05}, {20, -4.77, 0.3}, {12500, -8.45, 0.2}, {100, -7.0, 1.0}};
  for (auto const &pt : points)
    EXPECT_NEAR(gain_db({"loudness", "-10"}, pt.freq), pt.db, pt.tol) << pt.freq;
}

// Knot gains against the contour formula computed independently.
TEST(Loudness, KnotGainsMatchTheContourFormula)
{
  std::string out;
  // The reference is worked out in Python so that it shares no code with the effect. It prints the
  // difference between the contours at levels 70 and 65, first for 1000 Hz and then for 80 Hz,
  // which is the gain expected from raising the level by 5.
  std::string const script =
      "import math\n"
      "def L(a,lu,tf,ln):\n"
      "  af=4.47e-3*(10**(0.025*ln)-1.15)+(0.4*10**((tf+lu)/10-9))**a\n"
      "  return 10/a*math.log10(af)-lu+94\n"
      "print('%.3f %.3f' % (L(0.25,0,2.4,70)-L(0.25,0,2.4,65), L(0.387,-10.3,31.5,70)-L(0.387,-10.3,31.5,65)))\n";
  wyntest::TempDir dir;
  std::string const path = dir.path("contour.py");
  std::FILE *f = std::fopen(path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(wyntest::run(std::string(WYN_TEST_PYTHON) + " " + path, &out), 0);
  double at1k = 0, at80 = 0;
  // Both numbers must be read, because the variables would otherwise keep their zeros and be
  // compared as if they were expected gains.
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf", &at1k, &at80), 2);
  EXPECT_NEAR(gain_db({"loudness", "5"}, 1000), at1k, 0.05);
  EXPECT_NEAR(gain_db({"loudness", "5"}, 80), at80, 0.3);
}

TEST(Loudness, ZeroIsNoEffect)
{
  MessageCapture cap;
  auto r = run_chain({"loudness", "0"}, {5, 6}, {.rate = 44100, .length = wyntest::input_length});
  EXPECT_EQ(r.add, 0);
  EXPECT_TRUE(cap.contains("has no effect"));
  EXPECT_EQ(r.out, (std::vector<wyn_sample_t>{5, 6}));
}

// A value such as -5 is taken as a number and not as an option, and with no words at all the
// defaults are accepted. Extra letters, as in -5dB, are reported as out of range, and a fourth
// value is refused.
INSTANTIATE_TEST_SUITE_P(
    Loudness, Options,
    testing::Values(
        OptionCase{{"loudness"}, 0, nullptr, false},
        OptionCase{{"loudness", "-5", "60", "127"}, 0, nullptr, false},
        OptionCase{{"loudness", "20"}, -1, "parameter `delta' must be between -50 and 15", true},
        OptionCase{{"loudness", "-60"}, -1, "parameter `delta' must be between -50 and 15", true},
        OptionCase{{"loudness", "-5", "80"}, -1, "parameter `start' must be between 50 and 75", true},
        OptionCase{{"loudness", "-5", "60", "100"}, -1, "parameter `n' must be between 127 and 2047", true},
        OptionCase{{"loudness", "-5dB"}, -1, "parameter `delta' must be between -50 and 15", true},
        OptionCase{{"loudness", "soft"}, -1, nullptr, true},
        OptionCase{{"loudness", "-5", "60", "200", "1"}, -1, nullptr, true}));

// With a plot requested the effect prints its response and the chain does not run.
TEST(FirEffects, PlotStopsTheChain)
{
  wyn_effects_globals_t *eg = wyn_get_effects_globals();
  // The plot setting is global and would stop the chains of later tests too. The checks in the
  // loop do not end the test early, so the line that restores it is reached even when one fails.
  wyn_plot_t const saved = eg->plot;
  eg->plot = WYN_PLOT_DATA;
  std::fflush(stdout);
  for (std::vector<std::string> words :
       {std::vector<std::string>{"fir", "0.5", "0.5"}, {"hilbert", "-n", "11"}, {"sinc", "-n", "11", "3000"}, {"loudness", "-5", "65", "127"}}) {
    auto r = run_chain(words, {1, 2, 3}, {.rate = 44100, .length = wyntest::input_length});
    // The words are valid, yet adding the effect returns the failure code, since that is how an
    // effect that has only printed its response keeps the chain from running.
    EXPECT_EQ(r.add, WYN_FAILURE) << words[0];
  }
  eg->plot = saved;
}

} // namespace
