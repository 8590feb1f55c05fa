// G.721 and G.723 decoders: the building blocks and short code sequences,
// each expected value worked out by hand from the fixed-point steps.
#include "codecs/g72x.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Returned by value, so each test changes its own state and none depends on what another left
// behind.
vek_g72x_state_t fresh()
{
  vek_g72x_state_t s;
  vek_g72x_reset_state(&s);
  return s;
}

// srn is a small floating number with the exponent above six mantissa bits. 364 = 5 x 64 + 44
// stands for 44/64 x 2^5 = 22, and 32 is how zero is held. Subtracting 0x400 marks a negative one.
struct MultiplyCase {
  int an, srn, product;
};

class G72xMultiply : public testing::TestWithParam<MultiplyCase> {};

TEST_P(G72xMultiply, Product)
{
  auto const &c = GetParam();
  EXPECT_EQ(vek_g72x_multiply(c.an, c.srn), c.product) << c.an << " x " << c.srn;
}

// In the last case 20000 & 0x1FFF leaves 3616, which is why the result is only -39.
INSTANTIATE_TEST_SUITE_P(Cases, G72xMultiply,
                         testing::Values(MultiplyCase{0, 32, 0},      // zero coefficient
                                         MultiplyCase{48, 364, 0},    // product below one step
                                         MultiplyCase{4096, 364, 45},
                                         MultiplyCase{-4096, 364, -45},
                                         MultiplyCase{4096, 364 - 0x400, -45}, // negative floating value
                                         MultiplyCase{-4096, 364 - 0x400, 45},
                                         MultiplyCase{16384, 1000, 6144},     // wraps at 15 bits
                                         MultiplyCase{-20000, 364, -39}));    // magnitude masked to 13 bits

// dq is a sign and magnitude in 16 bits, not an ordinary negative number: a non-zero sign
// subtracts 32768 from the magnitude. Zero therefore has two forms, 0 and -32768.
struct ReconstructCase {
  int sign, level, y, dq;
};

class G72xReconstruct : public testing::TestWithParam<ReconstructCase> {};

TEST_P(G72xReconstruct, Difference)
{
  auto const &c = GetParam();
  EXPECT_EQ(vek_g72x_reconstruct(c.sign, c.level, c.y), c.dq);
}

// For level 425 and y 544, 425 + 544 / 4 = 561 = 4 x 128 + 49. The exponent is 4 and the mantissa
// 128 + 49 = 177, so the result is (177 << 7) >> (14 - 4) = 22. A negative sum, as with level
// -2048, gives magnitude zero.
INSTANTIATE_TEST_SUITE_P(Cases, G72xReconstruct,
                         testing::Values(ReconstructCase{0, 425, 544, 22},
                                         ReconstructCase{8, 425, 544, 22 - 32768},
                                         ReconstructCase{0, -2048, 544, 0},
                                         ReconstructCase{1, -2048, 544, -32768},
                                         ReconstructCase{0, 425, 697, 26},
                                         ReconstructCase{0, 566, 5120, 23296}));

TEST(G72xStepSize, LockedUnlockedAndMixed)
{
  // The same state is altered step by step, so the order of the blocks matters. With ap at 256 the
  // result is yu alone. For the mixed case, yl / 64 = 561 and yu is 1088 higher; ap / 4 = 8 parts
  // in 64 of that is 136, and 561 + 136 = 697.
  auto s = fresh();
  EXPECT_EQ(vek_g72x_step_size(&s), 544);
  s.ap = 256;
  s.yu = 3000;
  EXPECT_EQ(vek_g72x_step_size(&s), 3000); // fully unlocked
  s.yl = 35921;
  s.yu = 1649;
  s.ap = 32;
  EXPECT_EQ(vek_g72x_step_size(&s), 697); // d > 0
  s.yl = 64000;
  s.yu = 600;
  s.ap = 128;
  EXPECT_EQ(vek_g72x_step_size(&s), 800); // d < 0 rounds with +63 before the shift
}

TEST(G72xDecoder, ZeroCodeLeavesPredictorsAtZero)
{
  auto s = fresh();
  EXPECT_EQ(vek_g72x_decode_4bit(0, &s), 0);
  EXPECT_EQ(s.a[0], 0);
  EXPECT_EQ(s.a[1], 0);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(s.b[n], 0);
}

// Code 7 after a reset gives the difference 22 from the reconstruct cases, and the output is 22 x
// 4 = 88. Both dq[0] and sr[0] hold that 22 in its floating form, 364. The values of yu, yl and ap
// are those the step size test uses to get 697.
TEST(G72xDecoder, StateAfterOneCode)
{
  auto s = fresh();
  EXPECT_EQ(vek_g72x_decode_4bit(7, &s), 88);
  EXPECT_EQ(s.yu, 1649);
  EXPECT_EQ(s.yl, 35921);
  EXPECT_EQ(s.a[0], 192);
  EXPECT_EQ(s.a[1], 128);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(s.b[n], 128);
  EXPECT_EQ(s.dq[0], 364);
  for (int n = 1; n < 6; ++n) EXPECT_EQ(s.dq[n], 32);
  EXPECT_EQ(s.sr[0], 364);
  EXPECT_EQ(s.sr[1], 32);
  EXPECT_EQ(s.pk[0], 0);
  EXPECT_EQ(s.td, 0);
  EXPECT_EQ(s.dms, 112);
  EXPECT_EQ(s.dml, 112);
  EXPECT_EQ(s.ap, 32);
}

struct SequenceCase {
  char const *name;
  vek_g72x_decoder_fn decode;
  std::vector<int> codes;
  std::vector<int> samples;
};

class G72xSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(G72xSequence, Samples)
{
  auto const &c = GetParam();
  auto s = fresh();
  for (size_t i = 0; i < c.codes.size(); ++i)
    EXPECT_EQ(c.decode(c.codes[i], &s), c.samples[i]) << "code " << i;
}

// The second 7 decodes with step size 697 and gives 26 x 4 = 104, the prediction still adding
// nothing. 0xF7 must act as 7, since only the low four bits count.
INSTANTIATE_TEST_SUITE_P(
    Cases, G72xSequence,
    testing::Values(SequenceCase{"g721_positive", vek_g72x_decode_4bit, {7, 7}, {88, 104}},
                    SequenceCase{"g721_negative", vek_g72x_decode_4bit, {8}, {-88}},
                    SequenceCase{"g721_high_bits_ignored", vek_g72x_decode_4bit, {0xF7}, {88}},
                    SequenceCase{"g723_3_positive", vek_g72x_decode_3bit, {3}, {60}},
                    SequenceCase{"g723_3_negative", vek_g72x_decode_3bit, {4}, {-60}},
                    SequenceCase{"g723_5_positive", vek_g72x_decode_5bit, {15}, {188}},
                    SequenceCase{"g723_5_negative", vek_g72x_decode_5bit, {16}, {-188}}),
    [](testing::TestParamInfo<SequenceCase> const &info) { return std::string(info.param.name); });

// With the largest scale factor the 5-bit difference exceeds 14 bits: its
// negative side is masked with 0x7FFF, not 0x3FFF.
TEST(G72xDecoder, FiveBitNegativeMaskKeepsFifteenBits)
{
  // ap at 256 selects yu, so the step size is 5120 and the magnitude is 23296. A 14-bit mask would
  // cut that to 23296 - 16384 = 6912.
  auto s = fresh();
  s.yu = 5120;
  s.ap = 256;
  EXPECT_EQ(vek_g72x_decode_5bit(16, &s), -23296 * 4);
}

// Two states take the same codes in alternating calls. Data kept outside the state would be
// changed by the first call and could make the second differ.
TEST(G72xDecoder, DecodersHoldNoHiddenState)
{
  // The seed differs from run to run and is printed with each failure, so that a failing sequence
  // can be repeated.
  unsigned const seed = std::random_device{}();
  std::mt19937 rng(seed);
  vek_g72x_decoder_fn const decoders[] = {vek_g72x_decode_3bit, vek_g72x_decode_4bit,
                                          vek_g72x_decode_5bit};
  for (auto decode : decoders) {
    auto s1 = fresh();
    auto s2 = fresh();
    for (int i = 0; i < 5000; ++i) {
      // Five random bits go to each decoder, so the 3-bit and 4-bit ones also receive codes wider
      // than their own.
      int const code = static_cast<int>(rng() & 31);
      int const v1 = decode(code, &s1);
      ASSERT_EQ(v1, decode(code, &s2)) << "seed " << seed << " at " << i;
      // The state's bounds hold whatever the codes.
      ASSERT_GE(s1.yu, 544) << "seed " << seed;
      ASSERT_LE(s1.yu, 5120) << "seed " << seed;
      // The limit on a[0] depends on a[1], so the two have to be checked together after each code.
      ASSERT_LE(s1.a[0] < 0 ? -s1.a[0] : s1.a[0], 15360 - s1.a[1]) << "seed " << seed;
    }
  }
}

} // namespace
