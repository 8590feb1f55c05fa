// vox and ima: headerless mono streams of 4-bit OKI or IMA ADPCM codes.
#define VEK_SOURCE "..\\src\\vox.c"

#include "codecs/adpcm_stream.h"
#include "core/wyn_i.h"

namespace {

vek_adpcm_stream_t *state_of(wyn_stream_t *ft)
{
  return static_cast<vek_adpcm_stream_t *>(ft->private_data);
}

int vox_start(wyn_stream_t *ft)
{
  return vek_adpcm_start(ft, state_of(ft), WYN_ENCODING_OKI_ADPCM);
}

int ima_start(wyn_stream_t *ft) { return vek_adpcm_ima_start(ft, state_of(ft)); }

size_t adpcm_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  return vek_adpcm_read(ft, state_of(ft), buf, len);
}

size_t adpcm_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  return vek_adpcm_write(ft, state_of(ft), buf, len);
}

int vox_seek(wyn_stream_t *ft, uint64_t offset)
{
  return vek_adpcm_seek(ft, state_of(ft), WYN_ENCODING_OKI_ADPCM, offset);
}

int ima_seek(wyn_stream_t *ft, uint64_t offset)
{
  return vek_adpcm_seek(ft, state_of(ft), WYN_ENCODING_IMA_ADPCM, offset);
}

int adpcm_stop_read(wyn_stream_t *ft) { return vek_adpcm_stop_read(ft, state_of(ft)); }

int adpcm_stop_write(wyn_stream_t *ft) { return vek_adpcm_stop_write(ft, state_of(ft)); }

constexpr char const *const vox_names[] = {"vox", nullptr};
constexpr uint32_t vox_encodings[] = {WYN_ENCODING_OKI_ADPCM, 4, 0, 0};
constexpr wyn_format_handler_t vox_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Raw OKI/Dialogic ADPCM",
    .names = vox_names,
    .flags = WYN_FORMAT_MONO,
    .start_read = vox_start,
    .read = adpcm_read,
    .stop_read = adpcm_stop_read,
    .start_write = vox_start,
    .write = adpcm_write,
    .stop_write = adpcm_stop_write,
    .seek = vox_seek,
    .write_encodings = vox_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_adpcm_stream_t)
};

constexpr char const *const ima_names[] = {"ima", nullptr};
constexpr uint32_t ima_encodings[] = {WYN_ENCODING_IMA_ADPCM, 4, 0, 0};
constexpr wyn_format_handler_t ima_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Raw IMA ADPCM",
    .names = ima_names,
    .flags = WYN_FORMAT_MONO,
    .start_read = ima_start,
    .read = adpcm_read,
    .stop_read = adpcm_stop_read,
    .start_write = ima_start,
    .write = adpcm_write,
    .stop_write = adpcm_stop_write,
    .seek = ima_seek,
    .write_encodings = ima_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_adpcm_stream_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_vox_format_fn(void) { return &vox_record; }

wyn_format_handler_t const *vek_ima_format_fn(void) { return &ima_record; }

} // extern "C"
