// remix, channels, oops, swap and divide through a real chain: the mixing
// matrix each builds, checked against the output, its precision and its
// share of the gain multiplier.
#include "chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

using namespace wyntest;

namespace {

using Matrix = std::vector<std::vector<std::pair<int, double>>>;

// The words select the effect and its arguments, the matrix says what they must produce. Precision
// is the output's: in the table it stays at the input's 16 bits where the gains are 0, 1 or -1,
// and rises to 32 once another gain comes in.
struct MixCase {
  char const *name;
  Words words;
  unsigned in_channels;
  Matrix matrix; // per output: (input index, gain)
  unsigned precision;
  // In the table this is 1 over the largest sum of absolute gains in one output, or 1 if that sum
  // is not above 1. The oops rows add 1 and |-1|, so 0.5 is expected; gains 1 and 0.5 give 1 /
  // 1.5.
  double multiplier; // the gain multiplier after the effect, from 1
};

// googletest prints parameters through this operator, so a failing row shows up by name instead of
// as raw bytes.
std::ostream &operator<<(std::ostream &os, MixCase const &c) { return os << c.name; }

// The mix computed here from the expected matrix.
Samples mix(Samples const &in, unsigned in_ch, Matrix const &m)
{
  Samples out;
  // Samples are interleaved, so the frame count is the sample count over the channels; an
  // incomplete last frame would be left out.
  for (size_t f = 0; f < in.size() / in_ch; ++f)
    for (auto const &row : m) {
      // An output without inputs keeps this 0, which is how the rows with {} expect silence.
      double x = 0;
      for (auto const &[i, g] : row) x += in[f * in_ch + i] * g;
      // The sum stays in double and is rounded once, halves away from zero. Nothing is clipped
      // here, so inputs and gains must keep the sum within the sample range.
      out.push_back(wyn_sample_t(std::round(x)));
    }
  return out;
}

// Pairs a mixing case with a buffer size, since the result must not depend on how the audio is cut
// up.
class Mix : public testing::TestWithParam<std::tuple<MixCase, size_t>> {};

TEST_P(Mix, MatrixPrecisionAndMultiplier)
{
  auto const &[c, buffer] = GetParam();
  Samples const input = ramp(40, c.in_channels, 1000003);
  // The chain gets the address of this variable and scales it, so it starts at 1 to show the
  // effect's own factor, and it has to outlive the run.
  double gain = 1;
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = c.in_channels;
  setup.buffer = buffer;
  setup.gain = &gain;
  ChainResult r = run_chain(c.words, input, setup);
  ASSERT_TRUE(r.ran());
  // Two of the three are there without the effect under test, as NoOpsAreNotAdded shows, so 3
  // proves that this one was really added.
  ASSERT_EQ(r.effects, 3u);
  EXPECT_EQ(r.signal.channels, c.matrix.size());
  // The length counts samples over all channels: 40 frames mixed to 2 outputs make 80.
  EXPECT_EQ(r.signal.total_samples, 40 * c.matrix.size());
  EXPECT_EQ(r.signal.precision_bits, c.precision);
  EXPECT_NEAR(gain, c.multiplier, 1e-12);
  // The comparison is exact, so the effect has to round the way mix() does; a difference of one
  // unit fails.
  EXPECT_EQ(r.out, mix(input, c.in_channels, c.matrix));
  EXPECT_EQ(r.flow, 0);
}

// Defined ahead of the table because objects at namespace scope in one file are initialised in
// order of definition.
double const third = 1.0 / 3, root_half = 1 / std::sqrt(2.0);

// Channels in the words count from 1, indices in the matrix from 0, and channel 0 means silence.
// Plain lists are averaged, so "1,2" gives 0.5 each. One volume letter turns that off for its
// output: in "1,2v0.5" channel 1 keeps gain 1, while -a in "1,2v2" still gives it 0.5. "1p-6" is
// in dB, 10^(-6/20) or about 0.501. For channels, input i feeds output i modulo the count: 5 to 2
// collects 0, 2, 4 and 1, 3. An odd last channel is not swapped.
std::vector<MixCase> const mix_cases = {
    {"silent_and_copy", {"remix", "0", "1"}, 1, {{}, {{0, 1}}}, 16, 1},
    {"empty_word_is_silent", {"remix", "", "1"}, 2, {{}, {{0, 1}}}, 16, 1},
    {"average_pair", {"remix", "1,2"}, 2, {{{0, 0.5}, {1, 0.5}}}, 32, 1},
    {"keep_gains", {"remix", "-m", "1,2"}, 2, {{{0, 1}, {1, 1}}}, 16, 0.5},
    {"root_scaling", {"remix", "-p", "1,2"}, 2, {{{0, root_half}, {1, root_half}}}, 32, root_half},
    {"reversed_range", {"remix", "3-1"}, 3, {{{0, third}, {1, third}, {2, third}}}, 32, 1},
    {"open_range", {"remix", "2-"}, 4, {{{1, third}, {2, third}, {3, third}}}, 32, 1},
    {"range_from_one", {"remix", "-2"}, 2, {{{0, 0.5}, {1, 0.5}}}, 32, 1},
    {"volume_letter", {"remix", "1,2v0.5"}, 2, {{{0, 1}, {1, 0.5}}}, 32, 1 / 1.5},
    {"power_letter", {"remix", "1p-6"}, 2, {{{0, std::pow(10.0, -6.0 / 20)}}}, 32, 1},
    {"invert_letter", {"remix", "2i"}, 2, {{{1, -1}}}, 16, 1},
    {"range_with_volume", {"remix", "1-2v0.25,3"}, 3, {{{0, 0.25}, {1, 0.25}, {2, 1}}}, 32,
     1 / 1.5},
    {"average_fills_unset", {"remix", "-a", "1,2v2"}, 2, {{{0, 0.5}, {1, 2}}}, 32, 1 / 2.5},
    {"hexadecimal_channel", {"remix", "0x2,1,"}, 2, {{{1, 0.5}, {0, 0.5}}}, 32, 1},
    {"channels_to_one", {"channels", "1"}, 5,
     {{{0, 0.2}, {1, 0.2}, {2, 0.2}, {3, 0.2}, {4, 0.2}}}, 32, 1},
    {"channels_to_two", {"channels", "2"}, 5,
     {{{0, third}, {2, third}, {4, third}}, {{1, 0.5}, {3, 0.5}}}, 32, 1},
    {"channels_duplicate", {"channels", "4"}, 2, {{{0, 1}}, {{1, 1}}, {{0, 1}}, {{1, 1}}}, 16, 1},
    {"oops", {"oops"}, 2, {{{0, 1}, {1, -1}}, {{0, 1}, {1, -1}}}, 16, 0.5},
    {"swap_odd", {"swap"}, 3, {{{1, 1}}, {{0, 1}}, {{2, 1}}}, 16, 1},
    {"swap_even", {"swap"}, 4, {{{1, 1}}, {{0, 1}}, {{3, 1}}, {{2, 1}}}, 16, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, Mix,
                         testing::Combine(testing::ValuesIn(mix_cases),
                                          testing::ValuesIn(buffer_sizes())));

struct RefusalCase {
  Words words;
  unsigned in_channels;
  // Tells words that cannot be parsed from words that are well formed but do not fit the input.
  // The channel count is read only in the second case.
  bool at_options; // else at start
  char const *message;
};

class Refused : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, WithMessage)
{
  RefusalCase const &c = GetParam();
  MessageCapture cap;
  // Parsing needs no signal, so these rows stop at the option call. The others need a chain,
  // because the channel count becomes known only when the effect is added.
  if (c.at_options) {
    EXPECT_EQ(options_result(c.words), WYN_FAILURE);
  } else {
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.channels = c.in_channels;
    ChainResult r = run_chain(c.words, ramp(4, c.in_channels), setup);
    EXPECT_FALSE(r.ran());
    EXPECT_EQ(r.add, WYN_FAILURE);
  }
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

char const remix_usage[] = "usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>";

// A 0 is accepted alone but not in a list or as a range end. "3-" and "1-2000000000" are valid
// text and fail only against an input of 2 channels.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(RefusalCase{{"remix"}, 2, true, "must specify at least one output channel"},
                    RefusalCase{{"remix", "-m", "-p"}, 2, true,
                                "must specify at least one output channel"},
                    RefusalCase{{"remix", "0,1"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "1,0"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "1x"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "1-0"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "1--2"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "1v0.5x"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "-a", "-m", "1"}, 2, true, remix_usage},
                    RefusalCase{{"remix", "3-"}, 2, false, "too few input channels"},
                    RefusalCase{{"remix", "1", "4"}, 3, false, "too few input channels"},
                    RefusalCase{{"remix", "1-2000000000"}, 2, false, "too few input channels"},
                    RefusalCase{{"channels", "0"}, 2, true, "usage: number"},
                    RefusalCase{{"channels", "2x"}, 2, true, "usage: number"},
                    RefusalCase{{"channels", "1", "2"}, 2, true, "usage: number"},
                    RefusalCase{{"oops", "1"}, 2, true, "this effect takes no parameters"},
                    RefusalCase{{"swap", "1"}, 2, true, "this effect takes no parameters"}));

TEST(Channels, NoOpsAreNotAdded)
{
  // Two channels to two, and swapping a single channel, leave the audio as it is.
  for (auto const &[words, channels] :
       std::vector<std::pair<Words, unsigned>>{{{"channels", "2"}, 2}, {{"swap"}, 1}}) {
    MessageCapture cap;
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.channels = channels;
    ChainResult r = run_chain(words, ramp(4, channels), setup);
    EXPECT_TRUE(r.ran()) << words[0];
    // One less than in the mixing test: the effect is left out, yet the run succeeds.
    EXPECT_EQ(r.effects, 2u) << words[0];
    EXPECT_TRUE(cap.contains("has no effect in this configuration"));
  }
}

TEST(Channels, WithoutACountTakesTheRequestedOutput)
{
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t in = wyn_signal_info_t{1000, 1, 16, 10, nullptr}, out = in;
  // The words name no count, so the 3 has to come from the requested output signal.
  out.channels = 3;
  wyn_effect_t *e = make_effect({"channels"});
  ASSERT_EQ(wyn_add_effect(chain, e, &in, &out), 0);
  // The chain is used after this, so it must not depend on the effect record passed in.
  std::free(e);
  // Adding an effect updates the input signal to what the next effect would receive: 1 channel
  // becomes 3 and the length grows from 10 to 30.
  EXPECT_EQ(in.channels, 3u);
  EXPECT_EQ(in.total_samples, 30u);
  wyn_delete_effects_chain(chain);
}

std::string gain_text(double g)
{
  char buf[64];
  // Seventeen significant digits bring a double back unchanged from text, so remix works with the
  // very gain computed here. 1.25 becomes "1v1.25".
  std::snprintf(buf, sizeof buf, "1v%.17g", g);
  return buf;
}

TEST(Remix, RoundsHalfAwayAndClipsAtTheEdges)
{
  // x * g lands just below, or at and beyond, the rounding edges of the range.
  struct Edge {
    wyn_sample_t x;
    double product;
    wyn_sample_t expected;
    uint64_t clips;
  };
  // 2147483647.4 rounds to the maximum and is no clip; 2147483647.6 rounds to one above it, so it
  // is held there and counted. The negative edge mirrors this. The gain is product over x, for
  // example 2.5 / 2 = 1.25, and 2 * 1.25 rounds to 3.
  for (Edge const &c : {Edge{INT32_MAX, 2147483647.4, INT32_MAX, 0},
                        Edge{INT32_MAX, 2147483647.6, INT32_MAX, 1},
                        Edge{INT32_MIN, -2147483648.4, INT32_MIN, 0},
                        Edge{INT32_MIN, -2147483648.6, INT32_MIN, 1},
                        Edge{2, 2.5, 3, 0}, Edge{-2, -2.5, -3, 0}}) {
    MessageCapture cap;
    ChainResult r = run_chain(Words{"remix", gain_text(c.product / c.x)}, Samples{c.x},
                              {.rate = 1000, .precision = 16, .length = wyntest::input_length});
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0], c.expected) << c.product;
    EXPECT_EQ(r.clips, c.clips) << c.product;
  }
}

TEST(Divide, DividesByTheFirstChannelAndHoldsOverZeros)
{
  MessageCapture cap;
  wyn_sample_t const half = 1 << 30, quarter = 1 << 29;
  // Read as frames of two. The first has divisor 0 and no earlier quotient, so it gives 0. Then
  // quarter / half is 0.5, which is 2^30 at full scale 2^31, and the next zero divisor repeats it.
  // Half over INT32_MIN is -0.5. Finally 1 / 1 is full scale, one above the maximum, and makes the
  // single clip.
  Samples const in{0, 100, half, quarter, 0, 5, INT32_MIN, half, 1, 1};
  Samples const expected{0, 0, half, half, 0, half, INT32_MIN, -half, 1, INT32_MAX};
  // A buffer of 2 samples holds one frame, so the quotient kept for zero divisors must survive
  // from one call to the next.
  for (size_t buffer : {2, 8192}) {
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.channels = 2;
    setup.buffer = buffer;
    ChainResult r = run_chain(Words{"divide"}, in, setup);
    EXPECT_EQ(r.out, expected) << buffer;
    EXPECT_EQ(r.clips, 1u);
    EXPECT_EQ(r.signal.precision_bits, 32u);
  }
}

} // namespace
