// G.721 and G.723 ADPCM decoding in the recommendation's integer arithmetic.
// Every division by a power of two is an arithmetic (flooring) shift and every
// stored value except yl wraps to 16 bits, exactly as the reference decoder
// does; changing either breaks bit-exactness with other decoders.
#include "codecs/g72x.h"

#include <cstdlib>

namespace {

// Flooring right shift without shifting a negative value.
constexpr int asr(int v, int n) { return v >= 0 ? v >> n : ~(~v >> n); }

// Bit length of a non-negative value, counting at most 15 bits (values of
// 2^15 and above give 15, as the recommendation's 15-entry table does).
int bit_length15(int v)
{
  // Gives 0 for 0, 1 for 1 and 6 for 32.
  int n = 0;
  while (n < 15 && v >= (1 << n)) ++n;
  return n;
}

// Coded floating form of a non-negative magnitude.
int16_t float_form(int mag)
{
  // The exponent sits above a 6-bit mantissa whose top bit is set for any magnitude from 1 to
  // 32767. For 100, e is 7 and the mantissa 6400 >> 7 = 50, giving 498. Callers handle zero
  // themselves.
  int const e = bit_length15(mag);
  return static_cast<int16_t>(e * 64 + (mag * 64 >> e));
}

struct rate_tables {
  int code_size;
  int sign_bit;
  int negative_mask; // applied to a negative dq when forming sr
  int w_scale;       // W values are stored divided by this
  short const *level;
  short const *w;
  short const *f;
};

// Reconstruction levels (log2 of the normalised difference, times 128),
// scale-factor multipliers W and speed-control inputs F, indexed by the code.
constexpr short level4[16] = {-2048, 4, 135, 213, 273, 323, 373, 425,
                              425, 373, 323, 273, 213, 135, 4, -2048};
// In all these tables a code and its bitwise complement share an entry, since they stand for the
// same magnitude with opposite signs.
constexpr short w4[16] = {-12, 18, 41, 64, 112, 198, 355, 1122,
                          1122, 355, 198, 112, 64, 41, 18, -12};
constexpr short f4[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                          0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr short level3[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr short w3[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr short f3[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr short level5[32] = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429,
                              459, 488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                              395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
constexpr short w5[32] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008,
                          8960, 11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960,
                          7008, 5728, 4512, 3200, 1856, 1312, 1280, 1248, 768, 448, 448};
constexpr short f5[32] = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                          0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600,
                          0x400, 0x200, 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0};

constexpr rate_tables tables4 = {4, 0x08, 0x3FFF, 32, level4, w4, f4};
constexpr rate_tables tables3 = {3, 0x04, 0x3FFF, 1, level3, w3, f3};
constexpr rate_tables tables5 = {5, 0x10, 0x7FFF, 1, level5, w5, f5};

int decode(int code, vek_g72x_state_t *state, rate_tables const &t)
{
  int const i = code & ((1 << t.code_size) - 1);
  // Both predictions and the step size must be taken before vek_g72x_adapt_state changes the state
  // they are read from.
  int const sezi = vek_g72x_predict_zeros(state);
  int const sez = asr(sezi, 1);
  // The predictors sum in half units, hence the shift by one. sez is the part from the zeros
  // alone, se the full estimate.
  int const se = asr(sezi + vek_g72x_predict_poles(state), 1);
  int const y = vek_g72x_step_size(state);
  int const dq = vek_g72x_reconstruct(i & t.sign_bit, t.level[i], y);
  // A negative dq is its magnitude minus 32768, so masking recovers the magnitude: -32668 & 0x3FFF
  // is 100.
  int const sr = dq < 0 ? se - (dq & t.negative_mask) : se + dq;
  int const dqsez = sr + sez - se;
  vek_g72x_adapt_state(t.code_size, y, t.w[i] * t.w_scale, t.f[i], dq, sr, dqsez, state);
  // Scales the 14-bit result to 16 bits.
  return sr * 4;
}

} // namespace

extern "C" {

void vek_g72x_reset_state(vek_g72x_state_t *state)
{
  *state = vek_g72x_state_t{};
  // yl carries six more fraction bits than yu: 544 * 64 = 34816, so both scale factors start out
  // equal.
  state->yl = 34816;
  state->yu = 544;
  // 32 is the floating form of zero: exponent 0, mantissa 32.
  for (auto &v : state->dq) v = 32;
  for (auto &v : state->sr) v = 32;
}

int vek_g72x_multiply(int an, int srn)
{
  int const anmag = an > 0 ? an : (-an) & 0x1FFF;
  int const anexp = bit_length15(anmag) - 6;
  // Normalises the magnitude to a 6-bit mantissa: 100 becomes 50 with exponent 1, and 3 becomes 48
  // with exponent -4.
  int const anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
  // The exponent of srn is in bits 6 to 9. Negative values are stored 0x400 lower, which leaves
  // those bits and the mantissa as they were.
  int const wanexp = anexp + (asr(srn, 6) & 15) - 13;
  int const wanmant = (anmant * (srn & 63) + 48) >> 4;
  // For an = 4096 and srn = 498 (the form of 100), wanexp is 1 and wanmant 103, so the product is
  // 206: about twice 100, in half units.
  int const product = wanexp >= 0 ? (wanmant << wanexp) & 0x7FFF : wanmant >> -wanexp;
  return (an < 0) != (srn < 0) ? -product : product;
}

int vek_g72x_predict_zeros(vek_g72x_state_t const *state)
{
  int sum = 0;
  for (int n = 0; n < 6; ++n) sum += vek_g72x_multiply(asr(state->b[n], 2), state->dq[n]);
  return sum;
}

int vek_g72x_predict_poles(vek_g72x_state_t const *state)
{
  return vek_g72x_multiply(asr(state->a[1], 2), state->sr[1]) +
         vek_g72x_multiply(asr(state->a[0], 2), state->sr[0]);
}

int vek_g72x_step_size(vek_g72x_state_t const *state)
{
  if (state->ap >= 256) return state->yu;
  int y = asr(state->yl, 6);
  int const d = state->yu - y;
  // Below 256, ap blends the slow scale into the fast one. With a slow value of 1000, yu = 1640
  // and ap = 128, al is 32 and y is 1000 + 640 * 32 / 64 = 1320. Adding 63 makes negative products
  // round toward zero.
  int const al = asr(state->ap, 2);
  if (d > 0)
    y += asr(d * al, 6);
  else if (d < 0)
    y += asr(d * al + 63, 6);
  return y;
}

int vek_g72x_reconstruct(int sign, int dqln, int y)
{
  // Adding logarithms multiplies the normalised difference by the step size.
  int const dql = dqln + asr(y, 2);
  if (dql < 0) return sign ? -32768 : 0;
  int const dex = (dql >> 7) & 15;
  // Approximates the power of two by a straight line within each octave. dql = 1000 splits into
  // exponent 7 and fraction 104, giving 128 + 104 = 232.
  int const dqt = 128 + (dql & 127);
  // Scale factors stay below 5120, so dex never exceeds 14; the bound keeps
  // a corrupt state from asking for a negative shift.
  int const shift = dex > 14 ? 0 : 14 - dex;
  int const dq = (dqt << 7) >> shift;
  return sign ? dq - 32768 : dq;
}

void vek_g72x_adapt_state(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez,
                          vek_g72x_state_t *state)
{
  int const pk0 = dqsez < 0 ? 1 : 0;
  // The low 15 bits are the magnitude for either sign of dq.
  int const mag = dq & 0x7FFF;

  // Transition detection against a threshold derived from yl.
  int const ylint = asr(state->yl, 15);
  int const ylfrac = asr(state->yl, 10) & 31;
  // Uses yl from before this sample's update. At the reset value 34816, ylint is 1 and ylfrac 2,
  // so thr is 34 << 1 = 68 and dqthr 51.
  int const thr = ylint > 9 ? 31 << 10 : (32 + ylfrac) << (ylint < 0 ? 0 : ylint);
  int const dqthr = (thr + (thr >> 1)) >> 1;
  bool const tr = state->td != 0 && mag > dqthr;

  int yu = y + asr(wi - y, 5);
  if (yu < 544) yu = 544;
  else if (yu > 5120) yu = 5120;
  state->yu = static_cast<int16_t>(yu);
  // yl leaks by a 64th of itself, so it settles at 64 times the running average of yu.
  state->yl += yu + asr(-state->yl, 6);

  int a2p = 0;
  if (tr) {
    // A detected transition discards the predictor, whose coefficients no longer suit the signal.
    state->a[0] = state->a[1] = 0;
    for (auto &v : state->b) v = 0;
  } else {
    bool const pks1 = pk0 != state->pk[0];
    // Each coefficient first leaks toward zero, so that the effect of transmission errors dies
    // out.
    a2p = state->a[1] - asr(state->a[1], 7);
    if (dqsez != 0) {
      int const fa1 = pks1 ? state->a[0] : -state->a[0];
      if (fa1 < -8191)
        a2p -= 256;
      else if (fa1 > 8191)
        a2p += 255;
      else
        a2p += asr(fa1, 5);
      if (pk0 != state->pk[1]) {
        // The thresholds lie one step of 128 from the limits, so the result stays within -12288 to
        // 12288.
        if (a2p <= -12160) a2p = -12288;
        else if (a2p >= 12416) a2p = 12288;
        else a2p -= 128;
      } else {
        if (a2p <= -12416) a2p = -12288;
        else if (a2p >= 12160) a2p = 12288;
        else a2p += 128;
      }
    }
    state->a[1] = static_cast<int16_t>(a2p);

    int a1 = state->a[0] - asr(state->a[0], 8);
    if (dqsez != 0) a1 += pks1 ? -192 : 192;
    // The bound on a1 depends on the a2 just found, so a2 has to come first; together the limits
    // keep the pole filter stable.
    int const a1ul = 15360 - a2p;
    if (a1 < -a1ul) a1 = -a1ul;
    else if (a1 > a1ul) a1 = a1ul;
    state->a[0] = static_cast<int16_t>(a1);

    for (int n = 0; n < 6; ++n) {
      int b = state->b[n];
      b -= asr(b, code_size == 5 ? 9 : 8);
      // Each coefficient moves up when the new difference has the sign of the stored one and down
      // otherwise. This needs the old dq history, so it must run before the shift below.
      if (mag != 0) b += (dq < 0) == (state->dq[n] < 0) ? 128 : -128;
      state->b[n] = static_cast<int16_t>(b);
    }
  }

  // Runs from the oldest entry down so that no value is overwritten before it is copied.
  for (int n = 5; n > 0; --n) state->dq[n] = state->dq[n - 1];
  // A zero magnitude still has a sign: 0xFC20 is 0x20 less 0x400, the negative zero.
  if (mag == 0)
    state->dq[0] = static_cast<int16_t>(dq >= 0 ? 0x20 : 0xFC20);
  else
    state->dq[0] = static_cast<int16_t>(float_form(mag) - (dq < 0 ? 0x400 : 0));

  state->sr[1] = state->sr[0];
  if (sr == 0)
    state->sr[0] = 0x20;
  else if (sr > 0)
    state->sr[0] = float_form(sr);
  else if (sr > -32768)
    state->sr[0] = static_cast<int16_t>(float_form(-sr) - 0x400);
  else
    state->sr[0] = static_cast<int16_t>(0xFC20);

  state->pk[1] = state->pk[0];
  state->pk[0] = static_cast<int16_t>(pk0);

  // A strongly negative a2 marks a tone-like signal, and the flag arms the transition test for the
  // next sample.
  state->td = !tr && a2p < -11776 ? 1 : 0;

  // Short and long averages of fi. dml is kept at four times the scale, so dms is multiplied by 4
  // when they are compared.
  state->dms = static_cast<int16_t>(state->dms + asr(fi - state->dms, 5));
  state->dml = static_cast<int16_t>(state->dml + asr(4 * fi - state->dml, 7));

  // ap drifts by a 16th toward 0 for steady signals and toward 512 for changing ones. The test
  // reads td as just updated.
  int ap = state->ap;
  if (tr)
    ap = 256;
  else if (y >= 1536 && !state->td && std::abs(4 * state->dms - state->dml) < asr(state->dml, 3))
    ap += asr(-ap, 4);
  else
    ap += asr(512 - ap, 4);
  state->ap = static_cast<int16_t>(ap);
}

int vek_g72x_decode_4bit(int code, vek_g72x_state_t *state) { return decode(code, state, tables4); }
int vek_g72x_decode_3bit(int code, vek_g72x_state_t *state) { return decode(code, state, tables3); }
int vek_g72x_decode_5bit(int code, vek_g72x_state_t *state) { return decode(code, state, tables5); }

} // extern "C"
