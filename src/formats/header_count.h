// The sample count a rewritable header states: the first header, written
// before any audio, states the declared length; the rewrite at the close
// states what was written, 0 included. The reserved length values are not
// counts and give 0 (unspecified), which the rewrite mends.
#ifndef VEK_HEADER_COUNT_H
#define VEK_HEADER_COUNT_H

#include "wyn_format.h"

// The private state of a handler whose start_write also rewrites the header
// at the close: it tells the rewrite from the first header.
struct vek_header_state_t {
  wyn_bool_t header_written;
};

// Whether this header is the rewrite at the close; marks the header written.
static inline bool vek_header_is_rewrite(wyn_stream_t *ft)
{
  auto *state = static_cast<vek_header_state_t *>(ft->private_data);
  bool const rewrite = state->header_written;
  state->header_written = wyn_true;
  return rewrite;
}

static inline uint64_t vek_header_sample_count(wyn_stream_t const *ft, bool rewrite)
{
  uint64_t n = rewrite || ft->samples_done ? ft->samples_done : ft->signal.total_samples;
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
