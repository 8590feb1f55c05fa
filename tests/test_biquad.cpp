// The biquad filter family: options, designs against an independent
// computation, the flow's rounding and clipping, plots and refused designs.
#include "chain.h"
#include "effects/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

// ---------------------------------------------------------------- fixtures

// A sine of amplitude amp (in sample units) at freq Hz on every channel,
// channel c shifted by c quarter turns.
wyntest::Samples quarter_turn_sines(double freq, double rate, double amp, unsigned channels,
                                    size_t frames)
{
  // Samples are interleaved frame by frame: channel 0, channel 1, then the next frame. Channel 1
  // starts a quarter turn ahead, so a filter that mixed up the channels or shared history between
  // them would give a wrong gain or phase. lround keeps the error of each sample to half a unit,
  // which is nothing against the amplitudes of 1e8 and more used here.
  wyntest::Samples v;
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c)
      v.push_back(static_cast<wyn_sample_t>(
          std::lround(amp * std::sin(2 * M_PI * freq * f / rate + c * M_PI / 2))));
  return v;
}

// The gain pointer is passed on as it is, so the caller's double must outlive the signal; the
// tests read it after the add to see what the effect did to the shared multiplier. The length is
// given as unknown.
wyn_signal_info_t signal_at(double rate, unsigned channels, double *gain = nullptr)
{
  return {rate, channels, 32, WYN_LENGTH_UNKNOWN, gain};
}

// Runs a sine through the effect given by words; returns the output, or an
// empty vector when the effect was refused. *add_result tells whether the
// effect joined the chain (it may decline with "no effect").
std::vector<wyn_sample_t> run_sine(std::vector<std::string> const &words, double rate,
                                   unsigned channels, double freq, double amp, size_t frames,
                                   int *add_result = nullptr, double *gain = nullptr) {
  // The chain takes its gain pointer from the setup. With the default nullptr a boosting effect
  // has no multiplier to lower.
  wyntest::ChainResult r =
      wyntest::run_chain(words, quarter_turn_sines(freq, rate, amp, channels, frames),
                         {.rate = rate, .channels = channels, .gain = gain});
  EXPECT_EQ(r.options, 0);
  // The result is stored before the check that the chain ran, so a caller learns of a refusal as
  // well.
  if (add_result) *add_result = r.add;
  // The flow result is checked only when the chain ran. After a refused effect the caller must
  // notice the empty output, which is why the tests compare its size before they measure or index
  // it.
  if (r.ran()) {
    EXPECT_EQ(r.flow, 0);
  }
  return r.out;
}

// Passes the request to the Python script through a temporary file on its standard input and
// returns what the script printed. The directory object must live until the command has ended,
// since the command reads the file inside it.
std::string reference(std::string const &request) {
  wyntest::TempDir dir;
  std::string in = dir.path("request.txt");
  std::FILE *f = std::fopen(in.c_str(), "w");
  std::fputs(request.c_str(), f);
  // Closing flushes the buffered text; without it the script could read an empty request.
  std::fclose(f);
  std::string out;
  // The std::string around the interpreter makes the + operators work. The source directory is
  // joined to its neighbours as adjacent literals, so that macro must expand to a string literal.
  int rc = wyntest::run(std::string(WYN_TEST_PYTHON) + " " WYN_TEST_SOURCE_DIR
                        "/tests/biquad_reference.py < " + in, &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Gain (dB) and phase (degrees) of channel c of a sine response, by a least
// squares fit of sine and cosine over the second half (the first half lets
// the filter settle).
void measure(std::vector<wyn_sample_t> const &y, unsigned channels, unsigned c, double freq,
             double rate, double amp, double *db, double *deg) {
  // The size is in samples over all channels, so it is divided to get frames. The frequency must
  // lie strictly between 0 and half the rate: at either end sine and cosine are no longer
  // independent and the determinant below goes to zero.
  size_t frames = y.size() / channels;
  // These are the sums of the normal equations for v = a * sin(ph) + b * cos(ph): three products
  // of the basis with itself and two of the output with the basis.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t n = frames / 2; n < frames; ++n) {
    // The phase counts from frame 0, not from the start of the window, and has the same quarter
    // turn per channel as the input. The measured angle is therefore relative to that channel's
    // own input.
    double ph = 2 * M_PI * freq * n / rate + c * M_PI / 2;
    double s = std::sin(ph), k = std::cos(ph), v = y[n * channels + c];
    ss += s * s;
    cc += k * k;
    sc += s * k;
    ys += v * s;
    yc += v * k;
  }
  // Solves the two equations by Cramer's rule. The fit equals R * sin(ph + d) with R = hypot(a, b)
  // and d = atan2(b, a): an output equal to the input has a = amp and b = 0, giving 0 dB and 0
  // degrees, while a = 0 and b = amp gives a lead of 90 degrees.
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  *db = 20 * std::log10(std::hypot(a, b) / amp);
  *deg = std::atan2(b, a) * 180 / M_PI;
}

// ---------------------------------------------------------- responses

struct response_case {
  std::vector<std::string> words; // the effect and its options
  double rate;
  std::string reference;          // kind fc width unit gain, or raw and six coefficients
  // Each frequency gets a run of its own and must stay below half of the rate.
  std::vector<double> freqs;
};

// GoogleTest prints the parameter of a failing case with this operator, for instance "lowpass 1000
// @44100", instead of a dump of bytes.
std::ostream &operator<<(std::ostream &os, response_case const &c) {
  for (auto const &w : c.words) os << w << ' ';
  return os << "@" << c.rate;
}

class BiquadResponse : public testing::TestWithParam<response_case> {};

// Stepped sines through the effect in a stereo chain match the response of
// the same design computed by an independent script.
TEST_P(BiquadResponse, MatchesReference) {
  response_case const &t = GetParam();
  std::ostringstream req;
  // Seventeen significant digits carry any double to the script without loss. The first case of
  // the table sends "lowpass 1000 0.70710678118654757 q 0 44100 50,300,1000,2500,9000".
  req.precision(17);
  req << t.reference << ' ' << t.rate << ' ';
  for (size_t i = 0; i < t.freqs.size(); ++i) req << (i ? "," : "") << t.freqs[i];
  req << '\n';
  // The answer is read as items separated by white space, one per frequency in the order of the
  // request, so the loop below must walk the frequencies in that same order.
  std::istringstream ref(reference(req.str()));
  // This leaves about 26 dB of room below the 32-bit limit for designs that boost, and an output
  // at -40 dB still has an amplitude of 1e6, where rounding to whole samples does not disturb a
  // tolerance of 0.01 dB.
  double const amp = 1e8;
  for (double f : t.freqs) {
    std::string item;
    ASSERT_TRUE(ref >> item) << "no reference for " << f;
    // An item has the form dB:degrees. stod stops at the colon, so the first call reads the gain,
    // and the second starts just after the colon.
    double want_db = std::stod(item), want_deg = std::stod(item.substr(item.find(':') + 1));
    // One second of audio: the frame count equals the rate, and measure uses the last half second.
    auto y = run_sine(t.words, t.rate, 2, f, amp, static_cast<size_t>(t.rate));
    ASSERT_EQ(y.size(), 2 * static_cast<size_t>(t.rate)) << f;
    for (unsigned c = 0; c < 2; ++c) {
      double db, deg;
      measure(y, 2, c, f, t.rate, amp, &db, &deg);
      EXPECT_NEAR(db, want_db, 0.01) << f << " Hz, channel " << c;
      // The phase of a strongly damped output is not compared, because a small absolute error
      // there turns into a large angle.
      if (want_db > -40) {
        // Angles that differ by whole turns are the same. A measured 179.9 against a wanted -179.9
        // differs by 359.8, which remainder turns into -0.2, within the tolerance.
        double d = std::remainder(deg - want_deg, 360.0);
        EXPECT_NEAR(d, 0, 0.5) << f << " Hz, channel " << c << ": " << deg << " vs " << want_deg;
      }
    }
  }
}

// The highest entry needs a rate above 18000 Hz, so the case at 8000 Hz lists its own frequencies.
std::vector<double> const sweep = {50, 300, 1000, 2500, 9000};

// The reference text spells out in plain units what the words abbreviate or leave to a default:
// "0.5k" becomes 500 h, and "bass 6" becomes 100 Hz with slope 0.5. The bandreject case tests 800
// Hz in place of 1000 Hz, its own centre, where the response is zero and has no finite value in
// dB.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, BiquadResponse,
    testing::Values(
        response_case{{"lowpass", "1000"}, 44100, "lowpass 1000 0.70710678118654757 q 0", sweep},
        response_case{{"lowpass", "-2", "2k", "0.5o"}, 48000, "lowpass 2000 0.5 o 0", sweep},
        response_case{{"lowpass", "-1", "800"}, 44100, "lowpass1 800 0 h 0", sweep},
        response_case{{"highpass", "500", "2q"}, 44100, "highpass 500 2 q 0", sweep},
        response_case{{"highpass", "-1", "300"}, 22050, "highpass1 300 0 h 0", {50, 300, 3000}},
        response_case{{"bandpass", "1000", "200h"}, 44100, "bandpass_peak 1000 200 h 0", sweep},
        response_case{{"bandpass", "-c", "1500", "2q"}, 44100, "bandpass_skirt 1500 2 q 0", sweep},
        response_case{{"bandpass", "3000", "500b"}, 44100, "bandpass_peak 3000 500 b 0", sweep},
        response_case{{"bandreject", "1000", "1o"}, 44100, "notch 1000 1 o 0",
                      {50, 300, 800, 2500, 9000}},
        response_case{{"allpass", "1000", "0.5k"}, 44100, "allpass 1000 500 h 0", sweep},
        response_case{{"allpass", "-1", "700"}, 44100, "allpass1 700 0 h 0", sweep},
        response_case{{"allpass", "-2", "700"}, 44100, "allpass2 700 0 h 0", sweep},
        response_case{{"equalizer", "1000", "1q", "6"}, 44100, "peaking 1000 1 q 6", sweep},
        response_case{{"equalizer", "4000", "2o", "-10"}, 48000, "peaking 4000 2 o -10", sweep},
        response_case{{"bass", "6"}, 44100, "lowshelf 100 0.5 s 6", sweep},
        response_case{{"bass", "-4", "250", "1q"}, 44100, "lowshelf 250 1 q -4", sweep},
        response_case{{"treble", "-6"}, 44100, "highshelf 3000 0.5 s -6", sweep},
        response_case{{"treble", "3", "5000", "300h"}, 48000, "highshelf 5000 300 h 3", sweep},
        response_case{{"band", "1000"}, 44100, "band 1000 0 h 0", sweep},
        response_case{{"band", "-n", "2000", "1o"}, 44100, "band_noise 2000 1 o 0", sweep},
        response_case{{"band", "1500", "3q"}, 44100, "band 1500 3 q 0", sweep},
        response_case{{"deemph"}, 44100, "deemph 0 0 s 0", sweep},
        response_case{{"deemph"}, 48000, "deemph 0 0 s 0", sweep},
        response_case{{"riaa"}, 44100, "riaa 0 0 h 0", sweep},
        response_case{{"riaa"}, 96000, "riaa 0 0 h 0", sweep},
        response_case{{"biquad", "0.2", "0.3", "0.1", "2", "-0.6", "0.2"}, 8000,
                      "raw 0.2 0.3 0.1 2 -0.6 0.2", {100, 1000, 3000}}));

// Fixed points of the designs, independent of any script.
TEST(BiquadResponse, KnownPoints) {
  // The value -3.0103 dB is 20 * log10(sqrt(0.5)), the gain at the corner for a Q of 0.7071. The
  // equalizer reaches its full gain at its centre, and the allpass is measured at 3000 Hz, away
  // from its centre, because its gain must be 0 dB everywhere.
  struct {
    std::vector<std::string> words;
    double rate, freq, db;
  } const cases[] = {
      {{"lowpass", "1000"}, 44100, 1000, -3.0103},
      {{"highpass", "1000"}, 44100, 1000, -3.0103},
      {{"equalizer", "1000", "1q", "6"}, 44100, 1000, 6.0},
      {{"riaa"}, 48000, 1000, 0.0},
      {{"band", "1000"}, 44100, 1000, 0.0},
      {{"allpass", "1000", "1q"}, 44100, 3000, 0.0},
  };
  double const amp = 1e8;
  for (auto const &c : cases) {
    auto y = run_sine(c.words, c.rate, 1, c.freq, amp, static_cast<size_t>(c.rate));
    double db, deg;
    measure(y, 1, 0, c.freq, c.rate, amp, &db, &deg);
    EXPECT_NEAR(db, c.db, 0.01) << c.words[0];
  }
}

// ---------------------------------------------------------------- options

struct option_case {
  // The values that follow are those expected right after option parsing, before any start.
  std::vector<std::string> words;
  int filter_type;
  double fc, width;
  int width_type;
  double gain;
};

class BiquadOptions : public testing::TestWithParam<option_case> {};

// Only the options are parsed here. The table therefore expects frequency 0 for deemph, although
// the plot title of a started deemph shows 5283 Hz.
TEST_P(BiquadOptions, Parsed) {
  option_case const &t = GetParam();
  wyn_effect_t *e = wyntest::make_effect(t.words);
  ASSERT_NE(e, nullptr);
  auto *p = static_cast<vek_biquad_t *>(e->private_data);
  EXPECT_EQ(p->filter_type, t.filter_type);
  EXPECT_DOUBLE_EQ(p->fc, t.fc);
  EXPECT_DOUBLE_EQ(p->width, t.width);
  EXPECT_EQ(p->width_type, t.width_type);
  EXPECT_DOUBLE_EQ(p->gain, t.gain);
  // For an effect that was never started; effects from started() go to discard_started instead.
  wyntest::discard_effect(e);
}

// The Q that lowpass and highpass take when no width is given.
double const root_half = std::sqrt(0.5);

// The meaning of a width without a suffix depends on the effect: "3" is a Q for lowpass and "2" a
// Q for equalizer, but "100" is in Hz for bandpass. The suffix k means Hz and multiplies by 1000,
// so "2k" is stored as 2000, while b selects the Hz unit without warping.
INSTANTIATE_TEST_SUITE_P(
    Words, BiquadOptions,
    testing::Values(
        option_case{{"lowpass", "1000"}, VEK_BIQUAD_LOWPASS, 1000, root_half, VEK_WIDTH_Q, 0},
        option_case{{"lowpass", "-2", "1k", "3"}, VEK_BIQUAD_LOWPASS, 1000, 3, VEK_WIDTH_Q, 0},
        option_case{{"lowpass", "-1", "500"}, VEK_BIQUAD_LOWPASS_1, 500, root_half, 0, 0},
        option_case{{"highpass", "200", "2k"}, VEK_BIQUAD_HIGHPASS, 200, 2000, VEK_WIDTH_HZ, 0},
        option_case{{"highpass", "-1", "200"}, VEK_BIQUAD_HIGHPASS_1, 200, root_half, 0, 0},
        option_case{{"bandpass", "-c", "1000", "100"}, VEK_BIQUAD_BANDPASS_SKIRT, 1000, 100,
                    VEK_WIDTH_HZ, 0},
        option_case{{"bandpass", "1000", "0.5o"}, VEK_BIQUAD_BANDPASS_PEAK, 1000, 0.5,
                    VEK_WIDTH_OCTAVES, 0},
        option_case{{"bandreject", "50", "10b"}, VEK_BIQUAD_NOTCH, 50, 10, VEK_WIDTH_HZ_NO_WARP,
                    0},
        option_case{{"allpass", "-1", "100"}, VEK_BIQUAD_ALLPASS_1, 100, 0, VEK_WIDTH_HZ, 0},
        option_case{{"allpass", "-2", "100"}, VEK_BIQUAD_ALLPASS_2, 100, 0, VEK_WIDTH_HZ, 0},
        option_case{{"allpass", "100", "2q"}, VEK_BIQUAD_ALLPASS, 100, 2, VEK_WIDTH_Q, 0},
        option_case{{"bass", "3"}, VEK_BIQUAD_LOW_SHELF, 100, 0.5, VEK_WIDTH_SLOPE, 3},
        option_case{{"bass", "-2.5", "80", "1s"}, VEK_BIQUAD_LOW_SHELF, 80, 1, VEK_WIDTH_SLOPE,
                    -2.5},
        option_case{{"treble", "4", "5000"}, VEK_BIQUAD_HIGH_SHELF, 5000, 0.5, VEK_WIDTH_SLOPE,
                    4},
        option_case{{"treble", "4", "5000", "0.7q"}, VEK_BIQUAD_HIGH_SHELF, 5000, 0.7,
                    VEK_WIDTH_Q, 4},
        option_case{{"equalizer", "1000", "2", "-3"}, VEK_BIQUAD_PEAKING, 1000, 2, VEK_WIDTH_Q,
                    -3},
        option_case{{"band", "1000"}, VEK_BIQUAD_BAND, 1000, 0, VEK_WIDTH_HZ, 0},
        option_case{{"band", "-n", "1000", "3q"}, VEK_BIQUAD_BAND_NOISE, 1000, 3, VEK_WIDTH_Q, 0},
        option_case{{"deemph"}, VEK_BIQUAD_DEEMPH, 0, 0, VEK_WIDTH_SLOPE, 0},
        option_case{{"riaa"}, VEK_BIQUAD_RIAA, 0, 0, 0, 0}));

// The order is b0 b1 b2 a0 a1 a2, and the values are kept as typed: a0 is still 4 and nothing has
// been divided by it, which happens only in start.
TEST(BiquadOptions, BiquadStoresSixCoefficients) {
  wyn_effect_t *e = wyntest::make_effect({"biquad", "1", "-2", "1e-1", "4", ".5", "-0.25"});
  ASSERT_NE(e, nullptr);
  auto *p = static_cast<vek_biquad_t *>(e->private_data);
  EXPECT_EQ(p->b0, 1);
  EXPECT_EQ(p->b1, -2);
  EXPECT_EQ(p->b2, 0.1);
  EXPECT_EQ(p->a0, 4);
  EXPECT_EQ(p->a1, 0.5);
  EXPECT_EQ(p->a2, -0.25);
  wyntest::discard_effect(e);
}

// Besides missing, surplus and malformed numbers, the table pins which unit each effect takes. The
// suffix s belongs to the shelves and may not exceed 1, so bass refuses "1.5s" though it accepts
// "1s"; b is refused by allpass and band though bandpass accepts it.
TEST(BiquadOptions, UsageFailures) {
  struct {
    std::vector<std::string> words;
    char const *message;
  } const cases[] = {
      {{"biquad"}, "usage: b0 b1 b2 a0 a1 a2"},
      {{"biquad", "1", "0", "0", "1", "0"}, "usage: b0 b1 b2 a0 a1 a2"},
      {{"biquad", "1", "0", "0", "1", "0", "0x"}, "usage: b0 b1 b2 a0 a1 a2"},
      {{"lowpass"}, "usage: [-1|-2] frequency [width[q|o|h|k]](0.707q)"},
      {{"lowpass", "-1", "1000", "0.7q"}, "usage: [-1|-2] frequency"},
      {{"lowpass", "1000", "0.7q", "3"}, "usage:"},
      {{"lowpass", "0"}, "usage:"},
      {{"lowpass", "-5"}, "usage:"},
      {{"lowpass", "1000x"}, "usage:"},
      {{"highpass", "1000", "0.7s"}, "usage: [-1|-2] frequency [width[q|o|h|k](0.707q)]"},
      {{"highpass", "1000", "0.7qq"}, "usage:"},
      {{"highpass", "1000", "0.7 q"}, "usage:"},
      {{"highpass", "1000", "0"}, "usage:"},
      {{"highpass", "1000", "-1q"}, "usage:"},
      {{"bandpass", "1000"}, "usage: [-c] frequency width[h|k|q|o]"},
      {{"bandreject", "1000", "1s"}, "usage: frequency width[h|k|q|o]"},
      {{"allpass", "-1", "1000", "1q"}, "usage: frequency width[h|k|q|o]"},
      {{"allpass", "1000", "1b"}, "usage:"},
      {{"bass", "1.5s"}, "usage:"},
      {{"bass", "3", "100", "1.5s"}, "usage: gain [frequency(100) [width[s|h|k|q|o]](0.5s)]"},
      {{"bass", "3dB"}, "usage:"},
      {{"treble"}, "usage: gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]"},
      {{"equalizer", "1000", "1q"}, "usage: frequency width[q|o|h|k] gain"},
      {{"equalizer", "1000", "1q", "3 4"}, "usage:"},
      {{"band"}, "usage: [-n] center [width[h|k|q|o]]"},
      {{"band", "1000", "1b"}, "usage:"},
      {{"deemph", "1"}, "this effect takes no parameters"},
      {{"riaa", "1"}, "this effect takes no parameters"},
  };
  for (auto const &c : cases) {
    // A new capture for each case, so that a message from an earlier case cannot satisfy this one.
    MessageCapture cap;
    EXPECT_EQ(wyntest::make_effect(c.words), nullptr) << c.words[0] << ' ' << c.words.size();
    EXPECT_TRUE(cap.contains(c.message)) << c.words[0] << ' ' << c.words.size();
  }
}

// -------------------------------------------------------------- starting

// Adds the effect at rate to a stereo chain; returns wyn_add_effect's result.
int add_to_chain(std::vector<std::string> const &words, double rate, double *gain = nullptr) {
  // The result is kept until the chain has been deleted, so callers get only the code and, through
  // the pointer, the gain. Two channels are used so that work done once per channel would show up
  // in that gain.
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t in = signal_at(rate, 2, gain);
  wyn_effect_t *e = wyntest::make_effect(words);
  EXPECT_NE(e, nullptr);
  // When the options were refused there is no effect to add, and the result counts as a failure.
  int r = e ? wyntest::add_effect(chain, e, &in) : WYN_FAILURE;
  wyn_delete_effects_chain(chain);
  return r;
}

// The unstable cases have a pole outside the unit circle: a2 = 2 gives a pole radius of sqrt(2),
// and z^2 - 2.5z + 1 has the roots 2 and 0.5. With a0 = 1e-320 the quotient 1 / a0 overflows to
// infinity even though every number typed is finite. An infinite a0 must be refused too, although
// dividing by it would give finite zeros.
TEST(BiquadStart, RefusedDesigns) {
  struct {
    std::vector<std::string> words;
    double rate;
    char const *message;
  } const cases[] = {
      {{"lowpass", "22051"}, 44100, "frequency must be less than half the sample-rate"},
      {{"deemph"}, 32000, "sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
      {{"riaa"}, 22050, "Sample rate must be 44.1k, 48k, 88.2k, or 96k"},
      // The octave width's sinh overflows close to half the rate.
      {{"bandpass", "22049", "1o"}, 44100, "not finite"},
      {{"equalizer", "22040", "3o", "6"}, 44100, "not finite"},
      // A width of half the rate or more puts the poles on or outside the circle.
      {{"bandpass", "1000", "22050b"}, 44100, "band-width must be less than half"},
      {{"bandreject", "1000", "30000b"}, 44100, "band-width must be less than half"},
      {{"biquad", "1", "0", "0", "0", "0", "0"}, 44100, "a0 must not be 0"},
      {{"biquad", "1", "0", "0", "1", "0", "2"}, 44100, "unstable"},
      {{"biquad", "1", "0", "0", "1", "-2.5", "1"}, 44100, "unstable"},
      {{"biquad", "1", "nan", "0", "1", "0", "0"}, 44100, "not finite"},
      {{"biquad", "1", "0", "0", "inf", "0", "0"}, 44100, "not finite"},
      {{"biquad", "1", "0", "0", "1e-320", "0", "1e-300"}, 44100, "not finite"},
  };
  for (auto const &c : cases) {
    MessageCapture cap;
    double gain = 1;
    EXPECT_EQ(add_to_chain(c.words, c.rate, &gain), WYN_FAILURE) << c.words[0];
    EXPECT_TRUE(cap.contains(c.message)) << c.words[0] << ": " << c.message;
    // A refused design must leave the shared multiplier as it was, or the rest of the chain would
    // be scaled for an effect that is not there.
    EXPECT_EQ(gain, 1) << c.words[0];
  }
}

TEST(BiquadStart, AcceptedEdges) {
  // Exactly half the rate is accepted; poles on the unit circle are allowed.
  EXPECT_EQ(add_to_chain({"lowpass", "22050"}, 44100), 0);
  EXPECT_EQ(add_to_chain({"equalizer", "24000", "1q", "3"}, 48000), 0);
  // z^2 - z has its roots at 0 and 1, and the next case, z^2 + 1, has them at i and -i. Both touch
  // the unit circle without leaving it.
  EXPECT_EQ(add_to_chain({"biquad", "1", "0", "0", "1", "-1", "0"}, 44100), 0);
  EXPECT_EQ(add_to_chain({"biquad", "1", "0", "0", "1", "0", "1"}, 44100), 0);
}

// A lowpass at exactly half the rate passes audio through unchanged.
TEST(BiquadStart, LowpassAtHalfRateIsIdentity) {
  auto y = run_sine({"lowpass", "22050"}, 44100, 1, 5000, 1e9, 1000);
  // A biquad with b0 = a0 = 1 and zeros elsewhere copies its input, so x is the same rounded sine
  // after the same path through a chain. The comparison allows one unit of rounding.
  auto x = run_sine({"biquad", "1", "0", "0", "1", "0", "0"}, 44100, 1, 5000, 1e9, 1000);
  ASSERT_EQ(y.size(), 1000u);
  for (size_t n = 0; n < y.size(); ++n) ASSERT_NEAR(y[n], x[n], 1) << n;
}

TEST(BiquadStart, ZeroGainLevelFiltersHaveNoEffect) {
  std::vector<std::string> const cases[] = {
      {"bass", "0"}, {"treble", "0", "5000"}, {"equalizer", "1000", "1q", "0"},
      {"equalizer", "20000", "3o", "0"}};
  // Plotting is switched on to show that an effect which does nothing declines before it would
  // print a plot: the captured output must be empty and the add must return 0, not the failure
  // that a plot ends with.
  wyn_get_effects_globals()->plot = WYN_PLOT_GNUPLOT;
  for (auto const &words : cases) {
    MessageCapture cap;
    // Starting from 0.5 and not 1 also reveals a multiplier that was reset.
    double gain = 0.5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_to_chain(words, 44100, &gain), 0) << words[0];
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << words[0];
    EXPECT_TRUE(cap.contains("has no effect in this configuration")) << words[0];
    EXPECT_EQ(gain, 0.5) << words[0];
  }
  // The plot mode is global and would leak into later tests. The loop uses only EXPECT checks,
  // which do not leave the function, so this line is reached after a failed check too.
  wyn_get_effects_globals()->plot = WYN_PLOT_OFF;
}

// The boost lowers the shared gain once per effect, not once per channel.
TEST(BiquadStart, BoostDividesTheGainMultiplier) {
  struct {
    std::vector<std::string> words;
    double factor;
  } const cases[] = {
      {{"bass", "6"}, std::pow(10.0, 6.0 / 20)},
      {{"equalizer", "1000", "1q", "6"}, std::pow(10.0, 6.0 / 20)},
      {{"treble", "-6"}, 1},
      {{"lowpass", "1000"}, 1},
  };
  // A boost of 6 dB is a factor of 1.99526, so the multiplier drops from 1 to 0.50119; dividing
  // once per channel would give 0.2512. Cuts and plain filters have factor 1 and leave it alone.
  for (auto const &c : cases) {
    double gain = 1;
    EXPECT_EQ(add_to_chain(c.words, 44100, &gain), 0);
    EXPECT_NEAR(gain, 1 / c.factor, 1e-12) << c.words[0];
  }
  // band -n: b0 for white noise over b0 for the centre.
  double a2 = std::exp(-2 * M_PI * 500 / 44100), c = std::cos(2 * M_PI * 1000 / 44100);
  // The 500 in a2 is the width in Hz that band takes for a centre of 1000 when none is given. The
  // two values of b0 below come to about 0.0101 and 0.0548, so the multiplier is expected to fall
  // to about 0.18.
  double a1 = -4 * a2 * c / (1 + a2);
  double centre = std::sqrt(1 - a1 * a1 / (4 * a2)) * (1 - a2);
  double noise = std::sqrt(((1 + a2) * (1 + a2) - a1 * a1) * (1 - a2) / (1 + a2));
  double gain = 1;
  EXPECT_EQ(add_to_chain({"band", "-n", "1000"}, 44100, &gain), 0);
  EXPECT_NEAR(gain, centre / noise, 1e-12);
}

TEST(BiquadStart, RiaaReportsItsResponseAtDc) {
  MessageCapture cap;
  // Raised before the effect starts, so that its gain= report reaches the capture.
  wyn_get_globals()->max_log_level = 4;
  double gain = 1;
  EXPECT_EQ(add_to_chain({"riaa"}, 48000, &gain), 0);
  // A frequency of 0.0001 Hz stands for DC in the request, close enough for the tolerance of 1e-5
  // dB.
  std::istringstream ref(reference("riaa 0 0 h 0 48000 0.0001\n"));
  std::string item;
  ASSERT_TRUE(ref >> item);
  double dc_db = std::stod(item);
  bool seen = false;
  for (auto const &m : cap.messages())
    if (m.source == "riaa" && m.text.rfind("gain=", 0) == 0) {
      // The flag guards against a silent pass: if no message matched, the comparison below would
      // never run. The number starts at offset 5, just after "gain=".
      seen = true;
      EXPECT_NEAR(std::stod(m.text.substr(5)), dc_db, 1e-5);
    }
  EXPECT_TRUE(seen);
  // The multiplier holds the inverse of the boost, so its reciprocal in dB must equal the reported
  // response at DC.
  EXPECT_NEAR(20 * std::log10(1 / gain), dc_db, 1e-5);
}

// ------------------------------------------------------------------ flow

// Runs the flow of a started effect over samples.
std::vector<wyn_sample_t> flow(wyn_effect_t *e, std::vector<wyn_sample_t> const &x) {
  // The two counts go in as the room available and come back as the samples consumed and produced.
  // A filter of this kind must use up its whole input and return as many samples.
  std::vector<wyn_sample_t> y(x.size());
  size_t isamp = x.size(), osamp = y.size();
  EXPECT_EQ(e->handler.flow(e, x.data(), y.data(), &isamp, &osamp), 0);
  EXPECT_EQ(isamp, x.size());
  EXPECT_EQ(osamp, x.size());
  return y;
}

// Starts a mono effect at 44.1 kHz by hand, without a chain, so tests can call flow directly and
// inspect the private state. The result is nullptr if the options were refused; otherwise the
// caller must release it with discard_started.
wyn_effect_t *started(std::vector<std::string> const &words) {
  wyn_effect_t *e = wyntest::make_effect(words);
  if (!e) return nullptr;
  e->in_signal = signal_at(44100, 1);
  e->out_signal = e->in_signal;
  EXPECT_EQ(e->handler.start(e), 0);
  return e;
}

TEST(BiquadFlow, RoundsHalvesAwayFromZeroAndCountsClips) {
  wyn_effect_t *e = started({"biquad", "0.5", "0", "0", "1", "0", "0"});
  ASSERT_NE(e, nullptr);
  // Half of 1 is 0.5 and becomes 1, and -1.5 becomes -2. INT32_MAX / 2 is 1073741823.5 and rounds
  // up to 1073741824, while INT32_MIN / 2 is exact.
  EXPECT_EQ(flow(e, {1, -1, 3, -3, 2, 0, INT32_MAX, INT32_MIN}),
            (std::vector<wyn_sample_t>{1, -1, 2, -2, 1, 0, 1073741824, -1073741824}));
  EXPECT_EQ(e->clip_count, 0u);
  wyntest::discard_started(e);

  // Just below a half rounds down, however it is reached.
  e = started({"biquad", "0.49999999999999994", "0", "0", "1", "0", "0"});
  // The coefficient is the largest double below 0.5. Adding 0.5 to it gives exactly 1 in double
  // arithmetic, so rounding by adding a half and truncating would return 1 for the first sample
  // instead of 0.
  EXPECT_EQ(flow(e, {1, -1, 3, -3, 5}), (std::vector<wyn_sample_t>{0, 0, 1, -1, 2}));
  wyntest::discard_started(e);

  // Gain 2: y = 2x, and the boundary values of the saturation.
  e = started({"biquad", "2", "0", "0", "1", "0", "0"});
  // Twice 1073741823 still fits, while twice 1073741824 is 2147483648, one too many. Twice
  // -1073741824 is exactly INT32_MIN and is no clip, so just three of the five samples count.
  EXPECT_EQ(flow(e, {1073741823, 1073741824, -1073741824, -1073741825, INT32_MIN}),
            (std::vector<wyn_sample_t>{2147483646, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN}));
  EXPECT_EQ(e->clip_count, 3u);
  wyntest::discard_started(e);

  // y = x + 0.5 * x1 keeps the history across calls, unrounded outputs too.
  e = started({"biquad", "0.25", "0.25", "0", "1", "-0.5", "0"});
  // Two calls on the same effect must act as one run of four samples. If the rounded output were
  // fed back, the second sample would be 0.5 + 0.5 + 0.5 * 1 = 1.5 and come out as 2, not 1.
  auto first = flow(e, {2, 2});
  auto second = flow(e, {2, 2});
  // o: 0.5, 1.25, 1.625, 1.8125
  EXPECT_EQ(first, (std::vector<wyn_sample_t>{1, 1}));
  EXPECT_EQ(second, (std::vector<wyn_sample_t>{2, 2}));
  EXPECT_DOUBLE_EQ(static_cast<vek_biquad_t *>(e->private_data)->o1, 1.8125);
  wyntest::discard_started(e);
}

TEST(BiquadFlow, NonFiniteOutputBecomesZeroAndAClip) {
  wyn_effect_t *e = started({"biquad", "1", "0", "0", "1", "-0.5", "0"});
  ASSERT_NE(e, nullptr);
  auto *p = static_cast<vek_biquad_t *>(e->private_data);
  // A poisoned history gives 0 and a clip until it has shifted out (0 * NaN
  // is NaN, so the second output is lost too); then the filter recovers.
  p->o1 = NAN;
  // The lost outputs enter the history as 0, not NaN: the third output is then 4 + 0.5 * 0 = 4 and
  // the fourth 4 + 0.5 * 4 = 6.
  EXPECT_EQ(flow(e, {4, 4, 4, 4}), (std::vector<wyn_sample_t>{0, 0, 4, 6}));
  EXPECT_EQ(e->clip_count, 2u);
  p->o1 = INFINITY;
  p->o2 = 0;
  // An infinite output saturates and counts as a clip. In the next step the infinity has moved to
  // o2, where 0 * infinity is NaN, giving 0 and another clip. The third output is clean because
  // the history received finite values. The count of 4 includes the two clips from above.
  EXPECT_EQ(flow(e, {0, 0, 0}), (std::vector<wyn_sample_t>{INT32_MAX, 0, 0}));
  EXPECT_EQ(e->clip_count, 4u);
  wyntest::discard_started(e);
}

// Start divides the other five coefficients by a0, here 2, and leaves a0 itself in place. The flow
// can then work without a division per sample.
TEST(BiquadFlow, StartNormalisesByA0) {
  wyn_effect_t *e = started({"biquad", "2", "4", "6", "2", "-1", "0.5"});
  ASSERT_NE(e, nullptr);
  auto *p = static_cast<vek_biquad_t *>(e->private_data);
  EXPECT_EQ(p->b0, 1);
  EXPECT_EQ(p->b1, 2);
  EXPECT_EQ(p->b2, 3);
  EXPECT_EQ(p->a0, 2);
  EXPECT_EQ(p->a1, -0.5);
  EXPECT_EQ(p->a2, 0.25);
  wyntest::discard_started(e);
}

// ----------------------------------------------------------------- plots

std::string plot_of(std::vector<std::string> const &words, double rate, wyn_plot_t mode) {
  // The mode must be set before the add, since the plot is printed while the effect joins the
  // chain. The add then reports failure, because plotting replaces processing; the mode is put
  // back for the tests that follow.
  wyn_get_effects_globals()->plot = mode;
  testing::internal::CaptureStdout();
  double gain = 1;
  EXPECT_EQ(add_to_chain(words, rate, &gain), WYN_FAILURE);
  std::string out = testing::internal::GetCapturedStdout();
  wyn_get_effects_globals()->plot = WYN_PLOT_OFF;
  return out;
}

std::vector<std::string> lines_of(std::string const &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline keeps empty lines but adds none for the newline at the end, so the line counts
  // compared below are exact.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The normalised coefficients of a design, from the library's own start.
std::vector<double> coefficients(std::vector<std::string> const &words, double rate) {
  // The words must form a valid effect, since the pointer is used without a check.
  wyn_effect_t *e = wyntest::make_effect(words);
  e->in_signal = signal_at(rate, 1);
  EXPECT_EQ(e->handler.start(e), 0);
  auto *p = static_cast<vek_biquad_t *>(e->private_data);
  // a0 is left out because the normalised design has 1 in its place; callers insert that 1 where a
  // format prints it.
  std::vector<double> c = {p->b0, p->b1, p->b2, p->a1, p->a2};
  wyntest::discard_started(e);
  return c;
}

TEST(BiquadPlot, GnuplotScriptRendersAndEvaluates) {
  std::string script = plot_of({"lowpass", "1000"}, 44100, WYN_PLOT_GNUPLOT);
  auto lines = lines_of(script);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "# gnuplot file");
  // The Q shown is the default, printed with six significant digits.
  EXPECT_EQ(lines[1], "set title 'Wyn effect: lowpass gain=0 frequency=1000 Q=0.707107 "
                      "(rate=44100)'");
  EXPECT_EQ(lines.back(), "pause -1 'Hit return to continue'");

  wyntest::TempDir dir;
  std::string gp = dir.path("plot.gp"), png = dir.path("plot.png");
  std::FILE *f = std::fopen(gp.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::string out;
  // The first -e sends the drawing to a PNG file before the script runs, and the second calls the
  // function H that the script has defined. Input from /dev/null keeps the script's closing pause
  // from waiting for a key, and stderr is merged in so that the printed value lands in out.
  int rc = wyntest::run("gnuplot -e \"set terminal png size 400,300; set output '" + png + "'\" " +
                            gp + " -e \"print 20*log10(H(1000))\" < /dev/null 2>&1",
                        &out);
  ASSERT_EQ(rc, 0) << out;
  auto image = wyntest::read_file(png);
  ASSERT_GT(image.size(), 8u);
  // A PNG file begins with a signature of eight bytes, of which the second to fourth spell the
  // name.
  EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG");
  // The script's own response formula at the corner.
  std::smatch m;
  // The pattern is anchored at the end, so it takes the last number of the output and skips
  // anything printed before it.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(-?[0-9.]+)\\s*$"))) << out;
  EXPECT_NEAR(std::stod(m[1]), -3.0103, 0.001) << out;
}

TEST(BiquadPlot, OctaveScriptFormat) {
  std::vector<std::string> words = {"bandpass", "1000", "2k"};
  auto lines = lines_of(plot_of(words, 44100, WYN_PLOT_OCTAVE));
  std::vector<std::string> const fixed = {
      "% GNU Octave file (may also work with MATLAB(R) )",
      "Fs=44100;minF=10;maxF=Fs/2;",
      "sweepF=logspace(log10(minF),log10(maxF),200);",
      "", // freqz, checked below
      "semilogx(w,20*log10(h))",
      "title('Wyn effect: bandpass gain=0 frequency=1000 band-width(Hz)=2000 (rate=44100)')",
      "xlabel('Frequency (Hz)')",
      "ylabel('Amplitude Response (dB)')",
      "axis([minF maxF -35 25])",
      "grid on",
      "disp('Hit return to continue')",
      "pause"};
  // This check is fatal because the loop and lines[3] index by the expected count.
  ASSERT_EQ(lines.size(), fixed.size());
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(lines[i], fixed[i]);
    }
  }
  std::string const num = "(-?[0-9]\\.[0-9]{15}e[-+][0-9]{2})";
  // The denominator is written with a literal 1 in front, so only five numbers are captured.
  std::regex freqz("\\[h,w\\]=freqz\\(\\[" + num + " " + num + " " + num + "\\],\\[1 " + num +
                   " " + num + "\\],sweepF,Fs\\);");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, freqz)) << lines[3];
  auto c = coefficients(words, 44100);
  // m[0] is the whole match, so the captures start at 1; their order is that of coefficients().
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(std::stod(m[i + 1]), c[i], 1e-14) << i;
}

TEST(BiquadPlot, DataDumpFormat) {
  std::vector<std::string> words = {"equalizer", "3000", "1.5o", "-4.5"};
  auto lines = lines_of(plot_of(words, 48000, WYN_PLOT_DATA));
  // The empty strings mark where numbers are expected: three for b and three for a.
  std::vector<std::string> const fixed = {
      "# Wyn effect: equalizer gain=-4.5 frequency=3000 band-width(octaves)=1.5 (rate=48000)",
      "# IIR filter", "# rate: 48000", "# name: b", "# type: matrix", "# rows: 3",
      "# columns: 1", "", "", "", "# name: a", "# type: matrix", "# rows: 3", "# columns: 1",
      "", "", ""};
  ASSERT_EQ(lines.size(), fixed.size());
  auto c = coefficients(words, 48000);
  // The six values in printing order, with the 1 of the normalised a0 put back between the two
  // groups.
  double const want[] = {c[0], c[1], c[2], 1, c[3], c[4]};
  size_t k = 0;
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (!fixed[i].empty()) {
      EXPECT_EQ(lines[i], fixed[i]);
      continue;
    }
    EXPECT_EQ(lines[i].size(), 24u) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(" *-?[0-9]\\.[0-9]{16}e[-+][0-9]{2}")))
        << lines[i];
    // k advances only on the number lines, so want is read in step with the empty entries of
    // fixed: six of each.
    EXPECT_NEAR(std::stod(lines[i]), want[k++], 1e-15) << i;
  }
}

TEST(BiquadPlot, TitlesNameTheUnit) {
  struct {
    std::vector<std::string> words;
    char const *title;
  } const cases[] = {
      {{"bass", "6"}, "# Wyn effect: bass gain=6 frequency=100 slope=0.5 (rate=44100)"},
      {{"bandreject", "500", "20b"},
       "# Wyn effect: bandreject gain=0 frequency=500 band-width(Hz, no warp)=20 (rate=44100)"},
      {{"deemph"}, "# Wyn effect: deemph gain=-9.477 frequency=5283 slope=0.4845 (rate=44100)"},
      {{"band", "1000"}, "# Wyn effect: band gain=0 frequency=1000 band-width(Hz)=500 (rate=44100)"},
  };
  // The titles are printed after the design has been worked out, so they show filled-in values:
  // band with no width reports 500 Hz for a centre of 1000, and deemph reports a gain, frequency
  // and slope that nobody typed.
  for (auto const &c : cases) {
    auto lines = lines_of(plot_of(c.words, 44100, WYN_PLOT_DATA));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.title);
  }
}

} // namespace

namespace {

// The effect's flow on two channels agrees with a plain direct-form loop of the
// same coefficients (its speed is measured by bench/bench_biquad).
TEST(BiquadFlow, AgreesWithAPlainLoop) {
  size_t const n = 1 << 16;
  std::vector<wyn_sample_t> x(n), y(n), z(n);
  uint32_t r = 12345;
  // A fixed seed makes the noise the same on every run. The unsigned arithmetic wraps at 2^32, and
  // the shift and offset leave values from -2^29 to 2^29 - 1, a quarter of full scale, so this cut
  // of 3 dB stays far from clipping.
  for (auto &v : x) v = static_cast<wyn_sample_t>((r = r * 1664525u + 1013904223u) >> 2) - (1 << 29);
  wyn_effect_t *left = started({"equalizer", "1000", "1q", "-3"});
  wyn_effect_t *right = started({"equalizer", "1000", "1q", "-3"});
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  auto *p = static_cast<vek_biquad_t *>(left->private_data);
  // Each channel has its own effect and history, and both write to y. The comparison below
  // therefore sees the output of the second one, whose coefficients equal those taken from the
  // first.
  for (wyn_effect_t *e : {left, right}) {
    size_t isamp = n, osamp = n;
    e->handler.flow(e, x.data(), y.data(), &isamp, &osamp);
  }
  double i1 = 0, i2 = 0, o1 = 0, o2 = 0;
  for (size_t k = 0; k < n; ++k) {
    double in = x[k];
    double out = p->b0 * in + p->b1 * i1 + p->b2 * i2 - p->a1 * o1 - p->a2 * o2;
    // The older value must be moved before the newer one overwrites it. The unrounded output goes
    // into the history; only the copy stored in z is rounded.
    i2 = i1, i1 = in, o2 = o1, o1 = out;
    z[k] = static_cast<wyn_sample_t>(std::lround(out));
  }
  // Excess precision on i386 may move a result across a rounding boundary.
  for (size_t k = 0; k < n; ++k) ASSERT_NEAR(y[k], z[k], 1) << k;
  wyntest::discard_started(left);
  wyntest::discard_started(right);
}

} // namespace
