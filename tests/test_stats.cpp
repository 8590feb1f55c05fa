// stats and stat: reports on standard error checked against figures computed
// here from the input, option errors, and the edge cases of both.
#include "chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::Samples;
using wyntest::Words;

namespace {

// Pairs what the effect passed on with what it printed, because stats and stat write their figures
// to standard error while the audio goes through the chain. A test can thus check both from one
// run.
struct Report {
  wyntest::ChainResult result;
  std::string text;
};

// Runs one effect, given as its name and options, as a chain of its own and takes the report from
// standard error. googletest allows one stderr capture at a time, so this must not be called while
// another is open.
Report report_of(Words const &words, Samples const &in, ChainSetup const &input)
{
  MessageCapture cap;
  testing::internal::CaptureStderr();
  Report r;
  r.result = wyntest::run_effects({words}, in, input);
  r.text = testing::internal::GetCapturedStderr();
  return r;
}

ChainSetup with(double rate, unsigned channels, size_t buffer = 8192)
{
  ChainSetup in;
  in.rate = rate;
  in.channels = channels;
  in.buffer = buffer;
  in.length = wyntest::input_length;
  return in;
}

// std::getline drops the newline, keeps blank lines and also returns a last line that lacks one.
// Empty text gives an empty vector, so callers use at(0) or assert that there are lines before
// indexing.
std::vector<std::string> lines_of(std::string const &text)
{
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

// The stats table as label -> value texts (overall first, then per channel).
std::map<std::string, std::vector<std::string>> table_of(std::string const &text)
{
  // Labels contain spaces, so a row cannot simply be split at its first blank. No label is a
  // prefix of another, so a line matches at most one, and the column header matches none because
  // it starts with blanks.
  static char const *const labels[] = {"DC offset", "Min level", "Max level", "Pk lev dB",
                                       "RMS lev dB", "RMS Pk dB", "RMS Tr dB", "Crest factor",
                                       "Flat factor", "Pk count", "Bit-depth", "Num samples",
                                       "Length s", "Scale max", "Window s"};
  std::map<std::string, std::vector<std::string>> t;
  for (std::string const &line : lines_of(text))
    for (char const *label : labels)
      if (line.rfind(label, 0) == 0) {
        // Skips the label by its length and splits the rest at white space: one value for a mono
        // report, three for a stereo one.
        std::istringstream rest(line.substr(std::strlen(label)));
        for (std::string v; rest >> v;) t[label].push_back(v);
      }
  // Looking up a row that was not printed with [] inserts an empty vector. A comparison with
  // expected texts then fails, while at(0) throws.
  return t;
}

// std::stod stops at the first character that does not belong to the number, so "1.00k" would read
// as 1. Counts are therefore compared as text. A "-" entry makes it throw.
double num(std::string const &s) { return std::stod(s); }
// Takes an amplitude ratio, not a power: 0.5 gives -6.02.
double dB(double v) { return 20 * std::log10(v); }

// ------------------------------------------------------------ stats

Samples square16(size_t n, size_t half_period)
{
  Samples s;
  // Starts with a high run and alternates every half_period samples. Both products fit an int, the
  // low one being exactly its minimum. The low 16 bits of both levels are zero, so the signal
  // needs no more than 16 bits.
  for (size_t i = 0; i < n; ++i) s.push_back((i / half_period) % 2 ? -32768 * 65536 : 32767 * 65536);
  return s;
}

// The parameter is the buffer size of the chain.
class StatsBuffers : public testing::TestWithParam<size_t> {};

// The report must not depend on how the input is cut up. With a buffer of 7 the runs of ten equal
// samples straddle buffer ends, so run lengths have to carry over from one buffer to the next.
TEST_P(StatsBuffers, MonoSquareWaveInSixteenBitUnits)
{
  Samples const in = square16(1000, 10);
  Report r = report_of({"stats", "-b", "16"}, in, with(8000, 1, GetParam()));
  EXPECT_EQ(r.result.out, in);
  auto t = table_of(r.text);
  EXPECT_EQ(r.text.rfind("DC offset ", 0), 0u) << "no header for one channel";
  // With -b 16 levels are shown as 16-bit integers: -2147483648 / 65536 = -32768, and the high
  // level gives 32767.
  EXPECT_EQ(t["Min level"], std::vector<std::string>{"-32768"});
  EXPECT_EQ(t["Max level"], std::vector<std::string>{"32767"});
  EXPECT_EQ(t["Bit-depth"], std::vector<std::string>{"16/16"});
  EXPECT_EQ(t["Scale max"], std::vector<std::string>{"32767"});
  // The 500 high and 500 low samples average (32767 - 32768) / 2 = -0.5 in these units, which the
  // report shows as 0.
  EXPECT_EQ(t["DC offset"], std::vector<std::string>{"0"});
  // Runs of ten extremes: every extreme sample sees a run of 10.
  EXPECT_EQ(t["Flat factor"], std::vector<std::string>{"20.00"});
  // Each of the 1000 samples is a minimum or a maximum, so the peak count equals the number of
  // samples.
  EXPECT_EQ(t["Pk count"], std::vector<std::string>{"1.00k"});
  EXPECT_EQ(t["Num samples"], std::vector<std::string>{"1.00k"});
  // 1000 samples at 8000 Hz last 0.125 s.
  EXPECT_EQ(t["Length s"], std::vector<std::string>{"0.125"});
  EXPECT_EQ(t["Window s"], std::vector<std::string>{"0.050"});
  // Shorter than five time constants: the window figures are the RMS.
  double ss = 0;
  // stats treats 2^31 as full scale, so the low level is exactly -1 and the peak level below is
  // 0.00 dB.
  for (wyn_sample_t s : in) ss += std::pow(s / 2147483648.0, 2);
  double const rms = dB(std::sqrt(ss / 1000));
  // The report has two decimals, which may round by 0.005; the tolerance is just above that.
  EXPECT_NEAR(num(t["RMS lev dB"].at(0)), rms, 0.006);
  // Five windows of 0.05 s at 8000 Hz are 2000 samples, twice the length of this input.
  EXPECT_EQ(t["RMS Pk dB"], t["RMS lev dB"]);
  EXPECT_EQ(t["RMS Tr dB"], t["RMS lev dB"]);
  EXPECT_NEAR(num(t["Crest factor"].at(0)), 1.0, 0.006);
  EXPECT_EQ(t["Pk lev dB"], std::vector<std::string>{"0.00"});
}

INSTANTIATE_TEST_SUITE_P(Buffers, StatsBuffers, testing::Values(size_t(8192), size_t(7)));

// Compares the two reports as whole texts first, then checks one of them against figures computed
// per channel. The left channel carries a constant offset, so its mean differs clearly from that
// of the right.
TEST(Stats, SmallAndLargeBuffersGiveTheSameStereoReport)
{
  Samples in;
  for (int i = 0; i < 5000; ++i) {
    // The peak of 1.01e9 stays below 2^31, so the cast cannot overflow.
    in.push_back(wyn_sample_t(1e9 * std::sin(0.05 * i) + 1e7));
    in.push_back(wyn_sample_t(2e8 * std::sin(0.3 * i)));
  }
  Report big = report_of({"stats"}, in, with(8000, 2, 8192));
  Report small = report_of({"stats"}, in, with(8000, 2, 6));
  EXPECT_EQ(big.text, small.text);
  auto lines = lines_of(big.text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "             Overall     Left      Right");
  auto t = table_of(big.text);
  // There is no overall crest factor, but the dash holds the column, so the channels keep indices
  // 1 and 2.
  EXPECT_EQ(t["Crest factor"].at(0), "-");
  ASSERT_EQ(t["DC offset"].size(), 3u);
  for (unsigned ch = 0; ch < 2; ++ch) {
    // The start values lie outside -1 to 1, so the first sample replaces both.
    double sum = 0, ss = 0, lo = 2, hi = -2;
    // Samples are interleaved: the left channel has the even indices and the right the odd ones.
    for (size_t i = ch; i < in.size(); i += 2) {
      double const x = in[i] / 2147483648.0;
      sum += x, ss += x * x, lo = std::fmin(lo, x), hi = std::fmax(hi, x);
    }
    EXPECT_NEAR(num(t["DC offset"][1 + ch]), sum / 5000, 1e-6);
    EXPECT_NEAR(num(t["Min level"][1 + ch]), lo, 1e-6);
    EXPECT_NEAR(num(t["Max level"][1 + ch]), hi, 1e-6);
    EXPECT_NEAR(num(t["RMS lev dB"][1 + ch]), dB(std::sqrt(ss / 5000)), 0.006);
    // The crest factor is a plain ratio of the largest magnitude to the RMS, unlike the
    // neighbouring rows in dB.
    EXPECT_NEAR(num(t["Crest factor"][1 + ch]), std::fmax(-lo, hi) / std::sqrt(ss / 5000), 0.006);
  }
  // Counts samples per channel: 10000 values in two channels give 5.00k.
  EXPECT_EQ(t["Num samples"], std::vector<std::string>{"5.00k"});
}

TEST(Stats, ThreeChannelsNameTheirColumns)
{
  Report r = report_of({"stats"}, Samples(30, 1 << 20), with(8000, 3));
  // The trailing blanks belong to the expected header, since the line is compared whole.
  EXPECT_EQ(lines_of(r.text).at(0), "             Overall     Ch1       Ch2       Ch3  ");
}

// One second of a loud sine is followed by one second at a tenth of its amplitude. A second is
// twenty windows of 0.05 s, long enough for the windowed RMS to reach each level. The expected
// values are amplitude / sqrt(2), about -9.03 and -29.03 dB; the tolerance of 0.3 leaves room for
// ripple within the window.
TEST(Stats, WindowPeakAndTroughAfterSettling)
{
  Samples in;
  for (int i = 0; i < 16000; ++i) in.push_back(wyn_sample_t((i < 8000 ? 0.5 : 0.05) * 2147483648.0 * std::sin(2 * M_PI * 400 * i / 8000.0)));
  auto t = table_of(report_of({"stats"}, in, with(8000, 1)).text);
  EXPECT_NEAR(num(t["RMS Pk dB"].at(0)), dB(0.5 / std::sqrt(2)), 0.3);
  EXPECT_NEAR(num(t["RMS Tr dB"].at(0)), dB(0.05 / std::sqrt(2)), 0.3);
}

TEST(Stats, ExactlyTheSettlingLengthFallsBackToTheRms)
{
  // 0.05 s at 8000 Hz settles after 2000 samples: none is left to track.
  Samples in(2000, 1 << 29);
  auto t = table_of(report_of({"stats"}, in, with(8000, 1)).text);
  // Each sample is 2^29 / 2^31 = 0.25 of full scale, and 20 * log10(0.25) = -12.04.
  EXPECT_EQ(t["RMS Pk dB"], std::vector<std::string>{"-12.04"});
  EXPECT_EQ(t["RMS Tr dB"], std::vector<std::string>{"-12.04"});
}

// An input and the flat factor expected for it, in dB as printed.
struct FlatCase {
  Samples in;
  char const *flat;
};

class Flat : public testing::TestWithParam<FlatCase> {};

TEST_P(Flat, MeanRunOfExtremes)
{
  auto t = table_of(report_of({"stats"}, GetParam().in, with(8000, 1)).text);
  EXPECT_EQ(t["Flat factor"], std::vector<std::string>{GetParam().flat});
}

// Each run counts with its length squared, divided by the number of extreme samples. Two single
// extremes give (1 + 1) / 2 = 1, which is 0 dB; a mean of 2.5 gives 7.96 dB. In the last case the
// minimum touches the maxima and must still be a run of its own: one run of four would give 12.04.
INSTANTIATE_TEST_SUITE_P(
    Table, Flat,
    testing::Values(FlatCase{{0, 100, 5, -100, 7}, "0.00"},
                    // A run of three maxima and one minimum: (9 + 1) / (3 + 1).
                    FlatCase{{0, 100, 100, 100, 5, -100, 7}, "7.96"},
                    FlatCase{{0, -100, 100, 100, 100}, "7.96"}));

TEST(Stats, HexadecimalLevels)
{
  // In 16-bit units these are -16384, 0 and 4096, in hexadecimal -4000, 0 and 1000. Negative
  // levels are printed as a sign and a magnitude, not as two's complement.
  Samples in{-1073741824, 0, 1 << 28};
  Report r = report_of({"stats", "-x", "16"}, in, with(8000, 1));
  // The newlines on both sides fix the whole row, so the padding and the absence of a second
  // column are checked as well.
  EXPECT_NE(r.text.find("\nMin level      -4000\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\nMax level       1000\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\nScale max       7fff\n"), std::string::npos) << r.text;
}

TEST(Stats, ScaleAndEightBitDepth)
{
  Samples in;
  // Puts each of the 256 byte values in the top byte. The shift is done unsigned because shifting
  // a value of 128 or more into the sign bit of an int would overflow.
  for (int i = 0; i < 256; ++i) in.push_back(wyn_sample_t(uint32_t(i) << 24));
  auto t = table_of(report_of({"stats", "-s", "2"}, in, with(8000, 1)).text);
  // Only the part from the slash on is compared.
  EXPECT_EQ(t["Bit-depth"].at(0).substr(t["Bit-depth"].at(0).find('/')), "/8");
  // -s 2 makes full scale 2 instead of 1, and the lowest sample, byte 128, is exactly negative
  // full scale.
  EXPECT_EQ(t["Min level"], std::vector<std::string>{"-2.000000"});
  EXPECT_EQ(t["Scale max"], std::vector<std::string>{"2.000000"});
}

// Keeps its own capture instead of calling report_of, since it needs the messages too. The warning
// arrives as a message and standard error stays empty.
TEST(Stats, NoAudioOnlyWarns)
{
  MessageCapture cap;
  testing::internal::CaptureStderr();
  wyntest::run_effects({{"stats"}}, Samples{}, with(8000, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(cap.contains("no audio"));
}

using wyntest::OptionCase;

// Used for both effects; the two tables below need different prefixes to be instances of the same
// suite.
class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, Refused)
{
  wyntest::expect_refused(GetParam());
}

// Expected by itself where a missing value or a stray word leads to the usage line.
char const stats_usage[] = "usage: [-b bits|-x bits|-s scale] [-w window-time]";

// A case holds one expected text, so "-b 1" is listed twice: once for the range message and once
// for the usage that goes with it. A number with trailing characters, "2x", gets the same message
// as one out of range.
INSTANTIATE_TEST_SUITE_P(
    StatsTable, Options,
    testing::Values(OptionCase{{"stats", "-b", "1"}, "parameter `p->scale_bits' must be between 2 and 32"},
                    OptionCase{{"stats", "-b", "1"}, stats_usage},
                    OptionCase{{"stats", "-x", "33"}, "parameter `p->hex_bits' must be between 2 and 32"},
                    OptionCase{{"stats", "-w", "0.001"}, "parameter `p->time_constant' must be between 0.01 and 10"},
                    OptionCase{{"stats", "-s", "100"}, "parameter `p->scale' must be between -99 and 99"},
                    OptionCase{{"stats", "-s", "2x"}, "parameter `p->scale' must be between -99 and 99"},
                    OptionCase{{"stats", "-q"}, "invalid option `-q'"},
                    OptionCase{{"stats", "-w"}, stats_usage}, OptionCase{{"stats", "extra"}, stats_usage}));

// The scale must be a finite number other than zero; 1e400 exceeds the range of a double. "-rmsx"
// checks that an option has to match as a whole, even after a valid one.
INSTANTIATE_TEST_SUITE_P(
    StatTable, Options,
    testing::Values(OptionCase{{"stat", "-s"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-s", "big"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-s", "0"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-s", "nan"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-s", "-inf"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-s", "1e400"}, "-s option: invalid argument"},
                    OptionCase{{"stat", "-x"}, "Summary effect: unknown option"},
                    OptionCase{{"stat", "-v", "-rmsx"}, "Summary effect: unknown option"}));

// ------------------------------------------------------------ stat

// "Label: value" lines of the stat report.
std::map<std::string, std::string> fields_of(std::string const &text)
{
  std::map<std::string, std::string> f;
  for (std::string const &line : lines_of(text)) {
    size_t colon = line.find(':');
    // Blank lines and other lines without a colon hold no field.
    if (colon == std::string::npos) continue;
    std::istringstream v(line.substr(colon + 1));
    std::string value;
    // Keeps only the first word after the colon. The label before it keeps its inner blanks, so
    // lookups must spell them out, as in "Mean    norm".
    v >> value;
    f[line.substr(0, colon)] = value;
  }
  return f;
}

class StatBuffers : public testing::TestWithParam<size_t> {};

// stat takes the interleaved samples of both channels as one sequence, so a delta is the
// difference between neighbouring values, here left to right and right to left. The loop below
// computes the figures the same way.
TEST_P(StatBuffers, FiguresOfAllSamples)
{
  Samples in;
  for (int i = 0; i < 3000; ++i) in.push_back(wyn_sample_t(9e8 * std::sin(0.07 * i) + 3e8 * std::sin(1.3 * i)));
  Report r = report_of({"stat"}, in, with(8000, 2, GetParam()));
  EXPECT_EQ(r.result.out, in);
  auto f = fields_of(r.text);
  double lo = 0, hi = 0, sum = 0, sa = 0, ss = 0, dmax = 0, ds = 0, dss = 0, prev = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // stat divides by 2147483647, whereas stats uses 2147483648.
    double const x = in[i] / 2147483647.0;
    // Seeding prev with the first sample makes the first difference 0, so it adds nothing to the
    // delta sums.
    if (i == 0) lo = hi = prev = x;
    lo = std::fmin(lo, x), hi = std::fmax(hi, x);
    sum += x, sa += std::fabs(x), ss += x * x;
    double const d = std::fabs(x - prev);
    dmax = std::fmax(dmax, d), ds += d, dss += d * d, prev = x;
  }
  double const n = double(in.size());
  EXPECT_EQ(f["Samples read"], "3000");
  // 6000 values are 3000 frames, and 3000 / 2 / 8000 = 0.1875 s.
  EXPECT_EQ(f["Length (seconds)"], "0.187500");
  EXPECT_EQ(f["Scaled by"], "2147483647.0");
  EXPECT_NEAR(num(f["Maximum amplitude"]), hi, 1e-6);
  EXPECT_NEAR(num(f["Minimum amplitude"]), lo, 1e-6);
  EXPECT_NEAR(num(f["Midline amplitude"]), (lo + hi) / 2, 1e-6);
  EXPECT_NEAR(num(f["Mean    norm"]), sa / n, 1e-6);
  EXPECT_NEAR(num(f["Mean    amplitude"]), sum / n, 1e-6);
  EXPECT_NEAR(num(f["RMS     amplitude"]), std::sqrt(ss / n), 1e-6);
  EXPECT_NEAR(num(f["Maximum delta"]), dmax, 1e-6);
  EXPECT_EQ(f["Minimum delta"], "0.000000");
  // n samples have only n - 1 differences between them.
  EXPECT_NEAR(num(f["Mean    delta"]), ds / (n - 1), 1e-6);
  EXPECT_NEAR(num(f["RMS     delta"]), std::sqrt(dss / (n - 1)), 1e-6);
  // For a slow sine the RMS of the differences over the RMS of the samples is close to its angle
  // step per sample; times rate / (2 * pi) that is a frequency in Hz. The figure is cut to a whole
  // number.
  EXPECT_EQ(num(f["Rough   frequency"]), std::floor(std::sqrt(dss / ss) * 8000 / (2 * M_PI)));
  // The factor that would bring the largest magnitude to full scale.
  EXPECT_NEAR(num(f["Volume adjustment"]), 1 / std::fmax(hi, -lo), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Buffers, StatBuffers, testing::Values(size_t(8192), size_t(10)));

TEST(Stat, VolumeFactorOnly)
{
  Samples in{1073741824, -536870912, 0};
  // The peak is 2^30, half of full scale, so the factor is 2.000. With -v nothing else is printed.
  EXPECT_EQ(report_of({"stat", "-v"}, in, with(8000, 1)).text, "2.000\n");
}

TEST(Stat, RawUnitsAndRmsScale)
{
  Samples in{1000, -3000, 2000, 0};
  auto raw = fields_of(report_of({"stat", "-s", "1"}, in, with(8000, 1)).text);
  EXPECT_EQ(raw["Scaled by"], "1.0");
  EXPECT_EQ(raw["Maximum amplitude"], "2000.000000");
  EXPECT_EQ(raw["Minimum amplitude"], "-3000.000000");
  auto rms = fields_of(report_of({"stat", "-rms"}, in, with(8000, 1)).text);
  EXPECT_NEAR(num(rms["Scaled by rms"]), std::sqrt((1 + 9 + 4) / 4.0) * 1000 / 2147483647.0, 1e-6);
  // Amplitudes are divided by the RMS of the input itself, so their own RMS is 1.
  EXPECT_EQ(rms["RMS     amplitude"], "1.000000");
}

// With a peak of 0 there is no factor to reach full scale, so that line is left out. The frequency
// would be 0 / 0 and is printed as 0.
TEST(Stat, SilenceHasNoVolumeAdjustmentNorGuess)
{
  Report r = report_of({"stat"}, Samples(100, 0), with(8000, 1));
  EXPECT_EQ(r.text.find("Volume adjustment"), std::string::npos);
  EXPECT_EQ(r.text.find("Try:"), std::string::npos);
  EXPECT_EQ(r.text.find("guess"), std::string::npos);
  EXPECT_EQ(fields_of(r.text)["Rough   frequency"], "0");
}

// Figures that the samples do not define are left out, never printed as
// NaN: every figure without a sample, the delta averages with one.
struct ShortCase {
  Words words;
  Samples in;
  // Labels that must and must not occur, spelled with the blanks of the report.
  std::vector<char const *> present, absent;
};

class ShortInput : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortInput, PrintsOnlyTheFiguresThatExist)
{
  ShortCase const &c = GetParam();
  std::string const text = report_of(c.words, c.in, with(8000, 1)).text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  auto fields = fields_of(text);
  for (char const *f : c.present) EXPECT_TRUE(fields.count(f)) << f << "\n" << text;
  for (char const *f : c.absent) EXPECT_FALSE(fields.count(f)) << f << "\n" << text;
}

// One sample has no neighbour, so the averages over n - 1 deltas vanish while the maximum remains;
// two samples give one delta and bring them back. Two zeros with -rms have an RMS of 0 and must
// still print no NaN.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortInput,
    testing::Values(
        ShortCase{{"stat"}, {}, {"Samples read", "Scaled by"},
                  {"Mean    norm", "Maximum amplitude", "Mean    delta", "Rough   frequency"}},
        ShortCase{{"stat", "-rms"}, {}, {"Samples read", "Scaled by rms"}, {"RMS     amplitude"}},
        ShortCase{{"stat"}, {1 << 20}, {"Mean    norm", "RMS     amplitude", "Maximum delta"},
                  {"Mean    delta", "RMS     delta", "Rough   frequency"}},
        ShortCase{{"stat", "-rms"}, {0, 0}, {"Scaled by rms", "Mean    delta"}, {}},
        ShortCase{{"stat"}, {1 << 20, 0}, {"Mean    delta", "Rough   frequency"}, {}}));

struct GuessCase {
  Samples in;
  wyn_encoding_t encoding;
  char const *guess; // the text after the figures, "" for none
};

class Guess : public testing::TestWithParam<GuessCase> {};

TEST_P(Guess, FromTheTopTwoBits)
{
  GuessCase const &c = GetParam();
  // Lives in the test body because the setup only points to it, so it must last until the run is
  // over.
  wyn_encoding_info_t enc;
  wyn_init_encodinginfo(&enc);
  enc.encoding = c.encoding;
  ChainSetup in = with(8000, 1);
  in.in_encoding = &enc;
  std::string const text = report_of({"stat"}, c.in, in).text;
  // The guess follows the volume adjustment, the last figure. Everything after the end of that
  // line is compared, so an empty expectation also proves that nothing more is printed.
  size_t const end = text.find("Volume adjustment");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(text.find('\n', end) + 1), c.guess);
}

// Between them these reach all four values of the top two bits: small has 00, big 01, -big - 1
// (0xbfffffff) 10, and both -big and -small 11.
wyn_sample_t const big = 1 << 30, small = 1 << 20;

// Samples that all have top bits 11 count as text. Otherwise it matters how many have 01 or 10
// against 00 or 11: three to one suggests the other signedness, one to one mu-law, five to two no
// known type, one to three nothing. If the input already has the suggested encoding, another is
// named.
INSTANTIATE_TEST_SUITE_P(
    Table, Guess,
    testing::Values(
        GuessCase{{-small, -big}, WYN_ENCODING_SIGNED_PCM, "\nProbably text, not sound\n"},
        GuessCase{{big, -big - 1, big, small}, WYN_ENCODING_SIGNED_PCM, "\nTry: -t raw -e unsigned-integer -b 8 \n"},
        GuessCase{{big, -big - 1, big, small}, WYN_ENCODING_UNSIGNED_PCM, "\nTry: -t raw -e signed-integer -b 8 \n"},
        GuessCase{{big, small}, WYN_ENCODING_SIGNED_PCM, "\nTry: -t raw -e mu-law -b 8 \n"},
        GuessCase{{big, small}, WYN_ENCODING_ULAW, "\nTry: -t raw -e unsigned-integer -b 8 \n"},
        GuessCase{{big, big, big, big, big, small, small}, WYN_ENCODING_SIGNED_PCM, "\nCan't guess the type\n"},
        GuessCase{{small, small, small, big}, WYN_ENCODING_SIGNED_PCM, ""}));

TEST(Stat, HexadecimalDump)
{
  Samples in{0, -1, 0x12345678, 1, 2, 3, 4};
  std::string const text = report_of({"stat", "-d"}, in, with(8000, 1)).text;
  // Six words go on a line, each followed by a blank. The seventh sample starts a line that the
  // end of input has to close before the figures begin.
  EXPECT_EQ(text.rfind("00000000 ffffffff 12345678 00000001 00000002 00000003 \n00000004 \n\nSamples read:", 0), 0u)
      << text;
}

TEST(Stat, SpectrumOfAPartBlockAtDrain)
{
  Samples in;
  // At a rate of 4096 Hz this is a sine of 100 Hz.
  for (int i = 0; i < 1000; ++i) in.push_back(wyn_sample_t(1e9 * std::sin(2 * M_PI * 100 * i / 4096.0)));
  in.push_back(2147483600); // beyond the rounding range: a clip
  Report r = report_of({"stat", "-freq"}, in, with(4096, 1));
  EXPECT_EQ(r.result.clips, 1u);
  std::vector<std::pair<double, double>> bins;
  for (std::string const &line : lines_of(r.text)) {
    double f = 0, p = 0;
    // A spectrum line is two numbers and no colon, which separates it from the figures in the same
    // text.
    if (std::sscanf(line.c_str(), "%lf  %lf", &f, &p) == 2 && line.find(':') == std::string::npos)
      bins.push_back({f, p});
  }
  // A block of 4096 samples gives 2048 bins, although only 1001 samples came in. At this rate the
  // bins are 1 Hz apart, so bin i must be labelled i.
  ASSERT_EQ(bins.size(), 2048u);
  size_t peak = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    EXPECT_DOUBLE_EQ(bins[i].first, double(i));
    if (bins[i].second > bins[peak].second) peak = i;
  }
  // The input does not hold a whole number of periods, so the peak may fall one bin off.
  EXPECT_NEAR(double(peak), 100, 1);
  EXPECT_NE(r.text.find("Samples read:              1001\n"), std::string::npos);
}

} // namespace
