// IMA ADPCM block codec.
#define VEK_SOURCE "..\\src\\ima_rw.c"
#include "codecs/ima_adpcm.h"

#include "core/wyn_i.h"

#include <algorithm>
#include <cmath>

namespace {

// One code applied to value v at step index *index; returns the new value.
inline int reconstruct(int v, int *index, unsigned code)
{
  // Each part of the step is rounded down on its own, and the encoder relies on the same rounding.
  // At index 8 the step is 16, so code 5 gives 2 + 16 + 4 = 22 and moves the index to 12.
  int const s = vek_ima_steps[*index];
  unsigned const m = code & 7;
  int d = s / 8;
  if (m & 4) d += s;
  if (m & 2) d += s / 2;
  if (m & 1) d += s / 4;
  // d is never negative, so each direction can pass only one end of the 16-bit range.
  v = (code & 8) ? std::max(v - d, -32768) : std::min(v + d, 32767);
  *index = vek_ima_next_index_table[*index][m];
  return v;
}

// Byte offset of a channel's group of eight codes: past all the headers, groups alternate between
// channels. In stereo, group 2 of channel 1 is at 8 + 4 * 5 = 28.
inline size_t group_offset(size_t chans, size_t ch, size_t group)
{
  return 4 * chans + 4 * (group * chans + ch);
}

} // namespace

extern "C" {

// All zero until vek_ima_init_table runs; before that, reconstruct would send every index to 0.
uint8_t vek_ima_next_index_table[VEK_IMA_MAX_INDEX + 1][8];

void vek_ima_init_table(void)
{
  for (int i = 0; i <= VEK_IMA_MAX_INDEX; ++i)
    for (int m = 0; m < 8; ++m)
      vek_ima_next_index_table[i][m] =
          static_cast<uint8_t>(std::clamp(i + vek_ima_index_changes[m], 0, VEK_IMA_MAX_INDEX));
}

int vek_ima_step(int index) { return vek_ima_steps[std::clamp(index, 0, VEK_IMA_MAX_INDEX)]; }

size_t vek_ima_bytes_per_block(unsigned chans, unsigned frames)
{
  // One 4-byte header plus the codes of frames - 1 samples, rounded up to whole groups of eight:
  // 505 frames give 519 / 8 = 64 words, or 256 bytes per channel.
  return size_t{chans} * ((size_t{frames} + 14) / 8) * 4;
}

// Counts samples per channel. With 2 channels, 512-byte blocks and 505 frames each, 1300 bytes
// hold two blocks (1010) and 276 bytes over, which add 33 * 8 + 1 = 265.
uint64_t vek_ima_samples_in_bytes(uint64_t length, unsigned chans, unsigned block_align,
                                  unsigned frames_per_block)
{
  if (chans == 0 || block_align == 0) return 0;
  uint64_t n = 0, rest;
  if (frames_per_block) {
    n = uint64_t{frames_per_block} * (length / block_align);
    rest = length % block_align;
  } else {
    // With no frame count given, length is ignored and the result is what one block of block_align
    // bytes can hold.
    rest = block_align;
  }
  uint64_t const head = 4 * uint64_t{chans};
  // A remainder too short for every channel's header adds nothing; beyond the headers only groups
  // complete for all channels count.
  if (rest >= head) {
    uint64_t d = ((rest - head) / head) * 8 + 1;
    if (frames_per_block && d > frames_per_block) d = frames_per_block;
    n += d;
  }
  return n;
}

int vek_ima_read_channel_header(uint8_t const *block, unsigned ch, int *index)
{
  uint8_t const *h = block + 4 * size_t{ch};
  *index = h[2];
  if (*index > VEK_IMA_MAX_INDEX) {
    vek_warn("IMA_ADPCM block ch%d initial-state (%d) out of range", int(ch), *index);
    *index = 0;
  }
  // The sample is little-endian two's complement: bytes 0x34 0xFF give -204.
  return static_cast<int16_t>(static_cast<uint16_t>(h[0] | (h[1] << 8)));
}

void vek_ima_write_channel_header(uint8_t *block, unsigned ch, int start, int index)
{
  uint8_t *h = block + 4 * size_t{ch};
  h[0] = static_cast<uint8_t>(static_cast<uint16_t>(start) & 0xFF);
  h[1] = static_cast<uint8_t>(static_cast<uint16_t>(start) >> 8);
  h[2] = static_cast<uint8_t>(index);
  h[3] = 0;
}

void vek_ima_decode_block_reference(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames)
{
  size_t const c_count = chans;
  if (frames == 0) return;
  for (size_t c = 0; c < c_count; ++c) {
    int index;
    int v = vek_ima_read_channel_header(block, unsigned(c), &index);
    out[c] = static_cast<int16_t>(v);
    for (size_t f = 1; f < frames; ++f) {
      size_t const k = f - 1; // code number within the channel
      uint8_t const byte = block[group_offset(c_count, c, k / 8) + (k % 8) / 2];
      // The earlier code sits in the low half of the byte. In mono, frame 10 is code 9, the high
      // half of byte 8.
      unsigned const code = (k & 1) ? (byte >> 4) : (byte & 0x0F);
      v = reconstruct(v, &index, code);
      out[f * c_count + c] = static_cast<int16_t>(v);
    }
  }
}

// With a null block this only measures the error, which is how the index search tries candidates.
int vek_ima_encode_channel(unsigned ch, unsigned chans, int start, int16_t const *in, unsigned n,
                           int *index, uint8_t *block)
{
  size_t const c_count = chans;
  int idx = std::clamp(*index, 0, VEK_IMA_MAX_INDEX);
  int v = std::clamp(start, -32768, 32767);
  if (block) vek_ima_write_channel_header(block, ch, v, idx);
  double err = 0;
  if (n) {
    double const d = double(in[ch]) - v;
    err = d * d;
  }
  for (size_t f = 1; f < n; ++f) {
    int const sample = in[f * c_count + ch];
    int const s = vek_ima_steps[idx];
    int const diff = sample - v;
    // The magnitude is the difference in quarter steps, at most 7: a difference of 5 at step 7
    // gives 20 / 7 = 2.
    int m = 4 * (diff < 0 ? -diff : diff) / s;
    if (m > 7) m = 7;
    unsigned const code = static_cast<unsigned>(m) | (sample < v ? 8u : 0u);
    if (block) {
      size_t const k = f - 1;
      uint8_t *p = block + group_offset(c_count, ch, k / 8) + (k % 8) / 2;
      if (k & 1)
        *p = static_cast<uint8_t>(*p | (code << 4));
      else
        *p = static_cast<uint8_t>(code);
    }
    // Tracks the decoder's value rather than the input, so coding errors are corrected by later
    // codes instead of building up.
    v = reconstruct(v, &idx, code);
    double const e = double(sample) - v;
    err += e * e;
  }
  *index = idx;
  return n ? static_cast<int>(std::sqrt(err / n)) : 0;
}

void vek_ima_encode_block_reference(unsigned chans, int16_t const *in, unsigned frames, int *indexes,
                                    uint8_t *block, int search)
{
  for (unsigned c = 0; c < chans; ++c) {
    // Each channel starts from its own first sample, so no channel begins
    // a block with a jump.
    int const start = frames ? in[c] : 0;
    int const c0 = std::clamp(indexes[c], 0, VEK_IMA_MAX_INDEX);
    int best = c0;
    if (search > 0)
      best = vek_ima_search_index(c0, search, [&](int trial) {
        // trial is the lambda's own copy, so the final index written to it is dropped.
        return vek_ima_encode_channel(c, chans, start, in, frames, &trial, nullptr);
      });
    // The search keeps no codes, so the winner is coded once more; that run replaces the starting
    // index with the final one for the next block.
    indexes[c] = best;
    vek_ima_encode_channel(c, chans, start, in, frames, &indexes[c], block);
  }
}

// The one choice between the variants.
void vek_ima_decode_block(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames)
{
  vek_ima_decode_block_fast(chans, block, out, frames);
}

void vek_ima_encode_block(unsigned chans, int16_t const *in, unsigned frames, int *indexes,
                          uint8_t *block, int search)
{
  // A zero return means the fast coder has touched neither block nor indexes, so the plain one can
  // start from the same state.
  if (vek_ima_encode_block_fast(chans, in, frames, indexes, block, search)) return;
  vek_ima_encode_block_reference(chans, in, frames, indexes, block, search);
}

} // extern "C"
