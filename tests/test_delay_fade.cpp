// delay and fade through a real chain, over buffers that split the audio at
// many places.
#include "chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <tuple>

using namespace wyntest;

namespace {

// Serves both as the length given to a chain that is not told how long its input is, and as the
// length expected back from it.
uint64_t const unknown = WYN_LENGTH_UNKNOWN;

// One row of the table: the command as typed, the input, and the result. With known false the
// chain is not told the input length, which positions counted from the end depend on. A null
// message means that no text is checked.
struct DelayCase {
  char const *name;
  Words words;
  unsigned channels;
  size_t frames;
  bool known;
  std::vector<size_t> delays; // per channel, in frames; empty: not added
  char const *message;
};

// Lets the test framework print a case by its name when it fails, instead of as raw bytes. It has
// to be in the namespace of the type to be found.
std::ostream &operator<<(std::ostream &os, DelayCase const &c) { return os << c.name; }

// Each case runs once with every buffer size, so a result that depends on where the audio is split
// shows up as a failure of some sizes only.
class Delay : public testing::TestWithParam<std::tuple<DelayCase, size_t>> {};

// The rate is 100 Hz: 0.1 s is 10 frames.
TEST_P(Delay, Output)
{
  auto const &[c, buffer] = GetParam();
  MessageCapture cap;
  Samples const in = ramp(c.frames, c.channels);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 100;
  setup.channels = c.channels;
  setup.length = c.known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  setup.buffer = buffer;
  ChainResult r = run_chain(c.words, in, setup);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  // Two outcomes are accepted when no delay is expected: the chain was refused and did not run, or
  // the delay was left out as a no-op and the chain ran with only two effects.
  if (c.delays.empty()) {
    if (r.ran()) {
      EXPECT_EQ(r.effects, 2u);
    }
    return;
  }
  ASSERT_TRUE(r.ran());
  // All channels end together, at the input length plus the longest delay. In first_only that is
  // 30 + 10 = 40 frames: channel 0 starts with 10 zeros and channel 1 ends with 10.
  size_t const longest = *std::max_element(c.delays.begin(), c.delays.end());
  size_t const frames = c.frames + longest;
  Samples expected;
  for (size_t t = 0; t < frames; ++t)
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      size_t const d = c.delays[ch];
      // t >= d has to be tested first. These are unsigned, so t - d would wrap to a huge number
      // for the frames before the channel starts.
      expected.push_back(t >= d && t - d < c.frames ? in[(t - d) * c.channels + ch] : 0);
    }
  EXPECT_EQ(r.out, expected);
  // Lengths count samples over all channels, so 40 stereo frames are announced as 80. An unknown
  // input length stays unknown, even though the delay itself is known.
  EXPECT_EQ(r.signal.total_samples, c.known ? frames * c.channels : unknown);
  EXPECT_EQ(r.signal.precision_bits, 16u);
}

// Positions are in seconds: 0.05 is 5 frames. A plus sign counts from the previous position, so
// 0.05 and +0.05 give 5 and 10, and a minus sign counts back from the end, so -0.1 of 30 frames
// gives 20. Channels without a position are not delayed, but more positions than channels are an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, Delay,
    testing::Combine(
        testing::Values(
            DelayCase{"each_channel", {"delay", "0.05", "0.1"}, 2, 30, true, {5, 10}, nullptr},
            DelayCase{"first_only", {"delay", "0.1"}, 2, 30, true, {10, 0}, nullptr},
            DelayCase{"longer_than_input", {"delay", "0.5"}, 2, 30, true, {50, 0}, nullptr},
            DelayCase{"relative_to_previous", {"delay", "0.05", "+0.05"}, 3, 30, true,
                      {5, 10, 0}, nullptr},
            DelayCase{"from_end", {"delay", "-0.1"}, 1, 30, true, {20}, nullptr},
            DelayCase{"unknown_length", {"delay", "0", "0.07"}, 2, 30, false, {0, 7}, nullptr},
            DelayCase{"from_end_unknown", {"delay", "-0.1"}, 1, 30, false, {},
                      "Position relative to end of audio specified, but audio length is unknown"},
            DelayCase{"too_many_words", {"delay", "1", "2", "3"}, 2, 30, true, {},
                      "too few input channels"},
            DelayCase{"zero_is_no_op", {"delay", "0", "0"}, 2, 30, true, {},
                      "has no effect in this configuration"}),
        testing::ValuesIn(buffer_sizes())));

TEST(Delay, LongDelayHoldsOnlyTheInput)
{
  // Twelve hours at 44.1 kHz would be gigabytes if the delay line were
  // allocated whole; only the drained zeros before the few samples are owed.
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 44100;
  setup.channels = 2;
  setup.length = wyntest::input_length;
  Samples const in = ramp(3, 2);
  // Ends the run early, as draining the whole delay would take about 1.9 billion frames. The
  // callback compares before it decrements, so 50 calls return 0 and the next returns 1 to stop.
  struct Count {
    size_t steps;
  } budget{50};
  setup.client_data = &budget;
  setup.callback = [](wyn_bool_t, void *d) { return static_cast<Count *>(d)->steps-- == 0 ? 1 : 0; };
  ChainResult r = run_chain(Words{"delay", "0", "44100"}, in, setup);
  ASSERT_TRUE(r.ran());
  ASSERT_FALSE(r.out.empty());
  // Channel 0 has no delay and passes its first sample at once, while channel 1 is still in its
  // silence.
  EXPECT_EQ(r.out[0], in[0]);
  EXPECT_EQ(r.out[1], 0);
}

// A delay line that cannot be held is refused at start, before any
// allocation could end the host.
struct HugeDelayCase {
  Words words;
  bool known;
  char const *message; // nullptr: accepted
};

class HugeDelay : public testing::TestWithParam<HugeDelayCase> {};

TEST_P(HugeDelay, RefusedAtStart)
{
  HugeDelayCase const &c = GetParam();
  MessageCapture cap;
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 44100;
  setup.channels = 2;
  setup.length = c.known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  // An accepted delay owes hours of zeros: a few buffers of them will do.
  size_t steps = 20;
  // The callback gets its counter through this pointer, as a lambda that captures cannot become a
  // plain function pointer. The counter must outlive run_chain.
  setup.client_data = &steps;
  setup.callback = [](wyn_bool_t, void *d) { return (*static_cast<size_t *>(d))-- == 0 ? 1 : 0; };
  ChainResult r = run_chain(c.words, ramp(30, 2), setup);
  if (c.message) {
    // The refusal has to say how much would be held and also show the usage text.
    EXPECT_FALSE(r.ran());
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
    EXPECT_TRUE(cap.contains("usage: {position}"));
  } else {
    EXPECT_TRUE(r.ran());
  }
}

// The limit applies to the sum over the channels. 3000 s and 3100 s at 44100 Hz are 132300000 and
// 136710000 samples: each fits, but together they make 269010000, above 268435456. Likewise one
// hour, 158760000 samples, is accepted for one channel and refused for two. In the last row the
// length is known, so no more than the 30 input frames need holding and even 100000 s passes.
INSTANTIATE_TEST_SUITE_P(
    Table, HugeDelay,
    testing::Values(
        HugeDelayCase{{"delay", "100000"}, false,
                      "`delay' would hold 4410000000 samples; at most 268435456 (1 GiB) can be held"},
        HugeDelayCase{{"delay", "3000", "3100"}, false, "at most 268435456 (1 GiB) can be held"},
        HugeDelayCase{{"delay", "1:00:00", "1:00:00"}, false, "(1 GiB) can be held"},
        HugeDelayCase{{"delay", "1:00:00"}, false, nullptr},
        HugeDelayCase{{"delay", "100000", "100000"}, true, nullptr}));

TEST(DelayOptions, BadPositionIsTheUsage)
{
  MessageCapture cap;
  // The first position is valid, so it is the second word that must be caught. This happens while
  // the options are parsed, with no chain run.
  EXPECT_EQ(options_result({"delay", "1", "x"}), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("usage: {position}"));
}

// The curves, written out here as the definition gives them.
double curve(double r, char type)
{
  r = std::clamp(r, 0.0, 1.0);
  switch (type) {
  case 'h': return (1 - std::cos(M_PI * r)) / 2;
  // This curve does not reach silence: at r = 0 it gives 0.1 to the power 5, or 0.00001, and
  // halfway about 0.003. The others start at 0, and all of them reach 1 at r = 1.
  case 'l': return std::pow(0.1, (1 - r) * 5);
  case 'p': return 1 - (1 - r) * (1 - r);
  case 'q': return std::sin(M_PI / 2 * r);
  default: return r;
  }
}

// Times are in frames. in_stop is the first frame after the fade-in, out_stop the first frame no
// longer in the output. Without has_stop there is no fade-out and the two out fields are not used.
// When added is false only the message matters.
struct FadeCase {
  char const *name;
  Words words;
  unsigned channels;
  size_t frames;
  bool known;
  bool added;
  char type;
  size_t in_stop;
  bool has_stop;
  size_t out_start, out_stop;
  char const *message;
};

std::ostream &operator<<(std::ostream &os, FadeCase const &c) { return os << c.name; }

class Fade : public testing::TestWithParam<std::tuple<FadeCase, size_t>> {};

TEST_P(Fade, Output)
{
  auto const &[c, buffer] = GetParam();
  MessageCapture cap;
  Samples const in = ramp(c.frames, c.channels, 100000);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 100;
  setup.channels = c.channels;
  setup.length = c.known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  setup.buffer = buffer;
  ChainResult r = run_chain(c.words, in, setup);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  // As with the delay, an error stops the chain from running, while a fade with nothing to do is
  // left out and leaves two effects.
  if (!c.added) {
    if (r.ran()) {
      EXPECT_EQ(r.effects, 2u);
    }
    return;
  }
  ASSERT_TRUE(r.ran());
  // A stop position sets the output length in both directions: in cut_at_stop 50 frames become 40,
  // and in padded_to_stop 25 frames become 40 with 15 frames of zeros.
  size_t const frames = c.has_stop ? c.out_stop : c.frames;
  Samples expected;
  for (size_t t = 0; t < frames; ++t)
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      // Comes before the gain because there is no input sample to read at these frames.
      if (t >= c.frames) {
        expected.push_back(0);
        continue;
      }
      double g = 1;
      // The first frame of a fade-in has r = 0, and full gain comes at in_stop itself. The
      // fade-out mirrors this: from 30 to 50, frame 30 still has r = 1 and frame 49, the last one,
      // has r = 1/20. An in_stop of 0 never enters the branch, so nothing is divided by zero.
      if (t < c.in_stop)
        g = curve(double(t) / double(c.in_stop), c.type);
      else if (c.has_stop && t >= c.out_start)
        g = curve(double(c.out_stop - t) / double(c.out_stop - c.out_start), c.type);
      expected.push_back(wyn_sample_t(in[t * c.channels + ch] * g));
    }
  // Products that are whole numbers in exact arithmetic may truncate to
  // either side under extended precision (the i386 build): allow one step.
  ASSERT_EQ(r.out.size(), expected.size());
  // The sizes were asserted equal just before, so indexing both by i stays in range.
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(r.out[i], expected[i], 1) << "sample " << i;
  // A stop position makes the output length known even when the input length is not. in.size()
  // already counts all channels, while out_stop is in frames and has to be multiplied.
  uint64_t const length = c.has_stop ? c.out_stop * c.channels : c.known ? in.size() : unknown;
  EXPECT_EQ(r.signal.total_samples, length);
}

// The type is 'l' if none is given, and a stop of 0 means the end of the audio. Without its own
// length the fade-out takes that of the fade-in: stop_from_end ends at 50 - 5 = 45 and starts at
// 35. A fade-out longer than the stop begins at frame 0. An overlap of one frame shortens the
// fade-in: 19 - 10 = 9, so it ends at 9 instead of 10. With a stop of 18 the fade-out starts at 8,
// two frames early, and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Fade,
    testing::Combine(
        testing::Values(
            FadeCase{"fade_in_only", {"fade", "0.03"}, 1, 20, true, true, 'l', 3, false, 0, 0,
                     nullptr},
            FadeCase{"in_and_out_to_end", {"fade", "h", "0.1", "0", "0.2"}, 2, 50, true, true,
                     'h', 10, true, 30, 50, nullptr},
            FadeCase{"cut_at_stop", {"fade", "q", "0.1", "0.4"}, 2, 50, true, true, 'q', 10,
                     true, 30, 40, nullptr},
            FadeCase{"padded_to_stop", {"fade", "q", "0.1", "0.4"}, 1, 25, true, true, 'q', 10,
                     true, 30, 40, "End time past end of audio. Padding with silence"},
            FadeCase{"stop_from_end", {"fade", "p", "0.1", "-0.05"}, 1, 50, true, true, 'p', 10,
                     true, 35, 45, nullptr},
            FadeCase{"unknown_length_fade_in", {"fade", "t", "0.05"}, 1, 20, false, true, 't', 5,
                     false, 0, 0, nullptr},
            FadeCase{"one_frame_overlap_absorbed", {"fade", "t", "0.1", "0.19", "0.1"}, 1, 30,
                     true, true, 't', 9, true, 9, 19, nullptr},
            FadeCase{"fade_out_longer_than_stop", {"fade", "t", "0", "0.1", "0.3"}, 1, 30, true,
                     true, 't', 0, true, 0, 10, nullptr},
            FadeCase{"fourth_word_ignored", {"fade", "0.02", "0", "0.03", "more"}, 1, 20, true,
                     true, 'l', 2, true, 17, 20, nullptr},
            FadeCase{"nothing_to_do", {"fade", "t", "0", "0", "0"}, 1, 20, true, false, 't', 0,
                     false, 0, 0, "has no effect in this configuration"},
            FadeCase{"end_unknown", {"fade", "t", "0", "0", "0"}, 1, 20, false, false, 't', 0,
                     false, 0, 0, "cannot fade out: audio length is neither known nor given"},
            FadeCase{"from_end_unknown", {"fade", "0.1", "-0.1"}, 1, 20, false, false, 'l', 0,
                     false, 0, 0, "audio length is unknown"},
            // A fade-out that starts at frame 0 overlaps any fade-in.
            FadeCase{"fade_out_from_start_overlaps", {"fade", "t", "0.1", "0.2", "0.2"}, 1, 30,
                     true, false, 't', 0, false, 0, 0, "fade-out overlaps fade-in"},
            FadeCase{"log_fade_out_from_start_overlaps", {"fade", "0.1", "0.2", "0.2"}, 1, 30,
                     true, false, 'l', 0, false, 0, 0, "fade-out overlaps fade-in"},
            FadeCase{"clamped_fade_out_overlaps", {"fade", "t", "0.05", "0.1", "0.3"}, 1, 30,
                     true, false, 't', 0, false, 0, 0, "fade-out overlaps fade-in"},
            FadeCase{"two_frame_overlap", {"fade", "t", "0.1", "0.18", "0.1"}, 1, 30, true, false,
                     't', 0, false, 0, 0, "fade-out overlaps fade-in"}),
        testing::ValuesIn(buffer_sizes())));

TEST(FadeOptions, RefusedWithTheUsage)
{
  // Covers a missing length, with and without a type, an unknown type, a bad word in each later
  // place, and too many words. The limit is on the total: five words after the name are refused,
  // although the table above accepts four with the last one ignored.
  for (Words const &w : {Words{"fade"}, Words{"fade", "q"}, Words{"fade", "x"},
                         Words{"fade", "1", "x"}, Words{"fade", "1", "2", "x"},
                         Words{"fade", "q", "1", "2", "3", "4"}}) {
    // A new capture for each command, so the usage text of an earlier one cannot satisfy the
    // check.
    MessageCapture cap;
    EXPECT_EQ(options_result(w), WYN_FAILURE) << w.size();
    EXPECT_TRUE(cap.contains("usage: [ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
                             "       Time is in hh:mm:ss.frac format."));
  }
}

} // namespace
