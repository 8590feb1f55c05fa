// Readers that decode whole frames serve a request for fewer samples than a
// frame from one frame decoded ahead; the rest of that frame goes out first
// on the following reads. Without it such a request would get 0, which a
// host takes for the end of the data.
#ifndef VEK_SPLIT_FRAME_H
#define VEK_SPLIT_FRAME_H

#include "core/wyn_i.h"

#include <algorithm>
#include <cstring>

// Lives in a handler's zeroed private state. samples holds at least capacity
// samples: a handler with few channels may point it at storage of its own,
// otherwise it is allocated on first need and freed by vek_split_frame_free.
struct vek_split_frame_t {
  wyn_sample_t *samples;
  size_t capacity, start, count;
};

// read_whole(buffer, n) is the handler's own read of whole frames.
template <class Read>
size_t vek_split_frame_read(vek_split_frame_t *s, size_t channels, wyn_sample_t *buf, size_t len,
                            Read read_whole)
{
  if (s->count) {
    size_t const n = std::min(len, s->count);
    std::memcpy(buf, s->samples + s->start, n * sizeof *buf);
    s->start += n;
    s->count -= n;
    return n;
  }
  if (len == 0 || len >= channels) return read_whole(buf, len);
  if (s->capacity < channels) {
    s->samples = static_cast<wyn_sample_t *>(vek_realloc(s->samples, channels * sizeof *buf));
    s->capacity = channels;
  }
  size_t const got = std::min(read_whole(s->samples, channels), channels);
  size_t const n = std::min(len, got);
  std::memcpy(buf, s->samples, n * sizeof *buf);
  s->start = n;
  s->count = got - n;
  return n;
}

// After a seek the frame decoded ahead belongs to the old position.
inline void vek_split_frame_clear(vek_split_frame_t *s) { s->start = s->count = 0; }

inline void vek_split_frame_free(vek_split_frame_t *s)
{
  vek_free(s->samples);
  *s = vek_split_frame_t{};
}

#endif
