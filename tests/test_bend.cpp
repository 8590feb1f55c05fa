// bend through a real chain: the delay, the glide measured on the output's
// spectrum, schedules with steps, the frame sizes start refuses, and the
// option grammar.
#include "chain.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// 44100 Hz, frame rate 25: frames of N = 2048, steps of 128, latency 1920.
// A frame's output leaves during the step after it: the output is the input
// delayed by N.
constexpr size_t frame = 2048;

// The peak frequency of 4096-frame windows every 2048 frames.
std::vector<std::pair<double, double>> peak_track(Samples const &x, double rate)
{
  std::vector<std::pair<double, double>> track; // (middle in seconds, Hz)
  for (size_t from = 0; from + 4096 <= x.size(); from += 2048)
    track.push_back({(double(from) + 2048) / rate, wyntest::peak_frequency(x, rate, from, from + 4096)});
  return track;
}

// The normalised correlation of out[i] with in[i - lag] over [from, to).
double correlation(Samples const &out, Samples const &in, size_t lag, size_t from, size_t to)
{
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = from; i < to; ++i) {
    double const a = out[i], b = in[i - lag];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  return xy / std::sqrt(xx * yy);
}

// On noise the delay has one place: the correlation peaks at a frame.
TEST(Bend, DelayIsOneFrame)
{
  Samples const in = wyntest::noise(2 * 44100, 1, 11, 1 << 28);
  auto r = run_chain({"bend", "1,1200,1"}, in, known_44k);
  ASSERT_EQ(r.out.size(), in.size());
  size_t best = 0;
  double best_value = -1;
  for (size_t lag = 0; lag <= 4000; lag += 1) {
    double const c = correlation(r.out, in, lag, 4096, 44100);
    if (c > best_value) best = lag, best_value = c;
  }
  EXPECT_EQ(best, frame);
  EXPECT_GT(best_value, 0.9);
}

// One octave up from 1 s to 2 s on 3 s of 440 Hz.
TEST(Bend, OctaveGlide)
{
  Samples const in = wyntest::sine(3 * 44100, 1, 440, 44100, 0.5);
  auto r = run_chain({"bend", "1,1200,1"}, in, known_44k);
  ASSERT_EQ(r.add, 0);
  ASSERT_EQ(r.out.size(), in.size());
  EXPECT_EQ(r.clips, 0u);

  // Before 1 s: the input delayed by a frame, silence in front (but for a
  // trace of the tone leaking from the windows' first frames, below -40 dB).
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(r.out[i], 0) << "at " << i;
  for (size_t i = 0; i < frame; ++i) ASSERT_LT(std::abs(r.out[i]), 1 << 24) << "at " << i;
  EXPECT_GT(correlation(r.out, in, frame, 4096, 44100), 0.99);
  // The spectrum's peak rises from 440 Hz to 880 Hz and never falls.
  auto const track = peak_track(r.out, 44100);
  double previous = 0;
  for (auto [t, f] : track) {
    if (t < 1) {
      EXPECT_NEAR(f, 440, 4.4) << "at " << t << " s";
    }
    if (t > 2.15) {
      EXPECT_NEAR(f, 880, 8.8) << "at " << t << " s";
    }
    EXPECT_GE(f, previous * 0.99) << "at " << t << " s"; // the window smears a glide
    previous = std::max(previous, f);
  }
}

// A bend of no width after another one is an instant step, completed in
// the same frame as the bend before it.
TEST(Bend, StepAfterAGlide)
{
  Samples const in = wyntest::sine(3 * 44100, 1, 440, 44100, 0.5);
  auto r = run_chain({"bend", "0.5,600,0.5", "0,600,0"}, in, known_44k);
  ASSERT_EQ(r.add, 0);
  ASSERT_EQ(r.out.size(), in.size());
  EXPECT_EQ(r.clips, 0u);
  EXPECT_NEAR(wyntest::peak_frequency(r.out, 44100, 2 * 44100, 3 * 44100), 880, 8.8);
}

// Only bends of no width: nothing to glide, no effect.
TEST(Bend, NoWidthAnywhereIsNoEffect)
{
  for (Words words : {Words{"bend"}, Words{"bend", "0.5,600,0", "0,600,0"}}) {
    MessageCapture cap;
    Samples const in = wyntest::sine(44100, 1, 440, 44100, 0.5);
    auto r = run_chain(words, in, known_44k);
    EXPECT_EQ(r.add, 0);
    EXPECT_TRUE(cap.contains("has no effect"));
    EXPECT_EQ(r.out, in);
  }
}

// Many octaves up or down stay finite: bins beyond half are dropped.
TEST(Bend, ExtremeShiftsStayFinite)
{
  Samples const in = wyntest::sine(16000, 1, 440, 8000, 0.5);
  ChainSetup how = known_44k;
  how.rate = 8000;
  for (Words words : {Words{"bend", "0,1e6,0.1", "0,1e6,0.1", "0,-1e7,0.1"}, Words{"bend", "0,-50000,1"}}) {
    auto r = run_chain(words, in, how);
    ASSERT_EQ(r.add, 0);
    EXPECT_EQ(r.out.size(), in.size());
  }
}

TEST(Bend, ShortInputWarns)
{
  MessageCapture cap;
  auto r = run_chain({"bend", "5,100,1"}, wyntest::sine(44100, 1, 440, 44100, 0.5), known_44k);
  ASSERT_EQ(r.add, 0);
  EXPECT_TRUE(cap.contains("Input audio too short; bends not applied: 1"));
}

struct FrameCase {
  Words words;
  double rate;
  char const *message; // nullptr: accepted
};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, RefusedWhenTheyDoNotFit)
{
  ChainSetup how = known_44k;
  how.rate = GetParam().rate;
  Samples const in(20000, 1 << 20);
  if (GetParam().message) {
    wyntest::expect_start_refused(GetParam().words, in, how, GetParam().message);
  } else {
    auto r = run_chain(GetParam().words, in, how);
    EXPECT_EQ(r.add, 0);
    EXPECT_EQ(r.out.size(), 20000u);
  }
}

// 1 kHz at frame rate 80 gives frames of 16 samples: too few for 32 steps.
// 192 kHz at frame rate 10 would need 16384.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(FrameCase{{"bend", "-f", "80", "-o", "32", "0,100,0.01"}, 1000, "cannot be over-sampled"},
                    FrameCase{{"bend", "-f", "80", "-o", "16", "0,100,0.01"}, 1000, nullptr},
                    FrameCase{{"bend", "-f", "10", "0,100,0.01"}, 192000, "above 8192 samples"},
                    FrameCase{{"bend", "-f", "20", "0,100,0.01"}, 192000, nullptr},
                    FrameCase{{"bend", "-f", "80", "0,100,0.01"}, 8000, nullptr},
                    FrameCase{{"bend", "=1,100,=0.5"}, 8000, "Bend 1 has negative width"},
                    FrameCase{{"bend", "0.1,100,0.1", "=0.15,100,0.1"}, 8000,
                              "Bend 2 overlaps with previous one"}));

class Refused : public testing::TestWithParam<wyntest::OptionCase>
{
};
TEST_P(Refused, WithTheMessage) { wyntest::expect_refused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(wyntest::OptionCase{{"bend", "1,0,1"}, "usage: "},
                    wyntest::OptionCase{{"bend", "1,1200"}, "usage: "},
                    wyntest::OptionCase{{"bend", "1,1200,1x"}, "usage: "},
                    wyntest::OptionCase{{"bend", "1,inf,1"}, "usage: "},
                    wyntest::OptionCase{{"bend", "1,nan,1"}, "usage: "},
                    wyntest::OptionCase{{"bend", "x,100,1"}, "usage: "},
                    wyntest::OptionCase{{"bend", "-f", "5", "1,100,1"},
                                        "parameter `p->frame_rate' must be between 10 and 80"},
                    wyntest::OptionCase{{"bend", "-f", "20x", "1,100,1"},
                                        "parameter `p->frame_rate' must be between 10 and 80"},
                    wyntest::OptionCase{{"bend", "-f", "nan", "1,100,1"},
                                        "parameter `p->frame_rate' must be between 10 and 80"},
                    wyntest::OptionCase{{"bend", "-o", "3", "1,100,1"},
                                        "parameter `p->ovsamp' must be between 4 and 32"},
                    wyntest::OptionCase{{"bend", "-o", "33", "1,100,1"},
                                        "parameter `p->ovsamp' must be between 4 and 32"},
                    wyntest::OptionCase{{"bend", "-x", "1,100,1"}, "unknown option `-x'"},
                    wyntest::OptionCase{{"bend", "-f"}, "usage: "}));

} // namespace
