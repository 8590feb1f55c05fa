// The LPC-10 codec and the lpc10 format: the frame tables, the Hamming code,
// the interleave, known answers of the quantiser, decoder and generator, the
// guards against non-finite values, frame sizes of files, read and write
// failures, and speech (a synthetic vowel, espeak-ng's voice, silence, noise)
// judged from the outside after a round trip.
#include "handler_stream.h"
#include "lpc10/lpc10.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

using wyntest::HandlerStream;
using wyntest::TempDir;

extern "C" wyn_format_handler_t const *vek_lpc10_format_fn(void);

namespace {

using Bytes = std::vector<unsigned char>;
using Samples = std::vector<wyn_sample_t>;

// The 56 bits of a frame are 53 code bits, one synchronisation bit and two zero bits. Its 180
// samples last 22.5 ms at 8000 Hz.
constexpr size_t frame_bytes = 7;
constexpr size_t frame_samples = 180;

// The codec states come from create functions as plain memory, so they are released with `free`
// and not with `delete`.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using Encoder = std::unique_ptr<vek_lpc10_encoder_state_t, free_deleter>;
using Decoder = std::unique_ptr<vek_lpc10_decoder_state_t, free_deleter>;

// The inner block destroys the writer before the file is read back. A tail shorter than one frame
// is accepted by the write but leaves no bytes in the result.
Bytes encode(Samples const &in)
{
  TempDir dir;
  {
    HandlerStream w(vek_lpc10_format_fn(), dir.path("a.lpc"), 'w');
    EXPECT_EQ(w.start_write(8000, 1, WYN_ENCODING_LPC10, 0), 0);
    EXPECT_EQ(w.write(in), in.size());
    EXPECT_EQ(w.finish_write(), 0);
  }
  return wyntest::read_file(dir.path("a.lpc"));
}

// Reads `chunk` samples per call.
Samples decode(Bytes const &file, size_t chunk = 1000)
{
  TempDir dir;
  wyntest::write_file(dir.path("a.lpc"), file);
  HandlerStream r(vek_lpc10_format_fn(), dir.path("a.lpc"), 'r');
  EXPECT_EQ(r.start_read(), 0);
  Samples out, buf(chunk);
  // A read may return less than `chunk`, so just the part delivered is appended, and a count of 0
  // ends the data.
  for (size_t got; (got = r->handler.read(r.get(), buf.data(), chunk)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + long(got));
  EXPECT_EQ(r->handler.stop_read(r.get()), 0);
  return out;
}

// Bits are taken from the top of each byte down: bit 0 is 0x80 of the first byte, and bit 53, the
// synchronisation bit, is 0x04 of the seventh.
void frame_bits(Bytes const &file, size_t frame, int bits[vek_lpc10_frame_bits])
{
  for (int k = 0; k < vek_lpc10_frame_bits; ++k)
    bits[k] = (file[frame * frame_bytes + size_t(k / 8)] >> (7 - k % 8)) & 1;
}

std::vector<vek_lpc10_codes_t> frame_codes(Bytes const &file)
{
  std::vector<vek_lpc10_codes_t> out(file.size() / frame_bytes);
  for (size_t f = 0; f < out.size(); ++f) {
    int bits[vek_lpc10_frame_bits];
    frame_bits(file, f, bits);
    vek_lpc10_read_bits(&out[f], bits);
  }
  return out;
}

// Code 0 stands for two unvoiced halves and 127 for halves that differ, so this counts fully
// voiced frames.
bool voiced(vek_lpc10_codes_t const &c) { return c.pitch != 0 && c.pitch != 127; }

// A value of 1.0 maps to the largest sample. Callers must stay within -1 ... 1, because nothing
// here clips.
Samples from_doubles(std::vector<double> const &x)
{
  Samples s(x.size());
  for (size_t i = 0; i < x.size(); ++i) s[i] = wyn_sample_t(std::lround(x[i] * 2147483647.0));
  return s;
}

// A 100 Hz pulse train through two resonators (700 and 1200 Hz), peak about 0.5.
Samples vowel(double seconds)
{
  size_t const n = size_t(seconds * 8000);
  std::vector<double> x(n);
  // Each resonator keeps its last two outputs. They must be shifted after the new output is
  // computed, since both older values enter it.
  double y[2][2] = {};
  double const formants[2] = {700, 1200}, bandwidth = 100;
  double peak = 0;
  for (size_t i = 0; i < n; ++i) {
    double v = i % 80 == 0 ? 1.0 : 0.0;
    for (int f = 0; f < 2; ++f) {
      // The pole radius follows from the bandwidth: exp(-pi x 100 / 8000) is about 0.9615. The
      // angle in `a1` places the resonance at the formant.
      double const r = std::exp(-M_PI * bandwidth / 8000);
      double const a1 = 2 * r * std::cos(2 * M_PI * formants[f] / 8000), a2 = -r * r;
      double const out = v + a1 * y[f][0] + a2 * y[f][1];
      y[f][1] = y[f][0];
      y[f][0] = out;
      // The output of the first resonator becomes the input of the second, so the two act in
      // series on the pulse train.
      v = out;
    }
    x[i] = v;
    peak = std::max(peak, std::fabs(v));
  }
  for (double &v : x) v *= 0.5 / peak;
  return from_doubles(x);
}

// The seed makes the noise repeatable, though the standard fixes just the generator's sequence and
// not how the distribution maps it. Exact samples may differ between standard libraries.
Samples real_noise(size_t n, double amplitude, uint32_t seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  std::vector<double> x(n);
  for (double &v : x) v = u(gen);
  return from_doubles(x);
}

// `from + count` must lie within the samples, and `count` must not be 0.
double rms_of(Samples const &s, size_t from, size_t count)
{
  double e = 0;
  for (size_t i = from; i < from + count; ++i) e += double(s[i]) * double(s[i]);
  return std::sqrt(e / double(count));
}

// The delay of `got` behind `ref` (0 ... max_delay) that best lines up their
// rectified and smoothed envelopes.
size_t align(Samples const &ref, Samples const &got, size_t max_delay)
{
  // The smoothing has a time constant of about 100 samples, or 12.5 ms. Delays are thus compared
  // by loudness, because a codec of this kind does not keep the waveform itself.
  auto envelope = [](Samples const &s) {
    std::vector<double> e(s.size());
    double acc = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      acc = 0.99 * acc + 0.01 * std::fabs(double(s[i]));
      e[i] = acc;
    }
    return e;
  };
  std::vector<double> const a = envelope(ref), b = envelope(got);
  size_t best = 0;
  double best_sum = -1;
  // Steps of 2 in the delay and 4 in the sum save time, so the result is an even number and exact
  // to about two samples.
  for (size_t d = 0; d <= max_delay; d += 2) {
    double sum = 0;
    for (size_t i = 0; i + d < b.size() && i < a.size(); i += 4) sum += a[i] * b[i + d];
    // The strict comparison keeps the smallest delay among equal sums.
    if (sum > best_sum) best_sum = sum, best = d;
  }
  return best;
}

// Pearson correlation of the 180-sample RMS envelopes once aligned.
double envelope_correlation(Samples const &ref, Samples const &got, size_t delay)
{
  std::vector<double> a, b;
  // Frames count just while both signals still have 180 samples, so a delayed or shorter output
  // merely drops pairs at the end.
  for (size_t i = 0; i + frame_samples <= ref.size() && i + delay + frame_samples <= got.size();
       i += frame_samples) {
    a.push_back(rms_of(ref, i, frame_samples));
    b.push_back(rms_of(got, i + delay, frame_samples));
  }
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // Both envelopes have to vary: a constant one would make the denominator 0.
  return sab / std::sqrt(saa * sbb);
}

// Fundamental frequency of s[from, from + count) by autocorrelation over 50 ... 400 Hz.
double pitch_hz(Samples const &s, size_t from, size_t count)
{
  // The sum reads up to 161 samples beyond `from + count`, because the refinement below also asks
  // for the lag after the best one. Callers must leave that much room.
  auto r = [&](size_t lag) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += double(s[i]) * double(s[i + lag]);
    return sum;
  };
  // At 8000 Hz a lag of 20 is 400 Hz and a lag of 160 is 50 Hz.
  size_t best = 20;
  double best_r = r(20);
  for (size_t lag = 21; lag <= 160; ++lag) {
    double const v = r(lag);
    if (v > best_r) best_r = v, best = lag;
  }
  double const l = r(best - 1), c = best_r, h = r(best + 1);
  // A parabola through the best lag and its neighbours gives a fraction of a sample. With 0.9, 1
  // and 0.8 the shift is 0.5 x 0.1 / -0.3 = -0.17, toward the higher neighbour. Without it, the
  // step from lag 80 to 81 would jump from 100 to 98.8 Hz.
  double const shift = 0.5 * (l - h) / (l - 2 * c + h);
  return 8000 / (double(best) + shift);
}

// ------------------------------------------------------------------ tables

TEST(Lpc10Tables, EveryLagHasAPitchCodeThatDecodesToIt)
{
  // The marks catch two lags sharing a code, which the range check alone would let through.
  std::vector<bool> used(128);
  for (int i = 1; i <= vek_lpc10_lag_count; ++i) {
    int const code = vek_lpc10_pitch_codes[i];
    ASSERT_GE(code, 1);
    ASSERT_LE(code, 126);
    EXPECT_FALSE(used[size_t(code)]) << "code " << code;
    used[size_t(code)] = true;
    // Decoding works on the decoder's state, so a new decoder keeps one lag's result from
    // depending on the lags before it.
    Decoder d(vek_lpc10_create_decoder());
    vek_lpc10_codes_t codes{code, 20, {}};
    vek_lpc10_parameters_t par;
    vek_lpc10_decode_parameters(&codes, &par, d.get());
    EXPECT_EQ(par.pitch, vek_lpc10_lags[i]) << "lag index " << i;
  }
  EXPECT_EQ(vek_lpc10_lags[1], 20);
  EXPECT_EQ(vek_lpc10_lags[21], 40);
  EXPECT_EQ(vek_lpc10_lags[41], 80);
  EXPECT_EQ(vek_lpc10_lags[60], 156);
  // The upper lags are the doubled lower ones, twenty places on: index 21 holds 40 and index 41
  // holds 80.
  for (int i = 21; i <= 40; ++i) EXPECT_EQ(vek_lpc10_lags[i + 20], 2 * vek_lpc10_lags[i]);
}

// Codes 0 and 127 are among those tested here, because the lags use just 1 ... 126. On a new
// decoder these codes must give pitch 60 and two unvoiced halves.
TEST(Lpc10Tables, CodesWithoutALagGiveTheFallbackPitch)
{
  std::vector<bool> is_lag(128);
  for (int i = 1; i <= vek_lpc10_lag_count; ++i) is_lag[size_t(vek_lpc10_pitch_codes[i])] = true;
  for (int code = 0; code < 128; ++code) {
    if (is_lag[size_t(code)]) continue;
    Decoder d(vek_lpc10_create_decoder());
    vek_lpc10_codes_t codes{code, 20, {}};
    vek_lpc10_parameters_t par;
    vek_lpc10_decode_parameters(&codes, &par, d.get());
    EXPECT_EQ(par.pitch, 60) << "code " << code;
    EXPECT_EQ(par.voice[0] + par.voice[1], 0) << "code " << code;
  }
}

// The word has its four parity bits on top and the data in the low half, the layout
// `vek_lpc10_hamming_decode` expects.
int hamming_word(int value) { return 16 * vek_lpc10_hamming_encode[value] + value; }

TEST(Lpc10Hamming, CleanWordsDecodeWithoutErrors)
{
  for (int v = 0; v < 16; ++v) {
    int value, errors = 0;
    vek_lpc10_hamming_decode(hamming_word(v), &value, &errors);
    EXPECT_EQ(value, v);
    EXPECT_EQ(errors, 0);
  }
}

// The flipped bit may lie in the data or in the parity half. The final count, 16 values times 8
// bits, proves that the loops ran in full.
TEST(Lpc10Hamming, EverySingleBitErrorIsCorrected)
{
  int cases = 0;
  for (int v = 0; v < 16; ++v)
    for (int b = 0; b < 8; ++b, ++cases) {
      int value, errors = 0;
      vek_lpc10_hamming_decode(hamming_word(v) ^ (1 << b), &value, &errors);
      EXPECT_EQ(value, v) << "value " << v << " bit " << b;
      EXPECT_EQ(errors, 1) << "value " << v << " bit " << b;
    }
  EXPECT_EQ(cases, 128);
}

// Two errors can be noticed but not located, so the value must be -1 and not a wrong guess. There
// are 28 pairs of bits for each of 16 values, 448 in all.
TEST(Lpc10Hamming, EveryDoubleBitErrorIsFlagged)
{
  int cases = 0;
  for (int v = 0; v < 16; ++v)
    for (int b1 = 0; b1 < 8; ++b1)
      for (int b2 = b1 + 1; b2 < 8; ++b2, ++cases) {
        int value, errors = 0;
        vek_lpc10_hamming_decode(hamming_word(v) ^ (1 << b1) ^ (1 << b2), &value, &errors);
        EXPECT_EQ(value, -1) << "value " << v << " bits " << b1 << ", " << b2;
        EXPECT_EQ(errors, 2);
      }
  EXPECT_EQ(cases, 448);
}

// `field` is the number used in `vek_lpc10_bit_order`: 1 is the pitch, 2 the RMS, and 13 down to 4
// are RC1 ... RC10.
struct field_width {
  int field;
  char const *name;
  int bits;
};

// The widths add up to 53, the number of positions searched. An entry naming the wrong field
// therefore fails two cases, one with a bit too many and one with a bit missing.
class Lpc10Interleave : public testing::TestWithParam<field_width> {};

TEST_P(Lpc10Interleave, FieldHasItsBitCount)
{
  int n = 0;
  // The table counts from 1, like the frame bits in the layout, so entry 0 is left out.
  for (int k = 1; k <= 53; ++k) n += vek_lpc10_bit_order[k] == GetParam().field;
  EXPECT_EQ(n, GetParam().bits) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Fields, Lpc10Interleave,
                         testing::Values(field_width{1, "pitch", 7}, field_width{2, "rms", 5},
                                         field_width{3, "unused", 0}, field_width{13, "rc1", 5},
                                         field_width{12, "rc2", 5}, field_width{11, "rc3", 5},
                                         field_width{10, "rc4", 5}, field_width{9, "rc5", 4},
                                         field_width{8, "rc6", 4}, field_width{7, "rc7", 4},
                                         field_width{6, "rc8", 4}, field_width{5, "rc9", 3},
                                         field_width{4, "rc10", 2}));

TEST(Lpc10Interleave, FirstBitsFollowTheLayout)
{
  // Frame bits 1 ... 9: RC1 b0, RC2 b0, RC3 b0, P b0, R b0, RC1 b1, RC2 b1, RC3 b1, P b1.
  vek_lpc10_codes_t c{0b11, 0b01, {0b10, 0b01, 0b11}};
  Encoder e(vek_lpc10_create_encoder());
  int bits[vek_lpc10_frame_bits];
  vek_lpc10_write_bits(&c, bits, e.get());
  // RC1 is 0b10, so its low bit at position 1 is 0 and its next bit at position 6 is 1. Fields are
  // spread out low bit first.
  int const want[9] = {0, 1, 1, 1, 1, 1, 0, 1, 1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(bits[k], want[k]) << "frame bit " << k + 1;
}

TEST(Lpc10Interleave, PackThenUnpackGivesTheCodes)
{
  uint32_t const seed = 20;
  std::mt19937 gen(seed);
  int const width[vek_lpc10_order] = {5, 5, 5, 5, 4, 4, 4, 4, 3, 2};
  // One encoder serves all rounds because it holds the alternating synchronisation bit, which is 0
  // in the first frame and 1 in the second.
  Encoder e(vek_lpc10_create_encoder());
  for (int round = 0; round < 1000; ++round) {
    vek_lpc10_codes_t in;
    in.pitch = int(gen() % 128);
    in.rms = int(gen() % 32);
    for (int k = 0; k < vek_lpc10_order; ++k) {
      // Coefficient codes are signed: a width of 5 gives -16 ... 15 and a width of 2 gives -2 ...
      // 1. Unpacking must restore the sign from the top bit.
      int const half = 1 << (width[k] - 1);
      in.rc[k] = int(gen() % unsigned(2 * half)) - half;
    }
    int bits[vek_lpc10_frame_bits];
    vek_lpc10_write_bits(&in, bits, e.get());
    EXPECT_EQ(bits[53], round % 2) << "synchronisation bit";
    vek_lpc10_codes_t out;
    vek_lpc10_read_bits(&out, bits);
    ASSERT_EQ(out.pitch, in.pitch) << "seed " << seed << " round " << round;
    ASSERT_EQ(out.rms, in.rms) << "seed " << seed << " round " << round;
    for (int k = 0; k < vek_lpc10_order; ++k)
      ASSERT_EQ(out.rc[k], in.rc[k]) << "rc" << k + 1 << " seed " << seed << " round " << round;
  }
}

// ------------------------------------------------------------------ known answers

vek_lpc10_codes_t quantize(int v1, int v2, float rms, std::vector<float> rc = {})
{
  // The quantiser takes the pitch as an index into the lag table, here 30, whereas the decoder
  // returns the lag itself. The two `pitch` values cannot be compared directly.
  vek_lpc10_parameters_t par{{v1, v2}, 30, rms, {}};
  for (size_t k = 0; k < rc.size(); ++k) par.rc[k] = rc[k];
  vek_lpc10_codes_t c;
  vek_lpc10_quantize_parameters(&par, &c);
  return c;
}

// 1024 already reaches the top code, and larger values must stay there. 1e30 does not fit an
// integer, so it has to be limited before it is converted.
TEST(Lpc10Quantize, RmsCodesAtTheEnds)
{
  EXPECT_EQ(quantize(1, 1, 0).rms, 0);
  EXPECT_EQ(quantize(1, 1, 1024).rms, 31);
  EXPECT_EQ(quantize(1, 1, 5000).rms, 31);
  EXPECT_EQ(quantize(1, 1, 1e30f).rms, 31);
}

// For v = 2000 the product is -152 x 0.0112 = -1.70, so t = -1. For v = 804 it is -750 x 0.0112 =
// -8.4, so t = -8.
TEST(Lpc10Quantize, NegativeCodesRoundDown)
{
  // RC3: t = trunc((v / 2 - 1152) x 0.0112); t = -1 gives -1, t = -8 gives -2.
  EXPECT_EQ(quantize(1, 1, 100, {0, 0, 2000 / 32768.0f}).rc[2], -1);
  EXPECT_EQ(quantize(1, 1, 100, {0, 0, 804 / 32768.0f}).rc[2], -2);
}

// The order of a mixed pair is lost in the code, since both mixed pairs give 127.
TEST(Lpc10Quantize, PitchCodeOfTheVoicingPairs)
{
  EXPECT_EQ(quantize(0, 0, 100).pitch, 0);
  EXPECT_EQ(quantize(0, 1, 100).pitch, 127);
  EXPECT_EQ(quantize(1, 0, 100).pitch, 127);
  EXPECT_EQ(quantize(1, 1, 100).pitch, vek_lpc10_pitch_codes[30]);
}

TEST(Lpc10Quantize, NonFiniteValuesBecomeZero)
{
  vek_lpc10_codes_t const c = quantize(1, 1, NAN, {NAN, INFINITY, -INFINITY});
  EXPECT_EQ(c.rms, 0);
  EXPECT_EQ(c.rc[0], 0);
  EXPECT_EQ(c.rc[1], 0);
  // RC3 is quantised with an offset, so a coefficient of 0 does not give code 0. The expected
  // value is therefore taken from a frame whose coefficients are 0.
  EXPECT_EQ(c.rc[2], quantize(1, 1, 0).rc[2]);
}

TEST(Lpc10Quantize, FramesNotFullyVoicedCarryParityTheDecoderAccepts)
{
  uint32_t const seed = 7;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-0.98f, 0.98f);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> rc(10);
    for (float &r : rc) r = u(gen);
    // The second half is always unvoiced, so the frames alternate between pitch codes 0 and 127
    // and are never fully voiced. In such frames RC5 ... RC10 give way to parity.
    vek_lpc10_codes_t const c = quantize(round % 2, 0, float(gen() % 1100), rc);
    ASSERT_TRUE(c.pitch == 0 || c.pitch == 127);
    // Parity covers the upper four bits of each five-bit code: -3 is 29 in five bits, and the
    // protected part is 14. The fifth parity word is split, with three bits in RC9 and the lowest
    // in RC10.
    int const data[5] = {c.rc[0], c.rc[1], c.rc[2], c.rms, c.rc[3]};
    int const parity[5] = {c.rc[4], c.rc[5], c.rc[6], c.rc[7],
                           ((c.rc[8] * 2) & 15) | (c.rc[9] & 1)};
    for (int i = 0; i < 5; ++i) {
      int value, errors = 0;
      vek_lpc10_hamming_decode(16 * (parity[i] & 15) + (data[i] & 31) / 2, &value, &errors);
      EXPECT_EQ(value, (data[i] & 31) / 2)
          << "seed " << seed << " round " << round << " field " << i;
      EXPECT_EQ(errors, 0) << "seed " << seed << " round " << round << " field " << i;
    }
  }
}

struct decoded_rc {
  int code;
  float rc1;
};

class Lpc10DecodeRc1 : public testing::TestWithParam<decoded_rc> {};

TEST_P(Lpc10DecodeRc1, Value)
{
  Decoder d(vek_lpc10_create_decoder());
  // A fully voiced pitch code is used so that the fields count as plain coefficients and not as
  // data with parity.
  vek_lpc10_codes_t codes{vek_lpc10_pitch_codes[30], 31, {GetParam().code}};
  vek_lpc10_parameters_t par;
  vek_lpc10_decode_parameters(&codes, &par, d.get());
  // The expected values are whole numbers divided by a power of two, such as 127 x 128 / 16384 =
  // 0.9921875, so floats can be compared exactly. Code 0 does not decode to 0 but to 0.03125.
  EXPECT_EQ(par.rc[0], GetParam().rc1);
  EXPECT_EQ(par.rms, 1024);
}

// Code -16 follows the decoding steps: magnitude 0 becomes 4 x 128, negated.
INSTANTIATE_TEST_SUITE_P(Codes, Lpc10DecodeRc1,
                         testing::Values(decoded_rc{-16, -0.03125f},
                                         decoded_rc{15, 127 * 128 / 16384.0f},
                                         decoded_rc{-15, -127 * 128 / 16384.0f},
                                         decoded_rc{0, 4 * 128 / 16384.0f}));

// The lowest RMS code, which the quantiser gives for silence, comes back as 1 and not as 0.
TEST(Lpc10Decode, RmsCodeZeroGivesOne)
{
  Decoder d(vek_lpc10_create_decoder());
  vek_lpc10_codes_t codes{0, 0, {}};
  vek_lpc10_parameters_t par;
  vek_lpc10_decode_parameters(&codes, &par, d.get());
  EXPECT_EQ(par.rms, 1);
}

// The first six rows are the orderings of three distinct values; the last two hold ties.
TEST(Lpc10Decode, MedianOfThree)
{
  int const cases[][4] = {{1, 2, 3, 2}, {3, 2, 1, 2}, {2, 3, 1, 2}, {1, 3, 2, 2},
                          {2, 1, 3, 2}, {3, 1, 2, 2}, {5, 5, 1, 5}, {4, 4, 4, 4}};
  for (auto const &c : cases) EXPECT_EQ(vek_lpc10_median3(c[0], c[1], c[2]), c[3]);
}

TEST(Lpc10Synthesis, GeneratorStartsWith8472)
{
  Decoder d(vek_lpc10_create_decoder());
  EXPECT_EQ(vek_lpc10_random(d.get()), 8472);
}

struct first_frame_case {
  int v1, v2, pitch;
  int carry;
};

// The carry is what remains of 180 samples after whole epochs: 3 x 50 leaves 30, 156 leaves 24,
// and 9 x 20 or 4 x 45 leaves nothing. For the mixed pairs the second half decides: voiced then
// unvoiced uses epochs of 45, the reverse uses the pitch.
class Lpc10FirstFrame : public testing::TestWithParam<first_frame_case> {};

TEST_P(Lpc10FirstFrame, EpochsFillTheFrameUpToTheCarry)
{
  Decoder d(vek_lpc10_create_decoder());
  first_frame_case const c = GetParam();
  vek_lpc10_parameters_t par{{c.v1, c.v2}, c.pitch, 100, {0.5f, -0.3f}};
  float speech[frame_samples];
  vek_lpc10_synthesize(&par, speech, d.get());
  EXPECT_EQ(d->carry, c.carry);
  EXPECT_EQ(d->synth_count + d->carry, int(frame_samples));
  for (float x : speech) ASSERT_EQ(x, 0); // the first frame out is the silence in front
}

// Unvoiced: 4 epochs of 45; pitch 50: 3 epochs; 10 and 200 are used as 20 and 156.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lpc10FirstFrame,
    testing::Values(first_frame_case{0, 0, 70, 0}, first_frame_case{1, 0, 70, 0},
                    first_frame_case{1, 1, 50, 30}, first_frame_case{0, 1, 50, 30},
                    first_frame_case{1, 1, 10, 0}, first_frame_case{1, 1, 200, 24}));

TEST(Lpc10Analysis, DcOffsetFollowsAConstantByOnePerFrame)
{
  Encoder e(vek_lpc10_create_encoder());
  vek_lpc10_parameters_t par;
  float frame[frame_samples];
  for (int f = 1; f <= 5; ++f) {
    for (float &x : frame) x = 0.01f;
    vek_lpc10_analyze(frame, &par, e.get());
    EXPECT_EQ(e->dc_offset, float(f));
  }
  // Back toward 0, which a remainder of 1 per sample no longer moves.
  for (int f = 4; f >= 0; --f) {
    for (float &x : frame) x = 0;
    vek_lpc10_analyze(frame, &par, e.get());
    // Coming back, the offset reads 4, 3, 2, 1 and then stays at 1.
    EXPECT_EQ(e->dc_offset, float(std::max(f, 1)));
  }
}

TEST(Lpc10Voicing, RatiosOfTheTrackersAreFloatingPoint)
{
  // With integer division the estimate would be 300 and the class 5
  // (discriminant -2500); in floating point it is 301, class 4 (-2900).
  Encoder e(vek_lpc10_create_encoder());
  e->snr_estimate = 300;
  e->voiced_full_energy = 11;
  e->unvoiced_full_energy = 2;
  e->unvoiced_low_energy = 3;
  float const coef[2] = {0, 0};
  vek_lpc10_decide_voicing(e.get(), 1, 1, 1, 40, coef);
  EXPECT_EQ(e->snr_estimate, 301);
  EXPECT_EQ(e->discriminant[3][1], -2900);
}

TEST(Lpc10Analysis, ToneAtAQuarterOfTheRateKeepsTheEncoderFinite)
{
  // The second inverse-filter coefficient divides by r(0) - c1 r(1), which
  // a 1 kHz tone brings closest to 0.
  Encoder e(vek_lpc10_create_encoder());
  float frame[frame_samples];
  int bits[vek_lpc10_frame_bits];
  for (int f = 0, n = 0; f < 20; ++f) {
    // `n` runs on across frames, so the tone has no phase jump at a frame border.
    for (float &x : frame) x = float(0.5 * std::sin(2 * M_PI * 1000 * n++ / 8000 + 0.3));
    vek_lpc10_encode_frame(frame, bits, e.get());
  }
  float coef[2];
  vek_lpc10_inverse_filter(e.get(), coef);
  EXPECT_TRUE(std::isfinite(coef[0]) && std::isfinite(coef[1]));
  // These values live in the encoder between calls, where a NaN from one frame could reach the
  // following ones.
  for (int i = 1; i <= vek_lpc10_lag_count; ++i) ASSERT_TRUE(std::isfinite(e->path_cost[i])) << i;
  EXPECT_TRUE(std::isfinite(e->confidence));
  EXPECT_TRUE(std::isfinite(e->discriminant[3][1]) && std::isfinite(e->discriminant[3][2]));
  for (int k = 1; k <= vek_lpc10_order; ++k) EXPECT_TRUE(std::isfinite(e->frame_rc[3][k]));
}

TEST(Lpc10Analysis, SilenceGivesRmsZeroAndNoCoefficients)
{
  Encoder e(vek_lpc10_create_encoder());
  vek_lpc10_parameters_t par;
  float frame[frame_samples] = {};
  // Six calls are more than the three by which results lag, so the last result describes silence
  // that was actually fed in and not the initial state.
  for (int f = 0; f < 6; ++f) vek_lpc10_analyze(frame, &par, e.get());
  EXPECT_EQ(par.rms, 0);
  for (float r : par.rc) EXPECT_EQ(r, 0);
  EXPECT_EQ(par.voice[0] + par.voice[1], 0);
}

TEST(Lpc10Analysis, ResultsLagTheInputByThreeCalls)
{
  Encoder e(vek_lpc10_create_encoder());
  Samples const v = vowel(0.5);
  vek_lpc10_parameters_t par;
  std::vector<float> rms;
  float frame[frame_samples];
  // The division by 2^31 brings samples into the -1 ... 1 range that the analysis takes, and a
  // tail shorter than a frame is left out.
  for (size_t f = 0; f < v.size() / frame_samples; ++f) {
    for (size_t i = 0; i < frame_samples; ++i)
      frame[i] = float(v[f * frame_samples + i]) / 2147483648.0f;
    vek_lpc10_analyze(frame, &par, e.get());
    rms.push_back(par.rms);
  }
  // Two calls report the initial state, the third the zero-filled start of the window.
  EXPECT_EQ(rms[0], 0);
  EXPECT_EQ(rms[1], 0);
  EXPECT_GT(rms[3], 100);
}

// ------------------------------------------------------------------ files

struct file_size {
  size_t samples_written, bytes;
};

class Lpc10FileSize : public testing::TestWithParam<file_size> {};

// 361 samples make two frames of 7 bytes, and the last sample is dropped when writing ends. 179
// samples make no frame, so the file is empty.
TEST_P(Lpc10FileSize, OnlyWholeFramesAreWritten)
{
  Bytes const file = encode(real_noise(GetParam().samples_written, 0.3, 1));
  EXPECT_EQ(file.size(), GetParam().bytes);
  for (size_t f = 0; f < file.size() / frame_bytes; ++f) {
    // The seventh byte holds the last bits of the frame: its two lowest are unused and the one
    // above them is the synchronisation bit, starting at 0 and alternating.
    EXPECT_EQ(file[f * frame_bytes + 6] & 3, 0) << "frame " << f;
    EXPECT_EQ((file[f * frame_bytes + 6] >> 2) & 1, int(f % 2)) << "synchronisation, frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Lpc10FileSize,
                         testing::Values(file_size{0, 0}, file_size{179, 0}, file_size{180, 7},
                                         file_size{361, 14}, file_size{1800, 70}));

struct read_size {
  size_t bytes, samples;
};

class Lpc10ReadSize : public testing::TestWithParam<read_size> {};

// Arbitrary bytes are accepted as frames, so just the length matters: 13 bytes hold one frame of
// 180 samples and 6 bytes that are ignored.
TEST_P(Lpc10ReadSize, PartialFramesAreDropped)
{
  Bytes file(GetParam().bytes);
  for (size_t i = 0; i < file.size(); ++i) file[i] = (unsigned char)(i * 37 + 11);
  EXPECT_EQ(decode(file).size(), GetParam().samples);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Lpc10ReadSize,
                         testing::Values(read_size{0, 0}, read_size{6, 0}, read_size{7, 180},
                                         read_size{13, 180}, read_size{14, 360},
                                         read_size{70, 1800}));

TEST(Lpc10File, TheFirstFrameDecodesToSilence)
{
  Samples const out = decode(encode(vowel(1)));
  ASSERT_GE(out.size(), 2 * frame_samples);
  for (size_t i = 0; i < frame_samples; ++i) ASSERT_EQ(out[i], 0) << i;
  // Frames 5 ... 24 must carry sound, which rules out a decoder that passes the check above by
  // staying silent throughout.
  EXPECT_GT(rms_of(out, frame_samples * 5, frame_samples * 20), 1e6);
}

// A frame decodes to 180 samples at once, so with reads of 1, 3 or 7 the handler has to keep the
// remainder from call to call without losing or repeating any.
TEST(Lpc10File, SmallReadsEqualOneLargeRead)
{
  Bytes const file = encode(vowel(0.6));
  Samples const whole = decode(file, 1 << 16);
  for (size_t chunk : {1u, 3u, 7u}) EXPECT_EQ(decode(file, chunk), whole) << "reads of " << chunk;
}

// The request is for 44100 Hz stereo and names no format, so the type comes from the file name and
// the stream reports the rate and channels it will really use. Samples written afterwards are
// taken as 8000 Hz mono.
TEST(Lpc10File, OpensByNameAndNegotiatesMono8000)
{
  TempDir dir;
  wyn_signal_info_t sig{};
  sig.sample_rate = 44100;
  sig.channels = 2;
  wyn_stream_t *w =
      wyn_open_write(dir.path("x.lpc").c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->signal.sample_rate, 8000);
  EXPECT_EQ(w->signal.channels, 1u);
  EXPECT_EQ(w->encoding.encoding, WYN_ENCODING_LPC10);
  Samples const in = vowel(0.5);
  EXPECT_EQ(wyn_write(w, in.data(), in.size()), in.size());
  EXPECT_EQ(wyn_close(w), 0);
  EXPECT_EQ(wyntest::read_file(dir.path("x.lpc")).size(), in.size() / frame_samples * frame_bytes);

  wyn_stream_t *r = wyn_open_read(dir.path("x.lpc").c_str(), nullptr, nullptr, "lpc10");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->signal.sample_rate, 8000);
  EXPECT_EQ(r->signal.channels, 1u);
  EXPECT_EQ(r->encoding.encoding, WYN_ENCODING_LPC10);
  Samples buf(10000);
  // Half a second is 4000 samples, or 22 whole frames: 154 bytes in the file and 3960 samples when
  // read back.
  EXPECT_EQ(wyn_read(r, buf.data(), buf.size()), in.size() / frame_samples * frame_samples);
  EXPECT_EQ(wyn_close(r), 0);
}

TEST(Lpc10File, TopSamplesClipWhenWritten)
{
  TempDir dir;
  HandlerStream w(vek_lpc10_format_fn(), dir.path("c.lpc"), 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_LPC10, 0), 0);
  // Floats just below 2^31 are 128 apart. 0x7FFFFFBF rounds down to 2^31 - 128, but 0x7FFFFFC0
  // lies halfway and rounds up to 2^31, which is out of range. It and the maximum clip, while the
  // minimum is exactly -2^31 and fits.
  EXPECT_EQ(w.write({0x7FFFFFBF, 0x7FFFFFC0, INT32_MAX, INT32_MIN}), 4u);
  EXPECT_EQ(w->clip_count, 2u);
  EXPECT_EQ(w.finish_write(), 0);
}

TEST(Lpc10File, ReadErrorEndsTheData)
{
  // A stream whose reads fail without reaching the end of the file: no
  // frames may come from bytes that were never read.
  TempDir dir;
  wyntest::write_file(dir.path("e.lpc"), Bytes(70, 0x55));
  HandlerStream r(vek_lpc10_format_fn(), dir.path("e.lpc"), 'r');
  std::fclose(r->file);
  // Append mode keeps the 70 bytes but makes the stream write-only, so reading fails with an error
  // and not with the end of the file.
  r->file = std::fopen(dir.path("e.lpc").c_str(), "ab");
  ASSERT_NE(r->file, nullptr);
  ASSERT_EQ(r.start_read(), 0);
  Samples buf(5000);
  EXPECT_EQ(r->handler.read(r.get(), buf.data(), buf.size()), 0u);
  EXPECT_EQ(r->handler.stop_read(r.get()), 0);
}

TEST(Lpc10File, WriteErrorReportsTheSamplesBeforeTheLostFrame)
{
  TempDir dir;
  wyntest::write_file(dir.path("ro.lpc"), {});
  HandlerStream w(vek_lpc10_format_fn(), dir.path("ro.lpc"), 'w');
  std::fclose(w->file);
  // A stream opened for reading makes the write of a frame fail.
  w->file = std::fopen(dir.path("ro.lpc").c_str(), "rb");
  ASSERT_NE(w->file, nullptr);
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_LPC10, 0), 0);
  Samples const in = vowel(0.1);
  EXPECT_EQ(w->handler.write(w.get(), in.data(), 100), 100u);
  // The first 100 samples just wait in the frame buffer. The next 80 complete the frame whose
  // write fails, so they are not reported as written and the count is 0.
  EXPECT_EQ(w->handler.write(w.get(), in.data() + 100, 300), 0u);
  EXPECT_NE(w->error_code, 0);
  EXPECT_EQ(w->handler.stop_write(w.get()), 0);
}

// ------------------------------------------------------------------ speech

TEST(Lpc10Speech, VowelKeepsItsPitchAndEnvelope)
{
  Samples const in = vowel(2);
  Bytes const file = encode(in);
  auto const codes = frame_codes(file);
  int voiced_frames = 0;
  // The first six frames are skipped as the start of the codec. Of the other 82 frames, at least
  // 80 must be voiced.
  for (size_t f = 6; f < codes.size(); ++f) voiced_frames += voiced(codes[f]);
  EXPECT_GE(voiced_frames, int(codes.size()) - 8);

  Samples const out = decode(file);
  size_t const delay = align(in, out, 2000);
  // The measurement starts half a second after the aligned beginning, clear of the onset, and
  // leaves the samples beyond its window that `pitch_hz` needs.
  double const f0 = pitch_hz(out, delay + 4000, 4000);
  std::printf("delay %zu samples, pitch %.2f Hz\n", delay, f0);
  EXPECT_NEAR(f0, 100, 3);
}

// espeak-ng's voice at 22050 Hz, resampled to 8000 Hz by the test interpreter.
Samples espeak_speech(TempDir const &dir)
{
  std::string const wav = dir.path("speech22k.wav"), out = dir.path("speech8k.wav");
  EXPECT_EQ(wyntest::run("espeak-ng -w " + wav +
                         " 'The north wind and the sun were disputing which was the stronger, "
                         "when a traveller came along wrapped in a warm cloak.' 2>/dev/null"),
            0);
  // The ratio 160 / 441 turns 22050 Hz into 8000 Hz. Rounding and clipping come before the
  // conversion to 16 bits, because the resampling filter can overshoot and the excess would wrap
  // around.
  std::string const script =
      "import wave, numpy as np, scipy.signal as s; w = wave.open('" + wav +
      "'); x = np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(float); "
      "y = np.clip(np.round(s.resample_poly(x, 160, 441)), -32768, 32767).astype('<i2'); "
      "o = wave.open('" +
      out +
      "', 'wb'); o.setnchannels(1); o.setsampwidth(2); "
      "o.setframerate(8000); o.writeframes(y.tobytes()); o.close()";
  EXPECT_EQ(wyntest::run(wyntest::py(script)), 0);
  wyntest::ReadResult const r = wyntest::read_stream(out);
  EXPECT_EQ(r.signal.sample_rate, 8000);
  return r.samples;
}

TEST(Lpc10Speech, EspeakSpeechKeepsItsEnvelope)
{
  if (!wyntest::have("espeak-ng")) GTEST_SKIP() << "espeak-ng not installed";
  TempDir dir;
  Samples const in = espeak_speech(dir);
  // At least three seconds are required, so that a failed or empty synthesis does not reach the
  // correlation.
  ASSERT_GT(in.size(), 8000u * 3);
  Samples const out = decode(encode(in));
  size_t const delay = align(in, out, 2000);
  double const corr = envelope_correlation(in, out, delay);
  std::printf("delay %zu samples, envelope correlation %.3f\n", delay, corr);
  EXPECT_GE(corr, 0.93); // the codec reaches 0.95 on this sentence
  // Speech has both kinds of frames.
  auto const codes = frame_codes(encode(in));
  // The limits of one fifth and four fifths catch a voicing decision that is stuck on one side,
  // which the envelope alone might not show.
  int v = 0;
  for (auto const &c : codes) v += voiced(c);
  EXPECT_GT(v, int(codes.size()) / 5);
  EXPECT_LT(v, int(codes.size()) * 4 / 5);
}

TEST(Lpc10Speech, SilenceCodesRmsZero)
{
  auto const codes = frame_codes(encode(Samples(8000, 0)));
  // 8000 samples are 44 whole frames, and the remaining 80 samples are dropped.
  ASSERT_EQ(codes.size(), 44u);
  for (size_t f = 0; f < codes.size(); ++f) {
    EXPECT_EQ(codes[f].rms, 0) << "frame " << f;
    EXPECT_EQ(codes[f].pitch, 0) << "frame " << f;
  }
}

TEST(Lpc10Speech, WhiteNoiseIsMostlyUnvoiced)
{
  auto const codes = frame_codes(encode(real_noise(16000, 0.3, 3)));
  int unvoiced = 0;
  // Just code 0 counts, so a frame with one voiced half, code 127, is held against the codec. Of
  // the 88 frames at least 79 must qualify.
  for (auto const &c : codes) unvoiced += c.pitch == 0;
  EXPECT_GE(unvoiced, int(codes.size()) * 9 / 10) << codes.size() << " frames";
}

// ------------------------------------------------------------------ error protection

// Frame bits (1-based) of bits 1 ... 4 of RC1 ... RC4 and of the RMS code,
// and the parity bits in RC5 ... RC10.
std::vector<int> protected_bits()
{
  std::vector<int> out;
  // The running count per field turns a position in the frame into the number of the bit within
  // its field, since fields go out low bit first.
  int seen[14] = {};
  for (int k = 1; k <= 53; ++k) {
    int const field = vek_lpc10_bit_order[k];
    int const bit = seen[field]++;
    // Bit 0 of a five-bit code lies outside the Hamming word, so it is left out. This gives 20
    // data bits besides the 21 bits of RC5 ... RC10.
    bool const data = (field == 2 || field >= 10) && bit >= 1;
    bool const parity = field >= 4 && field <= 9;
    if (data || parity) out.push_back(k);
  }
  return out;
}

class Lpc10Protection : public testing::TestWithParam<int> {};

TEST_P(Lpc10Protection, OneFlippedBitOfAnUnvoicedFrameIsCorrected)
{
  // The two statics are computed once and shared by the instances, which differ in the flipped bit
  // alone.
  static Bytes const file = encode(real_noise(8000, 0.3, 5));
  static Samples const clean = decode(file);
  auto const codes = frame_codes(file);
  size_t const f = 20;
  // Parity exists in frames that are not fully voiced, so the test first makes sure that the frame
  // and its neighbours are unvoiced.
  ASSERT_TRUE(codes[f - 1].pitch == 0 && codes[f].pitch == 0 && codes[f + 1].pitch == 0);
  Bytes damaged = file;
  // The parameter counts from 1: frame bit 9 becomes k = 8, the top bit of the second byte.
  int const k = GetParam() - 1;
  damaged[f * frame_bytes + size_t(k / 8)] ^= (unsigned char)(0x80 >> (k % 8));
  EXPECT_EQ(decode(damaged), clean) << "frame bit " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Bits, Lpc10Protection, testing::ValuesIn(protected_bits()));

// This is the counterpart to the corrected flips: it shows that a single bit outside the Hamming
// words does reach the output, so the comparison can fail.
TEST(Lpc10Protection, AnUnprotectedFlipChangesTheOutput)
{
  Bytes const file = encode(real_noise(8000, 0.3, 5));
  Bytes damaged = file;
  damaged[20 * frame_bytes] ^= 0x80; // RC1 bit 0
  EXPECT_NE(decode(damaged), decode(file));
}

// ------------------------------------------------------------------ robustness

TEST(Lpc10Robustness, RandomFramesDecodeToFiniteSpeech)
{
  uint32_t const seed = 12345;
  std::mt19937 gen(seed);
  // One decoder runs through all 10000 frames, so a value that grows or turns non-finite in its
  // state has time to show.
  Decoder d(vek_lpc10_create_decoder());
  float speech[frame_samples];
  for (int f = 0; f < 10000; ++f) {
    int bits[vek_lpc10_frame_bits];
    for (int &b : bits) b = int(gen() & 1);
    ASSERT_EQ(vek_lpc10_decode_frame(bits, speech, d.get()), 0);
    for (float s : speech) ASSERT_TRUE(std::isfinite(s)) << "seed " << seed << " frame " << f;
    // The count of pending samples must stay within two frames, 0 ... 360, whatever pitch and
    // voicing the random bits produce.
    ASSERT_GE(d->synth_count, 0);
    ASSERT_LE(d->synth_count, 360);
  }
}

TEST(Lpc10Robustness, RandomFileDecodesThroughTheHandler)
{
  std::mt19937 gen(99);
  // No byte pattern may shorten the output: 14000 bytes are 2000 frames and must give 360000
  // samples.
  Bytes file(7 * 2000);
  for (auto &b : file) b = (unsigned char)gen();
  Samples const out = decode(file);
  EXPECT_EQ(out.size(), 2000 * frame_samples);
}

} // namespace
