// Conversions between wyn_sample_t and other numbers that every layer
// shares: a double in sample units (full scale is 2^31) to a sample under a
// named rule, samples to and from the float files' full scale 1.0, the raw
// engine's rounding to narrower integers, and the 16-bit codec value that
// becomes the top half of a sample. Needs nothing but wyn.h, so the core, the
// DSP routines, the effects and the format handlers all use this one copy.
//
// Every double-to-sample rule saturates to -2^31 ... 2^31 - 1 and maps NaN to
// 0; the rules differ only in how they round and in what counts as a clip.
#ifndef VEK_BASE_SAMPLE_CONVERT_H
#define VEK_BASE_SAMPLE_CONVERT_H

#include "wyn.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

// A sample's full scale: a double v in [-1, 1) is the sample v * 2^31.
inline constexpr double vek_full_scale = 2147483648.0;

enum class vek_rounding : uint8_t {
  // y + 0.5 (y - 0.5 below zero) truncated toward zero: halves away from
  // zero. Where the sum is rounded to double, +-0.49999999999999994 becomes
  // +-1; this is the rule written out for most conversions.
  half_away,
  // The nearest integer, halves away from zero, also for values just below
  // a half.
  nearest,
  // Toward zero.
  truncate,
};

enum class vek_clip_count : uint8_t {
  // Nothing is counted.
  none,
  // With half_away and nearest: a value that rounds outside the sample range
  // (y <= -2147483648.5 or y >= 2147483647.5). With truncate: a value
  // outside the range itself (y < -2^31 or y > 2^31 - 1).
  beyond_range,
  // As beyond_range, but at the top only a value above full scale counts
  // (y > 2^31): a full-scale +1.0 saturates to 2^31 - 1 without a clip.
  beyond_full_scale,
};

struct vek_sample_rule {
  vek_rounding rounding;
  vek_clip_count clips;
  bool nan_is_clip; // NaN gives 0 either way; counted as a clip when set
};

// The DSP routines' doubles of full scale 1.0 back to samples: halves away
// from zero; exactly +-1.0 convert without a clip, anything beyond full scale
// or below the range counts, and so does NaN, which has no value to keep.
inline constexpr vek_sample_rule vek_dsp_output_rule{vek_rounding::half_away,
                                                     vek_clip_count::beyond_full_scale, true};

// Floating-point effects: halves away from zero, each saturation and each
// NaN counted.
inline constexpr vek_sample_rule vek_effect_rule{vek_rounding::half_away,
                                                 vek_clip_count::beyond_range, true};
// Floating-point effects that truncate: each value outside the range and each
// NaN counted.
inline constexpr vek_sample_rule vek_effect_truncate_rule{vek_rounding::truncate,
                                                          vek_clip_count::beyond_range, true};
// Floating-point effects that round to the nearest sample, also for values
// just below a half (the recursive filters): each saturation and each NaN
// counted.
inline constexpr vek_sample_rule vek_effect_nearest_rule{vek_rounding::nearest,
                                                         vek_clip_count::beyond_range, true};
// Truncation with saturation, nothing counted.
inline constexpr vek_sample_rule vek_saturate_rule{vek_rounding::truncate, vek_clip_count::none,
                                                   false};
// Halves away from zero with saturation, nothing counted.
inline constexpr vek_sample_rule vek_round_saturate_rule{vek_rounding::half_away,
                                                         vek_clip_count::none, false};
// A 64-bit float sample file value times 2^31: halves away from zero; only
// values beyond full scale count; NaN is not a clip.
inline constexpr vek_sample_rule vek_float64_rule{vek_rounding::half_away,
                                                  vek_clip_count::beyond_full_scale, false};
// A 32-bit float sample file value times 2^31: truncated; only values beyond
// full scale count; NaN is not a clip.
inline constexpr vek_sample_rule vek_float32_rule{vek_rounding::truncate,
                                                  vek_clip_count::beyond_full_scale, false};

// y in sample units to a sample under rule R; a counted clip adds 1 to
// *clips when clips is not null (size_t and uint64_t counters alike).
template <vek_sample_rule R, class Count>
inline wyn_sample_t vek_to_sample(double y, Count *clips)
{
  constexpr bool truncating = R.rounding == vek_rounding::truncate;
  // At or below lo_sat and at or above hi_sat the result saturates.
  constexpr double lo_sat = truncating ? -2147483648.0 : -2147483648.5;
  constexpr double hi_sat = truncating ? 2147483647.0 : 2147483647.5;
  auto clip = [clips] {
    if (clips) ++*clips;
  };
  if (y <= lo_sat) {
    if (R.clips != vek_clip_count::none && (!truncating || y < lo_sat)) clip();
    return WYN_SAMPLE_MIN;
  }
  if (y >= hi_sat) {
    if (R.clips == vek_clip_count::beyond_full_scale ? y > vek_full_scale
        : R.clips == vek_clip_count::beyond_range    ? !truncating || y > hi_sat
                                                     : false)
      clip();
    return WYN_SAMPLE_MAX;
  }
  if (!(y == y)) {
    if (R.nan_is_clip) clip();
    return 0;
  }
  if constexpr (R.rounding == vek_rounding::half_away) {
    return wyn_sample_t(y < 0 ? y - 0.5 : y + 0.5);
  } else if constexpr (R.rounding == vek_rounding::nearest) {
    // Inside the bounds above the truncations below fit 32 bits.
#if FLT_EVAL_METHOD == 0
    // Adding just under a half and truncating rounds halves away from zero
    // without a data-dependent branch; it relies on the sum being rounded to
    // double (a half plus just under a half rounds up to the next integer).
    return wyn_sample_t(y + std::copysign(0.49999999999999994, y));
#else
    // Wider intermediates keep the sum unrounded: step from the truncation,
    // whose remainder y - r is exact.
    wyn_sample_t const r = wyn_sample_t(y);
    double const rest = y - r;
    if (rest >= 0.5) return r + 1;
    if (rest <= -0.5) return r - 1;
    return r;
#endif
  } else {
    return wyn_sample_t(y);
  }
}

// The same without a clip counter.
template <vek_sample_rule R>
inline wyn_sample_t vek_to_sample(double y)
{
  return vek_to_sample<R>(y, static_cast<uint64_t *>(nullptr));
}

// A sample as a double of full scale 1.0 (exact).
constexpr double vek_sample_to_double(wyn_sample_t s) { return s * (1.0 / vek_full_scale); }

// The sample formats' float files, full scale 1.0: a 64-bit value rounds, a
// 32-bit one truncates; clips add 1 to the counter.
template <class Count>
wyn_sample_t vek_double_to_sample(double v, Count &clips)
{
  return vek_to_sample<vek_float64_rule>(v * vek_full_scale, &clips);
}
template <class Count>
wyn_sample_t vek_float_to_sample(float v, Count &clips)
{
  return vek_to_sample<vek_float32_rule>(double(v) * vek_full_scale, &clips);
}

// A sample to a 32-bit float of full scale 1.0, rounded to the 24 bits a
// float holds so that the value is exact (ties toward +infinity):
// 0x7fffffc0 and above give 1.0 and count a clip.
template <class Count>
float vek_sample_to_float(wyn_sample_t s, Count &clips)
{
  if (s >= 0x7fffffc0) {
    ++clips;
    return 1.0f;
  }
  return float(double(wyn_sample_t((uint32_t(s) + 64) & ~127u)) * (1.0 / vek_full_scale));
}

// A sample to an offset-binary value of 32 - S bits: add half a step and
// shift (ties toward +infinity); values whose half step would overflow clip
// to the top and add 1 to clips. The negative side never clips. Branch-free,
// so that conversion loops vectorise: the clamp makes a clipped value land
// exactly on the top.
template <unsigned S, class Count>
constexpr uint32_t vek_sample_to_offset(wyn_sample_t s, Count &clips)
{
  constexpr uint32_t half = 1u << (S - 1), limit = UINT32_MAX - half;
  uint32_t const u = uint32_t(s) ^ 0x80000000u;
  clips += u > limit;
  return ((u < limit ? u : limit) + half) >> S;
}

// A sample to a signed 16-bit value, the raw engine's 16-bit rule: half a
// step added and the low half dropped (ties toward +infinity); the top half
// step (0x7fff8000 and above) gives 32767 and adds 1 to clips. The codecs
// and handlers that take 16-bit values all use it.
template <class Count>
constexpr int16_t vek_sample_to_16(wyn_sample_t s, Count &clips)
{
  return int16_t(uint16_t(vek_sample_to_offset<16>(s, clips) ^ 0x8000u));
}

// A signed 16-bit codec value as the top half of a sample (the low half 0).
constexpr wyn_sample_t vek_sample_from_16(int16_t v)
{
  return wyn_sample_t(uint32_t(uint16_t(v)) << 16);
}

#endif
