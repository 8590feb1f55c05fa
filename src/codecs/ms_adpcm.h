/*
 * Microsoft ADPCM block codec: blocks of 4-bit codes for every channel,
 * each block starting from a header that holds the first two samples.
 * Shared by the containers that carry it.
 */
#ifndef VEK_MS_ADPCM_H
#define VEK_MS_ADPCM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The seven standard predictor pairs, first coefficient weighting the newer sample. */
extern int16_t const vek_ms_adpcm_i_coefs[14];

/* Indexed by the 4-bit code as an unsigned value. */
extern int const vek_ms_adpcm_adaptation_table[16];

/*
 * Decodes one block of `frames` frames into frames * chans samples.
 * `coefs` holds 2 * n_coefs values. The block must hold at least
 * vek_ms_adpcm_bytes_per_block(chans, frames) bytes. Returns NULL, or a
 * warning text for the caller to log when a predictor index was out of range.
 */
char const *vek_ms_adpcm_decode_block(unsigned chans, unsigned n_coefs, int16_t const *coefs,
                                      uint8_t const *block, int16_t *out, unsigned frames);

/* Writes channel ch's step size and stored samples into the block's header. */
void vek_ms_adpcm_write_channel_header(uint8_t *block, unsigned chans, unsigned ch, int step, int16_t first,
                                       int16_t second);

/*
 * Codes channel `ch` of interleaved input over n frames from step *step,
 * with the stored samples (first = older, second = newer) and the pair
 * coef[0..1]. With a block, also writes the channel's header fields and
 * codes (the code area must be zeroed first). *step receives the final
 * step size. Returns the integer part of the RMS coding error.
 */
int vek_ms_adpcm_encode_channel(unsigned ch, unsigned chans, int16_t first, int16_t second,
                                int16_t const *coef, int16_t const *in, unsigned n, int *step,
                                uint8_t *block);

/*
 * Codes one block of `frames` frames (at least 2) of all channels. `steps`
 * holds one step size per channel, carried from block to block (0 for a
 * fresh state). block_size is vek_ms_adpcm_bytes_per_block(chans, frames).
 */
void vek_ms_adpcm_encode_block(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                               uint8_t *block, size_t block_size);

/*
 * The plain encoder, one coding run after another, and the fast one, which
 * writes the same bytes and returns 0 (having done nothing) for the blocks it
 * leaves to the plain one: fewer than 3 frames (no codes) or a carried step
 * above 2^21.
 * vek_ms_adpcm_encode_block chooses between them.
 */
void vek_ms_adpcm_encode_block_reference(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                                         uint8_t *block, size_t block_size);
int vek_ms_adpcm_encode_block_fast(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                                   uint8_t *block, size_t block_size);

size_t vek_ms_adpcm_bytes_per_block(unsigned chans, unsigned frames);

/*
 * Frames held by `length` bytes of blocks of block_align bytes and
 * frames_per_block frames; with frames_per_block 0, the frames of one
 * (possibly short) block of block_align bytes.
 */
uint64_t vek_ms_adpcm_samples_in_bytes(uint64_t length, unsigned chans, unsigned block_align,
                                       unsigned frames_per_block);

#ifdef __cplusplus
}

/*
 * The block encoder's choice for a channel. Pair j's candidate is the better
 * of its run from the carried step g (error e0) and its run from m (e1), the
 * run from g on a tie; it replaces the best so far when it is the first pair
 * or when either error is strictly below the best one.
 */
struct vek_ms_adpcm_best {
  int pair = 0, step = 0, err = 0;
  bool from_m = false;
  void consider(int j, int e0, int e1, int g, int m)
  {
    if (j != 0 && e0 >= err && e1 >= err) return;
    pair = j;
    from_m = e1 < e0;
    err = from_m ? e1 : e0;
    step = from_m ? m : g;
  }
};
#endif

#endif /* VEK_MS_ADPCM_H */
