// cvsd and dvms: filtered CVSD at 16 or 32 kbit/s carrying 8000 Hz mono
// audio, headerless (cvsd) or after a 120-byte little-endian header whose
// length and checksum are rewritten at the close (dvms).
#define VEK_SOURCE "..\\src\\cvsd.c"

#include "codecs/cvsd.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// The rate of the decoded audio, not of the bits. Callers pass the bit rate in signal.sample_rate,
// and vek_cvsd_start_common replaces it with this.
constexpr double cvsd_audio_rate = 8000;
// 38 bytes of name and numbers, 80 of info and 2 of checksum.
constexpr size_t dvms_header_size = 120;

// The header in unpacked form. Its members are wider than the file's fields, so it is converted
// through a byte buffer and never read or written whole.
struct vek_dvms_header_t {
  // May fill all 14 bytes without a terminator when it comes from a file.
  char name[14];
  unsigned id, state;
  uint32_t time;
  unsigned sender, receiver;
  uint32_t length;
  unsigned rate; // bit rate / 100
  unsigned days, custom1, custom2;
  char info[80];
};

vek_cvsd_state_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_cvsd_state_t *>(ft->private_data);
}

unsigned le16(unsigned char const *b) { return unsigned(b[0]) | unsigned(b[1]) << 8; }
// Bytes 78 56 34 12 give 0x12345678. The upper half is widened before the shift so that it stays
// unsigned 32-bit arithmetic.
uint32_t le32(unsigned char const *b) { return le16(b) | uint32_t(le16(b + 2)) << 16; }
// Stores the low 16 bits, low byte first; higher bits are dropped.
void put16(unsigned char *b, unsigned v)
{
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
}
void put32(unsigned char *b, uint32_t v)
{
  put16(b, v & 0xFFFF);
  put16(b + 2, v >> 16);
}

// The sum of the header bytes before the checksum, leaving out the last info byte.
unsigned dvms_checksum(unsigned char const *b)
{
  unsigned sum = 0;
  // Info fills bytes 38 to 117, so stopping at 116 omits its last byte. Reader and writer share
  // this range; changing it would make existing files fail the check. The sum is at most 117 * 255
  // = 29835, so it fits the 16-bit field.
  for (size_t i = 0; i < 117; ++i) sum += b[i];
  return sum & 0xFFFF;
}

// What cvsd and dvms share at the start of reading and writing.
int vek_cvsd_start_common(wyn_stream_t *ft, bool writing)
{
  vek_cvsd_state_t *st = state_of(ft);
  // Must be taken before the next line overwrites the sample rate, which carries the bit rate up
  // to here.
  unsigned const bit_rate = vek_cvsd_bit_rate(ft->signal.sample_rate);
  ft->signal.sample_rate = cvsd_audio_rate;
  ft->signal.channels = 1;
  vek_apply_raw_defaults(ft, wyn_true, wyn_false, wyn_false, WYN_ENCODING_CVSD, 1);
  vek_cvsd_init(st, bit_rate, writing);
  vek_report("cvsd: bit rate %dbit/s, bits from %s", int(bit_rate),
             ft->encoding.bit_reverse == WYN_OPTION_YES ? "msb to lsb" : "lsb to msb");
  // The length a file of unknown length holds: its bytes after the data start.
  if (!writing && ft->signal.total_samples == 0) {
    uint64_t const bytes = vek_filelength(ft);
    // Also keeps the unsigned subtraction from wrapping when the length is unknown or shorter than
    // the header. A 1120-byte dvms file has 1000 data bytes to multiply. The samples per byte come
    // from st, so this has to follow vek_cvsd_init.
    if (bytes > ft->data_offset)
      ft->signal.total_samples = (bytes - ft->data_offset) * vek_cvsd_samples_per_byte(st);
  }
  return 0;
}

int vek_cvsd_start_read(wyn_stream_t *ft) { return vek_cvsd_start_common(ft, false); }
int vek_cvsd_start_write(wyn_stream_t *ft) { return vek_cvsd_start_common(ft, true); }

size_t vek_cvsd_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  return vek_cvsd_decode(ft, state_of(ft), buf, n);
}

size_t vek_cvsd_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  return vek_cvsd_encode(ft, state_of(ft), buf, n);
}

int vek_cvsd_stop_read(wyn_stream_t *ft)
{
  vek_cvsd_state_t *st = state_of(ft);
  vek_debug("cvsd: min value %f, max value %f", double(st->min_value), double(st->max_value));
  return 0;
}

// Flushes the encoder's remaining bits. The same two state fields that track values while decoding
// are reported here as slopes.
int vek_cvsd_stop_write(wyn_stream_t *ft)
{
  vek_cvsd_state_t *st = state_of(ft);
  int const result = vek_cvsd_flush(ft, st);
  vek_debug("cvsd: min slope %f, max slope %f", double(st->min_value), double(st->max_value));
  return result;
}

// A sample's decoder state depends on every bit before it, so reading starts
// again at the data and runs the bits up to the offset.
int vek_cvsd_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_cvsd_state_t *st = state_of(ft);
  // Guards the cast to a signed offset below.
  if (ft->data_offset > uint64_t(INT64_MAX)) return WYN_FAILURE;
  if (int const r = vek_seek_stream(ft, int64_t(ft->data_offset), SEEK_SET)) return r;
  // Uses the bit rate kept in the state, since signal.sample_rate now holds 8000.
  vek_cvsd_init(st, st->bit_rate, 0);
  // Seeking costs time in proportion to the offset. An offset equal to the length succeeds; one
  // beyond it comes up short and fails.
  if (vek_cvsd_skip(ft, st, offset) < offset) {
    vek_set_stream_error(ft, -1, "offset past EOF");
    return WYN_FAILURE;
  }
  return 0;
}

void vek_dvms_parse(unsigned char const *b, vek_dvms_header_t *h)
{
  std::memcpy(h->name, b, 14);
  h->id = le16(b + 14);
  h->state = le16(b + 16);
  h->time = le32(b + 18);
  h->sender = le16(b + 22);
  h->receiver = le16(b + 24);
  h->length = le32(b + 26);
  h->rate = le16(b + 30);
  h->days = le16(b + 32);
  h->custom1 = le16(b + 34);
  h->custom2 = le16(b + 36);
  std::memcpy(h->info, b + 38, 80);
}

// Fills h only when all 120 bytes arrive and the checksum matches; otherwise h is left untouched.
int vek_dvms_read_header(wyn_stream_t *ft, vek_dvms_header_t *h)
{
  unsigned char b[dvms_header_size];
  if (vek_readbuf(ft, b, sizeof b) != sizeof b) return WYN_FAILURE;
  unsigned const stored = le16(b + 118), sum = dvms_checksum(b);
  if (stored != sum) {
    vek_warn("DVMS header checksum error, read %u, calculated %u", stored, sum);
    return WYN_FAILURE;
  }
  vek_dvms_parse(b, h);
  return 0;
}

// Builds the header from the current encoder state. It runs once at the start and again at the
// close, when bytes_written has its final value. Fields not set here stay zero.
void vek_dvms_make_header(wyn_stream_t *ft, vek_dvms_header_t *h)
{
  vek_cvsd_state_t const *st = state_of(ft);
  *h = vek_dvms_header_t{};
  // Copies at most 13 characters, so the zeroed last byte still terminates the name. A longer path
  // keeps its beginning.
  if (ft->path) std::strncpy(h->name, ft->path, 13);
  // A reproducible run stores 0 so that equal input gives equal bytes. Otherwise the rewrite at
  // the close replaces the starting time with the closing one.
  h->time = wyn_get_globals()->reproducible ? 0 : uint32_t(std::time(nullptr));
  h->length = st->bytes_written;
  h->rate = st->bit_rate / 100;
  vek_header_comment_t const comments(ft, 15);
  // Relies on comments.size being no more than the 80 bytes of info.
  std::memcpy(h->info, comments.text, comments.size);
}

// Writes the header at the current position: 0, or -1 with the stream error set.
int vek_dvms_write_header(wyn_stream_t *ft, vek_dvms_header_t const *h)
{
  unsigned char b[dvms_header_size] = {};
  std::memcpy(b, h->name, 14);
  put16(b + 14, h->id);
  put16(b + 16, h->state);
  put32(b + 18, h->time);
  put16(b + 22, h->sender);
  put16(b + 24, h->receiver);
  put32(b + 26, h->length);
  put16(b + 30, h->rate);
  put16(b + 32, h->days);
  put16(b + 34, h->custom1);
  put16(b + 36, h->custom2);
  std::memcpy(b + 38, h->info, 80);
  // Comes last because it sums the bytes stored above.
  put16(b + 118, dvms_checksum(b));
  if (vek_writebuf(ft, b, sizeof b) != sizeof b) {
    vek_fail("%s", std::strerror(errno));
    return WYN_FAILURE;
  }
  return 0;
}

int vek_dvms_start_read(wyn_stream_t *ft)
{
  vek_dvms_header_t h;
  if (vek_dvms_read_header(ft, &h)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "unable to read DVMS header");
    return WYN_FAILURE;
  }
  vek_debug("DVMS header of source file \"%s\":", ft->path ? ft->path : "");
  // The precision bounds the print, as the name may lack a terminator.
  vek_debug("  filename  \"%.14s\"", h.name);
  vek_debug("  id        0x%x", h.id);
  vek_debug("  state     0x%x", h.state);
  time_t const when = time_t(h.time);
  char const *calendar = std::ctime(&when);
  // The text from ctime ends in a line feed, so the fallback has one too. ctime gives null for a
  // time it cannot convert.
  vek_debug("  time      %s", calendar ? calendar : "(not a calendar time)\n");
  vek_debug("  usender   %u", h.sender);
  vek_debug("  ureceiver %u", h.receiver);
  vek_debug("  length    %" PRIu32, h.length);
  vek_debug("  srate     %u", h.rate);
  vek_debug("  days      %u", h.days);
  vek_debug("  custom1   %u", h.custom1);
  vek_debug("  custom2   %u", h.custom2);
  vek_debug("  info      \"%.16s\"", h.info);
  // The field counts hundreds of bit/s, so 240 is 24000, midway between the two supported rates. A
  // stored 150 selects 16000, with a deviation of 100 * (16000 - 15000) / 16000 = 6.25%.
  double const chosen = h.rate < 240 ? 16000 : 32000;
  ft->signal.sample_rate = chosen;
  vek_debug("DVMS rate %dbit/s using %gbit/s deviation %g%%", int(h.rate * 100), chosen,
            100 * (chosen - h.rate * 100.0) / chosen);
  // Set before the common start, which subtracts it from the file length and would otherwise count
  // the header as audio. The chosen bit rate likewise travels there in signal.sample_rate.
  ft->data_offset = dvms_header_size;
  return vek_cvsd_start_read(ft);
}

int vek_dvms_start_write(wyn_stream_t *ft)
{
  // Goes first because the header takes its bit rate from the state this sets up.
  vek_cvsd_start_write(ft);
  // On a pipe the header goes out once, where the stream already is.
  if (ft->is_seekable) {
    if (int const r = vek_seek_stream(ft, 0, SEEK_SET)) {
      vek_fail("seek failed\n: %s", ft->error_text);
      vek_set_stream_error(ft, r, "cannot write DVMS header");
      return r;
    }
  } else {
    vek_warn("Length in output .DVMS header will wrong since can't seek to fix it");
  }
  vek_dvms_header_t h;
  vek_dvms_make_header(ft, &h);
  if (vek_dvms_write_header(ft, &h)) {
    vek_set_stream_error(ft, WYN_FAILURE, "cannot write DVMS header");
    return WYN_FAILURE;
  }
  return 0;
}

int vek_dvms_stop_write(wyn_stream_t *ft)
{
  // Flushes before the header is rebuilt, so the stored length includes the last bytes. The result
  // is held back until the end, so the header is rewritten even after a failed flush.
  int const flushed = vek_cvsd_stop_write(ft);
  // A pipe keeps its first header, and the close reports failure even when the flush succeeded.
  if (!ft->is_seekable) {
    vek_warn("File not seekable");
    return WYN_FAILURE;
  }
  if (vek_seek_stream(ft, 0, SEEK_SET)) {
    vek_set_stream_error(ft, errno, "Can't rewind output file to rewrite DVMS header.");
    return WYN_FAILURE;
  }
  vek_dvms_header_t h;
  vek_dvms_make_header(ft, &h);
  if (vek_dvms_write_header(ft, &h)) {
    vek_set_stream_error(ft, WYN_FAILURE, "cannot write DVMS header");
    return WYN_FAILURE;
  }
  return flushed;
}

// One encoding with its single size of 1 bit; the first 0 ends the sizes, the second the list.
constexpr uint32_t cvsd_encodings[] = {WYN_ENCODING_CVSD, 1, 0, 0};

constexpr char const *const cvsd_names[] = {"cvsd", "cvs", nullptr};
constexpr wyn_format_handler_t cvsd_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Headerless MIL Std 188 113 Continuously Variable Slope Delta modulation",
    .names = cvsd_names,
    .flags = WYN_FORMAT_MONO,
    .start_read = vek_cvsd_start_read,
    .read = vek_cvsd_read,
    .stop_read = vek_cvsd_stop_read,
    .start_write = vek_cvsd_start_write,
    .write = vek_cvsd_write,
    .stop_write = vek_cvsd_stop_write,
    .seek = vek_cvsd_seek,
    .write_encodings = cvsd_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_cvsd_state_t)
};

constexpr char const *const dvms_names[] = {"dvms", "vms", nullptr};
// Shares the cvsd read and write functions, which cast the private data to vek_cvsd_state_t, so
// private_size must match that type. Only the start and the write close differ, to handle the
// header, and no seek is offered.
constexpr wyn_format_handler_t dvms_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "MIL Std 188 113 Continuously Variable Slope Delta modulation with header",
    .names = dvms_names,
    .flags = WYN_FORMAT_MONO,
    .start_read = vek_dvms_start_read,
    .read = vek_cvsd_read,
    .stop_read = vek_cvsd_stop_read,
    .start_write = vek_dvms_start_write,
    .write = vek_cvsd_write,
    .stop_write = vek_dvms_stop_write,
    .seek = nullptr,
    .write_encodings = cvsd_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_cvsd_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_cvsd_format_fn(void) { return &cvsd_record; }

extern "C" wyn_format_handler_t const *vek_dvms_format_fn(void) { return &dvms_record; }
