// The LPC-10 speech codec at 2400 bit/s: 180-sample frames at 8000 Hz, each
// reduced to two half-frame voicing flags, a pitch lag, an RMS value and ten
// reflection coefficients, coded into 54 bits.
//
// WATCHOUT: the algorithms count positions from 1, as the frame layout does.
// Arrays below are one longer than their range where that keeps the indices
// of the algorithms as they are; element 0 of such an array is unused.
// Positions of the encoder's four-frame window run 1 ... 720 (frame 3 =
// 361 ... 540 is analysed, 541 ... 720 the newest input) and are kept
// absolute through vek_lpc10_window.
#ifndef WYN_LPC10_H
#define WYN_LPC10_H

#include <cstdint>

constexpr int vek_lpc10_order = 10;
constexpr int vek_lpc10_frame_length = 180;
constexpr int vek_lpc10_frame_bits = 54;
constexpr int vek_lpc10_lag_count = 60;

// Order, frame length and error protection (always on: the decoder relies on
// the parity that unvoiced frames carry).
struct vek_lpc10_constants_t {
  int order, frame_length, error_protection;
};
constexpr vek_lpc10_constants_t vek_lpc10_frame_constants = {vek_lpc10_order,
                                                             vek_lpc10_frame_length, 1};

// Samples First ... Last of the analysis window, indexed by absolute position.
template <int First, int Last> struct vek_lpc10_window {
  float v[Last - First + 1];
  float &operator[](int i) { return v[i - First]; }
  float const &operator[](int i) const { return v[i - First]; }
};

// Lags in samples of the pitch search, [1] ... [60].
extern int const vek_lpc10_lags[vek_lpc10_lag_count + 1];

struct vek_lpc10_encoder_state_t {
  float highpass_memory[4];                     // z11, z21, z12, z22
  vek_lpc10_window<181, 720> scaled_speech;     // speech x 4096, DC removed
  vek_lpc10_window<181, 720> emphasized_speech; // pre-emphasised
  vek_lpc10_window<25, 720> lowpassed_speech;
  vek_lpc10_window<229, 540> residual_speech; // inverse-filtered
  float dc_offset;
  int onsets[11], onset_slot; // [1] ... [10]; next free slot
  int onset_class[4];         // frames 1 ... 3
  int voicing_window[4][2];   // frames 1 ... 3: first, last position
  int analysis_window[4][2];
  int voicing[4][3]; // frames 0 ... 3, halves 1 and 2
  float frame_rms[4];
  float frame_rc[4][vek_lpc10_order + 1];
  float emphasis_memory;
  // Onset detector.
  float cross_average, power_average, prediction_coef;
  float slope_buffer[17];
  float slope_sum;
  int slope_read_index, slope_write_index, last_change;
  bool in_onset;
  // Voicing decision.
  float zc_offset, snr_estimate, amdf_ratio;
  float discriminant[4][3]; // frames 1 ... 3, halves 1 and 2
  int voiced_low_energy, unvoiced_low_energy, voiced_full_energy, unvoiced_full_energy;
  int last_full_energy, smoothed_full_energy, last_low_energy, smoothed_low_energy;
  // Pitch tracker.
  float path_cost[vek_lpc10_lag_count + 1];
  int path_back[3][vek_lpc10_lag_count + 1]; // rows 1 and 2
  int back_row;                              // 0 or 1
  float confidence;
  int sync_flag; // bit 54 of the next frame
};

struct vek_lpc10_decoder_state_t {
  int fallback_pitch;
  bool first_frame;
  int last_voicing_bit, last_class, average_pitch, error_rate;
  int rc_history[vek_lpc10_order + 1][4]; // coefficient 1 ... 10, position 1 (newest) ... 3
  int pitch_history[4];
  int rms_history[4];
  float synth_buffer[2 * vek_lpc10_frame_length];
  int synth_count;
  // Epoch interpolation.
  int last_voicing, last_pitch;
  float last_rms;
  float last_rc[vek_lpc10_order];
  int carry;
  bool interp_first;
  // Epoch synthesis: excitation and filtered hold the last ten values of the
  // previous epoch, then the current epoch (at most 156 samples).
  int last_epoch_length;
  float excitation[166], filtered[166];
  float pulse_memory[3], noise_memory[3];
  float epoch_rms;
  // Lagged additive generator.
  int random_j, random_k;
  int16_t random_words[6]; // [1] ... [5]
  // De-emphasis: past inputs x1, x2 and outputs y1, y2, y3.
  float deemphasis_memory[5];
};

// The analysed parameters of one frame.
struct vek_lpc10_parameters_t {
  int voice[2];
  int pitch; // encoder: lag index 1 ... 60; decoder: lag in samples
  float rms;
  float rc[vek_lpc10_order];
};

// The codes that one frame carries: RC codes are signed.
struct vek_lpc10_codes_t {
  int pitch, rms;
  int rc[vek_lpc10_order];
};

// Nearest integer, halves away from zero.
int vek_lpc10_round(float x);
// |a| with the sign of b; b = 0 counts as positive.
float vek_lpc10_copy_sign(float a, float b);
int vek_lpc10_int_power(int base, int exponent);
int vek_lpc10_median3(int a, int b, int c);

// Pitch and voicing estimation.
void vek_lpc10_lowpass(vek_lpc10_encoder_state_t *st);
void vek_lpc10_inverse_filter(vek_lpc10_encoder_state_t *st, float coef[2]);
void vek_lpc10_amdf(vek_lpc10_window<229, 540> const &speech, int const *lags, int count,
                    float *amdf, int *min_index, int *max_index);
void vek_lpc10_estimate_pitch(vek_lpc10_window<229, 540> const &speech,
                              float amdf[vek_lpc10_lag_count + 1], int *min_index, int *max_index,
                              int *refined_lag);
struct vek_lpc10_voicing_measures_t {
  int zero_crossings, low_energy, full_energy;
  float difference_ratio, lag1_correlation, backward_gain, forward_gain;
};
vek_lpc10_voicing_measures_t vek_lpc10_voicing_parameters(vek_lpc10_encoder_state_t *st, int half,
                                                          int lag);
void vek_lpc10_decide_voicing(vek_lpc10_encoder_state_t *st, int half, float amdf_min,
                              float amdf_max, int lag, float const coef[2]);
void vek_lpc10_track_pitch(vek_lpc10_encoder_state_t *st, float const amdf[], int min_index,
                           int voiced, int *reported_index, int *best_index);

// Analysis.
vek_lpc10_encoder_state_t *vek_lpc10_create_encoder();
void vek_lpc10_init_encoder(vek_lpc10_encoder_state_t *st);
void vek_lpc10_preprocess(float *speech, int length, vek_lpc10_encoder_state_t *st);
void vek_lpc10_analyze(float const *speech, vek_lpc10_parameters_t *out,
                       vek_lpc10_encoder_state_t *st);

// Parameter decoding.
vek_lpc10_decoder_state_t *vek_lpc10_create_decoder();
void vek_lpc10_init_decoder(vek_lpc10_decoder_state_t *st);
void vek_lpc10_hamming_decode(int word, int *value, int *errors);
void vek_lpc10_decode_parameters(vek_lpc10_codes_t *codes, vek_lpc10_parameters_t *out,
                                 vek_lpc10_decoder_state_t *st);

// Synthesis.
int vek_lpc10_random(vek_lpc10_decoder_state_t *st);
void vek_lpc10_synthesize(vek_lpc10_parameters_t *par, float speech[vek_lpc10_frame_length],
                          vek_lpc10_decoder_state_t *st);

// Frame coding.
extern int const vek_lpc10_bit_order[54];   // [1] ... [53]: field numbers
extern int const vek_lpc10_pitch_codes[61]; // [1] ... [60]
extern int const vek_lpc10_hamming_encode[16];
// RMS levels, descending from 1024 to 0; code c stands for entry 2 x (31 - c).
extern int const vek_lpc10_rms_table[64];
void vek_lpc10_quantize_parameters(vek_lpc10_parameters_t const *par, vek_lpc10_codes_t *codes);
// bits[0] ... bits[53] are frame bits 1 ... 54.
void vek_lpc10_write_bits(vek_lpc10_codes_t const *codes, int bits[vek_lpc10_frame_bits],
                          vek_lpc10_encoder_state_t *st);
void vek_lpc10_read_bits(vek_lpc10_codes_t *codes, int const bits[vek_lpc10_frame_bits]);
// speech: 180 values in [-1, 1), changed by the pre-processing.
int vek_lpc10_encode_frame(float speech[vek_lpc10_frame_length], int bits[vek_lpc10_frame_bits],
                           vek_lpc10_encoder_state_t *st);
int vek_lpc10_decode_frame(int const bits[vek_lpc10_frame_bits],
                           float speech[vek_lpc10_frame_length], vek_lpc10_decoder_state_t *st);

#endif
