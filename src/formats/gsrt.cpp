// Grandstream ring tones: a 512-byte header of big-endian 16-bit words whose
// checksum word makes the sum of all the file's words 0, before 8000 Hz mono
// A-law or u-law data. A file holds at most 65536 bytes.
#define VEK_SOURCE "..\\src\\gsrt.c"

#include "core/wyn_i.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t header_bytes = 512, file_max = 65536;
constexpr char file_name[16] = "ring.bin";

struct vek_gsrt_state_t {
  wyn_bool_t truncated; // writing: the limit was reached and said so
};

struct gsrt_encoding_t {
  unsigned code;
  char const *name;
  unsigned bits;
  wyn_encoding_t encoding;
};

constexpr gsrt_encoding_t vek_gsrt_encodings[] = {
    {0, nullptr, 8, WYN_ENCODING_ULAW},   {2, "G726", 0, WYN_ENCODING_UNKNOWN},
    {3, nullptr, 0, WYN_ENCODING_GSM},    {4, nullptr, 0, WYN_ENCODING_G723},
    {8, nullptr, 8, WYN_ENCODING_ALAW},   {9, "G722", 0, WYN_ENCODING_UNKNOWN},
    {15, "G728", 2, WYN_ENCODING_UNKNOWN}, {98, "iLBC", 0, WYN_ENCODING_UNKNOWN},
};

// The sum of the big-endian words of a byte field.
unsigned field_sum(char const *bytes, size_t n)
{
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += unsigned(static_cast<unsigned char>(bytes[i])) << 8 | static_cast<unsigned char>(bytes[i + 1]);
  return sum;
}

// 16-bit sum of the words after the first two, read one by one; reading stops
// at the end of the file, which leaves the sum wrong for a file shorter than
// it claims.
unsigned sum_words(wyn_stream_t *ft, uint64_t words)
{
  unsigned sum = 0;
  for (uint64_t i = 0; i < words; ++i) {
    uint16_t w;
    if (vek_read_u16(ft, &w)) break;
    sum += w;
  }
  return sum;
}

} // namespace

extern "C" {

int vek_gsrt_start_read(wyn_stream_t *ft)
{
  uint32_t words;
  if (vek_read_u32(ft, &words)) return WYN_FAILURE;
  // A count that does not even cover the header states no length.
  uint64_t const bytes = uint64_t{words} * 2;
  uint64_t const length = bytes > header_bytes ? bytes - header_bytes : 0;
  if (words > 1 && ft->is_seekable) {
    unsigned const sum = (words >> 16) + (words & 0xFFFF) + sum_words(ft, words - 2);
    if (vek_seek_stream(ft, 4, SEEK_SET)) return WYN_FAILURE;
    if (sum & 0xFFFF) vek_warn("invalid checksum in input file %s", ft->path);
  }

  char name[16];
  uint16_t code;
  if (vek_skip_bytes(ft, 12) || vek_read_bytes_exact(ft, name, sizeof name)) return WYN_FAILURE;
  if (strncmp(name, file_name, 8)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "gsrt: invalid file name in header");
    return WYN_FAILURE;
  }
  if (vek_read_u16(ft, &code)) return WYN_FAILURE;
  wyn_encoding_t encoding = WYN_ENCODING_UNKNOWN;
  unsigned bits = 0;
  for (auto const &e : vek_gsrt_encodings) {
    if (e.code != code) continue;
    encoding = e.encoding;
    bits = e.bits;
    if (encoding == WYN_ENCODING_UNKNOWN) vek_report("unsupported encoding: %s", e.name);
  }
  // Only the companded data can be read here; other codings open (where the
  // merge below accepts them) but give no samples.
  if (encoding != WYN_ENCODING_ALAW && encoding != WYN_ENCODING_ULAW) ft->handler.read = nullptr;
  if (vek_skip_bytes(ft, header_bytes - 34)) return WYN_FAILURE;
  return vek_apply_header_params(ft, 1, 8000, encoding, bits, length, wyn_true);
}

int vek_gsrt_start_write(wyn_stream_t *ft)
{
  unsigned code = 0xFFFF;
  for (auto const &e : vek_gsrt_encodings)
    if (e.encoding == ft->encoding.encoding && e.bits == ft->encoding.sample_bits) code = e.code;

  bool const reproducible = wyn_get_globals()->reproducible;
  time_t const t = reproducible ? 0 : time(nullptr);
  struct tm fields{};
  if (reproducible)
    gmtime_r(&t, &fields);
  else
    localtime_r(&t, &fields);
  unsigned const c = unsigned(fields.tm_year) + unsigned(fields.tm_mday) +
                     256 * unsigned(fields.tm_hour) + 256 * unsigned(fields.tm_mon) +
                     unsigned(fields.tm_min) + 2412 + field_sum(file_name, sizeof file_name);
  unsigned const checksum = (0u - c - code) & 0xFFFF;
  if (vek_write_u32(ft, 0) || vek_write_u16(ft, checksum) || vek_write_u32(ft, 0x01000000) ||
      vek_write_u16(ft, unsigned(fields.tm_year + 1900)) || vek_write_u8(ft, unsigned(fields.tm_mon + 1)) ||
      vek_write_u8(ft, unsigned(fields.tm_mday)) || vek_write_u8(ft, unsigned(fields.tm_hour)) ||
      vek_write_u8(ft, unsigned(fields.tm_min)) ||
      vek_writebuf(ft, file_name, sizeof file_name) != sizeof file_name || vek_write_u16(ft, code) ||
      vek_write_zero_bytes(ft, header_bytes - 34))
    return WYN_FAILURE;
  return 0;
}

// Samples past the limit are accepted and dropped, with one warning, so that
// a long input still converts to a ring tone of the first 65024 samples.
size_t vek_gsrt_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  auto *state = static_cast<vek_gsrt_state_t *>(ft->private_data);
  uint64_t const at = vek_tell_stream(ft);
  uint64_t const room = at < file_max ? file_max - at : 0;
  if (room >= n) return vek_write_pcm(ft, buf, n);
  if (!state->truncated) vek_warn("audio truncated");
  state->truncated = wyn_true;
  size_t const kept = static_cast<size_t>(room);
  size_t const done = kept ? vek_write_pcm(ft, buf, kept) : 0;
  return done < kept ? done : n;
}

int vek_gsrt_stop_write(wyn_stream_t *ft)
{
  uint64_t bytes = vek_tell_stream(ft);
  if (bytes & 1) {
    // The law's code for silence: a zero byte would decode as a loud click.
    if (vek_write_u8(ft, ft->encoding.encoding == WYN_ENCODING_ULAW ? 0xFF : 0xD5)) return WYN_FAILURE;
    ++bytes;
  }
  uint16_t k;
  uint32_t const words = static_cast<uint32_t>(bytes / 2);
  if (!ft->is_seekable || vek_seek_stream(ft, 4, SEEK_SET) || vek_read_u16(ft, &k) ||
      vek_seek_stream(ft, header_bytes, SEEK_SET)) {
    vek_warn("can't seek in output file `%s'; length in file header will be unspecified", ft->path);
    return 0;
  }
  unsigned const s = (words >> 16) + words - k + sum_words(ft, words > header_bytes / 2 ? words - header_bytes / 2 : 0);
  if (vek_seek_stream(ft, 0, SEEK_SET)) {
    vek_warn("can't seek in output file `%s'; length in file header will be unspecified", ft->path);
    return 0;
  }
  if (vek_write_u32(ft, words) || vek_write_u16(ft, (0u - s) & 0xFFFF)) return WYN_FAILURE;
  return 0;
}

wyn_format_handler_t const *vek_gsrt_format_fn(void)
{
  static char const *const names[] = {"gsrt", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_ALAW, 8, 0, WYN_ENCODING_ULAW, 8, 0, 0};
  static double const rates[] = {8000, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Grandstream ring tone",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
      vek_gsrt_start_read,
      vek_read_pcm,
      nullptr,
      vek_gsrt_start_write,
      vek_gsrt_write,
      vek_gsrt_stop_write,
      vek_seek_pcm,
      encodings,
      rates,
      sizeof(vek_gsrt_state_t)};
  return &handler;
}

} // extern "C"
