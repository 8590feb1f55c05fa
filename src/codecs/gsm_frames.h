/*
 * GSM 06.10 framing over libgsm, shared by the gsm type and GSM inside WAV.
 * A block holds, for each channel in turn, that channel's coded frames of
 * the same stretch of time: one 33-byte frame of 160 samples, or in the
 * WAV49 layout two frames of 160 samples packed into 65 bytes. Each channel
 * has its own coder. The containers move the coded bytes and report their
 * own faults; this layer turns blocks into samples and back.
 */
#ifndef VEK_GSM_FRAMES_H
#define VEK_GSM_FRAMES_H

#include "wyn_format.h"

#include <gsm.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_GSM_MAX_CHANNELS 16
#define VEK_GSM_FRAME_SAMPLES 160

typedef struct vek_gsm_frames_t {
  unsigned channels;
  wyn_bool_t wav49;
  gsm handle[VEK_GSM_MAX_CHANNELS];
  int16_t *samples;  /* one block, interleaved, then one channel's worth of scratch */
  int16_t *position; /* reading: next sample to deliver; writing: next to fill */
  int16_t *top;      /* end of the interleaved block, start of the scratch */
  uint8_t *bytes;    /* one coded block, vek_gsm_frames_block_bytes long */
} vek_gsm_frames_t;

/*
 * Creates the coders (channels 1..16) and the buffers; a reader starts with
 * nothing held, a writer with an empty block. 0; 1 when libgsm gives no
 * coder (errno as it left it); otherwise libgsm's negative answer to the
 * WAV49 option. Nothing is held after a failure.
 */
int vek_gsm_frames_start(vek_gsm_frames_t *st, unsigned channels, wyn_bool_t wav49, wyn_bool_t reading);
/* Destroys the coders and frees the buffers; safe on a state never started. */
void vek_gsm_frames_stop(vek_gsm_frames_t *st);
/* Reading: fresh coders, as at the start of the data, and nothing held.
   Results as vek_gsm_frames_start; the state is stopped after a failure. */
int vek_gsm_frames_restart(vek_gsm_frames_t *st);

size_t vek_gsm_frames_block_bytes(vek_gsm_frames_t const *st);
/* Samples over all channels that one block holds. */
size_t vek_gsm_frames_block_samples(vek_gsm_frames_t const *st);

/* Reading: delivers up to len held samples at full scale; the count. */
size_t vek_gsm_frames_take(vek_gsm_frames_t *st, wyn_sample_t *buf, size_t len);
/* Reading: decodes the block in `bytes` and holds its samples; -1 when
   libgsm refuses a frame (nothing is held then). */
int vek_gsm_frames_decode(vek_gsm_frames_t *st);

/* Writing: stores samples as 16-bit values until the block is full, counting
   each sample that clips in *clips; the count stored. */
size_t vek_gsm_frames_store(vek_gsm_frames_t *st, wyn_sample_t const *buf, size_t len,
                            uint64_t *clips);
/* Writing: samples stored in the block so far. */
size_t vek_gsm_frames_filled(vek_gsm_frames_t const *st);
/* Writing: pads the block with silence, codes it into `bytes` and starts an
   empty block. */
void vek_gsm_frames_encode(vek_gsm_frames_t *st);

#ifdef __cplusplus
}
#endif

#endif /* VEK_GSM_FRAMES_H */
