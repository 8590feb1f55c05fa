// Block-codec streams for MS and IMA ADPCM.
#include "codecs/adpcm_blocks.h"

#include "base/memory.h"
#include "base/sample_convert.h"
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cstring>

namespace {

// The encoders search the starting index this far around the last one.
constexpr int ima_search = 9;

uint64_t frames_in_short_block(vek_adpcm_blocks_t const *st, size_t bytes)
{
  // The narrowing to unsigned loses nothing: the caller passes fewer bytes than block_align, which
  // is 16 bits wide.
  return st->codec == VEK_BLOCK_IMA_ADPCM ? vek_ima_samples_in_bytes(0, st->channels, unsigned(bytes), 0)
                                          : vek_ms_adpcm_samples_in_bytes(0, st->channels, unsigned(bytes), 0);
}

} // namespace

extern "C" {

void vek_adpcm_blocks_start(vek_adpcm_blocks_t *st, vek_block_codec_t codec, unsigned channels,
                            uint16_t block_align, uint16_t samples_per_block, uint16_t coef_count,
                            int16_t const *coefs)
{
  if (codec == VEK_BLOCK_IMA_ADPCM) vek_ima_init_table();
  size_t const n = size_t{samples_per_block} * channels;
  st->codec = codec;
  st->channels = channels;
  st->samples_per_block = samples_per_block;
  st->block_align = block_align;
  // Without coefs the count is forced to 0 and st->coefs is not written, so the state has to
  // arrive with that pointer null, because stop releases it regardless.
  st->coef_count = coefs ? coef_count : 0;
  if (st->coef_count) {
    st->coefs = static_cast<int16_t *>(vek_calloc(2 * size_t{coef_count}, sizeof(int16_t)));
    std::memcpy(st->coefs, coefs, 2 * size_t{coef_count} * sizeof(int16_t));
  }
  st->packet = static_cast<uint8_t *>(vek_calloc(block_align, 1));
  st->samples = static_cast<int16_t *>(vek_calloc(n, sizeof(int16_t)));
  st->sample_ptr = st->samples;
  st->sample_top = st->samples + n;
  // Zero frames left makes the first read fetch a block, while a writer sees the same state as an
  // empty block, with sample_ptr at its start.
  st->block_samples_left = 0;
  st->adpcm_state = static_cast<int *>(vek_calloc(channels, sizeof(int)));
}

void vek_adpcm_blocks_stop(vek_adpcm_blocks_t *st)
{
  vek_release(st->coefs);
  vek_release(st->packet);
  vek_release(st->samples);
  vek_release(st->adpcm_state);
  // Equal pointers leave no room, so a store after stop copies nothing.
  st->sample_ptr = st->sample_top = nullptr;
  st->coef_count = 0;
  st->block_samples_left = 0;
}

size_t vek_adpcm_blocks_read(wyn_stream_t *ft, vek_adpcm_blocks_t *st, wyn_sample_t *buf, size_t len,
                             wyn_bool_t *ended, char const **warning)
{
  size_t const chans = st->channels;
  *ended = wyn_false;
  *warning = nullptr;
  if (st->block_samples_left == 0) {
    size_t const got = vek_readbuf(ft, st->packet, st->block_align);
    uint64_t frames = st->samples_per_block;
    if (got < st->block_align) {
      // A short last block holds the frames its bytes reach.
      frames = frames_in_short_block(st, got);
      // The upper bound keeps the decoder inside samples, which holds just samples_per_block
      // frames. A short block that passes does not set *ended; a later call does, once no whole
      // frame can be read.
      if (frames == 0 || frames > st->samples_per_block) {
        *ended = wyn_true;
        return 0;
      }
    }
    if (st->codec == VEK_BLOCK_IMA_ADPCM)
      vek_ima_decode_block(unsigned(chans), st->packet, st->samples, unsigned(frames));
    else
      *warning = vek_ms_adpcm_decode_block(unsigned(chans), st->coef_count, st->coefs, st->packet,
                                           st->samples, unsigned(frames));
    st->block_samples_left = static_cast<uint16_t>(frames);
    st->sample_ptr = st->samples;
  }
  // The counter is in frames, n in samples: in stereo with 505 frames left and len 1000, n is 1000
  // and 5 frames remain. Keep len a multiple of the channel count, since n / chans drops a
  // remainder that sample_ptr has already passed.
  size_t const n = std::min(chans * st->block_samples_left, len);
  for (size_t i = 0; i < n; ++i) buf[i] = vek_sample_from_16(st->sample_ptr[i]);
  st->sample_ptr += n;
  st->block_samples_left = static_cast<uint16_t>(st->block_samples_left - n / chans);
  return n;
}

size_t vek_adpcm_blocks_store(vek_adpcm_blocks_t *st, wyn_sample_t const *buf, size_t len)
{
  size_t const n = std::min(len, size_t(st->sample_top - st->sample_ptr));
  // The low half is dropped without rounding, so nothing can clip: 0x0000ffff becomes 0 and
  // 0x7fffffff becomes 32767.
  for (size_t i = 0; i < n; ++i) st->sample_ptr[i] = static_cast<int16_t>(buf[i] >> 16);
  st->sample_ptr += n;
  return n;
}

wyn_bool_t vek_adpcm_blocks_full(vek_adpcm_blocks_t const *st) { return wyn_bool_t(st->sample_ptr == st->sample_top); }

long vek_adpcm_blocks_flush(wyn_stream_t *ft, vek_adpcm_blocks_t *st)
{
  size_t const chans = st->channels;
  size_t const held = size_t(st->sample_ptr - st->samples);
  if (held < chans) return 0;
  // The tail still holds samples of the previous block, which would otherwise be encoded again.
  std::fill(st->sample_ptr, st->sample_top, int16_t(0));
  if (st->codec == VEK_BLOCK_MS_ADPCM)
    vek_ms_adpcm_encode_block(unsigned(chans), st->samples, st->samples_per_block, st->adpcm_state, st->packet,
                              st->block_align);
  else
    vek_ima_encode_block(unsigned(chans), st->samples, st->samples_per_block, st->adpcm_state, st->packet,
                         ima_search);
  // Rewound before the write, so the block is empty again even when writing fails.
  st->sample_ptr = st->samples;
  if (vek_writebuf(ft, st->packet, st->block_align) != st->block_align) {
    vek_set_stream_error(ft, -1, "write error");
    return -1;
  }
  // Padding is left out: 200 stereo samples held give 100, though a whole block was written.
  return long(held / chans);
}

} // extern "C"
