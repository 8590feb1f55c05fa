/*
 * Positional numeric parameters, as tempo and reverb read them: each word is
 * tried for the next parameter in turn; a word that is no number leaves that
 * parameter unset and is tried for the next one; a number must use the
 * whole word and lie in its range.
 */
#ifndef VEK_NUMBER_WORDS_H
#define VEK_NUMBER_WORDS_H

#include "core/wyn_i.h"

typedef struct vek_number_word_t {
  char const *name; /* as the range message names it */
  double lo, hi;
  double *value;
} vek_number_word_t;

/*
 * Reads from argv[*index] on; *index ends at the first word not consumed.
 * False after the range message and the usage failure.
 */
bool vek_parse_number_words(wyn_effect_t *effp, char const *source, int argc, char *argv[],
                            int *index, vek_number_word_t const *params, int count);

#endif /* VEK_NUMBER_WORDS_H */
