// The cheap effects' block loops (vol, gain, dcshift, remix and the biquads'
// output) have vectorised variants: each must give the samples and the clip
// counts of the plain per-sample rule, for every variant the processor runs.
// Whole chains are also pinned by checksums of their output, computed with
// the plain loops, so that the effects' results stay what they were.
#include "chain.h"

#include "base/cpu.h"
#include "base/sample_block.h"
#include "effects/biquad.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace wyntest;

namespace {

// Full-scale noise with the values where rounding and saturation change
// mixed in. Its own generator, so that every build sees the same samples.
Samples edgy_noise(size_t frames, unsigned channels, uint32_t seed)
{
  static wyn_sample_t const edges[] = {WYN_SAMPLE_MIN, WYN_SAMPLE_MAX, 0, 1, -1,
                                       WYN_SAMPLE_MIN + 1, WYN_SAMPLE_MAX - 1, 1 << 30,
                                       -(1 << 30), 0x7fff8000, -0x7fff8000};
  Samples v(frames * channels);
  uint32_t x = seed;
  for (size_t i = 0; i < v.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    uint32_t const r = x;
    if (r % 61 == 0)
      v[i] = edges[(r >> 8) % (sizeof edges / sizeof *edges)];
    else if (r % 7 == 0)
      v[i] = wyn_sample_t(r) >> 8; // quiet stretches keep the filters off the rails
    else
      v[i] = wyn_sample_t(r);
  }
  return v;
}

// Runs body once per instruction-set variant the processor has: the SSE2
// code, then the AVX2 code where it exists; the choice is restored after.
template <class Body>
void for_each_variant(Body body)
{
  vek_cpu_allow_avx2(false);
  body("sse2");
  vek_cpu_allow_avx2(true);
  if (VEK_HAVE_AVX2_VARIANTS && vek_cpu_has_avx2()) body("avx2");
}

// The doubles where a rule's rounding, saturation or counting changes, with
// their neighbours one step either side.
std::vector<double> edge_doubles()
{
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> const points = {
      0.0, 0.5, 1.5, 2.5, 0.49999999999999994, 1e6 + 0.5, 4503599627370495.5, 4503599627370496.0,
      2147483647.0, 2147483647.5, 2147483648.0, 2147483648.5, 2147483649.0, 1e300, DBL_MIN,
      4.9e-324, 65535.5, 1073741823.5};
  std::vector<double> v;
  for (double p : points)
    for (double s : {1.0, -1.0}) {
      double const x = s * p;
      v.push_back(x);
      v.push_back(std::nextafter(x, inf));
      v.push_back(std::nextafter(x, -inf));
    }
  for (double x : {inf, -inf, nan, -nan, -0.0}) v.push_back(x);
  return v;
}

// Long random doubles around and beyond the sample range, edges mixed in.
std::vector<double> edgy_doubles(size_t n, uint32_t seed)
{
  std::vector<double> const edges = edge_doubles();
  std::vector<double> v(n);
  uint32_t x = seed;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (double &d : v) {
    uint32_t const r = next();
    if (r % 5 == 0)
      d = edges[next() % edges.size()];
    else if (r % 5 == 1)
      d = double(int32_t(next())) + (next() % 4) * 0.25; // halves and quarters
    else
      d = (double(int32_t(next())) * 4294967296.0 + next()) / 2147483648.0 * (1.0 + r % 3 * 0.5);
  }
  return v;
}

template <vek_sample_rule R>
void expect_doubles_match(std::vector<double> const &in, char const *variant)
{
  // Every length up to 40 and offsets 0..3, so that the vector loops' ends
  // and unaligned starts are crossed, then the whole input.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t len = 0; len <= 40; ++len)
    for (size_t off = 0; off < 4; ++off) spans.push_back({off, len});
  spans.push_back({0, in.size()});
  spans.push_back({1, in.size() - 1});
  for (auto [off, len] : spans) {
    Samples want(len, 77), got(len, 77);
    uint64_t want_clips = 5, got_clips = 5;
    vek_doubles_to_samples_reference<R>(in.data() + off, want.data(), len, &want_clips);
    vek_doubles_to_samples<R>(in.data() + off, got.data(), len, &got_clips);
    ASSERT_EQ(got, want) << variant << " at " << off << " length " << len;
    ASSERT_EQ(got_clips, want_clips) << variant << " at " << off << " length " << len;
  }
  Samples want(in.size()), got(in.size());
  vek_doubles_to_samples_reference<R>(in.data(), want.data(), in.size(), nullptr);
  vek_doubles_to_samples<R>(in.data(), got.data(), in.size(), nullptr);
  EXPECT_EQ(got, want) << variant << " without a counter";
}

TEST(DoublesToSamples, EveryRuleMatchesThePlainRule)
{
  std::vector<double> const in = edgy_doubles(200003, 99);
  std::vector<double> const edges = edge_doubles();
  for_each_variant([&](char const *variant) {
    for (auto const &v : {in, edges}) {
      expect_doubles_match<vek_effect_rule>(v, variant);
      expect_doubles_match<vek_effect_truncate_rule>(v, variant);
      expect_doubles_match<vek_effect_nearest_rule>(v, variant);
      expect_doubles_match<vek_saturate_rule>(v, variant);
      expect_doubles_match<vek_round_saturate_rule>(v, variant);
      expect_doubles_match<vek_float64_rule>(v, variant);
      expect_doubles_match<vek_float32_rule>(v, variant);
    }
  });
}

// The edges alone give the clip counts the rules describe.
TEST(DoublesToSamples, EdgeValuesGiveTheRulesResults)
{
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> const in = {2147483647.5, std::nextafter(2147483647.5, 0.0), -2147483648.5,
                                  std::nextafter(-2147483648.5, 0.0), 2.5, -2.5, 0.49999999999999994, nan,
                                  2147483647.0, -2147483648.0, 0, 0};
  for_each_variant([&](char const *variant) {
    Samples got(in.size());
    uint64_t clips = 0;
    vek_doubles_to_samples<vek_effect_rule>(in.data(), got.data(), in.size(), &clips);
    EXPECT_EQ(got, (Samples{WYN_SAMPLE_MAX, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, WYN_SAMPLE_MIN, 3,
                            -3, 1, 0, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 0, 0}))
        << variant;
    EXPECT_EQ(clips, 3u) << variant;
    clips = 0;
    vek_doubles_to_samples<vek_effect_nearest_rule>(in.data(), got.data(), in.size(), &clips);
    EXPECT_EQ(got[6], 0) << variant;
    EXPECT_EQ(clips, 3u) << variant;
    clips = 0;
    vek_doubles_to_samples<vek_effect_truncate_rule>(in.data(), got.data(), in.size(), &clips);
    EXPECT_EQ(got, (Samples{WYN_SAMPLE_MAX, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, WYN_SAMPLE_MIN, 2,
                            -2, 0, 0, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 0, 0}))
        << variant;
    EXPECT_EQ(clips, 5u) << variant; // the four beyond the range, and NaN
  });
}

// Scale and shift cases: the effects' own factors and offsets, and ones
// that saturate or reach the bounds exactly.
struct ScaleCase {
  double scale, shift;
};

std::ostream &operator<<(std::ostream &os, ScaleCase const &c)
{
  return os << "x " << c.scale << " + " << c.shift;
}

class ScaleToSamples : public testing::TestWithParam<ScaleCase> {};

template <vek_sample_rule R>
void expect_scale_matches(Samples const &in, ScaleCase const &c, char const *variant)
{
  for (size_t off = 0; off < 4; ++off)
    for (size_t len : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(8), size_t(9),
                       size_t(17), in.size() - off}) {
      Samples want(len, 77), got(len, 77);
      uint64_t want_clips = 2, got_clips = 2;
      vek_scale_to_samples_reference<R>(in.data() + off, want.data(), len, c.scale, c.shift,
                                        &want_clips);
      vek_scale_to_samples<R>(in.data() + off, got.data(), len, c.scale, c.shift, &got_clips);
      ASSERT_EQ(got, want) << variant << " at " << off << " length " << len;
      ASSERT_EQ(got_clips, want_clips) << variant << " at " << off << " length " << len;
    }
}

TEST_P(ScaleToSamples, MatchesThePlainRule)
{
  ScaleCase const c = GetParam();
  Samples in = edgy_noise(50000, 1, 7);
  for_each_variant([&](char const *variant) {
    expect_scale_matches<vek_effect_rule>(in, c, variant);
    expect_scale_matches<vek_effect_truncate_rule>(in, c, variant);
    // In place, as gain's second pass runs it.
    Samples want(in.size()), got = in;
    uint64_t want_clips = 0, got_clips = 0;
    vek_scale_to_samples_reference<vek_effect_rule>(in.data(), want.data(), in.size(), c.scale,
                                                    c.shift, &want_clips);
    vek_scale_to_samples<vek_effect_rule>(got.data(), got.data(), got.size(), c.scale, c.shift,
                                          &got_clips);
    EXPECT_EQ(got, want) << variant << " in place";
    EXPECT_EQ(got_clips, want_clips) << variant << " in place";
  });
}

// The effects' formulas are the block's: vol's x |gain| negated for a
// negative gain, gain's x factor, dcshift's x + shift.
TEST_P(ScaleToSamples, MatchesTheEffectsFormulas)
{
  ScaleCase const c = GetParam();
  Samples const in = edgy_noise(50000, 1, 8);
  double const magnitude = std::fabs(c.scale), sign = c.scale < 0 ? -1 : 1;
  uint64_t vol_clips = 0, gain_clips = 0, shift_clips = 0, got_vol = 0, got_gain = 0,
           got_shift = 0;
  Samples vol(in.size()), gain(in.size()), shift(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    double const x = in[i];
    vol[i] = vek_to_sample<vek_effect_truncate_rule>(x * magnitude * sign, &vol_clips);
    gain[i] = vek_to_sample<vek_effect_rule>(x * c.scale, &gain_clips);
    shift[i] = vek_to_sample<vek_effect_rule>(x + c.shift, &shift_clips);
  }
  for_each_variant([&](char const *variant) {
    Samples got(in.size());
    got_vol = got_gain = got_shift = 0;
    vek_scale_to_samples<vek_effect_truncate_rule>(in.data(), got.data(), in.size(), c.scale, 0.0,
                                                   &got_vol);
    EXPECT_EQ(got, vol) << variant;
    vek_scale_to_samples<vek_effect_rule>(in.data(), got.data(), in.size(), c.scale, 0.0,
                                          &got_gain);
    EXPECT_EQ(got, gain) << variant;
    vek_scale_to_samples<vek_effect_rule>(in.data(), got.data(), in.size(), 1.0, c.shift,
                                          &got_shift);
    EXPECT_EQ(got, shift) << variant;
    EXPECT_EQ(got_vol, vol_clips) << variant;
    EXPECT_EQ(got_gain, gain_clips) << variant;
    EXPECT_EQ(got_shift, shift_clips) << variant;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaleToSamples,
    testing::Values(ScaleCase{0.999, 0}, ScaleCase{-0.999, 0}, ScaleCase{1, 0}, ScaleCase{-1, 0},
                    ScaleCase{2, 0}, ScaleCase{-1.5, 0}, ScaleCase{0.5, 0}, ScaleCase{1e-300, 0},
                    ScaleCase{0, 0}, ScaleCase{1, 2147483.648}, ScaleCase{1, -1073741824},
                    ScaleCase{1, 0.5}, ScaleCase{1, -0.5}, ScaleCase{0.99885, 0.25},
                    ScaleCase{1, 1.5}, ScaleCase{1, -2147483646.5}, ScaleCase{1, 2147483647.0},
                    ScaleCase{1.0000001, 0}, ScaleCase{-1.0000001, 0.25},
                    ScaleCase{0.5, 1073741824.0}, ScaleCase{-0.5, -1073741823.75},
                    ScaleCase{1000, 0}, ScaleCase{1, 4294967296.0}, ScaleCase{1e300, 0},
                    ScaleCase{std::numeric_limits<double>::infinity(), 0},
                    ScaleCase{-std::numeric_limits<double>::infinity(), 0},
                    ScaleCase{std::numeric_limits<double>::quiet_NaN(), 0},
                    ScaleCase{1, -std::numeric_limits<double>::infinity()},
                    ScaleCase{1, std::numeric_limits<double>::quiet_NaN()}));

// The run of samples that skip the clamp: every sample in it gives a value
// strictly inside the bounds, and the samples a few steps beyond its ends
// do not (the run is only a little narrower than the exact one).
TEST(InsideRun, HoldsOnlySamplesInsideAndNearlyAll)
{
  using K = vek_block::rule<vek_effect_rule>;
  auto inside = [](double scale, double shift, double x) {
    double const y = x * scale + shift;
    return y > K::lo_sat && y < K::hi_sat;
  };
  for (ScaleCase c : {ScaleCase{1, 2147483.648}, ScaleCase{1, -2147483.648}, ScaleCase{1, 1.5},
                      ScaleCase{2, 0}, ScaleCase{-1.5, 0.25}, ScaleCase{1.0000001, 0},
                      ScaleCase{0.5, 1073741824.0}}) {
    vek_block::sample_run const run = vek_block::inside_run<vek_effect_rule>(c.scale, c.shift);
    ASSERT_LE(run.lo, run.hi) << c;
    for (int32_t x : {run.lo, run.lo + 1, run.hi - 1, run.hi, 0})
      EXPECT_TRUE(inside(c.scale, c.shift, x)) << c << " at " << x;
    if (run.hi < WYN_SAMPLE_MAX - 4) {
      EXPECT_FALSE(inside(c.scale, c.shift, run.hi + 4.0)) << c;
    }
    if (run.lo > WYN_SAMPLE_MIN + 4) {
      EXPECT_FALSE(inside(c.scale, c.shift, run.lo - 4.0)) << c;
    }
  }
  vek_block::sample_run const none = vek_block::inside_run<vek_effect_rule>(1, 4294967296.0);
  EXPECT_GT(none.lo, none.hi);
}

// The biquads' block flow against the plain one, over several filters,
// channel counts' worth of copies and flow sizes.
struct BiquadCase {
  Words words;
};

std::ostream &operator<<(std::ostream &os, BiquadCase const &c)
{
  for (std::string const &w : c.words) os << w << ' ';
  return os;
}

class BiquadFlow : public testing::TestWithParam<BiquadCase> {};

// A biquad effect started outside a chain for 44.1 kHz and `channels`
// channels, as the chain starts copy 0; null when it failed.
wyn_effect_t *started_biquad(Words const &words, unsigned channels)
{
  wyn_effect_t *e = make_effect(words);
  if (!e) return nullptr;
  e->in_signal.sample_rate = e->out_signal.sample_rate = 44100;
  e->in_signal.channels = e->out_signal.channels = channels;
  e->in_signal.precision_bits = e->out_signal.precision_bits = 32;
  e->flow_count = channels;
  if (e->handler.start(e) == 0) return e;
  discard_effect(e);
  return nullptr;
}

TEST_P(BiquadFlow, MatchesThePlainLoop)
{
  Samples const in = edgy_noise(60000, 1, 3);
  for_each_variant([&](char const *variant) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), size_t(511), size_t(513), size_t(8192)}) {
      wyn_effect_t *fast = started_biquad(GetParam().words, 1);
      wyn_effect_t *plain = started_biquad(GetParam().words, 1);
      ASSERT_TRUE(fast && plain);
      Samples want(in.size()), got(in.size());
      for (size_t at = 0; at < in.size(); at += chunk) {
        size_t const n = std::min(chunk, in.size() - at);
        size_t i1 = n, o1 = n, i2 = n, o2 = n;
        ASSERT_EQ(vek_biquad_flow(fast, in.data() + at, got.data() + at, &i1, &o1), 0);
        ASSERT_EQ(vek_biquad_flow_reference(plain, in.data() + at, want.data() + at, &i2, &o2), 0);
        ASSERT_EQ(i1, n);
        ASSERT_EQ(o1, n);
      }
      EXPECT_EQ(got, want) << variant << " in runs of " << chunk;
      EXPECT_EQ(fast->clip_count, plain->clip_count) << variant << " in runs of " << chunk;
      discard_started(fast);
      discard_started(plain);
    }
  });
}

// One copy filtering 2, 3 or 6 interleaved channels gives each channel what
// the plain loop gives it alone.
TEST_P(BiquadFlow, InterleavedChannelsMatchThePlainLoopPerChannel)
{
  for (unsigned channels : {2u, 3u, 6u, 8u}) {
    Samples const in = edgy_noise(20000, channels, 40 + channels);
    size_t const frames = in.size() / channels;
    for_each_variant([&](char const *variant) {
      wyn_effect_t *fast = started_biquad(GetParam().words, channels);
      ASSERT_TRUE(fast);
      ASSERT_EQ(fast->flow_count, 1u);
      Samples got(in.size());
      // Runs of 1, 3 and 7 frames, then the rest.
      size_t at = 0;
      for (size_t run : {size_t(1), size_t(3), size_t(7), frames}) {
        size_t n = std::min(run, frames - at / channels) * channels;
        size_t i = n, o = n;
        ASSERT_EQ(vek_biquad_flow(fast, in.data() + at, got.data() + at, &i, &o), 0);
        ASSERT_EQ(o, n);
        at += n;
      }
      uint64_t plain_clips = 0;
      for (unsigned c = 0; c < channels; ++c) {
        wyn_effect_t *plain = started_biquad(GetParam().words, 1);
        ASSERT_TRUE(plain);
        Samples one(frames), want(frames);
        for (size_t f = 0; f < frames; ++f) one[f] = in[f * channels + c];
        size_t i = frames, o = frames;
        ASSERT_EQ(vek_biquad_flow_reference(plain, one.data(), want.data(), &i, &o), 0);
        for (size_t f = 0; f < frames; ++f)
          ASSERT_EQ(got[f * channels + c], want[f]) << variant << " channel " << c << " of "
                                                    << channels << ", frame " << f;
        plain_clips += plain->clip_count;
        discard_started(plain);
      }
      EXPECT_EQ(fast->clip_count, plain_clips) << variant << ", " << channels << " channels";
      discard_started(fast);
    });
  }
}

// A non-finite history in one channel of a pair gives that channel what it
// gives a channel alone (clips until it has shifted out); the neighbour is
// untouched. y = x + 0.5 y1.
TEST(BiquadPair, PoisonedHistoryStaysInItsChannel)
{
  Words const words = {"biquad", "1", "0", "0", "1", "-0.5", "0"};
  Samples const in = {4, 40, 4, 40, 4, 40, 4, 40, 4, 40};
  for_each_variant([&](char const *variant) {
    for (double poison : {double(NAN), double(INFINITY)}) {
      wyn_effect_t *pair = started_biquad(words, 2);
      ASSERT_TRUE(pair);
      auto *p = static_cast<vek_biquad_t *>(pair->private_data);
      p->more[0].o1 = poison;
      Samples got(in.size());
      size_t i = in.size(), o = in.size();
      ASSERT_EQ(vek_biquad_flow(pair, in.data(), got.data(), &i, &o), 0);
      Samples const left = {4, 6, 7, 8, 8};
      Samples const right = poison != poison ? Samples{0, 0, 40, 60, 70}
                                             : Samples{WYN_SAMPLE_MAX, 0, 40, 60, 70};
      for (size_t f = 0; f < 5; ++f) {
        EXPECT_EQ(got[2 * f], left[f]) << variant << ' ' << poison << " frame " << f;
        EXPECT_EQ(got[2 * f + 1], right[f]) << variant << ' ' << poison << " frame " << f;
      }
      // Two each: the poisoned output, then 0 times the poison shifted to o2.
      EXPECT_EQ(pair->clip_count, 2u) << variant;
      discard_started(pair);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, BiquadFlow,
    testing::Values(BiquadCase{{"equalizer", "1000", "1q", "-3"}},
                    BiquadCase{{"equalizer", "300", "2q", "12"}},
                    BiquadCase{{"highpass", "100"}}, BiquadCase{{"lowpass", "-1", "5000"}},
                    BiquadCase{{"bass", "6"}}, BiquadCase{{"treble", "-6"}},
                    BiquadCase{{"allpass", "1000", "0.7q"}}));

// remix against its sums written out: per frame and output, 0 plus each
// input times its gain in the word's order, rounded by the effects' rule.
struct RemixCase {
  unsigned channels;
  Words words;
  std::vector<std::vector<std::pair<unsigned, double>>> matrix; // per output: input, gain
};

std::ostream &operator<<(std::ostream &os, RemixCase const &c)
{
  os << c.channels << " channels:";
  for (std::string const &w : c.words) os << ' ' << w;
  return os;
}

class RemixSums : public testing::TestWithParam<RemixCase> {};

TEST_P(RemixSums, MatchTheFormula)
{
  RemixCase const &c = GetParam();
  Samples const in = edgy_noise(3001, c.channels, 21);
  size_t const out_ch = c.matrix.size();
  Samples want;
  uint64_t clips = 0;
  for (size_t f = 0; f < in.size() / c.channels; ++f)
    for (auto const &terms : c.matrix) {
      double x = 0;
      for (auto [input, gain] : terms) x += in[f * c.channels + input] * gain;
      want.push_back(vek_to_sample<vek_effect_rule>(x, &clips));
    }
  for_each_variant([&](char const *variant) {
    for (size_t buffer : {size_t(8192), size_t(999)}) {
      ChainSetup setup;
      setup.channels = c.channels;
      setup.buffer = buffer - buffer % (c.channels * out_ch);
      ChainResult const r = run_chain(c.words, in, setup);
      ASSERT_EQ(r.flow, 0);
      EXPECT_EQ(r.out, want) << variant << ", buffer " << setup.buffer;
      EXPECT_EQ(r.clips, clips) << variant << ", buffer " << setup.buffer;
    }
  });
}

using Terms = std::vector<std::pair<unsigned, double>>;

INSTANTIATE_TEST_SUITE_P(
    Table, RemixSums,
    testing::Values(
        RemixCase{1, {"remix", "1v1.5", "1v-0.25"}, {Terms{{0, 1.5}}, Terms{{0, -0.25}}}},
        RemixCase{2, {"remix", "2v0.3,1v-0.7", "1v2"}, {Terms{{1, 0.3}, {0, -0.7}}, Terms{{0, 2}}}},
        RemixCase{2, {"remix", "1v0.5,1v0.5,2v0.1"}, {Terms{{0, 0.5}, {0, 0.5}, {1, 0.1}}}},
        // Stereo to stereo: outputs of unequal lengths, up to four terms and
        // beyond, sums that stay inside, reach the bounds or clip.
        RemixCase{2, {"remix", "1v.6,2v.4", "1v.4,2v.6"},
                  {Terms{{0, .6}, {1, .4}}, Terms{{0, .4}, {1, .6}}}},
        RemixCase{2, {"remix", "2v1", "1v1"}, {Terms{{1, 1}}, Terms{{0, 1}}}},
        RemixCase{2, {"remix", "1v-1", "0"}, {Terms{{0, -1}}, Terms{}}},
        RemixCase{2, {"remix", "1v0.5,2v0.5", "2v-0.5,1v-0.5"},
                  {Terms{{0, 0.5}, {1, 0.5}}, Terms{{1, -0.5}, {0, -0.5}}}},
        RemixCase{2, {"remix", "1v1,2v1", "1v0.25,2v-0.75,1v0.5,2v1.5"},
                  {Terms{{0, 1}, {1, 1}}, Terms{{0, 0.25}, {1, -0.75}, {0, 0.5}, {1, 1.5}}}},
        RemixCase{2, {"remix", "1v0.1,2v0.2,1v0.3,2v0.4,1v0.5", "2v0.9,1v0.3,2v0.2"},
                  {Terms{{0, 0.1}, {1, 0.2}, {0, 0.3}, {1, 0.4}, {0, 0.5}},
                   Terms{{1, 0.9}, {0, 0.3}, {1, 0.2}}}},
        RemixCase{2, {"remix", "1v1e300,2v-1e300", "2v1e300"},
                  {Terms{{0, 1e300}, {1, -1e300}}, Terms{{1, 1e300}}}},
        // Stereo to mono and mono to stereo.
        RemixCase{2, {"remix", "1v.5,2v.5"}, {Terms{{0, .5}, {1, .5}}}},
        RemixCase{2, {"remix", "2v-1"}, {Terms{{1, -1}}}},
        RemixCase{2, {"remix", "2v0.7,1v0.6,2v-0.1,1v0.2"},
                  {Terms{{1, 0.7}, {0, 0.6}, {1, -0.1}, {0, 0.2}}}},
        RemixCase{1, {"remix", "1v1", "1v0.5,1v0.5,1v0.25"},
                  {Terms{{0, 1}}, Terms{{0, 0.5}, {0, 0.5}, {0, 0.25}}}},
        RemixCase{1, {"remix", "1v-1", "0"}, {Terms{{0, -1}}, Terms{}}},
        RemixCase{3, {"remix", "3v1.1", "1v0.2,2v0.3,3v0.4", "0"},
                  {Terms{{2, 1.1}}, Terms{{0, 0.2}, {1, 0.3}, {2, 0.4}}, Terms{}}},
        // Six outputs of six terms each: more than the block form's table.
        RemixCase{6,
                  {"remix", "1-6v0.5", "1-6v0.25", "1-6v-0.5", "1-6v1", "1-6v0.125", "1-6v2"},
                  [] {
                    std::vector<Terms> m;
                    for (double g : {0.5, 0.25, -0.5, 1.0, 0.125, 2.0}) {
                      Terms t;
                      for (unsigned i = 0; i < 6; ++i) t.push_back({i, g});
                      m.push_back(t);
                    }
                    return m;
                  }()},
        RemixCase{6, {"remix", "6v0.9", "5v0.9,4v0.2"}, {Terms{{5, 0.9}}, Terms{{4, 0.9}, {3, 0.2}}}},
        // Wider than the block form: a frame at a time.
        RemixCase{9, {"remix", "9v0.5,1v0.5", "2v3"}, {Terms{{8, 0.5}, {0, 0.5}}, Terms{{1, 3}}}}));

// FNV-1a over the samples' bytes in a fixed order.
uint64_t checksum(Samples const &s)
{
  uint64_t h = 14695981039346656037ull;
  for (wyn_sample_t v : s) {
    uint32_t const u = uint32_t(v);
    for (int b = 0; b < 4; ++b) {
      h ^= (u >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

struct ChecksumCase {
  std::vector<Words> effects;
  unsigned channels;
  uint64_t sum;
  uint64_t clips;
};

std::ostream &operator<<(std::ostream &os, ChecksumCase const &c)
{
  for (Words const &w : c.effects) {
    for (std::string const &s : w) os << s << ' ';
    os << "| ";
  }
  return os << c.channels << " channels";
}

class ChainChecksum : public testing::TestWithParam<ChecksumCase> {};

// The same output and clips whatever the chain's buffer size, so that block
// boundaries of any length are crossed.
TEST_P(ChainChecksum, UnchangedOutput)
{
  ChecksumCase const &c = GetParam();
  Samples const in = edgy_noise(40000, c.channels, 12345 + c.channels);
  for_each_variant([&](char const *variant) {
  for (size_t buffer : {size_t(8192), size_t(1001), size_t(30)}) {
    SCOPED_TRACE(variant);
    ChainSetup setup;
    setup.rate = 44100;
    setup.channels = c.channels;
    setup.buffer = buffer;
    ChainResult const r = run_effects(c.effects, in, setup);
    ASSERT_EQ(r.flow, 0) << "buffer " << buffer;
    EXPECT_EQ(checksum(r.out), c.sum) << "buffer " << buffer << ", " << r.out.size() << " samples";
    EXPECT_EQ(r.clips, c.clips) << "buffer " << buffer;
  }
  });
}

// Wider signals than one copy filters run a copy per channel: each channel
// of a nine-channel chain is what a one-channel chain gives it.
TEST(ChainChecksum, NineChannelsFilterLikeOne)
{
  unsigned const channels = 9;
  Samples const in = edgy_noise(5000, channels, 5);
  ChainSetup setup;
  setup.rate = 44100;
  setup.channels = channels;
  ChainResult const all = run_effects({{"equalizer", "1000", "1q", "6"}}, in, setup);
  ASSERT_EQ(all.flow, 0);
  ASSERT_EQ(all.out.size(), in.size());
  setup.channels = 1;
  uint64_t clips = 0;
  for (unsigned c = 0; c < channels; ++c) {
    Samples one;
    for (size_t f = c; f < in.size(); f += channels) one.push_back(in[f]);
    ChainResult const r = run_effects({{"equalizer", "1000", "1q", "6"}}, one, setup);
    ASSERT_EQ(r.flow, 0);
    for (size_t f = 0; f < one.size(); ++f) ASSERT_EQ(all.out[f * channels + c], r.out[f]) << c;
    clips += r.clips;
  }
  EXPECT_EQ(all.clips, clips);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChainChecksum,
    testing::Values(
        ChecksumCase{{{"vol", "0.999"}}, 2, 752718610743546238u, 0u},
        ChecksumCase{{{"vol", "-1.5"}}, 3, 6695485598661590420u, 34726u},
        ChecksumCase{{{"vol", "2"}}, 1, 8552567374523260794u, 17423u},
        ChecksumCase{{{"vol", "-1"}}, 6, 17469079694788877867u, 341u},
        ChecksumCase{{{"gain", "-0.01"}}, 2, 9482445740289498951u, 0u},
        ChecksumCase{{{"gain", "3"}}, 3, 16999679597137117906u, 30530u},
        ChecksumCase{{{"gain", "-6.0206"}}, 6, 6796265218945822502u, 0u},
        ChecksumCase{{{"dcshift", "0.001"}}, 2, 2035290332659451699u, 378u},
        ChecksumCase{{{"dcshift", "-0.5"}}, 1, 14720683507323295912u, 8760u},
        ChecksumCase{{{"remix", "1v.6,2v.4", "1v.4,2v.6"}}, 2, 12417477581718003030u, 0u},
        ChecksumCase{{{"remix", "2", "1"}}, 2, 2707115223387195455u, 0u},
        ChecksumCase{{{"remix", "-"}}, 3, 2128426279319459626u, 0u},
        ChecksumCase{{{"remix", "3v2,1", "0", "2i3", "1-3"}}, 3, 9867734874093311931u, 27568u},
        ChecksumCase{{{"remix", "1,2", "3v0.7,4", "5-6", "6p-3", "1", "2v-1.25"}}, 6, 12130235013882344957u, 12293u},
        ChecksumCase{{{"remix", "1v3"}}, 1, 7309970574917681868u, 23099u},
        ChecksumCase{{{"equalizer", "1000", "1q", "-3"}}, 2, 11521356091711887483u, 722u},
        ChecksumCase{{{"equalizer", "300", "2q", "12"}}, 1, 6084565308230923423u, 1904u},
        ChecksumCase{{{"highpass", "100"}}, 3, 18062339952208701295u, 2758u},
        ChecksumCase{{{"bass", "6"}}, 6, 4581128706270271343u, 4911u},
        ChecksumCase{{{"vol", "0.999"}, {"gain", "-0.5"}, {"remix", "2", "1"}, {"dcshift", "0.01"},
                      {"equalizer", "1000", "1q", "-3"}, {"vol", "1.2"}},
                     2, 2710262441832414380u, 7187u}));

} // namespace
