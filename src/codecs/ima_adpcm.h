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
 * to the plain one: no frames or no search. vek_ima_decode_block and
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
#endif

#endif /* VEK_IMA_ADPCM_H */
