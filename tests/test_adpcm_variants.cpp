// The fast MS and IMA ADPCM block coders against the plain ones they must
// equal byte for byte: encoders over streams of blocks carrying their state,
// for every signal shape that drives the searches to their edges, channel
// counts 1, 2, 3 and 6 and block sizes from the smallest to the largest a
// WAV header can declare; the IMA decoders over random blocks. Each fast
// coder runs twice, without and with the AVX2 variants where the processor
// has them.
#include "signals.h"
#include "support.h"

#include "base/cpu.h"
#include "codecs/ima_adpcm.h"
#include "codecs/ms_adpcm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

using Pcm = std::vector<int16_t>;

enum class Shape { noise, quiet_noise, sweep, silence, square, clipping_steps, mixed };

char const *shape_name(Shape s)
{
  switch (s) {
  case Shape::noise: return "noise";
  case Shape::quiet_noise: return "quiet_noise";
  case Shape::sweep: return "sweep";
  case Shape::silence: return "silence";
  case Shape::square: return "square";
  case Shape::clipping_steps: return "clipping_steps";
  case Shape::mixed: return "mixed";
  }
  return "?";
}

Pcm upper_16(wyntest::Samples const &s)
{
  Pcm v(s.size());
  for (size_t i = 0; i < s.size(); ++i) v[i] = int16_t(s[i] >> 16);
  return v;
}

// Interleaved 16-bit input of the given shape.
Pcm make_input(Shape shape, size_t frames, unsigned chans, unsigned seed)
{
  size_t const n = frames * chans;
  std::mt19937 rng(seed);
  switch (shape) {
  case Shape::noise: return upper_16(wyntest::noise(frames, chans, seed, INT32_MAX));
  case Shape::quiet_noise: return upper_16(wyntest::noise(frames, chans, seed, 40 << 16));
  case Shape::sweep: return upper_16(wyntest::test_signal(frames, chans, 16, seed));
  case Shape::silence: return Pcm(n, 0);
  case Shape::square: {
    // Full-scale square waves, a different period on each channel.
    Pcm v(n);
    for (size_t f = 0; f < frames; ++f)
      for (unsigned c = 0; c < chans; ++c) v[f * chans + c] = (f / (3 + 7 * c)) % 2 ? 32767 : -32768;
    return v;
  }
  case Shape::clipping_steps: {
    // Runs of random length at values from the clipping edges and zero.
    int16_t const levels[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
    std::uniform_int_distribution<int> pick(0, 6), run(1, 40);
    Pcm v(n);
    for (unsigned c = 0; c < chans; ++c)
      for (size_t f = 0; f < frames;) {
        int16_t const level = levels[pick(rng)];
        for (int k = run(rng); k > 0 && f < frames; --k, ++f) v[f * chans + c] = level;
      }
    return v;
  }
  case Shape::mixed: {
    // Stretches of the other shapes, so that the carried states jump.
    Pcm v(n);
    Shape const parts[] = {Shape::sweep, Shape::silence, Shape::noise, Shape::square, Shape::quiet_noise,
                           Shape::clipping_steps};
    size_t const stretch = 777;
    for (size_t f0 = 0, k = 0; f0 < frames; f0 += stretch, ++k) {
      size_t const len = std::min(stretch, frames - f0);
      Pcm part = make_input(parts[k % 6], len, chans, seed + unsigned(k));
      std::copy(part.begin(), part.end(), v.begin() + f0 * chans);
    }
    return v;
  }
  }
  return {};
}

std::string joined(MessageCapture const &cap)
{
  std::string s;
  for (auto const &m : cap.messages()) s += m.text + "\n";
  return s;
}

struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<std::vector<int>> states; // after each block
};

using BlockEncoder = void (*)(unsigned chans, int16_t const *in, unsigned frames, int *state, uint8_t *block,
                              size_t size);

void ima_fast(unsigned chans, int16_t const *in, unsigned frames, int *state, uint8_t *block, size_t)
{
  vek_ima_encode_block(chans, in, frames, state, block, 9);
}

void ima_plain(unsigned chans, int16_t const *in, unsigned frames, int *state, uint8_t *block, size_t)
{
  vek_ima_encode_block_reference(chans, in, frames, state, block, 9);
}

// Codes the input block by block (the last one padded with silence), from
// the given starting state, as a writer does.
Coded encode_stream(BlockEncoder encode, bool ima, Pcm in, unsigned chans, unsigned frames, std::vector<int> state)
{
  size_t const size = ima ? vek_ima_bytes_per_block(chans, frames) : vek_ms_adpcm_bytes_per_block(chans, frames);
  size_t const per_block = size_t{frames} * chans;
  in.resize((in.size() + per_block - 1) / per_block * per_block, 0);
  Coded out;
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < in.size(); i += per_block) {
    // Bytes the coder must overwrite start out as garbage.
    std::fill(block.begin(), block.end(), uint8_t(0xA5 + i));
    encode(chans, in.data() + i, frames, state.data(), block.data(), size);
    out.bytes.insert(out.bytes.end(), block.begin(), block.end());
    out.states.push_back(state);
  }
  return out;
}

// The largest frames per block of the codec that a WAV header can declare
// for this channel count (16-bit frame count and block size).
unsigned largest_frames(bool ima, unsigned chans)
{
  if (ima) {
    unsigned const k = std::min(65535u / 8, 65535u / (4 * chans) - 1);
    return 8 * k + 1;
  }
  unsigned n = 65535;
  while (vek_ms_adpcm_bytes_per_block(chans, n) > 65535) --n;
  return n;
}

void expect_same(Coded const &want, Coded const &got, std::string const &what)
{
  ASSERT_EQ(want.bytes.size(), got.bytes.size()) << what;
  for (size_t i = 0; i < want.bytes.size(); ++i)
    ASSERT_EQ(int(want.bytes[i]), int(got.bytes[i])) << what << ": first difference at byte " << i;
  ASSERT_EQ(want.states, got.states) << what;
}

// Runs the fast coder without and with AVX2, restoring the choice after.
template <class F>
void for_each_variant(F f)
{
  for (bool avx2 : {false, true}) {
    vek_cpu_allow_avx2(avx2);
    f(avx2 ? (vek_cpu_has_avx2() ? "avx2" : "avx2 (not on this processor)") : "plain");
  }
  vek_cpu_allow_avx2(true);
}

struct EncodeCase {
  bool ima;
  Shape shape;
  unsigned chans;
  unsigned frames; // per block; 0: the largest a WAV can declare
  size_t total;    // frames of input
  int start_state;
};

std::string case_name(testing::TestParamInfo<EncodeCase> const &info)
{
  EncodeCase const &p = info.param;
  return std::string(p.ima ? "Ima_" : "Ms_") + shape_name(p.shape) + "_" + std::to_string(p.chans) + "ch_" +
         (p.frames ? std::to_string(p.frames) : std::string("largest")) + "_from" +
         (p.start_state < 0 ? "m" + std::to_string(-p.start_state) : std::to_string(p.start_state)) + "_" +
         std::to_string(info.index);
}

class EncoderVariants : public testing::TestWithParam<EncodeCase> {
protected:
  void SetUp() override
  {
    // The fast encoders serve only below the detail debug level.
    saved_level_ = wyn_get_globals()->max_log_level;
    wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
    vek_ima_init_table();
  }
  void TearDown() override { wyn_get_globals()->max_log_level = saved_level_; }
  int saved_level_ = 0;
};

TEST_P(EncoderVariants, FastEqualsReference)
{
  EncodeCase const &p = GetParam();
  unsigned const frames = p.frames ? p.frames : largest_frames(p.ima, p.chans);
  unsigned const seed = 101 + p.chans * 13 + frames + unsigned(p.shape) * 1000;
  Pcm const in = make_input(p.shape, p.total, p.chans, seed);
  std::vector<int> state(p.chans);
  for (unsigned c = 0; c < p.chans; ++c) state[c] = p.start_state + int(c);
  BlockEncoder const plain = p.ima ? ima_plain : vek_ms_adpcm_encode_block_reference;
  BlockEncoder const fast = p.ima ? ima_fast : vek_ms_adpcm_encode_block;
  Coded const want = encode_stream(plain, p.ima, in, p.chans, frames, state);
  for_each_variant([&](char const *variant) {
    Coded const got = encode_stream(fast, p.ima, in, p.chans, frames, state);
    expect_same(want, got, std::string(variant) + ", seed " + std::to_string(seed));
  });
}

std::vector<EncodeCase> encode_cases()
{
  std::vector<EncodeCase> v;
  Shape const shapes[] = {Shape::noise,  Shape::quiet_noise,    Shape::sweep, Shape::silence,
                          Shape::square, Shape::clipping_steps, Shape::mixed};
  for (bool ima : {false, true}) {
    unsigned const usual = ima ? 505 : 2036;
    for (unsigned chans : {1u, 2u, 3u, 6u}) {
      // Every shape at the writer's block size over many blocks.
      for (Shape s : shapes) v.push_back({ima, s, chans, usual, 40000, 0});
      // The smallest blocks, a few others and the largest.
      for (unsigned frames : ima ? std::vector<unsigned>{1, 9, 17, 257, 0}
                                 : std::vector<unsigned>{2, 3, 4, 5, 6, 7, 64, 65, 500, 0})
        v.push_back({ima, Shape::mixed, chans, frames, frames && frames < 10 ? size_t{3000} : size_t{50000}, 0});
    }
    // Carried states from outside: below the floor, odd values, the edges.
    for (int st : ima ? std::vector<int>{-7, 44, 80, 88, 95} : std::vector<int>{-5, 15, 1000, 3 << 18, (1 << 21) - 1, 1 << 21, (1 << 21) + 1, 1 << 28})
      for (unsigned chans : {1u, 3u}) v.push_back({ima, Shape::sweep, chans, ima ? 505u : 500u, 3000, st});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Adpcm, EncoderVariants, testing::ValuesIn(encode_cases()), case_name);

TEST(EncoderVariants, DetailLevelTakesThePlainEncoderWithItsMessages)
{
  Pcm const in = make_input(Shape::sweep, 500, 1, 5);
  size_t const size = vek_ms_adpcm_bytes_per_block(1, 500);
  std::vector<uint8_t> a(size), b(size);
  int sa = 0, sb = 0;
  vek_ms_adpcm_encode_block_reference(1, in.data(), 500, &sa, a.data(), size);
  int const saved = wyn_get_globals()->max_log_level;
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG_DETAIL;
  {
    MessageCapture cap;
    vek_ms_adpcm_encode_block(1, in.data(), 500, &sb, b.data(), size);
    EXPECT_TRUE(cap.contains("kmin ")) << "the search summary is logged";
  }
  wyn_get_globals()->max_log_level = saved;
  EXPECT_EQ(a, b);
  EXPECT_EQ(sa, sb);
}

// ------------------------------------------------------------------ IMA decoders

struct DecodeCase {
  unsigned chans, frames;
};

class ImaDecoderVariants : public testing::TestWithParam<DecodeCase> {};

TEST_P(ImaDecoderVariants, FastEqualsReferenceOnRandomBlocks)
{
  DecodeCase const &p = GetParam();
  vek_ima_init_table();
  // Room for the frames rounded up to whole groups.
  size_t const size = vek_ima_bytes_per_block(p.chans, (p.frames + 6) / 8 * 8 + 1);
  std::mt19937 rng(p.chans * 1000 + p.frames);
  std::uniform_int_distribution<int> byte(0, 255), index(0, 100);
  std::vector<uint8_t> block(size);
  Pcm want(size_t{p.frames} * p.chans), got(want.size());
  for (int round = 0; round < 20; ++round) {
    for (auto &b : block) b = uint8_t(byte(rng));
    // Mostly valid header indexes, some above 88.
    for (unsigned c = 0; c < p.chans; ++c) block[4 * c + 2] = uint8_t(index(rng));
    std::string want_log;
    {
      MessageCapture cap;
      vek_ima_decode_block_reference(p.chans, block.data(), want.data(), p.frames);
      want_log = joined(cap);
    }
    for_each_variant([&](char const *variant) {
      std::fill(got.begin(), got.end(), int16_t(0x5A5A));
      MessageCapture cap;
      vek_ima_decode_block(p.chans, block.data(), got.data(), p.frames);
      EXPECT_EQ(joined(cap), want_log) << variant;
      ASSERT_EQ(want, got) << variant << ", round " << round;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Adpcm, ImaDecoderVariants,
                         testing::Values(DecodeCase{1, 1}, DecodeCase{1, 2}, DecodeCase{1, 8}, DecodeCase{1, 9},
                                         DecodeCase{1, 505}, DecodeCase{1, 65529}, DecodeCase{2, 505},
                                         DecodeCase{2, 300}, DecodeCase{3, 505}, DecodeCase{3, 14},
                                         DecodeCase{6, 505}, DecodeCase{6, 21833}, DecodeCase{16, 257}));

TEST(ImaDecoderVariants, FullScaleSquareWaveThroughBothDecoders)
{
  // Codes that drive the value into both clipping edges at the largest steps.
  vek_ima_init_table();
  unsigned const chans = 2, frames = 505;
  std::vector<uint8_t> block(vek_ima_bytes_per_block(chans, frames));
  for (size_t i = 8; i < block.size(); ++i) block[i] = (i / 16) % 2 ? 0x77 : 0xFF;
  block[2] = 88;
  block[6] = 60;
  Pcm want(size_t{frames} * chans), got(want.size());
  vek_ima_decode_block_reference(chans, block.data(), want.data(), frames);
  EXPECT_EQ(*std::max_element(want.begin(), want.end()), 32767);
  EXPECT_EQ(*std::min_element(want.begin(), want.end()), -32768);
  for_each_variant([&](char const *variant) {
    vek_ima_decode_block(chans, block.data(), got.data(), frames);
    EXPECT_EQ(want, got) << variant;
  });
}

} // namespace
