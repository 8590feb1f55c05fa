// LPC-10 pitch and voicing estimation: low-pass and inverse filtering, the
// average magnitude difference function over 60 lags, the voicing
// discriminant with its smoothing across frames, and the dynamic-programming
// pitch tracker. Arithmetic is single precision unless integers are named.
#include "lpc10/lpc10.h"

#include <algorithm>
#include <cmath>

namespace {

// Symmetric: h[k] = h[30 - k].
constexpr float lowpass_taps[16] = {-0.009720199f, -0.010517999f, -0.008347965f, 0.0005860774f,
                                    0.013089209f,  0.021705223f,  0.018416125f,  0.000339723f,
                                    -0.026079709f, -0.04555637f,  -0.040306855f, 0.0005029835f,
                                    0.07292629f,   0.15720089f,   0.22472887f,   0.25053596f};

// Rows: signal-to-noise classes 1 ... 5. Weights of amdf ratio, low-band
// energy ratio, zero crossings, lag-1 correlation, difference ratio, second
// inverse-filter coefficient, backward and forward pitch prediction gains;
// then the constant term.
constexpr float vek_lpc10_voicing_coefficients[5][9] = {
    {0, 1714, -110, 334, -4096, -654, 3752, 3769, 1181},
    {0, 874, -97, 300, -4096, -1021, 2451, 2527, -500},
    {0, 510, -70, 250, -4096, -1270, 2194, 2491, -1500},
    {0, 500, -10, 200, -4096, -1300, 2000, 2000, -2000},
    {0, 500, 0, 0, -4096, -1300, 2000, 2000, -2500}};

constexpr int max_lag = 156; // the AMDF window length and its largest lag

float amdf_at(vek_lpc10_window<229, 540> const &y, int lag)
{
  // Element 1 of the AMDF window is position 229.
  int const c = (max_lag - lag) / 2;
  float sum = 0;
  for (int j = c + 1; j <= c + max_lag; j += 4) sum += std::fabs(y[228 + j] - y[228 + j + lag]);
  return sum;
}

} // namespace

// 20 ... 40 in steps of 1, 42 ... 80 in steps of 2, 84 ... 156 in steps of 4: entry
// i + 20 is twice entry i from i = 21 on.
int const vek_lpc10_lags[vek_lpc10_lag_count + 1] = {
    0,   20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31, 32, 33,  34,
    35,  36,  37,  38,  39,  40,  42,  44,  46,  48,  50,  52,  54, 56, 58,  60,
    62,  64,  66,  68,  70,  72,  74,  76,  78,  80,  84,  88,  92, 96, 100, 104,
    108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 148, 152, 156};

int vek_lpc10_round(float x)
{
  return x >= 0 ? int(std::floor(x + 0.5f)) : -int(std::floor(0.5f - x));
}

float vek_lpc10_copy_sign(float a, float b) { return b >= 0 ? std::fabs(a) : -std::fabs(a); }

void vek_lpc10_lowpass(vek_lpc10_encoder_state_t *st)
{
  auto const &s = st->scaled_speech;
  for (int t = 541; t <= 720; ++t) {
    float acc = 0;
    for (int k = 0; k < 15; ++k) acc += lowpass_taps[k] * (s[t - k] + s[t - 30 + k]);
    st->lowpassed_speech[t] = acc + lowpass_taps[15] * s[t - 15];
  }
}

void vek_lpc10_inverse_filter(vek_lpc10_encoder_state_t *st, float coef[2])
{
  auto const &x = st->lowpassed_speech;
  float r[3];
  for (int k = 0; k < 3; ++k) {
    r[k] = 0;
    for (int t = 364 + 4 * k; t <= 540; t += 2) r[k] += x[t] * x[t - 4 * k];
  }
  float c1 = 0, c2 = 0;
  if (r[0] > 1e-10f) {
    c1 = r[1] / r[0];
    // |r(1)| = r(0) (a pure tone at a quarter of the rate) leaves no second
    // coefficient to find; dividing by the zero left would poison the
    // voicing and pitch state for the rest of the stream.
    float const d = r[0] - c1 * r[1];
    if (d > 1e-10f * r[0]) c2 = (r[2] - c1 * r[1]) / d;
  }
  coef[0] = c1;
  coef[1] = c2;
  float const p1 = c1 - c1 * c2, p2 = c2;
  for (int t = 361; t <= 540; ++t) st->residual_speech[t] = x[t] - p1 * x[t - 4] - p2 * x[t - 8];
}

void vek_lpc10_amdf(vek_lpc10_window<229, 540> const &speech, int const *lags, int count,
                    float *amdf, int *min_index, int *max_index)
{
  int lo = 1, hi = 1;
  for (int i = 1; i <= count; ++i) {
    amdf[i] = amdf_at(speech, lags[i]);
    if (amdf[i] < amdf[lo]) lo = i;
    if (amdf[i] > amdf[hi]) hi = i;
  }
  *min_index = lo;
  *max_index = hi;
}

void vek_lpc10_estimate_pitch(vek_lpc10_window<229, 540> const &speech,
                              float amdf[vek_lpc10_lag_count + 1], int *min_index, int *max_index,
                              int *refined_lag)
{
  int lo, hi;
  vek_lpc10_amdf(speech, vek_lpc10_lags, vek_lpc10_lag_count, amdf, &lo, &hi);
  int lag = vek_lpc10_lags[lo];
  int best = int(amdf[lo]);

  // The smallest AMDF among candidate lags (1-based), first one on ties.
  auto search = [&](int const *cand, int n, bool halve) {
    float vals[8];
    int m = 1, dummy;
    vek_lpc10_amdf(speech, cand, n, vals, &m, &dummy);
    if (vals[m] < float(best)) {
      lag = cand[m];
      best = int(vals[m]);
      if (halve) lo -= 20;
    }
  };

  // Fine search: the lags near the minimum that the table skips.
  int cand[8];
  int n = 0;
  int const lower = std::max(lag - 3, 41), upper = std::min(lag + 3, 155);
  int ptr = std::max(lo - 2, 1);
  for (int i = lower; i <= upper; ++i) {
    while (ptr <= vek_lpc10_lag_count && vek_lpc10_lags[ptr] < i) ++ptr;
    if (ptr > vek_lpc10_lag_count || vek_lpc10_lags[ptr] != i) cand[++n] = i;
  }
  if (n > 0) search(cand, n, false);

  // Octave check: half of a long lag may fit better.
  if (lag >= 80) {
    int const h = lag / 2;
    n = 0;
    if (h & 1) {
      cand[++n] = h;
    } else {
      cand[++n] = h - 1;
      cand[++n] = h + 1;
    }
    search(cand, n, true);
  }
  amdf[lo] = float(best);

  hi = std::max(lo - 5, 1);
  for (int i = hi + 1; i <= std::min(lo + 5, vek_lpc10_lag_count); ++i)
    if (amdf[i] > amdf[hi]) hi = i;
  *min_index = lo;
  *max_index = hi;
  *refined_lag = lag;
}

vek_lpc10_voicing_measures_t vek_lpc10_voicing_parameters(vek_lpc10_encoder_state_t *st, int half,
                                                          int lag)
{
  auto const &s = st->scaled_speech;
  auto const &l = st->lowpassed_speech;
  int const first = st->voicing_window[3][0], last = st->voicing_window[3][1];
  int const n = last - first + 1;
  int const start = first + ((half - 1) * n) / 2 + 1;
  int const stop = start + n / 2 - 1;

  float old_sign = vek_lpc10_copy_sign(1, s[start - 1] - st->zc_offset);
  int crossings = 0;
  float low = 0, full = 0, diff = 0, lag1 = 0, power = 0;
  float e0 = 0, eb = 0, ef = 0, rb = 0, rf = 0;
  for (int i = start; i <= stop; ++i) {
    low += std::fabs(l[i]);
    full += std::fabs(s[i]);
    diff += std::fabs(s[i] - s[i - 1]);
    lag1 += s[i] * s[i - 1];
    power += s[i] * s[i];
    e0 += l[i] * l[i];
    eb += l[i - lag] * l[i - lag];
    ef += l[i + lag] * l[i + lag];
    rb += l[i] * l[i - lag];
    rf += l[i] * l[i + lag];
    if (vek_lpc10_copy_sign(1, s[i] + st->zc_offset) != old_sign) {
      ++crossings;
      old_sign = -old_sign;
    }
    st->zc_offset = -st->zc_offset;
  }
  auto at_least_1 = [](float d) { return d < 1 ? 1.0f : d; };
  vek_lpc10_voicing_measures_t m;
  m.lag1_correlation = lag1 / at_least_1(power);
  m.difference_ratio = diff / at_least_1(2 * full);
  m.backward_gain = (rb / at_least_1(e0)) * (rb / at_least_1(eb));
  m.forward_gain = (rf / at_least_1(e0)) * (rf / at_least_1(ef));
  float const g = 90.0f / float(n);
  m.zero_crossings = vek_lpc10_round(float(crossings) * 2 * g);
  m.low_energy = std::min(vek_lpc10_round(low * 0.25f * g), 32767);
  m.full_energy = std::min(vek_lpc10_round(full * 0.25f * g), 32767);
  return m;
}

namespace {

// The first-order tracker of the energies: the integer sum first, then 1/64.
int track(int average, int value)
{
  return vek_lpc10_round(float(63 * average + value) * (1.0f / 64));
}

// Smooths the decisions of frames 1 and 2 with those around them.
void smooth_voicing(vek_lpc10_encoder_state_t *st)
{
  auto &v = st->voicing;
  auto const &d = st->discriminant;
  auto const &oc = st->onset_class;
  bool const onset = ((oc[1] & 2) != 0 || oc[2] == 1) && (oc[3] & 1) == 0;
  switch (8 * v[1][1] + 4 * v[1][2] + 2 * v[2][1] + v[2][2]) {
  case 1:
    if (onset && v[3][1] == 1) v[2][1] = 1;
    break;
  case 2:
    if (v[3][1] == 0 || -d[2][2] > d[2][1])
      v[2][1] = 0;
    else
      v[2][2] = 1;
    break;
  case 4:
    v[1][2] = 0;
    break;
  case 5:
    if (d[1][2] < -d[2][1])
      v[1][2] = 0;
    else
      v[2][1] = 1;
    break;
  case 6:
    if (v[0][1] == 1 || v[3][1] == 1 || d[2][2] > d[1][1])
      v[2][2] = 1;
    else
      v[1][1] = 1;
    break;
  case 7:
    if (onset) v[1][2] = 0;
    break;
  case 8:
    if (onset) v[1][2] = 1;
    break;
  case 10:
    if (d[2][1] < -d[1][2])
      v[2][1] = 0;
    else
      v[1][2] = 1;
    break;
  case 11:
    v[1][2] = 1;
    break;
  case 13:
    if (v[3][1] == 0 && d[2][2] < -d[2][1])
      v[2][2] = 0;
    else
      v[2][1] = 1;
    break;
  case 14:
    if (onset && v[3][1] == 0) v[2][1] = 0;
    break;
  default: // 0, 3, 9, 12, 15
    break;
  }
}

} // namespace

void vek_lpc10_decide_voicing(vek_lpc10_encoder_state_t *st, int half, float amdf_min,
                              float amdf_max, int lag, float const coef[2])
{
  if (half == 1) {
    for (int f = 1; f <= 2; ++f)
      for (int h = 1; h <= 2; ++h) st->discriminant[f][h] = st->discriminant[f + 1][h];
    st->amdf_ratio = amdf_max / std::max(amdf_min, 1.0f);
  }
  vek_lpc10_voicing_measures_t const m = vek_lpc10_voicing_parameters(st, half, lag);

  // These ratios of integer trackers are floating-point divisions.
  st->snr_estimate =
      float(vek_lpc10_round((st->snr_estimate + float(st->voiced_full_energy) /
                                                    float(std::max(st->unvoiced_full_energy, 1))) *
                            63 / 64));
  float const q = float(st->unvoiced_full_energy) * st->snr_estimate /
                  float(std::max(st->unvoiced_low_energy, 1));
  int const cls = q > 600 ? 0 : q > 450 ? 1 : q > 300 ? 2 : q > 200 ? 3 : 4;
  float const *w = vek_lpc10_voicing_coefficients[cls];

  float const measures[8] = {
      st->amdf_ratio,          float(m.low_energy) / float(std::max(st->voiced_low_energy, 1)),
      float(m.zero_crossings), m.lag1_correlation,
      m.difference_ratio,      coef[1],
      m.backward_gain,         m.forward_gain};
  float d = w[8];
  for (int i = 0; i < 8; ++i) d += w[i] * measures[i];
  st->discriminant[3][half] = d;
  st->voicing[3][half] = d > 0 ? 1 : 0;

  if (half == 2) smooth_voicing(st);

  if (st->voicing[3][half]) {
    st->voiced_low_energy = track(st->voiced_low_energy, m.low_energy);
    st->voiced_full_energy = track(st->voiced_full_energy, m.full_energy);
  } else {
    st->smoothed_full_energy =
        track(st->smoothed_full_energy, 8 * std::min(m.full_energy, 3 * st->last_full_energy));
    st->unvoiced_full_energy = st->smoothed_full_energy / 8;
    st->last_full_energy = m.full_energy;
    st->smoothed_low_energy =
        track(st->smoothed_low_energy, 8 * std::min(m.low_energy, 3 * st->last_low_energy));
    st->unvoiced_low_energy = st->smoothed_low_energy / 8;
    st->last_low_energy = m.low_energy;
  }
  float const z =
      std::sqrt(float(st->unvoiced_low_energy) * float(st->voiced_low_energy)) * 64 / 3000;
  st->zc_offset = std::clamp(z, 1.0f, 20.0f);
}

void vek_lpc10_track_pitch(vek_lpc10_encoder_state_t *st, float const amdf[], int min_index,
                           int voiced, int *reported_index, int *best_index)
{
  float *cost = st->path_cost;
  if (voiced)
    st->confidence = 0.75f * st->confidence + amdf[min_index] / 2;
  else
    st->confidence *= 0.984375f;
  float a = st->confidence / 16;
  if (!voiced && st->confidence < 128) a = 8;

  int *back = st->path_back[st->back_row + 1];
  // Forward pass: each lag may take a cheaper path from a shorter one.
  back[1] = 1;
  int b = 1;
  float z = cost[1];
  for (int i = 1; i <= vek_lpc10_lag_count; ++i) {
    z += a;
    if (z < cost[i]) {
      cost[i] = z;
      back[i] = b;
    } else {
      z = cost[i];
      back[i] = i;
      b = i;
    }
  }
  // Backward pass: and from a longer one.
  int i = b - 1;
  z = cost[b];
  while (i >= 1) {
    z += a;
    if (z < cost[i]) {
      cost[i] = z;
      back[i] = b;
    } else {
      b = back[i];
      i = b;
      z = cost[i];
    }
    --i;
  }

  int best = 1;
  float largest = 0;
  for (int k = 1; k <= vek_lpc10_lag_count; ++k) {
    cost[k] += amdf[k] / 2;
    if (k == 1 || cost[k] > largest) largest = cost[k];
    if (cost[k] < cost[best]) best = k;
  }
  float const smallest = cost[best];
  for (int k = 1; k <= vek_lpc10_lag_count; ++k) cost[k] -= smallest;
  largest -= smallest;

  // A path an octave (or a fifth) higher that is nearly as cheap wins.
  int shift = 0;
  for (int k : {20, 30, 40})
    if (best > k && cost[best - k] < largest / 4) shift = k;
  best -= shift;

  int r = st->back_row, p = best;
  for (int step = 0; step < 2; ++step) {
    r = r % 2 + 1;
    p = st->path_back[r][p];
  }
  st->back_row = (st->back_row + 1) % 2;
  *reported_index = p;
  *best_index = best;
}
