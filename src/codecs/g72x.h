/*
 * G.721 (4-bit) and G.723 (3- and 5-bit) ADPCM decoders with linear output.
 * Internal to the library; the AU reader is the user.
 */
#ifndef VEK_G72X_H
#define VEK_G72X_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One decoder state per stream. dq and sr hold values in the coded floating
 * form (6-bit mantissa, 4-bit exponent, sign as 0x400 subtracted; 32 is +0). */
typedef struct vek_g72x_state_t {
  int32_t yl;    /* locked quantiser scale factor */
  int16_t yu;    /* unlocked scale factor */
  int16_t dms;   /* short-term average of F */
  int16_t dml;   /* long-term average of F */
  int16_t ap;    /* speed control */
  int16_t a[2];  /* pole predictor coefficients */
  int16_t b[6];  /* zero predictor coefficients */
  int16_t pk[2]; /* signs of the last two partial reconstructed signals */
  int16_t dq[6]; /* last six quantised differences, floating form */
  int16_t sr[2]; /* last two reconstructed samples, floating form */
  uint8_t td;    /* tone detected */
} vek_g72x_state_t;

typedef int (*vek_g72x_decoder_fn)(int code, vek_g72x_state_t *state);

void vek_g72x_reset_state(vek_g72x_state_t *state);

/* Only the low 4, 3 or 5 bits of code count. The result is the reconstructed
 * signal times 4: a 16-bit linear value in all but pathological streams, so a
 * caller that needs 16 bits clamps it. */
int vek_g72x_decode_4bit(int code, vek_g72x_state_t *state);
int vek_g72x_decode_3bit(int code, vek_g72x_state_t *state);
int vek_g72x_decode_5bit(int code, vek_g72x_state_t *state);

/* Building blocks, exposed for the tests. */
int vek_g72x_multiply(int an, int srn);
int vek_g72x_predict_zeros(vek_g72x_state_t const *state);
int vek_g72x_predict_poles(vek_g72x_state_t const *state);
int vek_g72x_step_size(vek_g72x_state_t const *state);
int vek_g72x_reconstruct(int sign, int dqln, int y);
void vek_g72x_adapt_state(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez,
                          vek_g72x_state_t *state);

#ifdef __cplusplus
}
#endif

#endif /* VEK_G72X_H */
