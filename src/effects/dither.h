// TPDF dither with optional sloped noise or noise shaping: the private state,
// the filter table and the per-sample routines. The shaping routines share
// one body whose loop length is a constant of each routine.
#ifndef WYN_DITHER_H
#define WYN_DITHER_H

#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <cinttypes>

enum { VEK_DITHER_MAX_N = 20 };

struct vek_dither_filter_t {
  double design_rate; // Hz
  int is_iir;         // 1: order len, 2 len coefficients (past errors, then past outputs)
  size_t len;         // taps; 0 ends the table
  int gain;           // noise gain, tenths of a dB
  double const *coefficients;
  int filter_id;
};

extern vek_dither_filter_t const vek_dither_filters[];
extern vek_enum_item_t const vek_dither_filter_names[];

struct vek_dither_t;
typedef int (*vek_dither_flow_fn)(wyn_effect_t *effp, wyn_sample_t const *ibuf,
                                  wyn_sample_t *obuf, size_t *isamp, size_t *osamp);

struct vek_dither_t {
  int filter; // filter-name value, 0 none
  int auto_mode;
  int sloped;
  // Mirrored: a value stored at i is also stored at i + len, so the len
  // newest values are always contiguous from history_pos.
  double error_history[2 * VEK_DITHER_MAX_N];
  double output_history[2 * VEK_DITHER_MAX_N];
  size_t history_pos;
  size_t prec; // target bits, 0 = the chain's output precision
  uint64_t samples_seen;
  uint32_t activity_bits; // one bit per recent sample that needed dithering
  int32_t noise_state;
  int32_t previous_noise;
  double const *coefficients;
  int is_off;
  vek_dither_flow_fn flow_fn;
};

int vek_dither_flow_plain(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_fir5(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_fir9(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_fir15(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_fir16(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_fir20(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);
int vek_dither_flow_iir4(wyn_effect_t *, wyn_sample_t const *, wyn_sample_t *, size_t *, size_t *);

// One step of the shared generator's recurrence (32 bits, wrapping).
inline int32_t vek_dither_step(int32_t s) { return int32_t(uint32_t(s) * 1664525u + 1013904223u); }

// Rounds (v + n) / 2^(32 - prec) half away from zero to a sample at the
// target precision; saturates with a clip counted. *k gets the unclipped level.
inline wyn_sample_t vek_dither_quantise(double v, double n, size_t prec, uint64_t *clips,
                                        int32_t *k_out)
{
  double const step = double(uint64_t(1) << (32 - prec));
  int32_t const k = vek_to_sample<vek_round_saturate_rule>((v + n) / step);
  *k_out = k;
  int32_t const lo = -(int32_t(1) << (prec - 1)), hi = (int32_t(1) << (prec - 1)) - 1;
  if (k < lo) return ++*clips, WYN_SAMPLE_MIN;
  if (k > hi) return ++*clips, wyn_sample_t(int64_t(hi) * int64_t(step));
  return wyn_sample_t(int64_t(k) * int64_t(step));
}

// The automatic mode's test for one sample; true while it is copied unchanged.
// src is the subsystem text of the calling routine.
inline bool vek_dither_is_off(wyn_effect_t *effp, vek_dither_t *p, wyn_sample_t x,
                              size_t history_len, char const *src)
{
  if (!p->auto_mode) return false;
  uint32_t const low_bits = (uint32_t(1) << (32 - p->prec)) - 1;
  p->activity_bits = p->activity_bits * 2 + ((uint32_t(x) & low_bits) != 0);
  if (p->activity_bits && p->is_off) {
    p->is_off = 0;
    vek_debug_src(src, "flow %zu: on  @ %" PRIu64, effp->flow_index, p->samples_seen);
  } else if (!p->activity_bits && !p->is_off) {
    p->is_off = 1;
    for (size_t i = 0; i < 2 * history_len; ++i) p->error_history[i] = p->output_history[i] = 0;
    vek_debug_src(src, "flow %zu: off @ %" PRIu64, effp->flow_index, p->samples_seen);
  }
  return p->is_off;
}

// The shaping body: N taps of error feedback, or with IIR a 4th-order
// recursive filter (N = 4) over past errors and past outputs.
template <size_t N, bool IIR>
int vek_dither_flow_shaped(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                           size_t *isamp, size_t *osamp)
{
  static char const src[] = "..\\src\\dither.h";
  auto *p = static_cast<vek_dither_t *>(effp->private_data);
  size_t const len = *isamp < *osamp ? *isamp : *osamp;
  double const step = double(uint64_t(1) << (32 - p->prec));
  double const *c = p->coefficients;
  for (size_t i = 0; i < len; ++i) {
    wyn_sample_t const x = ibuf[i];
    if (vek_dither_is_off(effp, p, x, N, src)) {
      obuf[i] = x;
      ++p->samples_seen;
      continue;
    }
    int32_t const r1 = vek_dither_step(p->noise_state), r2 = vek_dither_step(r1);
    p->noise_state = r2;
    double const n = double(r1 >> p->prec) + double(r2 >> p->prec);
    size_t const pos = p->history_pos;
    double const *e = p->error_history + pos;
    double v;
    if constexpr (IIR) {
      double const *o = p->output_history + pos;
      double y = 0;
      for (size_t k = 0; k < N; ++k) y += c[k] * e[k] - c[N + k] * o[k];
      p->history_pos = pos ? pos - 1 : N - 1;
      p->output_history[p->history_pos] = p->output_history[p->history_pos + N] = y;
      v = x - y;
    } else {
      double sum = 0;
      for (size_t k = 0; k < N; ++k) sum += c[k] * e[k];
      v = x - sum;
      p->history_pos = pos ? pos - 1 : N - 1;
    }
    int32_t k = 0;
    obuf[i] = vek_dither_quantise(v, n, p->prec, &effp->clip_count, &k);
    double const err = k * step - v;
    p->error_history[p->history_pos] = p->error_history[p->history_pos + N] = err;
    ++p->samples_seen;
  }
  *isamp = *osamp = len;
  return 0;
}

#endif
