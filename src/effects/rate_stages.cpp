// The rate converter's stages: cubic interpolation, half-band decimation,
// DFT convolution with integer up- and down-sampling, and poly-phase FIRs.
//
// Every stage runs on whole FIFO contents: it processes the input positions
// for which its window is filled, appends the results to the next stage's
// FIFO and removes the input it has passed.
#define VEK_SOURCE "..\\src\\rate.c"

#include "effects/rate.h"

#include "base/cpu.h"
#include "base/sample_convert.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if VEK_HAVE_AVX2_VARIANTS
#include <immintrin.h>
#endif

namespace {

// ------------------------------------------------------------------ variants

// The plain loops below are the reference. The vectorised variants compute
// several outputs at once, one per lane, each lane doing exactly the
// reference's operations in the reference's order, so every variant gives
// the same bits; only the tests ask for the reference.
enum class variant { reference, sse2, avx2 };

// The flag guards no other data and the variants agree bit for bit, so relaxed loads and stores
// are enough.
std::atomic<bool> reference_only{false};

// The one place that picks a kernel variant; asked once per stage call.
variant kernel_variant()
{
  if (reference_only.load(std::memory_order_relaxed)) return variant::reference;
#if VEK_HAVE_AVX2_VARIANTS
  // AVX2 needs both a build that contains the variants and a processor that reports support; SSE2
  // below is settled at compile time alone.
  if (vek_cpu_has_avx2()) return variant::avx2;
#endif
#if defined(__SSE2__)
  return variant::sse2;
#else
  return variant::reference;
#endif
}

// Dividing a 32-bit clock fraction by this maps it into [0, 1).
constexpr double two32 = 4294967296.0;

// Counts the positions whose whole window is in the FIFO: 100 samples with a window of 22 give 78.
// A FIFO shorter than the window gives 0, never a negative count, so callers can use the result as
// a loop bound.
int usable_input(vek_rate_stage_t const *s)
{
  int const n = vek_item_fifo_occupancy(&s->input_fifo) - s->window;
  return n > 0 ? n : 0;
}

// The pointer is moved past the history, so a filter may index from -history upwards. It points
// into the FIFO's own storage and has to be used before more input is appended.
double const *stage_input(vek_rate_stage_t const *s)
{
  return static_cast<double const *>(vek_item_fifo_read_ptr(&s->input_fifo)) + s->history;
}

// Output reservation of a clocked stage: 1 + floor(num_in * out_per_in).
int reserve_count(vek_rate_stage_t const *s, int num_in)
{
  // The extra one covers a clock that starts within a sample: at 0.5 outputs per input, 5 inputs
  // can yield 3 outputs, at positions 0, 2 and 4, while the floor alone gives 2. Callers trim what
  // they do not fill.
  double const n = 1 + std::floor(num_in * s->out_per_in);
  // The comparison is made in double because converting an out-of-range double to int is
  // undefined.
  return n < double(INT_MAX) ? int(n) : INT_MAX;
}

// ------------------------------------------------------------------ half-band

template <int N>
struct half_band_coefs;

// h[k - 1] weighs the two samples at offsets -(2k - 1) and +(2k - 1). The eight values add up to
// about 0.25, so with the centre weight of 0.5 and both sides counted the gain at DC is 1.
template <>
struct half_band_coefs<8> {
  static constexpr double h[8] = {
      0.3115465451887802,  -0.08734497241282892, 0.03681452335604365,  -0.01518925831569441,
      0.005454118437408876, -0.001564400922162005, 0.0003181701445034203, -3.48001341225749e-05};
};
template <>
struct half_band_coefs<9> {
  static constexpr double h[9] = {
      0.3122703613711853,   -0.08922155288172305,  0.03913974805854332,
      -0.01725059723447163, 0.006858970092378141,  -0.002304518467568703,
      0.0006096426006051062, -0.0001132393923815236, 1.119795386287666e-05};
};
template <>
struct half_band_coefs<10> {
  static constexpr double h[10] = {
      0.3128545521327376,    -0.09075671986104322,  0.04109637155154835,
      -0.01906629512749895,  0.008184039342054333,  -0.0030766775017262,
      0.0009639607022414314, -0.0002358552746579827, 4.025184282444155e-05,
      -3.629779111541012e-06};
};
template <>
struct half_band_coefs<11> {
  static constexpr double h[11] = {
      0.3133358837508807,    -0.09203588680609488,  0.04276515428384758,
      -0.02067356614745591,  0.00942253142371517,   -0.003856330993895144,
      0.001363470684892284,  -0.0003987400965541919, 9.058629923971627e-05,
      -1.428553070915318e-05, 1.183455238783835e-06};
};
template <>
struct half_band_coefs<12> {
  static constexpr double h[12] = {
      0.3137392991811407,    -0.0931182192961332,   0.0442050575271454,
      -0.02210391200618091,  0.01057473015666001,   -0.00462766983973885,
      0.001793630226239453,  -0.0005961819959665878, 0.0001631475979359577,
      -3.45557865639653e-05, 5.06188341942088e-06,  -3.877010943315563e-07};
};
// The longest set reaches 25 samples to either side of the centre, so its stage needs at least
// that much history.
template <>
struct half_band_coefs<13> {
  static constexpr double h[13] = {
      0.3140822554324578,     -0.0940458550886253,   0.04545990399121566,
      -0.02338339450796002,   0.01164429409071052,   -0.005380686021429845,
      0.002242915773871009,   -0.000822047600000082, 0.0002572510962395222,
      -6.607320708956279e-05, 1.309926399120154e-05, -1.790719575255006e-06,
      1.27504961098836e-07};
};

// Only the centre and the odd offsets of a half-band filter are non-zero.
template <int N>
void half_band(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  double const *h = half_band_coefs<N>::h;
  int const num_in = usable_input(s);
  // Outputs sit at the even positions below num_in, hence the rounding up: 5 usable inputs give
  // outputs at 0, 2 and 4.
  int const num_out = (num_in + 1) / 2;
  if (num_out <= 0) return;
  double const *input = stage_input(s);
  double *output = static_cast<double *>(vek_item_fifo_reserve(out, num_out));
  for (int i = 0; i < num_out; ++i) {
    double const *c = input + 2 * i;
    double y = 0.5 * c[0];
    // The two samples of a pair are added before the multiplication, which uses the filter's
    // symmetry to halve the multiplications.
    for (int k = 1; k <= N; ++k) y += h[k - 1] * (c[-(2 * k - 1)] + c[2 * k - 1]);
    output[i] = y;
  }
  // For an odd num_in this removes one sample more than num_in (6 for 5), so that the next call
  // starts on the next even position and the decimation grid runs on unbroken.
  vek_item_fifo_read(&s->input_fifo, 2 * num_out, nullptr);
}

// ------------------------------------------------------------------ poly-phase

// Rational: the clock's integer part counts in 1/L input samples.
template <int N>
double poly0_dot(double const *coefs, double const *x, int n)
{
  // A nonzero N fixes the loop length at compile time and n is then ignored; N = 0 takes the
  // length from n.
  int const taps = N ? N : n;
  double sum = 0;
  for (int t = 0; t < taps; ++t) sum += coefs[t] * x[t];
  return sum;
}

// Each output uses row r of the table on the input from sample q, where pos = q * L + r. With L =
// 3 and M = 4 the positions 0, 4, 8, 12 give q = 0, 1, 2, 4 and r = 0, 1, 2, 0.
template <int N>
void poly0_reference(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  int const n = N ? N : s->taps;
  int64_t const L = s->up_factor;
  int const num_in = usable_input(s);
  double const *input = stage_input(s);
  double const *table = s->shared->poly_coefs;
  int const max_out = reserve_count(s, num_in);
  double *output = static_cast<double *>(vek_item_fifo_reserve(out, max_out));
  int64_t const M = vek_rate_clock_int(s->step.fixed);
  int64_t pos = vek_rate_clock_int(s->position.fixed);
  // Computed in 64 bits, as num_in * L can exceed an int.
  int64_t const end = int64_t(num_in) * L;
  int i = 0;
  for (; pos < end && i < max_out; ++i, pos += M) {
    int64_t const q = pos / L, r = pos % L;
    output[i] = poly0_dot<N>(table + r * n, input + q, n);
  }
  vek_item_fifo_trim_by(out, max_out - i);
  // Whole samples passed leave the FIFO and the phase left over becomes the new position, so the
  // next call starts with a position below L and the output timing carries on across calls.
  vek_item_fifo_read(&s->input_fifo, pos / L, nullptr);
  s->position.fixed = vek_rate_clock_make(int32_t(pos % L), 0);
}

// The rational clock split into input sample and phase, stepped without a
// division per output.
struct rational_clock {
  // q is relative to the stage's first usable input, so after the last output it is also the
  // number of samples to remove.
  int64_t q, r;       // input sample, phase (0 <= r < L)
  int64_t L, Mq, Mr;  // phases; the step's whole samples and phases
  // One conditional subtraction is enough because r and Mr are both below L, so their sum is below
  // 2 * L. With L = 3 and M = 4 (Mq = 1, Mr = 1), r = 2 wraps to 0 and q moves on by 2.
  void advance()
  {
    q += Mq;
    r += Mr;
    if (r >= L) {
      r -= L;
      ++q;
    }
  }
};

#if defined(__SSE2__)
// Two outputs per step, one per lane; taps two at a time by transposing
// the two rows' pairs.
template <int N>
void poly0_sse2(double const *input, double const *table, int n, rational_clock &k, int count,
                double *output)
{
  int const taps = N ? N : n;
  int i = 0;
  for (; i + 2 <= count; i += 2) {
    // Each lane has its own phase row and input window, so the clock advances once between them
    // and once after.
    double const *c0 = table + k.r * taps, *x0 = input + k.q;
    k.advance();
    double const *c1 = table + k.r * taps, *x1 = input + k.q;
    k.advance();
    __m128d acc = _mm_setzero_pd();
    int t = 0;
    for (; t + 2 <= taps; t += 2) {
      __m128d const ca = _mm_loadu_pd(c0 + t), cb = _mm_loadu_pd(c1 + t);
      __m128d const xa = _mm_loadu_pd(x0 + t), xb = _mm_loadu_pd(x1 + t);
      // The low halves hold tap t of both outputs and the high halves tap t + 1. They are added in
      // two steps, since adding the products to each other first would change the rounding against
      // poly0_dot.
      acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpacklo_pd(ca, cb), _mm_unpacklo_pd(xa, xb)));
      acc = _mm_add_pd(acc, _mm_mul_pd(_mm_unpackhi_pd(ca, cb), _mm_unpackhi_pd(xa, xb)));
    }
    // Takes the last tap when the count is odd, such as the eleventh of 11.
    for (; t < taps; ++t)
      acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set_pd(c1[t], c0[t]), _mm_set_pd(x1[t], x0[t])));
    _mm_storeu_pd(output + i, acc);
  }
  // An odd count leaves one output, which the scalar loop does; it also moves the clock, so k ends
  // one step past the last output.
  for (; i < count; ++i, k.advance()) output[i] = poly0_dot<N>(table + k.r * taps, input + k.q, n);
}
#endif

// Outputs from the interleaved table (see poly_lanes): the coefficients of
// four consecutive outputs' taps lie side by side. Two such groups are done
// at once, each lane's sum still in the reference's order: the lanes' chains
// of additions then overlap.
constexpr int lane_count = 4, lane_groups = 2, lane_step = lane_count * lane_groups;

// The scalar rest of a lane kernel: one output per lane-table row.
template <int N>
void poly0_lanes_rest(double const *input, double const *lanes, int n, rational_clock &k,
                      int from, int count, double *output)
{
  int const taps = N ? N : n;
  for (int i = from; i < count; ++i, k.advance()) {
    // A lane-table row is four times as long as a plain one. Its lane 0 is phase r itself, so
    // reading every fourth value gives back the plain row.
    double const *lc = lanes + k.r * taps * lane_count, *x = input + k.q;
    double sum = 0;
    for (int t = 0; t < taps; ++t) sum += lc[t * lane_count] * x[t];
    output[i] = sum;
  }
}

#if defined(__SSE2__)
// One lane group's tap t: two pairs of lanes.
inline void lanes_tap_sse2(__m128d &acc01, __m128d &acc23, double const *c,
                           double const *const *x, int t)
{
  // _mm_set_pd takes the high lane first, so window 0 lands in the low lane beside the first of
  // the interleaved coefficients.
  acc01 = _mm_add_pd(acc01, _mm_mul_pd(_mm_loadu_pd(c), _mm_set_pd(x[1][t], x[0][t])));
  acc23 = _mm_add_pd(acc23, _mm_mul_pd(_mm_loadu_pd(c + 2), _mm_set_pd(x[3][t], x[2][t])));
}

// Needs a lane table built for the same taps, L and M as the clock k, because a row already
// contains the phases of the three outputs that follow.
template <int N>
void poly0_sse2_lanes(double const *input, double const *lanes, int n, rational_clock &k,
                      int count, double *output)
{
  static_assert(lane_groups == 2);
  int const taps = N ? N : n;
  int i = 0;
  for (; i + lane_step <= count; i += lane_step) {
    double const *xa[lane_count], *xb[lane_count];
    // The row is chosen before the clock moves: it serves phase r and the next three. With L = 3,
    // M = 4 and r = 0 its lanes are phases 0, 1, 2, 0, matching the windows at q = 0, 1, 2, 4.
    double const *ca = lanes + k.r * taps * lane_count;
    for (int j = 0; j < lane_count; ++j, k.advance()) xa[j] = input + k.q;
    double const *cb = lanes + k.r * taps * lane_count;
    for (int j = 0; j < lane_count; ++j, k.advance()) xb[j] = input + k.q;
    __m128d a01 = _mm_setzero_pd(), a23 = a01, b01 = a01, b23 = a01;
    for (int t = 0; t < taps; ++t) {
      lanes_tap_sse2(a01, a23, ca + t * lane_count, xa, t);
      lanes_tap_sse2(b01, b23, cb + t * lane_count, xb, t);
    }
    _mm_storeu_pd(output + i, a01);
    _mm_storeu_pd(output + i + 2, a23);
    _mm_storeu_pd(output + i + 4, b01);
    _mm_storeu_pd(output + i + 6, b23);
  }
  poly0_lanes_rest<N>(input, lanes, n, k, i, count, output);
}
#endif

#if VEK_HAVE_AVX2_VARIANTS
// Rows a..d's pairs at p + t and p + t + 2 as four vectors of one tap each
// (a 4 x 4 transpose whose halves come straight from memory).
struct taps4 {
  // Each vector holds one tap, with rows a, b, c and d in lanes 0 to 3.
  __m256d t0, t1, t2, t3;
};

// Pairing a with c and b with d lets the unpacks, which work within 128-bit halves, finish the
// job: [a0 a1 | c0 c1] and [b0 b1 | d0 d1] become [a0 b0 c0 d0] and [a1 b1 c1 d1]. Four doubles
// are read from each pointer, with no alignment needed.
VEK_TARGET_AVX2 inline taps4 transpose4(double const *a, double const *b, double const *c,
                                         double const *d)
{
  __m256d const ac01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a)),
                                            _mm_loadu_pd(c), 1);
  __m256d const bd01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b)),
                                            _mm_loadu_pd(d), 1);
  __m256d const ac23 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + 2)),
                                            _mm_loadu_pd(c + 2), 1);
  __m256d const bd23 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b + 2)),
                                            _mm_loadu_pd(d + 2), 1);
  return {_mm256_unpacklo_pd(ac01, bd01), _mm256_unpackhi_pd(ac01, bd01),
          _mm256_unpacklo_pd(ac23, bd23), _mm256_unpackhi_pd(ac23, bd23)};
}

// Four outputs per step, one per lane; taps four at a time.
template <int N>
VEK_TARGET_AVX2 void poly0_avx2(double const *input, double const *table, int n,
                                rational_clock &k, int count, double *output)
{
  int const taps = N ? N : n;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    double const *c[4], *x[4];
    for (int j = 0; j < 4; ++j, k.advance()) {
      c[j] = table + k.r * taps;
      x[j] = input + k.q;
    }
    __m256d acc = _mm256_setzero_pd();
    int t = 0;
    // Whole groups of four taps; of 42 taps, 40 are done here and the last two one by one below.
    for (; t + 4 <= taps; t += 4) {
      taps4 const cv = transpose4(c[0] + t, c[1] + t, c[2] + t, c[3] + t);
      taps4 const xv = transpose4(x[0] + t, x[1] + t, x[2] + t, x[3] + t);
      // Four separate additions in tap order keep each lane's rounding equal to the scalar sum.
      acc = _mm256_add_pd(acc, _mm256_mul_pd(cv.t0, xv.t0));
      acc = _mm256_add_pd(acc, _mm256_mul_pd(cv.t1, xv.t1));
      acc = _mm256_add_pd(acc, _mm256_mul_pd(cv.t2, xv.t2));
      acc = _mm256_add_pd(acc, _mm256_mul_pd(cv.t3, xv.t3));
    }
    for (; t < taps; ++t)
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set_pd(c[3][t], c[2][t], c[1][t], c[0][t]),
                                             _mm256_set_pd(x[3][t], x[2][t], x[1][t], x[0][t])));
    _mm256_storeu_pd(output + i, acc);
  }
  for (; i < count; ++i, k.advance()) output[i] = poly0_dot<N>(table + k.r * taps, input + k.q, n);
}
#endif

#if VEK_HAVE_AVX2_VARIANTS
// One lane group's four taps from t on: c holds them lane by lane, x the
// group's four input windows.
VEK_TARGET_AVX2 inline __m256d lanes_taps4(__m256d acc, double const *c, double const *const *x,
                                            int t)
{
  // Only the input has to be transposed here. The coefficients already lie as four lanes per tap,
  // so taps t to t + 3 are at c, c + 4, c + 8 and c + 12.
  taps4 const xv = transpose4(x[0] + t, x[1] + t, x[2] + t, x[3] + t);
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(c), xv.t0));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(c + 4), xv.t1));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(c + 8), xv.t2));
  return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(c + 12), xv.t3));
}

// Handles a single tap left over after the groups of four, gathering its four input samples one at
// a time.
VEK_TARGET_AVX2 inline __m256d lanes_tap(__m256d acc, double const *c, double const *const *x,
                                          int t)
{
  return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(c),
                                          _mm256_set_pd(x[3][t], x[2][t], x[1][t], x[0][t])));
}

// The two groups' accumulators are named variables so that they stay in
// registers.
template <int N>
VEK_TARGET_AVX2 void poly0_avx2_lanes(double const *input, double const *lanes, int n,
                                      rational_clock &k, int count, double *output)
{
  // The loop body is written out for exactly two groups, so changing lane_groups means rewriting
  // it.
  static_assert(lane_groups == 2);
  int const taps = N ? N : n;
  int i = 0;
  for (; i + lane_step <= count; i += lane_step) {
    double const *xa[lane_count], *xb[lane_count];
    double const *ca = lanes + k.r * taps * lane_count;
    for (int j = 0; j < lane_count; ++j, k.advance()) xa[j] = input + k.q;
    double const *cb = lanes + k.r * taps * lane_count;
    for (int j = 0; j < lane_count; ++j, k.advance()) xb[j] = input + k.q;
    __m256d acc_a = _mm256_setzero_pd(), acc_b = _mm256_setzero_pd();
    int t = 0;
    for (; t + 4 <= taps; t += 4) {
      acc_a = lanes_taps4(acc_a, ca + t * lane_count, xa, t);
      acc_b = lanes_taps4(acc_b, cb + t * lane_count, xb, t);
    }
    for (; t < taps; ++t) {
      acc_a = lanes_tap(acc_a, ca + t * lane_count, xa, t);
      acc_b = lanes_tap(acc_b, cb + t * lane_count, xb, t);
    }
    _mm256_storeu_pd(output + i, acc_a);
    _mm256_storeu_pd(output + i + lane_count, acc_b);
  }
  // The scalar rest is not built for AVX2, and plain SSE code can run slowly while the upper
  // register halves are in use.
  _mm256_zeroupper();
  poly0_lanes_rest<N>(input, lanes, n, k, i, count, output);
}
#endif

// Above this size of the plain table the interleaved one (four times the
// size) would crowd the cache out, and the stage transposes rows instead.
constexpr size_t max_lane_source_bytes = size_t(64) << 10;

// Returns the interleaved table, built on first use, or null when the plain table is over the
// limit. The result belongs to the shared store, so callers must not free it.
double const *poly_lanes(vek_rate_shared_t *shared, int taps, int64_t L, int64_t M)
{
  // An existing table is returned without comparing taps, L or M, so all stages that share this
  // store must use the same values.
  if (shared->poly_lanes) return shared->poly_lanes;
  size_t const rows = size_t(L), row = size_t(taps);
  // The limit equals 8192 coefficients: with 42 taps, 195 phases still qualify (8190) and 196 do
  // not (8232).
  if (rows * row * sizeof(double) > max_lane_source_bytes) return nullptr;
  auto *lanes = static_cast<double *>(vek_calloc(rows * row * lane_count, sizeof(double)));
  double const *table = shared->poly_coefs;
  for (int64_t r = 0; r < L; ++r)
    for (int j = 0; j < lane_count; ++j) {
      // Lane j holds the phase reached after j steps of the clock. With L = 3 and M = 4, row 1
      // takes phases 1, 2, 0, 1.
      double const *from = table + ((r + j * M) % L) * taps;
      double *to = lanes + size_t(r) * row * lane_count + size_t(j);
      for (int t = 0; t < taps; ++t) to[size_t(t) * lane_count] = from[t];
    }
  return shared->poly_lanes = lanes;
}

template <int N>
void poly0(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  variant const v = kernel_variant();
  // The reference does its own reserving and clock update, so it has to be chosen before anything
  // is reserved here.
  if (v == variant::reference) return poly0_reference<N>(s, out);
  int const n = N ? N : s->taps;
  int64_t const L = s->up_factor;
  int const num_in = usable_input(s);
  double const *input = stage_input(s);
  double const *table = s->shared->poly_coefs;
  int const max_out = reserve_count(s, num_in);
  double *output = static_cast<double *>(vek_item_fifo_reserve(out, max_out));
  int64_t const M = vek_rate_clock_int(s->step.fixed);
  int64_t const pos = vek_rate_clock_int(s->position.fixed);
  // The output count below rounds up the distance to this bound: pos = 1, end = 30 and M = 4 give
  // (29 + 3) / 4 = 8 outputs, the last at position 29.
  int64_t const end = int64_t(num_in) * L;
  // The reference's outputs: every pos + i * M below end, at most max_out
  // (all max_out for a clock that does not move).
  int const count = pos >= end ? 0
                    : M <= 0   ? max_out
                               : int(std::min<int64_t>(max_out, (end - pos + M - 1) / M));
  // The kernels take k by reference and leave it one step past their last output, so its q and r
  // become the samples to remove and the next start phase.
  rational_clock k{pos / L, pos % L, L, M / L, M % L};
  double const *lanes = poly_lanes(s->shared, n, L, M);
#if VEK_HAVE_AVX2_VARIANTS
  if (v == variant::avx2) {
    if (lanes)
      poly0_avx2_lanes<N>(input, lanes, n, k, count, output);
    else
      poly0_avx2<N>(input, table, n, k, count, output);
  } else
#endif
  {
#if defined(__SSE2__)
    if (lanes)
      poly0_sse2_lanes<N>(input, lanes, n, k, count, output);
    else
      poly0_sse2<N>(input, table, n, k, count, output);
#endif
  }
  // Gives back the part of the reservation that holds no output; without this the next stage would
  // read unset values.
  vek_item_fifo_trim_by(out, max_out - count);
  vek_item_fifo_read(&s->input_fifo, k.q, nullptr);
  // The fraction is zero because a rational step moves by whole phases.
  s->position.fixed = vek_rate_clock_make(int32_t(k.r), 0);
}

// Interpolating between phases: polynomial of order K in x per phase and tap,
// highest power first.
template <int K>
inline double horner(double const *c, double x)
{
  // For K = 2 this is (c[0] * x + c[1]) * x + c[2], so the order of the coefficients must match
  // what vek_rate_prepare_poly_coefs writes.
  double v = c[0];
  for (int j = 1; j <= K; ++j) v = v * x + c[j];
  return v;
}

template <int K, int N>
inline double poly_sum(double const *table, int n, int phase, double x, double const *in)
{
  // Each phase takes n * (K + 1) doubles, 33 for 11 taps and order 2. The product is formed in
  // size_t so that large tables do not overflow an int.
  double const *c = table + size_t(phase) * size_t(n) * (K + 1);
  double sum = 0;
  int const taps = N ? N : n;
  for (int t = 0; t < taps; ++t, c += K + 1) sum += horner<K>(c, x) * in[t];
  return sum;
}

// K is the polynomial order. N and FIXED_BITS are the taps and phase bits, with 0 meaning that the
// stage's own fields are read. A nonzero FIXED_BITS also rules out the floating-point clock, so
// such a stage must have its fixed clock set.
template <int K, int N, int FIXED_BITS>
void poly_interp(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  int const n = N ? N : s->taps;
  int const B = FIXED_BITS ? FIXED_BITS : s->phase_bits;
  int const num_in = usable_input(s);
  double const *input = stage_input(s);
  double const *table = s->shared->poly_coefs;
  int const max_out = reserve_count(s, num_in);
  double *output = static_cast<double *>(vek_item_fifo_reserve(out, max_out));
  int i = 0;
  if (!FIXED_BITS && s->float_clock) {
    double pos = s->position.real;
    double const step = s->step.real, scale = std::ldexp(1.0, B);
    for (; std::floor(pos) < num_in && i < max_out; ++i, pos += step) {
      double const whole = std::floor(pos);
      // The fraction is scaled to phases: with B = 2, pos = 2.3 gives m = 1.2, hence phase 1 and x
      // = 0.2 on the window at sample 2.
      double const m = scale * (pos - whole);
      int const phase = int(m);
      output[i] = poly_sum<K, N>(table, n, phase, m - phase, input + int(whole));
    }
    double const whole = std::floor(pos);
    vek_item_fifo_read(&s->input_fifo, int(whole), nullptr);
    // Keeping only the fraction stops the position from growing over a long run, which would cost
    // it precision.
    s->position.real = pos - whole;
  } else {
    int64_t pos = s->position.fixed;
    int64_t const step = s->step.fixed;
    for (; vek_rate_clock_int(pos) < num_in && i < max_out; ++i, pos += step) {
      uint32_t const frac = vek_rate_clock_frac(pos);
      // The top B bits of the fraction pick the phase. B has to lie between 1 and 31, since
      // shifting a 32-bit value by 32 is undefined.
      int const phase = int(frac >> (32 - B));
      // Shifting the phase bits out leaves the distance to the next phase as a fraction: with B =
      // 8, frac = 0x01800000 gives phase 1 and x = 0.5.
      double const x = double(uint32_t(frac << B)) * (1.0 / two32);
      output[i] = poly_sum<K, N>(table, n, phase, x, input + vek_rate_clock_int(pos));
    }
    vek_item_fifo_read(&s->input_fifo, vek_rate_clock_int(pos), nullptr);
    // The remaining fraction is kept exactly, so the fixed clock gathers no rounding error from
    // call to call.
    s->position.fixed = vek_rate_clock_make(0, vek_rate_clock_frac(pos));
  }
  vek_item_fifo_trim_by(out, max_out - i);
}

// ------------------------------------------------------------------ DFT stage

bool is_power_of_two(int x) { return x > 0 && (x & (x - 1)) == 0; }

// w *= c as packed real spectra, pairs 2k < limit (limit even, >= 2).
void multiply_pairs_reference(double *w, double const *c, int from, int limit)
{
  for (int k = from; k < limit; k += 2) {
    // Both parts are computed before either is stored, because the imaginary part still needs the
    // old w[k]. For example (1 + 2i) * (3 + 4i) gives -5 and 10.
    double const re = w[k] * c[k] - w[k + 1] * c[k + 1];
    double const im = w[k] * c[k + 1] + w[k + 1] * c[k];
    w[k] = re;
    w[k + 1] = im;
  }
}

// One pair per vector: [a, a] * [c, d] plus [b, b] * [d, c] with the first
// product negated; a * c + -(b * d) is a * c - b * d to the bit. (A NaN may
// come out with the other sign; it stays a NaN.)
#if defined(__SSE2__)
void multiply_pairs_sse2(double *w, double const *c, int limit)
{
  // Negative zero has just the sign bit set, so the XOR flips the sign of the low lane and leaves
  // the high one alone.
  __m128d const negate_low = _mm_set_pd(0.0, -0.0);
  for (int k = 2; k < limit; k += 2) {
    __m128d const wv = _mm_loadu_pd(w + k), cv = _mm_loadu_pd(c + k);
    __m128d const ac_ad = _mm_mul_pd(_mm_unpacklo_pd(wv, wv), cv);
    __m128d const bd_bc = _mm_mul_pd(_mm_unpackhi_pd(wv, wv), _mm_shuffle_pd(cv, cv, 1));
    _mm_storeu_pd(w + k, _mm_add_pd(ac_ad, _mm_xor_pd(bd_bc, negate_low)));
  }
}
#endif

#if VEK_HAVE_AVX2_VARIANTS
// Two pairs per vector; addsub subtracts in the even lanes and adds in the odd.
VEK_TARGET_AVX2 void multiply_pairs_avx2(double *w, double const *c, int limit)
{
  int k = 2;
  // With limit = 16 the vectors cover indices 2 to 13, and the pair at 14 is left for the scalar
  // loop.
  for (; k + 4 <= limit; k += 4) {
    __m256d const wv = _mm256_loadu_pd(w + k), cv = _mm256_loadu_pd(c + k);
    __m256d const ac_ad = _mm256_mul_pd(_mm256_movedup_pd(wv), cv);
    // The first permute repeats the imaginary part of w and the second swaps the two parts of c,
    // giving b * d in the even lanes and b * c in the odd ones.
    __m256d const bd_bc = _mm256_mul_pd(_mm256_permute_pd(wv, 0xf), _mm256_permute_pd(cv, 0x5));
    _mm256_storeu_pd(w + k, _mm256_addsub_pd(ac_ad, bd_bc));
  }
  // The compiler leaves out the clearing of the upper halves before a tail
  // call; without it the plain SSE2 code after (the FFT) runs several times
  // slower.
  _mm256_zeroupper();
  multiply_pairs_reference(w, c, k, limit);
}
#endif

// Starts at index 2 because w[0] and w[1] are not a complex pair: the packed form keeps there the
// two purely real bins, DC and Nyquist, which the caller handles.
void multiply_pairs(double *w, double const *c, int limit)
{
  switch (kernel_variant()) {
#if VEK_HAVE_AVX2_VARIANTS
  case variant::avx2: return multiply_pairs_avx2(w, c, limit);
#endif
#if defined(__SSE2__)
  case variant::sse2: return multiply_pairs_sse2(w, c, limit);
#endif
  default: return multiply_pairs_reference(w, c, 2, limit);
  }
}

} // namespace

extern "C" {

void vek_rate_use_reference_kernels(int on)
{
  reference_only.store(on != 0, std::memory_order_relaxed);
}

// Ordered by rising attenuation and length. The first number is the template argument of the
// matching function, whose filter reaches 2 * num_coefs - 1 samples to each side.
vek_rate_half_band_t const vek_rate_half_band_filters[6] = {
    {8, vek_rate_half_band_8, 136.51f},   {9, vek_rate_half_band_9, 152.32f},
    {10, vek_rate_half_band_10, 168.07f}, {11, vek_rate_half_band_11, 183.78f},
    {12, vek_rate_half_band_12, 199.44f}, {13, vek_rate_half_band_13, 212.75f}};

// These wrappers give the template instances plain C functions that can be stored as a
// vek_rate_stage_fn.
void vek_rate_half_band_8(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<8>(s, out); }
void vek_rate_half_band_9(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<9>(s, out); }
void vek_rate_half_band_10(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<10>(s, out); }
void vek_rate_half_band_11(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<11>(s, out); }
void vek_rate_half_band_12(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<12>(s, out); }
void vek_rate_half_band_13(vek_rate_stage_t *s, vek_item_fifo_t *out) { half_band<13>(s, out); }

// Puts a cubic through the samples at -1, 0, 1 and 2 around the position and evaluates it at the
// fraction t. It therefore needs one sample of history and two after, and it reads the clock as
// fixed point only.
void vek_rate_cubic_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  int const num_in = usable_input(s);
  double const *input = stage_input(s);
  int const max_out = reserve_count(s, num_in);
  double *output = static_cast<double *>(vek_item_fifo_reserve(out, max_out));
  int64_t pos = s->position.fixed;
  int i = 0;
  for (; vek_rate_clock_int(pos) < num_in && i < max_out; ++i, pos += s->step.fixed) {
    double const *x = input + vek_rate_clock_int(pos);
    double const t = vek_rate_clock_frac(pos) * (1.0 / two32);
    double const b = 0.5 * (x[1] + x[-1]) - x[0];
    // For samples 1, 0, 1, 4, b is 1, a is 0 and the linear term is 0, so the result is t * t, or
    // 0.25 at t = 0.5.
    double const a = (x[2] - x[1] + x[-1] - x[0] - 4 * b) / 6;
    output[i] = ((a * t + b) * t + (x[1] - x[0] - a - b)) * t + x[0];
  }
  vek_item_fifo_trim_by(out, max_out - i);
  vek_item_fifo_read(&s->input_fifo, vek_rate_clock_int(pos), nullptr);
  s->position.fixed = vek_rate_clock_make(0, vek_rate_clock_frac(pos));
}

void vek_rate_poly0_stage(vek_rate_stage_t *s, vek_item_fifo_t *out) { poly0<0>(s, out); }
// The tap count is built in and s->taps is not read, so the table must have been laid out with 42
// taps per phase; the 11-tap stage has the same rule.
void vek_rate_poly0_42_stage(vek_rate_stage_t *s, vek_item_fifo_t *out) { poly0<42>(s, out); }
void vek_rate_poly0_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out) { poly0<11>(s, out); }
void vek_rate_poly1_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  poly_interp<1, 0, 0>(s, out);
}
void vek_rate_poly2_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  poly_interp<2, 0, 0>(s, out);
}
void vek_rate_poly3_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  poly_interp<3, 0, 0>(s, out);
}
// Expects 11 taps and 256 phases (8 bits) of first-order coefficients; the stage's taps,
// phase_bits and float_clock are ignored.
void vek_rate_poly1_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  poly_interp<1, 11, 8>(s, out);
}
// As above with second-order coefficients and 64 phases (6 bits).
void vek_rate_poly2_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  poly_interp<2, 11, 6>(s, out);
}

// Overlap-save convolution: each block of n zero-stuffed places is transformed, multiplied by the
// filter's spectrum and transformed back. This yields n - overlap valid results, and the following
// block reads the overlap again.
void vek_rate_dft_stage(vek_rate_stage_t *s, vek_item_fifo_t *out)
{
  vek_dft_filter_kernel_t const *f = &s->shared->dft_filters[s->filter_index];
  int const n = f->dft_length, overlap = f->num_taps - 1, L = s->up_factor;
  // A positive M keeps every M-th output in the time domain. A negative one means decimation by 2
  // to the power -M, done by cutting the spectrum short.
  int const M = vek_rate_clock_int(s->step.fixed);
  int num_in = vek_item_fifo_occupancy(&s->input_fifo);
  // The spectral up-sampling lays input j at position j * L; it serves only
  // while every block starts on that grid, else the zero-stuffing below
  // keeps the blocks' timing.
  bool const spectral_up = L >= 2 && is_power_of_two(L) && s->remL == 0 && (n - overlap) % L == 0;
  while (int64_t(s->remL) + int64_t(L) * num_in >= n) {
    // q counts the inputs that lie in the first n - overlap places. With n = 16, overlap = 6, L =
    // 3 and remL = 1 they are at 1, 4 and 7, so q = 3 and r = 2.
    int const q = (n - overlap - s->remL + L - 1) / L;
    int const r = (n - overlap - s->remL + L - 1) % L;
    double const *input = static_cast<double const *>(vek_item_fifo_read_ptr(&s->input_fifo));
    // Only q samples are dropped, while the block still reads the later ones through input.
    // Nothing may be appended to this FIFO until they have been copied.
    vek_item_fifo_read(&s->input_fifo, q, nullptr);
    num_in -= q;

    // The whole block is worked on in place at the end of the output FIFO, and every path below
    // trims it to the valid results.
    double *w = static_cast<double *>(vek_item_fifo_reserve(out, n));
    if (spectral_up) {
      // Zero-stuffing by L repeats the spectrum L times, so one transform of p = n / L samples
      // followed by copying replaces a transform of n.
      int const p = n / L;
      std::memcpy(w, input, size_t(p) * sizeof(double));
      vek_real_fft_inplace(p, 1, w);
      // Fills in the upper half of the first repetition, which for real input is the mirrored
      // complex conjugate of the lower half.
      for (int i = p + 2; i < 2 * p; i += 2) {
        w[i] = w[2 * p - i];
        w[i + 1] = -w[2 * p - i + 1];
      }
      // The packed Nyquist value moves to its place as an ordinary pair with a zero imaginary
      // part. This must come before w[1] is overwritten.
      w[p] = w[1];
      w[p + 1] = 0;
      // In the n-point spectrum w[1] is the Nyquist bin. L is even, so that bin is a repetition of
      // DC.
      w[1] = w[0];
      for (int i = 2 * p; i < n; i *= 2) {
        std::memcpy(w + i, w, size_t(i) * sizeof(double));
        // The copy brings w[1] along, but here it is the imaginary part of a repeated DC bin and
        // has to be zero.
        w[i + 1] = 0;
      }
    } else {
      if (L == 1) {
        std::memcpy(w, input, size_t(n) * sizeof(double));
      } else {
        std::memset(w, 0, size_t(n) * sizeof(double));
        // Inputs go L places apart from remL on; the places between stay zero from the memset.
        for (int j = 0, at = s->remL; at < n; ++j, at += L) w[at] = input[j];
        // Place of the next unread input within the next block: in the example at q, r = 2 gives
        // 0, since that input would be at 10 and the block moves on by 10.
        s->remL = L - 1 - r;
      }
      vek_real_fft_inplace(n, 1, w);
    }

    double const *c = f->coefs;
    w[0] *= c[0];
    if (M > 0) {
      w[1] *= c[1];
      multiply_pairs(w, c, n);
      vek_real_fft_inplace(n, -1, w);
      // The filter is rotated so that the wrapped-around results are the last overlap ones, which
      // is why trimming the end is enough.
      if (M == 1) {
        vek_item_fifo_trim_by(out, overlap);
      } else {
        int i = s->down_phase, j = 0;
        // Packing in place works because j never passes i, so no value is overwritten before it is
        // read.
        for (; i < n - overlap; i += M) w[j++] = w[i];
        // Carries the decimation grid into the next block: with 10 valid results, M = 3 and a
        // start at 0, the kept ones are 0, 3, 6 and 9 and the next offset is 2.
        s->down_phase = i - (n - overlap);
        vek_item_fifo_trim_by(out, n - j);
      }
    } else {
      int const m = -M;
      int const len = n >> m;
      multiply_pairs(w, c, len);
      // Bin len / 2 becomes the Nyquist bin of the shortened spectrum. The packed form has room
      // for its real part only, so just that part of the product is stored.
      w[1] = w[len] * c[len] - w[len + 1] * c[len + 1];
      vek_real_fft_inplace(len, -1, w);
      // Out of the n reserved this leaves the valid results at the lower rate: n = 16, overlap = 6
      // and m = 1 trim 11 and keep 5.
      vek_item_fifo_trim_by(out, (((1 << m) - 1) * n + overlap) >> m);
    }
  }
}

void vek_rate_dft_stage_init(int index, double Fp, double Fs, double Fn, double att,
                             double phase, vek_rate_stage_t *stage, int L, int M)
{
  vek_dft_filter_kernel_t *f = &stage->shared->dft_filters[index];
  // A zero num_taps marks a filter not yet built. Later stages sharing the store reuse it and
  // their design arguments are ignored, so these must describe the same filter.
  if (f->num_taps == 0) {
    int num_taps = 0;
    // The stage can up-sample spectrally only when post_peak and num_taps - 1 are multiples of L.
    // A length of 2 * L * j + 1 has both properties: with L = 4, 33 taps put the peak at 16 and
    // the overlap at 32.
    int const k = phase == 50 && L >= 2 && is_power_of_two(L) && Fn == L ? 2 * L : 4;
    double *h = vek_design_lowpass_fir(Fp, Fs, Fn, att, &num_taps, -k, -1);
    if (phase != 50)
      vek_convert_fir_phase(&h, &num_taps, &f->post_peak, phase);
    else
      f->post_peak = num_taps / 2;
    // The length is chosen after the phase conversion, which may have changed num_taps.
    int const n = vek_choose_dft_length(num_taps);
    f->dft_length = n;
    f->coefs = static_cast<double *>(vek_calloc(size_t(n), sizeof(double)));
    // Rotates the taps so that the last lands at index 0 and the rest wrap to the end: with 5 taps
    // and n = 16, h[0] goes to 12 and h[4] to 0. All the stage's scaling is folded in here, L
    // making up for the stuffed zeros.
    for (int i = 0; i < num_taps; ++i)
      f->coefs[(i + n - num_taps + 1) % n] = h[i] * 2 * L / n;
    vek_free(h);
    f->num_taps = num_taps;
    // Kept as a spectrum in the packed form the stage multiplies by, so the transform of the
    // filter is paid for once.
    vek_real_fft_inplace(n, 1, f->coefs);
    vek_debug("fir_len=%i dft_length=%i Fp=%g Fs=%g Fn=%g att=%g %i/%i", num_taps, n, Fp, Fs, Fn,
              att, L, M);
  }
  stage->fn = vek_rate_dft_stage;
  // Together with remL this puts post_peak places ahead of the first real input, which lines the
  // output up with it: a peak at 50 with L = 3 gives 16 zeros and remL = 2.
  stage->preload = f->post_peak / L;
  stage->up_factor = L;
  stage->remL = f->post_peak % L;
  // Decimation by 2 or 4 with Fs = 1 is encoded as -1 or -2, the negative power of two that
  // selects the spectral path in the stage.
  stage->step.fixed = vek_rate_clock_make((M == 2 || M == 4) && Fs == 1 ? -M / 2 : M, 0);
  stage->filter_index = index;
}

double *vek_rate_prepare_poly_coefs(double const *h, int n, int P, int order, double multiplier)
{
  int64_t const last = int64_t(n) * P - 2; // index of h's last coefficient
  // Reading zero outside h lets the difference formulas below run over both ends without special
  // cases.
  auto c = [&](int64_t j) { return j < 0 || j > last ? 0.0 : h[j] * multiplier; };
  size_t const stride = size_t(order) + 1;
  auto *table =
      static_cast<double *>(vek_calloc(size_t(n) * size_t(P) * stride, sizeof(double)));
  for (int t = 0; t < n; ++t) {
    for (int phase = 0; phase < P; ++phase) {
      // The taps are stored in reverse so that the stages can walk forwards through the input. For
      // n = 2 and P = 4, phase 0 puts the centre coefficient h[3] at tap 0 and zero at tap 1.
      int64_t const j = int64_t(n - 1 - t) * P + phase - 1;
      // The same layout as poly_sum indexes: phase first, then tap, then power.
      double *e = table + (size_t(phase) * size_t(n) + size_t(t)) * stride;
      double const f0 = c(j), f1 = c(j + 1), f2 = c(j + 2), fm1 = c(j - 1);
      switch (order) {
      case 0:
        e[0] = f0;
        break;
      case 1:
        // The straight line from this phase to the next, f0 at x = 0 and f1 at x = 1.
        e[0] = f1 - f0;
        e[1] = f0;
        break;
      case 2: {
        // Parabola through f0, f1 and f2 at x = 0, 1 and 2; C is half the second difference.
        double const C = 0.5 * (f2 + f0) - f1;
        e[0] = C;
        e[1] = f1 - C - f0;
        e[2] = f0;
        break;
      }
      // Serves order 3 only, as four values are written per entry. It is the cubic of
      // vek_rate_cubic_stage, fitted through the coefficients at -1, 0, 1 and 2 phases.
      default: {
        double const C = 0.5 * (f1 + fm1) - f0;
        double const D = (f2 - f1 + fm1 - f0 - 4 * C) / 6;
        e[0] = D;
        e[1] = C;
        e[2] = f1 - f0 - D - C;
        e[3] = f0;
        break;
      }
      }
    }
  }
  return table;
}

} // extern "C"
