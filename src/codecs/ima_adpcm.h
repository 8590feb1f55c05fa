/*
 * IMA ADPCM block codec: blocks of 8k + 1 frames, each channel starting
 * from a 4-byte header (first sample and step index) followed by groups of
 * eight 4-bit codes. Shared by every container that carries IMA blocks.
 */
#ifndef VEK_IMA_ADPCM_H
#define VEK_IMA_ADPCM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <algorithm>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_IMA_MAX_INDEX 88

/* Row: step index 0..88; column: code magnitude 0..7; value: next index. */
extern uint8_t vek_ima_next_index_table[VEK_IMA_MAX_INDEX + 1][8];

/* Fills vek_ima_next_index_table; idempotent, so every user calls it first. */
void vek_ima_init_table(void);

/* The standard step size of an index 0..88. */
int vek_ima_step(int index);

/*
 * Channel ch's header slot: reading gives the first sample and stores the
 * step index, 0 after a warning when the slot's index is above 88; writing
 * stores the start value and the index (0..88).
 */
int vek_ima_read_channel_header(uint8_t const *block, unsigned ch, int *index);
void vek_ima_write_channel_header(uint8_t *block, unsigned ch, int start, int index);

/*
 * Decodes one block of `frames` frames into frames * chans samples. The
 * block must hold vek_ima_bytes_per_block(chans, frames) bytes. A header
 * index above 88 is warned about and decoded from index 0.
 */
void vek_ima_decode_block(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames);

/*
 * Codes channel `ch` of interleaved input over n frames from start value
 * `start` and step index *index (0..88); with a block, writes the channel's
 * header and codes. *index receives the final index. Returns the integer
 * part of the RMS coding error.
 */
int vek_ima_encode_channel(unsigned ch, unsigned chans, int start, int16_t const *in, unsigned n,
                           int *index, uint8_t *block);

/*
 * Codes one block of `frames` frames (8k + 1) of all channels. `indexes`
 * holds one step index per channel, carried from block to block (0 for a
 * fresh state). Each block starts the search for a channel's starting
 * index within `search` of the previous final index (0: no search).
 */
void vek_ima_encode_block(unsigned chans, int16_t const *in, unsigned frames, int *indexes,
                          uint8_t *block, int search);

/*
 * The plain coders and the fast ones, which give the same bytes and samples;
 * the fast encoder returns 0 (having done nothing) for the blocks it leaves
 * to the plain one: fewer than 2 frames (nothing to search) or no search. vek_ima_decode_block and
 * vek_ima_encode_block choose between them.
 */
void vek_ima_decode_block_reference(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames);
void vek_ima_decode_block_fast(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames);
void vek_ima_encode_block_reference(unsigned chans, int16_t const *in, unsigned frames, int *indexes,
                                    uint8_t *block, int search);
int vek_ima_encode_block_fast(unsigned chans, int16_t const *in, unsigned frames, int *indexes,
                              uint8_t *block, int search);

size_t vek_ima_bytes_per_block(unsigned chans, unsigned frames);

/* As vek_ms_adpcm_samples_in_bytes, for IMA blocks. */
uint64_t vek_ima_samples_in_bytes(uint64_t length, unsigned chans, unsigned block_align,
                                  unsigned frames_per_block);

#ifdef __cplusplus
}

/* The standard step sizes by index, shared with the sample-stream codec. */
inline constexpr int vek_ima_steps[VEK_IMA_MAX_INDEX + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

/* Change of the step index by code magnitude 0..7. */
inline constexpr int vek_ima_index_changes[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

/*
 * The block encoder's search for a channel's starting index from the
 * carried index c0 (0..88), given error_of(index), the error of coding the
 * block from an index. The window is [c0 - search, c0 + search] within
 * 0..88; a lower and an upper cursor start at c0 and move outwards in turn,
 * lower first, each while it can; an index whose error is strictly below the
 * best one becomes the best and recentres the window on itself. Returns the
 * best index once neither cursor can move.
 */
template <class ErrorOf>
int vek_ima_search_index(int c0, int search, ErrorOf &&error_of)
{
  int best = c0;
  int best_err = error_of(c0);
  int lo = std::max(c0 - search, 0), hi = std::min(c0 + search, VEK_IMA_MAX_INDEX);
  int low = c0, up = c0;
  bool lower_turn = true;
  while (low > lo || up < hi) {
    int trial;
    if (lower_turn ? low > lo : !(up < hi))
      trial = --low;
    else
      trial = ++up;
    lower_turn = !lower_turn;
    int const e = error_of(trial);
    if (e < best_err) {
      best_err = e;
      best = trial;
      lo = std::max(best - search, 0);
      hi = std::min(best + search, VEK_IMA_MAX_INDEX);
    }
  }
  return best;
}
#endif

#endif /* VEK_IMA_ADPCM_H */
