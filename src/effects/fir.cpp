// fir (taps given or read from a file), firfit (a magnitude response drawn
// through knots) and hilbert (a 90-degree phase shifter), all on the
// DFT-convolution engine.
#include "effects/dft_effects.h"
#include "effects/effect_option.h"

#include <cmath>
#include <cstdio>

namespace {

char const fir_source[] = "..\\src\\fir";
char const firfit_source[] = "..\\src\\firfit";
char const hilbert_source[] = "..\\src\\hilbert";

struct fir_t {
  vek_dft_filter_t base;
  char const *coef_file; /* the caller's word, not owned */
  double *coefs;         /* handed to the engine by start */
  int num_coefs;
};

struct knot_t {
  double frequency, gain_db;
};

struct firfit_t {
  vek_dft_filter_t base;
  char const *knot_file; /* NULL = standard input */
  knot_t *knots;         /* freed by start */
  int num_knots;
  int taps;
};

struct hilbert_t {
  vek_dft_filter_t base;
  double *coefs;
  int taps; /* 0 = chosen from the rate */
};

template <class T>
T *state(wyn_effect_t *effp)
{
  return static_cast<T *>(effp->private_data);
}

bool kernel_ready(vek_dft_filter_t const *base) { return base->kernel_ptr->num_taps != 0; }

// Grows the array geometrically: its room is the next power of two from 16
// on, so it is reallocated only when the count reaches one (long coefficient
// files would otherwise be copied once per value).
template <class T>
void append(T **array, int *count, T const &item)
{
  size_t const n = size_t(*count);
  if (n == 0 || (n >= 16 && (n & (n - 1)) == 0))
    *array = static_cast<T *>(vek_realloc(*array, (n ? 2 * n : 16) * sizeof(T)));
  (*array)[(*count)++] = item;
}

void close_input(FILE *f)
{
  if (f != stdin) std::fclose(f);
}

// Skips one comment (white space, '#', the rest of the line); EOF at the end.
int skip_comment(FILE *f)
{
  char c;
  return std::fscanf(f, " #%*[^\n]%c", &c);
}

// ------------------------------------------------------------------ fir

int fir_parse(wyn_effect_t *effp, int argc, char *argv[])
{
  fir_t *p = state<fir_t>(effp);
  p->base.kernel_ptr = &p->base.kernel;
  if (argc == 1) {
    p->coef_file = "-";
    return 0;
  }
  if (argc == 2) {
    p->coef_file = argv[1];
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    double v = 0;
    if (!vek_effect_read_number(argv[i], &v)) {
      std::free(p->coefs);
      p->coefs = nullptr;
      p->num_coefs = 0;
      return vek_report_usage(effp);
    }
    append(&p->coefs, &p->num_coefs, v);
  }
  return 0;
}

int fir_start(wyn_effect_t *effp)
{
  fir_t *p = state<fir_t>(effp);
  if (kernel_ready(&p->base)) return vek_dft_filter_start(effp);
  if (!p->num_coefs && p->coef_file) {
    FILE *f = vek_open_effect_input(effp, p->coef_file, wyn_true);
    if (!f) return WYN_FAILURE;
    int r;
    while ((r = skip_comment(f)) != EOF) {
      double v;
      if (r == 0) {
        if (std::fscanf(f, "%lf", &v) != 1) break;
        if (!std::isfinite(v)) break;
        append(&p->coefs, &p->num_coefs, v);
      }
    }
    bool const ok = std::feof(f);
    close_input(f);
    if (!ok) {
      // A value that is not a number, or not finite (NaN taps silence the output).
      vek_fail_src(fir_source, "error reading coefficient file");
      std::free(p->coefs);
      p->coefs = nullptr;
      p->num_coefs = 0;
      return WYN_FAILURE;
    }
  }
  vek_report_src(fir_source, "%i coefficients", p->num_coefs);
  if (!p->num_coefs) return WYN_EFFECT_NO_OP;
  double *h = p->coefs;
  int const n = p->num_coefs;
  p->coefs = nullptr; // the engine or the plot owns it now
  p->num_coefs = 0;
  char title[64];
  std::snprintf(title, sizeof title, "Wyn effect: fir (%d coefficients)", n);
  return vek_dft_effect_install(effp, h, n, n / 2, title, -30, 30);
}

// Coefficients given as words stay with the effect until start hands them
// over; an effect that never starts frees them here.
int fir_release(wyn_effect_t *effp)
{
  fir_t *p = state<fir_t>(effp);
  if (!p) return 0; // the state is gone already after a failed add
  std::free(p->coefs);
  p->coefs = nullptr;
  p->num_coefs = 0;
  return 0;
}

// ------------------------------------------------------------------ firfit

int firfit_parse(wyn_effect_t *effp, int argc, char *argv[])
{
  firfit_t *p = state<firfit_t>(effp);
  p->base.kernel_ptr = &p->base.kernel;
  p->taps = 2047;
  if (argc > 2) return vek_report_usage(effp);
  if (argc == 2) p->knot_file = argv[1];
  return 0;
}

bool read_knots(wyn_effect_t *effp, firfit_t *p)
{
  FILE *f = vek_open_effect_input(effp, p->knot_file, wyn_true);
  if (!f) return false;
  int r = 0;
  bool ok = true;
  while (skip_comment(f) != EOF) {
    knot_t k;
    r = std::fscanf(f, "%lf %lf", &k.frequency, &k.gain_db);
    if (r != 2) break;
    if (!std::isfinite(k.frequency) || !std::isfinite(k.gain_db)) {
      vek_fail_src(firfit_source, "knot %u of `%s' is not a finite number",
                   unsigned(p->num_knots) + 1, p->knot_file ? p->knot_file : "-");
      ok = false;
      break;
    }
    // The spline runs over ln(max(f, 1)), so knots at or below 1 Hz collide.
    if (p->num_knots &&
        !(std::max(k.frequency, 1.0) > std::max(p->knots[p->num_knots - 1].frequency, 1.0))) {
      vek_fail_src(firfit_source, "knot frequencies must be strictly increasing");
      ok = false;
      break;
    }
    append(&p->knots, &p->num_knots, k);
  }
  if (ok) {
    vek_report_src(firfit_source, "%i knots", p->num_knots);
    if (!std::feof(f) || r == 1 || !p->num_knots) {
      vek_fail_src(firfit_source, "error reading knot file `%s', line number %u",
                   p->knot_file ? p->knot_file : "-", unsigned(p->num_knots) + 1);
      ok = false;
    }
  }
  close_input(f);
  if (!ok) {
    std::free(p->knots);
    p->knots = nullptr;
    p->num_knots = 0;
  }
  return ok;
}

int firfit_start(wyn_effect_t *effp)
{
  firfit_t *p = state<firfit_t>(effp);
  if (kernel_ready(&p->base)) return vek_dft_filter_start(effp);
  if (!p->num_knots && !read_knots(effp, p)) return WYN_FAILURE;
  int const nk = p->num_knots;
  size_t const count = static_cast<size_t>(nk);
  vek_vector<double> x(count), y(count), y2(count);
  for (int i = 0; i < nk; ++i) {
    x[size_t(i)] = std::log(std::max(p->knots[i].frequency, 1.0));
    y[size_t(i)] = p->knots[i].gain_db;
  }
  if (nk > 1) vek_prepare_cubic_spline(x.data(), y.data(), nk, HUGE_VAL, HUGE_VAL, y2.data());
  double const first = std::max(p->knots[0].frequency, 1.0), last = p->knots[nk - 1].frequency;
  double *h = vek_zero_phase_response(effp->in_signal.sample_rate, p->taps, [&](double f) {
    if (nk == 1) return y[0];
    if (f < first) return y[0];
    if (f > last) return y[size_t(nk - 1)];
    return vek_interpolate_cubic_spline(x.data(), y.data(), y2.data(), nk, std::log(f));
  });
  vek_blackman_nuttall_window(h, p->taps);
  std::free(p->knots);
  p->knots = nullptr;
  p->num_knots = 0;
  return vek_dft_effect_install(effp, h, p->taps, p->taps / 2, "Wyn effect: firfit", -30, 30);
}

// ------------------------------------------------------------------ hilbert

int hilbert_parse(wyn_effect_t *effp, int argc, char *argv[])
{
  hilbert_t *p = state<hilbert_t>(effp);
  p->base.kernel_ptr = &p->base.kernel;
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+n:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    if (c == 'n') {
      double v;
      if (!vek_effect_number_option(effp, hilbert_source, opt.argument, "p->taps", 3, 32767, &v))
        return WYN_FAILURE;
      p->taps = int(v);
    } else {
      vek_fail_src(hilbert_source, "invalid option `-%c'", opt.option ? opt.option : c);
      return vek_report_usage(effp);
    }
  }
  if (p->taps && p->taps % 2 == 0) {
    vek_fail_src(hilbert_source, "only filters with an odd number of taps are supported");
    return WYN_FAILURE;
  }
  return opt.index < argc ? vek_report_usage(effp) : 0;
}

int hilbert_start(wyn_effect_t *effp)
{
  hilbert_t *p = state<hilbert_t>(effp);
  if (kernel_ready(&p->base)) return vek_dft_filter_start(effp);
  if (!p->taps) {
    // Saturated, so that absurd rates cannot overflow the count.
    double const t = std::floor(effp->in_signal.sample_rate / 76.5 + 2);
    p->taps = t >= 3 ? (t < 1048575 ? int(t) : 1048575) : 3;
    if (p->taps % 2 == 0) ++p->taps;
    vek_debug_src(hilbert_source, "choosing number of taps = %d (override with -n)", p->taps);
  }
  int const n = p->taps, c = n / 2;
  auto *h = static_cast<double *>(vek_calloc(size_t(n), sizeof(double)));
  for (int i = 0; i < n; ++i) {
    int const d = i - c;
    if (d % 2) h[i] = (1 - std::cos(M_PI * d)) / (M_PI * d);
  }
  vek_blackman_window(h, n, 0.16);
  char title[64];
  std::snprintf(title, sizeof title, "Wyn effect: hilbert (%d taps)", n);
  return vek_dft_effect_install(effp, h, n, n / 2, title, -20, 5);
}

wyn_effect_handler_t fir_handler, firfit_handler, hilbert_handler;

} // namespace

extern "C" {

// Each getter completes its record from the engine's base record on every call.
wyn_effect_handler_t const *vek_fir_effect_fn(void)
{
  vek_dft_effect_record(&fir_handler, "fir", "[coef-file|coefs]", fir_parse, fir_start,
                        sizeof(fir_t));
  fir_handler.release = fir_release;
  return &fir_handler;
}

wyn_effect_handler_t const *vek_firfit_effect_fn(void)
{
  vek_dft_effect_record(&firfit_handler, "firfit", "[knots-file]", firfit_parse, firfit_start,
                        sizeof(firfit_t));
  firfit_handler.flags |= WYN_EFFECT_FLAG_9;
  return &firfit_handler;
}

wyn_effect_handler_t const *vek_hilbert_effect_fn(void)
{
  vek_dft_effect_record(&hilbert_handler, "hilbert", "[-n taps]", hilbert_parse, hilbert_start,
                        sizeof(hilbert_t));
  return &hilbert_handler;
}

} // extern "C"
