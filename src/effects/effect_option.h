// Small option-reading helpers of the effects in this directory.
#ifndef WYN_EFFECT_OPTION_H
#define WYN_EFFECT_OPTION_H

#include "core/wyn_i.h"

// Reads text as a finite number that takes the whole word; false (without a
// message) otherwise, leaving *value alone.
bool vek_effect_read_number(char const *text, double *value);

// Reads text as a number that takes the whole word and lies in [lo, hi];
// otherwise fails "parameter `name' must be between lo and hi" (with source
// as subsystem text) followed by the usage, and returns false.
bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value);

// The most samples one buffer sized by an effect's options may hold: 1 GiB,
// which a 32-bit process can still find room for. Larger asks are refused at
// start instead of ending the host when the allocation fails.
inline constexpr uint64_t vek_effect_hold_max = uint64_t(1) << 28;

// True when a buffer of `samples' samples for `what' (a word of the options)
// is within vek_effect_hold_max; otherwise fails "`what' would hold N
// samples; at most M (1 GiB) can be held" followed by the usage, and returns
// false.
bool vek_effect_hold_option(wyn_effect_t *effp, char const *what, uint64_t samples);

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
