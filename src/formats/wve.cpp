// Psion 3 sound files: a 32-byte big-endian header (identifier, sample count)
// before 8000 Hz mono A-law data through the raw engine.
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cstdint>
#include <cstring>

namespace {

// Reads and writes the fixed header of Psion 3 sounds: 18 identifier bytes, a 32-bit sample count
// and 10 trailing bytes, 32 in all. The sample data itself goes through the shared PCM functions
// named in the handler.
constexpr unsigned char wve_id[18] = {'A', 'L', 'a', 'w', 'S', 'o', 'u', 'n', 'd',
                                      'F', 'i', 'l', 'e', '*', '*', 0x00, 0x0F, 0x10};
constexpr unsigned char wve_tail[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

} // namespace

extern "C" {

int vek_wve_start_read(wyn_stream_t *ft)
{
  unsigned char id[sizeof wve_id];
  uint32_t count;
  // The trailing bytes are skipped without a comparison, so files that differ there still open.
  // The skip leaves the stream at byte 32, where the data begins.
  if (vek_read_bytes_exact(ft, id, sizeof id) || vek_read_u32(ft, &count) ||
      vek_skip_bytes(ft, sizeof wve_tail))
    return WYN_FAILURE;
  if (memcmp(id, wve_id, sizeof id)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "wve: can't find Psion identifier");
    return WYN_FAILURE;
  }
  return vek_apply_header_params(ft, 1, 8000, WYN_ENCODING_ALAW, 8, count, wyn_true);
}

int vek_wve_start_write(wyn_stream_t *ft)
{
  uint64_t const n = vek_header_sample_count(ft, vek_header_is_rewrite(ft));
  // A count that does not fit the 32-bit field is written as 0 rather than cut to its low bits.
  if (vek_writebuf(ft, wve_id, sizeof wve_id) != sizeof wve_id ||
      vek_write_u32(ft, n > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(n)) ||
      vek_writebuf(ft, wve_tail, sizeof wve_tail) != sizeof wve_tail)
    return WYN_FAILURE;
  return 0;
}

wyn_format_handler_t const *vek_wve_format_fn(void)
{
  static char const *const names[] = {"wve", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_ALAW, 8, 0, 0};
  static double const rates[] = {8000, 0};
  // The initializers are positional, so their order must follow wyn_format_handler_t. The
  // big-endian flags concern the header's count; A-law samples are single bytes.
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Psion 3 audio format",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN |
          WYN_FORMAT_REWRITES_HEADER,
      vek_wve_start_read,
      vek_read_pcm,
      nullptr,
      vek_wve_start_write,
      vek_write_pcm,
      nullptr,
      vek_seek_pcm,
      encodings,
      rates,
      sizeof(vek_header_state_t)};
  return &handler;
}

} // extern "C"
