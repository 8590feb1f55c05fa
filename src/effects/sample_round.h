// Full-scale doubles back to samples, as the level and mixing effects store
// them: half away from zero, saturating, each saturation counted as a clip.
#ifndef WYN_EFFECTS_SAMPLE_ROUND_H
#define WYN_EFFECTS_SAMPLE_ROUND_H

#include "wyn.h"

#include <cstdint>

inline wyn_sample_t vek_round_clip_sample(double y, uint64_t *clips)
{
  if (y < 0) {
    if (y <= -2147483648.5) {
      ++*clips;
      return INT32_MIN;
    }
    return wyn_sample_t(y - 0.5);
  }
  if (y >= 2147483647.5) {
    ++*clips;
    return INT32_MAX;
  }
  if (!(y >= 0)) { // NaN
    ++*clips;
    return 0;
  }
  return wyn_sample_t(y + 0.5);
}

#endif
