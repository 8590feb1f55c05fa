// AVR: a 128-byte big-endian header before 8- or 16-bit PCM, mono or stereo.
// The writer fills the frame count in at the close, so it needs a seekable file.

#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cstdint>
#include <cstring>

namespace {

// The header's fields in file order. While writing, size counts samples.
struct vek_avr_state_t {
  // Four bytes in the file; the fifth leaves room for the terminator that strcmp needs.
  char magic[5];
  char name[8];
  // The sense of mono is inverted: zero means one channel, nonzero means two. A nonzero sign means
  // signed samples.
  uint16_t mono, resolution, sign, loop, midi;
  uint32_t rate, size, loop_begin, loop_end;
  uint16_t reserved1, reserved2, reserved3;
  char extension[20];
  char user[64];
  uint64_t samples_written; // size would wrap past 2^32 samples
};

// Derived from the field widths: 4 magic + 8 name + five 16-bit fields + 4 rate = 26, then size
// and loop_begin take 8 more to reach 34. They must follow any change to the order written in
// vek_avr_start_write.
constexpr uint32_t frames_offset = 26, loop_end_offset = 34;

} // namespace

extern "C" {

// Takes the header apart field by field, so neither struct padding nor the host's byte order
// matters. Success leaves the stream at byte 128, where the samples begin.
int vek_avr_start_read(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_avr_state_t *>(ft->private_data);
  if (vek_read_text_line(ft, st->magic, 4) || strcmp(st->magic, "2BIT")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "AVR: unknown header");
    return WYN_FAILURE;
  }
  // The chain stops at the first failed read. These fields total 124 bytes, which with the magic
  // make up the full header.
  if (vek_read_bytes_exact(ft, st->name, sizeof st->name) || vek_read_u16(ft, &st->mono) ||
      vek_read_u16(ft, &st->resolution) || vek_read_u16(ft, &st->sign) ||
      vek_read_u16(ft, &st->loop) || vek_read_u16(ft, &st->midi) || vek_read_u32(ft, &st->rate) ||
      vek_read_u32(ft, &st->size) || vek_read_u32(ft, &st->loop_begin) ||
      vek_read_u32(ft, &st->loop_end) || vek_read_u16(ft, &st->reserved1) ||
      vek_read_u16(ft, &st->reserved2) || vek_read_u16(ft, &st->reserved3) ||
      vek_read_bytes_exact(ft, st->extension, sizeof st->extension) ||
      vek_read_bytes_exact(ft, st->user, sizeof st->user))
    return WYN_FAILURE;
  if (st->resolution != 8 && st->resolution != 16) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "AVR: unsupported sample resolution");
    return WYN_FAILURE;
  }
  ft->signal.channels = st->mono ? 2 : 1;
  // For example, 0xFF00AC44 becomes 0xAC44, which is 44100 Hz.
  ft->signal.sample_rate = st->rate & 0xFFFFFF; // the top byte holds other flags
  return vek_apply_raw_defaults(ft, wyn_false, wyn_false, wyn_false,
                                st->sign ? WYN_ENCODING_SIGNED_PCM : WYN_ENCODING_UNSIGNED_PCM,
                                st->resolution);
}

// Writes a provisional header with zero counts, which vek_avr_stop_write fills in. Seekability is
// tested before the first byte goes out, but the later format checks sit between writes, so a
// rejected format leaves a partial header behind.
int vek_avr_start_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_avr_state_t *>(ft->private_data);
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "AVR: file is not seekable");
    return WYN_FAILURE;
  }
  vek_apply_raw_defaults(ft, wyn_false, wyn_false, wyn_false, WYN_ENCODING_UNKNOWN, 0);
  if (vek_write_string(ft, "2BIT") || vek_write_zero_bytes(ft, 8)) return WYN_FAILURE;
  // Read after the defaults are applied, so the checks below see the settled values.
  unsigned const channels = ft->signal.channels, bits = ft->encoding.sample_bits;
  wyn_encoding_t const e = ft->encoding.encoding;
  if (channels != 1 && channels != 2) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "AVR: number of channels not supported");
    return WYN_FAILURE;
  }
  // The reader accepts any nonzero value as stereo; this writes all ones.
  if (vek_write_u16(ft, channels == 1 ? 0 : 0xFFFF)) return WYN_FAILURE;
  if (bits != 8 && bits != 16) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "AVR: unsupported sample resolution");
    return WYN_FAILURE;
  }
  if (vek_write_u16(ft, bits)) return WYN_FAILURE;
  if (e != WYN_ENCODING_SIGNED_PCM && e != WYN_ENCODING_UNSIGNED_PCM) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "AVR: unsupported encoding");
    return WYN_FAILURE;
  }
  st->samples_written = 0;
  st->size = 0;
  // In order: sign, loop, midi, rate, size, loop begin, loop end, three reserved fields, extension
  // and user text. The zeros for size and loop end hold the places that are patched at the close.
  if (vek_write_u16(ft, e == WYN_ENCODING_SIGNED_PCM ? 0xFFFF : 0) || vek_write_u16(ft, 0xFFFF) ||
      vek_write_u16(ft, 0xFFFF) ||
      vek_write_u32(ft, vek_header_round_u32(ft->signal.sample_rate, UINT32_MAX)) ||
      vek_write_u32(ft, 0) || vek_write_u32(ft, 0) || vek_write_u32(ft, 0) ||
      vek_write_u16(ft, 0) || vek_write_u16(ft, 0) || vek_write_u16(ft, 0) ||
      vek_write_zero_bytes(ft, 20) || vek_write_zero_bytes(ft, 64))
    return WYN_FAILURE;
  return 0;
}

size_t vek_avr_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  auto *st = static_cast<vek_avr_state_t *>(ft->private_data);
  size_t const done = vek_write_pcm(ft, buf, n);
  // Counts what was really written, not n, so a short write still gives a correct frame count.
  st->samples_written += done;
  st->size = static_cast<uint32_t>(st->samples_written);
  return done;
}

// Turns samples into frames and patches both counts: 88200 stereo samples give 44100. Loop begin
// stays 0, so the loop spans the whole sound.
int vek_avr_stop_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_avr_state_t *>(ft->private_data);
  unsigned const channels = ft->signal.channels ? ft->signal.channels : 1;
  uint64_t frames = st->samples_written / channels;
  // Saturates rather than wraps: without this, 2^32 + 5 frames would be stored as 5.
  if (frames > 0xFFFFFFFFu) frames = 0xFFFFFFFFu;
  if (vek_seek_stream(ft, frames_offset, SEEK_SET) ||
      vek_write_u32(ft, static_cast<uint32_t>(frames)) ||
      vek_seek_stream(ft, loop_end_offset, SEEK_SET) ||
      vek_write_u32(ft, static_cast<uint32_t>(frames)))
    return WYN_FAILURE;
  return 0;
}

wyn_format_handler_t const *vek_avr_format_fn(void)
{
  static char const *const names[] = {"avr", nullptr};
  // Each encoding is followed by its sample sizes and a 0; one more 0 ends the list.
  static uint32_t const encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 8, 0,
                                       WYN_ENCODING_UNSIGNED_PCM, 16, 8, 0,
                                       0};
  // Filled by position, so the entries must keep the order of the handler's members. The last one
  // sizes the private data that the functions above cast to vek_avr_state_t.
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Audio Visual Research format; used on the Mac",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_STEREO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN,
      vek_avr_start_read,
      vek_read_pcm,
      nullptr,
      vek_avr_start_write,
      vek_avr_write,
      vek_avr_stop_write,
      nullptr,
      encodings,
      nullptr,
      sizeof(vek_avr_state_t)};
  return &handler;
}

} // extern "C"
