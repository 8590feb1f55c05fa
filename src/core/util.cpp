// Small text routines shared by the core, the formats and the effects, and
// anonymous temporary files.
//
// Everything here is independent of the C locale: case folding is ASCII and
// numbers are formatted with std::to_chars, so a host that chose a
// decimal-comma or Turkish locale gets the same texts and matches.
#include "core/wyn_i.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#define VEK_SOURCE "..\\src\\util.c"

namespace {

constexpr char const temp_source[] = "..\\src\\libwyn_i.c";

int ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool starts_with(char const *text, char const *prefix, bool case_sensitive)
{
  size_t n = std::strlen(prefix);
  return case_sensitive ? std::strncmp(text, prefix, n) == 0 : vek_strncasecmp(text, prefix, n) == 0;
}

// Each routine keeps its own ring so that a caller may hold up to 16 results
// of one routine at a time (for example in one printf call).
constexpr size_t ring_size = 16;
constexpr size_t ring_text = 10;
using ring_t = char[ring_size][ring_text];

char *next_buffer(ring_t &ring, size_t &next)
{
  char *b = ring[next];
  next = (next + 1) % ring_size;
  return b;
}

ring_t sigfigs_ring;
size_t sigfigs_next;
ring_t percent_ring;
size_t percent_next;

// Copies text into a ring buffer, cutting it to fit.
char const *store(char *buffer, char const *text, size_t len)
{
  if (len > ring_text - 1) len = ring_text - 1;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
  return buffer;
}

// The text printf gives for "%#.3g", made without the locale.
size_t format_g3(char *out, size_t size, char const digits[3], int exponent)
{
  int n;
  if (exponent < -4 || exponent >= 3)
    n = std::snprintf(out, size, "%c.%c%ce%c%02d", digits[0], digits[1], digits[2],
                      exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  else if (exponent >= 0)
    n = std::snprintf(out, size, "%.*s.%.*s", exponent + 1, digits, 2 - exponent,
                      digits + exponent + 1);
  else
    n = std::snprintf(out, size, "0.%.*s%.3s", -exponent - 1, "000", digits);
  return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr bool narrow_build = true;
#else
constexpr bool narrow_build = false;
#endif

// The narrow build's default directory, chosen once per process.
char default_temp_dir[260];
bool default_temp_dir_known;

bool usable_temp_dir(char const *dir)
{
  struct stat st;
  return dir && std::strlen(dir) <= 259 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

char const *narrow_default_temp_dir()
{
  if (!default_temp_dir_known) {
    char const *dir = std::getenv("TEMP");
    if (!usable_temp_dir(dir)) dir = std::getenv("TMP");
    if (!usable_temp_dir(dir)) dir = ".";
    std::snprintf(default_temp_dir, sizeof default_temp_dir, "%s", dir);
    default_temp_dir_known = true;
  }
  return default_temp_dir;
}

} // namespace

extern "C" {

int vek_strcasecmp(char const *s1, char const *s2)
{
  auto a = reinterpret_cast<unsigned char const *>(s1);
  auto b = reinterpret_cast<unsigned char const *>(s2);
  for (;; ++a, ++b) {
    int d = ascii_lower(*a) - ascii_lower(*b);
    if (d || !*a) return d;
  }
}

int vek_strncasecmp(char const *s1, char const *s2, size_t n)
{
  auto a = reinterpret_cast<unsigned char const *>(s1);
  auto b = reinterpret_cast<unsigned char const *>(s2);
  for (; n; --n, ++a, ++b) {
    int d = ascii_lower(*a) - ascii_lower(*b);
    if (d || !*a) return d;
  }
  return 0;
}

char const *vek_find_file_extension(char const *path)
{
  if (!path) return nullptr;
  char const *name = std::strrchr(path, '/');
  char const *dot = std::strrchr(name ? name : path, '.');
  return dot ? dot + 1 : nullptr;
}

vek_enum_item_t const *vek_find_enum_text(char const *text, vek_enum_item_t const *items, int flags)
{
  if (!text || !items) return nullptr;
  bool const case_sensitive = flags & VEK_ENUM_CASE_SENSITIVE;
  vek_enum_item_t const *candidate = nullptr;
  for (; items->text; ++items) {
    bool equal = case_sensitive ? std::strcmp(items->text, text) == 0
                                : vek_strcasecmp(items->text, text) == 0;
    if (equal) return items;
    if (starts_with(items->text, text, case_sensitive)) {
      // Prefixes shared only by synonyms (items of one value) still select.
      if (candidate && candidate->value != items->value) return nullptr;
      candidate = items;
    }
  }
  return candidate;
}

vek_enum_item_t const *vek_find_enum_value(unsigned value, vek_enum_item_t const *items)
{
  if (!items) return nullptr;
  for (; items->text; ++items)
    if (items->value == value) return items;
  return nullptr;
}

int vek_parse_enum_option(int c, char const *text, vek_enum_item_t const *items)
{
  if (vek_enum_item_t const *p = vek_find_enum_text(text, items, 0)) return int(p->value);
  std::basic_string<char, std::char_traits<char>, vek_allocator<char>> all;
  for (vek_enum_item_t const *p = items; p && p->text; ++p) {
    if (p != items) all += ", ";
    all += p->text;
  }
  vek_fail("-%c: `%s' is not one of: %s.", c, text ? text : "", all.c_str());
  return INT_MAX;
}

char const *vek_sigfigs3(double number)
{
  char *buffer = next_buffer(sigfigs_ring, sigfigs_next);
  if (number == 0) number = 0; // no "-0"
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci - 1, number, std::chars_format::scientific, 2);
  if (ec != std::errc()) return store(buffer, "", 0);
  *end = '\0';
  size_t len = size_t(end - sci);
  // Outside the contract (negative, infinite, NaN): the plain text.
  if (number < 0 || !std::isfinite(number)) return store(buffer, sci, len);

  // sci is "d.dde+xx" or "d.dde-xx".
  char const digits[3] = {sci[0], sci[2], sci[3]};
  int exponent = std::atoi(sci + 5);
  unsigned mantissa = unsigned(digits[0] - '0') * 100 + unsigned(digits[1] - '0') * 10 +
                      unsigned(digits[2] - '0');
  char g3[32];
  size_t g3_len = format_g3(g3, sizeof g3, digits, exponent);

  if (exponent < 0 || exponent > 26) return store(buffer, g3, g3_len);
  if (exponent < 2) {
    // Fixed notation: keep it unless the digits after the point are all 0.
    int fraction_digits = 2 - exponent;
    if (mantissa % (fraction_digits == 2 ? 100u : 10u)) return store(buffer, g3, g3_len);
    mantissa /= fraction_digits == 2 ? 100u : 10u;
    exponent = 2;
  }
  static char const suffixes[] = "\0kMGTPEZY";
  char const suffix = suffixes[exponent / 3];
  char out[32];
  int n;
  switch (exponent % 3) {
  case 0: n = std::snprintf(out, sizeof out, "%u.%02u", mantissa / 100, mantissa % 100); break;
  case 1: n = std::snprintf(out, sizeof out, "%u.%u", mantissa / 10, mantissa % 10); break;
  default: n = std::snprintf(out, sizeof out, "%u", mantissa); break;
  }
  size_t out_len = n < 0 ? 0 : size_t(n);
  if (suffix) out[out_len++] = suffix;
  return store(buffer, out, out_len);
}

char const *vek_sigfigs3p(double percentage)
{
  char *buffer = next_buffer(percent_ring, percent_next);
  // Wide enough for any double in fixed notation.
  char text[400];
  auto print = [&](int decimals) {
    auto [end, ec] =
        std::to_chars(text, text + sizeof text - 1, percentage, std::chars_format::fixed, decimals);
    size_t len = ec == std::errc() ? size_t(end - text) : 0;
    text[len++] = '%';
    store(buffer, text, len);
    return std::strlen(buffer);
  };
  size_t len = print(1);
  if (len < 5)
    print(2);
  else if (len > 5)
    print(0);
  return buffer;
}

FILE *vek_make_temp_file(void)
{
  char const *dir = wyn_get_globals()->temp_dir;
  if (!dir) dir = narrow_build ? narrow_default_temp_dir() : "";
  if (!*dir) {
    vek_debug_src(temp_source, "tmpfile()");
    return std::tmpfile();
  }

  // mkstemp creates the file exclusively (a planted file or link makes it
  // pick another name, never open it) with mode 0600 and a random name; the
  // name is removed at once so that nothing is left behind.
  std::basic_string<char, std::char_traits<char>, vek_allocator<char>> name(dir);
  name += "/libWyn.tmp.XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  unlink(name.c_str());
  vek_debug_src(temp_source, "fake mkstemp, name=%s (O_TEMPORARY)", name.c_str());
  FILE *f = fdopen(fd, "w+b");
  if (!f) close(fd);
  return f;
}

} // extern "C"
