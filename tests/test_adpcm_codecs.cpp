// The MS ADPCM and IMA ADPCM block codecs on their own: block layout,
// sizes, decoder edge cases and encode/decode round trips.
#include "support.h"

#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using wyntest::MessageCapture;

namespace {

// Interleaved test signal: a different tone and level on each channel,
// with a little noise so that no block is trivial.
std::vector<int16_t> make_signal(unsigned chans, size_t frames, unsigned seed)
{
  // The engine is seeded from the argument alone, so a failing test can be repeated with the seed
  // it used.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-200, 200);
  std::vector<int16_t> v(frames * chans);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < chans; ++c) {
      // The offset alternates between -3000 on even and +5000 on odd channels, so a codec that
      // mixes up channels shows in the SNR. Channels 0 to 5 stay inside 16 bits: channel 5 peaks
      // at 27000 + 5000 + 200 = 32200.
      double x = (12000.0 + 3000.0 * c) * std::sin(2 * M_PI * (440.0 + 150.0 * c) * double(f) / 8000.0) +
                 (c % 2 ? 5000 : -3000);
      v[f * chans + c] = static_cast<int16_t>(std::lround(x) + noise(rng));
    }
  return v;
}

// Signal power over error power, summed across all channels together, so one bad channel is
// diluted by the good ones. The length comes from ref, so got must hold at least as many samples.
// An exact match returns 200 dB instead of dividing by zero.
double snr_db(std::vector<int16_t> const &ref, std::vector<int16_t> const &got)
{
  double s = 0, n = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    double d = double(ref[i]) - got[i];
    s += double(ref[i]) * ref[i];
    n += d * d;
  }
  return n == 0 ? 200.0 : 10 * std::log10(s / n);
}

} // namespace

// ------------------------------------------------------------------ sizes

struct SizeCase {
  // Chooses the codec under test: true for IMA, false for MS ADPCM.
  bool ima;
  unsigned chans, frames;
  // The block size expected for these frames. MS mono with 500 frames: 7 header bytes, which
  // already hold 2 samples, plus 498 codes in 249 bytes make 256. IMA mono with 505: 4 header
  // bytes holding 1 sample, plus 504 codes in 252 bytes.
  size_t bytes;
};

class BlockSizes : public testing::TestWithParam<SizeCase> {};

// Converts frames to bytes and back, so the two size functions must be exact inverses for the
// listed cases.
TEST_P(BlockSizes, BytesPerBlockAndBack)
{
  SizeCase const &p = GetParam();
  size_t bytes = p.ima ? vek_ima_bytes_per_block(p.chans, p.frames)
                       : vek_ms_adpcm_bytes_per_block(p.chans, p.frames);
  EXPECT_EQ(bytes, p.bytes);
  unsigned align = unsigned(bytes);
  // A data length of 0 asks for the capacity of one block of this alignment, and the final 0 gives
  // no frame count of its own to go by. The answer thus rests on the alignment and the channels
  // alone.
  uint64_t frames = p.ima ? vek_ima_samples_in_bytes(0, p.chans, align, 0)
                          : vek_ms_adpcm_samples_in_bytes(0, p.chans, align, 0);
  EXPECT_EQ(frames, p.frames);
}

// SizeCase{false, 6, 2, 42} and SizeCase{true, 3, 1, 12} are blocks of headers only: 6 * 7 and 3 *
// 4 bytes with no code after them.
INSTANTIATE_TEST_SUITE_P(Codecs, BlockSizes,
                         testing::Values(SizeCase{false, 1, 500, 256}, SizeCase{false, 2, 500, 512},
                                         SizeCase{false, 2, 2036, 2048}, SizeCase{false, 6, 2, 42},
                                         SizeCase{true, 1, 505, 256}, SizeCase{true, 2, 505, 512},
                                         SizeCase{true, 6, 505, 1536}, SizeCase{true, 3, 1, 12}));

TEST(BlockSizes, FramesInByteCounts)
{
  // Whole blocks plus a short rest; rests below the header add nothing.
  EXPECT_EQ(vek_ms_adpcm_samples_in_bytes(256 * 3, 1, 256, 500), 1500u);
  // The rest of 44 bytes has a 7-byte header with 2 samples and 37 bytes of codes: 2 + 2 * 37 =
  // 76.
  EXPECT_EQ(vek_ms_adpcm_samples_in_bytes(256 * 3 + 44, 1, 256, 500), 1500u + 76u);
  EXPECT_EQ(vek_ms_adpcm_samples_in_bytes(256 * 3 + 6, 1, 256, 500), 1500u);
  // One byte short of a whole block costs two frames: 2 + 2 * 248 = 498.
  EXPECT_EQ(vek_ms_adpcm_samples_in_bytes(255, 1, 256, 500), 498u);
  EXPECT_EQ(vek_ima_samples_in_bytes(512 * 2 + 7, 2, 512, 505), 1010u);
  // The stereo rest of 16 bytes has 8 header bytes, then one 4-byte group of 8 codes for each
  // channel: 1 + 8 = 9 frames. The 7 bytes of the case above do not fill even the headers.
  EXPECT_EQ(vek_ima_samples_in_bytes(512 * 2 + 16, 2, 512, 505), 1010u + 9u);
  // Degenerate arguments never divide by zero.
  EXPECT_EQ(vek_ms_adpcm_samples_in_bytes(100, 0, 256, 500), 0u);
  EXPECT_EQ(vek_ima_samples_in_bytes(100, 1, 0, 505), 0u);
}

// ------------------------------------------------------------------ MS ADPCM decoder

TEST(MsAdpcm, OutOfRangePredictorUsesPairZeroAndWarns)
{
  // Mono, 4 frames: predictor 7 with 7 pairs, step 16, samples 100 (newer) and 50.
  uint8_t block[8] = {7, 16, 0, 100, 0, 50, 0, 0x78};
  int16_t out[4];
  // The decoder returns a message for a bad header and still decodes the block. Both are checked,
  // since a caller may print the warning and go on using the samples.
  char const *w = vek_ms_adpcm_decode_block(1, 7, vek_ms_adpcm_i_coefs, block, out, 4);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w, "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
  // The header stores the newer sample first, but the output is in time order, so 50 comes before
  // 100.
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 100);
  // Pair 0 predicts the newer sample: code 7 adds 7 * 16, then code 8 subtracts
  // 8 * (16 * 614 >> 8 = 38).
  EXPECT_EQ(out[2], 100 + 112);
  EXPECT_EQ(out[3], 212 - 8 * 38);
}

// With both header samples at 0, pair 0 predicts 0 and the first code shows directly. The high
// nibble is decoded first: 0x78 gives 7 * 16 = 112, while 0x87 starts with code 8, which is -8,
// and gives -128.
TEST(MsAdpcm, StepSixteenCodesSevenAndEight)
{
  uint8_t block[8] = {0, 16, 0, 0, 0, 0, 0, 0x78};
  int16_t out[4];
  EXPECT_EQ(vek_ms_adpcm_decode_block(1, 7, vek_ms_adpcm_i_coefs, block, out, 4), nullptr);
  EXPECT_EQ(out[2], 112);
  block[7] = 0x87;
  EXPECT_EQ(vek_ms_adpcm_decode_block(1, 7, vek_ms_adpcm_i_coefs, block, out, 4), nullptr);
  EXPECT_EQ(out[2], -128);
}

TEST(MsAdpcm, MonoBlockOf256BytesHolds500Frames)
{
  std::vector<uint8_t> block(256, 0x11);
  // The fill value 0x11 would be predictor 17, outside the 7 pairs, so the predictor byte is set
  // to a valid one.
  block[0] = 0;
  // One extra element holds a marker that must survive, which shows a write just past the last
  // frame.
  std::vector<int16_t> out(500 + 1, 0x5A5A);
  vek_ms_adpcm_decode_block(1, 7, vek_ms_adpcm_i_coefs, block.data(), out.data(), 500);
  EXPECT_EQ(out[500], 0x5A5A) << "decoder wrote past its 500 frames";
  EXPECT_EQ(vek_ms_adpcm_bytes_per_block(1, 500), 256u);
}

TEST(MsAdpcm, CraftedBlockCannotOverflow)
{
  // Extreme coefficients, the largest stored step and codes that keep
  // growing it: every value stays a clamped 16-bit sample (UBSan watches).
  int16_t coefs[4] = {32767, 32767, -32768, -32768};
  // Two 7-byte headers and 2000 bytes of codes: 4000 codes are 2000 frames for two channels, and
  // the 2 frames of the headers make 2002.
  std::vector<uint8_t> block(7 * 2 + 2000, 0x77);
  block[0] = 0;
  // Channel 0 uses the pair of large positive coefficients and channel 1 the pair of large
  // negative ones, so predictions are pushed both ways.
  block[1] = 1;
  for (int c = 0; c < 2; ++c) {
    // The step is little-endian after the two predictor bytes, so FF 7F is 32767.
    block[2 + 2 * c] = 0xFF;
    block[3 + 2 * c] = 0x7F;
  }
  std::vector<int16_t> out(2 * 2002);
  vek_ms_adpcm_decode_block(2, 2, coefs, block.data(), out.data(), 2002);
  EXPECT_EQ(out.back(), 32767);
  // Only the codes change, from the largest positive to the most negative; the 14 header bytes
  // stay. The values of this second pass are not compared: it runs for the arithmetic alone.
  std::fill(block.begin() + 14, block.end(), 0x88);
  vek_ms_adpcm_decode_block(2, 2, coefs, block.data(), out.data(), 2002);
}

// Forty channels would overrun any small fixed array of per-channel decoder state. The floor of 10
// dB is lower than in the round trips below, since the point here is the channel count and not the
// quality.
TEST(MsAdpcm, DecodesAnyChannelCount)
{
  unsigned const chans = 40, frames = 64;
  auto in = make_signal(chans, frames, 7);
  size_t size = vek_ms_adpcm_bytes_per_block(chans, frames);
  std::vector<uint8_t> block(size);
  std::vector<int> steps(chans, 0);
  vek_ms_adpcm_encode_block(chans, in.data(), frames, steps.data(), block.data(), size);
  std::vector<int16_t> out(in.size());
  EXPECT_EQ(vek_ms_adpcm_decode_block(chans, 7, vek_ms_adpcm_i_coefs, block.data(), out.data(), frames), nullptr);
  EXPECT_GT(snr_db(in, out), 10.0);
}

// ------------------------------------------------------------------ MS ADPCM encoder

TEST(MsAdpcm, SilenceUsesPairZeroFromAFreshState)
{
  unsigned const chans = 2, frames = 500;
  std::vector<int16_t> in(chans * frames, 0);
  size_t size = vek_ms_adpcm_bytes_per_block(chans, frames);
  // The 0xEE fill makes a header byte that the encoder fails to write stand out from a genuine 0.
  std::vector<uint8_t> block(size, 0xEE);
  int steps[2] = {0, 5};
  vek_ms_adpcm_encode_block(chans, in.data(), frames, steps, block.data(), size);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 0);
  // The fresh (0) and the small (5) steps were raised to 16 before coding.
  EXPECT_EQ(block[2] | (block[3] << 8), 16);
  EXPECT_EQ(block[4] | (block[5] << 8), 16);
  // The steps are updated in place to what the next block starts from. After 498 codes of silence
  // per channel they still sit at 16 and have not shrunk below it.
  EXPECT_EQ(steps[0], 16);
  EXPECT_EQ(steps[1], 16);
  std::vector<int16_t> out(in.size(), 1);
  vek_ms_adpcm_decode_block(chans, 7, vek_ms_adpcm_i_coefs, block.data(), out.data(), frames);
  // Silence must come back exactly; out starts at 1 so that untouched samples would fail.
  EXPECT_EQ(out, in);
}

TEST(MsAdpcm, HeaderHoldsFirstTwoSamplesAndCarriesTheStep)
{
  unsigned const chans = 2, frames = 500;
  auto in = make_signal(chans, frames, 1);
  size_t size = vek_ms_adpcm_bytes_per_block(chans, frames);
  std::vector<uint8_t> block(size);
  std::vector<int> steps(chans, 0);
  vek_ms_adpcm_encode_block(chans, in.data(), frames, steps.data(), block.data(), size);
  for (unsigned c = 0; c < chans; ++c) {
    EXPECT_LT(block[c], 7);
    // Header fields are grouped by kind, not by channel: one predictor byte per channel, then the
    // steps from chans, the newer samples from 3 * chans and the older ones from 5 * chans. The
    // newer sample is therefore in[chans + c], from the second frame.
    EXPECT_EQ(int16_t(block[3 * chans + 2 * c] | (block[3 * chans + 2 * c + 1] << 8)), in[chans + c]);
    EXPECT_EQ(int16_t(block[5 * chans + 2 * c] | (block[5 * chans + 2 * c + 1] << 8)), in[c]);
    EXPECT_GE(steps[c], 16);
  }
  // The chosen pair codes at least as well as pair 0 from the same start.
  for (unsigned c = 0; c < chans; ++c) {
    // With a null output pointer the channel encoder writes no codes and just returns its error.
    // The step goes in by pointer, so each trial gets a variable of its own.
    int s = 16;
    int e_pair0 = vek_ms_adpcm_encode_channel(c, chans, in[c], in[chans + c], vek_ms_adpcm_i_coefs,
                                              in.data(), frames, &s, nullptr);
    // The starting step is read from the block, because steps[c] by now holds the step carried to
    // the next block.
    int s2 = block[chans + 2 * c] | (block[chans + 2 * c + 1] << 8);
    int e_best = vek_ms_adpcm_encode_channel(c, chans, in[c], in[chans + c],
                                             vek_ms_adpcm_i_coefs + 2 * block[c], in.data(), frames,
                                             &s2, nullptr);
    EXPECT_LE(e_best, e_pair0);
  }
}

// ------------------------------------------------------------------ IMA ADPCM

TEST(ImaAdpcm, NextIndexTable)
{
  // Rows are step indexes and columns the 3 magnitude bits of a code. Magnitude 3 lowers index 10
  // to 9 and 5 raises it to 14; the ends hold at 0 and 88.
  vek_ima_init_table();
  EXPECT_EQ(vek_ima_next_index_table[0][0], 0);
  EXPECT_EQ(vek_ima_next_index_table[0][7], 8);
  EXPECT_EQ(vek_ima_next_index_table[10][3], 9);
  EXPECT_EQ(vek_ima_next_index_table[10][5], 14);
  EXPECT_EQ(vek_ima_next_index_table[88][7], 88);
  EXPECT_EQ(vek_ima_step(0), 7);
  EXPECT_EQ(vek_ima_step(88), 32767);
}

TEST(ImaAdpcm, MagnitudeSevenAtIndexZero)
{
  vek_ima_init_table();
  // Mono, 9 frames: sample 0, index 0, then codes 7 and F (+7, -7) and zeros.
  uint8_t block[8] = {0, 0, 0, 0, 0xF7, 0, 0, 0};
  int16_t out[9];
  vek_ima_decode_block(1, block, out, 9);
  EXPECT_EQ(out[0], 0);
  // Step 7 with all three magnitude bits set adds the shifted parts one by one: 0 + 7 + 3 + 1 =
  // 11. The low nibble of 0xF7 comes first, the reverse of the MS ADPCM order.
  EXPECT_EQ(out[1], 11);
  // Index 8 (step 16): 2 + 16 + 8 + 4.
  EXPECT_EQ(out[2], 11 - 30);
}

TEST(ImaAdpcm, OutOfRangeHeaderIndexWarnsAndUsesZero)
{
  vek_ima_init_table();
  // 89 is the first index past the last step, 88. Getting 11 from code 7 shows that decoding went
  // on with index 0.
  uint8_t block[8] = {0, 0, 89, 0, 0x07, 0, 0, 0};
  int16_t out[9];
  MessageCapture cap;
  vek_ima_decode_block(1, block, out, 9);
  EXPECT_TRUE(cap.contains("IMA_ADPCM block ch0 initial-state (89) out of range"));
  EXPECT_EQ(out[1], 11);
}

TEST(ImaAdpcm, SilenceFromAFreshState)
{
  vek_ima_init_table();
  unsigned const chans = 2, frames = 505;
  std::vector<int16_t> in(chans * frames, 0);
  // The fill of 0xEE also catches the unused fourth byte of each channel header, which must be
  // written as 0.
  std::vector<uint8_t> block(vek_ima_bytes_per_block(chans, frames), 0xEE);
  ASSERT_EQ(block.size(), 512u);
  int idx[2] = {0, 0};
  vek_ima_encode_block(chans, in.data(), frames, idx, block.data(), 9);
  for (uint8_t b : block) EXPECT_EQ(b, 0);
  EXPECT_EQ(idx[0], 0);
  EXPECT_EQ(idx[1], 0);
}

TEST(ImaAdpcm, EachChannelStartsFromItsOwnFirstSample)
{
  vek_ima_init_table();
  unsigned const chans = 2, frames = 505;
  std::vector<int16_t> in(chans * frames);
  for (unsigned f = 0; f < frames; ++f) {
    in[2 * f] = 100;
    in[2 * f + 1] = -20000;
  }
  std::vector<uint8_t> block(vek_ima_bytes_per_block(chans, frames));
  int idx[2] = {0, 0};
  vek_ima_encode_block(chans, in.data(), frames, idx, block.data(), 9);
  EXPECT_EQ(int16_t(block[0] | (block[1] << 8)), 100);
  // Each channel has its own 4-byte header, so the first sample of channel 1 sits at byte 4.
  EXPECT_EQ(int16_t(block[4] | (block[5] << 8)), -20000);
  std::vector<int16_t> out(in.size());
  vek_ima_decode_block(chans, block.data(), out.data(), frames);
  EXPECT_EQ(out[1], -20000);
  // out[3] is channel 1 in the second frame, the first one that is decoded from a code.
  EXPECT_LT(std::abs(out[3] + 20000), 16) << "channel 1 jumped at the block start";
}

TEST(ImaAdpcm, SearchNeverCodesWorseThanThePreviousIndex)
{
  vek_ima_init_table();
  unsigned const chans = 1, frames = 505;
  auto in = make_signal(chans, frames * 4, 3);
  // The two encoders choose different indexes as they go, so each carries its own from block to
  // block.
  int idx_search = 40, idx_plain = 40;
  std::vector<uint8_t> a(vek_ima_bytes_per_block(chans, frames)), b(a.size());
  for (unsigned blk = 0; blk < 4; ++blk) {
    int16_t const *p = in.data() + blk * frames;
    // Encoding moves the index on to the next block, so the starting values are saved first.
    int start_search = idx_search, start_plain = idx_plain;
    vek_ima_encode_block(chans, p, frames, &idx_search, a.data(), 9);
    vek_ima_encode_block(chans, p, frames, &idx_plain, b.data(), 0);
    EXPECT_EQ(b[2], start_plain) << "no search keeps the carried index";
    EXPECT_LE(std::abs(int(a[2]) - start_search), 88);
    // Compares two starts for the same samples: the index that the search put into the header and
    // the one it was handed. The null output makes these calls measure the error only.
    int s1 = a[2], s2 = start_search;
    EXPECT_LE(vek_ima_encode_channel(0, 1, p[0], p, frames, &s1, nullptr),
              vek_ima_encode_channel(0, 1, p[0], p, frames, &s2, nullptr));
  }
}

// ------------------------------------------------------------------ round trips

struct TripCase {
  bool ima;
  unsigned chans;
  unsigned frames; // per block
  // The floor for the whole run of blocks, all channels together. IMA with 9 frames has only 8
  // codes per block and a lower floor of 15.
  double min_snr_db;
};

class CodecRoundTrip : public testing::TestWithParam<TripCase> {};

TEST_P(CodecRoundTrip, SnrFloorAcrossBlocks)
{
  TripCase const &p = GetParam();
  vek_ima_init_table();
  unsigned const blocks = 6;
  // The seed differs between the cases and is printed on failure.
  unsigned const seed = 1234 + p.chans * 7 + p.frames;
  auto in = make_signal(p.chans, size_t{p.frames} * blocks, seed);
  size_t size = p.ima ? vek_ima_bytes_per_block(p.chans, p.frames)
                      : vek_ms_adpcm_bytes_per_block(p.chans, p.frames);
  std::vector<uint8_t> block(size);
  // Holds the steps for MS ADPCM or the indexes for IMA, one per channel. It lives outside the
  // loop because each block's encoder starts from what the last one left; the decoder needs none
  // of it, as the headers carry it.
  std::vector<int> state(p.chans, 0);
  std::vector<int16_t> out(in.size());
  for (unsigned b = 0; b < blocks; ++b) {
    int16_t const *ip = in.data() + size_t{b} * p.frames * p.chans;
    int16_t *op = out.data() + size_t{b} * p.frames * p.chans;
    if (p.ima) {
      vek_ima_encode_block(p.chans, ip, p.frames, state.data(), block.data(), 9);
      vek_ima_decode_block(p.chans, block.data(), op, p.frames);
    } else {
      vek_ms_adpcm_encode_block(p.chans, ip, p.frames, state.data(), block.data(), size);
      EXPECT_EQ(vek_ms_adpcm_decode_block(p.chans, 7, vek_ms_adpcm_i_coefs, block.data(), op, p.frames),
                nullptr);
    }
  }
  EXPECT_GT(snr_db(in, out), p.min_snr_db) << "seed " << seed;
}

// MS blocks of 3 frames have a single code after the two header samples. IMA frame counts are 1
// plus a multiple of 8, as 505 = 1 + 63 * 8, since codes come in 4-byte groups per channel.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         testing::Values(TripCase{false, 1, 500, 20}, TripCase{false, 2, 500, 20},
                                         TripCase{false, 6, 2036, 20}, TripCase{false, 1, 3, 20},
                                         TripCase{true, 1, 505, 20}, TripCase{true, 2, 505, 20},
                                         TripCase{true, 6, 505, 20}, TripCase{true, 1, 9, 15}));
