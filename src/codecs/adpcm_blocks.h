/*
 * Block-codec streams: MS ADPCM and IMA ADPCM blocks of a fixed byte size
 * and frame count, buffered between the caller's samples and the file.
 * The container parses its header and hands over the block geometry; this
 * layer reads, decodes, encodes and writes whole blocks.
 */
#ifndef VEK_ADPCM_BLOCKS_H
#define VEK_ADPCM_BLOCKS_H

#include "wyn_format.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vek_block_codec_t { VEK_BLOCK_MS_ADPCM, VEK_BLOCK_IMA_ADPCM } vek_block_codec_t;

typedef struct vek_adpcm_blocks_t {
  vek_block_codec_t codec;
  unsigned channels;
  uint16_t samples_per_block; /* frames */
  uint16_t block_align;       /* bytes */
  uint16_t coef_count;
  int16_t *coefs;             /* MS reading: 2 * coef_count values from the header */
  uint8_t *packet;            /* block_align bytes */
  int16_t *samples;           /* samples_per_block * channels */
  int16_t *sample_ptr;        /* reading: next to deliver; writing: next to fill */
  int16_t *sample_top;        /* writing: end of the block */
  uint16_t block_samples_left; /* reading: frames of the decoded block not yet delivered */
  int *adpcm_state;           /* writing: per channel, the step size or index carried on */
} vek_adpcm_blocks_t;

/*
 * Readers and writers both. A reader of MS ADPCM gives the header's
 * coef_count pairs (NULL and 0 otherwise); the block must hold at least the
 * codec's bytes for one block of samples_per_block frames.
 */
void vek_adpcm_blocks_start(vek_adpcm_blocks_t *st, vek_block_codec_t codec, unsigned channels,
                            uint16_t block_align, uint16_t samples_per_block, uint16_t coef_count,
                            int16_t const *coefs);
/* Frees the buffers; safe on a state never started. */
void vek_adpcm_blocks_stop(vek_adpcm_blocks_t *st);

/*
 * Reading: delivers up to len held samples at full scale; the count. With
 * nothing held, reads and decodes the next block first, so a call decodes
 * one block at most and the caller loops. *ended is set (and 0 returned)
 * when the file holds no further whole frame; *warning receives a text that
 * the decoder asks the caller to log, or NULL.
 */
size_t vek_adpcm_blocks_read(wyn_stream_t *ft, vek_adpcm_blocks_t *st, wyn_sample_t *buf, size_t len,
                             wyn_bool_t *ended, char const **warning);

/* Writing: stores the upper 16 bits of samples until the block is full;
   the count stored. */
size_t vek_adpcm_blocks_store(vek_adpcm_blocks_t *st, wyn_sample_t const *buf, size_t len);
wyn_bool_t vek_adpcm_blocks_full(vek_adpcm_blocks_t const *st);
/*
 * Writing: codes the frames held, padded with silence to a whole block, and
 * writes the block; the frames it held (0: less than one frame held, nothing
 * written), or -1 after a failed write ("write error"), the frames lost.
 */
long vek_adpcm_blocks_flush(wyn_stream_t *ft, vek_adpcm_blocks_t *st);

#ifdef __cplusplus
}
#endif

#endif /* VEK_ADPCM_BLOCKS_H */
