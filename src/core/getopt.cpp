// A re-entrant option parser with long options. All state is in the caller's
// record; the words are never modified and nothing is allocated.
//
// WATCHOUT: argv[argc] is never read, whether or not the caller's array has a
// terminating NULL: every look at a word checks index < argc first.
#include "core/wyn_i.h"

#include <cstdint>
#include <cstring>

#define VEK_SOURCE "..\\src\\getopt.c"

namespace {

bool messages_on(vek_getopt_state_t const *s) { return s->flags & VEK_GETOPT_FLAG_MESSAGES; }

// The result for a missing argument: ':' when the option text asks for it.
int missing_argument(vek_getopt_state_t const *s) { return s->short_options[0] == ':' ? ':' : '?'; }

// True when p points into word after its first option letter and before its end.
bool inside_word(char const *p, char const *word)
{
  auto const pos = reinterpret_cast<uintptr_t>(p);
  auto const begin = reinterpret_cast<uintptr_t>(word);
  return p && pos > begin + 1 && pos < begin + std::strlen(word);
}

// Long option in the current word; returns -2 when the word is to be read as
// short options instead.
int long_option(vek_getopt_state_t *s, char const *word)
{
  bool const double_dash = word[1] == '-';
  char const *name = word + (double_dash ? 2 : 1);
  char const *eq = std::strchr(name, '=');
  size_t const len = eq ? size_t(eq - name) : std::strlen(name);
  if (!double_dash && len < 2) return -2;

  vek_long_option_t const *winner = nullptr;
  size_t candidates = 0;
  for (vek_long_option_t const *o = s->long_options; o->name; ++o) {
    if (std::strncmp(o->name, name, len) != 0) continue;
    if (std::strlen(o->name) == len) {
      winner = o;
      candidates = 1;
      break;
    }
    if (!candidates++) winner = o;
  }

  if (candidates > 1) {
    if (messages_on(s)) {
      vek_warn("parameter `%s' is ambiguous:", word);
      for (vek_long_option_t const *o = s->long_options; o->name; ++o)
        if (std::strncmp(o->name, name, len) == 0)
          vek_warn("parameter `%s' could be `--%s'", word, o->name);
    }
    ++s->index;
    return '?';
  }
  if (!winner) {
    if (!double_dash) return -2;
    if (messages_on(s)) vek_warn("parameter not recognized from `%s'", word);
    ++s->index;
    return '?';
  }

  ++s->index;
  if (eq) {
    if (winner->argument_kind == 0) {
      if (messages_on(s)) vek_warn("`%s' did not expect an argument from `%s'", winner->name, word);
      return '?';
    }
    s->argument = eq + 1;
  } else if (winner->argument_kind == 1) {
    if (s->index >= s->argc) {
      if (messages_on(s)) vek_warn("`%s' requires an argument from `%s'", winner->name, word);
      return missing_argument(s);
    }
    s->argument = s->argv[s->index++];
  }
  s->long_index = int(winner - s->long_options);
  if (winner->flag) {
    *winner->flag = winner->value;
    return 0;
  }
  return winner->value;
}

// The short option at next_char of the current word.
int short_option(vek_getopt_state_t *s)
{
  char const *p = s->next_char;
  int const c = static_cast<unsigned char>(*p++);
  s->option = c;
  bool const finished = *p == '\0';
  char const *spec = c == ':' ? nullptr : std::strchr(s->short_options, c);

  if (!spec) {
    if (messages_on(s)) vek_warn("option `%c' not recognized", c);
    if (finished) {
      ++s->index;
      s->next_char = nullptr;
    } else {
      s->next_char = p;
    }
    return '?';
  }

  if (spec[1] == ':') {
    bool const optional = spec[2] == ':';
    ++s->index;
    s->next_char = nullptr;
    if (!finished) {
      s->argument = p;
    } else if (!optional) {
      if (s->index >= s->argc) {
        if (messages_on(s)) vek_warn("option `%c' requires an argument", c);
        return missing_argument(s);
      }
      s->argument = s->argv[s->index++];
    }
    return c;
  }

  if (finished) {
    ++s->index;
    s->next_char = nullptr;
  } else {
    s->next_char = p;
  }
  return c;
}

} // namespace

extern "C" {

void vek_getopt_init(int argc, char *const argv[], char const *short_options,
                     vek_long_option_t const *long_options, int flags, int first_index,
                     vek_getopt_state_t *state)
{
  if (!state) return;
  if (argc < 0 || !argv || !short_options || first_index < 0 || first_index > argc) {
    *state = vek_getopt_state_t{};
    return;
  }
  if (*short_options == '+' || *short_options == '-') ++short_options;
  state->argc = argc;
  state->argv = argv;
  state->short_options = short_options;
  state->long_options = long_options;
  state->flags = flags;
  state->next_char = nullptr;
  state->index = first_index;
  state->option = '?';
  state->argument = nullptr;
  state->long_index = -1;
}

int vek_getopt(vek_getopt_state_t *s)
{
  if (!s) {
    vek_fail("vek_getopt called with state=NULL");
    return -1;
  }
  s->option = 0;
  s->argument = nullptr;
  s->long_index = -1;
  if (s->argc < 0 || !s->argv || !s->short_options || s->index < 0) {
    vek_fail("vek_getopt called with invalid information");
    s->next_char = nullptr;
    return -1;
  }

  char const *word = s->index < s->argc ? s->argv[s->index] : nullptr;
  if (!word || word[0] != '-' || word[1] == '\0') {
    s->next_char = nullptr;
    return -1;
  }
  if (std::strcmp(word, "--") == 0) {
    ++s->index;
    s->next_char = nullptr;
    return -1;
  }

  if (!inside_word(s->next_char, word)) {
    if (s->long_options && (word[1] == '-' || (s->flags & VEK_GETOPT_FLAG_LONG_ONLY))) {
      int r = long_option(s, word);
      if (r != -2) {
        s->next_char = nullptr;
        return r;
      }
    }
    s->next_char = word + 1;
  }
  return short_option(s);
}

} // extern "C"
