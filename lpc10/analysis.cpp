// LPC-10 analysis: pre-processing, the sliding four-frame window, onset
// detection, the placement of the voicing, analysis and energy windows, and
// the covariance method with a Cholesky solution for the reflection
// coefficients. A frame's results leave three calls after its input came in:
// one frame of look-ahead and two kept for the voicing smoothing.
#include "lpc10/lpc10.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns each call's 180 samples into one parameter set through a sliding window held in the
// encoder state. A call first moves that state back one frame, then fills 541 ... 720 and works
// forward: onsets bound the voicing window, voicing and pitch select the analysis and energy
// windows, and the chosen samples feed the covariance solver. RMS and coefficients enter row 3 of
// the per-frame arrays and leave from row 1 two calls later. Since each step reads what the
// earlier ones stored, their order is fixed, and the high-pass must already have run on the input.
constexpr int max_onsets = 10;
// In samples; the upper limit also sizes the segment buffer in vek_lpc10_analyze, so the two must
// change together.
constexpr int min_window = 90, max_window = 156;
constexpr float preemphasis = 0.9375f;

// Two second-order recursive sections in series, filtering in place. Each numerator is a second
// difference, so a constant input decays to zero. z carries the delays between calls and keeps the
// filter continuous across frames.
void vek_lpc10_highpass(float *speech, int length, float *z)
{
  float &z11 = z[0], &z21 = z[1], &z12 = z[2], &z22 = z[3];
  for (int i = 0; i < length; ++i) {
    float const w1 = speech[i] + 1.859076f * z11 - 0.8648249f * z21;
    float const w2 = (w1 - 2 * z11 + z21) + 1.935715f * z12 - 0.9417004f * z22;
    speech[i] = 0.902428f * (w2 - 2 * z12 + z22);
    z21 = z11;
    z11 = w1;
    z22 = z12;
    z12 = w2;
  }
}

void vek_lpc10_shift_history(vek_lpc10_encoder_state_t *st)
{
  constexpr size_t frame = vek_lpc10_frame_length;
  // Source and destination overlap by 180 samples, hence memmove. Position 361 becomes 181, and
  // 541 ... 720 is left for the new input.
  std::memmove(&st->scaled_speech[181], &st->scaled_speech[361], 360 * sizeof(float));
  std::memmove(&st->emphasized_speech[181], &st->emphasized_speech[361], 360 * sizeof(float));
  std::memmove(&st->residual_speech[229], &st->residual_speech[409], 132 * sizeof(float));
  std::memmove(&st->lowpassed_speech[25], &st->lowpassed_speech[205], 516 * sizeof(float));
  // Compacts in place, since kept cannot overtake i. An onset at 400 moves to 220; one at 175 has
  // left the window and is dropped.
  int kept = 0;
  for (int i = 1; i < st->onset_slot; ++i)
    if (st->onsets[i] > int(frame)) st->onsets[++kept] = st->onsets[i] - int(frame);
  st->onset_slot = kept + 1;
  // Row 0 must be saved before the loop overwrites row 1.
  st->voicing[0][1] = st->voicing[1][1];
  st->voicing[0][2] = st->voicing[1][2];
  // Ascending order matters: each row is read before it is overwritten. Positions lose 180 as
  // well, so a window 307 ... 462 becomes 127 ... 282.
  for (int f = 1; f <= 2; ++f) {
    for (int e = 0; e < 2; ++e) {
      st->voicing_window[f][e] = st->voicing_window[f + 1][e] - int(frame);
      st->analysis_window[f][e] = st->analysis_window[f + 1][e] - int(frame);
    }
    st->onset_class[f] = st->onset_class[f + 1];
    st->voicing[f][1] = st->voicing[f + 1][1];
    st->voicing[f][2] = st->voicing[f + 1][2];
    st->frame_rms[f] = st->frame_rms[f + 1];
    for (int k = 1; k <= vek_lpc10_order; ++k) st->frame_rc[f][k] = st->frame_rc[f + 1][k];
  }
}

void vek_lpc10_preemphasize(vek_lpc10_encoder_state_t *st)
{
  for (int i = 541; i <= 720; ++i) {
    float const x = st->scaled_speech[i];
    st->emphasized_speech[i] = x - preemphasis * st->emphasis_memory;
    st->emphasis_memory = x;
  }
}

// out[0 ... n - 1] = in minus its mean.
void vek_lpc10_remove_dc(float const *in, int n, float *out)
{
  float mean = 0;
  for (int i = 0; i < n; ++i) mean += in[i];
  mean /= float(n);
  for (int i = 0; i < n; ++i) out[i] = in[i] - mean;
}

float vek_lpc10_compute_rms(float const *x, int n)
{
  float power = 0;
  for (int i = 0; i < n; ++i) power += x[i] * x[i];
  return std::sqrt(power / float(n));
}

// Coefficients beyond 0.99 would make the synthesis filter nearly unstable:
// the previous frame's set is kept instead.
void vek_lpc10_check_rc(float const previous[11], float rc[11])
{
  for (int k = 1; k <= vek_lpc10_order; ++k) {
    if (std::fabs(rc[k]) > 0.99f) {
      // One large coefficient discards the whole set. The solver clamps at 0.999, above this
      // limit, so a clamped result also ends up here.
      std::memcpy(rc, previous, 11 * sizeof(float));
      return;
    }
  }
}

// Tracks a first-order prediction coefficient, smoothed over about 64 samples, and reports an
// onset where its sum over eight samples differs sharply from the sum over the eight before.
void vek_lpc10_detect_onsets(vek_lpc10_encoder_state_t *st)
{
  auto const &pe = st->emphasized_speech;
  // Keeps the position in step with the window shift, so an onset may continue across the frame
  // border.
  if (st->in_onset) st->last_change -= vek_lpc10_frame_length;
  for (int i = 541; i <= 720; ++i) {
    st->cross_average = (pe[i] * pe[i - 1] + 63 * st->cross_average) / 64;
    st->power_average = (pe[i - 1] * pe[i - 1] + 63 * st->power_average) / 64;
    if (st->power_average != 0) {
      st->prediction_coef = std::fabs(st->cross_average) > st->power_average
                                ? vek_lpc10_copy_sign(1, st->cross_average)
                                : st->cross_average / st->power_average;
    }
    // The two indices run eight apart in a ring of 16, so each cell alternately holds a
    // coefficient and a sum. The read cell yields the sum of eight samples ago; the write cell
    // yields the coefficient of eight samples ago, which leaves the running sum.
    float const e = st->slope_buffer[st->slope_read_index];
    st->slope_sum = st->slope_sum - st->slope_buffer[st->slope_write_index] + st->prediction_coef;
    st->slope_buffer[st->slope_write_index] = st->slope_sum;
    st->slope_buffer[st->slope_read_index] = st->prediction_coef;
    st->slope_write_index = st->slope_write_index % 16 + 1;
    st->slope_read_index = st->slope_read_index % 16 + 1;
    if (std::fabs(st->slope_sum - e) > 1.7f) {
      if (!st->in_onset) {
        // Dated back to allow for the detector's delay: a change seen at 600 is stored as 591.
        // With all ten slots taken the onset is not stored, but in_onset is still set.
        if (st->onset_slot <= max_onsets) st->onsets[st->onset_slot++] = i - 9;
        st->in_onset = true;
      }
      st->last_change = i;
    } else if (st->in_onset && i - st->last_change >= 10) {
      // Ten samples without a large change end the onset, so one long transition gives one entry.
      st->in_onset = false;
    }
  }
}

// The voicing window of frame 3 never spans an onset: it ends before the
// first onset of the range or starts at it.
void vek_lpc10_place_voicing_window(vek_lpc10_encoder_state_t *st)
{
  int const prev_last = st->voicing_window[2][1];
  int const low = std::max(prev_last + 1, 181), high = 540;
  int *const on = st->onsets;
  int &first = st->voicing_window[3][0], &last = st->voicing_window[3][1];
  // Classes: 0 no onset in range, 1 starts at an onset, 2 ends just before one, 3 bounded by
  // onsets at both ends.
  int &cls = st->onset_class[3];

  int k = st->onset_slot;
  while (k > 1 && on[k - 1] > high) --k;
  if (k <= 1 || on[k - 1] < low) {
    // Default placement: 307 ... 462, or later if the previous window reaches past 306, so that
    // voicing windows do not overlap.
    first = std::max(prev_last + 1, 307);
    last = first + max_window - 1;
    cls = 0;
    return;
  }
  int q = k - 1;
  while (q > 1 && on[q - 1] >= low) --q;
  // A second onset at least 90 samples after the first leaves room for a window between them.
  bool critical = false;
  for (int i = q + 1; i < k; ++i)
    if (on[i] - on[q] >= min_window) critical = true;
  // The bound guarantees at least 90 samples before the onset. With low = 283 and an onset at 420,
  // the bound is 372 and the window becomes 283 ... 419.
  if (!critical && on[q] > std::max(360, low + min_window - 1)) {
    last = on[q] - 1;
    first = std::max(low, last - max_window + 1);
    cls = 2;
    return;
  }
  first = on[q];
  for (int i = q + 1; i < k && on[i] <= first + max_window; ++i) {
    // Ending at an onset this close would make the window too short, so it is passed over.
    if (on[i] < first + min_window) continue;
    last = on[i] - 1;
    cls = 3;
    return;
  }
  last = std::min(first + max_window - 1, high);
  cls = 1;
}

// Returns the energy window of frame 3.
void vek_lpc10_place_analysis_window(vek_lpc10_encoder_state_t *st, int lag, int energy[2])
{
  constexpr int low = 181, high = 540;
  auto const &v = st->voicing;
  int const vfirst = st->voicing_window[3][0], vlast = st->voicing_window[3][1];
  int const cls = st->onset_class[3];
  int &first = st->analysis_window[3][0], &last = st->analysis_window[3][1];
  bool const all_voiced = v[1][2] && v[2][1] && v[2][2] && v[3][1] && v[3][2];
  bool const window_voiced = v[3][1] || v[3][2];
  bool const synchronous = all_voiced || (window_voiced && cls == 0);
  if (synchronous) {
    int const a = st->analysis_window[2][0];
    // First position at or after 181 that lies whole lags from the previous window's start. With a
    // start of 127 and lag 50, i = 227; for a voicing window 307 ... 462, k = 307, and 80 / 50
    // rounds to 2 lags, giving 327 ... 482.
    int const i = a + lag * ((low + lag - 1 - a) / lag);
    int const k = (vfirst + vlast + 1 - max_window) / 2;
    first = i + lag * vek_lpc10_round(float(k - i) / float(lag));
    last = first + max_window - 1;
    // One-lag steps pull the window off the onset that limits the voicing window while keeping it
    // in phase with the pitch.
    if (cls >= 2 && last > vlast) first -= lag, last -= lag;
    if ((cls == 1 || cls == 3) && first < vfirst) first += lag, last += lag;
    while (last > high) first -= lag, last -= lag;
    while (first < low) first += lag, last += lag;
  } else {
    first = vfirst;
    last = vlast;
  }
  // Whole pitch periods only, so the RMS does not depend on where in a period the window starts:
  // 156 samples at lag 50 give 150.
  int const j = ((last - first + 1) / lag) * lag;
  if (j == 0 || !window_voiced) {
    energy[0] = vfirst;
    energy[1] = vlast;
  } else if (!synchronous && cls == 2) {
    energy[0] = last - j + 1;
    energy[1] = last;
  } else {
    energy[0] = first;
    energy[1] = first + j - 1;
  }
}

// x[1] ... x[n], order 10: the lower triangle of C and the right side B.
void vek_lpc10_load_covariance(float const *x, int n, float c[11][11], float b[11])
{
  // Sums run from m = 11 because each term reaches back up to ten samples. Only the first column
  // is summed in full.
  constexpr int order = vek_lpc10_order, m = order + 1;
  for (int r = 1; r <= order; ++r) {
    c[r][1] = 0;
    for (int i = m; i <= n; ++i) c[r][1] += x[i - 1] * x[i - r];
  }
  b[order] = 0;
  for (int i = m; i <= n; ++i) b[order] += x[i] * x[i - order];
  // Each entry is its upper-left neighbour with the last term removed and a new first term added,
  // so rows must be filled in ascending order.
  for (int r = 2; r <= order; ++r)
    for (int col = 2; col <= r; ++col)
      c[r][col] = c[r - 1][col - 1] - x[n + 1 - r] * x[n + 1 - col] + x[m - r] * x[m - col];
  for (int col = 1; col < order; ++col)
    b[col] = c[col + 1][1] - x[m - 1] * x[m - 1 - col] + x[n] * x[n - col];
}

// Factors the matrix column by column and does the forward substitution in the same pass; there is
// no back substitution. Only the lower triangle of c is read.
void vek_lpc10_solve_rc(float c[11][11], float const b[11], float rc[11])
{
  constexpr int order = vek_lpc10_order;
  float v[11][11];
  for (int j = 1; j <= order; ++j) {
    for (int i = j; i <= order; ++i) v[i][j] = c[i][j];
    for (int k = 1; k < j; ++k) {
      // v[k][k] already holds the reciprocal of its pivot here.
      float const t = v[j][k] * v[k][k];
      for (int i = j; i <= order; ++i) v[i][j] -= v[i][k] * t;
    }
    // A vanishing pivot, as in silence, leaves nothing to predict: the remaining coefficients
    // become zero instead of dividing by it.
    if (std::fabs(v[j][j]) < 1e-10f) {
      for (int k = j; k <= order; ++k) rc[k] = 0;
      return;
    }
    float r = b[j];
    for (int k = 1; k < j; ++k) r -= rc[k] * v[j][k];
    v[j][j] = 1 / v[j][j];
    rc[j] = std::clamp(r * v[j][j], -0.999f, 0.999f);
  }
}

} // namespace

vek_lpc10_encoder_state_t *vek_lpc10_create_encoder()
{
  auto *st =
      static_cast<vek_lpc10_encoder_state_t *>(std::malloc(sizeof(vek_lpc10_encoder_state_t)));
  // Null is returned when allocation fails; otherwise the caller owns the block and releases it
  // with free.
  if (st) vek_lpc10_init_encoder(st);
  return st;
}

void vek_lpc10_init_encoder(vek_lpc10_encoder_state_t *st)
{
  std::memset(st, 0, sizeof *st);
  st->onset_slot = 1;
  // The first shift turns this into 127 ... 282, the previous window that the first placement
  // starts from.
  st->voicing_window[3][0] = st->analysis_window[3][0] = 307;
  st->voicing_window[3][1] = st->analysis_window[3][1] = 462;
  st->power_average = 1;
  st->slope_read_index = 1;
  // Must stay eight cells from the read index for the onset sums to work.
  st->slope_write_index = 9;
  st->zc_offset = 20;
  st->snr_estimate = 1024;
  st->voiced_low_energy = st->voiced_full_energy = 3000;
  st->unvoiced_low_energy = st->last_low_energy = st->smoothed_low_energy = 93;
  st->unvoiced_full_energy = st->last_full_energy = st->smoothed_full_energy = 187;
}

void vek_lpc10_preprocess(float *speech, int length, vek_lpc10_encoder_state_t *st)
{
  vek_lpc10_highpass(speech, length, st->highpass_memory);
}

void vek_lpc10_analyze(float const *speech, vek_lpc10_parameters_t *out,
                       vek_lpc10_encoder_state_t *st)
{
  vek_lpc10_shift_history(st);

  float sum = 0;
  for (int i = 1; i <= vek_lpc10_frame_length; ++i) {
    float const x = speech[i - 1] * 4096 - st->dc_offset;
    st->scaled_speech[540 + i] = x;
    sum += x;
  }
  // Moves the offset by one step per frame while the frame's mean lies outside -1 ... 1, so it
  // follows drift slowly without jumps.
  if (sum > vek_lpc10_frame_length) st->dc_offset += 1;
  if (sum < -vek_lpc10_frame_length) st->dc_offset -= 1;

  vek_lpc10_preemphasize(st);

  vek_lpc10_detect_onsets(st);
  vek_lpc10_place_voicing_window(st);

  float coef[2];
  vek_lpc10_lowpass(st);
  vek_lpc10_inverse_filter(st, coef);

  float amdf[vek_lpc10_lag_count + 1];
  int min_index, max_index, lag;
  vek_lpc10_estimate_pitch(st->residual_speech, amdf, &min_index, &max_index, &lag);
  for (int half = 1; half <= 2; ++half)
    vek_lpc10_decide_voicing(st, half, amdf[min_index], amdf[max_index], lag, coef);

  int reported, best;
  // The reported index leaves with frame 1's values, while the best index supplies the lag for
  // placing frame 3's window now.
  vek_lpc10_track_pitch(st, amdf, min_index, st->voicing[3][2], &reported, &best);

  int energy[2];
  vek_lpc10_place_analysis_window(st, vek_lpc10_lags[best], energy);

  int const first = st->analysis_window[3][0];
  int const n = st->analysis_window[3][1] - first + 1;
  float segment[max_window + 1];
  // Stored from segment[1], as the covariance sums count from 1; the energy positions are
  // converted to match.
  vek_lpc10_remove_dc(&st->emphasized_speech[first], n, segment + 1);
  st->frame_rms[3] =
      vek_lpc10_compute_rms(segment + (energy[0] - first + 1), energy[1] - energy[0] + 1);

  float c[11][11], b[11];
  vek_lpc10_load_covariance(segment, n, c, b);
  vek_lpc10_solve_rc(c, b, st->frame_rc[3]);
  vek_lpc10_check_rc(st->frame_rc[2], st->frame_rc[3]);

  // Row 1 was analysed two calls ago.
  out->voice[0] = st->voicing[1][1];
  out->voice[1] = st->voicing[1][2];
  out->pitch = reported;
  out->rms = st->frame_rms[1];
  for (int k = 0; k < vek_lpc10_order; ++k) out->rc[k] = st->frame_rc[1][k + 1];
}
