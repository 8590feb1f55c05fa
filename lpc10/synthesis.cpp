// LPC-10 synthesis: each frame is cut into pitch epochs whose length,
// voicing, loudness and coefficients are interpolated from the previous
// frame; each epoch is excited by a shaped pulse or by noise with a plosive
// doublet, filtered, scaled to its RMS and de-emphasised. Epochs gather in a
// buffer from which exactly 180 samples leave per frame.
#include "lpc10/lpc10.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// vek_lpc10_synthesize bounds the parameters, has them interpolated into a list of epochs, and
// then takes the epochs in turn: reflection coefficients become predictor coefficients, the epoch
// is synthesised at the end of synth_buffer, and de-emphasis runs over it in place. The decoder
// state holds the filter histories, the random generator and the previous frame's closing values,
// so epochs and frames must be processed in stream order.
constexpr int frame = vek_lpc10_frame_length;
constexpr int order = vek_lpc10_order;
constexpr int max_epochs = 16; // epochs are at least 20 samples, a frame spans at most 335
constexpr int max_epoch_length = 156;
constexpr int unvoiced_pitch = frame / 4;

constexpr float vek_lpc10_excitation_pulse[25] = {8,    -16, 26,  -48,  86,   -162, 294, -502, 718,
                                                  -728, 184, 672, -610, -672, 184,  728, 718,  502,
                                                  294,  162, 86,  48,   26,   16,   8};

struct epochs_t {
  int count;
  int voiced[max_epochs];
  int length[max_epochs];
  float rms[max_epochs];
  float rc[max_epochs][order];
};

// Appends one epoch whose RMS and coefficients lie the fraction prop of the
// way from (rms0, rc0) to (rms1, rc1), interpolated in the log domain.
void add_epoch(epochs_t &ep, int voiced, int length, float prop, float rms0, float rms1,
               float const *rc0, float const *rc1)
{
  if (ep.count == max_epochs) return;
  int const n = ep.count++;
  ep.voiced[n] = voiced;
  ep.length[n] = length;
  // Both levels must be positive, so the caller raises them to at least 1. Halfway from 100 to 400
  // gives 200.
  ep.rms[n] = std::exp(std::log(rms0) + prop * (std::log(rms1) - std::log(rms0)));
  for (int k = 0; k < order; ++k) {
    // Needs coefficients strictly between -1 and 1. Halfway from 0 to 0.8 the logs are 0 and log
    // 9, x is 3 and the result is 0.5.
    float const a = std::log((rc0[k] + 1) / (1 - rc0[k]));
    float const b = std::log((rc1[k] + 1) / (1 - rc1[k]));
    float const x = std::exp(a + prop * (b - a));
    ep.rc[n][k] = (x - 1) / (x + 1);
  }
}

void add_fixed_epoch(epochs_t &ep, int voiced, int length, float rms, float const *rc)
{
  if (ep.count == max_epochs) return;
  int const n = ep.count++;
  ep.voiced[n] = voiced;
  ep.length[n] = length;
  ep.rms[n] = rms;
  std::memcpy(ep.rc[n], rc, sizeof ep.rc[n]);
}

// Tiles the frame plus the samples carried over from the last one with whole epochs; a remainder
// too short for another epoch becomes the new carry. pitch and rms refer into par, so the caller's
// parameters change too. The returned loudness ratio later sizes the plosive doublet.
float vek_lpc10_interpolate_epochs(vek_lpc10_parameters_t *par, epochs_t &ep,
                                   vek_lpc10_decoder_state_t *st)
{
  int const v1 = par->voice[0], v2 = par->voice[1];
  int &pitch = par->pitch;
  float &rms = par->rms;
  float const *rc = par->rc;
  ep.count = 0;
  rms = std::max(rms, 1.0f);
  st->last_rms = std::max(st->last_rms, 1.0f);
  float const ratio = rms / (st->last_rms + 8);
  float target[order];
  std::memcpy(target, rc, sizeof target);

  if (st->interp_first) {
    if (v2 == 0) pitch = unvoiced_pitch;
    int const n = frame / pitch;
    st->carry = frame - n * pitch;
    for (int i = 0; i < n; ++i) add_fixed_epoch(ep, v2, pitch, rms, rc);
    st->interp_first = false;
  } else {
    int span = frame + st->carry;
    float slope = float(pitch - st->last_pitch) / float(span);
    int used = 0, start = 1;
    float fixed = 0;
    bool second_pass = false;
    int voicing;
    float kept[order];
    if (v1 == st->last_voicing && v2 == v1) {
      if (v2 == 0) {
        pitch = unvoiced_pitch;
        st->last_pitch = unvoiced_pitch;
        // A sharp rise starts at the new level instead of ramping: from 10 to 200 the ratio is 200
        // / 18, about 11.
        if (ratio > 8) st->last_rms = rms;
      }
      slope = float(pitch - st->last_pitch) / float(span);
      voicing = v2;
    } else if (st->last_voicing != 1) {
      // Unvoiced to voiced: the unvoiced part ends 45 or 135 samples before the span does.
      int const m = st->last_voicing == v1 ? span - 45 : span - 135;
      // With a carry of 30 and v1 unvoiced, span is 210 and m is 165: epochs of 82 and 83 samples,
      // then voiced ones from sample 166.
      add_fixed_epoch(ep, 0, m / 2, st->last_rms, st->last_rc);
      add_fixed_epoch(ep, 0, m - m / 2, st->last_rms, st->last_rc);
      std::memcpy(st->last_rc, rc, sizeof st->last_rc);
      slope = 0;
      st->last_pitch = pitch;
      used = m;
      start = m + 1;
      voicing = 1;
    } else {
      // Voiced to unvoiced: voiced epochs up to 45 or 135 samples into the
      // frame, then a second pass fills the rest with unvoiced ones.
      span = (v1 == 0 ? 45 : 135) + st->carry;
      std::memcpy(kept, rc, sizeof kept);
      // The voiced epochs hold the old coefficients; the new ones wait in kept for the second
      // pass.
      std::memcpy(target, st->last_rc, sizeof target);
      voicing = 1;
      slope = 0;
      second_pass = true;
    }
    for (;;) {
      // An epoch closes at the first i where the pitch interpolated for that position fits into
      // the samples since the previous epoch's end. With a steady pitch of 50 and a span of 210,
      // epochs end at 50, 100, 150 and 200, leaving a carry of 10.
      for (int i = start; i <= span; ++i) {
        int const ip =
            fixed != 0 ? int(fixed) : int(float(st->last_pitch) + slope * float(i) + 0.5f);
        if (ip > i - used) continue;
        pitch = ip;
        used += ip;
        // Parameters are taken at the epoch's middle: for the second of those epochs, (100 - 25) /
        // 210.
        float const prop = float(used - ip / 2) / float(span);
        add_epoch(ep, voicing, ip, prop, st->last_rms, rms, st->last_rc, target);
      }
      if (!second_pass) break;
      second_pass = false;
      start = used + 1;
      span = frame + st->carry;
      slope = 0;
      voicing = 0;
      int const half = (span - start) / 2;
      // half is at least 22 here, so fixed cannot be 0, which selects the interpolated pitch. With
      // 50 of 210 samples used, half is 79: two epochs of 79 and a carry of 2.
      fixed = half > 90 ? float(half) / 2 : float(half);
      st->last_rms = rms;
      std::memcpy(target, kept, sizeof target);
      std::memcpy(st->last_rc, kept, sizeof st->last_rc);
    }
    st->carry = span - used;
  }

  if (ep.count != 0) {
    st->last_voicing = v2;
    st->last_pitch = pitch;
    st->last_rms = rms;
    std::memcpy(st->last_rc, target, sizeof st->last_rc);
  }
  return ratio;
}

// pc[1] ... pc[10] from the reflection coefficients; returns the excitation gain.
float vek_lpc10_rc_to_predictor(float const *rc, float pc[order + 1], float gain_factor)
{
  float g = 1;
  for (int k = 0; k < order; ++k) g *= 1 - rc[k] * rc[k];
  pc[1] = rc[0];
  for (int i = 2; i <= order; ++i) {
    float t[order + 1];
    // t is needed because pc[i - j] must still be the old value. Coefficients 0.5 and 0.2 give
    // pc[1] = 0.5 - 0.2 * 0.5 = 0.4 and pc[2] = 0.2.
    for (int j = 1; j < i; ++j) t[j] = pc[j] - rc[i - 1] * pc[i - j];
    for (int j = 1; j < i; ++j) pc[j] = t[j];
    pc[i] = rc[i - 1];
  }
  return gain_factor * std::sqrt(g);
}

void vek_lpc10_synthesize_epoch(float const pc[order + 1], int length, int voiced, float *output,
                                float rms, float ratio, float gain, vek_lpc10_decoder_state_t *st)
{
  int const p = std::min(length, max_epoch_length);
  float *exc = st->excitation, *flt = st->filtered; // [1] ... [10 + p] used
  --exc;
  --flt;
  float const h = std::min(st->epoch_rms / (rms + 1e-6f), 8.0f);
  st->epoch_rms = rms;
  // The history is the tail of the previous epoch, so last_epoch_length may only be updated
  // afterwards. It is weighted by old over new RMS: a fall from 100 to 50 doubles it.
  for (int k = 1; k <= order; ++k) flt[k] = flt[st->last_epoch_length + k] * h;
  st->last_epoch_length = p;

  if (!voiced) {
    for (int i = 1; i <= p; ++i) exc[10 + i] = float(vek_lpc10_random(st) / 64);
    int const r = vek_lpc10_random(st);
    // x runs from 11 to p + 9, so the doublet's second half at x + 1 still falls inside the epoch.
    int const x = ((r + 32768) * (p - 1)) / 65536 + 11;
    float const pulse = std::min(ratio / 4 * 342, 2000.0f);
    exc[x] += pulse;
    exc[x + 1] -= pulse;
  } else {
    float *q = st->pulse_memory, *m = st->noise_memory;
    // The scale is about 1 at a length of 48. Epochs under 25 samples cut the pulse short.
    float const scale = std::sqrt(float(p)) / 6.928f;
    for (int i = 1; i <= p; ++i) {
      float const e = i <= 25 ? scale * vek_lpc10_excitation_pulse[i - 1] : 0;
      exc[10 + i] = 0.125f * e + 0.75f * q[0] + 0.125f * q[1] + 0 * q[2];
      q[2] = q[1];
      q[1] = q[0];
      q[0] = e;
    }
    for (int i = 1; i <= p; ++i) {
      float const r = float(vek_lpc10_random(st)) * 0.015625f;
      // These weights sum to 0, so the noise adds no constant offset, while the pulse weights sum
      // to 1.
      float const noise = -0.125f * r + 0.25f * m[0] - 0.125f * m[1] + 0 * m[2];
      m[2] = m[1];
      m[1] = m[0];
      m[0] = r;
      exc[10 + i] += noise;
    }
  }

  // This pass reads only exc and writes flt; the recursive pass below then works in place, in
  // ascending order, because it needs finished earlier outputs.
  for (int i = 1; i <= p; ++i) {
    int const k = 10 + i;
    float sum = 0;
    for (int j = 1; j <= order; ++j) sum += pc[j] * exc[k - j];
    flt[k] = exc[k] + gain * sum;
  }
  float energy = 0;
  for (int i = 1; i <= p; ++i) {
    int const k = 10 + i;
    float sum = 0;
    for (int j = 1; j <= order; ++j) sum += pc[j] * flt[k - j];
    flt[k] += sum;
    energy += flt[k] * flt[k];
  }
  for (int j = 1; j <= order; ++j) {
    exc[j] = exc[p + j];
    flt[j] = flt[p + j];
  }
  // A silent epoch stays silent rather than becoming 0/0.
  float const g = energy > 0 ? std::sqrt(rms * rms * float(p) / energy) : 0;
  for (int i = 1; i <= p; ++i) output[i - 1] = g * flt[10 + i];
}

void vek_lpc10_deemphasize(float *x, int n, float *mem)
{
  float &x1 = mem[0], &x2 = mem[1], &y1 = mem[2], &y2 = mem[3], &y3 = mem[4];
  for (int i = 0; i < n; ++i) {
    float const in = x[i];
    // The input weights sum to 0.0002 and the feedback leaves 0.0075, so a constant input settles
    // at about 0.027 of its value.
    float const y = in - 1.9998f * x1 + x2 + 2.5f * y1 - 2.0925f * y2 + 0.585f * y3;
    x2 = x1;
    x1 = in;
    y3 = y2;
    y2 = y1;
    y1 = y;
    x[i] = y;
  }
}

} // namespace

int vek_lpc10_random(vek_lpc10_decoder_state_t *st)
{
  int16_t *w = st->random_words;
  int &j = st->random_j, &k = st->random_k;
  // Unsigned addition wraps modulo 65536: 30000 + 10000 becomes -25536. Each draw advances the
  // state, so changing the number or order of draws changes all later noise.
  w[k] = int16_t(uint16_t(uint16_t(w[k]) + uint16_t(w[j])));
  int const result = w[k];
  k = k == 1 ? 5 : k - 1;
  j = j == 1 ? 5 : j - 1;
  return result;
}

void vek_lpc10_synthesize(vek_lpc10_parameters_t *par, float speech[vek_lpc10_frame_length],
                          vek_lpc10_decoder_state_t *st)
{
  par->pitch = std::clamp(par->pitch, 20, max_epoch_length);
  // Keeps the logarithms in the interpolation finite and the gain's square root real.
  for (float &r : par->rc) r = std::clamp(r, -0.99f, 0.99f);

  epochs_t ep;
  float const ratio = vek_lpc10_interpolate_epochs(par, ep, st);
  constexpr int capacity = 2 * frame;
  for (int n = 0; n < ep.count; ++n) {
    float pc[order + 1];
    float const gain = vek_lpc10_rc_to_predictor(ep.rc[n], pc, 0.7f);
    // The epochs of a frame always fit: after each frame synth_count + carry = 180.
    int const len = std::min(ep.length[n], capacity - st->synth_count);
    if (len <= 0) break;
    float *out = st->synth_buffer + st->synth_count;
    vek_lpc10_synthesize_epoch(pc, len, ep.voiced[n], out, ep.rms[n], ratio, gain, st);
    vek_lpc10_deemphasize(out, std::min(len, max_epoch_length), st->deemphasis_memory);
    st->synth_count += len;
  }
  // What has no value leaves as silence rather than reaching an integer conversion.
  for (int i = 0; i < frame; ++i) {
    float const v = st->synth_buffer[i] * (1.0f / 4096);
    speech[i] = std::isfinite(v) ? v : 0;
  }
  st->synth_count = std::max(st->synth_count - frame, 0);
  std::memmove(st->synth_buffer, st->synth_buffer + frame, size_t(st->synth_count) * sizeof(float));
}
