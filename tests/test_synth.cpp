// synth and tremolo through a real chain: tones measured on the output,
// sweeps, noise and pluck, saturation, and the option grammar.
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

Samples silence(size_t samples) { return Samples(samples, 0); }

// Dividing by 2^31 maps INT32_MIN to exactly -1 and INT32_MAX to just under 1.
double full_scale(wyn_sample_t s) { return s / 2147483648.0; }

TEST(Synth, OneSecondSineIsFullScaleAt440)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  // The input is longer than the tone, 12000 samples against 8000, so the run can only end at 8000
  // if synth itself stops it.
  auto r = run_chain({"synth", "1", "sine", "440"}, silence(12000), how);
  ASSERT_EQ(r.add, 0);
  EXPECT_EQ(r.flow, WYN_FAILURE); // synth ended the run after its length
  ASSERT_EQ(r.out.size(), 8000u);
  EXPECT_EQ(r.signal.total_samples, 8000u);
  EXPECT_NEAR(wyntest::peak_frequency(r.out, 8000, 0, 8000), 440, 0.5);
  EXPECT_NEAR(wyntest::db(wyntest::amplitude_at(r.out, 440, 8000, 0, 8000)), 0, 0.1);
  EXPECT_EQ(r.clips, 0u);
  for (wyn_sample_t s : r.out) EXPECT_GT(s, INT32_MIN); // never at or past -full scale
}

TEST(Synth, NoWordsIsA440SineAsLongAsTheInput)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain({"synth"}, silence(3000), how);
  ASSERT_EQ(r.add, 0);
  ASSERT_EQ(r.out.size(), 3000u);
  // 3000 samples are 0.375 s, which holds exactly 165 cycles of 440 Hz, so the measuring window
  // cuts no cycle short.
  EXPECT_NEAR(wyntest::peak_frequency(r.out, 8000, 0, 3000), 440, 1);
  EXPECT_NEAR(wyntest::amplitude_at(r.out, 440, 8000, 0, 3000), 1, 1e-3);
}

TEST(Synth, ParsingTellsASourceHostTheChannelCount)
{
  // There is no chain here: the effect is created, given its words and freed by hand, so the
  // channel count has to come from parsing alone.
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect("synth"));
  char sine[] = "sine", square[] = "square", saw[] = "saw";
  char *words[] = {sine, square, saw};
  ASSERT_EQ(e->in_signal.channels, 0u);
  ASSERT_EQ(wyn_effect_options(e, 3, words), 0);
  EXPECT_EQ(e->in_signal.channels, 3u);
  // Release comes first, while the private data still exists, and the record goes last because it
  // holds the pointer to that data.
  e->handler.release(e);
  std::free(e->private_data);
  std::free(e);
}

// The instantaneous frequency from the intervals between rising zero
// crossings (interpolated), against 100 + 900 t.
TEST(Synth, LinearSweepRisesLinearly)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain({"synth", "1", "sine", "100:1000"}, silence(8000), how);
  ASSERT_EQ(r.out.size(), 8000u);
  std::vector<double> const at = wyntest::rising_crossings(r.out);
  int checked = 0;
  for (size_t k = 1; k < at.size(); ++k) {
    // On a linear sweep the mean frequency over an interval equals the frequency at its midpoint,
    // so each period is compared there. Crossings are in samples, hence the division by 8000. At
    // 0.5 s the expected value is 550 Hz, give or take 11.
    double const mid = (at[k] + at[k - 1]) / 2 / 8000;
    double const f = 8000 / (at[k] - at[k - 1]);
    EXPECT_NEAR(f, 100 + 900 * mid, 0.02 * (100 + 900 * mid)) << "at " << mid << " s";
    ++checked;
  }
  // The sweep averages 550 Hz over one second, so about 550 intervals are due. Without this check
  // an output with no crossings would pass, as the loop would compare nothing.
  EXPECT_GT(checked, 500);
}

// Sweeps that cannot run give the start frequency as a steady, clean tone:
// equal ends of an exponential sweep (a zero factor) and a length of "0"
// over input of unknown length (no frames to sweep over; the '-' sweep
// would overflow).
struct SteadyCase {
  Words words;
  bool length_known;
};

class DegenerateSweep : public testing::TestWithParam<SteadyCase> {};

TEST_P(DegenerateSweep, IsASteadyTone)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  how.length = GetParam().length_known ? wyntest::input_length : WYN_LENGTH_UNKNOWN;
  auto r = run_chain(GetParam().words, silence(8000), how);
  ASSERT_EQ(r.add, 0);
  // Both kinds of row come to 8000 samples: one second at 8000 Hz where a length is given, the
  // whole input where it is 0.
  ASSERT_EQ(r.out.size(), 8000u);
  EXPECT_EQ(r.clips, 0u);
  EXPECT_NEAR(wyntest::amplitude_at(r.out, 440, 8000, 0, 8000), 1, 1e-3);
  // The last 1000 samples, 55 cycles, are measured alone, so a tone that starts at 440 Hz and
  // drifts towards 880 fails here.
  EXPECT_NEAR(wyntest::amplitude_at(r.out, 440, 8000, 7000, 8000), 1, 1e-2);
}

// In the first two rows the ends are equal and the duration is real; in the other three the ends
// differ, so only the missing length can hold the tone at 440 Hz.
INSTANTIATE_TEST_SUITE_P(
    Table, DegenerateSweep,
    testing::Values(SteadyCase{{"synth", "1", "sine", "440/440"}, true},
                    SteadyCase{{"synth", "1", "sine", "440-440"}, true},
                    SteadyCase{{"synth", "0", "sine", "440-880"}, false},
                    SteadyCase{{"synth", "0", "sine", "440/880"}, false},
                    SteadyCase{{"synth", "0", "sine", "440:880"}, false}));

struct ShapeCase {
  Words words;
  double high_fraction; // of each cycle at +full scale
};

class Duty : public testing::TestWithParam<ShapeCase> {};

TEST_P(Duty, ShareOfTheCycleAtFullScale)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain(GetParam().words, silence(8000), how);
  ASSERT_EQ(r.out.size(), 8000u);
  size_t high = 0;
  // Only exact full scale counts, so the sloping parts of the trapezium stay out of the total.
  for (wyn_sample_t s : r.out) high += s == INT32_MAX;
  // A 25 % square should hold 20 of its 80 samples high, 2000 in all. One sample more or less in
  // each of the 100 cycles shifts the share by 100 / 8000, which is the tolerance.
  EXPECT_NEAR(double(high) / 8000, GetParam().high_fraction, 1.0 / 80); // one sample a cycle
}

// 100 Hz at 8000 Hz: 80 samples a cycle. The trapezium with p1 20 %
// defaults to p2 30 % and p3 50 %: full scale from 20 % to 30 %.
INSTANTIATE_TEST_SUITE_P(Table, Duty,
                         testing::Values(ShapeCase{{"synth", "square", "100", "0", "0", "25"}, 0.25},
                                         ShapeCase{{"synth", "square", "100"}, 0.5},
                                         ShapeCase{{"synth", "trapezium", "100", "0", "0", "20"}, 0.1}));

TEST(Synth, SpecificationsRepeatOverTheChannels)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  how.channels = 4;
  auto r = run_chain({"synth", "sine", "300", "sine", "700"}, silence(4 * 4000), how);
  ASSERT_EQ(r.out.size(), 4u * 4000);
  // With two specifications for four channels, 0 and 2 get the first, 300 Hz, and 1 and 3 the
  // second, 700 Hz.
  for (unsigned c = 0; c < 4; ++c) {
    double const want = c % 2 ? 700 : 300;
    EXPECT_NEAR(wyntest::peak_frequency(r.out, 8000, 0, 4000, 4, c), want, 1) << "channel " << c;
  }
}

TEST(Synth, LengthInSamplesEndsTheRunThere)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain({"synth", "100s", "sine"}, silence(5000), how);
  EXPECT_EQ(r.flow, WYN_FAILURE);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.signal.total_samples, 100u);
}

TEST(Synth, HeadroomFlagDropsTheGainMultiplier)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  auto r = run_chain({"synth", "-n", "sine"}, silence(100), how);
  EXPECT_EQ(r.signal.gain_multiplier, nullptr);
  r = run_chain({"synth", "sine"}, silence(100), how);
  EXPECT_NE(r.signal.gain_multiplier, nullptr);
}

TEST(Synth, KeySelectsJustIntonation)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  // E5 in the key of A is the just fifth above A4: 660 Hz (659.26 tempered).
  auto r = run_chain({"synth", "-j", "A", "sine", "E5"}, silence(8000), how);
  ASSERT_EQ(r.out.size(), 8000u);
  // The just fifth is 440 * 3 / 2 = 660. The two tunings lie 0.74 Hz apart, so with a tolerance of
  // 0.2 neither can pass for the other.
  EXPECT_NEAR(wyntest::peak_frequency(r.out, 8000, 0, 8000), 660, 0.2);
  r = run_chain({"synth", "sine", "E5"}, silence(8000), how);
  EXPECT_NEAR(wyntest::peak_frequency(r.out, 8000, 0, 8000), 659.26, 0.2);
}

// fmod of -2^31 by -1 is +2^31, one past full scale: it saturates and counts.
TEST(Synth, ModulationPastFullScaleSaturates)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  // An offset of -100 has to leave the generated signal at -1 throughout, with nothing left of the
  // sine's swing; otherwise some of the 1000 samples would fall short of full scale.
  auto r = run_chain({"synth", "sine", "fmod", "440", "-100"}, Samples(1000, INT32_MIN), how);
  ASSERT_EQ(r.out.size(), 1000u);
  for (wyn_sample_t s : r.out) ASSERT_EQ(s, INT32_MAX);
  EXPECT_EQ(r.clips, 1000u);
}

// An effect after synth that raises the offered gain multiplier to 2.
int raise_gain_start(wyn_effect_t *effp)
{
  // The write goes through the pointer so that the effect offering the multiplier sees it; a new
  // pointer would change only this effect's own signal record.
  if (effp->in_signal.gain_multiplier) *effp->in_signal.gain_multiplier = 2;
  return 0;
}

// Start is the only callback supplied. The test below still expects all 8000 samples at the sink,
// so it relies on the chain passing audio through an effect that has no flow function.
wyn_effect_handler_t const raise_gain = {"raise_gain", nullptr, WYN_EFFECT_MULTI_CHANNEL,
                                         nullptr,      raise_gain_start, nullptr,
                                         nullptr,      nullptr, nullptr, 0};

TEST(Synth, RaisedMultiplierSaturates)
{
  wyntest::BufferSize size(8192);
  // run_chain builds its effect from words, and raise_gain exists only as the handler above, so
  // this chain is put together by hand: source, synth, raise_gain, sink.
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  Samples input = silence(8000), out;
  wyn_signal_info_t sig = {8000, 1, 32, input.size(), nullptr};
  wyn_effect_t *src = wyn_create_effect(&wyntest::source_handler);
  *static_cast<wyntest::source_t *>(src->private_data) = {&input, 0, 0, 1};
  ASSERT_EQ(wyntest::add_effect(chain, src, &sig), 0);
  wyn_effect_t *synth = wyntest::make_effect({"synth", "sine", "440"});
  ASSERT_NE(synth, nullptr);
  ASSERT_EQ(wyntest::add_effect(chain, synth, &sig), 0);
  ASSERT_EQ(wyntest::add_effect(chain, wyn_create_effect(&raise_gain), &sig), 0);
  wyn_effect_t *sink = wyn_create_effect(&wyntest::sink_handler);
  *static_cast<Samples **>(sink->private_data) = &out;
  ASSERT_EQ(wyntest::add_effect(chain, sink, &sig), 0);
  wyn_flow_effects(chain, nullptr, nullptr);
  // The counter lives in the chain, so it is read before the chain is deleted. Index 1 is synth,
  // behind the source at 0. The assertions on the result wait until after the deletion, since a
  // failing ASSERT returns from the test at once.
  uint64_t const clips = chain->effects[1][0].clip_count;
  wyn_delete_effects_chain(chain);
  ASSERT_EQ(out.size(), 8000u);
  EXPECT_GT(clips, 4000u); // half of each cycle is beyond full scale at gain 2
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), INT32_MAX);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), INT32_MIN);
}

TEST(Synth, NoiseStaysWithinFullScale)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  for (char const *type : {"whitenoise", "tpdfnoise", "pinknoise", "brownnoise"}) {
    auto r = run_chain({"synth", type}, silence(20000), how);
    ASSERT_EQ(r.out.size(), 20000u) << type;
    double sum = 0;
    for (wyn_sample_t s : r.out) sum += full_scale(s) * full_scale(s);
    // A mean square of 1e-4 is an RMS level of 0.01, or 40 dB below full scale.
    EXPECT_GT(sum / 20000, 1e-4) << type; // not silent
  }
}

// A pluck with phase 0 draws its excitation from its own generator: the same
// on every run whatever the shared random state; any other phase draws from
// the shared state.
TEST(Synth, PluckRepeatsExactly)
{
  ChainSetup how = known_44k;
  how.rate = 44100;
  // The random state is shared, so it is saved here and put back before the first assertion, which
  // might otherwise end the test with it changed.
  int32_t const saved = wyn_get_globals()->random_state;
  wyn_get_globals()->random_state = 1;
  auto a = run_chain({"synth", "pluck", "440"}, silence(20000), how);
  wyn_get_globals()->random_state = 12345;
  auto b = run_chain({"synth", "pluck", "440"}, silence(20000), how);
  auto c = run_chain({"synth", "pluck", "440", "0", "10"}, silence(20000), how);
  wyn_get_globals()->random_state = saved;
  ASSERT_EQ(a.out.size(), 20000u);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
  EXPECT_NEAR(wyntest::peak_frequency(a.out, 44100, 0, 8192), 440, 440 * 0.01);
  EXPECT_EQ(a.clips, 0u);
}

TEST(Synth, PluckNeedsItsRates)
{
  ChainSetup how = known_44k;
  // One rate lies below the accepted range and one above it. The refusal comes at start rather
  // than at parsing, because the words alone do not tell the rate.
  for (double rate : {22050.0, 96000.0}) {
    how.rate = rate;
    wyntest::expect_start_refused({"synth", "pluck", "440"}, silence(100), how,
                                  "sample rate for pluck must be 44100-48000; use `rate' to resample");
  }
}

class Refused : public testing::TestWithParam<wyntest::OptionCase>
{
};
TEST_P(Refused, WithTheMessage) { wyntest::expect_refused(GetParam()); }

// The sweep rows for noise and pluck give a duration, so they fail on the type and not on the
// missing length. An exponential sweep multiplies by a constant factor, and no factor leads from 0
// to 100. The nan rows matter because nan compares false with any bound, so a check for "below the
// minimum or above the maximum" would accept it.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    testing::Values(
        wyntest::OptionCase{{"synth", "pluck", "5000"}, "invalid freq"},
        wyntest::OptionCase{{"synth", "pluck", "20"}, "invalid freq"},
        wyntest::OptionCase{{"synth", "sine", "inf"}, "invalid freq"},
        wyntest::OptionCase{{"synth", "1", "noise", "100:200"}, "can't sweep this type"},
        wyntest::OptionCase{{"synth", "1", "pluck", "100:200"}, "can't sweep this type"},
        wyntest::OptionCase{{"synth", "sine", "100:200"},
                            "duration must be given when using freq2"},
        wyntest::OptionCase{{"synth", "1", "sine", "100:nan"}, "invalid freq2"},
        wyntest::OptionCase{{"synth", "1", "sine", "100x"},
                            "frequency: invalid trailing character"},
        wyntest::OptionCase{{"synth", "1", "sine", "0/100"},
                            "invalid frequency for exponential sweep"},
        wyntest::OptionCase{{"synth", "foo"}, "no type given"},
        wyntest::OptionCase{{"synth", "sine", "440", "101"}, "parameter error"},
        wyntest::OptionCase{{"synth", "sine", "440", "0", "nan"}, "parameter error"},
        wyntest::OptionCase{{"synth", "1", "inf"}, "parameter error"},
        wyntest::OptionCase{{"synth", "sine", "440", "5x"}, "parameter error"},
        wyntest::OptionCase{{"synth", "1x", "sine"}, "usage: "},
        wyntest::OptionCase{{"tremolo"}, "usage: speed_Hz [depth_percent]"},
        wyntest::OptionCase{{"tremolo", "5", "40", "1"}, "usage: "},
        wyntest::OptionCase{{"tremolo", "inf"}, "usage: "},
        wyntest::OptionCase{{"tremolo", "-1"}, "usage: "},
        wyntest::OptionCase{{"tremolo", "5", "0"}, "usage: "},
        wyntest::OptionCase{{"tremolo", "5", "101"}, "usage: "},
        wyntest::OptionCase{{"tremolo", "5", "nan"}, "usage: "}));

// Tremolo 5 Hz at 40 % on DC at half scale: the gain follows
// 0.8 + 0.2 sin(2 pi (5 t + 0.25)), from 1 at the first sample down to 0.6.
TEST(Tremolo, EnvelopeOnDirectCurrent)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  // Half scale is 2^30, so rounding to a whole sample alters the gain by less than 1e-9, well
  // inside the 1e-8 allowed below.
  Samples const dc(8000, 1 << 30);
  auto r = run_chain({"tremolo", "5", "40"}, dc, how);
  ASSERT_EQ(r.out.size(), 8000u);
  EXPECT_EQ(r.out[0], dc[0]);
  double lo = 2, hi = 0;
  for (size_t i = 0; i < r.out.size(); ++i) {
    double const g = double(r.out[i]) / dc[i];
    // One cycle takes 1600 samples. At sample 0 the sine is at its peak and the gain is 1; at
    // sample 800 it has reached 0.75 of a turn, giving 0.8 - 0.2 = 0.6.
    double const want = 0.8 + 0.2 * std::sin(2 * M_PI * (5.0 * double(i) / 8000 + 0.25));
    ASSERT_NEAR(g, want, 1e-8) << "at " << i;
    lo = std::min(lo, g);
    hi = std::max(hi, g);
  }
  EXPECT_NEAR(lo, 0.6, 1e-6);
  EXPECT_NEAR(hi, 1.0, 1e-12);
  EXPECT_EQ(r.clips, 0u);
}

TEST(Tremolo, DefaultDepthIsForty)
{
  ChainSetup how = known_44k;
  how.rate = 8000;
  // 1600 samples cover one full 5 Hz cycle, so a different default depth would show up in the
  // comparison.
  Samples const dc(1600, 1 << 30);
  auto a = run_chain({"tremolo", "5"}, dc, how);
  auto b = run_chain({"tremolo", "5", "40"}, dc, how);
  EXPECT_EQ(a.out, b.out);
}

} // namespace
