#include "effects/effect_option.h"

#include <cinttypes>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

bool vek_effect_read_number(char const *text, double *value)
{
  char *end = nullptr;
  double const v = text ? vek_strtod(text, &end) : 0;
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
  if (value >= lo && value <= hi) return true;
  vek_fail_src(source, "parameter `%s' must be between %g and %g", name, lo, hi);
  if (effp) vek_report_usage(effp);
  return false;
}

int vek_range_word(char const *source, char const *word, char const *name, double lo, double hi,
                   double *value)
{
  char *end = nullptr;
  double v = vek_strtod(word, &end);
  if (end == word) return 0;
  if (*end) v = NAN; // more after the number: out of range too
  if (!vek_effect_range_option(nullptr, source, v, name, lo, hi)) return -1;
  *value = v;
  return 1;
}

bool vek_scan_double(char const *word, double *value)
{
  char *end = nullptr;
  double const v = vek_strtod(word, &end);
  if (end == word) return false;
  *value = v;
  return true;
}

void vek_scan_float(char const *word, float *value)
{
  double v = 0;
  if (vek_scan_double(word, &v)) *value = float(v);
}

bool vek_effect_hold_option(wyn_effect_t *effp, char const *what, uint64_t samples)
{
  if (samples <= vek_effect_hold_max) return true;
  vek_effect_fail(effp, "`%s' would hold %" PRIu64 " samples; at most %" PRIu64 " (1 GiB) can be held",
                  what, samples, vek_effect_hold_max);
  vek_report_usage(effp);
  return false;
}

bool vek_effect_claim_stdout(wyn_effect_t *effp, char const *source)
{
  wyn_globals_t *g = effp->effects_globals && effp->effects_globals->globals
                         ? effp->effects_globals->globals
                         : wyn_get_globals();
  if (g->stdout_user) {
    vek_fail_src(source, "stdout already in use by `%s'", g->stdout_user);
    return false;
  }
  g->stdout_user = effp->handler.name;
  return true;
}

bool vek_effect_finish_output(FILE *file, char const *name, bool ok)
{
  if (file == stdout) return std::fflush(file) == 0 && ok;
  struct stat st;
  bool const regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  ok = std::fclose(file) == 0 && ok;
  if (!ok && regular) {
    int const why = errno;
    std::remove(name);
    errno = why;
  }
  return ok;
}
