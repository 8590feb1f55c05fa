// The one place that asks the processor what it offers beyond the build's
// baseline. A routine with a faster variant for a wider instruction set asks
// here once and keeps the answer; every variant computes the same bits as the
// plain code, so the choice never shows in a result.
//
// Variants compiled for a wider set use the target attribute on the function
// rather than a file-wide flag, so that nothing outside them can pick up
// instructions the processor may not have. None of them may enable fused
// multiply-add: it rounds once where the plain code rounds twice.
#ifndef VEK_BASE_CPU_H
#define VEK_BASE_CPU_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEK_HAVE_AVX2_VARIANTS 1
#define VEK_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VEK_HAVE_AVX2_VARIANTS 0
#define VEK_TARGET_AVX2
#endif

// True when the AVX2 variants may run here: the processor has AVX2 and they
// have not been turned off.
bool vek_cpu_has_avx2(void);

// Turns the AVX2 variants off (false) or back on where the processor has
// them (true), so tests and benchmarks can run and time each variant on one
// machine. Callers choose once per call into a routine, so a change takes
// effect at the next call.
void vek_cpu_allow_avx2(bool allow);

#endif
