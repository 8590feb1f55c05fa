// A stream record bound straight to a format handler over a file, for tests
// that drive a handler's slots without the open functions in between.
#pragma once

#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace wyntest {

class HandlerStream {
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
    bool const big = (handler->flags & WYN_FORMAT_HAS_BYTE_ORDER) &&
                     (handler->flags & WYN_FORMAT_BIG_ENDIAN);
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
  std::vector<wyn_sample_t> read_all()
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
  // What closing a writing stream does: stop_write, or for header-rewriting
  // handlers the rewind and header rewrite when the length changed.
  int finish_write()
  {
    int rc = 0;
    if (s_.handler.flags & WYN_FORMAT_REWRITES_HEADER) {
      if (s_.samples_done != s_.signal.total_samples && s_.is_seekable &&
          vek_seek_stream(&s_, 0, SEEK_SET) == 0)
        rc = s_.handler.stop_write ? s_.handler.stop_write(&s_) : s_.handler.start_write(&s_);
    } else if (s_.handler.stop_write) {
      rc = s_.handler.stop_write(&s_);
    }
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
          off64_t const base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(f->pos) : off64_t(f->data.size());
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
  unsigned channels = 0, bits = 0;
  double rate = 0;
  wyn_encoding_t encoding{};
  uint64_t length = 0;
  wyn_option_t byte_order_swap{};
  bool can_read = false;
  std::vector<wyn_sample_t> samples;
  std::vector<std::string> comments;
  wyn_out_of_band_t oob{}; // loops and instrument; comments are in `comments`
};

inline HeaderRead read_with(wyn_format_handler_t const *handler, std::string const &path,
                            bool seekable = true)
{
  HandlerStream s(handler, path, 'r', seekable);
  HeaderRead r;
  r.rc = s.start_read();
  r.error = s->error_text;
  r.channels = s->signal.channels;
  r.bits = s->encoding.sample_bits;
  r.rate = s->signal.sample_rate;
  r.encoding = s->encoding.encoding;
  r.length = s->signal.total_samples;
  r.byte_order_swap = s->encoding.byte_order_swap;
  r.can_read = s->handler.read != nullptr;
  for (char **c = s->out_of_band.comments; c && *c; ++c) r.comments.push_back(*c);
  r.oob = s->out_of_band;
  r.oob.comments = nullptr;
  if (r.rc == 0 && r.can_read) r.samples = s.read_all();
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
  Bytes &id(char const *four) { v.insert(v.end(), four, four + 4); return *this; }
  Bytes &u8(unsigned x) { v.push_back(static_cast<unsigned char>(x)); return *this; }
  Bytes &be16(unsigned x) { return u8(x >> 8).u8(x); }
  Bytes &be32(uint32_t x) { return be16(x >> 16).be16(x & 0xFFFF); }
  Bytes &le16(unsigned x) { return u8(x).u8(x >> 8); }
  Bytes &le32(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
  Bytes &raw(std::vector<unsigned char> const &b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
  Bytes &text(std::string const &t) { v.insert(v.end(), t.begin(), t.end()); return *this; }
  Bytes &zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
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

// A malformed file and the stream error it must give (nullptr: a failed read
// that sets no message of its own).
struct BadCase {
  char const *name;
  std::vector<unsigned char> bytes;
  char const *error;
};

// A shell command running a one-line script with the test interpreter.
inline std::string py(std::string const &script)
{
  return std::string(WYN_TEST_PYTHON) + " -W ignore -c \"" + script + "\"";
}

// Through the library's open functions: every sample of a file.
struct ReadResult {
  bool opened = false;
  wyn_signal_info_t signal{};
  wyn_encoding_info_t encoding{};
  std::vector<wyn_sample_t> samples;
  uint64_t loop_start = 0, loop_length = 0;
};

inline ReadResult read_all(std::string const &path, wyn_signal_info_t const *want = nullptr,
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
inline bool write_all(std::string const &path, wyn_encoding_t e, unsigned bits, unsigned chans, double rate,
               std::vector<wyn_sample_t> const &s, uint64_t length, char const *type = "wav",
               bool rifx = false, int *close_result = nullptr)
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

// A different tone on each channel, full 32-bit samples.
inline std::vector<wyn_sample_t> tone(unsigned chans, size_t frames, double rate = 8000, double amp = 0.5)
{
  std::vector<wyn_sample_t> v(frames * chans);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < chans; ++c)
      v[f * chans + c] = wyn_sample_t(std::lround(amp * 2147483647.0 *
                                                  std::sin(2 * M_PI * (300.0 + 110.0 * c) * double(f) / rate)));
  return v;
}

inline double snr_db(std::vector<wyn_sample_t> const &ref, std::vector<wyn_sample_t> const &got)
{
  double s = 0, n = 0;
  size_t len = std::min(ref.size(), got.size());
  for (size_t i = 0; i < len; ++i) {
    double a = ref[i] / 2147483648.0, d = a - got[i] / 2147483648.0;
    s += a * a;
    n += d * d;
  }
  return n == 0 ? 300 : 10 * std::log10(s / n);
}

inline bool have(char const *tool)
{
  return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

} // namespace wyntest
