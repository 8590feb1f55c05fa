// Psion Record (EPOC): a fixed signature, the application name "record.app"
// and a few little-endian header numbers, then 8000 Hz mono audio as A-law
// bytes or as IMA ADPCM frames of at most 800 samples, each introduced by
// variable-length integers (cardinals) and coded afresh.
#define VEK_SOURCE "..\\src\\prc.c"

#include "codecs/adpcm_stream.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Reads and writes the format through callbacks that share one state block per stream. Starting to
// read checks the header and picks the coding; reads then go straight to the PCM engine for A-law,
// or through a loop that takes in a frame header whenever frame_samp reaches zero. Writing puts
// out a header with zero counts, adds up samples as they go, and on stopping rewinds to write the
// header again with the final counts. Both headers come from one function and must have the same
// length, or the second would run into the audio.
struct vek_prc_state_t {
  uint32_t nsamp;  // read from the header, then counted by reading and writing
  uint32_t nbytes; // writing: the data's length
  int64_t data_start;
  vek_adpcm_stream_t adpcm;
  uint32_t frame_samp; // samples left in the current IMA frame
};

constexpr unsigned char prc_signature[41] = {
    0x37, 0x00, 0x00, 0x10, 0x6D, 0x00, 0x00, 0x10, 0x7E, 0x00, 0x00, 0x10, 0xCF, 0xAC,
    0x08, 0x55, 0x14, 0x00, 0x00, 0x00, 0x04, 0x52, 0x00, 0x00, 0x10, 0x34, 0x00, 0x00,
    0x00, 0x89, 0x00, 0x00, 0x10, 0x25, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x10};
constexpr char prc_app_name[] = "record.app";
constexpr uint32_t prc_encoding_alaw = 0;
constexpr uint32_t prc_encoding_ima = 0x100001A1;
// Limits writing only; the reader takes whatever frame length the file gives.
constexpr uint32_t prc_frame_max = 800;
constexpr double prc_rate = 8000;
// The four-byte form holds 29 bits.
constexpr uint32_t prc_cardinal_max = 0x1FFFFFFF;

// The cast relies on prc_record giving sizeof(vek_prc_state_t) as its private size.
vek_prc_state_t *state_of(wyn_stream_t *ft) { return static_cast<vek_prc_state_t *>(ft->private_data); }

// When reading, the answer holds only after the start operation has set the encoding from the
// header.
bool is_ima(wyn_stream_t const *ft) { return ft->encoding.encoding == WYN_ENCODING_IMA_ADPCM; }

// Bytes count from 1 and arrive lowest first, so byte 2 lands in bits 8 to 15. They are ORed in,
// so the caller must start the value at zero.
bool read_cardinal_byte(wyn_stream_t *ft, int index, uint32_t *value)
{
  uint8_t b;
  if (vek_read_u8(ft, &b)) return false;
  vek_debug_detail("Cardinal byte %d: %x", index, unsigned(b));
  *value |= uint32_t(b) << (8 * (index - 1));
  return true;
}

bool write_cardinal_byte(wyn_stream_t *ft, int index, unsigned b)
{
  vek_debug_detail("Cardinal byte %d: %x", index, b & 0xFF);
  return vek_write_u8(ft, b & 0xFF) == 0;
}

} // namespace

// The header's variable-length counts, given C linkage so they can be tested alone.
extern "C" {

// All bits set at the end of the file.
uint32_t vek_prc_read_cardinal(wyn_stream_t *ft)
{
  uint32_t v = 0;
  if (!read_cardinal_byte(ft, 1, &v)) return UINT32_MAX;
  // The low bits of the first byte tell the length: a 0 bit means one byte, 01 two bytes and 011
  // four. Dividing by 2, 4 or 8 drops that tag. Bytes 0x81 0x0C make 0xC81, or 3201, which ends in
  // 01 and gives 800.
  if (!(v & 1)) return v / 2;
  if ((v & 3) == 1) return read_cardinal_byte(ft, 2, &v) ? v / 4 : UINT32_MAX;
  if ((v & 7) == 3) {
    for (int i = 2; i <= 4; ++i)
      if (!read_cardinal_byte(ft, i, &v)) return UINT32_MAX;
    // At most 0x1FFFFFFF, so a four-byte count cannot be mistaken for the end-of-file value.
    return v / 8;
  }
  return read_cardinal_byte(ft, 2, &v) ? v : UINT32_MAX;
}

// One byte up to 127, two up to 16383 (the two-byte form has 14 bits), four
// beyond. 0, or -1 when a byte cannot be written or the value does not fit.
int vek_prc_write_cardinal(wyn_stream_t *ft, uint32_t value)
{
  // Doubling leaves the low bit clear as the one-byte tag: 100 is stored as 200.
  if (value < 128) return write_cardinal_byte(ft, 1, value * 2) ? 0 : WYN_FAILURE;
  // The second byte is value * 4 shifted down by 8, hence value >> 6. For 800 the bytes are 0x81
  // and 0x0C.
  if (value < 16384)
    return write_cardinal_byte(ft, 1, value * 4 + 1) && write_cardinal_byte(ft, 2, value >> 6)
               ? 0
               : WYN_FAILURE;
  // Beyond this limit, multiplying by 8 would overflow 32 bits; the limit itself still fits, as
  // 0xFFFFFFFB.
  if (value > prc_cardinal_max) return WYN_FAILURE;
  uint32_t const v = value * 8 + 3;
  // Lowest byte first, because the reader needs the tag in the first byte. 16384 becomes 0x20003
  // and is written as 03 00 02 00.
  for (int i = 1; i <= 4; ++i)
    if (!write_cardinal_byte(ft, i, v >> (8 * (i - 1)))) return WYN_FAILURE;
  return 0;
}

} // extern "C"

namespace {

int vek_prc_write_header(wyn_stream_t *ft)
{
  vek_prc_state_t *p = state_of(ft);
  // Capped so that a count above INT32_MAX does not print as negative.
  vek_debug("Number of samples: %d", int(std::min<uint32_t>(p->nsamp, INT32_MAX)));
  vek_debug("Number of bytes: %d", int(std::min<uint32_t>(p->nbytes, INT32_MAX)));
  // The byte 0x2A is 42, the name's ten characters times 4 plus the tag 2 that the reader checks
  // for. The chain stops at the first write that fails, and its order must match the reads in
  // vek_prc_start_read.
  if (vek_writebuf(ft, prc_signature, sizeof prc_signature) != sizeof prc_signature ||
      vek_write_u8(ft, 0x2A) || vek_write_string(ft, prc_app_name) || vek_write_u32(ft, p->nsamp) ||
      vek_write_u32(ft, is_ima(ft) ? prc_encoding_ima : prc_encoding_alaw) ||
      vek_write_u16(ft, 0) || vek_write_u8(ft, 3) || vek_write_u8(ft, 0) || vek_write_u32(ft, 0) ||
      vek_write_u32(ft, p->nbytes))
    return WYN_FAILURE;
  return 0;
}

int vek_prc_start_read(wyn_stream_t *ft)
{
  vek_prc_state_t *p = state_of(ft);
  unsigned char sig[sizeof prc_signature];
  // A file too short to hold the signature gets the same error as one with the wrong bytes.
  if (vek_readbuf(ft, sig, sizeof sig) != sizeof sig || std::memcmp(sig, prc_signature, sizeof sig)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Not a Psion Record file");
    return WYN_FAILURE;
  }
  vek_debug("Found Psion Record header");
  uint8_t length_byte;
  if (vek_read_u8(ft, &length_byte)) return WYN_FAILURE;
  if ((length_byte & 3) != 2) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "Invalid length byte for application name string %d", int(length_byte));
    return WYN_FAILURE;
  }
  char name[64] = {};
  // At most 63 for a one-byte value, so the zeroed 64-byte buffer still ends in a null for the
  // error message below.
  size_t const name_length = length_byte / 4u;
  if (vek_read_bytes_exact(ft, name, name_length)) return WYN_FAILURE;
  if (strncasecmp(name, prc_app_name, name_length) != 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Invalid application name string %.63s",
                         name);
    return WYN_FAILURE;
  }
  uint32_t encoding, repeat_time, nbytes;
  uint16_t repeats;
  uint8_t volume;
  if (vek_read_u32(ft, &p->nsamp) || vek_read_u32(ft, &encoding) || vek_read_u16(ft, &repeats) ||
      vek_read_u8(ft, &volume) || vek_skip_bytes(ft, 1) || vek_read_u32(ft, &repeat_time) ||
      vek_read_u32(ft, &nbytes))
    return WYN_FAILURE;
  vek_debug("Number of samples: %d", int(std::min<uint32_t>(p->nsamp, INT32_MAX)));
  vek_debug("Encoding of samples: %x", unsigned(encoding));
  if (encoding != prc_encoding_alaw && encoding != prc_encoding_ima) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "Unrecognised encoding");
    return WYN_FAILURE;
  }
  vek_debug("Repeats: %d", int(repeats));
  vek_debug("Volume: %d", int(volume));
  // An odd volume is only warned about; it plays no part in decoding.
  if (volume < 1 || volume > 5) vek_warn("Volume %d outside range 1..5", int(volume));
  vek_debug("Time between repeats (usec): %u", unsigned(repeat_time));
  vek_debug("Number of bytes in samples list: %u", unsigned(nbytes));

  // Zero means the caller gave no rate. Any other rate gives way, because the header fields read
  // here hold none.
  if (ft->signal.sample_rate != 0 && ft->signal.sample_rate != prc_rate)
    vek_report("PRC only supports 8 kHz; overriding.");
  ft->signal.sample_rate = prc_rate;
  if (ft->signal.channels != 1 && ft->signal.channels != 0)
    vek_report("PRC only supports 1 channel; overriding.");
  ft->signal.channels = 1;

  // Taken once the whole header has been consumed, so it marks the first byte of audio, from which
  // seeking counts.
  p->data_start = int64_t(vek_tell_stream(ft));
  ft->data_offset = uint64_t(p->data_start);
  // Copied before any audio is read, because A-law reads change nsamp.
  ft->signal.total_samples = p->nsamp;
  if (encoding == prc_encoding_alaw) {
    ft->encoding.encoding = WYN_ENCODING_ALAW;
    ft->encoding.sample_bits = 8;
    return 0;
  }
  ft->encoding.encoding = WYN_ENCODING_IMA_ADPCM;
  // Zero makes the first read begin by taking in a frame header.
  p->frame_samp = 0;
  return vek_adpcm_ima_start(ft, &p->adpcm);
}

size_t vek_prc_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  vek_prc_state_t *p = state_of(ft);
  vek_debug_detail("length now = %d", int(std::min<uint32_t>(p->nsamp, INT32_MAX)));
  if (!is_ima(ft)) {
    size_t const got = vek_read_pcm(ft, buf, n);
    p->nsamp = vek_header_clamp_u32(uint64_t(p->nsamp) + got);
    return got;
  }
  size_t done = 0;
  while (done < n) {
    // A frame of no samples carries nothing; the next one follows it.
    while (p->frame_samp == 0) {
      // A frame header is the sample count and the compressed length as cardinals, then a 32-bit
      // list length. Only the sample count steers decoding; the other two are read to get past
      // them and traced.
      uint32_t const frame = vek_prc_read_cardinal(ft);
      // Running out of data here is the normal end: the samples decoded so far are returned, or 0
      // if there are none.
      if (frame == UINT32_MAX) return done;
      vek_debug("frame length %d", int(std::min<uint32_t>(frame, INT32_MAX)));
      uint32_t const compressed = vek_prc_read_cardinal(ft);
      if (compressed == UINT32_MAX) return done;
      vek_debug("compressed length %d", int(std::min<uint32_t>(compressed, INT32_MAX)));
      uint32_t list_length;
      if (vek_read_u32(ft, &list_length)) return done;
      vek_debug("list length %d", int(std::min<uint32_t>(list_length, INT32_MAX)));
      // Each frame is coded on its own, so the decoder must not carry its state over from the last
      // one.
      vek_adpcm_reset(&p->adpcm, WYN_ENCODING_IMA_ADPCM);
      p->frame_samp = frame;
    }
    // A request may span frames, but one decode may not. With 800-sample frames, asking for 1000
    // takes 800, then 200 from the next frame, and leaves 600 for the next call.
    size_t const want = std::min<size_t>(n - done, p->frame_samp);
    size_t const got = vek_adpcm_read(ft, &p->adpcm, buf + done, want);
    done += got;
    p->frame_samp -= uint32_t(got);
    vek_debug_detail("samples left in this frame: %d", int(p->frame_samp));
    // A short decode ends the call, with the samples still owed kept in frame_samp.
    if (got < want) break;
  }
  return done;
}

int vek_prc_stop_read(wyn_stream_t *ft)
{
  vek_prc_state_t *p = state_of(ft);
  if (is_ima(ft)) return vek_adpcm_stop_read(ft, &p->adpcm);
  return 0;
}

// A-law only: the position of an ADPCM sample depends on the frames before it.
int vek_prc_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_prc_state_t *p = state_of(ft);
  if (is_ima(ft)) return WYN_FAILURE;
  return vek_seek_sample_offset(ft, uint64_t(p->data_start), offset);
}

int vek_prc_start_write(wyn_stream_t *ft)
{
  vek_prc_state_t *p = state_of(ft);
  if (is_ima(ft)) {
    if (vek_adpcm_ima_start(ft, &p->adpcm)) return WYN_FAILURE;
  } else if (ft->encoding.encoding != WYN_ENCODING_ALAW || ft->encoding.sample_bits != 8) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "PRC holds only A-law or IMA ADPCM");
    return WYN_FAILURE;
  }
  // The totals are not known yet, so the first header holds zeros and mainly reserves its space.
  p->nsamp = 0;
  p->nbytes = 0;
  if (vek_prc_write_header(ft)) {
    vek_release(p->adpcm.file_buf);
    return WYN_FAILURE;
  }
  // Marks the end of the header, so that stopping can work out the data length by subtraction.
  p->data_start = int64_t(vek_tell_stream(ft));
  return 0;
}

size_t vek_prc_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  vek_prc_state_t *p = state_of(ft);
  vek_debug_detail("length now = %d", int(std::min<uint32_t>(p->nsamp, INT32_MAX)));
  if (!is_ima(ft)) {
    size_t const written = vek_write_pcm(ft, buf, n);
    p->nsamp = vek_header_clamp_u32(uint64_t(p->nsamp) + written);
    return written;
  }
  size_t done = 0;
  while (done < n) {
    // 2000 samples become frames of 800, 800 and 400. Nothing is held over between calls, so a
    // call with 100 samples makes a frame of 100.
    uint32_t const frame = uint32_t(std::min<size_t>(n - done, prc_frame_max));
    // The compressed length is half the samples, rounded up, plus 4: 404 for 800 samples, 7 for 5.
    if (vek_prc_write_cardinal(ft, frame) || vek_prc_write_cardinal(ft, (frame + 1) / 2 + 4) ||
        vek_write_u32(ft, frame))
      break;
    vek_debug("list length %lu", static_cast<unsigned long>(frame));
    vek_adpcm_reset(&p->adpcm, WYN_ENCODING_IMA_ADPCM);
    // An odd frame ends with its last code in the high nibble of a byte.
    if (vek_adpcm_write(ft, &p->adpcm, buf + done, frame) != frame ||
        vek_adpcm_flush(ft, &p->adpcm))
      break;
    // Counted only once the frame is written and flushed, so a frame that fails midway adds
    // nothing to the result or to nsamp.
    done += frame;
  }
  p->nsamp = vek_header_clamp_u32(uint64_t(p->nsamp) + done);
  return done;
}

int vek_prc_stop_write(wyn_stream_t *ft)
{
  vek_prc_state_t *p = state_of(ft);
  vek_release(p->adpcm.file_buf);
  // The position must be read before the rewind below, which would lose it.
  uint64_t const end = vek_tell_stream(ft);
  uint64_t const start = uint64_t(p->data_start);
  // The comparison keeps the unsigned subtraction from wrapping when the end is not past the
  // start.
  p->nbytes = vek_header_clamp_u32(end > start ? end - start : 0);
  // The first header then stays with its zero counts, and stopping still succeeds.
  if (!ft->is_seekable) {
    vek_warn("Header will have invalid file length since file is not seekable");
    return 0;
  }
  if (vek_seek_stream(ft, 0, SEEK_SET)) {
    vek_set_stream_error(ft, errno, "Can't rewind output file to rewrite Psion header.");
    return WYN_FAILURE;
  }
  return vek_prc_write_header(ft);
}

constexpr char const *const prc_names[] = {"prc", nullptr};
// Each encoding is followed by its sample sizes and a zero; one more zero ends the list.
constexpr uint32_t prc_encodings[] = {WYN_ENCODING_ALAW, 8, 0, WYN_ENCODING_IMA_ADPCM, 4, 0, 0};
constexpr double prc_rates[] = {prc_rate, 0};
constexpr wyn_format_handler_t prc_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Psion Record; used in EPOC devices (Series 5, Revo and similar)",
    .names = prc_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_MONO,
    .start_read = vek_prc_start_read,
    .read = vek_prc_read,
    .stop_read = vek_prc_stop_read,
    .start_write = vek_prc_start_write,
    .write = vek_prc_write,
    .stop_write = vek_prc_stop_write,
    .seek = vek_prc_seek,
    .write_encodings = prc_encodings,
    .write_rates = prc_rates,
    .private_size = sizeof(vek_prc_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_prc_format_fn(void) { return &prc_record; }
