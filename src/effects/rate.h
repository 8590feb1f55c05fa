/*
 * The rate converter: its stages (rate_stages.cpp) and its set-up and
 * effect (rate.cpp). Each stage reads doubles from its own input FIFO and
 * appends its output to the next stage's input FIFO.
 */
#ifndef WYN_EFFECTS_RATE_H
#define WYN_EFFECTS_RATE_H

#include "core/wyn_i.h"
#include "dsp/dsp.h"

#include <cstdint>

extern "C" {

typedef struct vek_rate_stage_t vek_rate_stage_t;
typedef void (*vek_rate_stage_fn)(vek_rate_stage_t *stage, vek_item_fifo_t *output);

/* Filters shared by every channel undergoing the same rate change. */
typedef struct vek_rate_shared_t {
  double *poly_coefs; /* NULL until built */
  /* The rational poly-phase table rearranged for the vectorised stage: for
   * each phase r, the rows of r, r + M, r + 2M and r + 3M (mod L) interleaved
   * tap by tap. Built at the stage's first use where small enough; NULL
   * otherwise. */
  double *poly_lanes;
  vek_dft_filter_kernel_t dft_filters[2]; /* 0: pre-stage, 1: post-stage */
} vek_rate_shared_t;

/*
 * A stage clock: 32.32 fixed point (fraction in the low 32 bits, integer
 * part above, read as one signed 64-bit value) or a double, as the stage's
 * float_clock says. Only the member in use is ever read.
 */
typedef union vek_rate_clock_t {
  int64_t fixed;
  double real;
} vek_rate_clock_t;

struct vek_rate_stage_t {
  vek_rate_stage_fn fn;
  vek_item_fifo_t input_fifo; /* doubles */
  int history;                /* samples needed before the first one processed */
  int window;                 /* history + samples needed after the last one */
  int preload;                /* zeros put in at creation */
  double out_per_in;
  vek_rate_shared_t *shared;
  int filter_index;
  vek_rate_clock_t position;
  vek_rate_clock_t step;
  int float_clock;
  int up_factor;  /* L */
  int remL;       /* DFT stage: place of the next input in the zero-stuffed block */
  int down_phase; /* DFT stage, time-domain decimation: offset of the next kept output */
  int taps;       /* poly-phase: taps per phase */
  int phase_bits; /* interpolating poly-phase: log2 of the phases */
};

/* Parts of a 32.32 clock; computed without shifting negative values. */
inline int32_t vek_rate_clock_int(int64_t c) { return int32_t(uint32_t(uint64_t(c) >> 32)); }
inline uint32_t vek_rate_clock_frac(int64_t c) { return uint32_t(uint64_t(c)); }
inline int64_t vek_rate_clock_make(int32_t integer, uint32_t frac)
{
  return int64_t((uint64_t(uint32_t(integer)) << 32) | frac);
}

void vek_rate_cubic_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_8(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_9(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_10(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_11(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_12(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_half_band_13(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_dft_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly0_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly0_42_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly0_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly1_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly2_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly3_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly1_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);
void vek_rate_poly2_11_stage(vek_rate_stage_t *s, vek_item_fifo_t *out);

/* Nonzero: every stage runs its plain reference loops rather than the
 * vectorised variants (which give the same bits); for tests that compare the
 * two. Takes effect at the next stage call. */
void vek_rate_use_reference_kernels(int on);

typedef struct vek_rate_half_band_t {
  int num_coefs;
  vek_rate_stage_fn fn;
  float att; /* dB of stop-band attenuation the set is chosen for */
} vek_rate_half_band_t;
extern vek_rate_half_band_t const vek_rate_half_band_filters[6];

/* Designs dft_filters[index] of the stage's shared store unless built, and
 * makes the stage a DFT stage up-sampling by L and down-sampling by M. */
void vek_rate_dft_stage_init(int index, double Fp, double Fs, double Fn, double att,
                             double phase, vek_rate_stage_t *stage, int L, int M);

/* Lays out h (n * P - 1 taps of a symmetric FIR) as a table of P phases x
 * n taps x (order + 1) polynomial coefficients; the caller frees it. */
double *vek_rate_prepare_poly_coefs(double const *h, int n, int P, int order,
                                    double multiplier);

/* ------------------------------------------------------------------ set-up */

enum { VEK_RATE_ROLLOFF_NONE = 0, VEK_RATE_ROLLOFF_SMALL = 1, VEK_RATE_ROLLOFF_MEDIUM = 2 };

typedef struct vek_rate_t {
  double factor; /* input rate / output rate */
  uint64_t samples_in;
  uint64_t samples_out;
  int stage_count;
  vek_rate_stage_t *stages; /* stage_count + 1; the last only holds the output */
} vek_rate_t;

typedef struct vek_rate_poly_entry_t {
  float value; /* taps per phase (entry 0; 0 = estimate) or a phase-bit budget */
  vek_rate_stage_fn fn;
} vek_rate_poly_entry_t;

typedef struct vek_rate_poly_row_t {
  float beta; /* -1 = estimate */
  vek_rate_poly_entry_t entries[3];
} vek_rate_poly_row_t;
extern vek_rate_poly_row_t const vek_rate_poly_filters[19];

/* What the stage choice decided; filled by vek_rate_init when asked. */
typedef struct vek_rate_plan_t {
  int shift; /* half-band stages */
  int L_pre, M_pre, L_arb, L_post, M_post;
  double arbM;
  int rational;
  int row; /* of vek_rate_poly_filters; -1 when there is no poly-phase stage */
  int mode;
} vek_rate_plan_t;

/* 0, or WYN_FAILURE (with a message) when no chain can be built. */
int vek_rate_init(vek_rate_t *rate, vek_rate_shared_t *shared, double factor, double bits,
                  double phase, double bw_pc, double aa_pc, int rolloff, int keep_3dB,
                  int float_clock, int interpolator, int max_coefs_size, int no_int_shortcut,
                  vek_rate_plan_t *plan);
/* Runs every stage once, in order. */
void vek_rate_process(vek_rate_t *rate);
void vek_rate_input(vek_rate_t *rate, wyn_sample_t const *samples, size_t n);
vek_item_fifo_t *vek_rate_output_fifo(vek_rate_t *rate);
void vek_rate_flush(vek_rate_t *rate);
/* Frees the stages and the shared filters (once). */
void vek_rate_close(vek_rate_t *rate);
/* The two halves of vek_rate_close: a channel's stages, the shared filters. */
void vek_rate_free_stages(vek_rate_t *rate);
void vek_rate_release_shared(vek_rate_shared_t *shared);

typedef struct vek_rate_effect_t {
  double target_rate;
  int rolloff;
  int coef_interp;
  int max_coefs_size;
  double bit_depth;
  double phase;
  double bw_0dB_pc;
  double anti_aliasing_pc;
  wyn_bool_t float_clock;
  wyn_bool_t no_int_shortcut;
  wyn_bool_t keep_0dB_point;
  vek_rate_t rate;
  vek_rate_shared_t shared;
  vek_rate_shared_t *shared_ptr;
} vek_rate_effect_t;

wyn_effect_handler_t const *vek_rate_effect_fn(void);

} /* extern "C" */

#endif /* WYN_EFFECTS_RATE_H */
