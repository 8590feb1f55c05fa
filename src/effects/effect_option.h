// Small option-reading helpers of the effects in this directory.
#ifndef WYN_EFFECT_OPTION_H
#define WYN_EFFECT_OPTION_H

#include "core/wyn_i.h"

#include <cstddef>

// Reads text as a number that takes the whole word and lies in [lo, hi];
// otherwise fails "parameter `name' must be between lo and hi" (with source
// as subsystem text) followed by the usage, and returns false.
bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value);

// The same check and failure for a value already read: false, after the
// message and the usage, unless lo <= value <= hi (NaN never is).
bool vek_effect_range_option(wyn_effect_t *effp, char const *source, double value,
                             char const *name, double lo, double hi);

// The most bytes a buffer sized from an effect's options (a delay line, audio
// held back) may take. A larger request is refused at start with a message
// that names the limit: the allocation would otherwise end the host process.
constexpr size_t vek_effect_buffer_limit = size_t(1) << 30;

// The most items of item_size bytes such a buffer holds, as a double to
// compare a computed count with (NaN compares false).
constexpr double vek_effect_buffer_items(size_t item_size)
{
  return double(vek_effect_buffer_limit / item_size);
}

#endif
