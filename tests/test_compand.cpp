// The compander transfer function and the compand effect.
#include "chain.h"
#include "effects/compand_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::Samples;
using wyntest::Words;

namespace {

// For amplitudes, hence 20 and not 10: 0.5 is about -6.02 dB, and 1 is 0 dB.
double dB(double v) { return 20 * std::log10(v); }

// Output level in dB of the parsed function at an input level in dB.
double out_dB(vek_compand_transfer_t const &t, double in)
{
  double const level = std::pow(10, in / 20);
  // The transfer function returns a gain, not an output level, so it is multiplied by the input
  // level first. At -40 dB in, a gain of 2 gives about -34 dB out.
  return dB(level * vek_compand_transfer_value(&t, level));
}

// Parses on construction and frees on destruction, so a test that stops at a failed assertion
// leaves nothing behind. The destructor also runs after a refused parse, so freeing must cope with
// that.
struct Transfer {
  vek_compand_transfer_t t{};
  // Declared after t on purpose: members are initialised in this order, so t is zeroed before the
  // parser fills it. With the two exchanged, the zeroing would wipe the parsed curve.
  int ok;
  Transfer(char const *points, char const *gain) : ok(vek_compand_transfer_parse(&t, points, gain)) {}
  ~Transfer() { vek_compand_transfer_free(&t); }
};

// ------------------------------------------------------------ transfer function

struct CurveCase {
  char const *points;
  char const *gain;
  // Pairs of input level and expected output level, with the post-processing gain already
  // included.
  std::vector<std::pair<double, double>> in_out; // dB
  double tolerance;                              // dB
};

class Curve : public testing::TestWithParam<CurveCase> {};

TEST_P(Curve, OutputLevels)
{
  CurveCase const &c = GetParam();
  Transfer f(c.points, c.gain);
  // Stops here when parsing fails, since the curve would hold no usable entries.
  ASSERT_EQ(f.ok, 1);
  for (auto [in, out] : c.in_out) EXPECT_NEAR(out_dB(f.t, in), out, c.tolerance) << "at " << in << " dB";
}

// An odd number of values makes the first one a point with output equal to input, and a final
// point 0,0 is implied. "6:-70,-60,-20" is thus (-70,-70), (-60,-20), (0,0). At -65 the line gives
// -45, and the gain of -5 makes it -50. At -40 it is -20 + 20/3 = -13.33, less 5 gives -18.33.
INSTANTIATE_TEST_SUITE_P(
    Table, Curve,
    testing::Values(
        // Knee 6 dB: constant gain below -76 dB, straight lines away from the
        // corners, the corner at -70 dB rounded.
        CurveCase{"6:-70,-60,-20", "-5", {{-100, -105}, {-65, -50}, {-40, -18.333333}, {0, -5}}, 1e-4},
        CurveCase{"6:-70,-60,-20", "-5", {{-70, -71.34}}, 0.01},
        // The point at -80 dB lies on the line and is dropped.
        CurveCase{"-80,-80,-40,-40,0,-20", nullptr, {{-90, -90}, {-60, -60}, {-20, -30}, {0, -20}}, 1e-4},
        // All collinear: gain 1 everywhere; other spellings of minus infinity
        // mean the same floor.
        CurveCase{"-inf,-inf,-40,-40,-10,-10", nullptr, {{-150, -150}, {-40, -40}, {-3, -3}}, 1e-9},
        CurveCase{"-INF,-INF,0,0", nullptr, {{-120, -120}, {-1, -1}}, 1e-9},
        // A single value is a point whose output equals its input.
        CurveCase{"-60", nullptr, {{-80, -80}, {-30, -30}}, 1e-9},
        // Without a knee the corner is rounded over 0.01 dB only.
        CurveCase{"-40,-40,0,-20", nullptr, {{-40.02, -40.02}, {-39.98, -39.99}, {-10, -25}}, 1e-6},
        // The post-processing gain moves the whole curve.
        CurveCase{"-inf,-inf,0,0", "-6", {{-50, -56}, {0, -6}}, 1e-9}));

TEST(Curve, EntriesOfTheKneeCase)
{
  Transfer f("6:-70,-60,-20", "-5");
  ASSERT_EQ(f.ok, 1);
  // Entries hold natural logarithms, and 20 / ln 10, about 8.686, turns them into dB.
  double const to_dB = 20 / std::log(10.0);
  // The rounding starts one knee width below the first corner: -70 - 6 = -76.
  EXPECT_NEAR(f.t.segments[1].x * to_dB, -76, 1e-9);
  // The y of an entry is the gain, output minus input, so it reads -5 here and not -81.
  EXPECT_NEAR(f.t.segments[1].y * to_dB, -5, 1e-9);
  // These two fields are plain amplitudes, unlike the logarithmic entries, hence dB() instead of
  // the factor.
  EXPECT_NEAR(dB(f.t.lowest_level), -76, 1e-9);
  EXPECT_NEAR(dB(f.t.lowest_gain), -5, 1e-9);
  // Points at even entries; the last at 0 dB with gain -5 dB, the odd entry
  // before it (0, -5).
  EXPECT_EQ(f.t.segments[6].x, 0);
  EXPECT_NEAR(f.t.segments[6].y * to_dB, -5, 1e-9);
  EXPECT_EQ(f.t.segments[5].x, 0);
  EXPECT_NEAR(f.t.segments[5].y * to_dB, -5, 1e-9);
  EXPECT_DOUBLE_EQ(f.t.knee_dB, 6);
  EXPECT_DOUBLE_EQ(f.t.gain_dB, -5);
}

// When all points lie on one line no corner is left, and the first rounded entry keeps its zeros.
// The level and gain derived from it are exp(0) = 1, so the lowest gain covers everything up to
// full scale.
TEST(Curve, AllCollinearLeavesEntryOneAtZero)
{
  Transfer f("-inf,-inf,-40,-40,-10,-10", nullptr);
  ASSERT_EQ(f.ok, 1);
  EXPECT_EQ(f.t.segments[1].x, 0);
  EXPECT_EQ(f.t.lowest_level, 1);
  EXPECT_EQ(f.t.lowest_gain, 1);
  // The width used when the text has no knee prefix.
  EXPECT_DOUBLE_EQ(f.t.knee_dB, 0.01);
}

TEST(Curve, LevelsAboveFullScaleStopAtTheLastPoint)
{
  Transfer f("-40,-40,0,-20", nullptr);
  ASSERT_EQ(f.ok, 1);
  // Level 4 is about 12 dB above full scale. The gain is that of the last point, output -20 minus
  // input 0, instead of the line being carried on.
  EXPECT_NEAR(dB(vek_compand_transfer_value(&f.t, 4)), -20, 1e-9);
}

struct BadCurve {
  char const *points;
  char const *gain;
  char const *message;
};

class BadCurves : public testing::TestWithParam<BadCurve> {};

TEST_P(BadCurves, Refused)
{
  BadCurve const &c = GetParam();
  MessageCapture cap;
  Transfer f(c.points, c.gain);
  EXPECT_EQ(f.ok, 0);
  // Must come before back(), which is undefined on an empty list.
  ASSERT_FALSE(cap.messages().empty());
  // The last message has to match in full, so a longer or differently worded text fails.
  EXPECT_EQ(cap.messages().back().text, c.message);
  EXPECT_EQ(cap.messages().back().source, "..\\src\\compandt");
}

char const syntax[] = "syntax error trying to read transfer function value";
// Shared with the option tests below, where the same refusal comes through the effect.
char const above[] = "transfer function values are relative to maximum volume so can't exceed 0dB";
char const order[] = "transfer function input values must be strictly increasing";
char const gain_range[] = "parameter `gain_dB' must be between -1000 and 1000";
char const knee_range[] = "parameter `knee_dB' must be between 0.01 and 1000";

// Equal inputs are refused as well as falling ones. The limit of 0 dB holds for outputs too, as in
// "-60,-20,-30,5", and for the lone "1". A comma at the end leaves an empty value, which is a
// syntax error, as is text after a number.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCurves,
    testing::Values(BadCurve{"-60,-60,-60,-40", nullptr, order}, BadCurve{"-40,-30,-50,-20", nullptr, order},
                    BadCurve{"1", nullptr, above}, BadCurve{"-60,-20,-30,5", nullptr, above},
                    BadCurve{"-60,-20,", nullptr, syntax}, BadCurve{"-60,x", nullptr, syntax},
                    BadCurve{"-60,-20 3", nullptr, syntax}, BadCurve{"", nullptr, syntax},
                    BadCurve{"nan", nullptr, syntax},
                    BadCurve{"-60,-20", "loud", "syntax error trying to read post-processing gain value"},
                    BadCurve{"-60,-20", "3 4", "syntax error trying to read post-processing gain value"},
                    // Gains and knees that would turn the whole curve into NaN.
                    BadCurve{"-60,-20", "nan", gain_range}, BadCurve{"-60,-20", "inf", gain_range},
                    BadCurve{"-60,-20", "-inf", gain_range}, BadCurve{"-60,-20", "1e308", gain_range},
                    BadCurve{"-60,-20", "1001", gain_range}, BadCurve{"inf:-60,-20", nullptr, knee_range},
                    BadCurve{"nan:-60,-20", nullptr, knee_range},
                    BadCurve{"1e308:-60,-20", nullptr, knee_range}));

// Extreme values the checks still let through give a curve of finite gains.
TEST(Curve, ExtremeAcceptedValuesStayFinite)
{
  struct Extreme {
    char const *points, *gain;
  };
  // The limits themselves, a knee of 1000 and gains of 1000 and -1000, are accepted. The other
  // rows put points extremely far from or close to 0 dB, where differences and slopes become huge
  // or tiny.
  for (Extreme c : {Extreme{"1000:-60,-20", "1000"}, Extreme{"-1e300,-1e300,-1e299,0", "-1000"},
                    Extreme{"-1e308,0,0,-1e308", nullptr}, Extreme{"-inf:-60,-20", "-1000"},
                    Extreme{"-1e-300,-1e-300", "1000"}}) {
    MessageCapture cap;
    Transfer f(c.points, c.gain);
    ASSERT_EQ(f.ok, 1) << c.points;
    // From silence, whose logarithm is minus infinity, through very small levels to one above full
    // scale.
    for (double level : {0.0, 1e-300, 1e-10, 0.001, 0.5, 1.0, 4.0}) {
      double const g = vek_compand_transfer_value(&f.t, level);
      EXPECT_FALSE(std::isnan(g)) << c.points << " at " << level;
    }
  }
}

TEST(CurvePlot, GnuplotAndOctaveScripts)
{
  Transfer f("6:-70,-60,-20", "-5");
  ASSERT_EQ(f.ok, 1);
  // googletest allows one stdout capture at a time, so each has to be collected before the next
  // begins.
  testing::internal::CaptureStdout();
  EXPECT_EQ(vek_compand_transfer_plot(&f.t, WYN_PLOT_GNUPLOT), 0);
  std::string const gp = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the very start, so this checks the opening lines.
  EXPECT_EQ(gp.rfind("# gnuplot file\nset title 'Wyn effect: compand'\n", 0), 0u);
  // -99.5 lies below the knee, where the gain is the constant -5.
  EXPECT_NE(gp.find("\n-99.5 -104.5\n"), std::string::npos);
  EXPECT_NE(gp.find("\n0 -5\ne\npause -1 'Hit return to continue'\n"), std::string::npos);
  // Seven opening lines, 200 points and two closing lines. The points run from -99.5 to 0 in steps
  // of 0.5 dB.
  EXPECT_EQ(std::count(gp.begin(), gp.end(), '\n'), 7 + 200 + 2);

  testing::internal::CaptureStdout();
  EXPECT_EQ(vek_compand_transfer_plot(&f.t, WYN_PLOT_OCTAVE), 0);
  std::string const oc = testing::internal::GetCapturedStdout();
  EXPECT_EQ(oc.rfind("% GNU Octave file (may also work with MATLAB(R) )\nin=linspace(-99.5,0,200);\nout=[", 0), 0u);
  EXPECT_NE(oc.find(" -5 ];\nplot(in,out)\n"), std::string::npos);

  testing::internal::CaptureStdout();
  // A return of 1 means that nothing was plotted, and nothing may be printed either.
  EXPECT_EQ(vek_compand_transfer_plot(&f.t, WYN_PLOT_OFF), 1);
  EXPECT_EQ(vek_compand_transfer_plot(&f.t, WYN_PLOT_DATA), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ------------------------------------------------------------ options

using wyntest::OptionCase;

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, Refused)
{
  wyntest::expect_refused(GetParam());
}

// Only the beginning of the usage text.
char const usage[] = "usage: attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1";

// After the name come times, points, gain, initial volume and delay, in that order and at most
// five words. Times go in pairs, so 1 or 3 of them are refused. Curve errors reach the user
// through the effect with the same messages as from the parser alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(
        OptionCase{{"compand"}, usage}, OptionCase{{"compand", "0.3,0.8"}, usage},
        OptionCase{{"compand", "0.3,0.8", "-60", "0", "0", "0", "extra"}, usage},
        OptionCase{{"compand", "0.3,0.8,0.1", "-60"}, "there must be an even number of attack/decay parameters"},
        OptionCase{{"compand", "0.3", "-60"}, "there must be an even number of attack/decay parameters"},
        OptionCase{{"compand", "0.3,x", "-60"}, "syntax error trying to read attack/decay time"},
        OptionCase{{"compand", ",0.3", "-60"}, "syntax error trying to read attack/decay time"},
        OptionCase{{"compand", "-1,0.3", "-60"}, "attack & decay times can't be less than 0 seconds"},
        OptionCase{{"compand", "inf,0.3", "-60"}, "syntax error trying to read attack/decay time"},
        OptionCase{{"compand", "0.3,nan", "-60"}, "syntax error trying to read attack/decay time"},
        OptionCase{{"compand", "0.3,0.8", "-60,-20", "inf"}, "parameter `gain_dB' must be between -1000 and 1000"},
        OptionCase{{"compand", "0.3,0.8", "inf:-60,-20"}, "parameter `knee_dB' must be between 0.01 and 1000"},
        OptionCase{{"compand", "0.3,0.8", "1"}, above},
        OptionCase{{"compand", "0.3,0.8", "-60", "0", "x"}, "syntax error trying to read initial volume"},
        OptionCase{{"compand", "0.3,0.8", "-60", "0", "3"}, "initial volume is relative to maximum volume so can't exceed 0dB"},
        OptionCase{{"compand", "0.3,0.8", "-60", "0", "-20", "soon"}, "syntax error trying to read delay value"},
        OptionCase{{"compand", "0.3,0.8", "-60", "0", "-20", "-1"}, "delay can't be less than 0 seconds"}));

TEST(Options, TrailingEmptyPairsKeepZeroTimes)
{
  // Three commas: two pairs; the second has no items left and stays at 0, 0.
  auto r = wyntest::run_effects({{"compand", "0.3,0.8,,", "-inf,-inf,0,0"}}, Samples(8, 1000),
                                {.rate = 8000, .channels = 2, .length = wyntest::input_length});
  EXPECT_EQ(r.add, 0);
  // A flat curve has gain 1 whatever the envelope does, so the samples pass unchanged. What counts
  // is that the text is accepted as pairs for both channels.
  EXPECT_EQ(r.out, Samples(8, 1000));
}

// ------------------------------------------------------------ envelope

// With out = in / 2 dB (points -100 -> -50, 0 -> 0) the gain is v^-1/2 for an
// envelope v between -99 and 0 dB, so the envelope can be read back from
// every output sample and compared with the recurrence computed here.
struct EnvelopeCase {
  double attack, decay;
  char const *initial; // dB, or nullptr
  // Small buffers split the run into many calls, so the envelope has to be carried over between
  // them.
  size_t buffer, chunk;
};

class Envelope : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, FollowsStepsWithTheTimeConstants)
{
  EnvelopeCase const &c = GetParam();
  double const rate = 8000;
  Samples in;
  // The sign alternates while the magnitude stays, so an envelope that followed the signed value
  // would fail. The number is 0.05 * 2^31.
  for (int i = 0; i < 3000; ++i) in.push_back(i % 2 ? -107374182 : 107374182); // 0.05
  // The drop makes the second half use the decay time once the envelope has settled above 0.01.
  for (int i = 0; i < 3000; ++i) in.push_back(21474836);                         // 0.01
  // std::to_string writes six decimals, enough for 0.00012; a time finer than a microsecond would
  // be altered here.
  Words words{"compand", std::to_string(c.attack) + "," + std::to_string(c.decay), "-100,-50,0,0"};
  // Words are read by position, so a gain of 0 has to fill its place before the initial volume.
  if (c.initial) words.insert(words.end(), {"0", c.initial});
  auto r = wyntest::run_effects({words}, in,
                                {.rate = rate,
                                 .channels = 1,
                                 .precision = 32,
                                 .length = wyntest::input_length,
                                 .buffer = c.buffer,
                                 .chunk = c.chunk});
  ASSERT_EQ(r.add, 0);
  // The loop below reads both lists by the same index.
  ASSERT_EQ(r.out.size(), in.size());

  // The share of the distance to the target covered in one sample. For 0.01 s at 8000 Hz it is 1 -
  // exp(-1/80), about 0.0124, which covers some 63% of a step after 80 samples. Times up to one
  // sample period give 1, an immediate jump, which also avoids dividing by zero.
  auto coefficient = [rate](double t) { return t > 1 / rate ? 1 - std::exp(-1 / (t * rate)) : 1.0; };
  double const a = coefficient(c.attack), d = coefficient(c.decay);
  // Without an initial volume the envelope starts at full scale; "-40" starts it at 0.01.
  double v = c.initial ? std::pow(10, std::atof(c.initial) / 20) : 1;
  for (size_t i = 0; i < in.size(); ++i) {
    double const e = std::fabs(double(in[i])) / 2147483648.0;
    // Attack applies while the level is above the envelope, decay otherwise. The update precedes
    // the gain, so a sample already influences its own gain.
    v += (e - v) * (e > v ? a : d);
    // The gain is 1 / sqrt(v), for example 10 at v = 0.01. The product is held to the sample
    // range, as in the effect.
    double const expected = std::clamp(double(in[i]) / std::sqrt(v), -2147483648.0, 2147483647.0);
    // One unit allows for rounding, the relative part for small errors in the computed gain.
    ASSERT_NEAR(r.out[i], expected, 1 + std::fabs(expected) * 2e-4) << "sample " << i;
  }
}

// The initial levels lie above and below the input, so the start exercises decay in some rows and
// attack in others.
INSTANTIATE_TEST_SUITE_P(
    Table, Envelope,
    testing::Values(EnvelopeCase{0.3, 0.8, nullptr, 8192, 0}, EnvelopeCase{0.3, 0.8, "-20", 16, 0},
                    EnvelopeCase{0.01, 0.05, "-40", 8192, 7},
                    // Not above one sample period: the envelope jumps at once.
                    EnvelopeCase{0, 0.05, "-40", 64, 0}, EnvelopeCase{0.0001, 0.00012, "-60", 8192, 0}));

TEST(Envelope, OnePairLinksTheChannelsTwoPairsDoNot)
{
  // Instant envelopes: the gain follows the current level (out = in / 2 dB).
  Samples in = wyntest::interleave({Samples(4, 1073741824), Samples(4, 2147484)}); // 0.5, 0.001
  // With one pair a single envelope serves both channels and takes the louder level, 0.5, so the
  // balance between them is kept.
  auto linked =
      wyntest::run_effects({{"compand", "0,0", "-100,-50,0,0"}}, in,
                           {.rate = 8000, .channels = 2, .length = wyntest::input_length});
  // With two pairs each channel has its own envelope.
  auto separate =
      wyntest::run_effects({{"compand", "0,0,0,0", "-100,-50,0,0"}}, in,
                           {.rate = 8000, .channels = 2, .length = wyntest::input_length});
  ASSERT_EQ(linked.out.size(), in.size());
  ASSERT_EQ(separate.out.size(), in.size());
  // Half of full scale gives a gain of about 1.41, a thousandth about 31.6.
  double const g_loud = 1 / std::sqrt(0.5), g_quiet = 1 / std::sqrt(2147484 / 2147483648.0);
  for (size_t i = 0; i < in.size(); i += 2) {
    EXPECT_NEAR(linked.out[i], 1073741824 * g_loud, 2e4);
    // The quiet channel gets the loud channel's gain here, about 3.0 million, against about 68
    // million with its own envelope below.
    EXPECT_NEAR(linked.out[i + 1], 2147484 * g_loud, 1e2);
    EXPECT_NEAR(separate.out[i], 1073741824 * g_loud, 2e4);
    EXPECT_NEAR(separate.out[i + 1], 2147484 * g_quiet, 1e3);
  }
}

// One pair may serve all channels, but once there are several, every channel needs its own. Here
// the third would have none, and spare pairs are accepted.
TEST(Envelope, TooFewPairsForTheChannelsAreRefused)
{
  MessageCapture cap;
  auto r = wyntest::run_effects({{"compand", "0,0,0,0", "-60"}}, Samples(9, 0),
                                {.rate = 8000, .channels = 3, .length = wyntest::input_length});
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains("2 attack/decay pairs cannot serve 3 channels"));
  // More pairs than channels is fine.
  auto more = wyntest::run_effects({{"compand", "0,0,0,0,0,0", "-60"}}, Samples(4, 0),
                                   {.rate = 8000, .channels = 2, .length = wyntest::input_length});
  EXPECT_EQ(more.add, 0);
}

// ------------------------------------------------------------ delay line

Samples ramp(size_t n, int channels)
{
  Samples s;
  // The size grows by 1000 per frame and the channels after the first are negative, so a shift or
  // a swap of channels shows: 1000, -1000, 2000, -2000. The arithmetic is unsigned, and the cast
  // to a signed sample brings the minus sign back.
  for (size_t i = 0; i < n; ++i) s.push_back(wyn_sample_t((i / channels + 1) * 1000 * (i % channels ? -1 : 1)));
  return s;
}

struct DelayCase {
  double rate;
  char const *delay;
  size_t samples;
  size_t buffer;
  size_t shift; // samples the output lags behind, 0 = no delay line
};

class Delay : public testing::TestWithParam<DelayCase> {};

// With a flat curve the delay line only shifts the audio: the held samples
// come out of the drain and nothing is lost or repeated.
TEST_P(Delay, ShiftsAndDrains)
{
  DelayCase const &c = GetParam();
  Samples in = ramp(c.samples, 2);
  // The gain and initial volume are 0 only to reach the delay, which is the last word. The flat
  // curve leaves the values untouched.
  auto r = wyntest::run_effects({{"compand", "0,0", "-inf,-inf,0,0", "0", "0", c.delay}}, in,
                                {.rate = c.rate,
                                 .channels = 2,
                                 .precision = 32,
                                 .length = wyntest::input_length,
                                 .buffer = c.buffer});
  ASSERT_EQ(r.add, 0);
  EXPECT_EQ(r.flow, 0);
  // Compares length and order too, so samples left in the line, repeated, or preceded by silence
  // would fail.
  EXPECT_EQ(r.out, in);
}

// 0.01 s at 8000 Hz is 80 frames, or 160 samples for two channels. 0.00005 s is 0.4 of a frame and
// rounds down to no line. 0.015 s at 100 Hz is 1.5 frames, cut to one frame of 2 samples.
INSTANTIATE_TEST_SUITE_P(
    Table, Delay,
    testing::Values(DelayCase{8000, "0.01", 1000, 8192, 160}, DelayCase{8000, "0.01", 1000, 16, 160},
                    // Shorter than the line: everything comes from the drain.
                    DelayCase{8000, "0.01", 100, 8192, 160}, DelayCase{8000, "0.01", 100, 16, 160},
                    // Shorter than a frame: no delay line at all.
                    DelayCase{8000, "0.00005", 50, 8192, 0},
                    // 1.5 frames: whole frames only, so left stays left.
                    DelayCase{100, "0.015", 40, 8, 2}));

TEST(Delay, TheFirstOutputsWaitForTheLine)
{
  // Driven directly to see what each call produces: 160 samples held.
  wyn_effect_t *e = wyntest::make_effect({"compand", "0,0", "-inf,-inf,0,0", "0", "0", "0.01"});
  ASSERT_NE(e, nullptr);
  // No chain is used, so the fields a chain would fill are set by hand. The effect keeps a pointer
  // to this record, which must outlive its use.
  wyn_effects_globals_t eg{WYN_PLOT_OFF, wyn_get_globals()};
  e->effects_globals = &eg;
  e->in_signal = e->out_signal = {8000, 2, 32, 0, nullptr};
  // Start needs the rate and channel count to size the line, so the signals are set first.
  ASSERT_EQ(e->handler.start(e), 0);
  Samples in = ramp(200, 2), out(200);
  size_t isamp = 200, osamp = 200;
  ASSERT_EQ(e->handler.flow(e, in.data(), out.data(), &isamp, &osamp), 0);
  EXPECT_EQ(isamp, 200u);
  // All 200 samples are taken in, but 160 stay in the line, so 40 come out, the oldest first.
  ASSERT_EQ(osamp, 40u);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 40), Samples(in.begin(), in.begin() + 40));
  osamp = 100;
  // The drain gives as much as was asked for and reports success because 60 samples remain.
  EXPECT_EQ(e->handler.drain(e, out.data(), &osamp), 0);
  EXPECT_EQ(osamp, 100u);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 100), Samples(in.begin() + 40, in.begin() + 140));
  osamp = 200;
  // Failure from a drain marks the end of the audio, not an error: the last 60 samples arrive with
  // it.
  EXPECT_EQ(e->handler.drain(e, out.data(), &osamp), WYN_FAILURE);
  EXPECT_EQ(osamp, 60u);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 60), Samples(in.begin() + 140, in.end()));
  e->handler.stop(e);
  e->handler.release(e);
  // The private data is reached through the effect record, so it goes before the record.
  std::free(e->private_data);
  std::free(e);
}

TEST(Clipping, GainAboveFullScaleSaturatesAndCountsInFlowAndDrain)
{
  Samples in{2000000000, -2000000000, 1000, -1000};
  auto flat = wyntest::run_effects({{"compand", "0,0", "-inf,-inf,0,0", "6"}}, in,
                                   {.rate = 8000, .channels = 1, .length = wyntest::input_length});
  double const g = std::pow(10, 6 / 20.0);
  // 6 dB is a factor of about 1.995, which takes 2000000000 beyond the range but 1000 only to
  // 1995.26. The cast cuts this to 1995, the same as rounding would give.
  EXPECT_EQ(flat.out, (Samples{WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, wyn_sample_t(1000 * g), wyn_sample_t(-1000 * g)}));
  // One clip for each of the two large samples.
  EXPECT_EQ(flat.clips, 2u);
  // Through a line longer than the input every sample comes from the drain.
  auto delayed =
      wyntest::run_effects({{"compand", "0,0", "-inf,-inf,0,0", "6", "0", "1"}}, in,
                           {.rate = 8000, .channels = 1, .length = wyntest::input_length});
  EXPECT_EQ(delayed.out, flat.out);
  EXPECT_EQ(delayed.clips, 2u);
}

// A delay line too long to allocate is refused at start with the limit,
// never left to end the process.
TEST(Delay, TooLongIsRefusedAtStart)
{
  struct Case {
    char const *delay;
    char const *message;
  };
  // The limit follows from the signal: 2^30 bytes over 44100 frames of 2 channels with 4 bytes
  // each is 3043.49 s.
  for (Case c : {Case{"100000", "delay of 100000 seconds is too long: the delay line holds at most "
                                 "3043.49 seconds (1 GiB)"},
                 Case{"inf", "delay of inf seconds is too long"}}) {
    MessageCapture cap;
    auto r = wyntest::run_effects({{"compand", "0,0", "-inf,-inf,0,0", "0", "0", c.delay}},
                                  Samples(4, 0),
                                  {.rate = 44100, .channels = 2, .length = wyntest::input_length});
    // The text itself is accepted, even "inf". Only at start are the rate and channel count known,
    // and with them the size of the line.
    EXPECT_EQ(r.options, 0) << c.delay;
    EXPECT_EQ(r.add, WYN_FAILURE) << c.delay;
    EXPECT_TRUE(cap.contains(c.message)) << c.delay;
  }
}

// A curve whose gain at the lowest levels overflows to infinity (10000 dB
// at -10000 dB in): silence times that gain has no value, and gives
// silence, counted as clips.
TEST(Clipping, AnInfiniteGainOnSilenceGivesSilence)
{
  // The point gives 0 dB out for -10000 dB in, a gain of 10^500, beyond the largest double. Zero
  // times infinity is NaN, which must not reach the conversion to an integer sample.
  auto r = wyntest::run_effects({{"compand", "0,0", "-10000,0"}}, Samples(6, 0),
                                {.rate = 8000, .channels = 1, .length = wyntest::input_length});
  EXPECT_EQ(r.add, 0);
  EXPECT_EQ(r.out, Samples(6, 0));
  // Each of the six samples counts, though the output looks like plain silence.
  EXPECT_EQ(r.clips, 6u);
}

TEST(Plot, PrintsTheCurveAndRefusesToRun)
{
  // This setting is global to the process, so it is put back below, ahead of the checks, to keep
  // later tests from plotting.
  wyn_get_effects_globals()->plot = WYN_PLOT_GNUPLOT;
  testing::internal::CaptureStdout();
  auto r = wyntest::run_effects({{"compand", "0.3,0.8", "6:-70,-60,-20", "-5"}}, Samples(4, 0),
                                {.length = wyntest::input_length});
  std::string const script = testing::internal::GetCapturedStdout();
  wyn_get_effects_globals()->plot = WYN_PLOT_OFF;
  // After printing, start fails on purpose so that no audio is processed.
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_NE(script.find("plot '-' with lines\n"), std::string::npos);
}

} // namespace
