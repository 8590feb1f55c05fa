// Helpers that effects share while parsing their options and starting:
// usage failures, joined usage texts, wave tables, durations, positions,
// note names, frequencies and the opening of an effect's own input.
#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// Turns option texts into sample counts, positions, notes and frequencies, fills oscillator
// tables, and gives effects their usage errors and input streams. Duration parsing is layered:
// vek_parse_audio_position picks a starting count and a sign, vek_parse_duration_terms walks the
// signed terms, and parse_duration_term converts one of them. The text parsers report how far they
// read, so a caller can go on from there or reject what is left. State that outlives a call is
// small: the locale handle, the just-interval table, the callers' usage caches and the stdin owner
// in the globals.
constexpr double two_pi = 6.283185307179586476925286766559;

// 2^64 as a double: the first value that no longer fits a 64-bit count.
constexpr double count_limit = 18446744073709551616.0;

// Numbers in option texts always use a decimal point, whatever the host's
// locale says.
locale_t c_locale()
{
  // Created on the first call and kept for the life of the process; the handle is not freed.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  return loc;
}

// A non-negative finite double as a 64-bit count (truncated); false when it
// does not fit.
bool to_count(double v, uint64_t *out)
{
  // Both tests are negated so that NaN, which fails every ordered comparison, is refused too;
  // converting it or a value of 2^64 to uint64_t would be undefined.
  if (!(v >= 0) || !(v < count_limit)) return false;
  *out = uint64_t(v);
  return true;
}

bool add_count(uint64_t *total, uint64_t v)
{
  // Compares with the room left, because the sum itself would wrap; on failure *total is
  // unchanged.
  if (v > UINT64_MAX - *total) return false;
  *total += v;
  return true;
}

// Neither '+' nor '-' is in the set, so a term ends at the operator that follows it.
char const duration_chars[] = "0123456789:.ets";

// Parses one term of a duration (the whole of text[0, len)) into *value.
bool parse_duration_term(double rate, char const *term, size_t len, int unit, uint64_t *value)
{
  // The term is copied so that the number parser cannot read past it (a
  // following "+3" would otherwise extend an exponent).
  vek_vector<char> buf(term, term + len);
  buf.push_back('\0');
  char const *t = buf.data();
  char const *end = t + len;
  bool has_colon = std::memchr(t, ':', len) != nullptr;
  bool has_dot = std::memchr(t, '.', len) != nullptr;
  bool has_e = std::memchr(t, 'e', len) != nullptr;
  char last = t[len - 1];
  // A colon, a decimal point without exponent or a final 't' makes the term a time, and so does a
  // default unit of 't' unless the term ends in 's'. "1.5" is therefore seconds even when the
  // default is samples, "1.5e3s" is 1500 samples, and "1.5s" takes the time path and fails at its
  // 's'.
  bool is_time = has_colon || (has_dot && !has_e) || last == 't' || (unit == 't' && last != 's');
  uint64_t total = 0;
  char const *p = t;
  if (is_time) {
    if (has_e) return false;
    if (*p != '.') {
      // Up to three colon-separated fields, the sum so far being multiplied by 60 at each colon.
      // At rate 8000, "1:30.5" gives 8000, then 480000, then 720000 with the 30; the fraction
      // below adds 4000, making 724000. The first field needs a digit, a later one may be empty
      // and counts as 0.
      for (int i = 0; i < 3; ++i) {
        char const *digits = p;
        while (*p >= '0' && *p <= '9') ++p;
        if (i == 0 && p == digits) return false;
        double whole = 0;
        for (char const *d = digits; d < p; ++d) whole = whole * 10 + (*d - '0');
        uint64_t part;
        // Whole seconds are truncated to samples, whereas the fraction is rounded to the nearest
        // one.
        if (!to_count(whole * rate, &part)) return false;
        if (!add_count(&total, part)) return false;
        if (*p != ':' || i == 2) break;
        ++p;
        if (total > UINT64_MAX / 60) return false;
        total *= 60;
      }
    }
    if (*p == '.') {
      char *after;
      double frac = strtod_l(p, &after, c_locale());
      uint64_t part;
      if (after == p || !to_count(frac * rate + 0.5, &part) || !add_count(&total, part))
        return false;
      p = after;
    }
    if (*p == 't') ++p;
  } else {
    char *after;
    double v = strtod_l(p, &after, c_locale());
    if (after == p || !to_count(v + 0.5, &total)) return false;
    p = after;
    if (*p == 's') ++p;
  }
  // Leftover characters mean a malformed term, such as the ":4" of "1:2:3:4".
  if (p != end) return false;
  *value = total;
  return true;
}

} // namespace

extern "C" {

double vek_strtod(char const *text, char **end)
{
  return strtod_l(text, end, c_locale());
}

// Returns WYN_FAILURE in both cases, so an option parser can return the call's result directly.
int vek_report_usage(wyn_effect_t *effp)
{
  if (effp->handler.usage_text)
    vek_effect_fail(effp, "usage: %s", effp->handler.usage_text);
  else
    vek_effect_fail(effp, "this effect takes no parameters");
  return WYN_FAILURE;
}

// Joins the lines once and keeps the text in *cache; later calls return it without looking at
// lines or count. The text belongs to the cache, so callers must not free it.
char const *vek_join_usage_lines(char **cache, char const *const *lines, size_t count)
{
  if (*cache) return *cache;
  size_t bytes = 1;
  for (size_t i = 0; i < count; ++i) bytes += std::strlen(lines[i]) + 1;
  char *text = static_cast<char *>(vek_realloc(nullptr, bytes));
  char *p = text;
  for (size_t i = 0; i < count; ++i) {
    if (i) *p++ = '\n';
    size_t n = std::strlen(lines[i]);
    std::memcpy(p, lines[i], n);
    p += n;
  }
  *p = '\0';
  *cache = text;
  return text;
}

vek_enum_item_t const *vek_get_wave_shapes(void)
{
  static vek_enum_item_t const shapes[] = {
      {"SINE", VEK_WAVE_SINE}, {"TRIANGLE", VEK_WAVE_TRIANGLE}, {nullptr, 0}};
  return shapes;
}

// One period of the wave, scaled to min..max and starting at phase radians. A phase of -pi/2 with
// size 4 gives -1 step, which wraps to 3, so a sine table begins at its minimum.
void vek_fill_wave_table(int shape, int type, void *table, size_t size, double min, double max,
                         double phase)
{
  if (size == 0) return;
  // The offset in table steps, reduced with a true modulo so that negative
  // phases turn the other way instead of indexing before the table.
  double steps = std::floor(phase / two_pi * double(size) + 0.5);
  // An infinite or NaN phase counts as no offset, since it could not be converted to an index.
  double reduced = std::isfinite(steps) ? std::fmod(steps, double(size)) : 0.0;
  if (reduced < 0) reduced += double(size);
  size_t offset = size_t(reduced) % size;
  for (size_t i = 0; i < size; ++i) {
    size_t h = (i + offset) % size;
    double x = double(h) / double(size);
    double g = 0;
    if (shape == VEK_WAVE_SINE) {
      g = (std::sin(two_pi * x) + 1) / 2;
    } else if (shape == VEK_WAVE_TRIANGLE) {
      // The quarter of the period, 0 to 3. The three lines meet at the quarter ends: g rises from
      // 0.5 to 1, falls to 0 at x = 0.75 and returns to 0.5, in step with the sine. The 64-bit
      // product avoids overflow where size_t is narrower.
      size_t q = size_t((4 * uint64_t(h)) / size);
      if (q == 0) g = 2 * x + 0.5;
      else if (q == 3) g = 2 * x - 1.5;
      else g = 1.5 - 2 * x;
    }
    double v = (max - min) * g + min;
    switch (type) {
    case VEK_TABLE_DOUBLE: static_cast<double *>(table)[i] = v; break;
    case VEK_TABLE_FLOAT: static_cast<float *>(table)[i] = float(v); break;
    case VEK_TABLE_INT16:
    case VEK_TABLE_INT32: {
      int32_t const r = vek_to_sample<vek_round_saturate_rule>(v);
      if (type == VEK_TABLE_INT16) static_cast<int16_t *>(table)[i] = int16_t(std::clamp(r, -32768, 32767));
      else static_cast<int32_t *>(table)[i] = r;
      break;
    }
    default: break;
    }
  }
}

char const *vek_parse_duration(double rate, char const *text, uint64_t *samples,
                               int default_unit)
{
  *samples = 0;
  return vek_parse_duration_terms(rate, text, samples, default_unit, '+');
}

// Applies op to the first term and each written sign to the term after it, starting from the value
// already in *samples. Subtraction stops at 0 at every step, so order matters: 100 with
// "-200s+50s" ends at 50. Returns the first unread character, or null on a bad term, a dangling
// sign or overflow; *samples may then hold a partial result.
char const *vek_parse_duration_terms(double rate, char const *text, uint64_t *samples,
                                     int default_unit, int op)
{
  if (!text) return nullptr;
  for (;;) {
    while (*text == ' ') ++text;
    size_t len = std::strspn(text, duration_chars);
    if (len == 0) return nullptr;
    uint64_t term;
    if (!parse_duration_term(rate, text, len, default_unit, &term)) return nullptr;
    if (op == '-') {
      *samples = term > *samples ? 0 : *samples - term;
    } else if (!add_count(samples, term)) {
      return nullptr;
    }
    text += len;
    if (*text != '+' && *text != '-') return text;
    op = *text++;
  }
}

char const *vek_parse_audio_position(double rate, char const *text, uint64_t *position,
                                     uint64_t latest, uint64_t end, int anchor)
{
  if (!text || (anchor != '+' && anchor != '-' && anchor != '=')) return nullptr;
  // A leading sign replaces the default anchor: '=' counts from the start, '+' from latest and '-'
  // back from the end.
  if (*text == '+' || *text == '-' || *text == '=') anchor = *text++;
  int op = '+';
  if (anchor == '+' || anchor == '-') {
    op = anchor;
    // A second sign changes only the direction, so "+-2" means two seconds before latest.
    if (*text == '+' || *text == '-') op = *text++;
  }
  // Without a result pointer only the syntax is checked; the rate of 0 makes every time term count
  // as 0 samples.
  if (!position) {
    uint64_t scratch = 0;
    return vek_parse_duration_terms(0, text, &scratch, 't', '+');
  }
  // "-0" stores WYN_LENGTH_UNKNOWN as the position, while "-1" or "-0+5" fails because nothing can
  // be computed from an unknown end.
  if (anchor == '-' && end == WYN_LENGTH_UNKNOWN) {
    // Only the end itself can be named when it is not known.
    if (std::strspn(text, "0123456789:.ets+-") != 1 || *text != '0') return nullptr;
    *position = end;
    return text + 1;
  }
  *position = anchor == '+' ? latest : anchor == '-' ? end : 0;
  return vek_parse_duration_terms(rate, text, position, 't', op);
}

// Semitones relative to A in octave 4, which is also the octave assumed without a digit: "A" is 0,
// "C5" is 3 and "A3" is -12. Returns INT_MAX, with *end at the text, if no note letter is found.
int vek_parse_note_name(char const *text, char const **end)
{
  static int const above_c[7] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
  if (end) *end = text;
  if (!text || *text < 'A' || *text > 'G') return INT_MAX;
  char const *p = text;
  int note = above_c[*p++ - 'A'];
  if (*p == 'b') --note, ++p;
  else if (*p == '#') ++note, ++p;
  note -= 9;
  if (*p >= '0' && *p <= '9') note += (*p++ - '0' - 4) * 12;
  if (end) *end = p;
  return note;
}

// With key INT_MAX the scale is equal-tempered around A = 440. Otherwise the nearest key note at
// or below stays equal-tempered and the interval above it is just: key 0 and note 7 give 440 * 3/2
// = 660 instead of about 659.26.
double vek_note_to_frequency(double note, int key)
{
  if (key == INT_MAX) return 440 * std::exp2(note / 12);
  // log2 of the just intervals above the key, built once.
  static double const *const just = [] {
    static double j[13];
    double const ratios[7] = {1, 16. / 15, 9. / 8, 6. / 5, 5. / 4, 4. / 3, 7. / 5};
    for (int i = 0; i < 7; ++i) j[i] = std::log2(ratios[i]);
    // The upper intervals mirror the lower ones within the octave: entry 7 is 1 - log2(4/3) =
    // log2(3/2). Entry 12 is the full octave, needed as the upper neighbour when mi is 11.
    for (int i = 7; i < 13; ++i) j[i] = 1 - j[12 - i];
    return j;
  }();
  double whole = std::floor(note);
  double m = std::fmod(whole - key, 12.0);
  if (std::isnan(m)) return NAN;
  if (m < 0) m += 12;
  int mi = int(m) % 12;
  // A fractional note is interpolated between the two neighbouring just intervals on the
  // logarithmic scale.
  return 440 * std::exp2((whole - mi) / 12 + just[mi] + (note - whole) * (just[mi + 1] - just[mi]));
}

// Accepts '%' with a semitone number, a note name, or a plain number in hertz; returns -1 if the
// result is no frequency.
double vek_parse_frequency(char const *text, char **end, int key)
{
  char *after = const_cast<char *>(text);
  double f;
  if (*text == '%') {
    double note = vek_strtod(text + 1, &after);
    if (after == text + 1) {
      if (end) *end = const_cast<char *>(text);
      return -1;
    }
    f = vek_note_to_frequency(note, key);
  } else if (*text >= 'A' && *text <= 'G') {
    char const *note_end;
    int note = vek_parse_note_name(text, &note_end);
    after = const_cast<char *>(note_end);
    if (note == INT_MAX) {
      if (end) *end = after;
      return -1;
    }
    f = vek_note_to_frequency(note, key);
  } else {
    f = vek_strtod(text, &after);
    if (end) {
      if (after == text) {
        *end = after;
        return -1;
      }
      // The suffix is read only when the caller passes end; "2.5k" then gives 2500.
      if (*after == 'k') f *= 1000, ++after;
    }
  }
  if (end) *end = after;
  // NaN and infinities are no frequency either.
  return f < 0 || !std::isfinite(f) ? -1 : f;
}

// A null name or "-" selects stdin, which one user at a time may claim; text_mode then has no
// effect. Returns null after reporting a failure.
FILE *vek_open_effect_input(wyn_effect_t *effp, char const *name, wyn_bool_t text_mode)
{
  if (name && std::strcmp(name, "-") != 0) {
    FILE *f = std::fopen(name, text_mode ? "r" : "rb");
    if (!f) {
      // Read before the failure is reported, since further library calls may change errno.
      char const *why = std::strerror(errno);
      vek_effect_fail(effp, "couldn't open file %s: %s", name, why);
    }
    return f;
  }
  wyn_globals_t *g = effp->effects_globals && effp->effects_globals->globals
                         ? effp->effects_globals->globals
                         : wyn_get_globals();
  if (g->stdin_user) {
    vek_effect_fail(effp, "stdin already in use by `%s'", g->stdin_user);
    return nullptr;
  }
  g->stdin_user = effp->handler.name;
  return stdin;
}

} // extern "C"
