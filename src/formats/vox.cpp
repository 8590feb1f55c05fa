// vox and ima: headerless mono streams of 4-bit OKI or IMA ADPCM codes.
#define VEK_SOURCE "..\\src\\vox.c"

#include "codecs/adpcm_stream.h"
#include "core/wyn_i.h"

namespace {

// Adapts the shared ADPCM stream codec to two raw formats, vox and ima. The slot functions fetch
// the stream's codec state from private_data and hand it on, so no state is kept here. Reading,
// writing and stopping are common to both formats; starting and seeking differ, because those
// calls tell the codec which of the two encodings it has.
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

} // namespace

extern "C" {

wyn_format_handler_t const *vek_vox_format_fn(void)
{
  static char const *const names[] = {"vox", nullptr};
  // The list is the encoding, its one size of 4 bits, a 0 that ends the sizes and a 0 that ends
  // the list.
  static uint32_t const encodings[] = {WYN_ENCODING_OKI_ADPCM, 4, 0, 0};
  // The last field must stay the size of vek_adpcm_stream_t, since state_of casts private_data to
  // that type unchecked.
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE, "Raw OKI/Dialogic ADPCM", names, WYN_FORMAT_MONO,
      vox_start, adpcm_read, adpcm_stop_read,
      vox_start, adpcm_write, adpcm_stop_write,
      vox_seek, encodings, nullptr, sizeof(vek_adpcm_stream_t)};
  return &handler;
}

wyn_format_handler_t const *vek_ima_format_fn(void)
{
  static char const *const names[] = {"ima", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_IMA_ADPCM, 4, 0, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE, "Raw IMA ADPCM", names, WYN_FORMAT_MONO,
      ima_start, adpcm_read, adpcm_stop_read,
      ima_start, adpcm_write, adpcm_stop_write,
      ima_seek, encodings, nullptr, sizeof(vek_adpcm_stream_t)};
  return &handler;
}

} // extern "C"
