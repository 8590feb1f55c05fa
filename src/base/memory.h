// Releasing library memory. vek_realloc(NULL, 0) allocates (a zero-sized
// block, as realloc may), so a release through it must skip a null pointer;
// every release of a block that may never have been allocated goes through
// vek_free, which does. Needs nothing but wyn.h.
#ifndef VEK_BASE_MEMORY_H
#define VEK_BASE_MEMORY_H

#include "wyn.h"

// Frees a block from vek_realloc; NULL is allowed and does nothing.
inline void vek_free(void *block)
{
  if (block) vek_realloc(block, 0);
}

// Frees a block and forgets it: the pointer is null afterwards.
template <class T>
void vek_release(T *&block)
{
  vek_free(block);
  block = nullptr;
}

#endif
