// Releasing library memory. vek_realloc(NULL, 0) allocates (a zero-sized
// block, as realloc may), so a release through it must skip a null pointer;
// every release of a block that may never have been allocated goes through
// vek_free, which does. Needs nothing but wyn.h.
#ifndef VEK_BASE_MEMORY_H
#define VEK_BASE_MEMORY_H

#include "wyn.h"

#include <type_traits>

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

// Room for n values of T from vek_realloc, left uninitialised (for scratch
// space that is written before it is read), freed with its owner. grow keeps
// the contents.
template <class T>
class vek_scratch {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  explicit vek_scratch(size_t n = 0) { grow(n); }
  ~vek_scratch() { vek_free(p_); }
  vek_scratch(vek_scratch const &) = delete;
  vek_scratch &operator=(vek_scratch const &) = delete;
  void grow(size_t n)
  {
    if (n <= n_) return;
    p_ = static_cast<T *>(vek_realloc(p_, n * sizeof(T)));
    n_ = n;
  }
  T *data() const { return p_; }
  T &operator[](size_t i) const { return p_[i]; }

private:
  T *p_ = nullptr;
  size_t n_ = 0;
};

#endif
