// Whole blocks of doubles in sample units to samples under a rule of
// sample_convert.h, for the effects whose per-sample work is one multiply or
// one add: the rounding, saturation and clip counting of vek_to_sample done
// with vector compares and selects instead of branches.
//
// Each function gives exactly the samples and the clip count of
// vek_to_sample<R> applied to each element: per element the same operations
// in the same order (a multiply, an add, the rounding add), then the
// saturation as a clamp, NaN as a mask. The plain loops (..._reference) stay
// beside them; a test compares the two. SSE2 is the baseline of both builds;
// on x86-64 an AVX2 variant is chosen at run time.
#ifndef VEK_BASE_SAMPLE_BLOCK_H
#define VEK_BASE_SAMPLE_BLOCK_H

#include "base/cpu.h"
#include "base/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>
#if VEK_HAVE_AVX2_VARIANTS
#include <immintrin.h>
#endif

// out[i] = vek_to_sample<R>(in[i] * scale + shift, clips) for i < n. With
// shift 0 this is in[i] * scale (an added +0 only turns -0 into +0, and both
// give the sample 0); with scale 1 it is in[i] + shift.
template <vek_sample_rule R>
void vek_scale_to_samples_reference(wyn_sample_t const *in, wyn_sample_t *out, size_t n,
                                    double scale, double shift, uint64_t *clips)
{
  for (size_t i = 0; i < n; ++i) out[i] = vek_to_sample<R>(in[i] * scale + shift, clips);
}

// out[i] = vek_to_sample<R>(in[i], clips) for i < n.
template <vek_sample_rule R>
void vek_doubles_to_samples_reference(double const *in, wyn_sample_t *out, size_t n,
                                      uint64_t *clips)
{
  for (size_t i = 0; i < n; ++i) out[i] = vek_to_sample<R>(in[i], clips);
}

// The same for doubles of full scale 1.0: out[i] = vek_to_sample<R>(in[i] *
// vek_full_scale, clips). The product by a power of two is exact.
template <vek_sample_rule R>
void vek_unit_doubles_to_samples_reference(double const *in, wyn_sample_t *out, size_t n,
                                           uint64_t *clips)
{
  for (size_t i = 0; i < n; ++i) out[i] = vek_to_sample<R>(in[i] * vek_full_scale, clips);
}

// out[i] = vek_sample_to_double(in[i]) for i < n.
inline void vek_samples_to_unit_doubles_reference(wyn_sample_t const *in, double *out, size_t n)
{
  for (size_t i = 0; i < n; ++i) out[i] = vek_sample_to_double(in[i]);
}

namespace vek_block {

// Rule R as the vector code applies it. Inside (lo_sat, hi_sat) a value is
// rounded by adding `half` with its own sign and truncating; the clamp to
// the sample range then gives the saturated values, because every value at
// or beyond a bound truncates to or past the range's end.
template <vek_sample_rule R>
struct rule {
  static constexpr bool truncating = R.rounding == vek_rounding::truncate;
  static constexpr double lo_sat = truncating ? -2147483648.0 : -2147483648.5;
  static constexpr double hi_sat = truncating ? 2147483647.0 : 2147483647.5;
  static constexpr double half = R.rounding == vek_rounding::half_away ? 0.5
      : R.rounding == vek_rounding::nearest                           ? 0.49999999999999994
                                                                      : 0.0;
  static constexpr bool counts = R.clips != vek_clip_count::none;
  // A counted clip at the top is y > top_clip, or y >= top_clip when
  // top_inclusive.
  static constexpr double top_clip =
      R.clips == vek_clip_count::beyond_full_scale ? vek_full_scale : hi_sat;
  static constexpr bool top_inclusive = R.clips == vek_clip_count::beyond_range && !truncating;
  static constexpr bool bottom_inclusive = !truncating;
};

// True when every in * scale + shift for a sample `in` lies strictly inside
// (lo_sat, hi_sat): nothing saturates, nothing is NaN, nothing is counted.
// Rounding is monotonic, so the extremes come from the extreme samples.
template <vek_sample_rule R>
inline bool scale_stays_inside(double scale, double shift)
{
  double const a = double(WYN_SAMPLE_MIN) * scale + shift;
  double const b = double(WYN_SAMPLE_MAX) * scale + shift;
  return a > rule<R>::lo_sat && a < rule<R>::hi_sat && b > rule<R>::lo_sat &&
         b < rule<R>::hi_sat;
}

// What a block's values may be: strictly inside the bounds (nothing to
// clamp or count), finite (no NaN to mask), or anything. Guarded is finite,
// but the samples of a run [lo, hi] give values inside: a step whose
// samples all lie in the run takes the inside path (the same bits; only the
// clamp and the count, which would find nothing, are skipped).
enum class span : uint8_t { inside, guarded, finite, any };

// The samples whose in * scale + shift lies strictly inside the bounds: the
// rounded product and sum are monotonic in the sample, so they form one run,
// and a run whose ends are inside holds only samples that are. The run is
// taken a little narrower than the exact one and checked at its ends; empty
// (lo > hi) when the check fails or nothing is inside.
struct sample_run {
  int32_t lo, hi;
};

template <vek_sample_rule R>
inline sample_run inside_run(double scale, double shift)
{
  double const a = (rule<R>::lo_sat - shift) / scale, b = (rule<R>::hi_sat - shift) / scale;
  double const lo = std::max(std::ceil(std::min(a, b)) + 2, double(WYN_SAMPLE_MIN));
  double const hi = std::min(std::floor(std::max(a, b)) - 2, double(WYN_SAMPLE_MAX));
  auto inside = [&](double x) {
    double const y = x * scale + shift;
    return y > rule<R>::lo_sat && y < rule<R>::hi_sat;
  };
  if (!(lo <= hi) || !inside(lo) || !inside(hi)) return {1, 0};
  return {int32_t(lo), int32_t(hi)};
}

// The span of in * scale + shift for samples in: NaN needs a NaN or an
// infinite factor (an int times a finite scale overflows to infinity at
// worst, and infinity plus a finite shift is not NaN).
template <vek_sample_rule R>
inline span scale_span(double scale, double shift)
{
  if (scale_stays_inside<R>(scale, shift)) return span::inside;
  return std::isfinite(scale) && std::isfinite(shift) ? span::finite : span::any;
}

// ------------------------------------------------------------------ SSE2

template <vek_sample_rule R, span S>
inline __m128i sse2_round(__m128d y, __m128i &clips)
{
  using K = rule<R>;
  if constexpr (S != span::inside) {
    __m128d const nan = S == span::any ? _mm_cmpunord_pd(y, y) : _mm_setzero_pd();
    if constexpr (K::counts) {
      __m128d const lo = _mm_set1_pd(K::lo_sat), top = _mm_set1_pd(K::top_clip);
      __m128d c = K::bottom_inclusive ? _mm_cmple_pd(y, lo) : _mm_cmplt_pd(y, lo);
      c = _mm_or_pd(c, K::top_inclusive ? _mm_cmpge_pd(y, top) : _mm_cmpgt_pd(y, top));
      if constexpr (R.nan_is_clip && S == span::any) c = _mm_or_pd(c, nan);
      clips = _mm_sub_epi64(clips, _mm_castpd_si128(c)); // a true lane is -1
    }
    if constexpr (S == span::any) y = _mm_andnot_pd(nan, y);
  }
  if constexpr (K::half != 0.0) {
    __m128d const sign = _mm_and_pd(y, _mm_set1_pd(-0.0));
    y = _mm_add_pd(y, _mm_or_pd(sign, _mm_set1_pd(K::half)));
  }
  if constexpr (S != span::inside) {
    y = _mm_max_pd(y, _mm_set1_pd(-2147483648.0));
    y = _mm_min_pd(y, _mm_set1_pd(2147483647.0));
  }
  return _mm_cvttpd_epi32(y);
}

inline uint64_t sse2_sum(__m128i v)
{
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
  return lanes[0] + lanes[1];
}

// Four samples times scale plus shift, rounded. Scaled false leaves out a
// product by 1, which is exact for every sample.
template <vek_sample_rule R, span S, bool Scaled, bool Shifted>
inline __m128i sse2_scale_step(__m128i x, __m128d s, __m128d b, __m128i &count)
{
  __m128d y0 = _mm_cvtepi32_pd(x), y1 = _mm_cvtepi32_pd(_mm_unpackhi_epi64(x, x));
  if constexpr (Scaled) y0 = _mm_mul_pd(y0, s), y1 = _mm_mul_pd(y1, s);
  if constexpr (Shifted) y0 = _mm_add_pd(y0, b), y1 = _mm_add_pd(y1, b);
  return _mm_unpacklo_epi64(sse2_round<R, S>(y0, count), sse2_round<R, S>(y1, count));
}

template <vek_sample_rule R, span S, bool Scaled, bool Shifted>
size_t sse2_scale(wyn_sample_t const *in, wyn_sample_t *out, size_t n, double scale, double shift,
                  sample_run run, uint64_t *clips)
{
  __m128d const s = _mm_set1_pd(scale), b = _mm_set1_pd(shift);
  __m128i const lo = _mm_set1_epi32(run.lo), hi = _mm_set1_epi32(run.hi);
  __m128i count = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i const x = _mm_loadu_si128(reinterpret_cast<__m128i const *>(in + i));
    __m128i r;
    if constexpr (S == span::guarded) {
      __m128i const away = _mm_or_si128(_mm_cmpgt_epi32(x, hi), _mm_cmpgt_epi32(lo, x));
      if (_mm_movemask_epi8(away) == 0)
        r = sse2_scale_step<R, span::inside, Scaled, Shifted>(x, s, b, count);
      else
        r = sse2_scale_step<R, span::finite, Scaled, Shifted>(x, s, b, count);
    } else {
      r = sse2_scale_step<R, S, Scaled, Shifted>(x, s, b, count);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), r);
  }
  if (clips) *clips += sse2_sum(count);
  return i;
}

// Unit: the doubles have full scale 1.0 and are multiplied by full scale
// first, as the plain rule does.
template <vek_sample_rule R, bool Unit>
size_t sse2_doubles(double const *in, wyn_sample_t *out, size_t n, uint64_t *clips)
{
  __m128d const k = _mm_set1_pd(vek_full_scale);
  __m128i count = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128d y0 = _mm_loadu_pd(in + i), y1 = _mm_loadu_pd(in + i + 2);
    if constexpr (Unit) y0 = _mm_mul_pd(y0, k), y1 = _mm_mul_pd(y1, k);
    __m128i const r = _mm_unpacklo_epi64(sse2_round<R, span::any>(y0, count),
                                         sse2_round<R, span::any>(y1, count));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), r);
  }
  if (clips) *clips += sse2_sum(count);
  return i;
}

inline size_t sse2_unit_doubles(wyn_sample_t const *in, double *out, size_t n)
{
  __m128d const k = _mm_set1_pd(1.0 / vek_full_scale);
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m128i const s = _mm_loadl_epi64(reinterpret_cast<__m128i const *>(in + i));
    _mm_storeu_pd(out + i, _mm_mul_pd(_mm_cvtepi32_pd(s), k));
  }
  return i;
}

// ------------------------------------------------------------------ AVX2

#if VEK_HAVE_AVX2_VARIANTS
template <vek_sample_rule R, span S>
VEK_TARGET_AVX2 inline __m128i avx2_round(__m256d y, __m256i &clips)
{
  using K = rule<R>;
  if constexpr (S != span::inside) {
    __m256d const nan = S == span::any ? _mm256_cmp_pd(y, y, _CMP_UNORD_Q) : _mm256_setzero_pd();
    if constexpr (K::counts) {
      __m256d const lo = _mm256_set1_pd(K::lo_sat), top = _mm256_set1_pd(K::top_clip);
      __m256d c = K::bottom_inclusive ? _mm256_cmp_pd(y, lo, _CMP_LE_OQ)
                                      : _mm256_cmp_pd(y, lo, _CMP_LT_OQ);
      c = _mm256_or_pd(c, K::top_inclusive ? _mm256_cmp_pd(y, top, _CMP_GE_OQ)
                                           : _mm256_cmp_pd(y, top, _CMP_GT_OQ));
      if constexpr (R.nan_is_clip && S == span::any) c = _mm256_or_pd(c, nan);
      clips = _mm256_sub_epi64(clips, _mm256_castpd_si256(c));
    }
    if constexpr (S == span::any) y = _mm256_andnot_pd(nan, y);
  }
  if constexpr (K::half != 0.0) {
    __m256d const sign = _mm256_and_pd(y, _mm256_set1_pd(-0.0));
    y = _mm256_add_pd(y, _mm256_or_pd(sign, _mm256_set1_pd(K::half)));
  }
  if constexpr (S != span::inside) {
    y = _mm256_max_pd(y, _mm256_set1_pd(-2147483648.0));
    y = _mm256_min_pd(y, _mm256_set1_pd(2147483647.0));
  }
  return _mm256_cvttpd_epi32(y);
}

VEK_TARGET_AVX2 inline uint64_t avx2_sum(__m256i v)
{
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Eight samples from in to out. The halves are loaded and stored apart:
// that spares the shuffles that split and join a whole register, which
// compete with the conversions for the same execution port.
template <vek_sample_rule R, span S, bool Scaled, bool Shifted>
VEK_TARGET_AVX2 inline void avx2_scale_step(wyn_sample_t const *in, wyn_sample_t *out, __m256d s,
                                            __m256d b, __m256i &count)
{
  __m256d y0 = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<__m128i const *>(in)));
  __m256d y1 = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<__m128i const *>(in + 4)));
  if constexpr (Scaled) y0 = _mm256_mul_pd(y0, s), y1 = _mm256_mul_pd(y1, s);
  if constexpr (Shifted) y0 = _mm256_add_pd(y0, b), y1 = _mm256_add_pd(y1, b);
  __m128i const r0 = avx2_round<R, S>(y0, count), r1 = avx2_round<R, S>(y1, count);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), r1);
}

template <vek_sample_rule R, span S, bool Scaled, bool Shifted>
VEK_TARGET_AVX2 size_t avx2_scale(wyn_sample_t const *in, wyn_sample_t *out, size_t n,
                                  double scale, double shift, sample_run run, uint64_t *clips)
{
  __m256d const s = _mm256_set1_pd(scale), b = _mm256_set1_pd(shift);
  __m256i const lo = _mm256_set1_epi32(run.lo), hi = _mm256_set1_epi32(run.hi);
  __m256i count = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if constexpr (S == span::guarded) {
      __m256i const x = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(in + i));
      __m256i const away = _mm256_or_si256(_mm256_cmpgt_epi32(x, hi), _mm256_cmpgt_epi32(lo, x));
      if (_mm256_testz_si256(away, away))
        avx2_scale_step<R, span::inside, Scaled, Shifted>(in + i, out + i, s, b, count);
      else
        avx2_scale_step<R, span::finite, Scaled, Shifted>(in + i, out + i, s, b, count);
    } else {
      avx2_scale_step<R, S, Scaled, Shifted>(in + i, out + i, s, b, count);
    }
  }
  if (clips) *clips += avx2_sum(count);
  return i;
}

template <vek_sample_rule R, bool Unit>
VEK_TARGET_AVX2 size_t avx2_doubles(double const *in, wyn_sample_t *out, size_t n,
                                    uint64_t *clips)
{
  __m256d const k = _mm256_set1_pd(vek_full_scale);
  __m256i count = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256d y0 = _mm256_loadu_pd(in + i), y1 = _mm256_loadu_pd(in + i + 4);
    if constexpr (Unit) y0 = _mm256_mul_pd(y0, k), y1 = _mm256_mul_pd(y1, k);
    __m128i const r0 = avx2_round<R, span::any>(y0, count);
    __m128i const r1 = avx2_round<R, span::any>(y1, count);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_set_m128i(r1, r0));
  }
  if (clips) *clips += avx2_sum(count);
  return i;
}

VEK_TARGET_AVX2 inline size_t avx2_unit_doubles(wyn_sample_t const *in, double *out, size_t n)
{
  __m256d const k = _mm256_set1_pd(1.0 / vek_full_scale);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i const s = _mm_loadu_si128(reinterpret_cast<__m128i const *>(in + i));
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_cvtepi32_pd(s), k));
  }
  return i;
}
#endif

template <vek_sample_rule R, bool Unit>
size_t doubles_variant(double const *in, wyn_sample_t *out, size_t n, uint64_t *clips)
{
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2()) return avx2_doubles<R, Unit>(in, out, n, clips);
#endif
  return sse2_doubles<R, Unit>(in, out, n, clips);
}

template <vek_sample_rule R, span S, bool Scaled, bool Shifted>
size_t scale_isa(wyn_sample_t const *in, wyn_sample_t *out, size_t n, double scale, double shift,
                 sample_run run, uint64_t *clips)
{
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2())
    return avx2_scale<R, S, Scaled, Shifted>(in, out, n, scale, shift, run, clips);
#endif
  return sse2_scale<R, S, Scaled, Shifted>(in, out, n, scale, shift, run, clips);
}

// The widest variant the processor allows for span S. A shift of 0 is not
// added: that only keeps a -0 that +0 would turn into +0, and both round to
// the sample 0 under every rule. A scale of 1 is not multiplied by.
template <vek_sample_rule R, span S>
size_t scale_variant(wyn_sample_t const *in, wyn_sample_t *out, size_t n, double scale,
                     double shift, sample_run run, uint64_t *clips)
{
  if (shift == 0) return scale_isa<R, S, true, false>(in, out, n, scale, shift, run, clips);
  if (scale == 1) return scale_isa<R, S, false, true>(in, out, n, scale, shift, run, clips);
  return scale_isa<R, S, true, true>(in, out, n, scale, shift, run, clips);
}

} // namespace vek_block

// The dispatch points: the widest variant the processor allows, then the
// plain rule for the last few elements.
template <vek_sample_rule R>
void vek_scale_to_samples(wyn_sample_t const *in, wyn_sample_t *out, size_t n, double scale,
                          double shift, uint64_t *clips)
{
  using namespace vek_block;
  size_t done;
  sample_run run{1, 0};
  span s = scale_span<R>(scale, shift);
  if (s == span::finite) {
    run = inside_run<R>(scale, shift);
    if (run.lo <= run.hi) s = span::guarded;
  }
  switch (s) {
  case span::inside:
    done = scale_variant<R, span::inside>(in, out, n, scale, shift, run, clips);
    break;
  case span::guarded:
    done = scale_variant<R, span::guarded>(in, out, n, scale, shift, run, clips);
    break;
  case span::finite:
    done = scale_variant<R, span::finite>(in, out, n, scale, shift, run, clips);
    break;
  default: done = scale_variant<R, span::any>(in, out, n, scale, shift, run, clips); break;
  }
  vek_scale_to_samples_reference<R>(in + done, out + done, n - done, scale, shift, clips);
}

template <vek_sample_rule R>
void vek_doubles_to_samples(double const *in, wyn_sample_t *out, size_t n, uint64_t *clips)
{
  size_t const done = vek_block::doubles_variant<R, false>(in, out, n, clips);
  vek_doubles_to_samples_reference<R>(in + done, out + done, n - done, clips);
}

template <vek_sample_rule R>
void vek_unit_doubles_to_samples(double const *in, wyn_sample_t *out, size_t n, uint64_t *clips)
{
  size_t const done = vek_block::doubles_variant<R, true>(in, out, n, clips);
  vek_unit_doubles_to_samples_reference<R>(in + done, out + done, n - done, clips);
}

inline void vek_samples_to_unit_doubles(wyn_sample_t const *in, double *out, size_t n)
{
  size_t done;
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2())
    done = vek_block::avx2_unit_doubles(in, out, n);
  else
#endif
    done = vek_block::sse2_unit_doubles(in, out, n);
  vek_samples_to_unit_doubles_reference(in + done, out + done, n - done);
}

#endif
