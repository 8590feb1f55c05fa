// LPC-10 frame coding: the quantisation of the analysed parameters, the
// parity that frames which are not fully voiced carry in place of their
// upper coefficients, the 53-bit interleave with its synchronisation bit,
// and the per-frame entry points of the encoder and the decoder.
#include "lpc10/lpc10.h"

#include <cmath>

// Field numbers: 1 pitch, 2 RMS, 4 ... 13 RC10 ... RC1 (3 is never sent).
int const vek_lpc10_bit_order[54] = {0,  13, 12, 11, 1,  2,  13, 12, 11, 1,  2,  13, 10, 11,
                                     2,  1,  10, 13, 12, 11, 10, 2,  13, 12, 11, 10, 2,  1,
                                     12, 7,  6,  1,  10, 9,  8,  7,  4,  6,  9,  8,  7,  5,
                                     1,  9,  8,  4,  6,  1,  5,  9,  8,  7,  5,  6};

// Codes 0 and 127 do not occur in entries 1 ... 60, as they are reserved for frames that are not
// fully voiced.
int const vek_lpc10_pitch_codes[61] = {
    0,  19, 11, 27, 25, 29, 21, 23, 22, 30,  14,  15,  7,  39,  38,  46,  42,  43,  41, 45, 37,
    53, 49, 51, 50, 54, 52, 60, 56, 58, 26,  90,  88,  92, 84,  86,  82,  83,  81,  85, 69, 77,
    73, 75, 74, 78, 70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};

int const vek_lpc10_rms_table[64] = {
    1024, 936, 856, 784, 718, 656, 600, 550, 502, 460, 420, 384, 352, 328, 294, 270,
    246,  226, 206, 188, 172, 158, 144, 132, 120, 110, 102, 92,  84,  78,  70,  64,
    60,   54,  50,  46,  42,  38,  34,  32,  30,  26,  24,  22,  20,  18,  17,  16,
    15,   14,  13,  12,  11,  10,  9,   8,   7,   6,   5,   4,   3,   2,   1,   0};

// Indexed by four data bits, giving four parity bits. The decoder joins them as 16 x parity +
// data, so data 1 with parity 7 makes 113.
int const vek_lpc10_hamming_encode[16] = {0, 7, 11, 12, 13, 10, 6, 1, 14, 9, 5, 2, 3, 4, 8, 15};

namespace {

constexpr int vek_lpc10_rc12_codes[64] = {0, 0, 0, 0, 0, 0, 1, 1, 1,  1,  1,  1,  1,  2,  2,  2,
                                          2, 2, 2, 2, 3, 3, 3, 3, 3,  3,  3,  4,  4,  4,  4,  4,
                                          4, 4, 5, 5, 5, 5, 5, 6, 6,  6,  6,  6,  7,  7,  7,  7,
                                          7, 8, 8, 8, 8, 9, 9, 9, 10, 10, 11, 11, 12, 13, 14, 15};

// RC3 ... RC10: offset added to half the value, scale, and log2 of the divisor.
struct rc_row {
  // The sum is on a scale of 16384 for 1.0, the same scale the decoder divides by.
  int offset;
  float scale;
  int shift;
};
constexpr rc_row rc_rows[8] = {{-1152, 0.0112f, 3}, {2816, 0.0125f, 3}, {1536, 0.0135f, 4},
                               {3584, 0.0143f, 4},  {1280, 0.0147f, 4}, {2432, 0.0145f, 4},
                               {-768, 0.0167f, 5},  {1920, 0.0204f, 6}};

// Sign bits of fields 4 ... 13 (RC10 ... RC1).
constexpr int sign_bits[14] = {0, 0, 0, 0, 2, 4, 8, 8, 8, 8, 16, 16, 16, 16};

// Truncation toward zero; what has no value (NaN, infinities) becomes 0.
int to_int(float x)
{
  // Must come first, and the range checks before the cast, because converting an unrepresentable
  // float to int is undefined.
  if (!std::isfinite(x)) return 0;
  if (x >= 2147483647.0f) return 2147483647;
  if (x <= -2147483648.0f) return -2147483647 - 1;
  return int(x);
}

// Parity of bits 1 ... 4 of a code in two's complement.
int parity_of(int code) { return vek_lpc10_hamming_encode[(unsigned(code) >> 1) & 15]; }

} // namespace

void vek_lpc10_quantize_parameters(vek_lpc10_parameters_t const *par, vek_lpc10_codes_t *codes)
{
  int value = to_int(par->rms);
  // Stays below the top table entry, so the final step of the search cannot leave the table.
  if (value > 1023) value = 1023;
  int irc[vek_lpc10_order];
  for (int i = 0; i < vek_lpc10_order; ++i) irc[i] = to_int(par->rc[i] * 32768);

  // Two voiced halves send the lag index, clamped to the table; two unvoiced halves send 0 and a
  // mixed frame 127.
  if (par->voice[0] && par->voice[1])
    codes->pitch = vek_lpc10_pitch_codes[par->pitch < 1 ? 1 : par->pitch > 60 ? 60 : par->pitch];
  else
    codes->pitch = par->voice[0] == par->voice[1] ? 0 : 127;

  // Binary search over positions 1 ... 64 of the descending table.
  auto table = [](int j) { return vek_lpc10_rms_table[j - 1]; };
  // Each round may step down and then up again, as the second test uses the updated j. For 600 the
  // path ends at j = 7, and 31 - 7 / 2 = 28, which the decoder maps back to entry 6, again 600.
  int j = 32;
  for (int step = 16; step >= 1; step /= 2) {
    if (table(j) < value) j -= step;
    if (value < table(j)) j += step;
  }
  // The search can stop one position too low in value; this picks the neighbour that is not below
  // it.
  if (table(j) < value) j -= 1;
  codes->rms = 31 - j / 2;

  for (int i = 0; i < 2; ++i) {
    int const v = irc[i];
    int index = (v < 0 ? -v : v) / 512;
    // A coefficient of -1 gives 32768 / 512 = 64, one past the table.
    if (index > 63) index = 63;
    codes->rc[i] = v < 0 ? -vek_lpc10_rc12_codes[index] : vek_lpc10_rc12_codes[index];
  }
  for (int i = 2; i < vek_lpc10_order; ++i) {
    rc_row const &row = rc_rows[i - 2];
    // An RC3 of 0.2223 gives half value 3642, then (3642 - 1152) x 0.0112 = 27, and 27 / 8 = code
    // 3.
    int t = int(float(row.offset + irc[i] / 2) * row.scale);
    t = t < -127 ? -127 : t > 127 ? 127 : t;
    int const divisor = vek_lpc10_int_power(2, row.shift);
    // Division truncates toward zero, so negatives are lowered by one to keep them apart from code
    // 0. With divisor 8 the codes run from -16 to 15, exactly five bits.
    codes->rc[i] = t / divisor - (t < 0 ? 1 : 0);
  }

  // Runs after all codes are final, since the parity covers RC1 ... RC4 and RMS while overwriting
  // RC5 ... RC10. The lowest bit of each covered code is left unprotected.
  if (codes->pitch == 0 || codes->pitch == 127) {
    codes->rc[4] = parity_of(codes->rc[0]);
    codes->rc[5] = parity_of(codes->rc[1]);
    codes->rc[6] = parity_of(codes->rc[2]);
    codes->rc[7] = parity_of(codes->rms);
    // RC8's field is already taken by the RMS parity, so these four bits are split three and one
    // over the two smallest fields.
    int const p4 = parity_of(codes->rc[3]);
    codes->rc[8] = p4 / 2;
    codes->rc[9] = p4 & 1;
  }
}

void vek_lpc10_write_bits(vek_lpc10_codes_t const *codes, int bits[vek_lpc10_frame_bits],
                          vek_lpc10_encoder_state_t *st)
{
  unsigned field[14] = {0, unsigned(codes->pitch), unsigned(codes->rms), 0};
  // The mask keeps the low two's complement bits of negative codes; fields are numbered in
  // reverse, RC1 being 13.
  for (int k = 0; k < vek_lpc10_order; ++k) field[13 - k] = unsigned(codes->rc[k]) & 0x7FFFu;
  for (int k = 1; k <= 53; ++k) {
    // Each visit to a field takes its lowest remaining bit, so every field is sent lowest bit
    // first.
    unsigned &f = field[vek_lpc10_bit_order[k]];
    bits[k - 1] = int(f & 1);
    f >>= 1;
  }
  // Alternates from frame to frame, starting with 0 after initialisation.
  bits[53] = st->sync_flag;
  st->sync_flag ^= 1;
}

void vek_lpc10_read_bits(vek_lpc10_codes_t *codes, int const bits[vek_lpc10_frame_bits])
{
  int field[14] = {};
  // Runs backwards through the order, so each field's highest bit arrives first and doubling
  // rebuilds it. The synchronisation bit is not read.
  for (int k = 53; k >= 1; --k) {
    int &f = field[vek_lpc10_bit_order[k]];
    f = f * 2 + (bits[k - 1] & 1);
  }
  // Restores the sign: 29 in a five-bit field has bit 16 set and becomes 29 - 32 = -3.
  for (int i = 4; i <= 13; ++i)
    if (field[i] & sign_bits[i]) field[i] -= 2 * sign_bits[i];
  codes->pitch = field[1];
  codes->rms = field[2];
  for (int k = 0; k < vek_lpc10_order; ++k) codes->rc[k] = field[13 - k];
}

int vek_lpc10_encode_frame(float speech[vek_lpc10_frame_length], int bits[vek_lpc10_frame_bits],
                           vek_lpc10_encoder_state_t *st)
{
  vek_lpc10_parameters_t par;
  vek_lpc10_codes_t codes;
  // Filters the caller's buffer in place, so the analysis must follow it, and the same samples
  // must not be passed in twice.
  vek_lpc10_preprocess(speech, vek_lpc10_frame_length, st);
  vek_lpc10_analyze(speech, &par, st);
  vek_lpc10_quantize_parameters(&par, &codes);
  vek_lpc10_write_bits(&codes, bits, st);
  return 0;
}

int vek_lpc10_decode_frame(int const bits[vek_lpc10_frame_bits],
                           float speech[vek_lpc10_frame_length], vek_lpc10_decoder_state_t *st)
{
  vek_lpc10_codes_t codes;
  vek_lpc10_parameters_t par;
  vek_lpc10_read_bits(&codes, bits);
  // Also rewrites codes with the corrected and smoothed values, so they no longer match the
  // received bits afterwards.
  vek_lpc10_decode_parameters(&codes, &par, st);
  vek_lpc10_synthesize(&par, speech, st);
  return 0;
}
