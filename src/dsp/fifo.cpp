// The item FIFO's reservation; the other operations are inline in dsp.h.
#include "dsp/dsp.h"

template <class Count>
void *vek_item_fifo_reserve(vek_item_fifo_t *f, Count n)
{
  size_t bytes = vek_item_fifo_bytes(f, n);
  if (f->begin == f->end) f->begin = f->end = 0;
  while (bytes > f->allocation - f->end) {
    if (f->begin > VEK_ITEM_FIFO_MIN) {
      // Compaction: only when plenty of consumed room lies in front.
      std::memmove(f->data, f->data + f->begin, f->end - f->begin);
      f->end -= f->begin;
      f->begin = 0;
    } else {
      // Grows by exactly what was asked for; a sum that wraps cannot be
      // allocated, and the allocator ends the process as for any failure.
      size_t grown = f->allocation + bytes;
      if (grown < f->allocation) grown = std::numeric_limits<size_t>::max();
      f->data = static_cast<char *>(vek_realloc(f->data, grown));
      f->allocation = grown;
    }
  }
  void *place = f->data + f->end;
  f->end += bytes;
  return place;
}

template void *vek_item_fifo_reserve<int>(vek_item_fifo_t *, int);
template void *vek_item_fifo_reserve<size_t>(vek_item_fifo_t *, size_t);
