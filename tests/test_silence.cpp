// silence through a real chain: trimming at the start, stopping or resuming
// at later silence, -l, stereo judgement and the option errors.
#include "chain.h"

using wyntest::MessageCapture;

namespace {

constexpr wyn_sample_t loud = 1 << 30; // half scale

// Mono pieces: positive lengths are sound, negative ones silence.
std::vector<wyn_sample_t> pieces(std::vector<int> lengths)
{
  std::vector<wyn_sample_t> v;
  for (int n : lengths) v.insert(v.end(), size_t(n < 0 ? -n : n), n < 0 ? 0 : loud);
  return v;
}

std::vector<wyn_sample_t> slice(std::vector<wyn_sample_t> const &v, size_t from, size_t to)
{
  return {v.begin() + long(from), v.begin() + long(to)};
}

std::vector<wyn_sample_t> cat(std::vector<wyn_sample_t> a, std::vector<wyn_sample_t> const &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// At 1000 Hz the window is 20 samples: the first 19 zeros after sound still
// count as sound; the 20th is the first silent sample.
std::vector<wyn_sample_t> const speech = pieces({-100, 300, -600, 300, -100});
std::vector<wyn_sample_t> const pauses = pieces({300, -200, 300, -600, 100});
std::vector<wyn_sample_t> const late = pieces({-100, 50});

struct Case {
  std::vector<std::string> words;
  std::vector<wyn_sample_t> const *in;
  std::vector<wyn_sample_t> out;
};

class Silence : public testing::TestWithParam<Case> {};

TEST_P(Silence, Output)
{
  Case const &c = GetParam();
  for (size_t b : wyntest::buffer_sizes()) {
    wyntest::ChainResult r =
        wyntest::run_chain(c.words, *c.in, {.rate = 1000, .channels = 1, .buffer = b});
    ASSERT_TRUE(r.joined);
    EXPECT_EQ(r.signal.total_samples, WYN_LENGTH_UNKNOWN);
    ASSERT_EQ(r.out.size(), c.out.size()) << "buffer " << b;
    EXPECT_EQ(r.out, c.out) << "buffer " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Silence,
    testing::Values(
        // Leading silence is dropped; the output starts with the sound.
        Case{{"silence", "1", "5", "2%"}, &speech, slice(speech, 100, speech.size())},
        Case{{"silence", "1", "5", "-30d"}, &speech, slice(speech, 100, speech.size())},
        // A period needs its full length of sound: 400 samples never come.
        Case{{"silence", "1", "400", "2%"}, &speech, {}},
        // Two periods of 300 (with silence between) start the output with
        // the second, the first being discarded.
        Case{{"silence", "2", "300", "2%"}, &speech, slice(speech, 1000, speech.size())},
        // No start trimming; the audio ends at the first 0.5 s of silence,
        // the shorter pause stays.
        Case{{"silence", "0", "1", "0.5", "1%"}, &pauses, slice(pauses, 0, 819)},
        // Each 0.5 s pause ends copying and trimming starts again; the tail
        // hold of the last, shorter pause is played out at the end.
        Case{{"silence", "1", "5", "1%", "-1", "0.5", "1%"}, &speech,
             cat(slice(speech, 100, 419), slice(speech, 1000, 1400))},
        // Two silence periods of 0.1 s, counted across pauses: the first
        // pause's period stays in the output, the second pause ends it.
        Case{{"silence", "0", "2", "0.1", "1%"}, &pauses, slice(pauses, 0, 819)},
        Case{{"silence", "0", "3", "0.1", "1%"}, &pauses, slice(pauses, 0, 919)},
        // With -l silence is written as it comes, and held silence before and
        // after a short sound adds up: 181 + 319 samples end the audio.
        Case{{"silence", "-l", "0", "1", "0.5", "1%"}, &pauses, slice(pauses, 0, 1138)},
        // Sound found at the very end of the input is not lost, however
        // little output room each call has.
        Case{{"silence", "1", "50", "2%"}, &late, slice(late, 100, 150)},
        // A zero duration holds one frame.
        Case{{"silence", "1", "0", "2%"}, &speech, slice(speech, 100, speech.size())}));

TEST(Silence, StereoAnyChannelForSoundAllChannelsForStopping)
{
  // Left loud, right silent from the first frame.
  std::vector<wyn_sample_t> in;
  for (int f = 0; f < 100; ++f) {
    in.push_back(loud);
    in.push_back(0);
  }
  std::vector<wyn_sample_t> with_silence = cat(std::vector<wyn_sample_t>(40, 0), in);
  wyntest::ChainResult trim = wyntest::run_chain({"silence", "1", "1", "1%"}, with_silence,
                                                 {.rate = 1000, .channels = 2, .buffer = 6});
  EXPECT_EQ(trim.out, in);
  // Frame 0's right channel is silent while the left is not: a silent frame
  // for stopping.
  wyntest::ChainResult stop = wyntest::run_chain({"silence", "0", "1", "1", "1%"}, in,
                                                 {.rate = 1000, .channels = 2, .buffer = 6});
  EXPECT_TRUE(stop.out.empty());
  std::vector<wyn_sample_t> left(100, loud);
  EXPECT_EQ(
      wyntest::run_chain({"silence", "0", "1", "1", "1%"}, left, {.rate = 1000, .channels = 1}).out,
      left);
}

TEST(Silence, RatesBelowFiftyHertzKeepAOneFrameWindow)
{
  std::vector<wyn_sample_t> in = pieces({-5, 10, -20});
  wyntest::ChainResult r = wyntest::run_chain({"silence", "1", "2", "1%", "1", "3", "1%"}, in,
                                              {.rate = 20, .channels = 1});
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.out, slice(in, 5, 15));
}

struct OptionCase {
  std::vector<std::string> words;
  char const *message; // nullptr: accepted
  bool usage;          // the usage text follows
};

class SilenceOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(SilenceOptions, Parse)
{
  OptionCase const &c = GetParam();
  MessageCapture cap;
  int rc = wyntest::options_result(c.words);
  EXPECT_EQ(rc, c.message || c.usage ? WYN_FAILURE : 0);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  EXPECT_EQ(cap.contains("usage: [ -l ] above_periods"), c.usage);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilenceOptions,
    testing::Values(
        OptionCase{{"silence", "1", "5", "-3d"}, nullptr, false},
        OptionCase{{"silence", "-l", "1", "0.5", "2%", "1", "2.0", "3%", "extra"}, nullptr, false},
        OptionCase{{"silence", "1", "5", "2"}, nullptr, false},
        OptionCase{{"silence"}, nullptr, true}, OptionCase{{"silence", "-l"}, nullptr, true},
        OptionCase{{"silence", "x"}, nullptr, true},
        OptionCase{{"silence", "1", "5"}, nullptr, true},
        OptionCase{{"silence", "1", "5x", "2%"}, nullptr, true},
        OptionCase{{"silence", "1", "5", "%"}, nullptr, true},
        OptionCase{{"silence", "1", "5", "2%", "1", "5"}, nullptr, true},
        OptionCase{{"silence", "-1", "5", "1%"}, "Periods must not be negative", false},
        OptionCase{{"silence", "1", "5", "3d"}, "silence threshold should be less than 0.0 dB",
                   false},
        OptionCase{{"silence", "1", "5", "101%"},
                   "silence threshold should be between 0.0 and 100.0 %", false},
        OptionCase{{"silence", "1", "5", "3x"}, "Invalid unit specified", true},
        OptionCase{{"silence", "0", "1", "5", "3x"}, "Invalid unit specified", false},
        OptionCase{{"silence", "0", "1", "5", "2d"},
                   "silence threshold should be less than 0.0 dB", false},
        OptionCase{{"silence", "1", "5", "-infd"}, "silence threshold should be less than 0.0 dB",
                   false},
        OptionCase{{"silence", "1", "5", "nan%"},
                   "silence threshold should be between 0.0 and 100.0 %", false},
        OptionCase{{"silence", "0", "1", "5", "nand"},
                   "silence threshold should be less than 0.0 dB", false}));

// A hold that cannot be allocated is refused at start with the cap.
struct HoldCase {
  std::vector<std::string> words;
  unsigned channels;
  char const *message; // nullptr: accepted
};

class SilenceHold : public testing::TestWithParam<HoldCase> {};

TEST_P(SilenceHold, RefusedAtStart)
{
  HoldCase const &c = GetParam();
  MessageCapture cap;
  wyntest::ChainResult r =
      wyntest::run_chain(c.words, pieces({-10, 10}), {.rate = 1000, .channels = c.channels});
  EXPECT_EQ(r.joined, c.message == nullptr);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
    EXPECT_TRUE(cap.contains("usage: [ -l ] above_periods"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilenceHold,
    testing::Values(
        HoldCase{{"silence", "1", "100000000000", "1%"}, 1,
                 "`100000000000' would hold 100000000000 samples; at most 268435456 (1 GiB) can be held"},
        HoldCase{{"silence", "1", "5", "1%", "1", "200000000", "1%"}, 2,
                 "`200000000' would hold 400000000 samples"},
        HoldCase{{"silence", "1", "24:00:00", "1%"}, 4, "`24:00:00' would hold 345600000 samples"},
        HoldCase{{"silence", "1", "5", "1%", "-1", "1000", "1%"}, 2, nullptr}));

} // namespace
