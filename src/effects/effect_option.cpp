#include "effects/effect_option.h"

#include <cmath>

bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value)
{
  char *end = nullptr;
  double const v = text ? vek_strtod(text, &end) : 0;
  // A word that is no number, or has more after it, is out of range too.
  bool const whole = text && end != text && !*end;
  if (!vek_effect_range_option(effp, source, whole ? v : NAN, name, lo, hi)) return false;
  *value = v;
  return true;
}

bool vek_effect_range_option(wyn_effect_t *effp, char const *source, double value,
                             char const *name, double lo, double hi)
{
  if (value >= lo && value <= hi) return true;
  vek_fail_src(source, "parameter `%s' must be between %g and %g", name, lo, hi);
  if (effp) vek_report_usage(effp);
  return false;
}
