// Opening streams for writing with output negotiation, writing, and closing
// any stream.
#include "core/stream_i.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens output streams, fits the requested signal and encoding to what the format handler can
// write, passes samples to that handler, and closes streams of either direction. wyn_open_write
// picks the handler, opens the file, negotiates and then starts the writer, in that order, because
// negotiation reads the handler's lists and the writer starts from the settled values. While a new
// file or a replacement is not yet final, output_file_t records what a failed open has to remove.
// wyn_write adds up samples_done, which closing compares with the stated length to decide whether
// the header is written again.
#define VEK_SOURCE "..\\src\\formats.c"

namespace {

// One group of a handler's write_encodings list.
struct group_t {
  wyn_encoding_t encoding;
  uint32_t const *sizes; // 0-terminated
};

// Calls fn(group) for every group; stops early when fn returns true.
template <class Fn>
bool for_each_group(uint32_t const *list, Fn fn)
{
  // The list is a run of groups, each an encoding followed by its sizes and a 0, with one more 0
  // after the last group. {A, 16, 24, 0, B, 0, 0} yields A with sizes 16 and 24, then B with no
  // sizes.
  if (!list) return false;
  while (*list) {
    // Braced initializers are evaluated left to right, so the encoding is read and stepped over
    // before list is stored as the start of the sizes. Parentheses would not promise that order.
    group_t g{wyn_encoding_t(*list++), list};
    while (*list) ++list;
    ++list;
    if (fn(g)) return true;
  }
  return false;
}

// Returns the first group for the encoding if it is listed twice. When it is not listed, *out is
// left untouched, so callers must test the result before using it.
bool find_group(uint32_t const *list, wyn_encoding_t e, group_t *out)
{
  return for_each_group(list, [&](group_t const &g) {
    if (g.encoding != e) return false;
    *out = g;
    return true;
  });
}

// A size of 0 never matches, since 0 ends the list; callers treat "no size given" separately.
bool lists_size(group_t const &g, uint32_t size)
{
  for (uint32_t const *s = g.sizes; *s; ++s)
    if (*s == size) return true;
  return false;
}

char const *encoding_description(wyn_encoding_t e)
{
  // The encoding may come straight from the caller, so it is bounded before it indexes the table;
  // the unsigned cast also turns negative values into out-of-range ones.
  return unsigned(e) < WYN_ENCODINGS ? wyn_get_encodings_info()[e].description : "";
}

bool is_lossless(wyn_encoding_t e)
{
  return unsigned(e) < WYN_ENCODINGS &&
         !(wyn_get_encodings_info()[e].flags & (WYN_LOSSY1 | WYN_LOSSY2));
}

// Picks among (encoding, size) candidates: the smallest size whose precision
// reaches the target, else the highest precision below it; invalid pairs
// (precision 0) never qualify. The first candidate wins ties.
struct chooser_t {
  // Precision in bits to reach. A target of 0 is met by any valid pair, so the smallest size then
  // wins.
  unsigned target;
  bool found_above = false, found_below = false;
  wyn_encoding_t enc_above{}, enc_below{};
  uint32_t size_above = 0, size_below = 0;
  unsigned prec_below = 0;

  void offer(wyn_encoding_t e, uint32_t size)
  {
    unsigned p = wyn_precision(e, size);
    if (!p) return;
    if (p >= target) {
      // With target 20 and sizes 16, 24 and 32 giving precisions of the same number, 16 is kept as
      // the best below, 24 as the first above, and 32 is passed over because it is not smaller
      // than 24.
      if (!found_above || size < size_above) {
        found_above = true;
        enc_above = e;
        size_above = size;
      }
    } else if (!found_below || p > prec_below) {
      found_below = true;
      enc_below = e;
      size_below = size;
      prec_below = p;
    }
  }
  // Leaves both outputs untouched when it returns false, so callers can preset them with a
  // fallback value.
  bool take(wyn_encoding_t *e, uint32_t *size, bool allow_below) const
  {
    if (found_above) {
      *e = enc_above;
      *size = size_above;
      return true;
    }
    if (allow_below && found_below) {
      *e = enc_below;
      *size = size_below;
      return true;
    }
    return false;
  }
};

bool is_existing_regular(char const *path, struct stat *st)
{
  return stat(path, st) == 0 && S_ISREG(st->st_mode);
}

// How the output file was opened, so that a failed open can undo it.
struct output_file_t {
  std::string created;     // a new file this call made: removed on failure
  std::string temporary;   // a replacement beside an existing file
  std::string replaces;    // ... renamed over this one on success
};

// Opens an existing regular file's replacement beside it, so that the old
// content survives until the new header has been written and checked.
FILE *open_replacement(char const *path, struct stat const &st, output_file_t *out)
{
  // Symbolic links are resolved first, so the later rename replaces the file a link points to and
  // not the link itself. It also puts the temporary in the target's own directory, which keeps the
  // rename within one file system.
  char *real = realpath(path, nullptr);
  if (!real) return nullptr;
  std::string target(real);
  std::free(real);
  std::string tmpl = target + ".wyn-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  (void)fchmod(fd, st.st_mode & 07777);
  FILE *f = fdopen(fd, "w+b");
  // Until fdopen succeeds the descriptor and the file belong to this function. The output record
  // is not filled yet, so undo_output could not remove the temporary.
  if (!f) {
    close(fd);
    unlink(tmpl.c_str());
    return nullptr;
  }
  out->temporary = tmpl;
  out->replaces = target;
  return f;
}

FILE *open_output(char const *path, output_file_t *out)
{
  struct stat st;
  if (stat(path, &st) != 0 && errno == ENOENT) {
    // 'x': only a file made here is removed again on failure.
    if (FILE *f = std::fopen(path, "w+bxe")) {
      out->created = path;
      return f;
    }
    // EEXIST means that another process made the file after the stat. It is then opened in place
    // below without being recorded, so a later failure does not delete a file this call did not
    // create.
    if (errno != EEXIST) return nullptr;
  } else if (S_ISREG(st.st_mode)) {
    if (FILE *f = open_replacement(path, st, out)) return f;
    // A directory that takes no new files: write in place as before.
  }
  return std::fopen(path, "w+be");
}

void undo_output(output_file_t const &out)
{
  if (!out.temporary.empty()) unlink(out.temporary.c_str());
  if (!out.created.empty()) unlink(out.created.c_str());
}

// Whether a writer that names the channel counts it writes (the three
// channel flags) writes this count; one that names none writes any.
bool writes_channels(uint32_t flags, unsigned channels)
{
  if (!(flags & (WYN_FORMAT_MONO | WYN_FORMAT_STEREO | WYN_FORMAT_QUAD))) return true;
  return (channels == 1 && (flags & WYN_FORMAT_MONO)) ||
         (channels == 2 && (flags & WYN_FORMAT_STEREO)) ||
         (channels == 4 && (flags & WYN_FORMAT_QUAD));
}

// Total counts samples over all channels, so it scales with both rate and channel count: 88200
// samples at 44100 Hz stereo become 48000 at 48000 Hz mono. The added 0.5 rounds to nearest. Both
// from_rate and from_ch must be nonzero, which the caller checks.
uint64_t rescale_length(uint64_t total, double from_rate, double to_rate, unsigned from_ch,
                        unsigned to_ch)
{
  if (total == WYN_LENGTH_UNKNOWN || total == WYN_LENGTH_IGNORE) return total;
  double v = double(total) * to_rate / from_rate * to_ch / from_ch + 0.5;
  // Converting NaN or a negative double to an unsigned integer is undefined, so these become 0
  // here. The next test does the same for values too large for 64 bits.
  if (std::isnan(v) || v < 1) return 0;
  // Never lands on a reserved value.
  if (v >= 18446744073709549568.0) return WYN_LENGTH_IGNORE - 1;
  return uint64_t(v);
}

} // namespace

extern "C" {

// Settles rate, channels and encoding in ft in turn, warning when a listed limit overrides a
// stated value. The encoding is sought in four steps, each running only if the ones before left it
// unknown: the one asked for, the first that has the size asked for, the best lossless one, then
// the best of all.
void vek_negotiate_output(wyn_stream_t *ft)
{
  wyn_format_handler_t const &h = ft->handler;
  char const *name = h.names && h.names[0] ? h.names[0] : "";
  wyn_signal_info_t &s = ft->signal;

  if (double const *rates = h.write_rates; rates && rates[0]) {
    double wanted = s.sample_rate;
    if (wanted == 0) {
      s.sample_rate = rates[0];
    } else {
      bool listed = false;
      double above = 0, largest = rates[0];
      for (double const *r = rates; *r; ++r) {
        if (*r == wanted) listed = true;
        // Tracks the nearest listed rate above the wanted one, whatever the list order. For rates
        // 8000, 16000 and 44100, a wish for 22050 gives 44100, while 48000 has nothing above it
        // and falls back to the largest, 44100.
        if (*r > wanted && (above == 0 || *r < above)) above = *r;
        if (*r > largest) largest = *r;
      }
      if (!listed) {
        s.sample_rate = above != 0 ? above : largest;
        vek_warn("%s can't encode at %gHz; using %gHz", name, wanted, s.sample_rate);
      }
    }
  } else if (s.sample_rate == 0) {
    s.sample_rate = 48000;
  }

  uint32_t f = h.flags;
  // The replacement count prefers stereo for mono and quad, and quad for stereo, before the last
  // remaining choice. Here a count of 0 stays 0, so the writer has to set one when it starts or
  // the open is refused.
  if (f & (WYN_FORMAT_MONO | WYN_FORMAT_STEREO | WYN_FORMAT_QUAD)) {
    if (s.channels == 1 && !(f & WYN_FORMAT_MONO)) {
      s.channels = (f & WYN_FORMAT_STEREO) ? 2 : 4;
      vek_warn("%s can't encode mono; setting channels to %u", name, unsigned(s.channels));
    } else if (s.channels == 2 && !(f & WYN_FORMAT_STEREO)) {
      s.channels = (f & WYN_FORMAT_QUAD) ? 4 : 1;
      vek_warn("%s can't encode stereo; setting channels to %u", name, unsigned(s.channels));
    } else if (s.channels == 4 && !(f & WYN_FORMAT_QUAD)) {
      s.channels = (f & WYN_FORMAT_STEREO) ? 2 : 1;
      vek_warn("%s can't encode quad; setting channels to %u", name, unsigned(s.channels));
    }
  } else if (s.channels == 0) {
    s.channels = 1;
  }

  uint32_t const *list = h.write_encodings;
  if (!list) return;
  wyn_encoding_info_t &e = ft->encoding;
  unsigned target = s.precision_bits;

  if (e.encoding != WYN_ENCODING_UNKNOWN) {
    group_t g;
    if (!find_group(list, e.encoding, &g)) {
      vek_warn("%s can't encode %s", name, encoding_description(e.encoding));
      // Only the encoding is dropped. A stated sample size survives, so the next step can still
      // look for another encoding that has it.
      e.encoding = WYN_ENCODING_UNKNOWN;
    } else {
      chooser_t c{target};
      for (uint32_t const *sz = g.sizes; *sz; ++sz) c.offer(g.encoding, *sz);
      wyn_encoding_t unused;
      uint32_t chosen = 0;
      // A named encoding is kept even when none of its sizes reaches the target, hence the
      // permission to go below. The result stays 0 if no size gives a precision.
      c.take(&unused, &chosen, true);
      if (e.sample_bits && !lists_size(g, e.sample_bits)) {
        vek_warn("%s can't encode %s to %u-bit", name, encoding_description(e.encoding),
                 unsigned(e.sample_bits));
        e.sample_bits = chosen;
      } else if (!e.sample_bits) {
        e.sample_bits = chosen;
      }
    }
  }
  if (e.encoding == WYN_ENCODING_UNKNOWN && e.sample_bits) {
    group_t g;
    bool found = for_each_group(list, [&](group_t const &candidate) {
      if (!lists_size(candidate, e.sample_bits)) return false;
      g = candidate;
      return true;
    });
    if (found) {
      e.encoding = g.encoding;
    } else {
      vek_warn("%s can't encode to %u-bit", name, unsigned(e.sample_bits));
      e.sample_bits = 0;
    }
  }
  if (e.encoding == WYN_ENCODING_UNKNOWN) {
    chooser_t c{target};
    for_each_group(list, [&](group_t const &g) {
      if (is_lossless(g.encoding))
        for (uint32_t const *sz = g.sizes; *sz; ++sz) c.offer(g.encoding, *sz);
      return false;
    });
    uint32_t size = 0;
    // A lossless encoding is accepted only if it reaches the target. With target 24 and nothing
    // lossless beyond 16 bits, this step declines and the next one weighs lossy encodings too.
    if (c.take(&e.encoding, &size, false)) e.sample_bits = size;
  }
  if (e.encoding == WYN_ENCODING_UNKNOWN) {
    chooser_t c{target};
    for_each_group(list, [&](group_t const &g) {
      uint32_t const *sz = g.sizes;
      for (; *sz; ++sz) c.offer(g.encoding, *sz);
      // Encodings listed without sizes would otherwise never be offered; wyn_precision decides
      // whether size 0 is a valid pair for them.
      c.offer(g.encoding, 0);
      return false;
    });
    uint32_t size = 0;
    if (c.take(&e.encoding, &size, true)) e.sample_bits = size;
  }
  s.precision_bits = wyn_precision(e.encoding, e.sample_bits);
}

// A null chosen_type makes this a silent probe: failures return null without an error being set.
// Otherwise it receives the given type or the path's extension, and wyn_open_write duplicates that
// string for the stream.
wyn_format_handler_t const *wyn_write_handler(char const *path, char const *type,
                                              char const **chosen_type)
{
  bool talk = chosen_type != nullptr;
  auto writable = [](wyn_format_handler_t const *h) { return h->start_write || h->write; };
  if (type) {
    wyn_format_handler_t const *h = wyn_find_format(type, wyn_false);
    if (!h) {
      if (talk) vek_fail("no handler for given file type `%s'", type);
      return nullptr;
    }
    if (!writable(h)) {
      if (talk) vek_fail("file type `%s' isn't writable", type);
      return nullptr;
    }
    if (chosen_type) *chosen_type = type;
    return h;
  }
  if (!path) return nullptr;
  char const *ext = vek_find_file_extension(path);
  if (!ext) {
    if (talk) vek_fail("can't determine type of `%s'", path);
    return nullptr;
  }
  wyn_format_handler_t const *h = wyn_find_format(ext, wyn_true);
  if (!h) {
    if (talk) vek_fail("no handler for file extension `%s'", ext);
    return nullptr;
  }
  if (!writable(h)) {
    if (talk) vek_fail("file type `%s' isn't writable", ext);
    return nullptr;
  }
  if (chosen_type) *chosen_type = ext;
  return h;
}

wyn_bool_t wyn_format_supports_encoding(char const *path, char const *type,
                                        wyn_encoding_info_t const *encoding)
{
  if (!encoding) return wyn_false;
  bool from_extension = !type;
  char const *t = type ? type : (path ? vek_find_file_extension(path) : nullptr);
  if (!t) return wyn_false;
  wyn_format_handler_t const *h = wyn_find_format(t, wyn_bool_t(from_extension));
  if (!h || !h->write_encodings || !h->write_encodings[0]) return wyn_false;
  group_t g;
  if (!find_group(h->write_encodings, encoding->encoding, &g)) return wyn_false;
  // An encoding without sizes is supported only when no size is stated; one with sizes needs a
  // stated size from its list. With sizes 16 and 24, asking for 0 or 20 is refused.
  if (!g.sizes[0]) return wyn_bool_t(encoding->sample_bits == 0);
  return wyn_bool_t(encoding->sample_bits != 0 && lists_size(g, encoding->sample_bits));
}

wyn_stream_t *wyn_open_write(char const *path, wyn_signal_info_t const *signal,
                             wyn_encoding_info_t const *encoding, char const *type,
                             wyn_out_of_band_t const *oob,
                             wyn_overwrite_permitted_fn overwrite_permitted)
{
  auto *ft = static_cast<wyn_stream_t *>(vek_calloc(1, sizeof(wyn_stream_t)));
  output_file_t out;
  // Closes the file before unlinking it and leaves stdout open. It serves failures up to and
  // including start_write, where stop_write must not run.
  auto fail = [&]() -> wyn_stream_t * {
    if (ft->file && ft->file != stdout) std::fclose(ft->file);
    ft->file = nullptr;
    undo_output(out);
    vek_free_stream(ft);
    return nullptr;
  };
  if (!path || !signal) {
    vek_fail("must specify file name and signal parameters to write file");
    return fail();
  }
  char const *chosen = nullptr;
  wyn_format_handler_t const *handler = wyn_write_handler(path, type, &chosen);
  if (!handler) return fail();
  ft->handler = *handler;

  if (!(handler->flags & WYN_FORMAT_OWN_IO)) {
    wyn_globals_t *g = wyn_get_globals();
    size_t buffer = g->buffer_size;
    if (!std::strcmp(path, "-")) {
      if (g->stdout_user) {
        vek_fail("`-' (stdout) already in use by `%s'", g->stdout_user);
        return fail();
      }
      g->stdout_user = "audio output";
      ft->file = stdout;
    } else {
      struct stat st;
      // The callback is asked only about an existing regular file, before anything is opened;
      // without a callback, overwriting is permitted.
      if (overwrite_permitted && is_existing_regular(path, &st) && !overwrite_permitted(path)) {
        vek_fail("permission to overwrite `%s' denied", path);
        return fail();
      }
      ft->file = open_output(path, &out);
      if (!ft->file) {
        int e = errno;
        vek_fail("can't open output file `%s': %s", path, std::strerror(e));
        return fail();
      }
    }
    if (!vek_set_stream_buffer(ft->file, buffer)) {
      vek_fail("Can't set write buffer");
      return fail();
    }
    ft->is_seekable = vek_is_regular_file(ft);
  }

  ft->type_name = vek_strdup(chosen);
  ft->path = vek_strdup(path);
  ft->mode = 'w';
  ft->signal = *signal;
  if (encoding)
    ft->encoding = *encoding;
  else
    wyn_init_encodinginfo(&ft->encoding);
  vek_resolve_byte_order(ft);
  if (oob) {
    ft->out_of_band = *oob;
    ft->out_of_band.comments = wyn_copy_comments(oob->comments);
  }
  vek_negotiate_output(ft);
  // Rescales against the caller's values, as ft->signal already holds the negotiated ones. A rate
  // or channel count of 0 would be a divisor, so the length then stays as given.
  if (signal->sample_rate != 0 && signal->channels != 0)
    ft->signal.total_samples =
        rescale_length(ft->signal.total_samples, signal->sample_rate, ft->signal.sample_rate,
                       signal->channels, ft->signal.channels);
  if ((handler->flags & WYN_FORMAT_REWRITES_HEADER) && vek_strcasecmp(chosen, "wyn") &&
      ft->signal.total_samples == 0 && !ft->is_seekable)
    vek_warn("can't seek in output file `%s'; length in file header will be unspecified", path);
  ft->private_data = vek_calloc(1, handler->private_size);

  if (ft->handler.start_write && ft->handler.start_write(ft) != 0) {
    vek_fail("can't open output file `%s': %s", path, ft->error_text);
    return fail();
  }
  // Past this point the writer has started: a refusal lets it release what
  // it holds before the stream goes.
  auto fail_started = [&]() -> wyn_stream_t * {
    if (ft->handler.stop_write) (void)ft->handler.stop_write(ft);
    return fail();
  };
  // Negotiation leaves counts other than 1, 2 and 4 as asked, and a writer
  // may set its own count when it starts. A count its flags leave out would
  // go under a header that states another, and the file would read back as
  // other audio: refused.
  if (!writes_channels(handler->flags, ft->signal.channels)) {
    vek_fail("can't open output file `%s': %s can't encode %u channels", path,
             handler->names && handler->names[0] ? handler->names[0] : "", ft->signal.channels);
    return fail_started();
  }
  if (vek_check_stream_params(ft) != 0) {
    vek_fail("bad format for output file `%s': %s", path, ft->error_text);
    return fail_started();
  }
  // Comes last among the checks, so a refused open leaves the old file intact. The open FILE
  // follows the renamed file, and later writes go to it under its final name.
  if (!out.temporary.empty() && std::rename(out.temporary.c_str(), out.replaces.c_str()) != 0) {
    int e = errno;
    vek_fail("can't open output file `%s': %s", path, std::strerror(e));
    return fail_started();
  }
  if (handler->flags & WYN_FORMAT_DEVICE) {
    if (signal->sample_rate != 0 && signal->sample_rate != ft->signal.sample_rate)
      vek_report("can't set sample rate %g; using %g", signal->sample_rate,
                 ft->signal.sample_rate);
    if (signal->channels != 0 && signal->channels != ft->signal.channels)
      vek_report("can't set %u channels; using %u", unsigned(signal->channels),
                 unsigned(ft->signal.channels));
  }
  return ft;
}

size_t wyn_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  if (!ft || !ft->handler.write) return 0;
  size_t done = ft->handler.write(ft, buf, len);
  // Counts what the handler reports as written, not what was asked, so a short write still leaves
  // a true length for the header.
  ft->samples_done += done;
  return done;
}

int vek_finish_write(wyn_stream_t *ft)
{
  wyn_format_handler_t const &h = ft->handler;
  if (!(h.flags & WYN_FORMAT_REWRITES_HEADER)) return h.stop_write ? h.stop_write(ft) : 0;
  // A header that already states the length written stays as it is; an
  // unseekable output keeps the header it started with.
  if (ft->samples_done == ft->signal.total_samples || !ft->is_seekable) return 0;
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0) return WYN_FAILURE; // the header keeps a wrong length
  // Runs at offset 0. A handler without stop_write has start_write called a second time on the
  // same stream, so its start_write must bear being repeated.
  return h.stop_write ? h.stop_write(ft) : h.start_write ? h.start_write(ft) : 0;
}

// The stream is gone after this call whatever the result, except for null. The handler finishes
// first because it may still write; its own failure code takes precedence over a later flush or
// close error.
int wyn_close(wyn_stream_t *ft)
{
  if (!ft) return WYN_FAILURE;
  int result = 0;
  if (ft->mode == 'r') {
    if (ft->handler.stop_read) result = ft->handler.stop_read(ft);
  } else {
    result = vek_finish_write(ft);
  }
  if (ft->mode == 'w' && ft->file) {
    // The last buffered bytes are written here: a failure must reach the host.
    bool ok = std::fflush(ft->file) == 0;
    // Saved at once because fclose can change errno. The error from fclose is taken only if the
    // flush succeeded, so the first failure is the one reported.
    int e = errno;
    if (ft->file != stdout) {
      if (std::fclose(ft->file) != 0 && ok) {
        ok = false;
        e = errno;
      }
      ft->file = nullptr;
    }
    if (!ok) {
      vek_fail("error writing output file `%s': %s", ft->path ? ft->path : "", std::strerror(e));
      if (result == 0) result = WYN_FAILURE;
    }
  }
  vek_free_stream(ft);
  return result;
}

} // extern "C"
