// trim and pad through a real chain, over buffers that split the audio at
// many places, and trim's two host functions.
#include "chain.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace wyntest;

namespace {

// The largest size_t, which no real frame number here reaches, marks a piece of silence.
size_t const Z = ~size_t(0);

// A piece of the expected output: input frames [from, to), or (from = Z)
// `to` frames of silence.
struct Piece {
  size_t from, to;
};

// Piece bounds count frames, so they are multiplied by the channel count: {10, 30} in stereo
// copies samples 20 to 59. A piece must not reach past the input, or the iterators would.
Samples assemble(Samples const &input, unsigned channels, std::vector<Piece> const &pieces)
{
  Samples out;
  for (Piece const &p : pieces) {
    if (p.from == Z)
      out.insert(out.end(), p.to * channels, 0);
    else
      out.insert(out.end(), input.begin() + p.from * channels, input.begin() + p.to * channels);
  }
  return out;
}

uint64_t const unknown = WYN_LENGTH_UNKNOWN;

struct TimelineCase {
  char const *name;
  Words words;
  unsigned channels;
  size_t frames;
  bool known;
  uint64_t claimed_frames; // 0: the real length
  bool added;
  std::vector<Piece> pieces;
  uint64_t out_frames; // the announced output length in frames (unknown: unknown)
  char const *message; // expected among the messages, or nullptr
};

// GoogleTest prints parameters with this operator, so a failing case shows its name instead of raw
// bytes.
std::ostream &operator<<(std::ostream &os, TimelineCase const &c) { return os << c.name; }

class Timeline : public testing::TestWithParam<std::tuple<TimelineCase, size_t>> {};

// The rate is 100 Hz: 0.1 s is 10 frames.
TEST_P(Timeline, Output)
{
  auto const &[c, buffer] = GetParam();
  MessageCapture cap;
  Samples const input = ramp(c.frames, c.channels);
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 100;
  setup.channels = c.channels;
  // The chain's length counts samples over all channels, hence the multiplication. A claimed
  // length differs from what is fed in: 80 frames announced and 50 delivered make a position at
  // frame 60 look reachable until the audio runs out.
  setup.length = !c.known           ? WYN_LENGTH_UNKNOWN
                 : c.claimed_frames ? c.claimed_frames * c.channels
                                    : wyntest::input_length;
  setup.buffer = buffer;
  ChainResult r = run_chain(c.words, input, setup);
  if (c.message) {
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
  }
  if (!c.added) {
    // Refused, or declined as a no-op: either way nothing runs in between.
    if (r.ran()) {
      // Two effects are the source and the sink alone; an effect that is really added makes it
      // three.
      EXPECT_EQ(r.effects, 2u);
      EXPECT_EQ(r.out, input);
    }
    return;
  }
  ASSERT_TRUE(r.ran());
  EXPECT_EQ(r.effects, 3u);
  EXPECT_EQ(r.out, assemble(input, c.channels, c.pieces));
  // unknown is a marker, not a count, so it must not be multiplied by the channels.
  EXPECT_EQ(r.signal.total_samples,
            c.out_frames == unknown ? unknown : c.out_frames * c.channels);
}

// A plain position counts from the one before, = from the start and - from the end: 0.1 0.2 keeps
// frames 10 to 30, =0.1 =0.2 would stop at 20, and -0.1 of 50 starts at 40. Positions alternate
// between start and stop, so an odd number copies to the end. Equal neighbours make an empty
// range: =0.1 =0.1 =0.2 keeps only 20 onwards. In shorter_than_expected the announced 50 frames
// are 60 - 10, while 40 arrive.
std::vector<TimelineCase> const trim_cases = {
    {"pair_counts_second_from_first", {"trim", "0.1", "0.2"}, 1, 50, true, 0, true,
     {{10, 30}}, 20, nullptr},
    {"pair_stereo", {"trim", "0.1", "0.2"}, 2, 50, true, 0, true, {{10, 30}}, 20, nullptr},
    {"pair_beyond_end", {"trim", "0.1", "0.2"}, 1, 20, true, 0, true, {{10, 20}}, 10,
     "Last 1 position(s) not reached."},
    {"pair_unknown_length", {"trim", "0.1", "0.2"}, 2, 50, false, 0, true, {{10, 30}}, 20,
     nullptr},
    {"odd_copies_to_end", {"trim", "0.1"}, 2, 50, true, 0, true, {{10, 50}}, 40, nullptr},
    {"odd_unknown_length", {"trim", "0.1"}, 1, 50, false, 0, true, {{10, 50}}, unknown, nullptr},
    {"from_end", {"trim", "-0.1"}, 1, 50, true, 0, true, {{40, 50}}, 10, nullptr},
    {"absolute_pairs", {"trim", "=0.05", "=0.1", "=0.2", "=0.25"}, 1, 50, true, 0, true,
     {{5, 10}, {20, 25}}, 10, nullptr},
    {"equal_neighbours", {"trim", "=0.1", "=0.1", "=0.2"}, 1, 50, true, 0, true, {{20, 50}}, 30,
     nullptr},
    {"no_words", {"trim"}, 2, 50, true, 0, true, {}, 0, nullptr},
    {"start_beyond_end", {"trim", "=0.6"}, 1, 50, true, 0, true, {}, 0,
     "Start position is after expected end of audio."},
    {"end_beyond_end", {"trim", "=0.1", "=0.6"}, 1, 50, true, 0, true, {{10, 50}}, 40,
     "End position is after expected end of audio."},
    {"shorter_than_expected", {"trim", "=0.1", "=0.6"}, 1, 50, true, 80, true, {{10, 50}}, 50,
     "Last 1 position(s) not reached (audio shorter than expected)."},
    {"end_reached_exactly", {"trim", "=0.1", "=0.5"}, 1, 50, true, 0, true, {{10, 50}}, 40,
     nullptr},
    {"zero_is_no_op", {"trim", "0"}, 1, 50, true, 0, false, {}, 0,
     "has no effect in this configuration"},
    {"zero_to_end_unknown_is_no_op", {"trim", "0", "-0"}, 1, 50, false, 0, false, {}, 0,
     "removing `-0' position"},
    {"behind", {"trim", "=0.1", "=0.05"}, 1, 50, true, 0, false, {}, 0,
     "Position 1 is behind the following position."},
    {"from_end_unknown", {"trim", "0.1", "-0.1"}, 1, 50, false, 0, false, {}, 0,
     "Position 2 is relative to end of audio, but audio length is unknown"},
};

std::vector<TimelineCase> const pad_cases = {
    {"before", {"pad", "0.1"}, 1, 20, true, 0, true, {{Z, 10}, {0, 20}}, 30, nullptr},
    {"after", {"pad", "0", "0.2"}, 2, 20, true, 0, true, {{0, 20}, {Z, 20}}, 40, nullptr},
    {"inside_and_after", {"pad", "0.1@0.05", "0.02"}, 2, 20, true, 0, true,
     {{0, 5}, {Z, 10}, {5, 20}, {Z, 2}}, 32, nullptr},
    {"relative_to_previous", {"pad", "0.01@0.05", "0.01@+0.1"}, 1, 20, true, 0, true,
     {{0, 5}, {Z, 1}, {5, 15}, {Z, 1}, {15, 20}}, 22, nullptr},
    {"from_end", {"pad", "0.1@-0.05"}, 1, 20, true, 0, true, {{0, 15}, {Z, 10}, {15, 20}}, 30,
     nullptr},
    {"at_exact_end", {"pad", "0.1@0.2"}, 1, 20, true, 0, true, {{0, 20}, {Z, 10}}, 30, nullptr},
    {"unknown_length", {"pad", "0.1@0.05"}, 1, 20, false, 0, true, {{0, 5}, {Z, 10}, {5, 20}},
     unknown, nullptr},
    {"never_reached", {"pad", "0.1@1"}, 1, 20, false, 0, true, {{0, 20}}, unknown,
     "Input audio too short; pads not applied: 1"},
    {"after_end", {"pad", "0.1@1"}, 1, 20, true, 0, false, {}, 0,
     "pad position after end of audio"},
    {"not_increasing", {"pad", "0.1@0.05", "0.2@0.03"}, 1, 20, true, 0, false, {}, 0,
     "usage: {length[@position]}"},
    {"two_at_end", {"pad", "0.02", "0.03", "0.04"}, 1, 20, true, 0, false, {}, 0,
     "usage: {length[@position]}"},
    {"all_zero_is_no_op", {"pad", "0@0"}, 1, 20, true, 0, false, {}, 0,
     "has no effect in this configuration"},
    {"no_words_is_no_op", {"pad"}, 1, 20, true, 0, false, {}, 0,
     "has no effect in this configuration"},
};

// Each case runs with each buffer size, so the cuts fall at different places relative to the
// buffer edges.
INSTANTIATE_TEST_SUITE_P(Trim, Timeline,
                         testing::Combine(testing::ValuesIn(trim_cases),
                                          testing::ValuesIn(buffer_sizes())));
INSTANTIATE_TEST_SUITE_P(Pad, Timeline,
                         testing::Combine(testing::ValuesIn(pad_cases),
                                          testing::ValuesIn(buffer_sizes())));

struct OptionCase {
  Words words;
  char const *message;
};

class TimelineOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(TimelineOptions, Refused)
{
  MessageCapture cap;
  // Parsing alone has to fail here; no chain or sample rate is involved.
  EXPECT_EQ(options_result(GetParam().words), WYN_FAILURE);
  EXPECT_TRUE(cap.contains(GetParam().message)) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimelineOptions,
    testing::Values(OptionCase{{"trim", "x"}, "Error parsing position 1"},
                    OptionCase{{"trim", "1", "2x"}, "Error parsing position 2"},
                    OptionCase{{"trim", "1", "2x"}, "usage: {position}"},
                    OptionCase{{"pad", "1x"}, "usage: {length[@position]}"},
                    OptionCase{{"pad", "1@"}, "usage: {length[@position]}"},
                    OptionCase{{"pad", "1", "1@2y"}, "usage: {length[@position]}"}));

TEST(Trim, TrimFinishingEndsTheRunEarly)
{
  // Once no position is left while skipping, trim asks for no more input.
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.rate = 100;
  ChainResult r = run_chain(Words{"trim", "0.1", "0.1"}, ramp(1000, 1), setup);
  EXPECT_EQ(r.out.size(), 10u);
  // Frames 10 to 19 are kept out of 1000. WYN_FAILURE is how the run reports that it was ended
  // before the input was used up, not an error.
  EXPECT_EQ(r.flow, WYN_FAILURE);
}

TEST(Trim, HostSkipsTheStartBySeeking)
{
  BufferSize buffer(10);
  unsigned const channels = 2;
  Samples const full = ramp(200, channels);
  // What a host that sought its input to the start position would read.
  Samples const sought(full.begin() + 2 * 100, full.end());

  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  // The announced length is that of the full audio, not of the shortened input, so that trim's
  // positions refer to the whole.
  wyn_signal_info_t sig = wyn_signal_info_t{100, channels, 16, full.size(), nullptr};
  wyn_effect_t *src = wyn_create_effect(&wyntest::source_handler);
  *static_cast<wyntest::source_t *>(src->private_data) = {&sought, 0, 0, channels};
  ASSERT_EQ(add_effect(chain, src, &sig), 0);
  wyn_effect_t *trim = make_effect({"trim", "=1", "=1.5"});
  ASSERT_NE(trim, nullptr);
  EXPECT_EQ(wyn_trim_get_start(trim), 0u); // not started yet: positions not resolved
  wyn_signal_info_t out = sig;
  ASSERT_EQ(wyn_add_effect(chain, trim, &sig, &out), 0);
  // The start is in samples, not frames: 1 s * 100 Hz * 2 channels = 200.
  EXPECT_EQ(wyn_trim_get_start(trim), 200u);
  wyn_effect_t *in_chain = &chain->effects[1][0];
  EXPECT_EQ(wyn_trim_get_start(in_chain), 200u);
  // The host has already skipped those samples. If the start were kept, trim would drop another
  // 200 from what remains, so it is cleared on the chain's own copy and before the flow.
  wyn_trim_clear_start(in_chain);
  // Only the outer record is freed, not its private data, since the chain holds its own copy of
  // the effect and has yet to run it.
  std::free(trim);

  Samples got;
  wyn_effect_t *sink = wyn_create_effect(&wyntest::sink_handler);
  *static_cast<Samples **>(sink->private_data) = &got;
  ASSERT_EQ(add_effect(chain, sink, &sig), 0);
  wyn_flow_effects(chain, nullptr, nullptr);
  // These are frames 100 to 149: the end at 1.5 s still counts from the start of the full audio.
  EXPECT_EQ(got, Samples(full.begin() + 200, full.begin() + 300));

  // Other effects and no effect at all are refused quietly.
  EXPECT_EQ(wyn_trim_get_start(&chain->effects[0][0]), 0u);
  wyn_trim_clear_start(&chain->effects[0][0]);
  EXPECT_EQ(wyn_trim_get_start(nullptr), 0u);
  wyn_trim_clear_start(nullptr);
  wyn_delete_effects_chain(chain);
}

TEST(Trim, GetStartWithoutPositionsIsZero)
{
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t sig = wyn_signal_info_t{100, 2, 16, 400, nullptr}, out = sig;
  wyn_effect_t *trim = make_effect({"trim"});
  ASSERT_EQ(wyn_add_effect(chain, trim, &sig, &out), 0);
  // Without positions trim keeps nothing, so there is no start to seek to, and clearing it must be
  // accepted too.
  EXPECT_EQ(wyn_trim_get_start(trim), 0u);
  wyn_trim_clear_start(trim);
  std::free(trim);
  wyn_delete_effects_chain(chain);
}

} // namespace
