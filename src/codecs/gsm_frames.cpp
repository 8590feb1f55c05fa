// GSM 06.10 framing: blocks of one or two coded frames per channel.
#include "codecs/gsm_frames.h"

#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cerrno>

namespace {

// Converts between blocks of coded GSM frames and interleaved 16-bit samples, with one libgsm
// coder per channel. Coded data passes through bytes and samples through a one-block buffer, in
// which position is the moving cursor and top the end. After start, a reader fills bytes, decodes,
// and takes samples until position reaches top; a writer stores samples until position reaches
// top, encodes, and then collects bytes. Coders carry their state from frame to frame, so blocks
// have to be handled in stream order.
constexpr size_t frame_bytes = 33;
constexpr size_t wav49_bytes = 65;

// In the WAV49 layout libgsm codes the first frame of a pair into 32 bytes
// and a half, the second into the rest: a decoder takes 33 bytes, then 32;
// an encoder gives 32, then 33.
constexpr size_t wav49_decode_offset = 33;
constexpr size_t wav49_encode_offset = 32;

size_t frames_per_channel(vek_gsm_frames_t const *st) { return st->wav49 ? 2 : 1; }
size_t channel_bytes(vek_gsm_frames_t const *st) { return st->wav49 ? wav49_bytes : frame_bytes; }
size_t channel_samples(vek_gsm_frames_t const *st) { return frames_per_channel(st) * VEK_GSM_FRAME_SAMPLES; }

// Walks the whole handle array, not just the channels in use, so an unused slot has to be null.
// Clearing each slot makes a second call harmless.
void destroy_coders(vek_gsm_frames_t *st)
{
  for (auto &h : st->handle) {
    if (h) gsm_destroy(h);
    h = nullptr;
  }
}

// Stops at the first failure and leaves the coders made so far in handle; both callers then run
// stop, which destroys them.
int create_coders(vek_gsm_frames_t *st)
{
  for (unsigned c = 0; c < st->channels; ++c) {
    st->handle[c] = gsm_create();
    if (!st->handle[c]) return 1;
    if (st->wav49) {
      int one = 1;
      int const r = gsm_option(st->handle[c], GSM_OPT_WAV49, &one);
      if (r < 0) return r;
    }
  }
  return 0;
}

} // namespace

extern "C" {

size_t vek_gsm_frames_block_bytes(vek_gsm_frames_t const *st) { return st->channels * channel_bytes(st); }

size_t vek_gsm_frames_block_samples(vek_gsm_frames_t const *st) { return st->channels * channel_samples(st); }

void vek_gsm_frames_stop(vek_gsm_frames_t *st)
{
  destroy_coders(st);
  vek_free(st->samples);
  vek_free(st->bytes);
  // With position and top both null, take and store find no room and return 0.
  st->samples = st->position = st->top = nullptr;
  st->bytes = nullptr;
}

// The state has to be zeroed beforehand: on failure, stop looks at every handle slot and frees
// both buffer pointers, which this call has not set yet.
int vek_gsm_frames_start(vek_gsm_frames_t *st, unsigned channels, wyn_bool_t wav49, wyn_bool_t reading)
{
  st->channels = std::min<unsigned>(channels, VEK_GSM_MAX_CHANNELS);
  st->wav49 = wav49;
  if (int const r = create_coders(st)) {
    // What the caller reports comes from libgsm: keep its errno.
    int const err = errno;
    vek_gsm_frames_stop(st);
    errno = err;
    return r;
  }
  size_t const n = vek_gsm_frames_block_samples(st);
  st->bytes = static_cast<uint8_t *>(vek_calloc(vek_gsm_frames_block_bytes(st), 1));
  // The extra part is scratch for one channel: stereo WAV49 takes 640 interleaved samples plus
  // 320.
  st->samples = static_cast<int16_t *>(vek_calloc(n + channel_samples(st), sizeof(int16_t)));
  st->top = st->samples + n;
  st->position = reading ? st->top : st->samples;
  return 0;
}

int vek_gsm_frames_restart(vek_gsm_frames_t *st)
{
  destroy_coders(st);
  if (int const r = create_coders(st)) {
    int const err = errno;
    vek_gsm_frames_stop(st);
    errno = err;
    return r;
  }
  st->position = st->top;
  return 0;
}

size_t vek_gsm_frames_take(vek_gsm_frames_t *st, wyn_sample_t *buf, size_t len)
{
  size_t const n = std::min(len, size_t(st->top - st->position));
  for (size_t i = 0; i < n; ++i) buf[i] = vek_sample_from_16(st->position[i]);
  st->position += n;
  return n;
}

int vek_gsm_frames_decode(vek_gsm_frames_t *st)
{
  size_t const per_channel = channel_samples(st);
  int16_t *const scratch = st->top;
  for (unsigned c = 0; c < st->channels; ++c) {
    uint8_t *const coded = st->bytes + c * channel_bytes(st);
    // A refused frame leaves position where it was, so nothing is held if the previous block was
    // used up, although samples may already be partly overwritten.
    if (gsm_decode(st->handle[c], coded, scratch) < 0) return -1;
    if (st->wav49 && gsm_decode(st->handle[c], coded + wav49_decode_offset, scratch + VEK_GSM_FRAME_SAMPLES) < 0)
      return -1;
    // Interleaves the channel: in stereo, sample 3 of channel 1 goes to samples[7].
    for (size_t i = 0; i < per_channel; ++i) st->samples[i * st->channels + c] = scratch[i];
  }
  st->position = st->samples;
  return 0;
}

size_t vek_gsm_frames_store(vek_gsm_frames_t *st, wyn_sample_t const *buf, size_t len, uint64_t *clips)
{
  size_t const n = std::min(len, size_t(st->top - st->position));
  for (size_t i = 0; i < n; ++i) st->position[i] = vek_sample_to_16(buf[i], *clips);
  st->position += n;
  return n;
}

size_t vek_gsm_frames_filled(vek_gsm_frames_t const *st) { return size_t(st->position - st->samples); }

void vek_gsm_frames_encode(vek_gsm_frames_t *st)
{
  size_t const per_channel = channel_samples(st);
  int16_t *const scratch = st->top;
  // A full block needs no padding, but an empty one would be coded as a whole block of silence;
  // vek_gsm_frames_filled tells the two apart.
  std::fill(st->position, st->top, int16_t(0));
  for (unsigned c = 0; c < st->channels; ++c) {
    for (size_t i = 0; i < per_channel; ++i) scratch[i] = st->samples[i * st->channels + c];
    uint8_t *const coded = st->bytes + c * channel_bytes(st);
    gsm_encode(st->handle[c], scratch, coded);
    if (st->wav49) gsm_encode(st->handle[c], scratch + VEK_GSM_FRAME_SAMPLES, coded + wav49_encode_offset);
  }
  st->position = st->samples;
}

} // extern "C"
