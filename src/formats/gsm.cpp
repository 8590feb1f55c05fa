// gsm: headerless GSM 06.10 full-rate frames through libgsm. Several
// channels are stored as one 33-byte frame per channel for every block of
// 160 sample frames, channel after channel.
#define VEK_SOURCE "..\\src\\gsm.c"

#include "core/wyn_i.h"

#include <gsm.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr unsigned max_channels = 16;
constexpr size_t frame_bytes = 33;
constexpr size_t frame_samples = 160;

struct vek_gsm_state_t {
  uint32_t channels;
  int16_t *samples;         // channels * 160 interleaved, then 160 of scratch
  int16_t *sample_position; // next to deliver (reading) or to fill (writing)
  int16_t *sample_top;      // end of the interleaved block, start of the scratch
  uint8_t *frames;          // channels * 33
  gsm handle[max_channels];
  bool failed;              // a frame was refused: the stream ends there
};

vek_gsm_state_t *state(wyn_stream_t *ft) { return static_cast<vek_gsm_state_t *>(ft->private_data); }

void release(vek_gsm_state_t *p)
{
  for (auto &h : p->handle) {
    if (h) gsm_destroy(h);
    h = nullptr;
  }
  if (p->samples) vek_realloc(p->samples, 0);
  if (p->frames) vek_realloc(p->frames, 0);
  p->samples = p->sample_position = p->sample_top = nullptr;
  p->frames = nullptr;
}

int gsm_start(wyn_stream_t *ft)
{
  vek_gsm_state_t *p = state(ft);
  ft->encoding.encoding = WYN_ENCODING_GSM;
  if (ft->signal.sample_rate == 0) ft->signal.sample_rate = 8000;
  if (ft->signal.channels == 0) ft->signal.channels = 1;
  if (ft->signal.channels > max_channels) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "gsm: channels(%d) must be in 1-16",
                         int(ft->signal.channels));
    return WYN_FAILURE;
  }
  p->channels = ft->signal.channels;
  for (uint32_t c = 0; c < p->channels; ++c) {
    p->handle[c] = gsm_create();
    if (!p->handle[c]) {
      int const err = errno;
      // The core never calls a stop after a failed start: free what was made.
      release(p);
      vek_set_stream_error(ft, err, "unable to create GSM stream");
      return WYN_FAILURE;
    }
  }
  p->frames = static_cast<uint8_t *>(vek_calloc(p->channels * frame_bytes, 1));
  p->samples = static_cast<int16_t *>(vek_calloc((p->channels + 1) * frame_samples, sizeof(int16_t)));
  p->sample_top = p->samples + p->channels * frame_samples;
  p->sample_position = ft->mode == 'r' ? p->sample_top : p->samples;
  return 0;
}

size_t gsm_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_gsm_state_t *p = state(ft);
  size_t done = 0;
  while (done < len && !p->failed) {
    while (done < len && p->sample_position < p->sample_top)
      buf[done++] = static_cast<wyn_sample_t>(uint32_t(uint16_t(*p->sample_position++)) << 16);
    if (done == len) break;
    size_t const want = p->channels * frame_bytes;
    if (vek_readbuf(ft, p->frames, want) != want) break;
    for (uint32_t c = 0; c < p->channels; ++c) {
      if (gsm_decode(p->handle[c], p->frames + c * frame_bytes, p->sample_top) < 0) {
        // A library code: errno says nothing here and is often 0, which
        // would look like a normal end. What was delivered before the bad
        // frame stays delivered; the next read returns 0 with this error.
        vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "error during GSM decode");
        p->failed = true;
        return done;
      }
      for (size_t i = 0; i < frame_samples; ++i) p->samples[i * p->channels + c] = p->sample_top[i];
    }
    p->sample_position = p->samples;
  }
  return done;
}

int flush_block(wyn_stream_t *ft)
{
  vek_gsm_state_t *p = state(ft);
  std::fill(p->sample_position, p->sample_top, int16_t(0));
  for (uint32_t c = 0; c < p->channels; ++c) {
    for (size_t i = 0; i < frame_samples; ++i) p->sample_top[i] = p->samples[i * p->channels + c];
    gsm_encode(p->handle[c], p->sample_top, p->frames);
    if (vek_writebuf(ft, p->frames, frame_bytes) != frame_bytes) {
      vek_set_stream_error(ft, errno, "write error");
      return -1;
    }
  }
  p->sample_position = p->samples;
  return 0;
}

size_t gsm_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_gsm_state_t *p = state(ft);
  for (size_t i = 0; i < len; ++i) {
    if (buf[i] >= 0x7FFF8000) {
      *p->sample_position++ = 32767;
      ++ft->clip_count;
    } else {
      *p->sample_position++ = static_cast<int16_t>((buf[i] + 0x8000) >> 16);
    }
    if (p->sample_position == p->sample_top && flush_block(ft) != 0) return 0;
  }
  return len;
}

int gsm_stop_read(wyn_stream_t *ft)
{
  release(state(ft));
  return 0;
}

int gsm_stop_write(wyn_stream_t *ft)
{
  vek_gsm_state_t *p = state(ft);
  int result = 0;
  if (p->sample_position > p->samples && flush_block(ft) != 0) result = -1;
  release(p);
  return result;
}

} // namespace

extern "C" {

wyn_format_handler_t const *vek_gsm_format_fn(void)
{
  static char const *const names[] = {"gsm", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_GSM, 0, 0};
  static double const rates[] = {8000, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE, "GSM 06.10 (full-rate) lossy speech compression", names, 0,
      gsm_start, gsm_read, gsm_stop_read,
      gsm_start, gsm_write, gsm_stop_write,
      nullptr, encodings, rates, sizeof(vek_gsm_state_t)};
  return &handler;
}

} // extern "C"
