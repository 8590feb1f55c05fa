// Small option-reading helpers of the effects in this directory.
#ifndef WYN_EFFECT_OPTION_H
#define WYN_EFFECT_OPTION_H

#include "core/wyn_i.h"

// Reads text as a number that takes the whole word and lies in [lo, hi];
// otherwise fails "parameter `name' must be between lo and hi" (with source
// as subsystem text) followed by the usage, and returns false.
bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value);

#endif
