/*
 * Reads numeric option words and checks them against limits; a failed check reports its message
 * and then the usage, and a caller's value is written only after success.
 */
#include "effects/effect_option.h"

#include <cinttypes>
#include <cmath>

bool vek_effect_read_number(char const *text, double *value)
{
  char *end = nullptr;
  double const v = text ? vek_strtod(text, &end) : 0;
  // `12x' fails because *end is then `x'; the earlier tests keep *end from being read through a
  // null pointer.
  if (!text || end == text || *end || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value)
{
  double v = NAN;
  // A word that is no finite number, or has more after it, is out of range too.
  if (!vek_effect_read_number(text, &v)) v = NAN;
  if (!vek_effect_range_option(effp, source, v, name, lo, hi)) return false;
  *value = v;
  return true;
}

bool vek_effect_range_option(wyn_effect_t *effp, char const *source, double value,
                             char const *name, double lo, double hi)
{
  // Phrased as the accepting test because NaN makes both comparisons false and so falls through to
  // the failure.
  if (value >= lo && value <= hi) return true;
  vek_fail_src(source, "parameter `%s' must be between %g and %g", name, lo, hi);
  if (effp) vek_report_usage(effp);
  return false;
}

bool vek_effect_hold_option(wyn_effect_t *effp, char const *what, uint64_t samples)
{
  // The limit itself passes: 2^28 samples of 4 bytes are exactly 1 GiB.
  if (samples <= vek_effect_hold_max) return true;
  vek_effect_fail(effp, "`%s' would hold %" PRIu64 " samples; at most %" PRIu64 " (1 GiB) can be held",
                  what, samples, vek_effect_hold_max);
  vek_report_usage(effp);
  return false;
}
