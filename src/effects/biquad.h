/*
 * The second-order recursive filters: one private record, one option parser,
 * one designer and one flow shared by the twelve biquad effects.
 */
#ifndef VEK_BIQUAD_H
#define VEK_BIQUAD_H

#include "core/wyn_i.h"

#include <limits.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vek_biquad_type_t {
  VEK_BIQUAD_LOWPASS = 0,
  VEK_BIQUAD_HIGHPASS = 1,
  VEK_BIQUAD_BANDPASS_SKIRT = 2, /* constant skirt gain, peak gain Q */
  VEK_BIQUAD_BANDPASS_PEAK = 3,  /* constant 0 dB peak gain */
  VEK_BIQUAD_NOTCH = 4,
  VEK_BIQUAD_ALLPASS = 5,
  VEK_BIQUAD_PEAKING = 6,
  VEK_BIQUAD_LOW_SHELF = 7,
  VEK_BIQUAD_HIGH_SHELF = 8,
  VEK_BIQUAD_LOWPASS_1 = 9,
  VEK_BIQUAD_HIGHPASS_1 = 10,
  VEK_BIQUAD_BAND = 11,
  VEK_BIQUAD_BAND_NOISE = 12,
  VEK_BIQUAD_ALLPASS_1 = 13,
  VEK_BIQUAD_ALLPASS_2 = 14,
  VEK_BIQUAD_DEEMPH = 15,
  VEK_BIQUAD_RIAA = 16
} vek_biquad_type_t;

/* Width units: indexes into the letters "hkboqs". */
enum {
  VEK_WIDTH_HZ = 0,
  VEK_WIDTH_KHZ = 1,
  VEK_WIDTH_HZ_NO_WARP = 2,
  VEK_WIDTH_OCTAVES = 3,
  VEK_WIDTH_Q = 4,
  VEK_WIDTH_SLOPE = 5
};

/* The most channels one copy filters; wider signals get a copy per channel. */
#define VEK_BIQUAD_CHANNELS 8

/* A position the parser never reaches: the effect takes no such word. */
#define VEK_BIQUAD_NO_WORD INT_MAX

typedef struct vek_biquad_t {
  double gain;  /* dB; 0 when the effect has none */
  double fc;    /* Hz: centre or corner frequency */
  double width; /* in the unit width_type says */
  int width_type;
  int filter_type;
  /* H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2); after start
   * every coefficient but a0 is divided by a0, which keeps its value. */
  double b0, b1, b2;
  double a0, a1, a2;
  wyn_sample_t i1, i2; /* the last two inputs */
  double o1, o2;       /* the last two outputs, unrounded */
  /* The same for channels 1 and up, when one copy filters every channel of
   * an interleaved signal (up to VEK_BIQUAD_CHANNELS of them). */
  struct {
    wyn_sample_t i1, i2;
    double o1, o2;
  } more[VEK_BIQUAD_CHANNELS - 1];
} vek_biquad_t;

/* argc and argv hold the words after the effect's name and its switch. */
int vek_biquad_parse_frequency_width(wyn_effect_t *effp, int argc, char **argv, int min_args,
                                     int max_args, int fpos, int wpos, int gpos,
                                     char const *allowed_units, int filter_type);
int vek_biquad_design_start(wyn_effect_t *effp);
int vek_biquad_start(wyn_effect_t *effp);
int vek_biquad_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp);
/* The plain loop for one channel, rounding each output as it goes: what
 * vek_biquad_flow gives each channel. */
int vek_biquad_flow_reference(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                              size_t *isamp, size_t *osamp);

/* Designs p's coefficients for the input rate (unnormalised) and stores the
 * boost in *mult. Returns NULL, or the failure message; *no_op is set when
 * the design is a level filter at 0 dB. */
char const *vek_biquad_design(vek_biquad_t *p, double rate, double *mult, wyn_bool_t *no_op);

/* NULL when p's coefficients (unnormalised) give a usable filter, else why
 * not. Poles on the unit circle pass: a design at exactly half the rate puts
 * one there. */
char const *vek_biquad_check(vek_biquad_t const *p);

#ifdef __cplusplus
}
#endif

#endif
