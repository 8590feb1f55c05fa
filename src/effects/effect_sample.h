// Option readers and double-to-sample conversions the small effects share.
#pragma once

#include "core/wyn_i.h"

#include <cmath>

// y in sample units to the nearest sample, halves away from zero. Values at
// or beyond half a step outside the range saturate and count in *clips
// (when given); NaN has no value to keep and gives 0, also counted.
inline wyn_sample_t vek_round_clip(double y, uint64_t *clips)
{
  if (y <= -2147483648.5) {
    if (clips) ++*clips;
    return WYN_SAMPLE_MIN;
  }
  if (y >= 2147483647.5) {
    if (clips) ++*clips;
    return WYN_SAMPLE_MAX;
  }
  if (!(y == y)) {
    if (clips) ++*clips;
    return 0;
  }
  return wyn_sample_t(y < 0 ? y - 0.5 : y + 0.5);
}

// y truncated toward zero; values beyond the sample range saturate and
// count in *clips, and so does NaN, which gives 0.
inline wyn_sample_t vek_trunc_clip(double y, uint64_t *clips)
{
  if (y > 2147483647.0) {
    ++*clips;
    return WYN_SAMPLE_MAX;
  }
  if (y < -2147483648.0) {
    ++*clips;
    return WYN_SAMPLE_MIN;
  }
  if (!(y == y)) {
    ++*clips;
    return 0;
  }
  return wyn_sample_t(y);
}

// y truncated toward zero, saturated to the sample range; NaN gives 0.
inline wyn_sample_t vek_trunc_sat(double y)
{
  if (!(y == y)) return 0;
  if (y <= -2147483648.0) return WYN_SAMPLE_MIN;
  if (y >= 2147483647.0) return WYN_SAMPLE_MAX;
  return wyn_sample_t(y);
}

// "%f" semantics: a word that is no number leaves the value as it was.
inline void vek_scan_float(char const *word, float *value)
{
  char *end = nullptr;
  double v = vek_strtod(word, &end);
  if (end != word) *value = float(v);
}

// An optional number that must use the whole word and lie in [lo, hi].
// 1: read into *value; 0: not a number; -1: failed with the range message
// (source is the message's source text).
inline int vek_range_word(char const *source, char const *word, char const *name, double lo,
                          double hi, double *value)
{
  char *end = nullptr;
  double v = vek_strtod(word, &end);
  if (end == word) return 0;
  if (*end || !(v >= lo && v <= hi)) {
    vek_fail_src(source, "parameter `%s' must be between %g and %g", name, lo, hi);
    return -1;
  }
  *value = v;
  return 1;
}
