// Weak defaults for getters whose handler is not part of this build yet: a
// handler file's own definition replaces its default at link time.
#include "core/getters.h"

extern "C" {
#define VEK_WEAK_FORMAT_GETTER(n) \
  __attribute__((weak)) wyn_format_handler_t const *vek_##n##_format_fn(void) { return nullptr; }
#define VEK_WEAK_EFFECT_GETTER(n) \
  __attribute__((weak)) wyn_effect_handler_t const *vek_##n##_effect_fn(void) { return nullptr; }
VEK_FORMAT_GETTERS(VEK_WEAK_FORMAT_GETTER)
VEK_EFFECT_GETTERS(VEK_WEAK_EFFECT_GETTER)
}

#define VEK_COUNT(n) +1
static_assert(0 VEK_FORMAT_GETTERS(VEK_COUNT) == VEK_BUILTIN_FORMATS);
static_assert(0 VEK_EFFECT_GETTERS(VEK_COUNT) == VEK_BUILTIN_EFFECTS);
