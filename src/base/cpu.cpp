/*
 * Probes the processor for AVX2 once, at the first query, and combines that lasting answer with a
 * switch that can change between queries.
 */
#include "base/cpu.h"

#include <atomic>

namespace {

bool processor_has_avx2()
{
#if VEK_HAVE_AVX2_VARIANTS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool> avx2_allowed{true};

} // namespace

bool vek_cpu_has_avx2(void)
{
  static bool const has = processor_has_avx2();
  return has && avx2_allowed.load(std::memory_order_relaxed);
}

void vek_cpu_allow_avx2(bool allow) { avx2_allowed.store(allow, std::memory_order_relaxed); }
