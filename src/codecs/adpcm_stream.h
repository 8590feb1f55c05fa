/*
 * ADPCM sample-stream codec: one adaptive differential decoder driven by a
 * row of a setup table (IMA and OKI with 4-bit codes, Creative with 4-, 3-
 * and 2-bit codes), a 4-bit encoder for the IMA and OKI rows, and stream
 * operations that carry two 4-bit codes per byte, first code in the high
 * nibble. Used by the vox, ima, VOC and PRC handlers.
 */
#ifndef VEK_ADPCM_STREAM_H
#define VEK_ADPCM_STREAM_H

#include "wyn_format.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_adpcm_setup_t {
  int max_step_index;
  int sign;  /* 8, 4 or 2: the sign bit, which also fixes the code width */
  int shift;
  int const *steps;   /* max_step_index + 1 entries */
  int const *changes; /* sign entries, by the code without its sign bit */
  uint32_t mask;      /* clears the low bits of every difference */
} vek_adpcm_setup_t;

enum {
  VEK_ADPCM_ROW_IMA = 0,
  VEK_ADPCM_ROW_OKI = 1,
  VEK_ADPCM_ROW_CREATIVE4 = 2,
  VEK_ADPCM_ROW_CREATIVE3 = 3,
  VEK_ADPCM_ROW_CREATIVE2 = 4,
  VEK_ADPCM_ROWS = 5
};

extern vek_adpcm_setup_t const vek_adpcm_setup_table[VEK_ADPCM_ROWS];

typedef struct vek_adpcm_codec_t {
  vek_adpcm_setup_t setup;
  int last_output; /* 16-bit range */
  int step_index;
  unsigned errors; /* decoded values beyond the range by more than the grace */
} vek_adpcm_codec_t;

/* Private state of vox and ima, and the first member of the PRC state. */
typedef struct vek_adpcm_stream_t {
  vek_adpcm_codec_t codec;
  uint8_t pending_byte; /* reading: second code still to use; writing: first code */
  uint8_t pending;
  uint8_t *file_buf;
  size_t file_size;
  size_t file_count; /* writing: bytes buffered */
} vek_adpcm_stream_t;

/* A row out of range is taken as IMA. */
void vek_adpcm_init_codec(vek_adpcm_codec_t *codec, int row, int start);
/* Only the sign bit and the bits below it count. */
int vek_adpcm_decode_code(unsigned code, vek_adpcm_codec_t *codec);

void vek_adpcm_reset(vek_adpcm_stream_t *state, wyn_encoding_t encoding);
int vek_adpcm_start(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_encoding_t encoding);
int vek_adpcm_ima_start(wyn_stream_t *ft, vek_adpcm_stream_t *state);
size_t vek_adpcm_read(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_sample_t *buf, size_t len);
size_t vek_adpcm_write(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_sample_t const *buf,
                       size_t len);
/* Writes a pending code (high nibble, low nibble 0) and the buffered bytes,
   and empties the buffer, so that a second flush writes nothing. The codec
   is left as it is: the pad nibble was never coded, so a caller that goes
   on writing resets the state first. 0, or -1 on a write error. */
int vek_adpcm_flush(wyn_stream_t *ft, vek_adpcm_stream_t *state);
/* Moves reading to a sample offset from the data start. The codec state at
   a code depends on every code before it, so this decodes again from the
   start; any offset is served, odd ones leave the byte's second code
   pending. 0, or the stream error (past the end, or not seekable). */
int vek_adpcm_seek(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_encoding_t encoding,
                   uint64_t offset);
int vek_adpcm_stop_read(wyn_stream_t *ft, vek_adpcm_stream_t *state);
int vek_adpcm_stop_write(wyn_stream_t *ft, vek_adpcm_stream_t *state);

#ifdef __cplusplus
}
#endif

#endif /* VEK_ADPCM_STREAM_H */
