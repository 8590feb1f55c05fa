#include "effects/number_words.h"

bool vek_parse_number_words(wyn_effect_t *effp, char const *source, int argc, char *argv[],
                            int *index, vek_number_word_t const *params, int count)
{
  for (int k = 0; k < count && *index < argc; ++k) {
    char const *word = argv[*index];
    char *end = nullptr;
    double const v = vek_strtod(word, &end);
    if (end == word) continue; // the same word is tried for the next parameter
    if (*end || !(v >= params[k].lo && v <= params[k].hi)) {
      vek_fail_src(source, "parameter `%s' must be between %g and %g", params[k].name,
                   params[k].lo, params[k].hi);
      vek_report_usage(effp);
      return false;
    }
    *params[k].value = v;
    ++*index;
  }
  return true;
}
