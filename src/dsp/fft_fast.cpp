// The fast variant of the power-of-two DFTs: the same transforms and layouts
// as the reference in fft.cpp, computed by a table-driven bit reversal and
// radix-4 decimation-in-time passes on (re, im) pairs held two doubles to a
// vector, SSE2 where the target has it and plain doubles otherwise.
//
// Its tables grow with the shared cache and never depend on the transform
// length: the twiddles of the pass that builds transforms of L points are the
// same for every longer transform, and so are the real pass's for n doubles.
// Buffers may sit at any double boundary: every access to them is unaligned.
#include "dsp/dsp.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#ifdef __SSE2__
struct cx {
  __m128d v;
};
inline cx load(double const *p) { return {_mm_loadu_pd(p)}; }
inline void store(double *p, cx x) { _mm_storeu_pd(p, x.v); }
inline cx operator+(cx x, cx y) { return {_mm_add_pd(x.v, y.v)}; }
inline cx operator-(cx x, cx y) { return {_mm_sub_pd(x.v, y.v)}; }
inline cx scaled(cx x, double f) { return {_mm_mul_pd(x.v, _mm_set1_pd(f))}; }
inline __m128d swapped(__m128d x) { return _mm_shuffle_pd(x, x, 1); }
inline cx conj(cx x) { return {_mm_xor_pd(x.v, _mm_set_pd(-0.0, 0.0))}; }
inline cx times_i(cx x) { return {_mm_xor_pd(swapped(x.v), _mm_set_pd(0.0, -0.0))}; }
inline cx times_minus_i(cx x) { return {_mm_xor_pd(swapped(x.v), _mm_set_pd(-0.0, 0.0))}; }
// x * w (or x * conj w) with w spread over four doubles: wr, wr, -wi, wi.
template <bool Conj>
inline cx turn(cx x, double const *w)
{
  __m128d const a = _mm_mul_pd(x.v, _mm_loadu_pd(w));
  __m128d const b = _mm_mul_pd(swapped(x.v), _mm_loadu_pd(w + 2));
  return {Conj ? _mm_sub_pd(a, b) : _mm_add_pd(a, b)};
}
#else
struct cx {
  double r, i;
};
inline cx load(double const *p) { return {p[0], p[1]}; }
inline void store(double *p, cx x) { p[0] = x.r, p[1] = x.i; }
inline cx operator+(cx x, cx y) { return {x.r + y.r, x.i + y.i}; }
inline cx operator-(cx x, cx y) { return {x.r - y.r, x.i - y.i}; }
inline cx scaled(cx x, double f) { return {f * x.r, f * x.i}; }
inline cx conj(cx x) { return {x.r, -x.i}; }
inline cx times_i(cx x) { return {-x.i, x.r}; }
inline cx times_minus_i(cx x) { return {x.i, -x.r}; }
template <bool Conj>
inline cx turn(cx x, double const *w)
{
  double const wr = w[0], wi = w[3];
  if (Conj) return {x.r * wr + x.i * wi, x.i * wr - x.r * wi};
  return {x.r * wr - x.i * wi, x.i * wr + x.r * wi};
}
#endif

// Tables of the fast variant, grown with the shared cache:
// - pass twiddles: for the radix-4 pass that builds transforms of L >= 8
//   points, 3L doubles at 3 (L - 8): for each k < L/4 the roots w^k, w^2k,
//   w^3k (w = exp(2 pi i / L)), each spread as wr, wr, -wi, wi;
// - real-pass roots: for n >= 8 doubles, n doubles at n - 8: for each
//   k < n/4 the value -i exp(2 pi i k / n) / 2, spread the same way;
// - bit reversal: for P >= 2 points, room for P ints at P - 2 holding the
//   swap_count[log2 P] index pairs (i, j), i < j, that trade places.
double *pass_twiddles = nullptr;
double *real_roots = nullptr;
int *swaps = nullptr;
int swap_count[32];
int served = 0; // doubles of the longest transform the tables serve

int log2_of(int n)
{
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

// exp(2 pi i m / L) with m reduced modulo L first.
void root(long long m, int L, double *re, double *im)
{
  double const angle = 2 * M_PI * double(m % L) / L;
  *re = std::cos(angle);
  *im = std::sin(angle);
}

// re + i im as the four doubles turn() reads.
void spread(double re, double im, double *w)
{
  w[0] = w[1] = re;
  w[2] = -im;
  w[3] = im;
}

template <bool Inverse>
inline cx rotate_quarter(cx x)
{
  return Inverse ? times_minus_i(x) : times_i(x);
}

void bit_reverse(int points, double *a)
{
  int const b = log2_of(points);
  int const *const pair = swaps + (points - 2);
  for (int m = 0; m < swap_count[b]; ++m) {
    double *const p = a + 2 * pair[2 * m], *const q = a + 2 * pair[2 * m + 1];
    cx const x = load(p), y = load(q);
    store(p, y);
    store(q, x);
  }
}

// The four outputs of one radix-4 butterfly from its inputs by residue
// (y0 .. y3 already turned), stored at p, p + s, p + 2s, p + 3s.
template <bool Inverse>
inline void butterfly(double *p, int s, cx y0, cx y1, cx y2, cx y3)
{
  cx const s02 = y0 + y2, d02 = y0 - y2, s13 = y1 + y3;
  cx const d13 = rotate_quarter<Inverse>(y1 - y3);
  store(p, s02 + s13);
  store(p + s, d02 + d13);
  store(p + 2 * s, s02 - s13);
  store(p + 3 * s, d02 - d13);
}

// The complex transform of `points` values, bit-reversed in, natural out.
// In a block of L points after the passes for L/4, the four quarters hold
// the sub-transforms of the residues 0, 2, 1 and 3 modulo 4.
template <bool Inverse>
void passes(int points, double *a)
{
  int L;
  if (log2_of(points) & 1) {
    if (points == 2) {
      cx const x = load(a), y = load(a + 2);
      store(a, x + y);
      store(a + 2, x - y);
      return;
    }
    // Radix 2 on neighbours, then radix 4 over blocks of 8 whose odd
    // twiddle is the eighth root; the even points never turn.
    double const c = std::sqrt(0.5);
    for (int j = 0; j < 2 * points; j += 16) {
      double *const p = a + j;
      cx v[8];
      for (int m = 0; m < 8; m += 2) {
        cx const x = load(p + 2 * m), y = load(p + 2 * m + 2);
        v[m] = x + y;
        v[m + 1] = x - y;
      }
      butterfly<Inverse>(p, 4, v[0], v[4], v[2], v[6]);
      cx const y1 = scaled(v[5] + rotate_quarter<Inverse>(v[5]), c);
      cx const y3 = rotate_quarter<Inverse>(scaled(v[7] + rotate_quarter<Inverse>(v[7]), c));
      butterfly<Inverse>(p + 2, 4, v[1], y1, rotate_quarter<Inverse>(v[3]), y3);
    }
    L = 32;
  } else {
    for (int j = 0; j < 2 * points; j += 8)
      butterfly<Inverse>(a + j, 2, load(a + j), load(a + j + 4), load(a + j + 2),
                         load(a + j + 6));
    L = 16;
  }
  for (; L <= points; L *= 4) {
    int const q = L / 4, s = 2 * q;
    double const *const tw = pass_twiddles + 3 * (L - 8);
    for (int b = 0; b < points; b += L) {
      double *const base = a + 2 * b;
      {
        cx const y0 = load(base), y2 = load(base + s), y1 = load(base + 2 * s),
                 y3 = load(base + 3 * s);
        butterfly<Inverse>(base, s, y0, y1, y2, y3);
      }
      for (int k = 1; k < q; ++k) {
        double *const p = base + 2 * k;
        double const *const w = tw + 12 * k;
        cx const y0 = load(p);
        cx const y2 = turn<Inverse>(load(p + s), w + 4);
        cx const y1 = turn<Inverse>(load(p + 2 * s), w);
        cx const y3 = turn<Inverse>(load(p + 3 * s), w + 8);
        butterfly<Inverse>(p, s, y0, y1, y2, y3);
      }
    }
  }
}

template <bool Inverse>
void complex_fast(int n, double *a)
{
  int const points = n / 2;
  if (points < 2) return;
  bit_reverse(points, a);
  passes<Inverse>(points, a);
}

// Pairs bins k and N - k of the half-length transform z of N points:
// forward from z to the packed real spectrum, inverse back.
template <bool Inverse>
void real_pass(int n, double *a)
{
  int const points = n / 2;
  double const *const u = real_roots + (n - 8);
  for (int k = 1; k < points / 2; ++k) {
    double *const p = a + 2 * k, *const r = a + 2 * (points - k);
    cx const x = load(p), y = conj(load(r));
    cx const e = scaled(x + y, 0.5), t = turn<Inverse>(x - y, u + 4 * k);
    store(p, e + t);
    store(r, conj(e - t));
  }
}

} // namespace

extern "C" {

void vek_fft_fast_grow(int len)
{
  if (len <= served) return;
  if (len >= 16) {
    int const old_top = served >= 16 ? served / 2 : 4; // largest pass built
    pass_twiddles = static_cast<double *>(
        vek_realloc(pass_twiddles, size_t(3) * size_t(len - 8) * sizeof(double)));
    for (int L = 2 * old_top; L <= len / 2; L *= 2) {
      double *const tw = pass_twiddles + 3 * size_t(L - 8);
      for (int k = 0; k < L / 4; ++k)
        for (int m = 1; m <= 3; ++m) {
          double *const w = tw + 12 * k + 4 * (m - 1);
          double re, im;
          root((long long)m * k, L, &re, &im);
          spread(re, im, w);
        }
    }
  }
  if (len >= 8) {
    int const old_top = served >= 8 ? served : 4;
    real_roots =
        static_cast<double *>(vek_realloc(real_roots, (2 * size_t(len) - 8) * sizeof(double)));
    for (int m = 2 * old_top; m <= len; m *= 2) {
      double *const u = real_roots + (m - 8);
      for (int k = 0; k < m / 4; ++k) {
        double re, im;
        root(k, m, &re, &im);
        spread(0.5 * im, -0.5 * re, u + 4 * k);
      }
    }
  }
  if (len >= 4) {
    int const old_top = served >= 4 ? served / 2 : 1; // most points built
    swaps = static_cast<int *>(vek_realloc(swaps, (size_t(len) - 2) * sizeof(int)));
    for (int P = 2 * old_top; P <= len / 2; P *= 2) {
      int const bits = log2_of(P);
      int *const pair = swaps + (P - 2);
      int count = 0;
      for (int i = 0; i < P; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        if (i < r) {
          pair[2 * count] = i;
          pair[2 * count + 1] = r;
          ++count;
        }
      }
      swap_count[bits] = count;
    }
  }
  served = len;
}

void vek_fft_fast_release(void)
{
  std::free(pass_twiddles);
  std::free(real_roots);
  std::free(swaps);
  pass_twiddles = real_roots = nullptr;
  swaps = nullptr;
  served = 0;
}

void vek_real_fft_fast(int n, int sign, double *a)
{
  if (n < 2) return;
  vek_grow_fft_tables(n);
  if (sign >= 0) {
    complex_fast<false>(n, a);
    if (n >= 8) real_pass<false>(n, a);
    double const t = a[0] - a[1];
    a[0] += a[1];
    a[1] = t;
  } else {
    double const t = 0.5 * (a[0] - a[1]);
    a[0] -= t;
    a[1] = t;
    if (n >= 8) real_pass<true>(n, a);
    complex_fast<true>(n, a);
  }
}

void vek_complex_fft_fast(int n, int sign, double *a)
{
  if (n < 2) return;
  vek_grow_fft_tables(n);
  if (sign >= 0) complex_fast<false>(n, a);
  else complex_fast<true>(n, a);
}

} // extern "C"
