// Streams for the format suites, the robustness sweep and the fuzz seeds: a
// stream record bound straight to a handler's slots, files that fail, fixture
// bytes, whole streams written and read through the library, the fixtures of
// the sweep, and the independent tools. Header-only; the fuzz build uses what
// needs no test support library (the fixtures and the byte builder).
#pragma once

#include "core/stream_i.h"
#include "signals.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace wyntest
{

// ---------------------------------------------------------------- handler slots

class HandlerStream
{
public:
  // mode 'r' or 'w'. seekable false makes the file behave as a pipe.
  HandlerStream(wyn_format_handler_t const *handler, std::string const &path, char mode,
                bool seekable = true)
  {
    s_.path = vek_strdup(path.c_str());
    s_.mode = mode;
    s_.file = std::fopen(path.c_str(), mode == 'r' ? "rb" : "w+b");
    s_.is_seekable = seekable ? wyn_true : wyn_false;
    s_.io_kind = seekable ? WYN_IO_FILE : WYN_IO_PIPE;
    s_.handler = *handler;
    wyn_init_encodinginfo(&s_.encoding);
    bool const big =
        (handler->flags & WYN_FORMAT_HAS_BYTE_ORDER) && (handler->flags & WYN_FORMAT_BIG_ENDIAN);
    s_.encoding.byte_order_swap = big ? WYN_OPTION_YES : WYN_OPTION_NO;
    s_.encoding.nibble_swap = WYN_OPTION_NO;
    s_.encoding.bit_reverse = WYN_OPTION_NO;
    if (handler->private_size) s_.private_data = vek_calloc(1, handler->private_size);
  }
  ~HandlerStream()
  {
    if (s_.file) std::fclose(s_.file);
    wyn_delete_comments(&s_.out_of_band.comments);
    if (s_.private_data) vek_realloc(s_.private_data, 0);
    if (s_.path) vek_realloc(s_.path, 0);
  }
  HandlerStream(HandlerStream const &) = delete;
  HandlerStream &operator=(HandlerStream const &) = delete;

  wyn_stream_t *get() { return &s_; }
  // Puts another file in place of the one opened on the path; it is closed
  // with the stream.
  void use_file(FILE *file)
  {
    if (s_.file) std::fclose(s_.file);
    s_.file = file;
  }
  wyn_stream_t *operator->() { return &s_; }

  int start_read() { return s_.handler.start_read(&s_); }
  std::vector<wyn_sample_t> read_rest()
  {
    std::vector<wyn_sample_t> out;
    wyn_sample_t buf[1000];
    for (;;) {
      size_t n = sizeof buf / sizeof buf[0];
      if (s_.signal.total_samples && s_.signal.total_samples != WYN_LENGTH_UNKNOWN) {
        uint64_t const left = s_.signal.total_samples - out.size();
        if (left < n) n = static_cast<size_t>(left);
      }
      if (n == 0) break;
      size_t const got = s_.handler.read(&s_, buf, n);
      out.insert(out.end(), buf, buf + got);
      s_.samples_done += got;
      if (got < n) break;
    }
    return out;
  }

  // After start_read: every sample, read `step` at a time until a read gives
  // none (reads that end inside a codec's unit must lose nothing).
  std::vector<wyn_sample_t> read_in_steps(size_t step)
  {
    std::vector<wyn_sample_t> out, buf(step);
    size_t n;
    while ((n = s_.handler.read(&s_, buf.data(), step)) > 0)
      out.insert(out.end(), buf.begin(), buf.begin() + long(n));
    return out;
  }

  // Sets the output description, then writes the header.
  int start_write(double rate, unsigned channels, wyn_encoding_t encoding, unsigned bits,
                  uint64_t length = 0)
  {
    s_.signal.sample_rate = rate;
    s_.signal.channels = channels;
    s_.signal.precision_bits = bits;
    s_.signal.total_samples = length;
    s_.encoding.encoding = encoding;
    s_.encoding.sample_bits = bits;
    return s_.handler.start_write(&s_);
  }
  size_t write(std::vector<wyn_sample_t> const &samples)
  {
    size_t const n = s_.handler.write(&s_, samples.data(), samples.size());
    s_.samples_done += n;
    return n;
  }
  // Finishes the write as closing does (the same internal step), then
  // flushes the file so that its bytes can be read; the file stays open.
  int finish_write()
  {
    int const rc = vek_finish_write(&s_);
    std::fflush(s_.file);
    return rc;
  }

private:
  wyn_stream_t s_{};
};

// A file in memory that fails writes the way a full disk or a damaged medium
// does: a write that would end past `limit` bytes, or that starts below
// `protect_below`, stores nothing and fails. Unbuffered, so that the handler
// sees each failure at once. Both bounds may be changed while it is open.
struct FailingFile {
  std::vector<unsigned char> data;
  size_t pos = 0;
  size_t limit = SIZE_MAX;
  size_t protect_below = 0;

  // The FILE is closed by whoever owns it (a HandlerStream); this object
  // must outlive it.
  FILE *open()
  {
    cookie_io_functions_t io = {
        [](void *c, char *buf, size_t n) -> ssize_t {
          auto *f = static_cast<FailingFile *>(c);
          size_t const k = f->pos < f->data.size() ? std::min(n, f->data.size() - f->pos) : 0;
          std::copy_n(f->data.begin() + long(f->pos), k, buf);
          f->pos += k;
          return ssize_t(k);
        },
        [](void *c, char const *buf, size_t n) -> ssize_t {
          auto *f = static_cast<FailingFile *>(c);
          if (f->pos < f->protect_below || f->pos + n > f->limit) {
            errno = ENOSPC;
            return 0; // a cookie's write reports an error as 0 bytes
          }
          if (f->data.size() < f->pos + n) f->data.resize(f->pos + n);
          std::copy_n(buf, n, f->data.begin() + long(f->pos));
          f->pos += n;
          return ssize_t(n);
        },
        [](void *c, off64_t *offset, int whence) -> int {
          auto *f = static_cast<FailingFile *>(c);
          off64_t const base = whence == SEEK_SET   ? 0
                               : whence == SEEK_CUR ? off64_t(f->pos)
                                                    : off64_t(f->data.size());
          if (base + *offset < 0) return -1;
          f->pos = size_t(base + *offset);
          *offset = off64_t(f->pos);
          return 0;
        },
        nullptr};
    FILE *file = fopencookie(this, "w+", io);
    if (file) setvbuf(file, nullptr, _IONBF, 0);
    return file;
  }
};

// What a handler's start_read made of a file, and the samples it then gave.
struct HeaderRead {
  int rc = 0;
  std::string error;
  int error_code = 0;
  unsigned channels = 0, bits = 0;
  double rate = 0;
  wyn_encoding_t encoding{};
  uint64_t length = 0;
  wyn_option_t byte_order_swap{};
  bool can_read = false;
  bool can_seek = false;
  std::vector<wyn_sample_t> samples;
  std::vector<std::string> comments;
  wyn_out_of_band_t oob{}; // loops and instrument; comments are in `comments`
};

// setup, when given, adjusts the stream before start_read; the read ends
// with stop_read, as closing does.
inline HeaderRead read_with(wyn_format_handler_t const *handler, std::string const &path,
                            bool seekable = true, void (*setup)(wyn_stream_t *) = nullptr)
{
  HandlerStream s(handler, path, 'r', seekable);
  if (setup) setup(s.get());
  HeaderRead r;
  r.rc = s.start_read();
  r.error = s->error_text;
  r.error_code = s->error_code;
  r.channels = s->signal.channels;
  r.bits = s->encoding.sample_bits;
  r.rate = s->signal.sample_rate;
  r.encoding = s->encoding.encoding;
  r.length = s->signal.total_samples;
  r.byte_order_swap = s->encoding.byte_order_swap;
  r.can_read = s->handler.read != nullptr;
  r.can_seek = s->handler.seek != nullptr;
  for (char **c = s->out_of_band.comments; c && *c; ++c) r.comments.push_back(*c);
  r.oob = s->out_of_band;
  r.oob.comments = nullptr;
  if (r.rc == 0 && r.can_read) r.samples = s.read_rest();
  if (r.rc == 0 && s->handler.stop_read) s->handler.stop_read(s.get());
  return r;
}

inline HeaderRead read_bytes_with(wyn_format_handler_t const *handler, TempDir const &dir,
                                  std::vector<unsigned char> const &bytes, bool seekable = true)
{
  std::string const path = dir.path("fixture.bin");
  write_file(path, bytes);
  return read_with(handler, path, seekable);
}

// Writes the samples through a handler's slots as closing would: 0, or the
// first failing step's result. byte_order_swap NO/YES picks little/big endian.
inline int write_with(wyn_format_handler_t const *handler, std::string const &path,
                      std::vector<wyn_sample_t> const &samples, double rate, unsigned channels,
                      wyn_encoding_t encoding, unsigned bits, uint64_t length = 0,
                      wyn_option_t byte_order_swap = WYN_OPTION_DEFAULT)
{
  HandlerStream w(handler, path, 'w');
  if (byte_order_swap != WYN_OPTION_DEFAULT) w->encoding.byte_order_swap = byte_order_swap;
  if (int rc = w.start_write(rate, channels, encoding, bits, length)) return rc;
  if (w.write(samples) != samples.size()) return -1;
  return w.finish_write();
}

// Builds fixture bytes field by field.
struct Bytes {
  std::vector<unsigned char> v;
  // Byte by byte: a range insert into an empty vector draws a false
  // overflow warning from some compilers.
  Bytes &chars(char const *s, size_t n)
  {
    for (size_t i = 0; i < n; ++i) u8(static_cast<unsigned char>(s[i]));
    return *this;
  }
  Bytes &id(char const *four) { return chars(four, 4); }
  Bytes &u8(unsigned x)
  {
    v.push_back(static_cast<unsigned char>(x));
    return *this;
  }
  Bytes &be16(unsigned x) { return u8(x >> 8).u8(x); }
  Bytes &be32(uint32_t x) { return be16(x >> 16).be16(x & 0xFFFF); }
  Bytes &le16(unsigned x) { return u8(x).u8(x >> 8); }
  Bytes &le32(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
  Bytes &raw(std::vector<unsigned char> const &b)
  {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  Bytes &text(std::string const &t)
  {
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
  Bytes &fill(size_t n, unsigned char b)
  {
    v.insert(v.end(), n, b);
    return *this;
  }
  Bytes &zeros(size_t n) { return fill(n, 0); }
};

inline uint32_t be32_at(std::vector<unsigned char> const &v, size_t at)
{
  return uint32_t{v[at]} << 24 | uint32_t{v[at + 1]} << 16 | uint32_t{v[at + 2]} << 8 | v[at + 3];
}

inline unsigned be16_at(std::vector<unsigned char> const &v, size_t at)
{
  return unsigned(v[at]) << 8 | v[at + 1];
}
inline unsigned le16_at(std::vector<unsigned char> const &v, size_t at)
{
  return unsigned(v[at + 1]) << 8 | v[at];
}
inline uint32_t le32_at(std::vector<unsigned char> const &v, size_t at)
{
  return uint32_t(le16_at(v, at + 2)) << 16 | le16_at(v, at);
}

// A malformed file of a type and the stream error its handler's start_read
// must give (nullptr: a failed read that sets no message of its own); the
// rows of bad_headers.h.
struct BadHeader {
  char const *type;
  char const *name;
  std::vector<unsigned char> bytes;
  char const *error;
  int code = 0; // the stream's error code too, when not 0
};

// ---------------------------------------------------------------- through the library

// Through the library's open functions: every sample of a file.
struct ReadResult {
  bool opened = false;
  wyn_signal_info_t signal{};
  wyn_encoding_info_t encoding{};
  std::vector<wyn_sample_t> samples;
  uint64_t loop_start = 0, loop_length = 0;
};

inline ReadResult read_stream(std::string const &path, wyn_signal_info_t const *want = nullptr,
                              char const *type = nullptr)
{
  ReadResult r;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), want, nullptr, type);
  if (!ft) return r;
  r.opened = true;
  r.signal = ft->signal;
  r.encoding = ft->encoding;
  r.loop_start = ft->out_of_band.loops[0].start;
  r.loop_length = ft->out_of_band.loops[0].length;
  std::vector<wyn_sample_t> buf(4096);
  for (;;) {
    size_t n = wyn_read(ft, buf.data(), buf.size());
    if (n == 0) break;
    r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + long(n));
  }
  wyn_close(ft);
  return r;
}

// Writes the samples; length 0 leaves the length undeclared.
inline bool write_all(std::string const &path, wyn_encoding_t e, unsigned bits, unsigned chans,
                      double rate, std::vector<wyn_sample_t> const &s, uint64_t length,
                      char const *type = "wav", bool rifx = false, int *close_result = nullptr)
{
  wyn_signal_info_t sig{};
  sig.sample_rate = rate;
  sig.channels = chans;
  sig.precision_bits = 0;
  sig.total_samples = length;
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = e;
  enc.sample_bits = bits;
  if (rifx) enc.byte_order_swap = WYN_OPTION_YES;
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
  if (!ft) return false;
  size_t done = 0;
  while (done < s.size()) {
    // Whole frames per call, as a chain hands them over.
    size_t n = std::min<size_t>(chans ? 1000 / chans * chans : 1000, s.size() - done);
    if (wyn_write(ft, s.data() + done, n) != n) break;
    done += n;
  }
  int rc = wyn_close(ft);
  if (close_result) *close_result = rc;
  return done == s.size();
}

inline wyn_signal_info_t signal_of(double rate, unsigned channels, unsigned precision,
                                   uint64_t total)
{
  wyn_signal_info_t s{};
  s.sample_rate = rate;
  s.channels = channels;
  s.precision_bits = precision;
  s.total_samples = total;
  return s;
}

inline wyn_encoding_info_t encoding_of(wyn_encoding_t e, unsigned bits,
                                       double compression = HUGE_VAL)
{
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = e;
  enc.sample_bits = bits;
  enc.compression = compression;
  return enc;
}

// Writes the samples through the library; true when every step succeeded.
inline bool write_stream(std::string const &path, char const *type, Samples const &s, double rate,
                         unsigned channels, wyn_encoding_info_t const &enc,
                         wyn_comments_t comments = nullptr, bool known_length = true)
{
  wyn_signal_info_t sig = signal_of(rate, channels, enc.sample_bits ? enc.sample_bits : 16,
                                    known_length ? s.size() : 0);
  wyn_out_of_band_t oob{};
  oob.comments = comments;
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &sig, &enc, type, &oob, nullptr);
  if (!ft) return false;
  bool ok = wyn_write(ft, s.data(), s.size()) == s.size();
  return wyn_close(ft) == 0 && ok;
}

// Raw signed little-endian PCM for the codec tools, written by the library.
inline bool write_raw(std::string const &path, Samples const &s, unsigned channels, unsigned bits,
                      double rate = 8000)
{
  static char const *const types[] = {nullptr, "s1", "s2", "s3", "s4"};
  return write_stream(path, types[bits / 8], s, rate, channels,
                      encoding_of(WYN_ENCODING_SIGNED_PCM, bits));
}

// Every sample left in an open stream, read `chunk` samples at a time.
inline Samples read_rest(wyn_stream_t *ft, size_t chunk = 1 << 16)
{
  Samples out, buf(chunk);
  for (;;) {
    size_t const n = wyn_read(ft, buf.data(), chunk);
    out.insert(out.end(), buf.begin(), buf.begin() + long(n));
    if (n == 0) break;
  }
  return out;
}

inline Samples read_samples(std::string const &path, char const *type = nullptr,
                            size_t chunk = 1 << 16)
{
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return {};
  Samples s = read_rest(ft, chunk);
  wyn_close(ft);
  return s;
}

// Signed 16-bit little-endian values of a raw file.
inline std::vector<int16_t> read_raw16(std::string const &path)
{
  std::vector<unsigned char> const b = read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
  return v;
}

inline std::string quote(std::string const &path)
{
  return "'" + path + "'";
}

// The independent converter: `options` are its encoding and endian flags;
// the file types follow the names' extensions. Its exit status.
inline int sndfile_convert(std::string const &options, std::string const &in,
                           std::string const &out)
{
  return run("sndfile-convert " + options + " " + quote(in) + " " + quote(out) +
             " >/dev/null 2>&1");
}

inline bool have(char const *tool)
{
  return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

// ---------------------------------------------------------------- sweep fixtures

struct Fixture {
  std::string name; // unique, usable as a file name stem
  std::string type; // the type name to read it with
  std::vector<unsigned char> bytes;
  // What the reader must be told when the file has no header (headerless
  // types); has_info false when the file describes itself.
  bool has_info = false;
  wyn_signal_info_t signal{};
  wyn_encoding_info_t encoding{};
  uint64_t samples = 0; // what was written, over all channels
};

// Writes frames of signal to path; true if the stream opened and closed cleanly.
inline bool write_one(std::string const &path, char const *type, double rate, unsigned channels,
                      wyn_encoding_t encoding, unsigned bits, size_t frames, uint64_t *written,
                      unsigned *used_channels)
{
  wyn_signal_info_t signal{};
  signal.sample_rate = rate;
  signal.channels = channels;
  signal.precision_bits = bits ? bits : 16;
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = encoding;
  enc.sample_bits = bits;
  std::remove(path.c_str());
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &signal, &enc, type, nullptr, nullptr);
  if (!ft) return false;
  std::vector<wyn_sample_t> const samples = two_tone(frames, ft->signal.channels);
  size_t const done = wyn_write(ft, samples.data(), samples.size());
  int const rc = wyn_close(ft);
  *written = done;
  *used_channels = unsigned(samples.size() / frames);
  return rc == WYN_OK && done == samples.size();
}

// Whether the file at path opens without being told its signal.
inline bool describes_itself(std::string const &path, char const *type)
{
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return false;
  wyn_close(ft);
  return true;
}

// One entry of a handler's write list: an encoding and a size (0: the
// encoding's own size).
struct WriteEncoding {
  wyn_encoding_t encoding;
  unsigned bits;
};

// What a handler lists for writing, in order; one entry of no encoding when
// it lists none.
inline std::vector<WriteEncoding> write_encodings(wyn_format_handler_t const *h)
{
  // Groups of the list: encoding, sizes..., 0; a group with no sizes means
  // the encoding's own size.
  std::vector<WriteEncoding> cases;
  if (uint32_t const *e = h->write_encodings) {
    while (*e) {
      auto const encoding = wyn_encoding_t(*e++);
      if (!*e) cases.push_back({encoding, 0});
      while (*e) cases.push_back({encoding, *e++});
      ++e;
    }
  }
  if (cases.empty()) cases.push_back({WYN_ENCODING_UNKNOWN, 0});
  return cases;
}

// The built-in handlers that write files (no devices, no pseudo types).
inline std::vector<wyn_format_handler_t const *> file_writers()
{
  std::vector<wyn_format_handler_t const *> out;
  for (wyn_format_table_entry_t *t = wyn_get_format_fns(); t->getter; ++t) {
    wyn_format_handler_t const *h = t->getter();
    if (!h || !h->start_write || !h->names || !h->names[0]) continue;
    if (h->flags & (WYN_FORMAT_DEVICE | WYN_FORMAT_PSEUDO)) continue;
    out.push_back(h);
  }
  return out;
}

// Round trips through every writable built-in format; work is a scratch
// directory. Formats that cannot take the signal in some encoding are skipped.
inline std::vector<Fixture> round_trip_fixtures(std::string const &work, size_t frames = 300)
{
  std::vector<Fixture> out;
  for (wyn_format_handler_t const *h : file_writers()) {
    std::string const type = h->names[0];
    double const rate = h->write_rates && h->write_rates[0] > 0 ? h->write_rates[0] : 8000;
    bool const mono_only =
        (h->flags & WYN_FORMAT_MONO) && !(h->flags & (WYN_FORMAT_STEREO | WYN_FORMAT_QUAD));
    unsigned const channels = mono_only ? 1 : 2;
    for (auto const &[encoding, bits] : write_encodings(h)) {
      std::string const stem =
          type + "-" + std::to_string(int(encoding)) + "-" + std::to_string(bits);
      // The pseudo-format of the sound-file library takes the file type it
      // writes from the extension.
      std::string const extension = type == "sndfile" ? "w64" : type;
      std::string const path = work + "/" + stem + "." + extension;
      uint64_t written = 0;
      unsigned used = channels;
      if (!write_one(path, type.c_str(), rate, channels, encoding, bits, frames, &written, &used) &&
          !write_one(path, type.c_str(), rate, 1, encoding, bits, frames, &written, &used))
        continue;
      Fixture f;
      f.name = stem;
      f.type = type;
      f.bytes = read_file(path);
      f.samples = written;
      if (!describes_itself(path, type.c_str())) {
        // Headerless: the reader needs what was written.
        f.has_info = true;
        f.signal.sample_rate = rate;
        f.signal.channels = used;
        wyn_init_encodinginfo(&f.encoding);
        f.encoding.encoding = encoding;
        f.encoding.sample_bits = bits;
        wyn_stream_t *ft = wyn_open_read(path.c_str(), &f.signal, &f.encoding, type.c_str());
        if (!ft) {
          std::remove(path.c_str());
          continue;
        }
        wyn_close(ft);
      }
      std::remove(path.c_str());
      if (!f.bytes.empty()) out.push_back(std::move(f));
    }
  }
  return out;
}

// What a host may ask for whatever the file says: channel counts beyond any
// handler's and odd rates (0: unspecified), with the encoding left to the
// file type. A reader must honour, override or refuse them, never let them
// size or index its own buffers.
struct CallerSignal {
  unsigned channels;
  double rate;
  wyn_encoding_t encoding = WYN_ENCODING_UNKNOWN; // with bits; unknown: the file's
  unsigned bits = 0;
};

inline constexpr CallerSignal caller_signals[] = {
    {0, 0},
    {1, 3},
    {2, 7999.5},
    {3, 11025},
    {5, 1},
    {8, 96001},
    {17, 44100.25},
    {300, 8000},
    {8, 0},
    {0, 192001},
    {1, 8000, WYN_ENCODING_SIGNED_PCM, 24},
    {2, 44100, WYN_ENCODING_ULAW, 8},
    {3, 11025, WYN_ENCODING_FLOAT_PCM, 64},
    {8, 22050, WYN_ENCODING_IMA_ADPCM, 4},
    {2, 8000, WYN_ENCODING_UNSIGNED_PCM, 3},
};

// Files no writer here makes: chunks out of the usual order, unknown chunks,
// odd sizes, extensible and compressed headers.
inline std::vector<Fixture> hand_made_fixtures()
{
  std::vector<Fixture> out;
  auto add = [&](char const *name, char const *type, Bytes const &p) {
    Fixture f;
    f.name = name;
    f.type = type;
    f.bytes = p.v;
    out.push_back(std::move(f));
  };
  {
    // WAV: a list chunk before fmt, an odd-sized unknown chunk, then data.
    Bytes p;
    p.id("RIFF").le32(4 + 8 + 12 + 8 + 3 + 1 + 8 + 16 + 8 + 32).id("WAVE");
    p.id("LIST").le32(12).id("INFO").id("ICMT").le32(0);
    p.id("junk").le32(3).fill(3, 0x55).u8(0);
    p.id("fmt ").le32(16).le16(1).le16(2).le32(8000).le32(32000).le16(4).le16(16);
    p.id("data").le32(32);
    for (int i = 0; i < 16; ++i) p.le16(unsigned(i * 4000 - 30000));
    add("wav-chunks", "wav", p);
  }
  {
    // WAV extensible with a channel mask.
    Bytes p;
    p.id("RIFF").le32(4 + 8 + 40 + 8 + 32).id("WAVE");
    p.id("fmt ").le32(40).le16(0xFFFE).le16(2).le32(44100).le32(44100 * 4).le16(4).le16(16);
    p.le16(22).le16(16).le32(3).le16(1).le16(0).le32(0x00100000).le32(0xAA000080).le32(0x719B3800);
    p.id("data").le32(32);
    for (int i = 0; i < 8; ++i) p.le32(uint32_t(i) * 0x10000000u);
    add("wav-extensible", "wav", p);
  }
  {
    // WAV IMA ADPCM: one block of 256 bytes per channel (mono), fact chunk.
    Bytes p;
    p.id("RIFF").le32(4 + 8 + 20 + 12 + 8 + 256).id("WAVE");
    p.id("fmt ").le32(20).le16(0x11).le16(1).le32(8000).le32(4055).le16(256).le16(4);
    p.le16(2).le16(505);
    p.id("fact").le32(4).le32(505);
    p.id("data").le32(256).le16(0).u8(0).u8(0);
    for (int i = 0; i < 252; ++i) p.u8(unsigned(i * 37));
    add("wav-ima", "wav", p);
  }
  {
    // AIFF with a marker, an instrument and a comment chunk around SSND.
    Bytes p;
    p.id("FORM").be32(4 + 8 + 18 + 8 + 12 + 8 + 20 + 8 + 8 + 16).id("AIFF");
    p.id("COMM").be32(18).be16(1).be32(8).be16(16);
    p.u8(0x40).u8(0x0B).u8(0xFA).u8(0).fill(6, 0); // 8000 as an 80-bit float
    p.id("MARK").be32(12).be16(1).be16(1).be32(2).u8(3).u8('a').u8('b').u8('c');
    p.id("INST").be32(20).u8(60).u8(0).u8(0).u8(127).u8(0).u8(127).be16(0);
    p.be16(1).be16(1).be16(1).be16(0).be16(0).be16(0);
    p.id("SSND").be32(8 + 16).be32(0).be32(0);
    for (int i = 0; i < 8; ++i) p.be16(unsigned(i * 8000));
    add("aiff-chunks", "aiff", p);
  }
  {
    // AU with an annotation longer than the minimum and an unknown length.
    Bytes p;
    p.id(".snd").be32(32).be32(0xFFFFFFFFu).be32(3).be32(8000).be32(1);
    p.id("note").id("abc").u8(0).fill(4, 0);
    for (int i = 0; i < 16; ++i) p.be16(unsigned(i * 3000));
    add("au-annotation", "au", p);
  }
  {
    // XA (read only): stereo, three blocks through all four filters.
    Bytes p;
    p.u8('X').u8('A').u8(0).u8(0);
    p.le32(3 * 28 * 4).le16(1).le16(2).le32(22050).le32(22050 * 4).le16(4).le16(16);
    for (unsigned b = 0; b < 3; ++b) {
      p.u8(b << 4 | 12).u8((b + 1) << 4 | 4);
      for (unsigned i = 0; i < 28; ++i) p.u8(i * 37 + b);
    }
    add("xa-filters", "xa", p);
  }
  {
    // VOC blocks no writer here makes: a marker, 4-bit ADPCM with its
    // reference byte, silence at another rate, a continuation, a text.
    Bytes p;
    static char const magic[] = "Creative Voice File\x1a";
    p.v.insert(p.v.end(), magic, magic + 20);
    p.le16(26).le16(0x010A).le16(0x1129);
    p.u8(4).u8(2).u8(0).u8(0).le16(1);
    p.u8(1).u8(34).u8(0).u8(0).u8(131).u8(1).u8(0x80);
    for (unsigned i = 0; i < 31; ++i) p.u8(i * 53);
    p.u8(3).u8(3).u8(0).u8(0).le16(40).u8(156);
    p.u8(2).u8(16).u8(0).u8(0);
    for (unsigned i = 0; i < 16; ++i) p.u8(i * 29 + 7);
    p.u8(5).u8(3).u8(0).u8(0).u8('a').u8('b').u8(0);
    p.u8(0);
    add("voc-adpcm-blocks", "voc", p);
  }
  return out;
}

} // namespace wyntest
