// The fields a header writer fills from the stream: numbers that must fit
// unsigned fields of a fixed width, the sample count a rewritable header
// states, and the comments cut to the room of a text field. Each rule lives
// here once; a handler whose field asks for another rounding says so where it
// calls.
#ifndef VEK_HEADER_FIELDS_H
#define VEK_HEADER_FIELDS_H

#include "base/memory.h"
#include "wyn_format.h"

#include <cstdint>
#include <cstring>

// ------------------------------------------------------------------ numbers

// v truncated toward zero into a field whose largest value is max: values at
// or above max give max, negative values and NaN give 0.
constexpr uint32_t vek_header_u32(double v, uint32_t max)
{
  if (!(v >= 0)) return 0;
  return v >= double(max) ? max : static_cast<uint32_t>(v);
}

// A rate or period rounded half up into a field whose largest value is max:
// values below one half and NaN give 0. Rates of 2^31 and above are no
// trouble: the field saturates.
constexpr uint32_t vek_header_round_u32(double v, uint32_t max)
{
  return vek_header_u32(v + 0.5, max);
}

// A count or size into a 32-bit field: values beyond it give 0xFFFFFFFF.
constexpr uint32_t vek_header_clamp_u32(uint64_t v)
{
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// ------------------------------------------------------------------ counts

// The sample count a rewritable header states: the first header, written
// before any audio, states the declared length; the rewrite at the close
// states what was written, 0 included. The reserved length values are not
// counts and give 0 (unspecified), which the rewrite mends.

// The private state of a handler whose start_write also rewrites the header
// at the close: it tells the rewrite from the first header.
struct vek_header_state_t {
  wyn_bool_t header_written;
};

// Whether this header is the rewrite at the close; marks the header written.
inline bool vek_header_is_rewrite(wyn_stream_t *ft)
{
  auto *state = static_cast<vek_header_state_t *>(ft->private_data);
  bool const rewrite = state->header_written;
  state->header_written = wyn_true;
  return rewrite;
}

inline uint64_t vek_header_sample_count(wyn_stream_t const *ft, bool rewrite)
{
  uint64_t n = rewrite || ft->samples_done ? ft->samples_done : ft->signal.total_samples;
  if (n == WYN_LENGTH_UNKNOWN || n == WYN_LENGTH_IGNORE) n = 0;
  return n;
}

// ------------------------------------------------------------------ comments

// The stream's comments joined one per line, for a text field of at most max
// bytes: a longer text keeps its start. text stays zero-terminated at its
// full length; size is the number of bytes the field takes. Freed with the
// value.
struct vek_header_comment_t {
  char *text;
  size_t size;

  vek_header_comment_t(wyn_stream_t const *ft, size_t max)
      : text(vek_join_comments(ft->out_of_band.comments)), size(std::strlen(text))
  {
    if (size > max) size = max;
  }
  ~vek_header_comment_t() { vek_free(text); }
  vek_header_comment_t(vek_header_comment_t const &) = delete;
  vek_header_comment_t &operator=(vek_header_comment_t const &) = delete;
};

#endif
