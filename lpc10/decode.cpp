// LPC-10 parameter decoding: pitch and voicing from the 7-bit code, Hamming
// (8,4) correction of the codes that unvoiced frames protect, a running
// estimate of the bit error rate, median smoothing over three frames, and
// the mapping of codes to values. From the second frame on, the values
// returned are those of the frame before (one frame of delay).
#include "lpc10/lpc10.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Lag in samples for voiced codes; 0 (unvoiced), 1 or 3 for the others.
constexpr int vek_lpc10_pitch_decode[128] = {
    0,   0,  0,   3,   0,   3,   3,   31, 0,  3,   3,   21,  3,  3,   29,  30, 0,  3,   3,
    20,  3,  25,  27,  26,  3,   23,  58, 22, 3,   24,  28,  3,  0,   3,   3,  3,  3,   39,
    33,  32, 3,   37,  35,  36,  3,   38, 34, 3,   3,   42,  46, 44,  50,  40, 48, 3,   54,
    3,   56, 3,   52,  3,   3,   1,   0,  3,  3,   108, 3,   78, 100, 104, 3,  84, 92,  88,
    156, 80, 96,  3,   3,   74,  70,  72, 66, 76,  68,  3,   62, 3,   60,  3,  64, 3,   3,
    1,   3,  116, 132, 112, 148, 152, 3,  3,  140, 3,   136, 3,  144, 3,   3,  1,  124, 120,
    128, 3,  3,   3,   3,   1,   3,   3,  3,  1,   3,   1,   1,  1};

// Indexed 1 ... 32 by class + 4 x previous class + 16 x previous voicing bit.
// Bits 0 ... 1: pitch repair; / 8: flags at high error rates; / 512: at low.
constexpr int vek_lpc10_correction_flags[33] = {
    0,     24960, 24960, 24960, 24960, 25480, 25480, 25483, 25480, 16640, 1560,
    1560,  1560,  16640, 1816,  1563,  1560,  24960, 24960, 24859, 24856, 26001,
    25881, 25915, 25913, 1560,  1560,  7800,  3640,  1561,  1561,  3643,  3641};

// Flag bits of f in vek_lpc10_decode_parameters, which come from the correction table.
enum : int {
  second_half_voiced = 1,
  first_half_voiced = 2,
  smooth_rms_rc = 4,
  smooth_pitch = 8,
  hamming_correct = 16,
  fixed_high_rc = 32,
};

// Error class 1 ... 4 by pitch, RMS, RC1 ... RC6.
constexpr float vek_lpc10_smoothing_thresholds[4][8] = {
    {32767, 32767, 32, 32, 32, 32, 16, 16},
    {10, 8, 6.4f, 6.4f, 11.2f, 11.2f, 5.6f, 5.6f},
    {5, 4, 3.2f, 3.2f, 6.4f, 6.4f, 3.2f, 3.2f},
    {0, 0, 0, 0, 0, 0, 0, 0}};

// Bits 0 ... 3: the decoded value; bit 4: no error among the seven bits.
constexpr int vek_lpc10_hamming_decode_table[128] = {
    16, 0,  0,  3,  0,  5,  14, 7,  0,  9,  14, 11, 14, 13, 30, 14, 0,  9,  2,  7,  4,  7,
    7,  23, 9,  25, 10, 9,  12, 9,  14, 7,  0,  5,  2,  11, 5,  21, 6,  5,  8,  11, 11, 27,
    12, 5,  14, 11, 2,  1,  18, 2,  12, 5,  2,  7,  12, 9,  2,  11, 28, 12, 12, 15, 0,  3,
    3,  19, 4,  13, 6,  3,  8,  13, 10, 3,  13, 29, 14, 13, 4,  1,  10, 3,  20, 4,  4,  7,
    10, 9,  26, 10, 4,  13, 10, 15, 8,  1,  6,  3,  6,  5,  22, 6,  24, 8,  8,  11, 8,  13,
    6,  15, 1,  17, 2,  1,  4,  1,  6,  15, 8,  1,  10, 15, 12, 15, 15, 31};

// Only the even entries are used.
constexpr int vek_lpc10_rc12_values[32] = {4,   11,  18,  25,  32,  39,  46,  53,  60,  66,  72,
                                           77,  82,  87,  92,  96,  101, 104, 108, 111, 114, 115,
                                           117, 119, 121, 122, 123, 124, 125, 126, 127, 127};

// RC3 ... RC10: code bits, bias, scale, offset.
struct rc_row {
  // A code is scaled by 2^(15 - bits), and the bias is just under half such a step, which puts the
  // value near the middle of its interval.
  int bits, bias;
  float scale;
  int offset;
};
constexpr rc_row rc_rows[8] = {{5, 511, 0.6953f, 1152},   {5, 511, 0.625f, -2816},
                               {4, 1023, 0.5781f, -1536}, {4, 1023, 0.5469f, -3584},
                               {4, 1023, 0.5312f, -1280}, {4, 1023, 0.5391f, -2432},
                               {3, 2047, 0.4688f, 768},   {2, 4095, 0.3828f, -1920}};

constexpr int fixed_high_codes[6] = {0, 3, 0, 2, 0, 0}; // RC5 ... RC10

// A higher class has lower smoothing thresholds, so more frames are smoothed as errors increase.
// In the last class the thresholds are zero and every tested value counts as an outlier.
int error_class(int rate) { return rate < 128 ? 0 : rate < 1024 ? 1 : rate < 2048 ? 2 : 3; }

// Whether the middle of three values stands apart from both neighbours.
bool outlier(int const h[4], float threshold)
{
  return float(std::abs(h[2] - h[1])) >= threshold && float(std::abs(h[2] - h[3])) >= threshold;
}

} // namespace

// Square and multiply: for 2^10 the set bits of 10 contribute 4 and 256, giving 1024. An exponent
// of zero or less gives 1.
int vek_lpc10_int_power(int base, int exponent)
{
  int result = 1;
  while (exponent > 0) {
    if (exponent & 1) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

int vek_lpc10_median3(int a, int b, int c)
{
  // Here b is the largest, so the larger of the others is the median. In the last line b is below
  // a: for 5, 2, 4 it is also the smallest, and the result is 4.
  if (a < b && c < b) return a > c ? a : c;
  if (b >= a) return b;
  return b >= c ? b : (a < c ? a : c);
}

vek_lpc10_decoder_state_t *vek_lpc10_create_decoder()
{
  auto *st =
      static_cast<vek_lpc10_decoder_state_t *>(std::malloc(sizeof(vek_lpc10_decoder_state_t)));
  // As with the encoder, null means allocation failed, and the block is the caller's to free.
  if (st) vek_lpc10_init_decoder(st);
  return st;
}

void vek_lpc10_init_decoder(vek_lpc10_decoder_state_t *st)
{
  std::memset(st, 0, sizeof *st);
  st->fallback_pitch = 60;
  st->first_frame = true;
  st->average_pitch = 60;
  st->synth_count = vek_lpc10_frame_length;
  st->last_rms = 1;
  st->interp_first = true;
  st->random_j = 2;
  st->random_k = 5;
  int16_t const words[6] = {0, -21161, -8478, 30892, -10216, 16950};
  std::memcpy(st->random_words, words, sizeof words);
}

// Takes the data in bits 0 ... 3 and the parity in bits 4 ... 7. It adds to *errors without
// clearing it, so one counter can cover several words; a value of -1 means the word could not be
// corrected.
void vek_lpc10_hamming_decode(int word, int *value, int *errors)
{
  unsigned const w = unsigned(word) & 0xFFu;
  unsigned parity = w;
  // Folds the byte so that bit 0 ends up as the parity of all eight bits.
  parity ^= parity >> 4;
  parity ^= parity >> 2;
  parity ^= parity >> 1;
  parity &= 1;
  int const e = vek_lpc10_hamming_decode_table[w & 127];
  *value = e & 15;
  if (e & 16) {
    // The seven bits agree, so odd parity can only mean that the eighth bit is wrong; the value
    // stands.
    if (parity) ++*errors;
    return;
  }
  // One error with odd parity is corrected by the table. Even parity means two errors, which can
  // be detected but not located.
  ++*errors;
  if (!parity) {
    ++*errors;
    *value = -1;
  }
}

void vek_lpc10_decode_parameters(vek_lpc10_codes_t *codes, vek_lpc10_parameters_t *out,
                                 vek_lpc10_decoder_state_t *st)
{
  auto &rc = st->rc_history;
  auto &ph = st->pitch_history;
  auto &rh = st->rms_history;

  // Position 1 of the histories is the newest frame, 2 the one being returned and 3 the one before
  // it, so both neighbours are at hand for repair and smoothing.
  int const p = vek_lpc10_pitch_decode[codes->pitch & 127];
  int cls;
  if (p <= 4) {
    cls = p;
    // Without a usable lag, the running average stands in, so later smoothing does not see a jump
    // to zero.
    ph[1] = st->average_pitch;
  } else {
    cls = 2;
    ph[1] = p;
    // Moves a sixteenth of the way to the new lag, with rounding: 80 against an average of 60
    // gives 988 / 16 = 61.
    st->average_pitch = (p + 15 * st->average_pitch + 8) / 16;
  }
  rh[1] = codes->rms;
  for (int k = 1; k <= vek_lpc10_order; ++k) rc[k][1] = codes->rc[k - 1];

  // Class and previous class lie in 0 ... 3 and the voicing bit is 0 or 1, so the index stays
  // within 1 ... 32.
  int const e =
      vek_lpc10_correction_flags[cls + 4 * st->last_class + 16 * st->last_voicing_bit + 1];
  // Dividing by 8 leaves the low-rate flags in the upper bits, so f must be tested by masks and
  // not compared as a whole.
  int const f = st->error_rate < 2048 ? e / 512 : e / 8;
  out->voice[0] = (f / 2) & 1;
  out->voice[1] = f & 1;

  // With no earlier frame to return, the first frame's codes pass through without correction or
  // smoothing.
  if (st->first_frame) {
    st->first_frame = false;
    out->pitch = p <= 4 ? st->fallback_pitch : p;
  } else {
    if (f & hamming_correct) {
      int errors = 0, value;
      // Rebuilds the word from the RMS code's upper four bits and their parity, which travels in
      // RC8. A parity read as -2 gives -32, which the decoder's mask turns into 14 x 16.
      vek_lpc10_hamming_decode(16 * rc[8][2] + rh[2] / 2, &value, &errors);
      // The lowest bit has no protection and is kept as received. An uncorrectable word falls back
      // on the previous frame's RMS.
      rh[2] = value >= 0 ? 2 * value + (rh[2] & 1) : rh[3];
      for (int j = 1; j <= 4; ++j) {
        int const c = 5 - j;
        // RC4's parity is split over RC9 and RC10; RC3, RC2 and RC1 have theirs in RC7, RC6 and
        // RC5.
        int const u = j == 1 ? ((rc[9][2] * 2) & 15) | (rc[10][2] & 1) : rc[9 - j][2] & 15;
        // Five bits without the sign: -3 becomes 29, that is data 14 and low bit 1. After
        // correction, 2 x 14 + 1 - 32 gives -3 again.
        int const d = rc[c][2] & 31;
        vek_lpc10_hamming_decode(16 * u + d / 2, &value, &errors);
        if (value >= 0)
          rc[c][2] = 2 * value + (d & 1) - ((value & 8) ? 32 : 0);
        else
          rc[c][2] = rc[c][3];
      }
      // Decays by 1/32 per corrected frame. Two errors lift a rate of 0 to 204, and an error-free
      // frame then brings it to 197.
      st->error_rate = int(float(st->error_rate) * 0.96875f + float(errors * 102));
    }
    codes->rms = rh[2];
    for (int k = 1; k <= vek_lpc10_order; ++k) codes->rc[k - 1] = rc[k][2];
    // Repairs are written to the history and so affect the next frame too; the smoothing below
    // changes only the returned values.
    if ((e & 3) == 1) ph[2] = ph[3];
    if ((e & 3) == 3) ph[2] = ph[1];
    out->pitch = ph[2];

    float const *thr = vek_lpc10_smoothing_thresholds[error_class(st->error_rate)];
    if (f & smooth_rms_rc) {
      if (outlier(rh, thr[1])) codes->rms = vek_lpc10_median3(rh[3], rh[2], rh[1]);
      for (int k = 1; k <= 6; ++k) {
        int h[4] = {0, rc[k][1], rc[k][2], rc[k][3]};
        // With a threshold of 6.4, the codes 3, 12, 4 differ by 9 and 8, so 12 is replaced by the
        // median 4.
        if (outlier(h, thr[k + 1])) codes->rc[k - 1] = vek_lpc10_median3(h[3], h[2], h[1]);
      }
    }
    if ((f & smooth_pitch) && outlier(ph, thr[0]))
      out->pitch = vek_lpc10_median3(ph[3], ph[2], ph[1]);
  }

  // Comes after the smoothing because these fields may hold parity, which must not be used as
  // coefficients.
  if (f & fixed_high_rc)
    for (int k = 0; k < 6; ++k) codes->rc[4 + k] = fixed_high_codes[k];

  st->last_class = cls;
  st->last_voicing_bit = f & 1;
  // Oldest first, or the middle value would be lost.
  ph[3] = ph[2];
  ph[2] = ph[1];
  rh[3] = rh[2];
  rh[2] = rh[1];
  for (int k = 1; k <= vek_lpc10_order; ++k) {
    rc[k][3] = rc[k][2];
    rc[k][2] = rc[k][1];
  }

  // Codes out of range cannot come from a frame, but they must not index past the tables.
  int const r = codes->rms < 0 ? 0 : codes->rms > 31 ? 31 : codes->rms;
  out->rms = float(vek_lpc10_rms_table[2 * (31 - r)]);
  for (int k = 0; k < 2; ++k) {
    int const code = codes->rc[k];
    int m = std::abs(code);
    // -16 fits the five-bit field but has no table entry, so it is taken as zero.
    if (code < -15 || m > 15) m = 0;
    // Code 5 selects 72, and 72 x 128 / 16384 = 0.5625.
    int const v = vek_lpc10_rc12_values[2 * m] * 128;
    out->rc[k] = float(code < 0 ? -v : v) * (1.0f / 16384);
  }
  for (int k = 2; k < vek_lpc10_order; ++k) {
    rc_row const &row = rc_rows[k - 2];
    // For RC3, code 3 gives (3072 + 511) x 0.6953 + 1152 = 3643, or about 0.222.
    int const v =
        int(float(codes->rc[k] * vek_lpc10_int_power(2, 15 - row.bits) + row.bias) * row.scale +
            float(row.offset));
    out->rc[k] = float(v) * (1.0f / 16384);
  }
}
