// Small option-reading helpers of the effects in this directory.
#ifndef WYN_EFFECT_OPTION_H
#define WYN_EFFECT_OPTION_H

#include "core/wyn_i.h"

// Reads text as a number that takes the whole word and lies in [lo, hi];
// otherwise fails "parameter `name' must be between lo and hi" (with source
// as subsystem text) followed by the usage, and returns false.
bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value);

// The same check and failure for a value already read: false, after the
// message and the usage, unless lo <= value <= hi (NaN never is). Without an
// effect (code shared by effects that report their own usage) only the
// message is given.
bool vek_effect_range_option(wyn_effect_t *effp, char const *source, double value,
                             char const *name, double lo, double hi);

// The largest level change in dB that an effect takes. Far beyond what any
// 32-bit sample can use (its whole range is under 200 dB), yet every factor
// derived from it, even scaled by 2^31 or more, stays finite and above 0.
inline constexpr double vek_effect_max_gain_dB = 1000;

#endif
