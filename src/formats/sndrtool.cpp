// Sounder (8-byte header) and SoundTool (124-byte header with a count and a
// comment): 8-bit unsigned mono little-endian audio through the raw engine.

#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cstdint>
#include <cstring>

namespace {

// The 0x1A belongs to the identifier and no terminating zero follows it, so the array is compared
// and written with an explicit length of 6.
constexpr unsigned char sndt_id[6] = {'S', 'O', 'U', 'N', 'D', 0x1A};
constexpr size_t sndt_comment = 96;

} // namespace

extern "C" {

// Takes 2 + 2 + 4 bytes, which leaves the stream at the first sample. The header holds no sample
// count, so 0 is passed on in its place.
int vek_sndr_start_read(wyn_stream_t *ft)
{
  uint16_t type, rate;
  if (vek_read_u16(ft, &type) || vek_read_u16(ft, &rate) || vek_skip_bytes(ft, 4))
    return WYN_FAILURE;
  // There is no magic word to look for; a zero type is the one sign checked here.
  if (type != 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid Sounder header");
    return WYN_FAILURE;
  }
  return vek_apply_header_params(ft, 1, rate, WYN_ENCODING_UNSIGNED_PCM, 8, 0, wyn_true);
}

int vek_sndr_start_write(wyn_stream_t *ft)
{
  // The rate field has 16 bits, hence the limit of 65535. The last two words fill the 4 bytes that
  // the reader skips.
  if (vek_write_u16(ft, 0) || vek_write_u16(ft, vek_header_round_u32(ft->signal.sample_rate, 65535)) ||
      vek_write_u16(ft, 10) || vek_write_u16(ft, 4))
    return WYN_FAILURE;
  return 0;
}

int vek_sndt_start_read(wyn_stream_t *ft)
{
  unsigned char id[6];
  uint32_t count;
  uint16_t rate;
  // One zeroed byte more than the field, so a comment that fills all 96 bytes still ends as a
  // string.
  char comment[sndt_comment + 1] = {};
  // The fields add up to 6 + 10 + 4 + 2 + 6 + 96 = 124 bytes. The 10 skipped bytes include the
  // copy of the count at offset 8; the value used is the one at offset 16.
  if (vek_read_bytes_exact(ft, id, 6) || vek_skip_bytes(ft, 10) || vek_read_u32(ft, &count) ||
      vek_read_u16(ft, &rate) || vek_skip_bytes(ft, 6) ||
      vek_read_bytes_exact(ft, comment, sndt_comment))
    return WYN_FAILURE;
  if (memcmp(id, sndt_id, 6)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "soundtool: can't find SoundTool identifier");
    return WYN_FAILURE;
  }
  vek_append_comment_lines(&ft->out_of_band.comments, comment);
  return vek_apply_header_params(ft, 1, rate, WYN_ENCODING_UNSIGNED_PCM, 8, count, wyn_true);
}

// Both passes write the same 124 bytes in size, so a rewrite with the final count covers the old
// header and does not touch the samples.
int vek_sndt_start_write(wyn_stream_t *ft)
{
  uint64_t const samples = vek_header_sample_count(ft, vek_header_is_rewrite(ft));
  uint32_t const n = vek_header_clamp_u32(samples);
  // The field keeps a terminating zero.
  char comment[sndt_comment] = {};
  vek_header_comment_t const text(ft, sndt_comment - 1);
  memcpy(comment, text.text, text.size);
  if (vek_writebuf(ft, sndt_id, 6) != 6 || vek_write_u16(ft, 0) || vek_write_u32(ft, n) ||
      vek_write_u32(ft, 0) || vek_write_u32(ft, n) ||
      vek_write_u16(ft, vek_header_round_u32(ft->signal.sample_rate, 65535)) ||
      vek_write_u16(ft, 0) || vek_write_u16(ft, 10) || vek_write_u16(ft, 4) ||
      vek_writebuf(ft, comment, sndt_comment) != sndt_comment)
    return WYN_FAILURE;
  return 0;
}

wyn_format_handler_t const *vek_sndr_format_fn(void)
{
  static char const *const names[] = {"sndr", nullptr};
  // An encoding, its sample sizes up to a 0, then another 0 that ends the list.
  static uint32_t const encodings[] = {WYN_ENCODING_UNSIGNED_PCM, 8, 0, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "8-bit linear audio as used by the Sounder program of 1991",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER,
      vek_sndr_start_read,
      vek_read_pcm,
      nullptr,
      vek_sndr_start_write,
      vek_write_pcm,
      nullptr,
      vek_seek_pcm,
      encodings,
      nullptr,
      0};
  return &handler;
}

wyn_format_handler_t const *vek_sndt_format_fn(void)
{
  static char const *const names[] = {"sndt", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_UNSIGNED_PCM, 8, 0, 0};
  // Unlike Sounder, this header depends on the length, hence the rewrite flag and the private
  // state for the header helpers.
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "8-bit linear audio as used by the SoundTool program of 1991/2",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_REWRITES_HEADER,
      vek_sndt_start_read,
      vek_read_pcm,
      nullptr,
      vek_sndt_start_write,
      vek_write_pcm,
      nullptr,
      vek_seek_pcm,
      encodings,
      nullptr,
      sizeof(vek_header_state_t)};
  return &handler;
}

} // extern "C"
