// The WAVE fmt chunk as values: what the reader takes from the chunk's
// bytes, the mirror of what the writer puts there.
#ifndef VEK_FORMATS_WAV_H
#define VEK_FORMATS_WAV_H

#include "wyn_format.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The fields lie within this many bytes of the chunk's start: the
// extensible form (40 bytes), the extension size, samples per block and
// coefficient count, and 256 coefficient pairs.
inline constexpr size_t vek_wav_fmt_fields_max = 40 + 6 + 4 * 256;

struct vek_wav_fmt_t {
  uint16_t tag; // the sub-format's tag in the extensible form
  wyn_bool_t extensible;
  uint16_t channels;
  uint32_t rate;
  uint32_t avg_bytes; // only shown
  uint16_t block_align;
  uint16_t bits;
  wyn_bool_t ext_missing; // a codec's chunk ends before its extension size
  uint16_t ext_size;
  uint16_t samples_per_block;
  uint16_t coef_count;
  uint16_t coefs_read; // MS ADPCM: the coefficient values the chunk holds
  int16_t coefs[2 * 256];
  // Parsing stops at the first fault: its stream error code (0: none) and
  // text. A fault of the codec's extension is told apart from one of the
  // fixed part, which comes before any of the values is used.
  int fault_code;
  wyn_bool_t fault_in_codec;
  char fault[128];
};

// `held` is the chunk's start as far as the file holds it, up to
// vek_wav_fmt_fields_max bytes; `size` is the chunk's declared size.
vek_wav_fmt_t vek_wav_parse_fmt(std::span<uint8_t const> held, uint64_t size, bool big_endian);

char const *vek_wav_format_name(unsigned tag);

#endif // VEK_FORMATS_WAV_H
