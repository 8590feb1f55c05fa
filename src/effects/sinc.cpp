// sinc (Kaiser-windowed sinc high-, low-, band-pass and band-reject filters)
// and loudness (the difference of two equal-loudness contours), on the
// DFT-convolution engine.
#include "effects/dft_effects.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

char const sinc_source[] = "..\\src\\sinc";
char const loudness_source[] = "..\\src\\loudness";

struct sinc_t {
  vek_dft_filter_t base;
  double att;  /* dB; 0 = 120 */
  double beta; /* < 0: from the attenuation */
  double phase;
  double freq_hp, freq_lp; /* Hz; 0 = none */
  double tbw[2];           /* Hz; 0 = default */
  int num_taps[2];         /* 0 = derived */
  int whole_periods;
};

struct loudness_t {
  vek_dft_filter_t base;
  double delta; /* dB */
  double start; /* phon */
  int n;        /* half the length while parsing; the taps after */
};

template <class T>
T *state(wyn_effect_t *effp)
{
  return static_cast<T *>(effp->private_data);
}

// ------------------------------------------------------------------ sinc

// "-<digit>" or "-." starts the frequency word (a low-pass alone), not options.
bool is_negative_number(char const *word)
{
  return word[0] == '-' && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

// One pass of options; false after a usage failure has been reported.
bool sinc_options(wyn_effect_t *effp, sinc_t *p, vek_getopt_state_t *opt, bool first_pass)
{
  for (;;) {
    if (!opt->next_char && opt->index < opt->argc && is_negative_number(opt->argv[opt->index]))
      break;
    int const c = vek_getopt(opt);
    if (c == -1) break;
    char const *a = opt->argument;
    double v;
    char *end = nullptr;
    switch (c) {
    case 'r': p->whole_periods = 1; break;
    case 'a':
      if (!vek_effect_number_option(effp, sinc_source, a, "p->att", 40, 180, &p->att)) return false;
      break;
    case 'b':
      if (!vek_effect_number_option(effp, sinc_source, a, "p->beta", 0, 256, &p->beta)) return false;
      break;
    case 'p':
      if (!vek_effect_number_option(effp, sinc_source, a, "p->phase", 0, 100, &p->phase)) return false;
      break;
    case 'M': p->phase = 0; break;
    case 'I': p->phase = 25; break;
    case 'L': p->phase = 50; break;
    case 't':
      v = a ? vek_parse_frequency(a, &end, INT_MAX) : -1;
      if (!(v >= 1 && v < HUGE_VAL) || *end) {
        vek_report_usage(effp);
        return false;
      }
      p->tbw[1] = v;
      break;
    case 'n':
      if (!vek_effect_number_option(effp, sinc_source, a, "p->num_taps[1]", 11, 32767, &v))
        return false;
      p->num_taps[1] = int(v);
      break;
    default: vek_report_usage(effp); return false;
    }
  }
  if ((p->att != 0 && p->beta >= 0) || (p->tbw[1] != 0 && p->num_taps[1] != 0)) {
    vek_report_usage(effp);
    return false;
  }
  if (first_pass || p->freq_lp == 0) {
    p->tbw[0] = p->tbw[1];
    p->num_taps[0] = p->num_taps[1];
  }
  return true;
}

int sinc_parse(wyn_effect_t *effp, int argc, char *argv[])
{
  sinc_t *p = state<sinc_t>(effp);
  p->base.kernel_ptr = &p->base.kernel;
  p->beta = -1;
  p->phase = 50;
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+ra:b:p:MILt:n:", nullptr, 0, 1, &opt);
  if (!sinc_options(effp, p, &opt, true)) return WYN_FAILURE;
  if (opt.index >= argc) return vek_report_usage(effp);
  char *word = argv[opt.index++];
  char *end = word;
  if (*word != '-') {
    p->freq_hp = vek_parse_frequency(word, &end, INT_MAX);
    if (!(p->freq_hp >= 0)) return vek_report_usage(effp); // NaN too
  }
  if (*end == '-') {
    char *g = end + 1;
    p->freq_lp = vek_parse_frequency(g, &end, INT_MAX);
    if (!(p->freq_lp >= 0)) return vek_report_usage(effp);
  }
  if (*end) return vek_report_usage(effp);
  // The second pass starts after the frequency word; its -t and -n are the
  // low-pass filter's.
  vek_getopt_state_t rest;
  vek_getopt_init(argc, argv, "+ra:b:p:MILt:n:", nullptr, 0, opt.index, &rest);
  if (!sinc_options(effp, p, &rest, false)) return WYN_FAILURE;
  return rest.index < argc ? vek_report_usage(effp) : 0;
}

// A low-pass at Fc (normalised); NULL with *taps 0 when Fc is out of (0, 1).
double *sinc_lowpass(double Fc, double tbw, int *taps, double att, double *beta, bool whole)
{
  if (!(Fc > 0 && Fc < 1)) { // NaN too, from a rate that is no number
    *taps = 0;
    return nullptr;
  }
  att = att ? att : 120;
  double const band = (tbw ? tbw : 0.05) * 0.5;
  int const given = *taps;
  vek_kaiser_taps_and_beta(att, Fc, band, beta, taps);
  if (!given) {
    int const first = *taps;
    double k = first;
    if (whole) {
      // At least one period: a corner so low that the derived half-length
      // holds less than half a period would otherwise round to a single
      // tap, a flat attenuator.
      double const periods = std::max(std::floor(first / 2 * Fc + 0.5), 1.0);
      k = 2 * std::floor(periods / Fc + 0.5) + 1;
    }
    // Clamped after the rounding, in double: a low corner asks for more
    // taps than an int holds.
    *taps = int(std::clamp(k, 11.0, 32767.0));
    vek_report_src(sinc_source, "num taps = %i (from %i)", *taps, first);
  }
  *taps |= 1;
  return vek_make_lpf(*taps, Fc, *beta, 0, 1, 0);
}

// h = delta - h, the delta at the centre tap.
void invert(double *h, int n)
{
  for (int i = 0; i < n; ++i) h[i] = -h[i];
  h[(n - 1) / 2] += 1;
}

int sinc_start(wyn_effect_t *effp)
{
  sinc_t *p = state<sinc_t>(effp);
  if (p->base.kernel_ptr->num_taps) return vek_dft_filter_start(effp);
  double const Fn = effp->in_signal.sample_rate * 0.5;
  if (p->freq_hp >= Fn || p->freq_lp >= Fn) {
    vek_fail_src(sinc_source, "filter frequency must be less than sample-rate / 2");
    return WYN_FAILURE;
  }
  double beta = p->beta;
  int n[2] = {p->num_taps[0], p->num_taps[1]};
  double *h[2];
  h[0] = sinc_lowpass(p->freq_hp / Fn, p->tbw[0] / Fn, &n[0], p->att, &beta, p->whole_periods);
  h[1] = sinc_lowpass(p->freq_lp / Fn, p->tbw[1] / Fn, &n[1], p->att, &beta, p->whole_periods);
  if (h[0]) invert(h[0], n[0]);
  int len = n[0];
  double *out = h[0];
  if (h[0] && h[1]) {
    int const lo = n[0] < n[1] ? 0 : 1, hi = 1 - lo;
    for (int i = 0; i < n[lo]; ++i) h[hi][i + (n[hi] - n[lo]) / 2] += h[lo][i];
    // The sum is a band-reject (delta - LP(hp) + LP(lp)); for a band-pass
    // take the delta away, so that the pass band keeps its polarity.
    if (p->freq_lp > p->freq_hp) h[hi][(n[hi] - 1) / 2] -= 1;
    std::free(h[lo]);
    out = h[hi];
    len = n[hi];
  } else if (h[1]) {
    out = h[1];
    len = n[1];
  }
  if (!out) return WYN_EFFECT_NO_OP; // no corner strictly inside (0, Fn)
  int post_peak = len / 2;
  if (p->phase != 50) vek_convert_fir_phase(&out, &len, &post_peak, p->phase);
  char title[96];
  std::snprintf(title, sizeof title, "Wyn effect: sinc filter freq=%g-%g", p->freq_hp,
                p->freq_lp ? p->freq_lp : Fn);
  return vek_dft_effect_install(effp, out, len, post_peak, title, -10 * beta - 25, 5);
}

// ------------------------------------------------------------------ loudness

int loudness_parse(wyn_effect_t *effp, int argc, char *argv[])
{
  loudness_t *p = state<loudness_t>(effp);
  p->base.kernel_ptr = &p->base.kernel;
  p->delta = -10;
  p->start = 65;
  p->n = 1023;
  struct {
    char const *name;
    double lo, hi;
  } const params[3] = {{"delta", -50, 15}, {"start", 50, 75}, {"n", 127, 2047}};
  double *values[2] = {&p->delta, &p->start};
  int i = 1;
  for (int k = 0; k < 3 && i < argc; ++k) {
    char *end = nullptr;
    vek_strtod(argv[i], &end);
    if (end == argv[i]) break; // not a number: left for the usage failure
    double v;
    if (!vek_effect_number_option(effp, loudness_source, argv[i], params[k].name, params[k].lo,
                               params[k].hi, &v))
      return WYN_FAILURE;
    if (k < 2)
      *values[k] = v;
    else
      p->n = int(v);
    ++i;
  }
  p->n = 2 * p->n + 1;
  return i < argc ? vek_report_usage(effp) : 0;
}

/* ISO 226:2003, Table 1: frequency (Hz), alpha_f, L_U (dB), T_f (dB). */
double const iso226_table[29][4] = {
    {20, 0.532, -31.6, 78.5},   {25, 0.506, -27.2, 68.7},  {31.5, 0.480, -23.0, 59.5},
    {40, 0.455, -19.1, 51.1},   {50, 0.432, -15.9, 44.0},  {63, 0.409, -13.0, 37.5},
    {80, 0.387, -10.3, 31.5},   {100, 0.367, -8.1, 26.5},  {125, 0.349, -6.2, 22.1},
    {160, 0.330, -4.5, 17.9},   {200, 0.315, -3.1, 14.4},  {250, 0.301, -2.0, 11.4},
    {315, 0.288, -1.1, 8.6},    {400, 0.276, -0.4, 6.2},   {500, 0.267, 0.0, 4.4},
    {630, 0.259, 0.3, 3.0},     {800, 0.253, 0.5, 2.2},    {1000, 0.250, 0.0, 2.4},
    {1250, 0.246, -2.7, 3.5},   {1600, 0.244, -4.1, 1.7},  {2000, 0.243, -1.0, -1.3},
    {2500, 0.243, 1.7, -4.2},   {3150, 0.243, 2.5, -6.0},  {4000, 0.242, 1.2, -5.4},
    {5000, 0.242, -2.1, -1.5},  {6300, 0.245, -7.1, 6.0},  {8000, 0.254, -11.2, 12.6},
    {10000, 0.271, -10.7, 13.9}, {12500, 0.301, -3.1, 12.3},
};

// Sound pressure level (dB) at table row r for a loudness level of phon.
double iso226_level(double const *row, double phon)
{
  double const a = row[1], lu = row[2], tf = row[3];
  double const af = 4.47e-3 * (std::pow(10, 0.025 * phon) - 1.15) +
                    std::pow(0.4 * std::pow(10, (tf + lu) / 10 - 9), a);
  return 10 / a * std::log10(af) - lu + 94;
}

int loudness_start(wyn_effect_t *effp)
{
  loudness_t *p = state<loudness_t>(effp);
  if (p->base.kernel_ptr->num_taps) return vek_dft_filter_start(effp);
  if (p->delta == 0) return WYN_EFFECT_NO_OP;
  int const nk = 31;
  double x[nk], y[nk], y2[nk];
  x[0] = 0;
  y[0] = 0.2 * p->delta;
  for (int i = 0; i < 29; ++i) {
    double const *row = iso226_table[i];
    x[i + 1] = std::log(row[0]);
    y[i + 1] = iso226_level(row, p->start + p->delta) - iso226_level(row, p->start);
  }
  x[30] = std::log(100000.0);
  y[30] = 0.2 * p->delta;
  vek_prepare_cubic_spline(x, y, nk, HUGE_VAL, HUGE_VAL, y2);

  int const m = p->n;
  double const low = 0.2 * p->delta;
  double *h = vek_zero_phase_response(effp->in_signal.sample_rate, m, [&](double f) {
    return f < 1 ? low : vek_interpolate_cubic_spline(x, y, y2, nk, std::log(f));
  });
  vek_kaiser_window(h, m, vek_kaiser_beta_from_attenuation(40 + std::fabs(p->delta) * 2 / 3, 0.1));
  char title[96];
  std::snprintf(title, sizeof title, "Wyn effect: loudness %g (%g)", p->delta, p->start);
  return vek_dft_effect_install(effp, h, m, m / 2, title, p->delta - 5, 0);
}

wyn_effect_handler_t sinc_handler, loudness_handler;

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_sinc_effect_fn(void)
{
  vek_dft_effect_record(&sinc_handler, "sinc",
                        "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] "
                        "[freqHP][-freqLP [-t tbw|-n taps]]",
                        sinc_parse, sinc_start, sizeof(sinc_t));
  return &sinc_handler;
}

wyn_effect_handler_t const *vek_loudness_effect_fn(void)
{
  vek_dft_effect_record(&loudness_handler, "loudness", "[gain [ref]]", loudness_parse,
                        loudness_start, sizeof(loudness_t));
  return &loudness_handler;
}

} // extern "C"
