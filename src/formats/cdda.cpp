// CD-DA audio tracks: headerless 44.1 kHz stereo signed 16-bit big-endian,
// padded with silence to whole sectors of 588 frames (2352 bytes).
#include "core/getters.h"
#include "core/wyn_i.h"

namespace {

constexpr uint64_t sector_frames = 588;

int vek_cdda_start_read(wyn_stream_t *ft)
{
  return vek_apply_header_params(ft, 2, 44100, WYN_ENCODING_SIGNED_PCM, 16, 0, wyn_true);
}

// A failed padding write is reported: the track would end short of a sector.
int vek_cdda_stop_write(wyn_stream_t *ft)
{
  uint64_t const sector = sector_frames * (ft->signal.channels ? ft->signal.channels : 1);
  uint64_t const partial = ft->samples_done % sector;
  if (partial == 0) return 0;
  return vek_write_zero_bytes(ft, size_t(sector - partial) * 2) == 0 ? 0 : WYN_FAILURE;
}

char const *const cdda_names[] = {"cdda", "cdr", nullptr};
constexpr uint32_t cdda_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, 0};
constexpr double cdda_rates[] = {44100, 0};

constexpr wyn_format_handler_t cdda_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Red Book Compact Disc Digital Audio",
    .names = cdda_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN | WYN_FORMAT_STEREO,
    .start_read = vek_cdda_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = nullptr,
    .write = vek_write_pcm,
    .stop_write = vek_cdda_stop_write,
    .seek = vek_seek_pcm,
    .write_encodings = cdda_encodings,
    .write_rates = cdda_rates,
    .private_size = 0
};

} // namespace

extern "C" wyn_format_handler_t const *vek_cdda_format_fn(void) { return &cdda_record; }
