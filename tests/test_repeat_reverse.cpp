// repeat and reverse through a real chain, their temporary files in the
// configured directory or anonymous, and refused temporary files.
#include "chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>

using namespace wyntest;

namespace {

uint64_t const unknown = WYN_LENGTH_UNKNOWN;

// Sets the temporary directory while alive.
class TempDirSetting {
public:
  // Keeps the caller's pointer, not a copy of the text, so the string must outlive this object.
  // The old value is read in the initialiser, before the body overwrites the global.
  explicit TempDirSetting(char const *dir) : saved_(wyn_get_globals()->temp_dir)
  {
    wyn_get_globals()->temp_dir = dir;
  }
  // Restoring here also covers a failed ASSERT, which returns from the test early and would
  // otherwise leave this directory set for later tests.
  ~TempDirSetting() { wyn_get_globals()->temp_dir = saved_; }

private:
  char const *saved_;
};

struct RepeatCase {
  char const *name;
  Words words;
  unsigned channels;
  size_t frames;
  bool known;
  size_t passes; // 0: not added
};

// Lets gtest print a failing case by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, RepeatCase const &c) { return os << c.name; }

class Repeat : public testing::TestWithParam<std::tuple<RepeatCase, size_t>> {};

TEST_P(Repeat, Passes)
{
  auto const &[c, buffer] = GetParam();
  MessageCapture cap;
  Samples const in = ramp(c.frames, c.channels);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = c.channels;
  setup.length = c.known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  setup.buffer = buffer;
  ChainResult r = run_chain(c.words, in, setup);
  ASSERT_TRUE(r.ran());
  // A count of 0 leaves repeat out of the chain, so the effect count and the message are checked
  // and the output is not.
  if (c.passes == 0) {
    EXPECT_EQ(r.effects, 2u);
    EXPECT_TRUE(cap.contains("has no effect in this configuration"));
    return;
  }
  Samples expected;
  // The count is of extra passes, so the input appears count + 1 times: "3" on 25 frames of 2
  // channels turns 50 samples into 200. total_samples counts samples over all channels, not
  // frames.
  for (size_t i = 0; i < c.passes; ++i) expected.insert(expected.end(), in.begin(), in.end());
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.signal.total_samples, c.known ? in.size() * c.passes : unknown);
  EXPECT_EQ(r.signal.precision_bits, 16u);
  EXPECT_EQ(r.flow, 0);
}

// The fraction of "2.7" is dropped, giving 2 extra passes and 3 x 9 = 27 samples.
INSTANTIATE_TEST_SUITE_P(
    Table, Repeat,
    testing::Combine(testing::Values(RepeatCase{"once_more", {"repeat"}, 1, 25, true, 2},
                                     RepeatCase{"three_more", {"repeat", "3"}, 2, 25, true, 4},
                                     RepeatCase{"truncated_count", {"repeat", "2.7"}, 1, 9, true, 3},
                                     RepeatCase{"unknown_length", {"repeat", "1"}, 3, 7, false, 2},
                                     RepeatCase{"zero_is_no_op", {"repeat", "0"}, 1, 5, true, 0}),
                     testing::ValuesIn(buffer_sizes())));

TEST(Repeat, OptionErrors)
{
  struct Case {
    Words words;
    char const *message;
  };
  // 4294967295 is one past the largest count taken, though the message rounds the limit. "3x"
  // starts as a number and gets the range message, while "x" and a surplus word get the usage.
  for (Case const &c :
       {Case{{"repeat", "4294967295"}, "parameter `num_repeats' must be between 0 and 4.29497e+09"},
        Case{{"repeat", "-1"}, "parameter `num_repeats' must be between 0 and 4.29497e+09"},
        Case{{"repeat", "3x"}, "parameter `num_repeats' must be between"},
        Case{{"repeat", "x"}, "usage: [count (1)]"},
        Case{{"repeat", "1", "2"}, "usage: [count (1)]"}}) {
    MessageCapture cap;
    EXPECT_EQ(options_result(c.words), WYN_FAILURE) << c.words[1];
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  EXPECT_EQ(options_result({"repeat", "4294967294"}), 0);
}

struct Budget {
  size_t steps;
};

// Returns 0 until the budget is spent: with 200 steps the 201st call returns 1. The counter then
// wraps, so the run has to end on that first nonzero answer.
int stop_after(wyn_bool_t, void *data)
{
  auto *b = static_cast<Budget *>(data);
  return b->steps-- == 0 ? 1 : 0;
}

TEST(Repeat, EndlessRunsUntilTheHostStops)
{
  Samples const in = ramp(5, 2);
  Budget budget{200};
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = 2;
  // One pass is 5 x 2 = 10 samples, so a buffer of 8 makes passes straddle buffer ends.
  setup.buffer = 8;
  setup.callback = stop_after;
  setup.client_data = &budget;
  ChainResult r = run_chain(Words{"repeat", "-"}, in, setup);
  EXPECT_EQ(r.signal.total_samples, unknown);
  EXPECT_EQ(r.flow, WYN_FAILURE);
  // More than 50 samples means five full passes and the start of another. The stop may fall inside
  // a pass, so samples are compared modulo the input length.
  ASSERT_GT(r.out.size(), 5 * in.size());
  for (size_t i = 0; i < r.out.size(); ++i) ASSERT_EQ(r.out[i], in[i % in.size()]) << i;
}

// An endless repeat of nothing has to finish as well, rather than loop without output.
TEST(RepeatReverse, EmptyInputEndsAtOnce)
{
  for (Words const &w : {Words{"repeat"}, Words{"repeat", "-"}, Words{"reverse"}}) {
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.channels = 2;
    ChainResult r = run_chain(w, Samples{}, setup);
    EXPECT_TRUE(r.out.empty()) << w.back();
    EXPECT_EQ(r.flow, 0) << w.back();
  }
}

class Reverse : public testing::TestWithParam<std::tuple<unsigned, size_t>> {};

TEST_P(Reverse, EachChannelBackwardsAndAligned)
{
  auto const [channels, buffer] = GetParam();
  Samples const in = ramp(37, channels);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = channels;
  setup.buffer = buffer;
  ChainResult r = run_chain(Words{"reverse"}, in, setup);
  Samples expected;
  // Frames run from last to first while channels keep their order: with 2 channels the first
  // expected samples are in[72] and in[73].
  for (size_t f = 37; f-- > 0;)
    for (unsigned c = 0; c < channels; ++c) expected.push_back(in[f * channels + c]);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.signal.total_samples, in.size());
  EXPECT_EQ(r.flow, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Reverse,
                         testing::Combine(testing::Values(1u, 2u, 3u),
                                          testing::Values(size_t(6), size_t(64), size_t(8192))));

TEST(RepeatReverse, TemporaryFilesInTheConfiguredDirectory)
{
  TempDir dir;
  TempDirSetting setting(dir.dir().c_str());
  Samples const in = ramp(20, 2);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = 2;
  setup.buffer = 16;
  EXPECT_EQ(run_chain(Words{"repeat", "2"}, in, setup).out.size(), 3 * in.size());
  EXPECT_EQ(run_chain(Words{"reverse"}, in, setup).out.size(), in.size());
  EXPECT_EQ(run_chain(Words{"gain", "-n"}, in, setup).out.size(), in.size());
}

TEST(RepeatReverse, RefusedTemporaryFileFailsTheStart)
{
  TempDir dir;
  // Nothing creates this path, so making a file below it fails with the ENOENT text. It is
  // declared before setting, which holds a pointer into it.
  std::string const missing = dir.path("missing");
  TempDirSetting setting(missing.c_str());
  for (Words const &w : {Words{"repeat"}, Words{"reverse"}, Words{"gain", "-e"}}) {
    MessageCapture cap;
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.channels = 2;
    ChainResult r = run_chain(w, ramp(4, 2), setup);
    EXPECT_FALSE(r.ran()) << w[0];
    EXPECT_TRUE(cap.contains("can't create temporary file: No such file or directory")) << w[0];
  }
}

} // namespace
