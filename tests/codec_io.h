// Helpers of the suites for the formats over linked codec libraries: test
// signals, writing and reading whole streams through the library, and raw
// files for the codec tools.
#pragma once

#include "support.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace wyntest {

using Samples = std::vector<wyn_sample_t>;

// A signal of `frames` frames at `bits` bits, left-justified to 32 bits:
// a chirp per channel with deterministic noise, touching both full-scale ends.
inline Samples test_signal(size_t frames, unsigned channels, unsigned bits, uint32_t seed = 1)
{
  Samples s(frames * channels);
  int64_t const max = (int64_t(1) << (bits - 1)) - 1, min = -max - 1;
  uint32_t r = seed;
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      r = r * 1664525u + 1013904223u;
      double const t = double(f) / 8000.0;
      double const x = 0.7 * std::sin(2 * M_PI * (200.0 + 300.0 * c) * t * (1 + t)) +
                       0.05 * (double(int32_t(r)) / 2147483648.0);
      int64_t v = int64_t(std::lround(x * double(max)));
      if (f == 10) v = max;
      if (f == 11) v = min;
      s[f * channels + c] = wyn_sample_t(uint32_t(v) << (32 - bits));
    }
  }
  return s;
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
inline bool write_stream(std::string const &path, char const *type, Samples const &s,
                         double rate, unsigned channels, wyn_encoding_info_t const &enc,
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
inline bool write_raw(std::string const &path, Samples const &s, unsigned channels,
                      unsigned bits, double rate = 8000)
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

inline Samples read_all(std::string const &path, char const *type = nullptr,
                        size_t chunk = 1 << 16)
{
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, type);
  if (!ft) return {};
  Samples s = read_rest(ft, chunk);
  wyn_close(ft);
  return s;
}

// Every sample of a file, for suites that also include format_stream.h,
// whose read_all takes the same first argument.
inline Samples read_samples(std::string const &path) { return read_all(path, static_cast<char const *>(nullptr)); }

// Signed 16-bit little-endian values of a raw file.
inline std::vector<int16_t> read_raw16(std::string const &path)
{
  std::vector<unsigned char> const b = read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
  return v;
}

inline std::string quote(std::string const &path) { return "'" + path + "'"; }

// The independent converter: `options` are its encoding and endian flags;
// the file types follow the names' extensions. Its exit status.
inline int sndfile_convert(std::string const &options, std::string const &in,
                           std::string const &out)
{
  return run("sndfile-convert " + options + " " + quote(in) + " " + quote(out) +
             " >/dev/null 2>&1");
}

} // namespace wyntest
