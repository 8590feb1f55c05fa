// Playlists: .m3u and .pls lists read from files, command pipes or URLs,
// one entry at a time into the host's callback, nested lists followed.
#include "core/wyn_i.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#define VEK_SOURCE "..\\src\\formats.c"

namespace {

enum { playlist_none = 0, playlist_m3u = 1, playlist_pls = 2 };

// A list that names itself, directly or through others, would otherwise
// recurse until the stack runs out.
constexpr int max_nesting = 32;

int type_of(char const *name, size_t len)
{
  if (len >= 4) {
    char const *tail = name + len - 4;
    if (!vek_strncasecmp(tail, ".m3u", 4)) return playlist_m3u;
    if (!vek_strncasecmp(tail, ".pls", 4)) return playlist_pls;
  }
  return playlist_none;
}

bool is_pls_entry(char const *line)
{
  char c;
  return !vek_strncasecmp(line, "file", 4) && std::sscanf(line + 4, "%*u=%c", &c) == 1;
}

struct line_buffer_t {
  char *text = nullptr;
  size_t size = 0, len = 0;
  // vek_realloc(NULL, 0) allocates: free only a held block.
  ~line_buffer_t()
  {
    if (text) vek_realloc(text, 0);
  }
  void push(char c)
  {
    if (len + 1 >= size) {
      size = size ? size * 2 : 100;
      text = static_cast<char *>(vek_realloc(text, size));
    }
    text[len++] = c;
  }
};

int parse(wyn_playlist_callback_fn callback, void *client_data, char const *name, int depth)
{
  int const kind = vek_playlist_type(name);
  int const comment = kind == playlist_pls ? ';' : '#';
  char const *slash = std::strrchr(name, '/');
  size_t const dir_len = slash ? size_t(slash - name) : 0;

  if (depth > max_nesting) {
    vek_fail("playlist `%s' nested too deeply", name);
    return WYN_FAILURE;
  }

  int io_kind = WYN_IO_FILE;
  FILE *file = vek_open_name(name, "r", &io_kind);
  if (!file) {
    vek_fail("Can't open playlist file `%s': %s", name, std::strerror(errno));
    return WYN_FAILURE;
  }

  line_buffer_t line;
  bool stop = false;
  while (!stop) {
    int c;
    do c = std::getc(file);
    while (c != EOF && std::isspace(c));
    if (c == EOF) break;

    line.len = 0;
    while (c != EOF && c != '\r' && c != '\n' && c != '\0' && c != comment) {
      line.push(char(c));
      c = std::getc(file);
    }
    while (line.len && (line.text[line.len - 1] == ' ' || line.text[line.len - 1] == '\t' ||
                        line.text[line.len - 1] == '\f'))
      --line.len;
    line.push('\0');
    char *entry = line.text;

    if (std::ferror(file)) break;
    if (c == comment) {
      do c = std::getc(file);
      while (c != EOF && c != '\n' && c != '\r');
    }

    if (kind == playlist_pls) {
      if (!is_pls_entry(entry)) continue;
      entry = std::strchr(entry + 5, '=') + 1;
    }
    if (!*entry) continue;

    char *joined = nullptr;
    if (dir_len && !vek_is_url(entry) && entry[0] != '/') {
      size_t const n = dir_len + 1 + std::strlen(entry) + 1;
      joined = static_cast<char *>(vek_realloc(nullptr, n));
      std::snprintf(joined, n, "%.*s/%s", int(dir_len), name, entry);
      entry = joined;
    }
    if (vek_playlist_type(entry) != playlist_none)
      parse(callback, client_data, entry, depth + 1);
    else if (callback(client_data, entry) != 0)
      stop = true;
    if (joined) vek_realloc(joined, 0);
  }

  int result = WYN_OK;
  if (std::ferror(file)) {
    vek_fail("error reading playlist file `%s': %s", name, std::strerror(errno));
    result = WYN_FAILURE;
  }
  // Closing a pipe or a download waits for its process; a download that
  // failed only shows here.
  int const closed = io_kind == WYN_IO_PIPE ? pclose(file) : std::fclose(file);
  if (io_kind == WYN_IO_URL && closed != 0 && result == WYN_OK) {
    vek_fail("error reading playlist file URL `%s'", name);
    result = WYN_FAILURE;
  }
  return result;
}

} // namespace

extern "C" {

int vek_playlist_type(char const *name)
{
  if (!name || *name == '|') return playlist_none;
  size_t const len = std::strlen(name);
  int const kind = type_of(name, len);
  if (kind != playlist_none) return kind;
  char const *query = std::strrchr(name, '?');
  return query ? type_of(name, size_t(query - name)) : playlist_none;
}

wyn_bool_t wyn_is_playlist(char const *name)
{
  return vek_playlist_type(name) != playlist_none ? wyn_true : wyn_false;
}

int wyn_parse_playlist(wyn_playlist_callback_fn callback, void *client_data, char const *name)
{
  if (!callback || !name) {
    vek_fail("Can't open playlist file `%s': %s", name ? name : "(null)", std::strerror(EINVAL));
    return WYN_FAILURE;
  }
  return parse(callback, client_data, name, 0);
}

} // extern "C"
