/*
 * Continuously variable slope delta modulation: one bit per step, the step
 * growing while three equal bits follow each other and decaying otherwise.
 * The filtered codec (16 or 32 kbit/s, 8000 Hz audio on the library side,
 * band-limiting FIRs on both sides) serves cvsd and dvms; the unfiltered one
 * (one sample per bit) serves cvu. Bits are taken least significant first.
 */
#ifndef VEK_CVSD_H
#define VEK_CVSD_H

#include "wyn_format.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_CVSD_DECODER_TAPS 47
#define VEK_CVSD_ENCODER_TAPS 16

typedef struct vek_cvsd_state_t {
  int history; /* the last three bits, newest in bit 0 */
  float step;
  float decay;
  float step_increment;
  unsigned phase;           /* in quarters of an output sample */
  unsigned phase_increment; /* 2 at 16 kbit/s, 1 at 32 kbit/s */
  float min_value;
  float max_value;
  /* Every value is stored twice, 48 apart, so that 48 consecutive values
     always start at the index. */
  float filter_history[2 * 48];
  unsigned filter_index;
  float recon; /* the encoder's own reconstruction */
  float input_history[2 * VEK_CVSD_ENCODER_TAPS];
  unsigned input_index;
  uint8_t byte; /* being read or built */
  uint8_t mask; /* the current bit within it */
  int bit_count; /* reading: bits left in byte; writing: bits placed */
  uint32_t bytes_written;
  unsigned bit_rate; /* 16000 or 32000 */
} vek_cvsd_state_t;

/* 16000 for a stream rate up to 24000, else 32000. */
unsigned vek_cvsd_bit_rate(double stream_rate);
/* Sets up a decoder (writing false) or encoder for a bit rate. */
void vek_cvsd_init(vek_cvsd_state_t *st, unsigned bit_rate, int writing);
/* Input samples per byte of code: 4 at 16 kbit/s, 2 at 32 kbit/s. */
unsigned vek_cvsd_samples_per_byte(vek_cvsd_state_t const *st);

float vek_cvsd_decoder_filter(float const *values, float const *taps);
float vek_cvsd_encoder_filter(float const *values, float const *taps);

/* Decodes up to n samples from the stream's bytes; fewer at the end. */
size_t vek_cvsd_decode(wyn_stream_t *ft, vek_cvsd_state_t *st, wyn_sample_t *buf, size_t n);
/* Decodes and drops up to n samples, without filtering them: the state is
   what decoding them would leave. Returns the number dropped. */
uint64_t vek_cvsd_skip(wyn_stream_t *ft, vek_cvsd_state_t *st, uint64_t n);
/* Codes n samples; a failed byte write stops it short with the stream error set. */
size_t vek_cvsd_encode(wyn_stream_t *ft, vek_cvsd_state_t *st, wyn_sample_t const *buf,
                       size_t n);
/* Writes a last partial byte: 0, or -1 when that fails. */
int vek_cvsd_flush(wyn_stream_t *ft, vek_cvsd_state_t *st);

typedef struct vek_cvu_state_t {
  double value; /* reconstructed sample, 32-bit full scale */
  double step;
  double step_multiplier;
  double step_add;
  int history;
  uint8_t byte;
  uint64_t bit_count;
} vek_cvu_state_t;

/* Sets up the unfiltered codec for a stream rate (one sample per bit). */
void vek_cvu_init(vek_cvu_state_t *st, double rate);
size_t vek_cvu_decode(wyn_stream_t *ft, vek_cvu_state_t *st, wyn_sample_t *buf, size_t n);
/* A last incomplete byte is never written. A failed byte write stops it:
   the samples consumed before the one that completed that byte. */
size_t vek_cvu_encode(wyn_stream_t *ft, vek_cvu_state_t *st, wyn_sample_t const *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* VEK_CVSD_H */
