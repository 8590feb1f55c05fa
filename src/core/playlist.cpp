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

// The nesting limit bounds the stack, not the work: a list that names
// another twice at every level needs 2^depth opens, each perhaps a download.
constexpr unsigned max_lists = 1024;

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
  ~line_buffer_t() { vek_free(text); }
  void push(char c)
  {
    if (len + 1 >= size) {
      size = size ? size * 2 : 100;
      text = static_cast<char *>(vek_realloc(text, size));
    }
    text[len++] = c;
  }
};

// One call of wyn_parse_playlist: the lists open on the current path (their
// names live in the callers' frames) and the count of lists opened so far.
struct walk_t {
  wyn_playlist_callback_fn callback;
  void *client_data;
  char const *top;
  char const *path[max_nesting + 1];
  int depth = 0;
  unsigned opened = 0;
  bool warned_limit = false;
};

bool already_open(walk_t const &walk, char const *name)
{
  for (int i = 0; i < walk.depth; ++i)
    if (!std::strcmp(walk.path[i], name)) return true;
  return false;
}

int parse(walk_t &walk, char const *name)
{
  int const kind = vek_playlist_type(name);
  int const comment = kind == playlist_pls ? ';' : '#';
  // A pipe's name is a command: a directory taken from it would put the
  // command in front of every entry.
  char const *slash = *name == '|' ? nullptr : std::strrchr(name, '/');
  size_t const dir_len = slash ? size_t(slash - name) : 0;

  if (walk.depth > max_nesting) {
    vek_fail("playlist `%s' nested too deeply", name);
    return WYN_FAILURE;
  }
  if (already_open(walk, name)) {
    vek_warn("playlist `%s' names itself; skipping it", name);
    return WYN_FAILURE;
  }
  if (walk.opened >= max_lists) {
    if (!walk.warned_limit)
      vek_warn("playlist `%s' leads to more than %u lists; skipping the rest", walk.top, max_lists);
    walk.warned_limit = true;
    return WYN_FAILURE;
  }
  ++walk.opened;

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
    // The host would run it as a command when it opens the entry.
    if (*entry == '|') {
      vek_warn("playlist `%s': ignoring entry `%s', which names a command", name, entry);
      continue;
    }

    char *joined = nullptr;
    if (dir_len && !vek_is_url(entry) && entry[0] != '/') {
      size_t const n = dir_len + 1 + std::strlen(entry) + 1;
      joined = static_cast<char *>(vek_realloc(nullptr, n));
      std::snprintf(joined, n, "%.*s/%s", int(dir_len), name, entry);
      entry = joined;
    }
    if (vek_playlist_type(entry) != playlist_none) {
      walk.path[walk.depth++] = name;
      parse(walk, entry);
      --walk.depth;
    } else if (walk.callback(walk.client_data, entry) != 0)
      stop = true;
    vek_free(joined);
  }

  int result = WYN_OK;
  if (std::ferror(file)) {
    vek_fail("error reading playlist file `%s': %s", name, std::strerror(errno));
    result = WYN_FAILURE;
  }
  // Closing a pipe or a download waits for its process; a download that
  // failed only shows here. After a stop the download is cut off by the
  // close itself, so its status tells nothing.
  int const closed = io_kind == WYN_IO_PIPE ? pclose(file) : std::fclose(file);
  if (io_kind == WYN_IO_URL && closed != 0 && result == WYN_OK && !stop) {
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
  walk_t walk{callback, client_data, name, {}};
  return parse(walk, name);
}

} // extern "C"
