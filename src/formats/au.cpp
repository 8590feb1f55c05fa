// AU: the Sun/NeXT sound format and its DEC variant. PCM, float and G.711
// data go through the raw engine; G.721/G.723 data (read only) through the
// decoders, with codes packed least significant bit first.
#define VEK_SOURCE "..\\src\\au.c"

#include "base/sample_convert.h"
#include "codecs/g72x.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/chunks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Per-stream private data. The first four fields serve only G.72x reading, are set up in
// vek_au_start_read and advance together in vek_au_read_g72x; header_written serves only writing.
struct vek_au_state_t {
  vek_g72x_state_t g72x;
  vek_g72x_decoder_fn decoder; // NULL unless the data is G.72x
  // Bits read but not yet decoded, the next code lowest; bit_count says how many of them are
  // valid.
  uint32_t bit_buffer;
  int bit_count;
  wyn_bool_t header_written; // the next header write is the rewrite at the close
};

struct au_magic_t {
  unsigned char bytes[4];
  bool big_endian;
  char const *description;
};

// The reader scans up to the entry with the null description, so that one has to stay last.
// vek_au_write_header picks entries 0 and 2 by index, so the order matters as well.
constexpr au_magic_t vek_au_magics[] = {
    {{0x2E, 0x73, 0x6E, 0x64}, true, "big-endian `.snd'"},
    {{0x64, 0x6E, 0x73, 0x2E}, false, "little-endian `.snd'"},
    {{0x00, 0x64, 0x73, 0x2E}, false, "little-endian `\\0ds.' (for DEC)"},
    {{0x2E, 0x73, 0x64, 0x00}, true, "big-endian `\\0ds.'"},
    {{0, 0, 0, 0}, false, nullptr},
};

// Indexed directly by the file's encoding code. The last entry, 28, stands for every code beyond
// the table.
constexpr char const *vek_au_encoding_names[] = {
    "Unspecified", "8-bit mu-law", "8-bit signed linear", "16-bit signed linear",
    "24-bit signed linear", "32-bit signed linear", "Floating-point", "Double precision float",
    "Fragmented sampled data", "Unknown", "DSP program", "8-bit fixed-point",
    "16-bit fixed-point", "24-bit fixed-point", "32-bit fixed-point", "Unknown",
    "Non-audio data", "Mu-law squelch", "16-bit linear with emphasis",
    "16-bit linear with compression", "16-bit linear with emphasis and compression",
    "Music Kit DSP commands", "Music Kit DSP samples", "4-bit G.721 ADPCM", "G.722 ADPCM",
    "3-bit G.723 ADPCM", "5-bit G.723 ADPCM", "8-bit a-law", "Unknown"};

constexpr uint32_t au_ulaw = 1, au_s8 = 2, au_s16 = 3, au_s24 = 4, au_s32 = 5, au_f32 = 6,
                   au_f64 = 7, au_g721 = 23, au_g723_3 = 25, au_g723_5 = 26, au_alaw = 27;

// Library encoding and sample size of a file's code; false when unsupported.
bool vek_au_encoding(uint32_t code, wyn_encoding_t *encoding, unsigned *bits)
{
  switch (code) {
  case au_ulaw: *encoding = WYN_ENCODING_ULAW; *bits = 8; return true;
  case au_s8: *encoding = WYN_ENCODING_SIGNED_PCM; *bits = 8; return true;
  case au_s16: *encoding = WYN_ENCODING_SIGNED_PCM; *bits = 16; return true;
  case au_s24: *encoding = WYN_ENCODING_SIGNED_PCM; *bits = 24; return true;
  case au_s32: *encoding = WYN_ENCODING_SIGNED_PCM; *bits = 32; return true;
  case au_f32: *encoding = WYN_ENCODING_FLOAT_PCM; *bits = 32; return true;
  case au_f64: *encoding = WYN_ENCODING_FLOAT_PCM; *bits = 64; return true;
  case au_g721: *encoding = WYN_ENCODING_G721; *bits = 4; return true;
  case au_g723_3: *encoding = WYN_ENCODING_G723; *bits = 3; return true;
  case au_g723_5: *encoding = WYN_ENCODING_G723; *bits = 5; return true;
  case au_alaw: *encoding = WYN_ENCODING_ALAW; *bits = 8; return true;
  default: return false;
  }
}

// Reverse of vek_au_encoding for the pairs listed in au_encodings. Any other pair gives 0,
// including the G.72x encodings, which are only read.
uint32_t au_code(wyn_encoding_t encoding, unsigned bits)
{
  switch (encoding) {
  case WYN_ENCODING_ULAW: return bits == 8 ? au_ulaw : 0;
  case WYN_ENCODING_ALAW: return bits == 8 ? au_alaw : 0;
  case WYN_ENCODING_SIGNED_PCM:
    switch (bits) {
    case 8: return au_s8;
    case 16: return au_s16;
    case 24: return au_s24;
    case 32: return au_s32;
    default: return 0;
    }
  case WYN_ENCODING_FLOAT_PCM: return bits == 32 ? au_f32 : bits == 64 ? au_f64 : 0;
  default: return 0;
  }
}

// Annotations longer than this keep only their start, read and written.
constexpr uint64_t annotation_max = VEK_CHUNK_TEXT_MAX;

// The text buffer belongs to this function and is freed once its lines have been added to the
// stream's comments.
int read_annotation(wyn_stream_t *ft, uint64_t length)
{
  char *text = nullptr;
  if (vek_chunk_read_text(ft, length, wyn_false, &text) != 0) return WYN_FAILURE;
  vek_append_comment_lines(&ft->out_of_band.comments, text);
  vek_free(text);
  return 0;
}

// Declared ahead because vek_au_start_read installs it as the stream's read callback.
size_t vek_au_read_g72x(wyn_stream_t *ft, wyn_sample_t *buf, size_t n);

// Takes the magic, five 32-bit fields and the annotation in file order, which leaves the stream at
// the first byte of audio. The fields are checked before any decoder is set up or annotation read.
int vek_au_start_read(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_au_state_t *>(ft->private_data);
  unsigned char magic[4];
  if (vek_read_bytes_exact(ft, magic, 4) != 0) return WYN_FAILURE;
  au_magic_t const *m = vek_au_magics;
  while (m->description && memcmp(m->bytes, magic, 4)) ++m;
  if (!m->description) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "au: can't find Sun/NeXT/DEC identifier");
    return WYN_FAILURE;
  }
  vek_report("found %s identifier", m->description);
  // Has to precede the integer reads below: only the magic tells which byte order they are in.
  ft->encoding.byte_order_swap = m->big_endian ? WYN_OPTION_YES : WYN_OPTION_NO;

  uint32_t header_size, data_size, code, rate, channels;
  if (vek_read_u32(ft, &header_size) || vek_read_u32(ft, &data_size) || vek_read_u32(ft, &code) ||
      vek_read_u32(ft, &rate) || vek_read_u32(ft, &channels))
    return WYN_FAILURE;

  // The magic and five fields already take 4 + 5 * 4 = 24 bytes, so a smaller size contradicts
  // itself. Sizes 24 to 27 are accepted with a warning.
  if (header_size <= 23) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "header size %u is too small",
                         static_cast<unsigned>(header_size));
    return WYN_FAILURE;
  }
  if (header_size < 28) vek_warn("header size %u is too small", static_cast<unsigned>(header_size));

  wyn_encoding_t encoding;
  unsigned bits;
  if (!vek_au_encoding(code, &encoding, &bits)) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "unsupported encoding `%s' (%#x)",
                         vek_au_encoding_names[code < 28 ? code : 28], static_cast<unsigned>(code));
    return WYN_FAILURE;
  }
  if (rate == 0 || rate >= 0x80000000u) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "au: invalid sample rate %lu",
                         static_cast<unsigned long>(rate));
    return WYN_FAILURE;
  }
  if (channels == 0 || channels > 65535) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "au: invalid number of channels %lu",
                         static_cast<unsigned long>(channels));
    return WYN_FAILURE;
  }

  // A null decoder leaves the raw PCM callbacks of au_record in place.
  st->decoder = nullptr;
  switch (code) {
  case au_g721: st->decoder = vek_g72x_decode_4bit; break;
  case au_g723_3: st->decoder = vek_g72x_decode_3bit; break;
  case au_g723_5: st->decoder = vek_g72x_decode_5bit; break;
  default: break;
  }
  if (st->decoder) {
    // One decoder state follows one signal; interleaved codes would mix them.
    if (channels != 1) {
      vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                           "au: %s data with %lu channels is not supported",
                           vek_au_encoding_names[code], static_cast<unsigned long>(channels));
      return WYN_FAILURE;
    }
    vek_g72x_reset_state(&st->g72x);
    st->bit_buffer = 0;
    st->bit_count = 0;
    // Changes the stream's own handler, not the constant au_record. Seeking is switched off
    // because ADPCM decoding depends on all earlier codes, so it cannot start in the middle.
    ft->handler.read = vek_au_read_g72x;
    ft->handler.seek = nullptr;
  }

  // Whatever the header size counts beyond the 24 fixed bytes is annotation: a size of 30 leaves 6
  // bytes of text to read before the audio.
  if (header_size > 24 && read_annotation(ft, uint64_t{header_size} - 24) != 0) return WYN_FAILURE;

  // All ones marks an unknown length, which is passed on as 0 samples.
  if (data_size == 0xFFFFFFFFu) data_size = 0;
  // Counts samples over all channels: 1000 bytes at 16 bits give 500. The product is taken in 64
  // bits, as data_size * 8 overflows 32 bits from 512 MiB on. For G.72x, bits is the code width,
  // so 100 bytes of 3-bit codes give 266.
  uint64_t const samples = uint64_t{data_size} * 8 / bits;
  return vek_apply_header_params(ft, channels, rate, encoding, bits, samples, wyn_true);
}

// Unpacks one code per sample and decodes it. Codes may straddle bytes and calls, so the remaining
// bits stay in the state between calls.
size_t vek_au_read_g72x(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  auto *st = static_cast<vek_au_state_t *>(ft->private_data);
  int const bits = static_cast<int>(ft->encoding.sample_bits);
  if (!st->decoder || bits < 3 || bits > 5) return 0;
  size_t done = 0;
  for (; done < n; ++done) {
    // With 3-bit codes, byte 0xB5 yields 5, then 6, and leaves two bits of value 2. A following
    // 0x01 is placed above them, making 6 the next code. At most 4 bits remain before a refill, so
    // the buffer never holds more than 12.
    if (st->bit_count < bits) {
      uint8_t byte;
      // At the end of the data, leftover bits too few for a code are dropped and the short count
      // is returned.
      if (vek_read_u8_buf(ft, &byte, 1) != 1) break;
      st->bit_buffer |= uint32_t{byte} << st->bit_count;
      st->bit_count += 8;
    }
    int const code = static_cast<int>(st->bit_buffer & ((1u << bits) - 1));
    st->bit_buffer >>= bits;
    st->bit_count -= bits;
    // The decoder updates its state with each code, so every code must pass through once and in
    // order. Clamping comes before the cast, which would otherwise turn 32768 into -32768.
    int v = st->decoder(code, &st->g72x);
    buf[done] = vek_sample_from_16(int16_t(std::clamp(v, -32768, 32767)));
  }
  return done;
}

// Serves both as the start of writing and as the rewrite at the close. The header's length depends
// only on the comment text, which must not change in between, or the rewrite would no longer end
// where the audio begins.
int vek_au_write_header(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_au_state_t *>(ft->private_data);
  // The header size is a 32-bit field; a longer text keeps its start.
  vek_header_comment_t const text(ft, annotation_max);
  uint64_t const n = text.size;
  // Room for at least one terminating zero, rounded up to a multiple of 4: 0 characters take 4
  // bytes, 3 take 4, and 4 take 8. The header is therefore never shorter than 28 bytes.
  uint64_t const annotation = (n + 1 + 3) / 4 * 4;

  uint64_t const count = vek_header_sample_count(ft, st->header_written);
  uint64_t const bytes = ft->encoding.sample_bits / 8;
  // A count of 0 means unknown on the first pass, written as all ones, but truly empty on the
  // rewrite. Sizes too big for the field also become all ones; comparing by division keeps count *
  // bytes from wrapping. For 2-byte samples that starts at 2147483647 samples.
  uint32_t data_size;
  if (count == 0)
    data_size = st->header_written ? 0 : 0xFFFFFFFFu;
  else if (count >= 0xFFFFFFFFu / (bytes ? bytes : 1))
    data_size = 0xFFFFFFFFu;
  else
    data_size = static_cast<uint32_t>(count * bytes);

  uint32_t const rate = vek_header_round_u32(ft->signal.sample_rate, UINT32_MAX);

  bool const big = ft->encoding.byte_order_swap == WYN_OPTION_YES;
  unsigned char const *magic = vek_au_magics[big ? 0 : 2].bytes;
  int rc = WYN_FAILURE;
  // The chain writes the fields in the order vek_au_start_read takes them and stops at the first
  // failure.
  if (vek_writebuf(ft, magic, 4) == 4 &&
      vek_write_u32(ft, static_cast<uint32_t>(24 + annotation)) == 0 &&
      vek_write_u32(ft, data_size) == 0 &&
      vek_write_u32(ft, au_code(ft->encoding.encoding, ft->encoding.sample_bits)) == 0 &&
      vek_write_u32(ft, rate) == 0 && vek_write_u32(ft, ft->signal.channels) == 0 &&
      vek_writebuf(ft, text.text, static_cast<size_t>(n)) == n &&
      vek_write_zero_bytes(ft, static_cast<size_t>(annotation - n)) == 0)
    rc = 0;
  // Set only after the count and data size above have used the old value.
  st->header_written = wyn_true;
  return rc;
}

constexpr char const *const au_names[] = {"au", "snd", nullptr};
// Each group is an encoding, its sample sizes and a 0; a further 0 ends the list.
constexpr uint32_t au_encodings[] = {WYN_ENCODING_ULAW, 8, 0,
    WYN_ENCODING_ALAW, 8, 0,
    WYN_ENCODING_SIGNED_PCM, 8, 16, 24, 32, 0,
    WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
    0};
// No callback here initialises header_written, so the private data has to start out zeroed. No
// stop callbacks are needed, as the state owns no resources.
constexpr wyn_format_handler_t au_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "PCM file format used widely on Sun systems",
    .names = au_names,
    .flags = WYN_FORMAT_REWRITES_HEADER | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
    .start_read = vek_au_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = vek_au_write_header,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = au_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_au_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_au_format_fn(void) { return &au_record; }

} // extern "C"
