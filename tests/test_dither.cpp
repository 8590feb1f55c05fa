// dither: options, when it removes itself, the filter choice, the exact noise
// sequence of plain TPDF, and the spectra of sloped and shaped noise.
#include "chain.h"
#include "effects/dither.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::Samples;
using wyntest::Words;

namespace {

// Makes the shared generator reproducible while alive.
class RandomState {
public:
  explicit RandomState(int32_t seed) : saved_(wyn_get_globals()->random_state)
  {
    // Replaces the state of the process-wide generator. The destructor puts the old value back, so
    // a seed chosen in one test does not carry over into the next.
    wyn_get_globals()->random_state = seed;
  }
  ~RandomState() { wyn_get_globals()->random_state = saved_; }

private:
  int32_t saved_;
};

// Describes the signal for a chain run. The buffer size is a parameter because the noise must not
// depend on how the stream is cut up, and some tests pass very small ones.
ChainSetup at(double rate, unsigned channels, unsigned precision, unsigned out_precision,
              size_t buffer = 8192)
{
  ChainSetup in;
  in.rate = rate;
  in.channels = channels;
  in.precision = precision;
  in.out_precision = out_precision;
  in.buffer = buffer;
  in.length = wyntest::input_length;
  return in;
}

// ------------------------------------------------------------ options

using wyntest::OptionCase;

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, Refused)
{
  wyntest::expect_refused(GetParam());
}

char const usage[] = "usage: [-S|-s|-f filter] [-a] [-p precision]\n  (none)   Use TPDF\n";
char const range[] = "parameter `p->prec' must be between 1 and 24";

// A case holds one expected text, so a command that prints both an error and the usage is listed
// twice. The number after -p must be wholly numeric, which refuses 16x, and -S takes no value,
// which leaves its 16 as a stray argument.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(OptionCase{{"dither", "-p", "25"}, range}, OptionCase{{"dither", "-p", "25"}, usage},
                    OptionCase{{"dither", "-p", "0.5"}, range}, OptionCase{{"dither", "-p", "16x"}, range},
                    OptionCase{{"dither", "-p"}, usage},
                    OptionCase{{"dither", "-f", "pink"}, "-f: `pink' is not one of: none, lipshitz, f-weighted"},
                    OptionCase{{"dither", "-z"}, "invalid option `-z'"}, OptionCase{{"dither", "-z"}, usage},
                    OptionCase{{"dither", "-S", "16"}, usage}));

TEST(Options, PrecisionIsTruncatedAndLastFilterCounts)
{
  // 16.7 is cut to 16, not rounded to 17. -s and -f both choose a filter and the later one wins,
  // giving index 1, lipshitz, while -a and -S are flags that stay set whatever the order.
  wyn_effect_t *e =
      wyntest::make_effect({"dither", "-p", "16.7", "-s", "-f", "lipshitz", "-a", "-S"});
  ASSERT_NE(e, nullptr);
  auto *p = static_cast<vek_dither_t *>(e->private_data);
  EXPECT_EQ(p->prec, 16u);
  EXPECT_EQ(p->filter, 1);
  EXPECT_TRUE(p->auto_mode);
  EXPECT_TRUE(p->sloped);
  // The effect was never added to a chain, so the test owns both blocks. The private data goes
  // first, because its pointer is in the record.
  std::free(e->private_data);
  std::free(e);
}

// ------------------------------------------------------------ set-up

struct NoOpCase {
  Words words;
  unsigned in_bits, out_bits;
  char const *warning; // or nullptr
};

class NoOp : public testing::TestWithParam<NoOpCase> {};

TEST_P(NoOp, RemovesItself)
{
  NoOpCase const &c = GetParam();
  MessageCapture cap;
  auto r =
      wyntest::run_effects({c.words}, Samples(100, 12345), at(44100, 1, c.in_bits, c.out_bits));
  EXPECT_EQ(r.add, 0);
  // Stepping aside is a success, not an error: the add returns 0, the effect is absent from the
  // chain, and the samples pass unchanged.
  EXPECT_FALSE(r.joined);
  EXPECT_EQ(r.out, Samples(100, 12345));
  if (c.warning) EXPECT_TRUE(cap.contains(c.warning));
  else EXPECT_FALSE(cap.contains("not supported"));
}

// Nothing is done when the target has at least as many bits as the input. A precision given with
// -p is the target in place of the output's: 24 bits in with -p 24 is a no-op even though the
// output has 16. One bit is the exception that warns.
INSTANTIATE_TEST_SUITE_P(
    Table, NoOp,
    testing::Values(NoOpCase{{"dither"}, 16, 16, nullptr}, NoOpCase{{"dither"}, 32, 32, nullptr},
                    NoOpCase{{"dither", "-p", "24"}, 24, 16, nullptr},
                    NoOpCase{{"dither", "-p", "20"}, 16, 8, nullptr},
                    NoOpCase{{"dither", "-p", "1"}, 16, 16,
                             "Dithering/noise-shaping to 1 bit is currently not supported."}));

struct ChoiceCase {
  Words words;
  double rate;
  int row;             // index into the filter table, -1 none
  char const *warning; // or nullptr
  bool sloped;
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, RowForTheRate)
{
  ChoiceCase const &c = GetParam();
  MessageCapture cap;
  RandomState seed(7);
  wyn_effect_t *e = wyntest::make_effect(c.words);
  ASSERT_NE(e, nullptr);
  // Start is called directly, with no chain around it, so the signals are filled in by hand. 24
  // bits in and 16 out give it a real reduction; otherwise it would return the no-op code.
  e->in_signal = {c.rate, 1, 24, 0, nullptr};
  e->out_signal = {c.rate, 1, 16, 0, nullptr};
  ASSERT_EQ(e->handler.start(e), 0);
  auto *p = static_cast<vek_dither_t *>(e->private_data);
  EXPECT_EQ(e->out_signal.precision_bits, 16u);
  if (c.row < 0) {
    // -S alone also lands here: it keeps the plain flow function and shows up just in the sloped
    // flag.
    EXPECT_EQ(p->flow_fn, &vek_dither_flow_plain);
  } else {
    // Compares pointers: the state refers to the table's own coefficients, so this identifies the
    // row itself and not merely equal values.
    EXPECT_EQ(p->coefficients, vek_dither_filters[c.row].coefficients);
    EXPECT_NE(p->flow_fn, &vek_dither_flow_plain);
  }
  EXPECT_EQ(bool(p->sloped), c.sloped);
  if (c.warning) EXPECT_TRUE(cap.contains(c.warning)) << c.warning;
  else EXPECT_TRUE(cap.messages().empty());
  // The first flow takes one step of the shared generator as its starting state, so a seed of 7
  // fixes it.
  EXPECT_EQ(p->noise_state, vek_dither_step(7));
  std::free(e->private_data);
  std::free(e);
}

// At 46000 Hz the first acceptable row wins, not the nearest: 44100 is 1900 Hz away and 48000 is
// 2000 Hz away, yet row 6 is taken before row 7. So reordering the table can change which filter
// is chosen.
INSTANTIATE_TEST_SUITE_P(
    Table, Choice,
    testing::Values(
        ChoiceCase{{"dither"}, 44100, -1, nullptr, false},
        ChoiceCase{{"dither", "-S"}, 44100, -1, nullptr, true},
        ChoiceCase{{"dither", "-f", "lipshitz"}, 44100, 0, nullptr, false},
        ChoiceCase{{"dither", "-f", "lipshitz"}, 48000, -1,
                   "no `lipshitz' filter is available for rate 48000; using sloped TPDF", true},
        ChoiceCase{{"dither", "-f", "lipshitz"}, 16000, -1,
                   "no `lipshitz' filter is available for rate 16000; using plain TPDF", false},
        // Rows in table order: 48000 Hz is 4.2 % away and comes first.
        ChoiceCase{{"dither", "-s"}, 46000, 6, nullptr, false},
        ChoiceCase{{"dither", "-s"}, 44100, 7, nullptr, false},
        ChoiceCase{{"dither", "-s"}, 8000, 13, nullptr, false},
        ChoiceCase{{"dither", "-f", "gesemann"}, 44100, 5, nullptr, false},
        ChoiceCase{{"dither", "-f", "low-shibata"}, 44100, 15, nullptr, false}));

struct HeadroomCase {
  Words words;
  double factor;       // what a multiplier of 1 becomes
  char const *warning; // or nullptr
};

class Headroom : public testing::TestWithParam<HeadroomCase> {};

TEST_P(Headroom, GainMultiplierMakesRoomForTheNoise)
{
  HeadroomCase const &c = GetParam();
  MessageCapture cap;
  double mult = 1;
  ChainSetup in = at(44100, 1, 32, 32);
  // The chain reports gain changes through this multiplier. It is adjusted while the effect is set
  // up, so four zero samples are enough.
  in.gain = &mult;
  wyntest::run_effects({c.words}, Samples(4, 0), in);
  EXPECT_DOUBLE_EQ(mult, c.factor);
  if (c.warning) EXPECT_TRUE(cap.contains(c.warning)) << c.warning;
  else EXPECT_FALSE(cap.contains("headroom"));
}

double headroom(double gain_tenths_db, unsigned prec)
{
  // The gain is given in tenths of a decibel: 210 is 21 dB, a factor of about 11.2. half is half a
  // quantiser step, 2^15 = 32768 at 16 bits. With 0 dB the bracket becomes 3, the plain TPDF
  // factor in the first table row.
  double const g = std::pow(10, gain_tenths_db / 200.0), half = std::ldexp(1, 31 - int(prec));
  return (2147483647.0 - (2 * g + 1) * half) / (2147483647.0 - half);
}

// Strong shaping at a low precision would need a negative factor, which
// inverted the whole signal: the gain is then left alone with a warning.
char const no_room[] = "no headroom for the dither noise at ";

// At 8 bits high-shibata (38.3 dB, about 82.2 times) reserves 165.4 half-steps of 2^23, about
// 1.39e9 of 2.15e9, and the factor is about 0.355. At 6 bits the half-step is four times larger,
// the reserve exceeds full scale, and the multiplier must stay at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Headroom,
    testing::Values(
        HeadroomCase{{"dither", "-p", "16"}, (2147483647.0 - 3 * 32768.0) / (2147483647.0 - 32768.0), nullptr},
        HeadroomCase{{"dither", "-p", "16", "-f", "lipshitz"}, headroom(210, 16), nullptr},
        HeadroomCase{{"dither", "-p", "8", "-f", "high-shibata"}, headroom(383, 8), nullptr},
        HeadroomCase{{"dither", "-p", "6", "-f", "high-shibata"}, 1, no_room},
        HeadroomCase{{"dither", "-p", "4", "-f", "lipshitz"}, 1, no_room}));

TEST(Setup, UnspecifiedOutputPrecisionIsNoTarget)
{
  wyn_effect_t *e = wyntest::make_effect({"dither"});
  ASSERT_NE(e, nullptr);
  e->in_signal = {44100, 1, 16, 0, nullptr};
  // The third field, the precision, is 0 for unspecified. Without -p there is then nothing to
  // reduce to, and start must not mistake 0 for a target below the input's 16 bits.
  e->out_signal = {44100, 1, 0, 0, nullptr};
  EXPECT_EQ(e->handler.start(e), WYN_EFFECT_NO_OP);
  std::free(e->private_data);
  std::free(e);
}

// ------------------------------------------------------------ quantisation

TEST(Quantise, RoundsHalfAwayAndSaturates)
{
  // At 16 bits a step is 65536 and the levels run from -32768 to 32767. 2147483647 lies just under
  // level 32768 and rounds up to it, so it is pulled back to 32767 and counted, while the lowest
  // level is reachable without a clip.
  struct Case {
    double v;
    size_t prec;
    wyn_sample_t out;
    uint64_t clips;
  } const cases[] = {
      {-2147483648.0, 16, WYN_SAMPLE_MIN, 0}, // the lowest level itself
      {-2147483648.0 - 65536, 16, WYN_SAMPLE_MIN, 1},
      {2147483647.0, 16, 32767 * 65536, 1},
      {32768, 16, 65536, 0},   // exactly half a step: away from zero
      {-32768, 16, -65536, 0},
      {32767, 16, 0, 0},
      {3.5 * 256, 24, 4 * 256, 0},
  };
  for (Case const &c : cases) {
    uint64_t clips = 0;
    int32_t k = 0;
    EXPECT_EQ(vek_dither_quantise(c.v, 0, c.prec, &clips, &k), c.out) << c.v;
    EXPECT_EQ(clips, c.clips) << c.v;
  }
}

// ------------------------------------------------------------ noise

// Plain TPDF reproduced from the recurrence: copy k is seeded by the
// generator's (k+1)th step plus k; each sample takes two steps.
class PlainSequence : public testing::TestWithParam<size_t> {};

TEST_P(PlainSequence, MatchesTheRecurrence)
{
  int32_t const seed = 12345;
  RandomState rs(seed);
  size_t const frames = 3000, prec = 12;
  Samples in;
  for (size_t i = 0; i < frames * 2; ++i) in.push_back(wyn_sample_t(std::lround(1e9 * std::sin(0.01 * double(i)))));
  auto r = wyntest::run_effects({{"dither", "-p", "12"}}, in, at(44100, 2, 32, 32, GetParam()));
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.signal.precision_bits, 12u);
  ASSERT_EQ(r.out.size(), in.size());
  double const step = double(1 << 20);
  int32_t shared = seed;
  for (size_t ch = 0; ch < 2; ++ch) {
    shared = vek_dither_step(shared);
    // Added as unsigned so that a state near the top of the range wraps instead of overflowing a
    // signed integer.
    int32_t s = int32_t(uint32_t(shared) + uint32_t(ch));
    for (size_t i = 0; i < frames; ++i) {
      int32_t const r1 = vek_dither_step(s), r2 = vek_dither_step(r1);
      s = r2;
      // Shifting the 32-bit state right by 12 leaves a value within 2^19 either way, half of the
      // 2^20 step. Two such terms add up to triangular noise of one full step either way.
      double q = (in[2 * i + ch] + double(r1 >> prec) + double(r2 >> prec)) / step;
      double const k = q >= 0 ? std::trunc(q + 0.5) : std::trunc(q - 0.5);
      ASSERT_EQ(r.out[2 * i + ch], wyn_sample_t(k * step)) << "channel " << ch << " frame " << i;
    }
  }
  // The shared generator moves once per channel, whatever the number of samples, because the
  // per-sample steps act on each flow's own copy.
  EXPECT_EQ(wyn_get_globals()->random_state, shared);
}

// Six samples are three stereo frames, so the noise state has to survive a thousand calls and
// still give the same sequence.
INSTANTIATE_TEST_SUITE_P(Buffers, PlainSequence, testing::Values(size_t(8192), size_t(6)));

TEST(Noise, PlainErrorIsTriangularOfPlusMinusOneStep)
{
  RandomState rs(99);
  size_t const n = 200000;
  Samples in;
  // The product of primes scatters the low 16 bits, so the rounding error is well spread. The
  // largest value is about 997 million, far enough from full scale that nothing clips.
  for (size_t i = 0; i < n; ++i) in.push_back(wyn_sample_t(i * 7919 % 1000003) * 997);
  auto r = wyntest::run_effects({{"dither", "-p", "16"}}, in, at(48000, 1, 32, 32));
  ASSERT_EQ(r.out.size(), n);
  double const step = 65536;
  double sum = 0, sum2 = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(r.out[i] % 65536, 0);
    double const e = (double(r.out[i]) - in[i]) / step;
    // Triangular noise reaches one step and rounding adds at most half a step more.
    ASSERT_LE(std::fabs(e), 1.5);
    sum += e;
    sum2 += e * e;
  }
  // TPDF of +-1 step (variance 1/6) plus the rounding (1/12).
  EXPECT_NEAR(sum / n, 0, 0.005);
  // 1/6 + 1/12 = 1/4, in squared steps. The shaping tests use the same quarter as their
  // white-noise level.
  EXPECT_NEAR(sum2 / n, 0.25, 0.005);
}

// Averaged periodogram of e at normalised frequency f (cycles per sample),
// Hann window, scaled so that white noise of variance s2 gives s2.
double psd(std::vector<double> const &e, double f)
{
  // Samples past the last whole segment are dropped, and the error must hold at least 256 samples
  // or the average divides by zero. The callers pass 400 segments.
  size_t const seg = 256, count = e.size() / seg;
  double w2 = 0, total = 0;
  for (size_t j = 0; j < seg; ++j) {
    double const w = 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / seg);
    w2 += w * w;
  }
  for (size_t s = 0; s < count; ++s) {
    std::complex<double> acc = 0;
    for (size_t j = 0; j < seg; ++j) {
      double const w = 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / seg);
      // The phase restarts at zero in each segment, which does no harm because only the squared
      // magnitude is summed.
      acc += w * e[s * seg + j] * std::polar(1.0, -2 * M_PI * f * double(j));
    }
    total += std::norm(acc);
  }
  return total / double(count) / w2;
}

// |1 - B(z) / A(z)|^2 of the error feedback, with B the past-error taps
// (delays 1..) and A = 1 + the past-output taps.
double shaping_response(vek_dither_filter_t const &row, double f)
{
  // Index k stands for a delay of k + 1 samples: the feedback works on past values, so there is no
  // tap for the current one.
  auto z = [f](size_t k) { return std::polar(1.0, -2 * M_PI * f * double(k + 1)); };
  std::complex<double> b = 0, a = 1;
  // An IIR row stores len past-error taps followed by len past-output taps in one array. For an
  // FIR row a stays 1 and the response is just |1 - B|^2.
  for (size_t k = 0; k < row.len; ++k) b += row.coefficients[k] * z(k);
  if (row.is_iir)
    for (size_t k = 0; k < row.len; ++k) a += row.coefficients[row.len + k] * z(k);
  return std::norm(1.0 - b / a);
}

// The table has several rows per filter, one for each design rate, so the name is looked up by
// filter id and not by row number.
char const *name_of(int id) { return vek_find_enum_value(unsigned(id), vek_dither_filter_names)->text; }

class Shaping : public testing::TestWithParam<int> {};

// The error of every shaping filter has the filter's spectrum over white
// noise of a quarter step squared.
TEST_P(Shaping, ErrorSpectrumFollowsTheFilter)
{
  vek_dither_filter_t const &row = vek_dither_filters[GetParam()];
  RandomState rs(2024 + GetParam());
  size_t const n = 256 * 400;
  Samples in;
  for (size_t i = 0; i < n; ++i) in.push_back(wyn_sample_t(3e6 * std::sin(0.0123 * double(i)) + double(i % 17) * 1000));
  // Running at the row's design rate makes the name select this very row. Odd rows use a large
  // buffer and even rows one of 100 samples, so the error history is also carried across calls.
  auto r = wyntest::run_effects({{"dither", "-p", "16", "-f", name_of(row.filter_id)}}, in,
                                at(row.design_rate, 1, 32, 32, GetParam() % 2 ? 8192 : 100));
  ASSERT_EQ(r.out.size(), n);
  // Clipping would add an error that the feedback formula does not describe, so the spectra mean
  // something only without it.
  EXPECT_EQ(r.clips, 0u);
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = (double(r.out[i]) - in[i]) / 65536;
  for (double f : {0.02, 0.06, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45}) {
    double const want = 10 * std::log10(0.25 * shaping_response(row, f));
    EXPECT_NEAR(10 * std::log10(psd(e, f)), want, 1.5) << name_of(row.filter_id) << " at " << f;
  }
}

// The range excludes its end, so rows 0 to 16 are run. A row added to the table needs this bound
// raised, or it goes unchecked.
INSTANTIATE_TEST_SUITE_P(Rows, Shaping, testing::Range(0, 17));

TEST(Noise, SlopedNoiseRisesWithFrequency)
{
  RandomState rs(5);
  size_t const n = 256 * 400;
  Samples in;
  for (size_t i = 0; i < n; ++i) in.push_back(wyn_sample_t(2e6 * std::sin(0.031 * double(i))));
  auto r = wyntest::run_effects({{"dither", "-S", "-p", "16"}}, in, at(44100, 1, 32, 32));
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = (double(r.out[i]) - in[i]) / 65536;
  // Differenced rectangular noise (1/12 per term) over the rounding's 1/12.
  for (double f : {0.03, 0.1, 0.2, 0.3, 0.45}) {
    // Each sample adds a new random term and subtracts the previous one, which gives 4 sin^2(pi
    // f). At 0.03 that is 0.036 and the level about -10.6 dB; at 0.45 it is 3.9 and about -3.9 dB.
    double const want = (std::norm(1.0 - std::polar(1.0, -2 * M_PI * f)) + 1) / 12;
    EXPECT_NEAR(10 * std::log10(psd(e, f)), 10 * std::log10(want), 1.0) << f;
  }
}

// ------------------------------------------------------------ automatic mode

TEST(AutoMode, SilenceIsCopiedAndActivitySwitchesBack)
{
  MessageCapture cap;
  // The switching messages checked below are the test's view of the mode, so the log level is
  // raised to debug for them.
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
  Samples in(40, 0);
  // This is sample 40. 123 is not a multiple of 65536, the 16-bit step, whereas the zeros before
  // it and the values after it are exact at 16 bits.
  in.push_back(123);                          // bits below 16: dithering needed
  for (int i = 0; i < 40; ++i) in.push_back(65536 * (i + 1)); // exact again
  for (char const *filter : {"none", "shibata"}) {
    // Clears what the first filter logged, which would otherwise satisfy the checks for the
    // second. The two passes cover the plain and the shaped flow.
    cap.clear();
    auto r = wyntest::run_effects({{"dither", "-a", "-p", "16", "-f", filter}}, in,
                                  at(44100, 1, 32, 32));
    ASSERT_EQ(r.out.size(), in.size());
    // Silence must stay digital zero and not turn into dither noise. These checks hold for
    // whatever noise is drawn, so the generator is not seeded here.
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(r.out[i], 0);
    EXPECT_TRUE(cap.contains("flow 0: off @ 0")) << filter;
    EXPECT_TRUE(cap.contains("flow 0: on  @ 40")) << filter;
    // 32 exact samples after the active one switch it off again; from then
    // on the exact input is copied.
    EXPECT_TRUE(cap.contains("flow 0: off @ 72")) << filter;
    // Samples 41 to 72 are the 32 exact ones, and the last of them is already copied: sample 72
    // must come out as 32 * 65536 = 2097152.
    for (size_t i = 72; i < in.size(); ++i) EXPECT_EQ(r.out[i], in[i]) << filter << " " << i;
    // Holds for the whole output, including the stretch from 40 to 71 where dithering is on and
    // the values may differ from the input.
    for (wyn_sample_t s : r.out) EXPECT_EQ(s % 65536, 0);
  }
}

} // namespace
