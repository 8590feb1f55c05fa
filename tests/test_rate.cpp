// The rate converter: stages, stage choice, measured quality per preset and
// ratio, the effect's options, flow, drain and channel copies.
#include "chain.h"

#include "effects/rate.h"

#include "base/cpu.h"
#include "base/sample_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through __SANITIZE_ADDRESS__, Clang through __has_feature. Under
// it the tests use shorter inputs and fewer tones, because each memory access costs more.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// ------------------------------------------------------------------ helpers

std::vector<char *> words(std::vector<std::string> &args)
{
  // The pointers lead into the strings of args and not to copies, so args must outlive the result
  // and must not be resized while it is in use.
  std::vector<char *> w;
  for (auto &a : args) w.push_back(a.data());
  return w;
}

// The effect's state after option parsing, or nullopt-like failure flag.
struct Parsed {
  int rc;
  // A plain copy of the private data, taken before the effect is destroyed. Its numbers stay
  // valid; a pointer such as shared_ptr may only be compared with null afterwards, since what it
  // led to may be gone.
  vek_rate_effect_t state;
  double out_rate;
};

Parsed parse(std::vector<std::string> args)
{
  // The argument list holds options only, without the effect's name in front. Result code, state
  // and output rate are copied before discard_effect, because e cannot be used after it. A failed
  // parse is reported through rc, and the effect is discarded all the same.
  wyn_effect_t *e = wyn_create_effect(vek_rate_effect_fn());
  std::vector<char *> w = words(args);
  Parsed r{};
  r.rc = wyn_effect_options(e, int(w.size()), w.data());
  r.state = *static_cast<vek_rate_effect_t *>(e->private_data);
  r.out_rate = e->out_signal.sample_rate;
  wyntest::discard_effect(e);
  return r;
}

// A converter set up as the effect does for the options given.
struct Converter {
  vek_rate_t rate{};
  vek_rate_shared_t shared{};
  vek_rate_plan_t plan{};
  // Stays -1 when the options are rejected, so tests check rc before they touch the stages.
  int rc = -1;

  Converter(double in, double out, std::vector<std::string> options)
  {
    Parsed p = parse(std::move(options));
    if (p.rc != 0) return;
    vek_rate_effect_t const &s = p.state;
    // The factor is input rate over output rate: 44100 to 48000 gives 0.91875, below 1 for
    // up-sampling. The stage layout that was chosen comes back in plan, which StageChoice
    // inspects.
    rc = vek_rate_init(&rate, &shared, in / out, s.bit_depth, s.phase, s.bw_0dB_pc,
                       s.anti_aliasing_pc, s.rolloff, !s.keep_0dB_point, s.float_clock,
                       s.coef_interp, s.max_coefs_size, s.no_int_shortcut, &plan);
  }
  ~Converter()
  {
    vek_rate_free_stages(&rate);
    vek_rate_release_shared(&shared);
  }

  // Converts doubles, flushing at the end; the output is ⌊n / factor + 0.5⌋ long.
  std::vector<double> run(std::vector<double> const &in, size_t chunk = 1 << 20)
  {
    std::vector<double> out;
    for (size_t i = 0; i < in.size(); i += chunk) {
      size_t const n = std::min(chunk, in.size() - i);
      // The input is copied straight into the FIFO of the first stage, so run itself has to add it
      // to samples_in; take does the same for samples_out. An empty input skips the loop and goes
      // directly to the flush.
      rate.samples_in += n;
      auto *d = static_cast<double *>(vek_item_fifo_reserve(&rate.stages[0].input_fifo, n));
      std::copy(in.begin() + long(i), in.begin() + long(i + n), d);
      vek_rate_process(&rate);
      take(out);
    }
    vek_rate_flush(&rate);
    take(out);
    return out;
  }

  void take(std::vector<double> &out)
  {
    vek_item_fifo_t *f = vek_rate_output_fifo(&rate);
    size_t const n = vek_item_fifo_occupancy<size_t>(f);
    // Reading with a null destination takes n items out of the FIFO and returns a pointer into it,
    // so they are copied to out before anything else touches the FIFO.
    auto const *d = static_cast<double const *>(vek_item_fifo_read(f, n, nullptr));
    out.insert(out.end(), d, d + n);
    rate.samples_out += n;
  }
};

// Amplitude of the sine of frequency f (cycles per sample) that best fits y,
// and the RMS of what is left.
struct Fit {
  double amplitude;
  double residual_rms;
};

// The basis also holds t·cos and t·sin (t centred on the segment), which
// absorb the tiny rate error of a fixed-point clock.
Fit fit_sine(double const *y, size_t n, double f)
{
  // A frequency of half a cycle per sample or more cannot exist at the output rate. The amplitude
  // is then 0 and the whole RMS counts as residue, which is how stop-band tones are judged: 23500
  // Hz converted from 48000 to 44100 has f = 0.533.
  if (!(f > 0 && f < 0.5)) {
    double r = 0;
    for (size_t i = 0; i < n; ++i) r += y[i] * y[i];
    return {0, std::sqrt(r / double(n))};
  }
  auto basis = [&](size_t i, double *v) {
    double const t = double(i) - double(n) / 2, w = 2 * M_PI * f * t;
    v[0] = std::cos(w);
    v[1] = std::sin(w);
    v[2] = t / double(n) * v[0];
    v[3] = t / double(n) * v[1];
  };
  // Normal equations of the least-squares fit: the first four columns sum products of the basis
  // functions, the fifth their products with y. One 4 x 5 array lets the elimination treat the
  // right-hand side as a further column.
  double A[4][5] = {};
  for (size_t i = 0; i < n; ++i) {
    double v[4];
    basis(i, v);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) A[r][c] += v[r] * v[c];
      A[r][4] += v[r] * y[i];
    }
  }
  // Gaussian elimination without row exchanges. It can do without them because the matrix is
  // symmetric and positive definite as long as the basis functions are independent over the
  // segment, which asks for many samples and an f not too close to 0 or 0.5.
  for (int k = 0; k < 4; ++k) {
    for (int r = k + 1; r < 4; ++r) {
      double const m = A[r][k] / A[k][k];
      for (int c = k; c < 5; ++c) A[r][c] -= m * A[k][c];
    }
  }
  double x[4];
  for (int k = 3; k >= 0; --k) {
    double v = A[k][4];
    for (int c = k + 1; c < 4; ++c) v -= A[k][c] * x[c];
    x[k] = v / A[k][k];
  }
  double r = 0;
  for (size_t i = 0; i < n; ++i) {
    double v[4];
    basis(i, v);
    // The drift terms are subtracted too, so a slightly wrong output rate does not count as noise.
    double const e = y[i] - x[0] * v[0] - x[1] * v[1] - x[2] * v[2] - x[3] * v[3];
    r += e * e;
  }
  // The amplitude joins the cosine and sine parts, so the tone's phase does not matter. The t
  // terms are 0 at the middle of the segment and stay out of it.
  return {std::hypot(x[0], x[1]), std::sqrt(r / double(n))};
}

double dB(double x) { return 20 * std::log10(x); }

// Each tone runs through one converter as a segment of its own; the middle
// half of each output segment is analysed, far from the onsets.
struct Tone {
  double f_in; // fraction of the input rate
  double gain_dB;
  double spurious_dB; // what is not the tone, relative to its amplitude
};

std::vector<Tone> measure_tones(Converter &c, double in_rate, double out_rate,
                                std::vector<double> const &freqs, size_t seg)
{
  double const A = 0.5;
  std::vector<double> x;
  x.reserve(freqs.size() * seg);
  for (double f : freqs)
    for (size_t i = 0; i < seg; ++i) x.push_back(A * std::sin(2 * M_PI * f * double(i)));
  std::vector<double> y = c.run(x);
  std::vector<Tone> result;
  double const r = out_rate / in_rate;
  for (size_t k = 0; k < freqs.size(); ++k) {
    // Positions are scaled from input to output samples. With seg = 8192 and 44100 to 48000, tone
    // 1 is analysed from input 8192 + 2048 = 10240, which is output 11145, over 4458 outputs.
    size_t const begin = size_t(double(k * seg + seg / 4) * r);
    size_t const len = size_t(double(seg / 2) * r);
    double const f_out = freqs[k] / r;
    Fit const fit = fit_sine(y.data() + begin, len, f_out);
    // The RMS times sqrt(2) is the peak of a sine with equal power, which makes it comparable with
    // A. The floor of 1e-300 keeps the logarithm finite when the residue is exactly zero.
    result.push_back({freqs[k], dB(fit.amplitude / A),
                      dB(std::max(fit.residual_rms * std::sqrt(2.0), 1e-300) / A)});
  }
  return result;
}

} // namespace

// ------------------------------------------------------------------ stage choice

struct ChainCase {
  double in, out;
  char const *quality;
  // The expected factors multiply to the rate ratio: out / in = L_pre / M_pre * L_arb / arbM *
  // L_post / M_post / 2^shift, with an M_pre of 0 counting as 1. For 8000 to 44100 that is 2 * 441
  // / 640 * 4 = 5.5125.
  int shift, L_pre, M_pre, L_arb;
  double arbM;
  int L_post, M_post, row;
  std::vector<vek_rate_stage_fn> fns;
};

class StageChoice : public testing::TestWithParam<ChainCase> {};

TEST_P(StageChoice, MatchesTheWorkedExamples)
{
  ChainCase const &c = GetParam();
  Converter conv(c.in, c.out, {c.quality});
  ASSERT_EQ(conv.rc, 0);
  vek_rate_plan_t const &p = conv.plan;
  EXPECT_EQ(p.shift, c.shift);
  EXPECT_EQ(p.L_pre, c.L_pre);
  EXPECT_EQ(p.M_pre, c.M_pre);
  EXPECT_EQ(p.L_arb, c.L_arb);
  EXPECT_DOUBLE_EQ(p.arbM, c.arbM);
  EXPECT_EQ(p.L_post, c.L_post);
  EXPECT_EQ(p.M_post, c.M_post);
  EXPECT_EQ(p.row, c.row);
  // A wrong count stops the test here, since the loop would otherwise compare stages that do not
  // exist.
  ASSERT_EQ(conv.rate.stage_count, int(c.fns.size()));
  for (size_t i = 0; i < c.fns.size(); ++i) EXPECT_EQ(conv.rate.stages[i].fn, c.fns[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, StageChoice,
    testing::Values(
        ChainCase{44100, 48000, "-h", 0, 2, 1, 80, 147, 1, 1, 15,
                  {vek_rate_dft_stage, vek_rate_poly0_stage}},
        ChainCase{48000, 44100, "-h", 0, 2, 0, 147, 320, 1, 1, 2,
                  {vek_rate_dft_stage, vek_rate_poly0_stage}},
        ChainCase{96000, 44100, "-h", 0, 1, 0, 147, 320, 1, 1, 2,
                  {vek_rate_dft_stage, vek_rate_poly0_stage}},
        ChainCase{44100, 8000, "-h", 1, 1, 0, 160, 441, 1, 1, 2,
                  {vek_rate_half_band_9, vek_rate_dft_stage, vek_rate_poly0_stage}},
        ChainCase{8000, 44100, "-h", 0, 2, 1, 441, 640, 4, 1, 15,
                  {vek_rate_dft_stage, vek_rate_poly0_stage, vek_rate_dft_stage}},
        ChainCase{48000, 16000, "-h", 0, 1, 3, 1, 1, 1, 1, -1, {vek_rate_dft_stage}},
        ChainCase{44100, 22050, "-h", 0, 1, 2, 1, 1, 1, 1, -1, {vek_rate_dft_stage}},
        // The lowest quality is one cubic stage whatever the ratio.
        ChainCase{44100, 48000, "-q", 0, 1, 1, 1, 0.91875, 1, 1, -1, {vek_rate_cubic_stage}},
        ChainCase{96000, 8000, "-q", 0, 1, 1, 1, 12, 1, 1, -1, {vek_rate_cubic_stage}},
        // -l up-sampling by a rational ratio: the fixed 42-tap filter of row 12.
        ChainCase{44100, 48000, "-l", 0, 1, 1, 160, 147, 1, 1, 12, {vek_rate_poly0_42_stage}}));

// ------------------------------------------------------------------ measured quality

struct QualityCase {
  char const *quality;
  double in, out;
  double min_rejection_dB; // the preset's promise
  double max_ripple_dB;
  // 0 marks the quick preset, whose band edge is not checked.
  double band_3dB; // fraction of the lower Nyquist frequency
};

std::string quality_name(testing::TestParamInfo<QualityCase> const &info)
{
  auto const &c = info.param;
  // The leading dash is dropped because a gtest name may hold only letters, digits and
  // underscores: -h from 44100 to 48000 becomes h_44100_48000.
  return std::string(c.quality + 1) + "_" + std::to_string(int(c.in)) + "_" +
         std::to_string(int(c.out));
}

class Quality : public testing::TestWithParam<QualityCase> {};

TEST_P(Quality, MeetsThePresetsPromise)
{
  QualityCase const &c = GetParam();
  Converter conv(c.in, c.out, {c.quality});
  ASSERT_EQ(conv.rc, 0);
  // 48000 to 44100 gives 22050 / 48000 = 0.459; for up-sampling it is 0.5. Multiplying by it turns
  // a fraction of the lower Nyquist frequency into the cycles per input sample that measure_tones
  // expects.
  double const nyq = std::min(c.in, c.out) / 2 / c.in; // cycles per input sample
  size_t const seg = sanitized ? 4096 : 8192;
  int const steps = sanitized ? 12 : 40;

  // Pass band: gains of tones up to 90% of the lower Nyquist frequency.
  // Stop band: for down-sampling, tones above the output's Nyquist frequency
  // must vanish; for up-sampling, in-band tones must come out without images.
  std::vector<double> pass, stop;
  // The quick preset promises only its rejection at a quarter of the rate.
  bool const quick = c.band_3dB == 0;
  // Staying 0.06 below the 3 dB point keeps the roll-off out of the ripple: 0.95 gives 0.89 and
  // 0.8094 gives 0.7494. For the quick preset, half of the Nyquist frequency is a quarter of the
  // rate.
  double const top = quick ? 0.5 : std::min(0.9, c.band_3dB - 0.06);
  for (int k = 0; k <= steps; ++k) pass.push_back(nyq * (0.01 + (top - 0.01) * k / steps));
  // The tones start just above the output's Nyquist frequency and end just below that of the
  // input. For 48000 to 44100 they run from 0.4617 to 0.49 cycles per input sample, and none can
  // appear in the output at its own frequency.
  if (c.out < c.in && !quick)
    for (int k = 0; k <= steps; ++k) stop.push_back(nyq * 1.005 + (0.49 - nyq * 1.005) * k / steps);
  // Around the 3 dB point.
  std::vector<double> edge;
  // These tones cover 0.06 of the Nyquist frequency in twice as many steps as the pass band. With
  // 40 steps there they are 0.00075 apart, fine enough to place the crossing well within the
  // tolerance of 0.01.
  for (int k = 0; k <= 2 * steps; ++k) edge.push_back(nyq * (c.band_3dB - 0.03 + 0.06 * k / (2 * steps)));

  // The index ranges below rely on the order pass, stop, edge.
  std::vector<double> all = pass;
  all.insert(all.end(), stop.begin(), stop.end());
  all.insert(all.end(), edge.begin(), edge.end());
  std::vector<Tone> tones = measure_tones(conv, c.in, c.out, all, seg);

  double gmin = 1e9, gmax = -1e9, worst = -1e9;
  for (size_t k = 0; k < pass.size(); ++k) {
    gmin = std::min(gmin, tones[k].gain_dB);
    gmax = std::max(gmax, tones[k].gain_dB);
    // In up-sampling, the residue at an in-band tone is images and noise. In down-sampling the
    // rejection comes from the stop-band tones, except for the quick preset, which has none.
    if (c.out > c.in || quick) worst = std::max(worst, tones[k].spurious_dB);
  }
  for (size_t k = pass.size(); k < pass.size() + stop.size(); ++k)
    worst = std::max(worst, tones[k].spurious_dB);
  double f3 = 0;
  for (size_t k = pass.size() + stop.size(); k + 1 < tones.size(); ++k) {
    double const g0 = tones[k].gain_dB, g1 = tones[k + 1].gain_dB;
    // Finds the first pair of tones that straddles -3 dB and interpolates between them: gains of
    // -2.9 and -3.1 give t = 0.5, halfway. Without a crossing f3 stays 0 and the comparison below
    // fails.
    if (g0 >= -3 && g1 < -3) {
      double const t = (-3 - g0) / (g1 - g0);
      f3 = (tones[k].f_in + t * (tones[k + 1].f_in - tones[k].f_in)) / nyq;
      break;
    }
  }
  std::printf("%s %g->%g: rejection %.1f dB, ripple %.4f dB (%.4f..%.4f), 3 dB at %.4f\n",
              c.quality, c.in, c.out, -worst, gmax - gmin, gmin, gmax, f3);
  EXPECT_GE(-worst, c.min_rejection_dB);
  EXPECT_LE(gmax - gmin, c.max_ripple_dB);
  if (!quick) {
    EXPECT_NEAR(f3, c.band_3dB, 0.01);
  }

  // Exact length: ⌊N·out/in + 0.5⌋.
  std::vector<double> x(12345, 0.25);
  // A new converter is needed because the flush has ended the first one's stream. 12345 samples
  // come in twelve pieces of 1000 and one of 345; at 44100 to 48000 they must give 13437.
  Converter again(c.in, c.out, {c.quality});
  EXPECT_EQ(double(again.run(x, 1000).size()), std::floor(12345 * c.out / c.in + 0.5));
}

INSTANTIATE_TEST_SUITE_P(
    Presets, Quality,
    testing::Values(// "~30 dB at a quarter of the rate".
                    QualityCase{"-q", 44100, 48000, 25, 3, 0},
                    QualityCase{"-q", 48000, 44100, 25, 3, 0},
                    QualityCase{"-l", 44100, 48000, 100, 0.5, 0.8094},
                    QualityCase{"-l", 48000, 44100, 100, 0.5, 0.8094},
                    QualityCase{"-l", 96000, 44100, 100, 0.5, 0.8094},
                    QualityCase{"-l", 44100, 8000, 100, 0.5, 0.8094},
                    QualityCase{"-m", 44100, 48000, 100, 0.25, 0.95},
                    QualityCase{"-m", 48000, 44100, 100, 0.25, 0.95},
                    QualityCase{"-m", 96000, 44100, 100, 0.25, 0.95},
                    QualityCase{"-m", 44100, 8000, 100, 0.25, 0.95},
                    QualityCase{"-h", 44100, 48000, 125, 0.01, 0.95},
                    QualityCase{"-h", 48000, 44100, 125, 0.01, 0.95},
                    QualityCase{"-h", 96000, 44100, 125, 0.01, 0.95},
                    QualityCase{"-h", 44100, 8000, 125, 0.01, 0.95},
                    QualityCase{"-v", 44100, 48000, 170, 0.01, 0.95},
                    QualityCase{"-v", 48000, 44100, 170, 0.01, 0.95},
                    QualityCase{"-v", 96000, 44100, 170, 0.01, 0.95},
                    QualityCase{"-v", 44100, 8000, 170, 0.01, 0.95}),
    quality_name);

// ------------------------------------------------------------------ phase response

namespace {

std::vector<double> impulse_response(double in, double out, std::vector<std::string> opts,
                                     size_t at, size_t n = 16384)
{
  Converter c(in, out, std::move(opts));
  // EXPECT is used and not ASSERT, because the ASSERT macros return without a value, which a
  // function with a result does not allow.
  EXPECT_EQ(c.rc, 0);
  std::vector<double> x(n, 0.0);
  x[at] = 1;
  return c.run(x);
}

size_t peak_of(std::vector<double> const &y)
{
  size_t p = 0;
  for (size_t i = 0; i < y.size(); ++i)
    if (std::fabs(y[i]) > std::fabs(y[p])) p = i;
  return p;
}

// Largest |y[p - j] - y[p + j]| relative to the peak.
double asymmetry(std::vector<double> const &y)
{
  size_t const p = peak_of(y);
  double worst = 0;
  // The walk outwards stops at the nearer end of y, so only pairs that both exist are compared. y
  // must hold a nonzero value, as the result is divided by the peak.
  for (size_t j = 1; j <= p && p + j < y.size(); ++j)
    worst = std::max(worst, std::fabs(y[p - j] - y[p + j]));
  return worst / std::fabs(y[p]);
}

// Energy before the peak less a few samples of rise, relative to the whole.
double pre_energy(std::vector<double> const &y, size_t rise)
{
  size_t const p = peak_of(y);
  double before = 0, all = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    all += y[i] * y[i];
    // Written as a sum so that a peak closer to the start than rise counts no samples at all,
    // where p - rise would wrap round to a huge unsigned number.
    if (i + rise < p) before += y[i] * y[i];
  }
  return before / all;
}

} // namespace

struct PhaseCase {
  double in, out;
  int grid; // impulse positions to try: the decimation factor
};

class LinearPhase : public testing::TestWithParam<PhaseCase> {};

// On an integer ratio the output samples the response at its centre, so a
// linear-phase chain gives a symmetric impulse response.
TEST_P(LinearPhase, ImpulseIsSymmetric)
{
  PhaseCase const &c = GetParam();
  double best = 1;
  // Down-sampling by 2 or 3 keeps one in that many filter positions, so only one impulse position
  // in the grid puts the centre of the response on an output sample. The smallest asymmetry
  // belongs to that position; the others come out lopsided even with a symmetric filter.
  for (int k = 0; k < c.grid; ++k)
    best = std::min(best, asymmetry(impulse_response(c.in, c.out, {"-h"}, 4000 + size_t(k))));
  EXPECT_LT(best, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(IntegerRatios, LinearPhase,
                         testing::Values(PhaseCase{22050, 44100, 1}, PhaseCase{44100, 22050, 2},
                                         PhaseCase{48000, 16000, 3}, PhaseCase{11025, 44100, 1}));

TEST(MinimumPhase, NoPreRinging)
{
  for (auto r : {std::pair{22050.0, 44100.0}, std::pair{44100.0, 22050.0},
                 std::pair{96000.0, 44100.0}, std::pair{44100.0, 48000.0}}) {
    // The rise of the peak spans a few input samples.
    size_t const rise = size_t(4 * std::max(1.0, r.second / r.first));
    double const linear = pre_energy(impulse_response(r.first, r.second, {"-h"}, 4000), rise);
    double const minimum = pre_energy(impulse_response(r.first, r.second, {"-M"}, 4000), rise);
    std::printf("%g->%g: energy before the peak %.3g (linear) %.3g (-M)\n", r.first, r.second,
                linear, minimum);
    // The lower limit on the linear response is the control: it shows that the measure does see
    // ringing before the peak, so the tiny figure demanded of -M means something.
    EXPECT_GT(linear, 1e-3) << r.first << "->" << r.second;
    EXPECT_LT(minimum, 1e-6) << r.first << "->" << r.second;
  }
}

// ------------------------------------------------------------------ lengths over odd chains

struct ChainRun {
  double in, out;
  std::vector<std::string> opts;
  double min_rejection_dB; // of a tone at a fifth of the lower rate
};

class Chains : public testing::TestWithParam<ChainRun> {};

TEST_P(Chains, ExactLengthAndACleanTone)
{
  ChainRun const &c = GetParam();
  {
    Converter conv(c.in, c.out, c.opts);
    ASSERT_EQ(conv.rc, 0);
    double const f = std::min(c.in, c.out) / 5 / c.in;
    std::vector<Tone> t = measure_tones(conv, c.in, c.out, {f}, 16384);
    EXPECT_GE(-t[0].spurious_dB, c.min_rejection_dB);
    EXPECT_NEAR(t[0].gain_dB, 0, 0.01);
  }
  // The lengths include no input at all and inputs of a few samples, where nearly everything comes
  // from the flush. One sample from 44100 to 8000 owes floor(0.18 + 0.5) = 0 outputs, and from
  // 8000 to 96000 it owes 12.
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(30011)}) {
    Converter conv(c.in, c.out, c.opts);
    std::vector<double> x(n, 0.125);
    EXPECT_EQ(double(conv.run(x, 997).size()), std::floor(double(n) * c.out / c.in + 0.5)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, Chains,
    testing::Values(ChainRun{8000, 96000, {"-M"}, 125}, ChainRun{8000, 96000, {"-I"}, 125},
                    ChainRun{8000, 96000, {}, 125}, ChainRun{5000, 192000, {"-v"}, 170},
                    ChainRun{44100, 8000, {"-v", "-t"}, 170}, ChainRun{48000, 44100, {"-v", "-t"}, 170},
                    ChainRun{44100, 48000, {"-i", "2"}, 125}, ChainRun{44100, 48000, {"-i", "1"}, 125},
                    ChainRun{44100, 48000, {"-c", "100"}, 125}, ChainRun{44100, 48000.5, {}, 125},
                    ChainRun{44100, 48000.5, {"-v"}, 170}, ChainRun{44100, 48000.5, {"-u"}, 170},
                    ChainRun{96000, 7000, {"-e"}, 140}, ChainRun{44100, 30000, {"-s"}, 125},
                    ChainRun{44100, 30000, {"-a"}, 125}, ChainRun{44100, 30000, {"-b", "90"}, 125},
                    ChainRun{44100, 30000, {"-n"}, 125}, ChainRun{44100, 30000, {"-f"}, 125},
                    ChainRun{44100, 30000, {"-p", "75"}, 125}, ChainRun{10000, 44100, {"-g"}, 100},
                    // Rejections above 198.7 dB once selected a row past the table.
                    ChainRun{44100, 48000, {"-R", "200"}, 170}, ChainRun{48000, 44100, {"-R", "199"}, 170},
                    ChainRun{44100, 1000, {"-m"}, 100}, ChainRun{1000, 44100, {"-m"}, 100},
                    ChainRun{44100, 24000, {"-l"}, 100}, ChainRun{44100, 88200, {"-l"}, 100},
                    // Mode 0 with a large coefficient budget: the rational search stays bounded.
                    ChainRun{44100, 48000, {"-l", "-c", "2147483647"}, 100},
                    ChainRun{44100, 47999, {"-l", "-c", "2147483647"}, 100}));

// ------------------------------------------------------------------ options

struct OptionCase {
  std::vector<std::string> args;
  int rc;
  char const *message = nullptr; // a failure's text, or nullptr
  double bit_depth = 0, bw_0dB_pc = 0;
  int rolloff = 0;
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, ParseAsThePresetsSay)
{
  OptionCase const &c = GetParam();
  MessageCapture cap;
  Parsed p = parse(c.args);
  EXPECT_EQ(p.rc, c.rc);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
    // A failing case ends here, because after a rejected option the state may be only partly
    // filled in.
    return;
  }
  EXPECT_NEAR(p.state.bit_depth, c.bit_depth, 1e-9);
  EXPECT_NEAR(p.state.bw_0dB_pc, c.bw_0dB_pc, 0.005);
  EXPECT_EQ(p.state.rolloff, c.rolloff);
  EXPECT_EQ(p.state.shared_ptr != nullptr, true);
}

// The computed bandwidths follow 100 - 5 / ((1.6e-6 * r - 7.5e-4) * r + 0.646), with r the
// rejection in dB and 6.0206 dB a bit. -d 24 gives r = 144.49, a divisor of 0.571 and 91.24, the
// same as -e; r = 0 leaves 92.26 for -q.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(
        OptionCase{{"-q"}, 0, nullptr, 0, 100 - 5 / 0.646, VEK_RATE_ROLLOFF_MEDIUM},
        OptionCase{{"-l"}, 0, nullptr, 16, 67.625, VEK_RATE_ROLLOFF_MEDIUM},
        OptionCase{{"-m"}, 0, nullptr, 16, 91.51, VEK_RATE_ROLLOFF_MEDIUM},
        OptionCase{{"-g"}, 0, nullptr, 16, 91.51, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{}, 0, nullptr, 20, 91.36, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-e"}, 0, nullptr, 24, 91.24, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-v"}, 0, nullptr, 28, 91.15, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-u"}, 0, nullptr, 32, 91.09, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-Q", "6"}, 0, nullptr, 28, 91.15, VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-s", "-B", "90"}, -1, "conflicting bandwidth options"},
        OptionCase{{"-l", "-p", "25"}, -1, "override options not allowed with this quality level"},
        OptionCase{{"-q", "-M"}, -1, "override options not allowed with this quality level"},
        OptionCase{{"-m", "-p", "25"}, 0, nullptr, 16, 91.51, VEK_RATE_ROLLOFF_MEDIUM},
        OptionCase{{"-b", "80", "-a"}, -1, "minimum allowed 3dB bandwidth with aliasing is 85%"},
        OptionCase{{"-B", "70", "-a"}, -1, "minimum allowed bandwidth with aliasing is 74%"},
        OptionCase{{"-Q", "8"}, -1, "parameter `quality' must be between 0 and 7"},
        OptionCase{{"-d", "14"}, -1, "parameter `p->bit_depth' must be between 15 and 33"},
        OptionCase{{"-R", "80"}, -1, "parameter `rej' must be between 90 and 200"},
        OptionCase{{"-p", "50x"}, -1, "parameter `p->phase' must be between 0 and 100"},
        OptionCase{{"-i", "3"}, -1, "parameter `p->coef_interp' must be between -1 and 2"},
        OptionCase{{"-c", "99"}, -1, "parameter `p->max_coefs_size' must be between 100 and 2.14748e+09"},
        OptionCase{{"-x"}, -1, "unknown option `-x'"},
        OptionCase{{"-b"}, -1, "usage:"},
        OptionCase{{"48k", "44k"}, -1, "usage:"},
        OptionCase{{"0"}, -1, "usage:"},
        OptionCase{{"48kx"}, -1, "usage:"},
        OptionCase{{"-R", "120"}, 0, nullptr, 120 / (20 * std::log10(2.0)), 100 - 5 / ((1.6e-6 * 120 - 7.5e-4) * 120 + 0.646), VEK_RATE_ROLLOFF_SMALL},
        OptionCase{{"-d", "24"}, 0, nullptr, 24, 100 - 5 / ((1.6e-6 * 24 * 6.0206 - 7.5e-4) * 24 * 6.0206 + 0.646), VEK_RATE_ROLLOFF_SMALL}));

TEST(RateOptions, RateArgumentIsTheOutputRate)
{
  Parsed p = parse({"-v", "48k"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.state.target_rate, 48000);
  EXPECT_EQ(p.out_rate, 48000);
}

TEST(RateOptions, UsageTextIsJoinedOnce)
{
  char const *a = vek_rate_effect_fn()->usage_text;
  ASSERT_NE(a, nullptr);
  // The same address on a second call shows that the text is kept and not joined anew, which could
  // repeat its lines; the count of 14 newlines checks that too.
  EXPECT_EQ(vek_rate_effect_fn()->usage_text, a);
  EXPECT_EQ(std::count(a, a + std::strlen(a), '\n'), 14);
  EXPECT_EQ(std::string(a).rfind("[-q|-l|-m|-h|-v] [override-options] RATE[k]\n", 0), 0u);
}

// ------------------------------------------------------------------ the effect

namespace {

struct Effect {
  wyn_effect_t *e;
  Effect(std::vector<std::string> args, double in, double out_rate = 0, double *gain = nullptr)
  {
    // The options are parsed before the signals are filled in, so an out_rate given here replaces
    // any rate from the arguments; 0 leaves it alone. The effect keeps the gain pointer itself, so
    // the variable must outlive it.
    e = wyn_create_effect(vek_rate_effect_fn());
    std::vector<char *> w = words(args);
    EXPECT_EQ(wyn_effect_options(e, int(w.size()), w.data()), 0);
    e->in_signal.sample_rate = in;
    e->in_signal.channels = 1;
    e->in_signal.gain_multiplier = gain;
    if (out_rate) e->out_signal.sample_rate = out_rate;
  }
  ~Effect() { wyntest::discard_started(e); }
  int start() { return e->handler.start(e); }
  // Flows in chunks of `chunk` with output room `room`, then drains.
  std::vector<wyn_sample_t> run(std::vector<wyn_sample_t> const &in, size_t chunk, size_t room)
  {
    return wyntest::flow_and_drain(e, in, chunk, room);
  }
};

std::vector<wyn_sample_t> noise(size_t n, uint32_t seed)
{
  // A peak of 2^30 is half of full scale, which leaves room for the overshoot of the filters.
  return wyntest::noise(n, 1, seed, 1 << 30);
}

} // namespace

TEST(RateEffect, SameRateIsANoOp)
{
  Effect fx({"44100"}, 44100);
  EXPECT_EQ(fx.start(), WYN_EFFECT_NO_OP);
}

TEST(RateEffect, NoTargetRateFailsAtStart)
{
  MessageCapture cap;
  Effect fx({}, 44100);
  fx.e->out_signal.sample_rate = 0;
  EXPECT_EQ(fx.start(), WYN_FAILURE);
}

TEST(RateEffect, ChainRateIsUsedWithoutAnArgumentAndGainIsScaled)
{
  double gain = 1.0;
  Effect fx({"-m"}, 44100, 22050, &gain);
  ASSERT_EQ(fx.start(), 0);
  EXPECT_EQ(fx.e->out_signal.sample_rate, 22050);
  // start scales the caller's own variable through the pointer stored by Effect, from 1.0 to
  // 0.705.
  EXPECT_DOUBLE_EQ(gain, 0.705);
}

// A forced interpolation order never lands on the row whose only filter is
// rational: an interpolated ratio leaves the lowest mode.
TEST(RateEffect, ForcedOrderAtLowQualityInterpolates)
{
  for (char const *order : {"1", "2"}) {
    Converter c(44100, 48000, {"-l", "-i", order});
    ASSERT_EQ(c.rc, 0);
    // The same rates without -i take row 12 and the fixed 42-tap stage, as StageChoice shows. The
    // forced order moves them to row 13 and a stage that interpolates.
    EXPECT_EQ(c.plan.row, 13);
    EXPECT_EQ(c.rate.stages[c.rate.stage_count - 1].fn,
              order[0] == '1' ? vek_rate_poly1_11_stage : vek_rate_poly2_11_stage);
  }
}

TEST(RateEffect, BufferSizesGiveIdenticalOutput)
{
  uint32_t const seed = 1234;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::vector<wyn_sample_t> const in = noise(sanitized ? 3000 : 20000, seed);
  for (auto r : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}, std::pair{44100.0, 8000.0}}) {
    std::vector<wyn_sample_t> reference;
    for (size_t size : {size_t(8192), size_t(1), size_t(2), size_t(7), size_t(1000), size_t(4096)}) {
      // Each size gets a fresh effect, so that no filter state is carried over. The size serves as
      // both the input piece and the output room, which makes size 1 pass single samples through
      // flow and drain.
      Effect fx({std::to_string(r.second)}, r.first);
      ASSERT_EQ(fx.start(), 0);
      std::vector<wyn_sample_t> out = fx.run(in, size, size);
      EXPECT_EQ(double(out.size()), std::floor(double(in.size()) * r.second / r.first + 0.5));
      // 8192 comes first and sets the reference for the sizes after it. Equality is exact, since
      // the way the input is cut up must not change any sum.
      if (reference.empty())
        reference = out;
      else
        EXPECT_EQ(out, reference) << "buffer size " << size;
      if (sanitized && size > 1) break;
    }
  }
}

TEST(RateEffect, DrainOwesNothingTwice)
{
  Effect fx({"48000"}, 44100);
  ASSERT_EQ(fx.start(), 0);
  std::vector<wyn_sample_t> out = fx.run(noise(1000, 7), 100, 64);
  EXPECT_EQ(out.size(), 1088u);
  // A second drain after the count was reset must not make zeros flow.
  std::vector<wyn_sample_t> buf(64);
  // osamp is the room going in and the number of samples produced coming out. It has to fall to 0,
  // or a chain that drains until nothing comes would never end.
  size_t osamp = 64;
  EXPECT_EQ(fx.e->handler.drain(fx.e, buf.data(), &osamp), 0);
  EXPECT_EQ(osamp, 0u);
}

// ------------------------------------------------------------------ through the chain

namespace {

// Runs interleaved input through rate (args) in a chain.
std::vector<wyn_sample_t> run_chain(std::vector<wyn_sample_t> const &in, unsigned channels,
                                    double rate, std::vector<std::string> args)
{
  // The chain takes the effect's name as the first word, unlike parse and Effect, which pass
  // options only.
  args.insert(args.begin(), "rate");
  wyntest::ChainResult r = wyntest::run_chain(
      args, in, {.rate = rate, .channels = channels, .length = wyntest::input_length});
  EXPECT_TRUE(r.joined);
  EXPECT_EQ(r.flow, 0);
  return r.out;
}

} // namespace

TEST(RateChain, IdenticalChannelsGiveIdenticalOutput)
{
  std::vector<wyn_sample_t> const mono = noise(sanitized ? 2000 : 30000, 99);
  unsigned const channels = 3;
  std::vector<wyn_sample_t> in;
  // Each frame repeats one mono sample in all three channels, so every output channel must equal
  // the one-channel run. A channel that picked up another's filter state would differ.
  for (wyn_sample_t s : mono)
    for (unsigned c = 0; c < channels; ++c) in.push_back(s);
  std::vector<wyn_sample_t> out = run_chain(in, channels, 44100, {"-v", "48000"});
  size_t const frames = out.size() / channels;
  EXPECT_EQ(double(frames), std::floor(double(mono.size()) * 48000 / 44100 + 0.5));
  std::vector<wyn_sample_t> single = run_chain(mono, 1, 44100, {"-v", "48000"});
  ASSERT_EQ(single.size(), frames);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      ASSERT_EQ(out[i * channels + c], single[i]) << "frame " << i << " channel " << c;
}

// ------------------------------------------------------------------ stages on their own

namespace {

struct Stage {
  vek_rate_stage_t s{};
  vek_rate_shared_t shared{};
  vek_item_fifo_t out{};
  Stage()
  {
    // The stage keeps a pointer to shared in this same object, so a Stage must not be copied or
    // moved: the copy would point into the old one. A table that a test puts in shared is released
    // by the destructor.
    s.shared = &shared;
    vek_item_fifo_create(&s.input_fifo, sizeof(double));
    vek_item_fifo_create(&out, sizeof(double));
  }
  ~Stage()
  {
    vek_item_fifo_delete(&s.input_fifo);
    vek_item_fifo_delete(&out);
    vek_rate_release_shared(&shared);
  }
  void put(std::vector<double> const &v)
  {
    vek_item_fifo_write(&s.input_fifo, int(v.size()), v.data());
  }
  int held_in() { return vek_item_fifo_occupancy(&s.input_fifo); }
  int held_out() { return vek_item_fifo_occupancy(&out); }
};

} // namespace

TEST(RateStages, HalfBandOddInputGivesOneMoreOutput)
{
  Stage st;
  st.s.fn = vek_rate_half_band_8;
  st.s.history = 16;
  st.s.window = 32;
  st.put(std::vector<double>(32 + 5, 1.0)); // five usable inputs
  st.s.fn(&st.s, &st.out);
  // Decimation by two takes outputs at usable inputs 0, 2 and 4, so five make three. Reading moves
  // on by 2 * 3 = 6, one more than was usable, and leaves 31, one short of the window; the next
  // call then needs one extra input and the spacing stays even.
  EXPECT_EQ(st.held_out(), 3);
  EXPECT_EQ(st.held_in(), 32 + 5 - 6);
  // A constant passes at unit gain.
  auto const *d = static_cast<double const *>(vek_item_fifo_read_ptr(&st.out));
  EXPECT_NEAR(d[0], 1.0, 1e-6);
}

TEST(RateStages, RationalThreeForTwo)
{
  Stage st;
  int const L = 3, M = 2, n = 4;
  std::vector<double> h(size_t(n * L - 1), 0.0);
  // 4 taps for each of 3 phases make 11 coefficients, and the single 1 sits in the middle, at
  // index 5. This test counts samples and does not look at their values.
  h[size_t(n * L / 2 - 1)] = 1;
  st.shared.poly_coefs = vek_rate_prepare_poly_coefs(h.data(), n, L, 0, 1);
  st.s.fn = vek_rate_poly0_stage;
  st.s.taps = n;
  st.s.window = n - 1;
  st.s.up_factor = L;
  // The clock advances by M = 2 phases per output and an input spans L = 3 phases, so two inputs
  // yield three outputs. There is no fractional part.
  st.s.step.fixed = vek_rate_clock_make(M, 0);
  st.s.out_per_in = double(L) / M;
  int produced = 0, consumed = 0;
  for (int call = 0; call < 50; ++call) {
    int const before = st.held_in();
    st.put(std::vector<double>(size_t(1 + call % 5), 0.5));
    int const out_before = st.held_out();
    st.s.fn(&st.s, &st.out);
    produced += st.held_out() - out_before;
    consumed += before + 1 + call % 5 - st.held_in();
    // After each call the position must be back within one input, below 3 phases. Whole inputs
    // have to leave the FIFO and not pile up in the clock, or the next call would start too far
    // on.
    EXPECT_LT(vek_rate_clock_int(st.s.position.fixed), L);
  }
  EXPECT_NEAR(double(produced), consumed * 1.5, 2);
}

TEST(RateStages, DftStageWaitsForAFullBlock)
{
  Converter c(44100, 22050, {"-h"}); // one DFT stage
  ASSERT_EQ(c.rc, 0);
  vek_rate_stage_t *s = &c.rate.stages[0];
  int const n = s->shared->dft_filters[0].dft_length;
  // The stage may hold samples before the first input arrives, so they are counted in. The input
  // is then brought to one less than the n - remL that a block needs.
  int const held = vek_item_fifo_occupancy(&s->input_fifo);
  std::vector<double> x(size_t(n - s->remL - held - 1), 0.1);
  vek_item_fifo_write(&s->input_fifo, int(x.size()), x.data());
  vek_rate_process(&c.rate);
  EXPECT_EQ(vek_item_fifo_occupancy(vek_rate_output_fifo(&c.rate)), 0);
  EXPECT_EQ(vek_item_fifo_occupancy(&s->input_fifo), n - s->remL - 1);
}

// Order 3 reads one coefficient before the first: it counts as 0.
TEST(RateStages, CubicTableTreatsOutsideCoefficientsAsZero)
{
  std::vector<double> h = {1, 2, 3, 4, 5, 4, 3, 2, 1}; // n = 2, P = 5
  double *t = vek_rate_prepare_poly_coefs(h.data(), 2, 5, 3, 1);
  // Tap 1, phase 0 sits on c[-1] = 0 with neighbours c[-2] = 0 and c[0] = 1.
  double const *e = t + (0 * 2 + 1) * 4;
  // With these neighbours C = 0.5, D = -1/6 and the linear term is 2/3. The cubic then gives 0 at
  // -1, 0 at 0, 1 at 1 and 2 at 2, which are c[-2] to c[1].
  double const C = 0.5 * (1 + 0) - 0, D = (2 - 1 + 0 - 0 - 4 * C) / 6;
  EXPECT_DOUBLE_EQ(e[0], D);
  EXPECT_DOUBLE_EQ(e[1], C);
  EXPECT_DOUBLE_EQ(e[2], 1 - 0 - D - C);
  EXPECT_DOUBLE_EQ(e[3], 0);
  // A size of 0 frees the table, which no Stage owns here.
  vek_realloc(t, 0);
}

TEST(RateStages, DoubleAndFixedClocksAgree)
{
  std::vector<double> x(20000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * double(i)) * 0.5;
  for (char const *q : {"-g", "-v"}) {
    Converter fixed(44100, 48000.7, {q});
    // -t switches the clock to a double; rates and quality stay the same, so only the way the
    // position is counted differs. 48000.7 has no short ratio to 44100, so the position has
    // fractions to track.
    Converter real(44100, 48000.7, {q, "-t"});
    ASSERT_EQ(fixed.rc, 0);
    ASSERT_EQ(real.rc, 0);
    std::vector<double> a = fixed.run(x), b = real.run(x);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    // The clocks drift apart by under 2^-33 of a sample per output; the
    // largest difference is at the cut to the flushing zeros.
    EXPECT_LT(worst, 1e-6) << q;
  }
}

// ------------------------------------------------------------------ vectorised kernels

namespace {

// A kernel variant: the plain reference loops, or the vectorised stages with
// or without their AVX2 forms.
struct KernelVariant {
  char const *name;
  bool reference;
  bool avx2;
};

// The vectorised variants this processor runs.
std::vector<KernelVariant> fast_variants()
{
  // The SSE2 entry runs with the AVX2 forms switched off, so the SSE2 code is tested even on a
  // processor that has AVX2. Without AVX2 it is the only variant.
  std::vector<KernelVariant> v{{"SSE2", false, false}};
  if (vek_cpu_has_avx2()) v.push_back({"AVX2", false, true});
  return v;
}

// Selects a variant while alive; the defaults come back at the end.
class UseKernels
{
public:
  explicit UseKernels(KernelVariant const &k)
  {
    // Both switches are global and not kept per converter. The object is therefore declared before
    // the converter or chain run it is meant for, and lives until that has finished.
    vek_rate_use_reference_kernels(k.reference);
    vek_cpu_allow_avx2(k.avx2);
  }
  ~UseKernels()
  {
    // Sets the defaults and not the values found before, so two of these must not be nested: the
    // end of the inner one would undo the outer one.
    vek_rate_use_reference_kernels(0);
    vek_cpu_allow_avx2(true);
  }
  UseKernels(UseKernels const &) = delete;
  UseKernels &operator=(UseKernels const &) = delete;
};

KernelVariant const reference_kernels{"reference", true, false};

struct KernelCase {
  char const *quality;
  double in, out;
  unsigned channels;
};

void PrintTo(KernelCase const &c, std::ostream *os)
{
  *os << c.quality << " " << c.in << " -> " << c.out << " Hz, " << c.channels << " channels";
}

std::string kernel_case_name(testing::TestParamInfo<KernelCase> const &info)
{
  auto const &c = info.param;
  // PrintToString keeps the fraction that int would cut off, so 48000 and 48000.7 get different
  // names. The point becomes p, since a gtest name may not hold one.
  std::string out = testing::PrintToString(c.out);
  std::replace(out.begin(), out.end(), '.', 'p');
  return std::string(c.quality + 1) + "_" + std::to_string(int(c.in)) + "_" + out + "_" +
         std::to_string(c.channels) + "ch";
}

// Noise at full scale with runs of the extreme values, so that the output
// clips at both ends.
wyntest::Samples loud_noise(size_t frames, unsigned channels, unsigned seed)
{
  wyntest::Samples v = wyntest::noise(frames, channels, seed, WYN_SAMPLE_MAX);
  // Runs of 40 samples start at one, two, three and four fifths of v: the first and third at the
  // maximum, the others at the minimum. 40 counts interleaved samples, so with 6 channels each
  // channel gets 6 or 7 of a run.
  for (size_t i = v.size() / 5; i + 40 < v.size(); i += v.size() / 5)
    for (size_t j = 0; j < 40; ++j)
      v[i + j] = (i / (v.size() / 5)) % 2 ? WYN_SAMPLE_MAX : WYN_SAMPLE_MIN;
  return v;
}

} // namespace

class Kernels : public testing::TestWithParam<KernelCase> {};

// The vectorised stages give the reference's samples and clip counts through
// the effect, for every channel count.
TEST_P(Kernels, SameSamplesAndClipsAsTheReference)
{
  KernelCase const &c = GetParam();
  unsigned const seed = 4242 + c.channels;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  wyntest::Samples const in = loud_noise(sanitized ? 3000 : 40000, c.channels, seed);
  wyntest::Words const words{"rate", c.quality, std::to_string(c.out)};
  wyntest::ChainSetup const setup{
      .rate = c.in, .channels = c.channels, .length = wyntest::input_length};
  wyntest::ChainResult expected;
  {
    UseKernels use(reference_kernels);
    expected = wyntest::run_chain(words, in, setup);
  }
  ASSERT_EQ(expected.flow, 0);
  ASSERT_FALSE(expected.out.empty());
  // Without any clipping, comparing the counts would prove nothing.
  EXPECT_GT(expected.clips, 0u);
  for (KernelVariant const &k : fast_variants()) {
    UseKernels use(k);
    wyntest::ChainResult const r = wyntest::run_chain(words, in, setup);
    EXPECT_EQ(r.flow, 0) << k.name;
    EXPECT_EQ(r.clips, expected.clips) << k.name;
    ASSERT_EQ(r.out.size(), expected.out.size()) << k.name;
    for (size_t i = 0; i < r.out.size(); ++i)
      ASSERT_EQ(r.out[i], expected.out[i]) << k.name << " sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    QualitiesAndRatios, Kernels,
    testing::Values(
        // Every channel count at the default quality, up and down.
        KernelCase{"-h", 44100, 48000, 1}, KernelCase{"-h", 44100, 48000, 2},
        KernelCase{"-h", 44100, 48000, 3}, KernelCase{"-h", 44100, 48000, 6},
        KernelCase{"-h", 48000, 44100, 1}, KernelCase{"-h", 48000, 44100, 2},
        KernelCase{"-h", 48000, 44100, 3}, KernelCase{"-h", 48000, 44100, 6},
        KernelCase{"-q", 44100, 48000, 2}, KernelCase{"-q", 48000, 44100, 3},
        // The fixed 42-tap rational stage.
        KernelCase{"-l", 44100, 48000, 3}, KernelCase{"-l", 48000, 44100, 2},
        KernelCase{"-m", 44100, 48000, 6}, KernelCase{"-m", 48000, 44100, 1},
        KernelCase{"-v", 44100, 48000, 2}, KernelCase{"-v", 48000, 44100, 6},
        // Half-band decimation before the rational stage; a rational stage
        // whose table is too large to interleave; an interpolating one.
        KernelCase{"-h", 44100, 8000, 2}, KernelCase{"-v", 8000, 44100, 3},
        KernelCase{"-v", 96000, 44100, 1}, KernelCase{"-h", 44100, 48000.7, 2}),
    kernel_case_name);

namespace {

// Equal bits, or both NaN (a NaN's sign is not kept by every variant).
bool same_double(double a, double b)
{
  // Only a NaN differs from itself. The byte comparison after it tells 0.0 from -0.0, which ==
  // would call equal.
  if (a != a) return b != b;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// Straight into the converter: doubles with edge values (full scale, beyond
// it, infinities and a NaN), fed in pieces of 1, 3 and 7 samples as well as
// one large piece, so that the vectorised loops end at every remainder.
TEST(KernelsOnDoubles, EdgeValuesAndEveryPieceSize)
{
  unsigned const seed = 77;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.2, 1.2);
  std::vector<double> x(sanitized ? 4000 : 30000);
  for (auto &v : x) v = d(gen);
  for (size_t i = 100; i < 140; ++i) x[i] = 1.0;
  for (size_t i = 200; i < 240; ++i) x[i] = -1.0;
  std::vector<double> with_specials = x;
  // The special values sit in the last 900 samples, since they spoil every output within the
  // filters' reach; what lies far enough before them still compares finite numbers. The input
  // without them is run as well.
  with_specials[x.size() - 900] = INFINITY;
  with_specials[x.size() - 600] = -INFINITY;
  with_specials[x.size() - 300] = NAN;
  for (char const *q : {"-l", "-h", "-v"})
    for (auto r : {std::pair{44100.0, 48000.0}, std::pair{48000.0, 44100.0}})
      for (std::vector<double> const *input : {&x, &with_specials}) {
        std::vector<double> expected;
        {
          UseKernels use(reference_kernels);
          Converter c(r.first, r.second, {q});
          ASSERT_EQ(c.rc, 0);
          expected = c.run(*input);
        }
        for (KernelVariant const &k : fast_variants())
          for (size_t chunk : {size_t(1) << 20, size_t(1), size_t(3), size_t(7)}) {
            if (sanitized && chunk == 1) continue;
            UseKernels use(k);
            Converter c(r.first, r.second, {q});
            ASSERT_EQ(c.rc, 0);
            std::vector<double> const y = c.run(*input, chunk);
            ASSERT_EQ(y.size(), expected.size());
            for (size_t i = 0; i < y.size(); ++i)
              ASSERT_TRUE(same_double(y[i], expected[i]))
                  << q << " " << r.first << " -> " << r.second << " " << k.name << " piece "
                  << chunk << " output " << i << ": " << y[i] << " vs " << expected[i];
          }
      }
}

// The block conversions around the converter (full scale 1.0) against their
// plain rule: every value that rounds, saturates or clips differently, at
// every length up to a few vectors (so that each remainder is done), and long
// random runs.
TEST(KernelsOnDoubles, BlockConversionsMatchTheReference)
{
  // 2^-31 is the distance between neighbouring 32-bit samples at full scale 1.0. The multiples by
  // 0.5, 1.5 and 2.5 are ties between two samples, where the rounding rule shows. 1.0 itself is
  // 2^31, one above the largest sample, while -1.0 fits exactly.
  double const step = 1.0 / 2147483648.0;
  std::vector<double> edges = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, INFINITY, -INFINITY, NAN, -NAN,
                               1e300, -1e300, 5e-324, -5e-324, 2 * step, 0.5 * step, -0.5 * step,
                               1.5 * step, -1.5 * step, 2.5 * step, -2.5 * step,
                               1.0 - 0.5 * step, 1.0 - 0.25 * step, 1.0 + 0.5 * step,
                               -1.0 - 0.25 * step, -1.0 - 0.5 * step, -1.0 - step,
                               std::nextafter(1.0, 2.0), std::nextafter(-1.0, -2.0),
                               std::nextafter(0.5 * step, 0.0), -std::nextafter(0.5 * step, 0.0)};
  unsigned const seed = 9;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.1, 1.1);
  std::uniform_int_distribution<size_t> pick(0, edges.size() - 1);
  std::vector<double> x;
  for (int i = 0; i < 20000; ++i) x.push_back(i % 3 ? d(gen) : edges[pick(gen)]);
  // All 31 edge values also stand at the front in a fixed order, so the short lengths below reach
  // them at known positions.
  x.insert(x.begin(), edges.begin(), edges.end());
  std::vector<wyn_sample_t> s = wyntest::noise(20000, 1, seed, WYN_SAMPLE_MAX);
  s.insert(s.begin(), {WYN_SAMPLE_MIN, WYN_SAMPLE_MAX, 0, -1, 1});
  for (KernelVariant const &k : fast_variants()) {
    UseKernels use(k);
    // Lengths 0 to 40 come one by one, then 5039, 10038 and 15037: the short ones end the vector
    // loops at different remainders, the long ones run on the random values.
    for (size_t n = 0; n <= x.size(); n += n < 40 ? 1 : 4999) {
      // One element more than is converted, filled with 7 like the rest: if it changes, the
      // conversion wrote past n.
      std::vector<wyn_sample_t> want(n + 1, 7), got(n + 1, 7);
      // The counters start at 3 so that adding to the count is told apart from overwriting it.
      uint64_t want_clips = 3, got_clips = 3;
      vek_unit_doubles_to_samples_reference<vek_dsp_output_rule>(x.data(), want.data(), n,
                                                                 &want_clips);
      vek_doubles_to_samples(got.data(), x.data(), n, &got_clips);
      EXPECT_EQ(got, want) << k.name << " length " << n;
      EXPECT_EQ(got_clips, want_clips) << k.name << " length " << n;
      vek_doubles_to_samples(got.data(), x.data(), n, nullptr);
      EXPECT_EQ(got, want) << k.name << " length " << n << ", no counter";
    }
    for (size_t n = 0; n <= s.size(); n += n < 40 ? 1 : 4999) {
      std::vector<double> want(n + 1, 7), got(n + 1, 7);
      vek_samples_to_unit_doubles_reference(s.data(), want.data(), n);
      vek_samples_to_doubles(got.data(), s.data(), n);
      // Bytes are compared, so a zero of the wrong sign fails as well, and n + 1 takes in the
      // spare element.
      EXPECT_EQ(std::memcmp(got.data(), want.data(), (n + 1) * sizeof(double)), 0)
          << k.name << " length " << n;
    }
  }
}
