// Double-to-sample conversions the sample-by-sample effects share.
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

// y truncated toward zero, saturated to the sample range; NaN gives 0.
inline wyn_sample_t vek_trunc_sat(double y)
{
  if (!(y == y)) return 0;
  if (y <= -2147483648.0) return WYN_SAMPLE_MIN;
  if (y >= 2147483647.0) return WYN_SAMPLE_MAX;
  return wyn_sample_t(y);
}
