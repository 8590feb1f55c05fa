// stretch through a real chain: lengths and pitch of stretched tones, the
// step sizes start derives, the options, and factors that would never end.
#include "chain.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using wyntest::ChainSetup;
using wyntest::MessageCapture;
using wyntest::run_chain;
using wyntest::Samples;
using wyntest::Words;

namespace {

// The input of these tests unless one says otherwise: 44.1 kHz, its length
// announced.
ChainSetup const known_44k{.rate = 44100, .length = wyntest::input_length};

struct ToneCase {
  char const *factor;
  double freq;
  double expect_frames;
  bool crossings; // pitch by zero crossings (else by the spectrum's peak)
};

class Tone : public testing::TestWithParam<ToneCase> {};

// One second of a tone at 8 kHz: the length scales by the factor (within
// one window, 160 samples) and the pitch stays.
TEST_P(Tone, LengthScalesPitchStays)
{
  ToneCase const &c = GetParam();
  ChainSetup how = known_44k;
  how.rate = 8000;
  for (size_t buffer : {size_t(7), size_t(8192)}) {
    how.buffer = buffer;
    auto r = run_chain({"stretch", c.factor}, wyntest::sine(8000, 1, c.freq, 8000, 0.5), how);
    ASSERT_EQ(r.add, 0);
    EXPECT_NEAR(double(r.out.size()), c.expect_frames, 160) << "buffer " << buffer;
    EXPECT_EQ(r.signal.total_samples, WYN_LENGTH_UNKNOWN);
    size_t const n = r.out.size();
    double const f = c.crossings ? wyntest::crossing_frequency(r.out, 8000)
                                 : wyntest::peak_frequency(r.out, 8000, n / 8, n - n / 8);
    EXPECT_NEAR(f, c.freq, c.freq * 0.01);
  }
}

// Above 1 a part of every output step comes from one window alone, so the
// tone between the joins is the input's (the joins' phase jumps split a long
// spectrum's line: zero crossings measure it). Below 1 every output sample
// is a cross-fade of two windows taken a whole window apart in the input:
// the pitch stays only for tones whose cycles fit that distance (400 Hz at
// 8 kHz: 160 samples are 8 cycles); 440 Hz comes out near 480 Hz.
INSTANTIATE_TEST_SUITE_P(Table, Tone,
                         testing::Values(ToneCase{"2", 440, 16000, true},
                                         ToneCase{"1.5", 440, 12000, true},
                                         ToneCase{"0.5", 400, 4000, false}));

// Shortened 440 Hz gets its length within one window.
TEST(Stretch, ShortenedLengths)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  for (auto [factor, frames] : {std::pair{"0.5", 4000.0}, {"0.3", 2400.0}, {"0.8", 6400.0}}) {
    auto r = run_chain({"stretch", factor}, wyntest::sine(8000, 1, 440, 8000, 0.5), how);
    EXPECT_NEAR(double(r.out.size()), frames, 160) << factor;
  }
}

struct StepCase {
  Words words;
  std::vector<char const *> debug; // texts of the start message
};

class Steps : public testing::TestWithParam<StepCase> {};

TEST_P(Steps, DerivedAtStart)
{
  MessageCapture cap;
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain(GetParam().words, Samples(100, 0), how);
  ASSERT_EQ(r.add, 0);
  for (char const *t : GetParam().debug) EXPECT_TRUE(cap.contains(t)) << t;
}

// Factor 2: shift 0.8; fading 1 - 0.8 is just below 0.2 in double precision,
// so the overlap is 31, not 32.
INSTANTIATE_TEST_SUITE_P(
    Table, Steps,
    testing::Values(StepCase{{"stretch", "2"},
                             {"segment=160\n", "ishift=64\n", "oshift=128\n", "overlap=31"}},
                    StepCase{{"stretch", "0.5"},
                             {"segment=160\n", "ishift=160\n", "oshift=80\n", "overlap=80"}},
                    StepCase{{"stretch", "2", "20", "Lx", "0.5", "0"},
                             {"ishift=40\n", "oshift=80\n", "overlap=0"}}));

TEST(Stretch, FactorOneIsNoEffect)
{
  for (Words words : {Words{"stretch"}, Words{"stretch", "1"}}) {
    MessageCapture cap;
    Samples const in = {1, -2, 3};
    auto r = run_chain(words, in, known_44k);
    EXPECT_EQ(r.add, 0);
    EXPECT_TRUE(cap.contains("has no effect"));
    EXPECT_EQ(r.out, in);
  }
}

// Factors and windows that make a step below one sample are refused at
// start; large ones run and end.
struct EndCase {
  Words words;
  bool runs;
};

class Ends : public testing::TestWithParam<EndCase> {};

TEST_P(Ends, RefusedOrFinished)
{
  MessageCapture cap;
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain(GetParam().words, wyntest::sine(8000, 1, 440, 8000, 0.5), how);
  if (GetParam().runs) {
    EXPECT_EQ(r.add, 0);
    EXPECT_GT(r.out.size(), 0u);
  } else {
    EXPECT_NE(r.add, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ends,
    testing::Values(EndCase{{"stretch", "0"}, false}, EndCase{{"stretch", "-1"}, false},
                    EndCase{{"stretch", "1000"}, false}, EndCase{{"stretch", "2", "0.01"}, false},
                    EndCase{{"stretch", "2", "-20"}, false}, EndCase{{"stretch", "0.001"}, false},
                    EndCase{{"stretch", "100", "1000"}, true},
                    EndCase{{"stretch", "0.1", "100"}, true},
                    EndCase{{"stretch", "2", "1e12"}, false}));

class Refused : public testing::TestWithParam<wyntest::OptionCase>
{
};
TEST_P(Refused, WithTheMessage) { wyntest::expect_refused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(
        wyntest::OptionCase{{"stretch", "x"}, "error while parsing factor"},
        wyntest::OptionCase{{"stretch", "nan"}, "error while parsing factor"},
        wyntest::OptionCase{{"stretch", "inf"}, "error while parsing factor"},
        wyntest::OptionCase{{"stretch", "2", "x"}, "error while parsing window size"},
        wyntest::OptionCase{{"stretch", "2", "inf"}, "error while parsing window size"},
        wyntest::OptionCase{{"stretch", "2", "20", "cos"}, "error while parsing fade type"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "x"}, "error while parsing shift ratio"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "0"}, "error with shift ratio value"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "1.5"}, "error with shift ratio value"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "nan"}, "error while parsing shift ratio"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "1", "x"},
                            "error while parsing fading ratio"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "1", "0.6"},
                            "error with fading ratio value"},
        wyntest::OptionCase{{"stretch", "2", "20", "l", "1", "-0.1"},
                            "error with fading ratio value"}));

TEST(Stretch, FadeWordsByTheirFirstLetter)
{
  for (char const *fade : {"lin", "L", "Lx"})
    EXPECT_EQ(wyntest::options_result({"stretch", "2", "20", fade}), 0) << fade;
}

// Full-scale input adds up to at most full scale in the accumulator's
// rounding, never wrapping to a negative sample.
TEST(Stretch, FullScaleDoesNotWrap)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain({"stretch", "2"}, Samples(8000, INT32_MAX), how);
  ASSERT_GT(r.out.size(), 8000u);
  for (size_t i = 0; i < r.out.size() - 160; ++i) ASSERT_GE(r.out[i], 0) << "at " << i;
  EXPECT_EQ(*std::max_element(r.out.begin(), r.out.end()), INT32_MAX);
  // The fades of neighbouring windows meet one sample apart, so their sum
  // passes 1 there (31 of every 128 samples): those saturate and count.
  EXPECT_LE(r.clips, r.out.size() * 31 / 128 + 31);
}

// A flow call that brings no input hands out nothing, even with output
// pending; the drain empties it.
TEST(Stretch, NoInputNoOutput)
{
  wyn_effect_t *e = wyntest::make_effect({"stretch", "0.5"});
  ASSERT_NE(e, nullptr);
  e->in_signal = wyn_signal_info_t{8000, 1, 16, WYN_LENGTH_UNKNOWN, nullptr};
  e->effects_globals = wyn_get_effects_globals();
  ASSERT_EQ(e->handler.start(e), 0);
  Samples in(400, 1000), out(1000);
  size_t isamp = in.size(), osamp = 10;
  ASSERT_EQ(e->handler.flow(e, in.data(), out.data(), &isamp, &osamp), 0);
  EXPECT_EQ(osamp, 10u); // output was pending
  isamp = 0;
  osamp = out.size();
  ASSERT_EQ(e->handler.flow(e, in.data(), out.data(), &isamp, &osamp), 0);
  EXPECT_EQ(osamp, 0u);
  size_t drained = 0;
  for (int k = 0; k < 10; ++k) {
    osamp = out.size();
    int rc = e->handler.drain(e, out.data(), &osamp);
    drained += osamp;
    if (rc != 0) break;
  }
  EXPECT_GT(drained, 0u);
  e->handler.stop(e);
  std::free(e->private_data);
  std::free(e);
}

} // namespace
namespace {

// The input ends exactly where a window fills (80 + k * ishift samples), so
// that the drain may come while a step is still being handed out.
struct BufferCase {
  char const *factor;
  size_t frames;
};

class Buffers : public testing::TestWithParam<BufferCase> {};

TEST_P(Buffers, SameOutputForEveryBufferSize)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  Samples const in = wyntest::sine(GetParam().frames, 1, 440, 8000, 0.5);
  how.buffer = 1 << 16;
  auto whole = run_chain({"stretch", GetParam().factor}, in, how);
  for (size_t buffer : {size_t(6), size_t(7), size_t(64), size_t(100), size_t(8192)}) {
    how.buffer = buffer;
    auto r = run_chain({"stretch", GetParam().factor}, in, how);
    EXPECT_EQ(r.out.size(), whole.out.size()) << "buffer " << buffer;
    EXPECT_EQ(r.out, whole.out) << "buffer " << buffer;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Buffers,
                         testing::Values(BufferCase{"2", 80 + 64 * 100}, BufferCase{"0.5", 80 + 160 * 40},
                                         BufferCase{"2", 8000}, BufferCase{"0.3", 8000},
                                         BufferCase{"3", 8000}));

} // namespace
