// gsm: headerless GSM 06.10 full-rate frames through libgsm. Several
// channels are stored as one 33-byte frame per channel for every block of
// 160 sample frames, channel after channel.
#define VEK_SOURCE "..\\src\\gsm.c"

#include "codecs/gsm_frames.h"
#include "core/wyn_i.h"

#include <cerrno>

namespace {

struct vek_gsm_state_t {
  vek_gsm_frames_t frames;
  bool failed; // a frame was refused: the stream ends there
};

vek_gsm_state_t *gsm_state(wyn_stream_t *ft) { return static_cast<vek_gsm_state_t *>(ft->private_data); }
vek_gsm_frames_t *state(wyn_stream_t *ft) { return &gsm_state(ft)->frames; }

int gsm_start(wyn_stream_t *ft)
{
  ft->encoding.encoding = WYN_ENCODING_GSM;
  if (ft->signal.sample_rate == 0) ft->signal.sample_rate = 8000;
  if (ft->signal.channels == 0) ft->signal.channels = 1;
  if (ft->signal.channels > VEK_GSM_MAX_CHANNELS) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "gsm: channels(%d) must be in 1-16",
                         int(ft->signal.channels));
    return WYN_FAILURE;
  }
  // The core never calls a stop after a failed start: the framing frees
  // what it made.
  if (vek_gsm_frames_start(state(ft), ft->signal.channels, wyn_false, wyn_bool_t(ft->mode == 'r'))) {
    vek_set_stream_error(ft, errno, "unable to create GSM stream");
    return WYN_FAILURE;
  }
  return 0;
}

size_t gsm_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_gsm_frames_t *p = state(ft);
  size_t done = 0;
  while (done < len && !gsm_state(ft)->failed) {
    done += vek_gsm_frames_take(p, buf + done, len - done);
    if (done == len) break;
    size_t const want = vek_gsm_frames_block_bytes(p);
    if (vek_readbuf(ft, p->bytes, want) != want) break;
    if (vek_gsm_frames_decode(p) != 0) {
      // A library code: errno says nothing here and is often 0, which
      // would look like a normal end. What was delivered before the bad
      // frame stays delivered; the next read returns 0 with this error.
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "error during GSM decode");
      gsm_state(ft)->failed = true;
      return done;
    }
  }
  return done;
}

int flush_block(wyn_stream_t *ft)
{
  vek_gsm_frames_t *p = state(ft);
  vek_gsm_frames_encode(p);
  size_t const n = vek_gsm_frames_block_bytes(p);
  if (vek_writebuf(ft, p->bytes, n) != n) {
    vek_set_stream_error(ft, errno, "write error");
    return -1;
  }
  return 0;
}

size_t gsm_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_gsm_frames_t *p = state(ft);
  for (size_t i = 0; i < len;) {
    i += vek_gsm_frames_store(p, buf + i, len - i, &ft->clip_count);
    if (vek_gsm_frames_filled(p) == vek_gsm_frames_block_samples(p) && flush_block(ft) != 0) return 0;
  }
  return len;
}

int gsm_stop_read(wyn_stream_t *ft)
{
  vek_gsm_frames_stop(state(ft));
  return 0;
}

int gsm_stop_write(wyn_stream_t *ft)
{
  vek_gsm_frames_t *p = state(ft);
  int result = 0;
  if (vek_gsm_frames_filled(p) && flush_block(ft) != 0) result = -1;
  vek_gsm_frames_stop(p);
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
