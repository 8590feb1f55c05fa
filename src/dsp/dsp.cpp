// Splines, I0, windows, Kaiser parameters, windowed-sinc FIR design, phase
// conversion by the cepstrum, filter plots and sample/double conversion.
#include "dsp/dsp.h"

#include "base/sample_block.h"
#include "base/sample_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#define VEK_SOURCE "..\\src\\effects_i_dsp.c"

namespace {

// The zero fill matters: vek_convert_fir_phase and vek_print_fir_plot copy only the taps into a
// longer block and count on the rest being zero padding.
double *new_doubles(size_t n) { return static_cast<double *>(vek_calloc(n, sizeof(double))); }

// Saturating conversion for lengths computed in floating point.
int saturate_int(double v)
{
  // NaN would pass both range tests below, and casting it or an out-of-range double to int is
  // undefined, so all three cases are settled before the cast.
  if (std::isnan(v)) return 0;
  if (v >= double(INT_MAX)) return INT_MAX;
  if (v <= double(INT_MIN)) return INT_MIN;
  return int(v);
}

// Raised-cosine family: c0 - c1 cos x + c2 cos 2x - c3 cos 3x.
template <class T>
void cosine_window(T *h, int n, double c0, double c1, double c2, double c3)
{
  // Scales h in place. Dividing by n - 1 puts the first and last points at 0 and 2 pi, so the
  // window is symmetric with both ends included.
  for (int i = 0; i < n; ++i) {
    double const x = 2 * M_PI * i / (n - 1);
    h[i] = T(h[i] * (c0 - c1 * std::cos(x) + c2 * std::cos(2 * x) - c3 * std::cos(3 * x)));
  }
}

} // namespace

extern "C" {

// ------------------------------------------------------------------ splines, I0

void vek_prepare_cubic_spline(double const *x, double const *y, int n, double start_slope,
                              double end_slope, double *y2)
{
  // With fewer than two points there is no segment, and y2 is left untouched.
  if (n < 2) return;
  double *u = new_doubles(size_t(n - 1));
  // HUGE_VAL as a slope asks for a natural end, whose second derivative is 0; another value fixes
  // the first derivative there.
  if (start_slope == HUGE_VAL) {
    y2[0] = u[0] = 0;
  } else {
    y2[0] = -0.5;
    u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_slope);
  }
  // Forward sweep of a tridiagonal system. Until the back substitution, y2 holds the elimination
  // factors and u the reduced right-hand sides. The x values must be strictly increasing, since
  // their differences are divisors.
  for (int i = 1; i < n - 1; ++i) {
    double const sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    double const p = sig * y2[i - 1] + 2;
    y2[i] = (sig - 1) / p;
    double const d = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
    u[i] = (6 * d / (x[i + 1] - x[i - 1]) - sig * u[i - 1]) / p;
  }
  double q = 0, v = 0;
  if (end_slope != HUGE_VAL) {
    q = 0.5;
    v = (3 / (x[n - 1] - x[n - 2])) * (end_slope - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
  }
  // With a natural end q and v are both 0, so this gives 0.
  y2[n - 1] = (v - q * u[n - 2]) / (q * y2[n - 2] + 1);
  // Back substitution runs downwards because each result needs the finished one above it; it
  // replaces the factors in y2 with second derivatives.
  for (int k = n - 2; k >= 0; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
  std::free(u);
}

// Takes the y2 made by vek_prepare_cubic_spline for the same points. The bisection never leaves
// the table, so an xq outside it is extrapolated from the first or last segment.
double vek_interpolate_cubic_spline(double const *x, double const *y, double const *y2, int n,
                                    double xq)
{
  int lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    int const k = (hi + lo) / 2;
    if (xq < x[k]) hi = k;
    else lo = k;
  }
  double const d = x[hi] - x[lo];
  // The weights add up to 1. At a knot one is 1 and the other 0, both cubic terms vanish and the
  // result is that knot's y.
  double const a = (x[hi] - xq) / d, b = (xq - x[lo]) / d;
  return a * y[lo] + b * y[hi] + ((a * a * a - a) * y2[lo] + (b * b * b - b) * y2[hi]) * d * d / 6;
}

// Sums the power series of I0, getting each term from the last by the factor (x / 2k) squared,
// until a term is too small to change the sum.
double vek_bessel_i0(double x)
{
  if (std::isnan(x)) return x; // its sum would never settle
  double sum = 1, term = 1;
  for (int k = 1;; ++k) {
    double const f = x / (2 * k);
    term *= f * f;
    if (sum + term == sum) return sum;
    sum += term;
  }
}

// ------------------------------------------------------------------ spectra

int vek_choose_dft_length(int n)
{
  // A filter of no taps gets the shortest length rather than log2(0).
  double const bits = std::log2(double(std::max(n, 1)));
  // The smaller exponent wins. For 1000 taps bits is 9.97, so a is 17 and, with a minimum setting
  // of 10, b is 12: length 4096. For 100000 taps a is 18 and b is 19: length 262144. The floor of
  // 17 thus lets the setting act only up to that size.
  int const a = std::max(int(std::floor(bits + 1.77)), 17);
  size_t const min_log2 = wyn_get_globals()->min_dft_size_log2;
  int const b = std::max(int(std::floor(bits + 2.77)), int(std::min<size_t>(min_log2, 30)));
  // The cap of 30 keeps the shift within int. Below it the length is always greater than n, which
  // overlap-save needs to make progress.
  return 1 << std::min(std::min(a, b), 30);
}

// Writes n / 2 + 1 values to out. The transform works in place, so it runs on a copy and the input
// stays unchanged.
void vek_power_spectrum(int n, double const *in, double *out)
{
  double *work = new_doubles(size_t(n));
  std::memcpy(work, in, size_t(n) * sizeof(double));
  vek_real_fft_inplace(n, 1, work);
  // The bins at 0 and at half the sample rate have no imaginary part, so the transform packs them
  // into slots 0 and 1; the other bins are real and imaginary pairs.
  out[0] = work[0] * work[0];
  for (int k = 1; k < n / 2; ++k) out[k] = work[2 * k] * work[2 * k] + work[2 * k + 1] * work[2 * k + 1];
  out[n / 2] = work[1] * work[1];
  std::free(work);
}

void vek_power_spectrum_floats(int n, float const *in, float *out)
{
  // One block serves both needs: n input doubles, then the n / 2 + 1 powers.
  double *work = new_doubles(size_t(n) + size_t(n / 2) + 1);
  double *power = work + n;
  for (int i = 0; i < n; ++i) work[i] = in[i];
  vek_power_spectrum(n, work, power);
  for (int k = 0; k <= n / 2; ++k) out[k] = float(power[k]);
  std::free(work);
}

// ------------------------------------------------------------------ windows

void vek_hann_window(double *h, int n) { cosine_window(h, n, 0.5, 0.5, 0, 0); }
void vek_hann_window_floats(float *h, int n) { cosine_window(h, n, 0.5, 0.5, 0, 0); }
// The ends stay at 0.53836 - 0.46164 = 0.07672, where the Hann window falls to 0.
void vek_hamming_window(double *h, int n) { cosine_window(h, n, 0.53836, 0.46164, 0, 0); }

void vek_blackman_window(double *h, int n, double alpha)
{
  // Whatever alpha is, the three terms sum to 0 at the ends and to 1 in the centre.
  cosine_window(h, n, (1 - alpha) / 2, 0.5, alpha / 2, 0);
}

void vek_blackman_nuttall_window(double *h, int n)
{
  cosine_window(h, n, 0.3635819, 0.4891775, 0.1365995, 0.0106411);
}

void vek_bartlett_window(double *h, int n)
{
  double const m = n - 1;
  // A triangle from 0 at the ends to 1 in the middle: n = 5 gives 0, 0.5, 1, 0.5, 0.
  for (int i = 0; i < n; ++i) h[i] *= (m / 2 - std::fabs(i - m / 2)) * (2 / m);
}

void vek_kaiser_window(double *h, int n, double beta)
{
  // Dividing by I0(beta) makes the centre weight 1. The max below stops rounding from handing sqrt
  // a negative number at the ends.
  double const scale = 1 / vek_bessel_i0(beta);
  for (int i = 0; i < n; ++i) {
    double const t = 2.0 * i / (n - 1) - 1;
    h[i] *= vek_bessel_i0(beta * std::sqrt(std::max(0.0, 1 - t * t))) * scale;
  }
}

void vek_dolph_window(double *h, int N, double att)
{
  // At 0 dB or less the ripple ratio b falls to 1 or below, and the
  // window's recurrence divides by zero; 20 dB is the weakest we design.
  if (!(att >= 20)) att = 20;
  // The attenuation as an amplitude ratio, for example 1000 for 60 dB. The logarithm in the next
  // step is acosh(b), which needs b of at least 1.
  double const b = std::pow(10.0, att / 20);
  double const x0 = std::cosh(std::log(b + std::sqrt(b * b - 1)) / (N - 1));
  double const c = 1 - 1 / (x0 * x0);
  int const m = (N - 1) / 2;
  double reference = 0;
  // Runs from the middle outwards so that the first value becomes the reference and the middle
  // weight is 1. For odd N the middle element is multiplied twice in that pass, harmlessly, as the
  // factor is 1.
  for (int i = m; i >= 0; --i) {
    double S = i == 0 ? 1 : 0, B = 1;
    for (int j = 1; j <= i; ++j) {
      double const T = B * c * (N - i - j) / j;
      double const before = S;
      S += T;
      B = T * (i - j) / j;
      // Once a term no longer changes the sum, the later ones are skipped.
      if (S == before) break;
    }
    double const v = S / (N - 1 - i);
    if (i == m) reference = v;
    h[i] *= v / reference;
    h[N - 1 - i] *= v / reference;
  }
}

// ------------------------------------------------------------------ Kaiser parameters

double vek_kaiser_beta_from_attenuation(double att, double tr_bw)
{
  if (att >= 60) {
    // Each row is a cubic in the attenuation, highest power first, for one transition width; the
    // width doubles from row to row, starting at 0.0005.
    static double const coefs[10][4] = {
      {-6.784957e-10, 1.02856e-05, 0.1087556, -0.8978365},
      {-6.897885e-10, 1.027433e-05, 0.10876, -0.8974658},
      {-1.000683e-09, 1.030092e-05, 0.1087677, -0.8977898},
      {-3.654474e-10, 1.040631e-05, 0.1087085, -0.8917766},
      {8.106988e-09, 6.983091e-06, 0.1091387, -0.9022048},
      {9.519571e-09, 7.272678e-06, 0.1090068, -0.8890768},
      {-5.626821e-09, 1.342186e-05, 0.1083999, -0.8565452},
      {-9.965946e-08, 5.073548e-05, 0.1040967, -0.6822778},
      {1.604808e-07, -5.856462e-05, 0.1185998, -1.24824},
      {-1.511964e-07, 6.363034e-05, 0.1064627, -0.8076665},
    };
    double r = std::log2(tr_bw / 0.0005);
    // Beyond [-1, 9] both rows are the end row, so the clamp changes no
    // result and keeps the truncation defined for 0, NaN or huge widths.
    if (!(r >= -1)) r = -1;
    if (r > 9) r = 9;
    // A width of 0.003 gives r = 2.58, so rows 2 and 3 are blended with weight 0.58 on row 3. The
    // cast truncates towards zero, so r between -1 and 0 gives i = 0 and a negative weight,
    // extending the line through rows 0 and 1.
    int const i = int(r);
    int const lo = std::clamp(i, 0, 9), hi = std::clamp(i + 1, 0, 9);
    auto row = [att](double const *c) { return ((c[0] * att + c[1]) * att + c[2]) * att + c[3]; };
    double const b_lo = row(coefs[lo]), b_hi = row(coefs[hi]);
    return b_lo + (b_hi - b_lo) * (r - i);
  }
  if (att > 50) return 0.1102 * (att - 8.7);
  if (att > 20.96) return 0.58417 * std::pow(att - 20.96, 0.4) + 0.07886 * (att - 20.96);
  // At 20.96 dB or less a beta of 0 makes the Kaiser window rectangular.
  return 0;
}

void vek_kaiser_taps_and_beta(double att, double Fc, double tr_bw, double *beta, int *num_taps)
{
  // A negative beta and a tap count of 0 ask for computed values; others are kept. Beta must be
  // settled first, because the length formula from 60 dB up uses it.
  if (*beta < 0) *beta = vek_kaiser_beta_from_attenuation(att, tr_bw * 0.5 / Fc);
  double const b = *beta;
  double const A = att < 60 ? (att - 7.95) / 14.357078426905355
                            : ((0.0007528358 - 1.577737e-5 * b) * b + 0.6248022) * b + 0.06186902;
  // For 50 dB and a tr_bw of 0.01, A is 2.929 and the count ceil(293.9) = 294. A tiny tr_bw can
  // exceed int, hence the saturation.
  if (!*num_taps) *num_taps = saturate_int(std::ceil(A / tr_bw + 1));
}

// ------------------------------------------------------------------ FIR design

double *vek_make_lpf(int n, double Fc, double beta, double rho, double scale, int dc_norm)
{
  int const m = n - 1;
  // The caller owns the block. Even n < 1 yields one zero tap rather than a null pointer.
  double *h = new_doubles(size_t(std::max(n, 1)));
  double const g = scale / vek_bessel_i0(beta);
  double const half = m / 2.0;
  vek_debug("make_lpf(n=%i Fc=%.7g \xce\xb2=%g \xcf\x81=%g dc-norm=%i scale=%g)", n, Fc, beta, rho,
            dc_norm, scale);
  double sum = 0;
  if (n < 1) return h;
  // Only the first half is computed and then mirrored, so the taps are exactly symmetric and the
  // phase is linear. The test m - i != i keeps the middle tap of an odd length from being summed
  // twice.
  for (int i = 0; i <= m / 2; ++i) {
    double const x = i - half;
    // Fc is a fraction of half the sample rate. At x = 0 the sinc would be 0 / 0, so its limit is
    // used; this happens only for odd n.
    double const s = x == 0 ? Fc : std::sin(M_PI * x * Fc) / (M_PI * x);
    // A single tap with no extra width (half + rho = 0) sits at the
    // window's centre; the window is never asked outside [-1, 1].
    double const y = half + rho > 0 ? x / (half + rho) : 0;
    h[i] = s * vek_bessel_i0(beta * std::sqrt(std::max(0.0, 1 - y * y))) * g;
    sum += h[i];
    if (m - i != i) {
      h[m - i] = h[i];
      sum += h[i];
    }
  }
  // All-zero taps (a cut-off of 0) have no gain to normalise.
  if (dc_norm && sum != 0)
    for (int i = 0; i < n; ++i) h[i] *= scale / sum;
  return h;
}

double *vek_design_lowpass_fir(double Fp, double Fs, double Fn, double att, int *num_taps, int k,
                               double beta)
{
  // Kept because vek_kaiser_taps_and_beta overwrites *num_taps, and only a computed count may be
  // rounded.
  int const n_given = *num_taps;
  // k above 1 designs for that many polyphase branches, k below -1 constrains the length to a
  // multiple of -k plus 1, and other values do neither.
  int const phases = std::max(k, 1), modulo = std::max(-k, 1);
  double const rho = phases == 1 ? 0.5 : att < 120 ? 0.63 : 0.75;
  Fp /= std::fabs(Fn);
  Fs /= std::fabs(Fn);
  double tr_bw = 0.5 * (Fs - Fp) / phases;
  Fs /= phases;
  tr_bw = std::min(tr_bw, 0.5 * Fs);
  // The cut-off lies midway between the band edges: with k = 1 and normalised edges 0.8 and 1.0,
  // tr_bw is 0.1 and Fc is 0.9.
  double const Fc = Fs - tr_bw;
  vek_kaiser_taps_and_beta(att, Fc, tr_bw, &beta, num_taps);
  if (!n_given) {
    // Rounds upwards. From 100 taps, 4 phases give 103, one short of a multiple of 4, and a modulo
    // of 4 gives 101. The 64-bit type keeps a count near INT_MAX from overflowing before the
    // clamp.
    int64_t const t = *num_taps;
    int64_t const rounded = phases > 1 ? (t / phases + 1) * phases - 1
                                       : (t + modulo - 2) / modulo * modulo + 1;
    *num_taps = int(std::clamp<int64_t>(rounded, 1, INT_MAX));
  }
  // A negative Fn asks for the length only: *num_taps is set and no taps are made. That is why the
  // edges were divided by its absolute value.
  if (Fn < 0) return nullptr;
  return vek_make_lpf(*num_taps, Fc, beta, rho, phases, 0);
}

void vek_convert_fir_phase(double **h, int *len, int *post_len, double phase)
{
  // Phase 0 is minimum, 50 linear and 100 maximum. p1 is the share of linear phase, so 25 and 75
  // both give 0.5; above 50 the taps are simply read out backwards at the end.
  double const p1 = (phase > 50 ? 100 - phase : phase) / 50;
  // The transform is over 16 times the filter length, 2048 for 100 taps, to keep wrap-around in
  // the cepstrum small.
  int W = 32;
  for (int i = *len; i > 1; i >>= 1) W <<= 1;
  double *work = new_doubles(size_t(W) + 2);
  double *wraps = new_doubles(size_t(W + 2) / 2);
  std::memcpy(work, *h, size_t(*len) * sizeof(double));
  vek_real_fft_inplace(W, 1, work);
  // Moves the packed top bin to its own slot so that the loop can treat every bin as a pair; the
  // two extra doubles in work are for this.
  work[W] = work[1];
  work[1] = work[W + 1] = 0;

  // Unwrapped phase (wraps) and log magnitude of every bin.
  double prev2 = 0, cum2 = 0, prev1 = 0, cum1 = 0;
  for (int i = 0; i <= W; i += 2) {
    double a = std::atan2(work[i + 1], work[i]);
    double d = a - prev2;
    cum2 += 2 * M_PI * ((d < -0.7 * 2 * M_PI) - (d > 0.7 * 2 * M_PI));
    prev2 = a;
    a += cum2;
    d = a - prev1;
    // First jumps of about a full turn are undone, then the remaining jumps of about pi, where the
    // response changes sign, are counted. wraps therefore only climbs, in steps of pi.
    cum1 += std::fabs(M_PI * ((d < -0.7 * M_PI) - (d > 0.7 * M_PI)));
    prev1 = a;
    wraps[i / 2] = cum1;
    double const magnitude = std::sqrt(work[i] * work[i] + work[i + 1] * work[i + 1]);
    if (magnitude == 0) {
      vek_debug("log(0)");
      // log(0) is minus infinity and would spoil the whole inverse transform; -26 stands for a
      // magnitude of about 5e-12.
      work[i] = -26;
    } else {
      work[i] = std::log(magnitude);
    }
    work[i + 1] = 0;
  }

  // Real cepstrum, folded onto its causal half.
  work[1] = work[W];
  vek_real_fft_inplace(W, -1, work);
  for (int i = 0; i < W; ++i) work[i] *= 2.0 / W;
  // Doubles entries 1 to W / 2 - 1 and clears their mirror images; entries 0 and W / 2 stay as
  // they are. The next forward transform then yields the log magnitude as real part and the
  // minimum phase as imaginary part.
  for (int i = 1; i < W / 2; ++i) {
    work[i] *= 2;
    work[i + W / 2] = 0;
  }
  vek_real_fft_inplace(W, 1, work);

  // Blend the minimum phase with the linear phase, then back to taps.
  for (int i = 2; i < W; i += 2)
    work[i + 1] = p1 * (double(i) / W) * wraps[W / 2] + (1 - p1) * (work[i + 1] + wraps[i / 2]) -
                  wraps[i / 2];
  // Slots 0 and 1 are the two purely real bins, so they have a magnitude but no angle to apply.
  work[0] = std::exp(work[0]);
  work[1] = std::exp(work[1]);
  for (int i = 2; i < W; i += 2) {
    double const r = std::exp(work[i]);
    double const angle = work[i + 1];
    work[i] = r * std::cos(angle);
    work[i + 1] = r * std::sin(angle);
  }
  vek_real_fft_inplace(W, -1, work);
  for (int i = 0; i < W; ++i) work[i] *= 2.0 / W;

  // The peak: where the running sum is largest, moved back over a rising edge.
  double best = 0, s = 0;
  int peak = 0, imp_peak = 0;
  // The number of pi steps, rounded to nearest, bounds the search; the clamp keeps it inside work.
  int const last = std::clamp(saturate_int(wraps[W / 2] / M_PI + 0.5), 0, W - 1);
  for (int i = 0; i <= last; ++i) {
    s += work[i];
    if (std::fabs(s) > std::fabs(best)) {
      best = s;
      peak = i;
    }
    if (work[i] > work[imp_peak]) imp_peak = i;
  }
  // The running sum tops out after the largest tap, so this steps back while the previous tap is
  // larger. The sign test keeps it within the same lobe.
  while (peak > 0 && std::fabs(work[peak - 1]) > std::fabs(work[peak]) &&
         work[peak - 1] * work[peak] > 0)
    --peak;

  int begin;
  if (p1 == 0) {
    begin = 0;
  } else if (p1 == 1) {
    begin = peak - *len / 2;
  } else {
    // Between the extremes the filter grows around the peak. With 100 taps and p1 = 0.5, b is 67,
    // cut to 64, and e is 89, raised to 92, giving 64 + 1 + 92 = 157 taps. *h is reallocated to
    // match, so callers must drop old copies of the pointer.
    int const b = int(std::floor((0.997 - (2 - p1) * 0.22) * *len + 0.5));
    int const e = int(std::floor((0.997 - p1 * 0.22) * *len + 0.5));
    begin = peak - (b & ~3);
    int const end = peak + 1 + ((e + 3) & ~3);
    *len = end - begin;
    *h = static_cast<double *>(vek_realloc(*h, size_t(*len) * sizeof(double)));
  }
  int const n = *len;
  for (int i = 0; i < n; ++i) {
    // begin can be negative because work is circular. As % keeps the sign in C++, W is added
    // before the second %: with W = 2048, -3 becomes 2045.
    int const at = begin + (phase > 50 ? n - 1 - i : i);
    (*h)[i] = work[((at % W) + W) % W];
  }
  *post_len = phase > 50 ? peak - begin : begin + n - (peak + 1);
  vek_debug("nPI=%g peak-sum@%i=%g (val@%i=%g); len=%i post=%i (%g%%)", wraps[W / 2] / M_PI, peak,
            best, imp_peak, work[imp_peak], n, *post_len,
            n > 1 ? 100 - 100.0 * *post_len / (n - 1) : 0.0);
  std::free(work);
  std::free(wraps);
}

void vek_print_fir_plot(double const *h, int n, double rate, wyn_plot_t plot, char const *title,
                        double y_min, double y_max)
{
  int const L = vek_choose_dft_length(n);
  if (!title) title = "";
  if (plot == WYN_PLOT_OCTAVE) {
    std::printf("%% GNU Octave file (may also work with MATLAB(R) )\nb=[");
    for (int i = 0; i < n; ++i) std::printf("%24.16e\n", h[i]);
    std::printf("];\n[h,w]=freqz(b,1,%i);\nplot(%g*w/pi,20*log10(h))\ntitle('%s')\n"
                "xlabel('Frequency (Hz)')\nylabel('Amplitude Response (dB)')\ngrid on\n"
                "axis([0 %g %g %g])\ndisp('Hit return to continue')\npause\n",
                L, rate / 2, title, rate / 2, y_min, y_max);
  } else if (plot == WYN_PLOT_GNUPLOT) {
    double *work = new_doubles(size_t(L) + size_t(L / 2) + 1);
    double *power = work + L;
    // The length is capped at 2^30, so a longer filter must be cut to fit the block.
    std::memcpy(work, h, size_t(std::min(n, L)) * sizeof(double));
    vek_power_spectrum(L, work, power);
    std::printf("# gnuplot file\nset title '%s'\nset xlabel 'Frequency (Hz)'\n"
                "set ylabel 'Amplitude Response (dB)'\nset grid xtics ytics\nset key off\n"
                "plot '-' with lines\n",
                title);
    // Bin i lies at i * rate / L Hz, ending at half the rate. The values are powers already, hence
    // 10 and not 20 times the logarithm.
    for (int i = 0; i <= L / 2; ++i) std::printf("%g %g\n", i * rate / L, 10 * std::log10(power[i]));
    std::printf("e\npause -1 'Hit return to continue'\n");
    std::free(work);
  } else if (plot == WYN_PLOT_DATA) {
    std::printf("# %s\n# FIR filter\n# rate: %g\n# name: b\n# type: matrix\n# rows: %i\n"
                "# columns: 1\n",
                title, rate, n);
    for (int i = 0; i < n; ++i) std::printf("%24.16e\n", h[i]);
  }
}

// ------------------------------------------------------------------ samples

void vek_doubles_to_samples(wyn_sample_t *out, double const *in, size_t n, uint64_t *clips)
{
  // The converter takes its input before its output, the reverse of this function's order.
  vek_unit_doubles_to_samples<vek_dsp_output_rule>(in, out, n, clips);
}

void vek_samples_to_doubles(double *out, wyn_sample_t const *in, size_t n)
{
  vek_samples_to_unit_doubles(in, out, n);
}

} // extern "C"
