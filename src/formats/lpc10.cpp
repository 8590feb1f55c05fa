// lpc10: headerless LPC-10 speech at 2400 bit/s, 8000 Hz mono. Every 180
// samples become one 7-byte frame: 54 bits, the first in the top bit of the
// first byte, the two lowest bits of the seventh byte unused. Only whole
// frames are written; a partial frame at the end of a file is dropped.
#define VEK_SOURCE "..\\src\\lpc10.c"

#include "lpc10/lpc10.h"
#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t frame_bytes = 7;
constexpr unsigned frame_samples = vek_lpc10_frame_length;

struct vek_lpc10_state_t {
  vek_lpc10_encoder_state_t *encoder;
  float samples[frame_samples]; // one frame in [-1, 1)
  // Reading: the next decoded sample to deliver, 180 when none is left.
  // Writing: the samples gathered for the next frame.
  unsigned sample_index;
  vek_lpc10_decoder_state_t *decoder;
};

vek_lpc10_state_t *state(wyn_stream_t *ft)
{
  return static_cast<vek_lpc10_state_t *>(ft->private_data);
}

int vek_lpc10_start_read(wyn_stream_t *ft)
{
  vek_lpc10_state_t *p = state(ft);
  p->decoder = vek_lpc10_create_decoder();
  if (!p->decoder) {
    std::fputs("lpc10 could not allocate decoder state", stderr);
    return WYN_FAILURE;
  }
  p->sample_index = frame_samples;
  int const rc = vek_apply_header_params(ft, 1, 8000, WYN_ENCODING_LPC10, 0, 0, wyn_false);
  if (rc != 0) {
    // No stop follows a failed start.
    std::free(p->decoder);
    p->decoder = nullptr;
  }
  return rc;
}

// Reads and decodes the next frame; false at the end of the data or on a
// read error, a partial frame being dropped.
bool read_frame(wyn_stream_t *ft, vek_lpc10_state_t *p)
{
  int bits[vek_lpc10_frame_bits];
  for (size_t i = 0; i < frame_bytes; ++i) {
    uint8_t byte;
    if (vek_read_u8_buf(ft, &byte, 1) != 1) return false;
    for (int b = 0; b < 8 && 8 * int(i) + b < vek_lpc10_frame_bits; ++b)
      bits[8 * i + b] = (byte >> (7 - b)) & 1;
  }
  vek_lpc10_decode_frame(bits, p->samples, p->decoder);
  p->sample_index = 0;
  return true;
}

size_t vek_lpc10_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_lpc10_state_t *p = state(ft);
  size_t done = 0, clips = 0;
  while (done < len) {
    if (p->sample_index == frame_samples && !read_frame(ft, p)) break;
    while (done < len && p->sample_index < frame_samples)
      buf[done++] = vek_float_to_sample(p->samples[p->sample_index++], clips);
  }
  ft->clip_count += clips;
  return done;
}

int vek_lpc10_stop_read(wyn_stream_t *ft)
{
  vek_lpc10_state_t *p = state(ft);
  std::free(p->decoder);
  p->decoder = nullptr;
  return 0;
}

int vek_lpc10_start_write(wyn_stream_t *ft)
{
  vek_lpc10_state_t *p = state(ft);
  p->encoder = vek_lpc10_create_encoder();
  if (!p->encoder) {
    std::fputs("lpc10 could not allocate encoder state", stderr);
    return WYN_FAILURE;
  }
  p->sample_index = 0;
  return 0;
}

// Encodes the gathered frame and writes its 7 bytes.
int write_frame(wyn_stream_t *ft, vek_lpc10_state_t *p)
{
  int bits[vek_lpc10_frame_bits];
  vek_lpc10_encode_frame(p->samples, bits, p->encoder);
  for (size_t i = 0; i < frame_bytes; ++i) {
    unsigned byte = 0;
    for (int b = 0; b < 8; ++b) {
      int const k = 8 * int(i) + b;
      byte = byte << 1 | unsigned(k < vek_lpc10_frame_bits ? bits[k] : 0);
    }
    if (vek_write_u8(ft, byte) != 0) return WYN_FAILURE;
  }
  return 0;
}

size_t vek_lpc10_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_lpc10_state_t *p = state(ft);
  size_t clips = 0;
  size_t frame_start = 0; // where this call's part of the frame being gathered begins
  size_t i = 0;
  for (; i < len; ++i) {
    if (p->sample_index == 0) frame_start = i;
    p->samples[p->sample_index++] = vek_sample_to_float(buf[i], clips);
    if (p->sample_index == frame_samples) {
      p->sample_index = 0;
      // The byte writer has set the stream error; the frame is lost, and
      // the caller learns how much went out before it.
      if (write_frame(ft, p) != 0) break;
    }
  }
  ft->clip_count += clips;
  return i == len ? len : frame_start;
}

int vek_lpc10_stop_write(wyn_stream_t *ft)
{
  vek_lpc10_state_t *p = state(ft);
  std::free(p->encoder);
  p->encoder = nullptr;
  return 0;
}

} // namespace

extern "C" {

wyn_format_handler_t const *vek_lpc10_format_fn(void)
{
  static char const *const names[] = {"lpc10", "lpc", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_LPC10, 0, 0};
  static double const rates[] = {8000, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Low bandwidth, robotic sounding speech compression",
      names,
      WYN_FORMAT_MONO,
      vek_lpc10_start_read,
      vek_lpc10_read,
      vek_lpc10_stop_read,
      vek_lpc10_start_write,
      vek_lpc10_write,
      vek_lpc10_stop_write,
      nullptr,
      encodings,
      rates,
      sizeof(vek_lpc10_state_t)};
  return &handler;
}

} // extern "C"
