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

size_t vek_ima_bytes_per_block(unsigned chans, unsigned frames);

/* As vek_ms_adpcm_samples_in_bytes, for IMA blocks. */
uint64_t vek_ima_samples_in_bytes(uint64_t length, unsigned chans, unsigned block_align,
                                  unsigned frames_per_block);

#ifdef __cplusplus
}
#endif

#endif /* VEK_IMA_ADPCM_H */
