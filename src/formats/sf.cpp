// IRCAM sound files: a 1024-byte header (magic, rate, channels, sample
// format code, tagged blocks) whose magic decides the byte order of all that
// follows. The sample data goes through the raw engine.
#define VEK_SOURCE "..\\src\\sf.c"

#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Turns sf headers into stream parameters and back, leaving the samples to vek_read_pcm and
// vek_write_pcm. On reading, vek_sf_start_read matches the magic, sets the byte order, checks the
// fixed fields, then lets read_blocks collect comments and stop at the first audio byte. On
// writing, vek_sf_start_write puts out the whole header at once, with a single comment block. Both
// directions share the magic and code tables and keep no private state between calls.
constexpr uint64_t header_bytes = 1024;
// The fixed fields take 16 bytes and the block's code and size 4, which leaves 1004. A text of 998
// gets a block of 1000, so 4 zero bytes remain for the end block.
constexpr size_t comment_max = 998; // the longest text the header's block holds

struct sf_magic_t {
  unsigned char bytes[4];
  char const *description;
  bool big_endian;
};

// Row positions matter: vek_sf_start_write picks rows 0 and 2 by index.
constexpr sf_magic_t vek_sf_magics[] = {
    {{0x64, 0xA3, 0x01, 0x00}, "little-endian VAX (native)", false},
    {{0x00, 0x01, 0xA3, 0x64}, "big-endian VAX", true},
    {{0x64, 0xA3, 0x02, 0x00}, "big-endian Sun (native)", true},
    {{0x00, 0x02, 0xA3, 0x64}, "little-endian Sun", false},
    {{0x64, 0xA3, 0x03, 0x00}, "little-endian MIPS (DEC)", false},
    {{0x00, 0x03, 0xA3, 0x64}, "big-endian MIPS (SGI)", true},
};

struct sf_code_t {
  uint32_t code;
  wyn_encoding_t encoding;
  unsigned bits;
};

// Reading looks up by code, writing by encoding and bits. The pairs are the same eight that
// sf_encodings offers; one offered there but absent here would be written as code 0, which the
// reader refuses.
constexpr sf_code_t sf_codes[] = {
    {1, WYN_ENCODING_SIGNED_PCM, 8},  {2, WYN_ENCODING_SIGNED_PCM, 16},
    {3, WYN_ENCODING_SIGNED_PCM, 24}, {0x40004, WYN_ENCODING_SIGNED_PCM, 32},
    {4, WYN_ENCODING_FLOAT_PCM, 32},  {8, WYN_ENCODING_FLOAT_PCM, 64},
    {0x10001, WYN_ENCODING_ALAW, 8},  {0x20001, WYN_ENCODING_ULAW, 8},
};

constexpr uint16_t block_end = 0, block_comment = 2;

// The blocks end with an end block or where the header does: what follows
// byte 1024 is audio, never a block.
int read_blocks(wyn_stream_t *ft)
{
  // Blocks that overrun the header leave no place where the data could start.
  auto overrun = [ft] {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "sf: header blocks run past byte %u",
                         unsigned(header_bytes));
    return WYN_FAILURE;
  };
  for (;;) {
    if (vek_tell_stream(ft) >= header_bytes) break;
    uint16_t code, size;
    if (vek_read_u16(ft, &code) || vek_read_u16(ft, &size)) return WYN_FAILURE;
    if (code == block_end) break;
    // The size leaves out the code and size fields, so the sum is where the next block starts;
    // ending exactly at 1024 is allowed.
    if (vek_tell_stream(ft) + size > header_bytes) return overrun();
    if (code == block_comment) {
      // The extra zeroed byte terminates the text even when the file's block has no terminator.
      char *text = static_cast<char *>(vek_calloc(size_t{size} + 1, 1));
      int const rc = vek_read_bytes_exact(ft, text, size);
      if (rc == 0) vek_append_comment_lines(&ft->out_of_band.comments, text);
      vek_free(text);
      if (rc) return WYN_FAILURE;
    } else if (vek_skip_bytes(ft, size)) {
      return WYN_FAILURE;
    }
  }
  uint64_t const at = vek_tell_stream(ft);
  // A block's head can straddle the limit: an end block read at 1022 leaves the position at 1026,
  // and the subtraction below would wrap round.
  if (at > header_bytes) return overrun();
  return vek_skip_bytes(ft, header_bytes - at) ? WYN_FAILURE : 0;
}

int vek_sf_start_read(wyn_stream_t *ft)
{
  unsigned char magic[4];
  if (vek_read_bytes_exact(ft, magic, 4)) return WYN_FAILURE;
  sf_magic_t const *m = nullptr;
  for (auto const &candidate : vek_sf_magics)
    if (!memcmp(candidate.bytes, magic, 4)) m = &candidate;
  if (!m) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "sf: can't find IRCAM identifier");
    return WYN_FAILURE;
  }
  vek_report("found %s identifier", m->description);
  // Must come before the first multi-byte read, since the rate, the channels, the code and the
  // block fields all depend on it.
  ft->encoding.byte_order_swap = m->big_endian ? WYN_OPTION_YES : WYN_OPTION_NO;

  float rate;
  uint32_t channels, code;
  if (vek_read_f32(ft, &rate) || vek_read_u32(ft, &channels) || vek_read_u32(ft, &code))
    return WYN_FAILURE;
  sf_code_t const *c = nullptr;
  for (auto const &candidate : sf_codes)
    if (candidate.code == code) c = &candidate;
  if (!c) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "sf: unsupported encoding %#x)",
                         unsigned(code));
    return WYN_FAILURE;
  }
  // NaN compares false with everything, so the test for <= 0 alone would let it through.
  if (!std::isfinite(rate) || rate <= 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "sf: invalid sample rate %g", double(rate));
    return WYN_FAILURE;
  }
  if (channels == 0 || channels > 65535) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "sf: invalid number of channels %lu",
                         static_cast<unsigned long>(channels));
    return WYN_FAILURE;
  }
  // Runs after the field checks, so a header refused by them adds no comments to the stream.
  if (read_blocks(ft)) return WYN_FAILURE;
  return vek_apply_header_params(ft, channels, rate, c->encoding, c->bits, 0, wyn_true);
}

int vek_sf_start_write(wyn_stream_t *ft)
{
  vek_header_comment_t const text(ft, comment_max);
  size_t const len = text.size;

  bool const big = ft->encoding.byte_order_swap == WYN_OPTION_YES;
  unsigned char const *magic = vek_sf_magics[big ? 2 : 0].bytes;
  uint32_t code = 0;
  for (auto const &c : sf_codes)
    if (c.encoding == ft->encoding.encoding && c.bits == ft->encoding.sample_bits) code = c.code;
  // Rounds the text and its terminator up to a multiple of 4: a length of 3 gives 4, and 4 gives
  // 8.
  size_t block = (len + 4) / 4 * 4;
  if (block < 4) block = 4;

  // Text, its terminator (or one more character of a cut text) and zero
  // bytes fill the header exactly; the zeros after the text end the blocks.
  int rc = WYN_FAILURE;
  // The first failed write ends the chain and leaves rc a failure. For a length of 10 the bytes
  // are 16 + 4 + 11 + 993 = 1024.
  if (vek_writebuf(ft, magic, 4) == 4 && vek_write_f32(ft, ft->signal.sample_rate) == 0 &&
      vek_write_u32(ft, ft->signal.channels) == 0 && vek_write_u32(ft, code) == 0 &&
      vek_write_u16(ft, block_comment) == 0 && vek_write_u16(ft, unsigned(block)) == 0 &&
      vek_writebuf(ft, text.text, len + 1) == len + 1 && vek_write_zero_bytes(ft, 1003 - len) == 0)
    rc = 0;
  return rc;
}

constexpr char const *const sf_names[] = {"sf", "ircam", nullptr};
constexpr uint32_t sf_encodings[] = {WYN_ENCODING_ULAW, 8, 0,
    WYN_ENCODING_ALAW, 8, 0,
    WYN_ENCODING_SIGNED_PCM, 8, 16, 24, 32, 0,
    WYN_ENCODING_FLOAT_PCM, 32, 64, 0,
    0};
// No stop_write is needed: the header holds no sample count to fill in afterwards.
constexpr wyn_format_handler_t sf_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Institut de Recherche et Coordination Acoustique/Musique",
    .names = sf_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER,
    .start_read = vek_sf_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = vek_sf_start_write,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = sf_encodings,
    .write_rates = nullptr,
    .private_size = 0
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_sf_format_fn(void) { return &sf_record; }

} // extern "C"
