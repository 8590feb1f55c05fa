#include "effects/effect_option.h"

bool vek_effect_number_option(wyn_effect_t *effp, char const *source, char const *text,
                              char const *name, double lo, double hi, double *value)
{
  char *end = nullptr;
  double const v = text ? vek_strtod(text, &end) : 0;
  if (!text || end == text || *end || !(v >= lo && v <= hi)) {
    vek_fail_src(source, "parameter `%s' must be between %g and %g", name, lo, hi);
    vek_report_usage(effp);
    return false;
  }
  *value = v;
  return true;
}
