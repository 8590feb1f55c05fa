/*
 * Makes one pass over the parameters, moving *index only when vek_range_word accepts a word;
 * parameters still waiting when the words run out keep the caller's values.
 */
#include "effects/number_words.h"

#include "effects/effect_option.h"

bool vek_parse_number_words(wyn_effect_t *effp, char const *source, int argc, char *argv[],
                            int *index, vek_number_word_t const *params, int count)
{
  for (int k = 0; k < count && *index < argc; ++k) {
    int const r =
        vek_range_word(source, argv[*index], params[k].name, params[k].lo, params[k].hi, params[k].value);
    if (r == 0) continue; // the same word is tried for the next parameter
    if (r < 0) {
      vek_report_usage(effp);
      return false;
    }
    ++*index;
  }
  return true;
}
