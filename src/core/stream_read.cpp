// Opening streams for reading: names, pipes and URLs, type detection with
// replay of the detection bytes on unseekable input, reading and seeking.
#include "core/stream_i.h"
#include "platform/platform.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#define VEK_SOURCE "..\\src\\formats.c"

namespace {

constexpr size_t detect_seekable = 4096;
constexpr size_t detect_unseekable = 256;

char const *kind_text(wyn_stream_t const *ft)
{
  if (ft->file == stdin) return "";
  switch (ft->io_kind) {
  case WYN_IO_PIPE: return "pipe";
  case WYN_IO_URL: return "file URL";
  default: return "file";
  }
}

size_t read_buffer_size()
{
  wyn_globals_t const *g = wyn_get_globals();
  return g->input_buffer_size ? g->input_buffer_size : g->buffer_size;
}

// An unseekable input seen through a stdio cookie: the bytes read for
// detection come first, then the rest of the original stream. Every stdio
// routine, the end-of-file test included, sees one stream from byte 0.
struct replay_t {
  FILE *inner;
  bool close_inner; // false for standard input
  bool is_pipe;
  size_t pos, len;
  unsigned char bytes[detect_unseekable];
};

ssize_t replay_read(void *cookie, char *buf, size_t size)
{
  auto *r = static_cast<replay_t *>(cookie);
  size_t done = 0;
  if (r->pos < r->len) {
    done = std::min(size, r->len - r->pos);
    std::memcpy(buf, r->bytes + r->pos, done);
    r->pos += done;
  }
  if (done < size) {
    size_t n = std::fread(buf + done, 1, size - done, r->inner);
    if (!n && !done && std::ferror(r->inner)) return -1;
    done += n;
  }
  return ssize_t(done);
}

int replay_close(void *cookie)
{
  auto *r = static_cast<replay_t *>(cookie);
  int result = 0;
  if (r->close_inner) result = r->is_pipe ? pclose(r->inner) : std::fclose(r->inner);
  vek_free(r);
  return result == -1 ? -1 : 0;
}

// Replaces the stream's file by a replaying cookie; false if none can be made.
bool wrap_for_replay(wyn_stream_t *ft, unsigned char const *bytes, size_t n)
{
  auto *r = static_cast<replay_t *>(vek_calloc(1, sizeof(replay_t)));
  r->inner = ft->file;
  r->close_inner = ft->file != stdin;
  r->is_pipe = ft->io_kind == WYN_IO_PIPE;
  r->len = std::min(n, sizeof r->bytes);
  if (r->len) std::memcpy(r->bytes, bytes, r->len);
  cookie_io_functions_t io = {replay_read, nullptr, nullptr, replay_close};
  FILE *f = fopencookie(r, "rb", io);
  if (!f) {
    vek_free(r);
    return false;
  }
  ft->file = f;
  return true;
}

// Closes a file as opened by vek_open_name before any wrapping.
void close_opened(FILE *f, int io_kind)
{
  if (!f || f == stdin) return;
  if (io_kind == WYN_IO_PIPE)
    pclose(f);
  else
    std::fclose(f);
}

} // namespace

extern "C" {

wyn_bool_t vek_is_url(char const *name)
{
  if (!name) return wyn_false;
  return wyn_bool_t(!vek_strncasecmp(name, "http:", 5) || !vek_strncasecmp(name, "https:", 6) ||
                    !vek_strncasecmp(name, "ftp:", 4));
}

FILE *vek_open_name(char const *name, char const *mode, int *io_kind)
{
  if (io_kind) *io_kind = WYN_IO_FILE;
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  // Every descriptor the library opens is close-on-exec ('e'), so commands
  // and the download tool started later do not inherit it.
  char m[8];
  size_t k = 0;
  for (char const *p = mode; *p && k < sizeof m - 2; ++p)
    if (*p != 'b' || *name != '|') m[k++] = *p; // popen refuses 'b'
  m[k++] = 'e';
  m[k] = '\0';
  if (*name == '|') {
    if (io_kind) *io_kind = WYN_IO_PIPE;
    return popen(name + 1, m);
  }
  if (vek_is_url(name)) {
    if (io_kind) *io_kind = WYN_IO_URL;
    // One argument vector, no shell: the URL cannot become a command.
    char const *argv[] = {"wget", "-q", "-O-", name, nullptr};
    return vek_sys_spawn_reader(argv);
  }
  return std::fopen(name, m);
}

void vek_apply_device_defaults(wyn_stream_t *ft)
{
  if (ft->signal.sample_rate == 0) ft->signal.sample_rate = 48000;
  if (ft->encoding.sample_bits == 0)
    ft->encoding.sample_bits = ft->signal.precision_bits ? ft->signal.precision_bits : 16;
  if (ft->signal.precision_bits == 0) ft->signal.precision_bits = 16;
  if (ft->signal.channels == 0) ft->signal.channels = 2;
  if (ft->encoding.encoding == WYN_ENCODING_UNKNOWN)
    ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
}

wyn_stream_t *wyn_open_read(char const *path, wyn_signal_info_t const *signal,
                            wyn_encoding_info_t const *encoding, char const *type)
{
  if (!path) {
    vek_fail("can't open input file `%s': %s", "(null)", std::strerror(EINVAL));
    return nullptr;
  }
  auto *ft = static_cast<wyn_stream_t *>(vek_calloc(1, sizeof(wyn_stream_t)));
  // One way out for every failure. Until an unseekable input is wrapped for
  // replay, the file is the one opened here and closes as what it was
  // opened as (a pipe with pclose); the wrapped file closes with fclose.
  // Once the handler has started, it releases what it holds first.
  FILE *opened = nullptr;
  bool started = false;
  auto fail = [&]() -> wyn_stream_t * {
    if (started && ft->handler.stop_read) ft->handler.stop_read(ft);
    if (ft->file && ft->file == opened) {
      close_opened(ft->file, ft->io_kind);
      ft->file = nullptr;
    }
    vek_free_stream(ft);
    return nullptr;
  };
  wyn_format_handler_t const *handler = nullptr;
  if (type) {
    handler = wyn_find_format(type, wyn_false);
    if (!handler) {
      vek_fail("no handler for given file type `%s'", type);
      return fail();
    }
    ft->handler = *handler;
  }

  if (!handler || !(handler->flags & WYN_FORMAT_OWN_IO)) {
    wyn_globals_t *g = wyn_get_globals();
    if (!std::strcmp(path, "-")) {
      if (g->stdin_user) {
        vek_fail("`-' (stdin) already in use by `%s'", g->stdin_user);
        return fail();
      }
      g->stdin_user = "audio input";
      ft->file = stdin;
    } else {
      ft->file = opened = vek_open_name(path, "rb", &ft->io_kind);
      if (!ft->file) {
        int e = errno;
        vek_fail("can't open input %s `%s': %s", kind_text(ft), path, std::strerror(e));
        return fail();
      }
    }
    if (!vek_set_stream_buffer(ft->file, read_buffer_size())) {
      vek_fail("Can't set read buffer");
      return fail();
    }
    ft->is_seekable = vek_is_regular_file(ft);
  }

  char const *extension = vek_find_file_extension(path);
  if (!type) {
    unsigned char buf[detect_seekable];
    size_t n = 0;
    bool detected_bytes = false;
    if (ft->file && ft->is_seekable) {
      n = vek_readbuf(ft, buf, detect_seekable);
      vek_rewind_stream(ft);
      detected_bytes = true;
    } else if (ft->file && read_buffer_size() >= detect_unseekable) {
      n = vek_readbuf(ft, buf, detect_unseekable);
      ft->byte_position = 0;
      detected_bytes = true;
    }
    if (ft->file && !ft->is_seekable && (n || ft->file != stdin)) {
      if (!wrap_for_replay(ft, buf, n)) {
        int e = errno;
        vek_fail("can't open input %s `%s': %s", kind_text(ft), path, std::strerror(e));
        return fail();
      }
    }
    if (ft->file) vek_clear_stream_error(ft);
    if (detected_bytes) type = vek_detect_file_type(buf, n, extension);
    if (type) {
      vek_report("detected file format type `%s'", type);
      handler = wyn_find_format(type, wyn_false);
      if (!handler) {
        vek_fail("no handler for detected file type `%s'", type);
        return fail();
      }
    } else {
      if (ft->io_kind == WYN_IO_PIPE) {
        type = "wyn";
        vek_report("assuming input pipe `%s' has file-type `wyn'", path);
      } else {
        type = extension;
        if (!type) {
          vek_fail("can't determine type of %s `%s'", kind_text(ft), path);
          return fail();
        }
      }
      handler = wyn_find_format(type, wyn_true);
      if (!handler) {
        vek_fail("no handler for file extension `%s'", type);
        return fail();
      }
    }
    ft->handler = *handler;
    if ((handler->flags & WYN_FORMAT_OWN_IO) && ft->file) {
      // The handler opens the name itself; standard input stays open.
      if (ft->file != stdin) std::fclose(ft->file);
      ft->file = nullptr;
    }
  } else if (ft->file && !ft->is_seekable && ft->file != stdin) {
    // Unseekable inputs always read through the cookie, so that closing
    // them is one fclose whatever they were opened as.
    if (!wrap_for_replay(ft, nullptr, 0)) {
      int e = errno;
      vek_fail("can't open input %s `%s': %s", kind_text(ft), path, std::strerror(e));
      return fail();
    }
  }

  if (!ft->handler.start_read && !ft->handler.read) {
    vek_fail("file type `%s' isn't readable", type);
    return fail();
  }
  ft->mode = 'r';
  ft->type_name = vek_strdup(type);
  ft->path = vek_strdup(path);
  if (signal) ft->signal = *signal;
  if (encoding)
    ft->encoding = *encoding;
  else
    wyn_init_encodinginfo(&ft->encoding);
  vek_resolve_byte_order(ft);
  if ((ft->handler.flags & WYN_FORMAT_DEVICE) && !(ft->handler.flags & WYN_FORMAT_PSEUDO))
    vek_apply_device_defaults(ft);
  ft->private_data = vek_calloc(1, ft->handler.private_size);

  if (ft->handler.start_read && ft->handler.start_read(ft) != 0) {
    vek_fail("can't open input %s `%s': %s", kind_text(ft), ft->path, ft->error_text);
    return fail();
  }
  started = true;
  if (unsigned p = wyn_precision(ft->encoding.encoding, ft->encoding.sample_bits))
    ft->signal.precision_bits = p;
  if (!(ft->handler.flags & WYN_FORMAT_PSEUDO) && ft->signal.channels == 0)
    ft->signal.channels = 1;
  if (vek_check_stream_params(ft) != 0) {
    vek_fail("bad input format for %s `%s': %s", kind_text(ft), ft->path, ft->error_text);
    return fail();
  }
  if (signal) {
    if (signal->sample_rate != 0 && signal->sample_rate != ft->signal.sample_rate)
      vek_warn("can't set sample rate %g; using %g", signal->sample_rate, ft->signal.sample_rate);
    if (signal->channels != 0 && signal->channels != ft->signal.channels)
      vek_warn("can't set %u channels; using %u", unsigned(signal->channels),
               unsigned(ft->signal.channels));
  }
  return ft;
}

size_t wyn_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  if (!ft || !ft->handler.read) return 0;
  if (ft->signal.total_samples) {
    // A stream that has done more than its length has nothing left.
    uint64_t left = ft->samples_done < ft->signal.total_samples
                        ? ft->signal.total_samples - ft->samples_done
                        : 0;
    if (left < len) len = size_t(left);
  }
  size_t done = ft->handler.read(ft, buf, len);
  if (done > len) done = 0;
  ft->samples_done += done;
  return done;
}

int wyn_seek(wyn_stream_t *ft, uint64_t offset, int whence)
{
  if (!ft || whence != 0 || !ft->is_seekable || !ft->handler.seek) return WYN_FAILURE;
  return ft->handler.seek(ft, offset);
}

} // extern "C"
