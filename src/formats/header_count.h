// The sample count a rewritable header states: what was written, or before
// anything was written the declared length. The reserved length values are
// not counts and give 0 (unspecified), which the rewrite at the close mends.
#ifndef VEK_HEADER_COUNT_H
#define VEK_HEADER_COUNT_H

#include "wyn_format.h"

static inline uint64_t vek_header_sample_count(wyn_stream_t const *ft)
{
  uint64_t n = ft->samples_done ? ft->samples_done : ft->signal.total_samples;
  if (n == WYN_LENGTH_UNKNOWN || n == WYN_LENGTH_IGNORE) n = 0;
  return n;
}

// A rate or period rounded half up, at most max; values below one half and NaN give 0.
static inline uint32_t vek_header_round_u32(double rate, uint32_t max)
{
  double const r = rate + 0.5;
  if (!(r >= 1)) return 0;
  return r >= double(max) ? max : static_cast<uint32_t>(r);
}

#endif
