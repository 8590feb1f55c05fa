// The rate converter: stages, stage choice, measured quality per preset and
// ratio, the effect's options, flow, drain and channel copies.
#include "support.h"

#include "effects/rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

#if defined(__SANITIZE_ADDRESS__)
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
  std::vector<char *> w;
  for (auto &a : args) w.push_back(a.data());
  return w;
}

// The effect's state after option parsing, or nullopt-like failure flag.
struct Parsed {
  int rc;
  vek_rate_effect_t state;
  double out_rate;
};

Parsed parse(std::vector<std::string> args)
{
  wyn_effect_t *e = wyn_create_effect(vek_rate_effect_fn());
  std::vector<char *> w = words(args);
  Parsed r{};
  r.rc = wyn_effect_options(e, int(w.size()), w.data());
  r.state = *static_cast<vek_rate_effect_t *>(e->private_data);
  r.out_rate = e->out_signal.sample_rate;
  vek_realloc(e->private_data, 0);
  vek_realloc(e, 0);
  return r;
}

// A converter set up as the effect does for the options given.
struct Converter {
  vek_rate_t rate{};
  vek_rate_shared_t shared{};
  vek_rate_plan_t plan{};
  int rc = -1;

  Converter(double in, double out, std::vector<std::string> options)
  {
    Parsed p = parse(std::move(options));
    if (p.rc != 0) return;
    vek_rate_effect_t const &s = p.state;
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

Fit fit_sine(double const *y, size_t n, double f)
{
  double scc = 0, sss = 0, scs = 0, syc = 0, sys = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    double const c = std::cos(2 * M_PI * f * double(i)), s = std::sin(2 * M_PI * f * double(i));
    scc += c * c;
    sss += s * s;
    scs += c * s;
    syc += y[i] * c;
    sys += y[i] * s;
    syy += y[i] * y[i];
  }
  double a = 0, b = 0;
  double const det = scc * sss - scs * scs;
  if (f > 0 && f < 0.5 && det > 0) {
    a = (syc * sss - sys * scs) / det;
    b = (sys * scc - syc * scs) / det;
  }
  double r = 0;
  for (size_t i = 0; i < n; ++i) {
    double const v = y[i] - a * std::cos(2 * M_PI * f * double(i)) - b * std::sin(2 * M_PI * f * double(i));
    r += v * v;
  }
  return {std::hypot(a, b), std::sqrt(r / double(n))};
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
    size_t const begin = size_t(double(k * seg + seg / 4) * r);
    size_t const len = size_t(double(seg / 2) * r);
    double const f_out = freqs[k] / r;
    Fit const fit = fit_sine(y.data() + begin, len, f_out < 0.5 ? f_out : 0);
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
