// The fast variant of the power-of-two DFTs: the same transforms and layouts
// as the reference in fft.cpp, computed by a table-driven bit reversal and
// radix-4 decimation-in-time passes on (re, im) pairs held two doubles to a
// vector, SSE2 where the target has it and plain doubles otherwise.
//
// On x86-64 a second form of it runs where the processor has AVX2. It computes
// every butterfly with the same operations on the same values in the same
// order, so its results are the same bits; only the schedule differs:
// - the bit reversal is folded into the first pass, which reads its inputs
//   from their bit-reversed places a group of whole cache lines at a time;
// - later passes run two neighbouring butterflies to a vector, on twiddles
//   copied into a layout that pairs them;
// - the passes that stay inside blocks small enough for the first-level
//   cache run block by block, so only the longest passes sweep the buffer.
//
// Its tables grow with the shared cache and never depend on the transform
// length: the twiddles of the pass that builds transforms of L points are the
// same for every longer transform, and so are the real pass's for n doubles.
// Buffers may sit at any double boundary: every access to them is unaligned.
#include "dsp/dsp.h"

#include "base/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Bin 0 of the half-length transform to R[0] and R[n/2] in a[0], a[1]
// (forward), and back before the inverse.
inline void join_ends(double *a)
{
  double const t = a[0] - a[1];
  a[0] += a[1];
  a[1] = t;
}

inline void split_ends(double *a)
{
  double const t = 0.5 * (a[0] - a[1]);
  a[0] -= t;
  a[1] = t;
}

} // namespace

#if VEK_HAVE_AVX2_VARIANTS
#include <immintrin.h>

namespace {

// The AVX2 form's copies of the pass twiddles and real-pass roots, in the
// same places as the tables above but with neighbours k, k + 1 (k even)
// paired: the eight doubles wr, wr, wr', wr', -wi, wi, -wi', wi' for each
// root, wherever the tables above hold two spread roots. Copied, not
// recomputed, so that both forms turn by the same values.
double *paired_twiddles = nullptr;
double *paired_roots = nullptr;
int paired_served = 0; // doubles of the longest transform they serve

// Passes on blocks up to this many points run block by block: 16 or 32 KiB
// of data, which the first-level cache holds with the twiddles beside it.
constexpr int cached_points[2] = {1024, 2048}; // by parity of log2(points)

// Interleaves two spread roots (four doubles each) into the paired layout.
void pair_up(double const *w0, double const *w1, double *out)
{
  double const v[8] = {w0[0], w0[1], w1[0], w1[1], w0[2], w0[3], w1[2], w1[3]};
  std::memcpy(out, v, sizeof v);
}

// Builds the paired tables for every length the tables above serve.
void grow_paired_tables()
{
  if (paired_served >= served) return;
  if (served >= 16) {
    int const old_top = paired_served >= 16 ? paired_served / 2 : 4;
    paired_twiddles = static_cast<double *>(
        vek_realloc(paired_twiddles, size_t(3) * size_t(served - 8) * sizeof(double)));
    for (int L = 2 * old_top; L <= served / 2; L *= 2) {
      size_t const at = 3 * size_t(L - 8);
      for (int k = 0; k < L / 4; k += 2)
        for (int m = 0; m < 3; ++m)
          pair_up(pass_twiddles + at + 12 * k + 4 * m, pass_twiddles + at + 12 * (k + 1) + 4 * m,
                  paired_twiddles + at + 12 * k + 8 * m);
    }
  }
  if (served >= 8) {
    int const old_top = paired_served >= 8 ? paired_served : 4;
    paired_roots = static_cast<double *>(
        vek_realloc(paired_roots, (2 * size_t(served) - 8) * sizeof(double)));
    for (int m = 2 * old_top; m <= served; m *= 2)
      for (int k = 0; k < m / 4; k += 2)
        pair_up(real_roots + (m - 8) + 4 * k, real_roots + (m - 8) + 4 * (k + 1),
                paired_roots + (m - 8) + 4 * k);
  }
  paired_served = served;
}

// Two complex values to a vector, the lower index first.
VEK_TARGET_AVX2 inline __m256d load2(double const *p) { return _mm256_loadu_pd(p); }
VEK_TARGET_AVX2 inline void store2(double *p, __m256d x) { _mm256_storeu_pd(p, x); }
VEK_TARGET_AVX2 inline __m256d swapped2(__m256d x) { return _mm256_permute_pd(x, 5); }
// The two complex values at p in the other order, loaded or stored by halves.
VEK_TARGET_AVX2 inline __m256d load2_reversed(double const *p)
{
  return _mm256_loadu2_m128d(p, p + 2);
}
VEK_TARGET_AVX2 inline void store2_reversed(double *p, __m256d x)
{
  _mm256_storeu2_m128d(p, p + 2, x);
}
VEK_TARGET_AVX2 inline __m256d scaled2(__m256d x, double f)
{
  return _mm256_mul_pd(x, _mm256_set1_pd(f));
}
VEK_TARGET_AVX2 inline __m256d conj2(__m256d x)
{
  return _mm256_xor_pd(x, _mm256_set_pd(-0.0, 0.0, -0.0, 0.0));
}
template <bool Inverse>
VEK_TARGET_AVX2 inline __m256d rotate_quarter2(__m256d x)
{
  __m256d const sign =
      Inverse ? _mm256_set_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  return _mm256_xor_pd(swapped2(x), sign);
}
// turn() on two values at once: re = wr, wr, wr', wr' and im = -wi, wi, -wi', wi'.
template <bool Conj>
VEK_TARGET_AVX2 inline __m256d turn2(__m256d x, __m256d re, __m256d im)
{
  __m256d const a = _mm256_mul_pd(x, re);
  __m256d const b = _mm256_mul_pd(swapped2(x), im);
  return Conj ? _mm256_sub_pd(a, b) : _mm256_add_pd(a, b);
}
template <bool Conj>
VEK_TARGET_AVX2 inline __m256d turn2(__m256d x, double const *w)
{
  return turn2<Conj>(x, load2(w), load2(w + 4));
}
// turn() on one value: re = wr, wr and im = -wi, wi.
template <bool Conj>
VEK_TARGET_AVX2 inline __m128d turn1(__m128d x, __m128d re, __m128d im)
{
  __m128d const a = _mm_mul_pd(x, re);
  __m128d const b = _mm_mul_pd(_mm_shuffle_pd(x, x, 1), im);
  return Conj ? _mm_sub_pd(a, b) : _mm_add_pd(a, b);
}
// turn1() by the second root of a pair at w.
template <bool Conj>
VEK_TARGET_AVX2 inline __m128d turn_second(__m128d x, double const *w)
{
  return turn1<Conj>(x, _mm_loadu_pd(w + 2), _mm_loadu_pd(w + 6));
}

// butterfly() on two neighbouring butterflies, results returned.
template <bool Inverse>
VEK_TARGET_AVX2 inline void butterfly2(__m256d y0, __m256d y1, __m256d y2, __m256d y3,
                                       __m256d *o)
{
  __m256d const s02 = _mm256_add_pd(y0, y2), d02 = _mm256_sub_pd(y0, y2);
  __m256d const s13 = _mm256_add_pd(y1, y3);
  __m256d const d13 = rotate_quarter2<Inverse>(_mm256_sub_pd(y1, y3));
  o[0] = _mm256_add_pd(s02, s13);
  o[1] = _mm256_add_pd(d02, d13);
  o[2] = _mm256_sub_pd(s02, s13);
  o[3] = _mm256_sub_pd(d02, d13);
}

// butterfly2() with its results stored at p, p + s, p + 2s, p + 3s.
template <bool Inverse>
VEK_TARGET_AVX2 inline void butterfly2_at(double *p, int s, __m256d y0, __m256d y1, __m256d y2,
                                          __m256d y3)
{
  __m256d o[4];
  butterfly2<Inverse>(y0, y1, y2, y3, o);
  store2(p, o[0]);
  store2(p + s, o[1]);
  store2(p + 2 * s, o[2]);
  store2(p + 3 * s, o[3]);
}

// The first pass's results for the blocks whose inputs sit in the lanes of
// z[0 .. R-1]: o[t] holds output t of both blocks, R the block's points.
template <int R, bool Inverse>
VEK_TARGET_AVX2 inline void first_butterflies(__m256d const *z, __m256d *o)
{
  if (R == 4) {
    butterfly2<Inverse>(z[0], z[1], z[2], z[3], o);
    return;
  }
  // In bit-reversed order the block held z0 z4 z2 z6 z1 z5 z3 z7.
  __m256d const v0 = _mm256_add_pd(z[0], z[4]), v1 = _mm256_sub_pd(z[0], z[4]);
  __m256d const v2 = _mm256_add_pd(z[2], z[6]), v3 = _mm256_sub_pd(z[2], z[6]);
  __m256d const v4 = _mm256_add_pd(z[1], z[5]), v5 = _mm256_sub_pd(z[1], z[5]);
  __m256d const v6 = _mm256_add_pd(z[3], z[7]), v7 = _mm256_sub_pd(z[3], z[7]);
  double const c = std::sqrt(0.5);
  __m256d even[4], odd[4];
  butterfly2<Inverse>(v0, v4, v2, v6, even);
  __m256d const y1 = scaled2(_mm256_add_pd(v5, rotate_quarter2<Inverse>(v5)), c);
  __m256d const y3 =
      rotate_quarter2<Inverse>(scaled2(_mm256_add_pd(v7, rotate_quarter2<Inverse>(v7)), c));
  butterfly2<Inverse>(v1, y1, rotate_quarter2<Inverse>(v3), y3, odd);
#pragma GCC unroll 4
  for (int t = 0; t < 4; ++t) {
    o[2 * t] = even[t];
    o[2 * t + 1] = odd[t];
  }
}

constexpr int reverse_bits(int x, int bits)
{
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((x >> b) & 1) << (bits - 1 - b);
  return r;
}

// Stores the outputs o[0 .. 3] of two first-pass blocks (one to a lane) as
// four points each at p0 and p1.
VEK_TARGET_AVX2 inline void store_blocks(double *p0, double *p1, __m256d const *o)
{
  store2(p0, _mm256_permute2f128_pd(o[0], o[1], 0x20));
  store2(p0 + 4, _mm256_permute2f128_pd(o[2], o[3], 0x20));
  store2(p1, _mm256_permute2f128_pd(o[0], o[1], 0x31));
  store2(p1 + 4, _mm256_permute2f128_pd(o[2], o[3], 0x31));
}

// The bit reversal and the first pass (blocks of R = 4 or 8 points) in one
// sweep. Index a point by (top, middle, low) with top and low of three bits
// each: bit reversal moves (j, M, t) to (rev t, rev M, rev j), so every
// block of outputs with middle M reads its inputs from points with middle
// rev M, at low rev i for the block at top i. The points of middles M and
// rev M are therefore read and written as one group, in rows of eight points
// (whole cache lines). The inputs come from `src` (rows `src_row` doubles
// apart), the outputs at top i go to dst + i * dst_row.
template <int R, bool Inverse>
VEK_TARGET_AVX2 inline void first_pass_group(double const *src, size_t src_row, double *dst,
                                             size_t dst_row)
{
#pragma GCC unroll 1
  for (int u = 0; u < 4; ++u) {
    // Lanes: the outputs at tops reverse(2u) and reverse(2u) + 4.
    int const i0 = reverse_bits(2 * u, 3), i1 = i0 + 4;
    double *const d0 = dst + size_t(i0) * dst_row, *const d1 = dst + size_t(i1) * dst_row;
    if (R == 8) {
      __m256d z[8], o[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) z[j] = load2(src + size_t(j) * src_row + 4 * u);
      first_butterflies<8, Inverse>(z, o);
      store_blocks(d0, d1, o);
      store_blocks(d0 + 8, d1 + 8, o + 4);
    } else {
      // The block of low points 4h .. 4h + 3 reads rows 2j + h.
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        __m256d z[4], o[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) z[j] = load2(src + size_t(2 * j + h) * src_row + 4 * u);
        first_butterflies<4, Inverse>(z, o);
        store_blocks(d0 + 8 * h, d1 + 8 * h, o);
      }
    }
  }
}

template <int R, bool Inverse>
VEK_TARGET_AVX2 void reversed_first_pass(int points, double *a)
{
  int const middles = points / 64;
  size_t const row = 2 * size_t(points / 8); // doubles from one top to the next
  alignas(32) double saved[128];
  for (int m = 0, mr = 0; m < middles; ++m) {
    if (m <= mr) {
      double *const pm = a + 16 * size_t(m), *const pr = a + 16 * size_t(mr);
      // Copied in the vectors first_pass_group() reads back, so that each
      // load takes its value straight from one store.
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j)
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) store2(saved + 16 * j + 4 * u, load2(pm + j * row + 4 * u));
      if (m == mr) {
        first_pass_group<R, Inverse>(saved, 16, pm, row);
      } else {
        first_pass_group<R, Inverse>(pr, row, pm, row);
        first_pass_group<R, Inverse>(saved, 16, pr, row);
      }
    }
    int bit = middles >> 1;
    while (mr & bit) {
      mr ^= bit;
      bit >>= 1;
    }
    mr |= bit;
  }
}

// Butterflies 0 and 1 of a radix-4 pass: butterfly 0 does not turn its
// inputs, so its lane takes them as loaded, whatever the turn made of them.
template <bool Inverse>
VEK_TARGET_AVX2 inline void first_pair(double *p, int s, double const *w)
{
  __m256d const x2 = load2(p + s), x1 = load2(p + 2 * s), x3 = load2(p + 3 * s);
  __m256d const y0 = load2(p);
  __m256d const y2 = _mm256_blend_pd(turn2<Inverse>(x2, w + 8), x2, 3);
  __m256d const y1 = _mm256_blend_pd(turn2<Inverse>(x1, w), x1, 3);
  __m256d const y3 = _mm256_blend_pd(turn2<Inverse>(x3, w + 16), x3, 3);
  butterfly2_at<Inverse>(p, s, y0, y1, y2, y3);
}

// Butterflies k and k + 1 (k even), their roots r1, i1 .. r3, i3 paired.
template <bool Inverse>
VEK_TARGET_AVX2 inline void paired_butterflies(double *p, int s, __m256d r1, __m256d i1,
                                               __m256d r2, __m256d i2, __m256d r3, __m256d i3)
{
  __m256d const y0 = load2(p);
  __m256d const y2 = turn2<Inverse>(load2(p + s), r2, i2);
  __m256d const y1 = turn2<Inverse>(load2(p + 2 * s), r1, i1);
  __m256d const y3 = turn2<Inverse>(load2(p + 3 * s), r3, i3);
  butterfly2_at<Inverse>(p, s, y0, y1, y2, y3);
}

// Passes up to this block length hold each butterfly's roots in registers
// while they run through the blocks; longer ones run block by block (there
// the blocks lie multiples of 4 KiB apart, and a load from the next block
// would wait on the store to the same offset in this one).
constexpr int roots_outside_up_to = 64;

// One radix-4 pass of passes() over blocks of L points in a[0 .. 2 points).
template <bool Inverse>
VEK_TARGET_AVX2 void pass2(int points, int L, double *a)
{
  int const q = L / 4, s = 2 * q;
  size_t const step = 2 * size_t(L);
  double *const end = a + 2 * size_t(points);
  double const *const tw = paired_twiddles + 3 * size_t(L - 8);
  if (L <= roots_outside_up_to) {
    for (double *p = a; p < end; p += step) first_pair<Inverse>(p, s, tw);
    for (int k = 2; k < q; k += 2) {
      double const *const w = tw + 12 * k;
      __m256d const r1 = load2(w), i1 = load2(w + 4), r2 = load2(w + 8), i2 = load2(w + 12);
      __m256d const r3 = load2(w + 16), i3 = load2(w + 20);
      for (double *p = a + 2 * k; p < end; p += step)
        paired_butterflies<Inverse>(p, s, r1, i1, r2, i2, r3, i3);
    }
    return;
  }
  for (double *base = a; base < end; base += step) {
    first_pair<Inverse>(base, s, tw);
    for (int k = 2; k < q; k += 2) {
      double const *const w = tw + 12 * k;
      paired_butterflies<Inverse>(base + 2 * k, s, load2(w), load2(w + 4), load2(w + 8),
                                  load2(w + 12), load2(w + 16), load2(w + 20));
    }
  }
}

template <bool Inverse>
VEK_TARGET_AVX2 void complex_avx2(int n, double *a)
{
  int const points = n / 2;
  if (points < 64) return complex_fast<Inverse>(n, a);
  bool const odd = log2_of(points) & 1;
  int const R = odd ? 8 : 4;
  if (odd) reversed_first_pass<8, Inverse>(points, a);
  else reversed_first_pass<4, Inverse>(points, a);
  int const block = std::min(points, cached_points[odd]);
  for (int b = 0; b < points; b += block)
    for (int L = 4 * R; L <= block; L *= 4) pass2<Inverse>(block, L, a + 2 * size_t(b));
  for (int L = 4 * block; L <= points; L *= 4) pass2<Inverse>(points, L, a);
}

template <bool Inverse>
VEK_TARGET_AVX2 void real_pass2(int n, double *a)
{
  int const points = n / 2;
  double const *const u = paired_roots + (n - 8);
  {
    double *const p = a + 2, *const r = a + 2 * (points - 1);
    cx const x = load(p), y = conj(load(r));
    cx const e = scaled(x + y, 0.5), t = {turn_second<Inverse>((x - y).v, u)};
    store(p, e + t);
    store(r, conj(e - t));
  }
  for (int k = 2; k < points / 2; k += 2) {
    // r holds the partners of k + 1 and k, in that order.
    double *const p = a + 2 * k, *const r = a + 2 * (points - k - 1);
    __m256d const x = load2(p), y = conj2(load2_reversed(r));
    __m256d const e = scaled2(_mm256_add_pd(x, y), 0.5);
    __m256d const t = turn2<Inverse>(_mm256_sub_pd(x, y), u + 4 * k);
    store2(p, _mm256_add_pd(e, t));
    store2_reversed(r, conj2(_mm256_sub_pd(e, t)));
  }
}

} // namespace
#endif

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
#if VEK_HAVE_AVX2_VARIANTS
  std::free(paired_twiddles);
  std::free(paired_roots);
  paired_twiddles = paired_roots = nullptr;
  paired_served = 0;
#endif
}

void vek_real_fft_fast(int n, int sign, double *a)
{
  if (n < 2) return;
  vek_grow_fft_tables(n);
  if (sign >= 0) {
    complex_fast<false>(n, a);
    if (n >= 8) real_pass<false>(n, a);
    join_ends(a);
  } else {
    split_ends(a);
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

#if VEK_HAVE_AVX2_VARIANTS
VEK_TARGET_AVX2 void vek_real_fft_fast_avx2(int n, int sign, double *a)
{
  if (n < 128) return vek_real_fft_fast(n, sign, a);
  vek_grow_fft_tables(n);
  grow_paired_tables();
  if (sign >= 0) {
    complex_avx2<false>(n, a);
    real_pass2<false>(n, a);
    join_ends(a);
  } else {
    split_ends(a);
    real_pass2<true>(n, a);
    complex_avx2<true>(n, a);
  }
}

VEK_TARGET_AVX2 void vek_complex_fft_fast_avx2(int n, int sign, double *a)
{
  if (n < 128) return vek_complex_fft_fast(n, sign, a);
  vek_grow_fft_tables(n);
  grow_paired_tables();
  if (sign >= 0) complex_avx2<false>(n, a);
  else complex_avx2<true>(n, a);
}
#else
void vek_real_fft_fast_avx2(int n, int sign, double *a) { vek_real_fft_fast(n, sign, a); }
void vek_complex_fft_fast_avx2(int n, int sign, double *a) { vek_complex_fft_fast(n, sign, a); }
#endif

} // extern "C"
