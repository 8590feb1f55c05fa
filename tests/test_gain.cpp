// gain, norm and vol through a real chain: options, one-pass levels, the
// measuring first pass, the shared gain multiplier along the chain, and vol's
// limiter.
#include "chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <tuple>

using namespace wyntest;

namespace {

// Word 0 is the effect's name and the rest its options. The message is only a fragment that some
// captured diagnostic has to contain, so a case can give just the start of a long usage text.
struct OptionCase {
  Words words;
  char const *message;
};

// Shows the first option, which tells the cases of one effect apart. For a lone name such as
// {"vol"}, 1 % 1 is 0 and the name itself is shown. The list must not be empty, since the modulo
// needs a size above 0.
std::ostream &operator<<(std::ostream &os, OptionCase const &c) { return os << c.words.at(1 % c.words.size()); }

class LevelOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(LevelOptions, Refused)
{
  // The capture has to exist before the options are parsed, or the refusal would be printed and
  // not recorded.
  MessageCapture cap;
  EXPECT_EQ(options_result(GetParam().words), WYN_FAILURE);
  EXPECT_TRUE(cap.contains(GetParam().message)) << GetParam().message;
}

char const vol_usage[] = "usage: GAIN [TYPE [LIMITERGAIN]]";
// Expected from norm as well as from gain: the table has norm refuse -1e400 with this same text.
char const gain_range[] = "parameter `fixed_gain' must be between -1000 and 1000";

// The expected text shows how far parsing got. "3x" starts with a number and so gets the range
// message, while "loud" has no number at all and gets the usage. For -8000 dB the factor is
// 10^(-8000/20) = 10^-400, smaller than any double above 0, so it would become 0. 1001 lies just
// outside the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelOptions,
    testing::Values(OptionCase{{"gain", "-l", "-h"}, "only one of -l, -h may be given"},
                    OptionCase{{"gain", "-lh"}, "only one of -l, -h may be given"},
                    OptionCase{{"gain", "-x"}, "invalid option `-x'"},
                    OptionCase{{"gain", "-nx"}, "usage: [-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n-e\t"},
                    OptionCase{{"gain", "-e", "-b"}, "only one of -e, -B, -b, -r may be given"},
                    OptionCase{{"gain", "-rB"}, "only one of -e, -B, -b, -r may be given"},
                    OptionCase{{"gain", "-n", "-r"}, "only one of -n, -r may be given"},
                    OptionCase{{"gain", "3x"}, gain_range},
                    OptionCase{{"gain", "3", "4"}, "usage: [-e|-b|-B|-r]"},
                    OptionCase{{"gain", "loud"}, "usage: [-e|-b|-B|-r]"},
                    OptionCase{{"norm", "1", "2"}, "usage: [level]"},
                    OptionCase{{"norm", "x"}, "usage: [level]"},
                    OptionCase{{"vol"}, vol_usage},
                    OptionCase{{"vol", "x"}, vol_usage},
                    OptionCase{{"vol", "2", "loudness"}, vol_usage},
                    OptionCase{{"vol", "2dBx"}, vol_usage},
                    OptionCase{{"vol", "2 dB x"}, vol_usage},
                    OptionCase{{"vol", "0.5", "amplitude", "0.05"}, vol_usage},
                    OptionCase{{"vol", "2", "amplitude", "1"}, vol_usage},
                    OptionCase{{"vol", "2", "amplitude", "0.05x"}, vol_usage},
                    // Gains that are not finite numbers are refused.
                    OptionCase{{"vol", "nan"}, vol_usage},
                    OptionCase{{"vol", "inf"}, vol_usage},
                    OptionCase{{"vol", "1e300", "dB"}, vol_usage},
                    OptionCase{{"gain", "nan"}, gain_range},
                    // Gains whose factor would be infinite or 0: every sample
                    // clipped, or with -n a first pass replayed for ever.
                    OptionCase{{"gain", "inf"}, gain_range},
                    OptionCase{{"gain", "1e400"}, gain_range},
                    OptionCase{{"gain", "-1e400"}, gain_range},
                    OptionCase{{"gain", "-n", "-8000"}, gain_range},
                    OptionCase{{"norm", "-1e400"}, gain_range},
                    OptionCase{{"gain", "1001"}, gain_range}));

// One input and what has to come out of a single effect. The expected precision is 16, the input's
// own, where the samples pass unchanged, and 32 where a factor was applied.
struct LevelCase {
  char const *name;
  Words words;
  Samples in;
  Samples out;
  unsigned precision;
  // Counts only samples cut off at the ends of the range. Samples bent by a limiter are not clips,
  // so the limiter cases expect 0 even at full scale.
  uint64_t clips;
};

std::ostream &operator<<(std::ostream &os, LevelCase const &c) { return os << c.name; }

// Pairs every level case with every buffer size. A buffer of 2 splits the longer inputs over
// several calls and 8192 takes each input whole; the output has to be the same.
class OnePass : public testing::TestWithParam<std::tuple<LevelCase, size_t>> {};

TEST_P(OnePass, Output)
{
  auto const &[c, buffer] = GetParam();
  MessageCapture cap;
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = buffer;
  ChainResult r = run_chain(c.words, c.in, setup);
  // The output, precision and clip count mean nothing if the chain did not run, so the test stops
  // here in that case.
  ASSERT_TRUE(r.ran());
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.signal.precision_bits, c.precision);
  EXPECT_EQ(r.clips, c.clips);
}

wyn_sample_t const max = INT32_MAX, min = INT32_MIN;

// gain rounds and vol truncates: 3 at -6 dB is 1.50356 and gives 2, but 3 at vol 0.5 is 1.5 and
// gives 1. 6.0206 dB is a hair over 2, so 1 << 29 becomes 1073741834.7, rounded to 1073741835. For
// a power, the factor is the square root, so 4 doubles. In vol_limiter, 2000000000 gives
// 2147483647 - 147483647 * 0.05 = 2140109464.65, cut to 2140109464.
std::vector<LevelCase> const one_pass_cases = {
    // 10^(-6/20) = 0.50119: 1000 -> 501.19, 3 -> 1.50356.
    {"minus_six_db", {"gain", "-6"}, {1000, -1000, 3, -3, 0}, {501, -501, 2, -2, 0}, 32, 0},
    {"minus_half_db_word", {"gain", "-.5"}, {1000000, -1000000}, {944061, -944061}, 32, 0},
    {"no_gain_keeps_precision", {"gain"}, {5, -5, max, min}, {5, -5, max, min}, 16, 0},
    {"whole_factor_keeps_precision", {"gain", "0"}, {7}, {7}, 16, 0},
    {"clips_and_counts", {"gain", "6.0206"}, {max, min, 1 << 29}, {max, min, 1073741835}, 32, 2},
    {"limiter_softens", {"gain", "-l", "6.0206"}, {max, 0, 1 << 20, -(1 << 20)},
     {max, 0, 2096129, -2096129}, 32, 0},
    {"vol_truncates", {"vol", "0.5"}, {3, -3, 1001}, {1, -1, 500}, 32, 0},
    {"vol_power", {"vol", "4", "power"}, {3, -3}, {6, -6}, 32, 0},
    {"vol_negative_power", {"vol", "-4", "p"}, {3, -3}, {-6, 6}, 32, 0},
    {"vol_db_word_joined", {"vol", "6.0206dB"}, {1000}, {2000}, 32, 0},
    {"vol_clips", {"vol", "3"}, {max, min, 10}, {max, min, 30}, 32, 2},
    {"vol_limiter", {"vol", "2", "amplitude", "0.05"}, {2000000000, -2000000000, 100},
     {2140109464, -2140109464, 200}, 32, 0},
    // A negative gain inverts limited peaks as it inverts everything else:
    // below the threshold (1.046e9) 9e8 gives -1.8e9, above it 1.2e9 gives
    // -(2147483647 - (2147483647 - 1.2e9) 0.05).
    {"vol_limiter_negative_gain", {"vol", "-2", "amplitude", "0.05"},
     {900000000, 1200000000, -1200000000, 100}, {-1800000000, -2100109464, 2100109464, -200}, 32, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, OnePass,
                         testing::Combine(testing::ValuesIn(one_pass_cases),
                                          testing::Values(size_t(2), size_t(8192))));

TEST(Vol, UnitGainsAreNoOps)
{
  // Each of these is a factor of exactly 1: 0 dB is 10^0, and the square root of a power of 1 is
  // 1. vol then drops out of the chain, which leaves 2 effects.
  for (Words const &w : {Words{"vol", "1"}, Words{"vol", "0", "dB"}, Words{"vol", "0dB"},
                         Words{"vol", "1", "power"}}) {
    // Made anew for each spelling, so that a message from an earlier round cannot satisfy the
    // check.
    MessageCapture cap;
    ChainResult r = run_chain(w, Samples{1, 2},
                              {.rate = 1000, .precision = 16, .length = wyntest::input_length});
    EXPECT_EQ(r.effects, 2u) << w[1];
    EXPECT_TRUE(cap.contains("has no effect in this configuration"));
  }
}

TEST(Vol, WarnsHowManyWereLimited)
{
  MessageCapture cap;
  // With a gain of 2 and a limiter gain of 0.05 the threshold is about 1.046e9. The two samples of
  // 2e9 in size lie beyond it, 5 and 7 do not: 2 of 4 is 50 percent. Only the report matters here,
  // so the result is dropped.
  run_chain(Words{"vol", "2", "amplitude", "0.05"}, Samples{2000000000, 5, -2000000000, 7},
            {.rate = 1000, .precision = 16, .length = wyntest::input_length});
  EXPECT_TRUE(cap.contains("limited 2 values (50 percent)."));
}

// A two-channel test signal: channel 0 peaks at a, channel 1 at b.
Samples two_channels(wyn_sample_t a, wyn_sample_t b, size_t frames)
{
  Samples s;
  for (size_t f = 0; f < frames; ++f) {
    // Both channels follow the same sine, so their ratio is a : b in every frame apart from
    // rounding. No whole f lands exactly on the top of the sine, so the peaks have to be set by
    // hand below.
    double const w = std::sin(0.1 * double(f));
    s.push_back(wyn_sample_t(std::lround(a * w)));
    s.push_back(wyn_sample_t(std::lround(b * w)));
  }
  // Frame 0 is sin(0) = 0 in both channels and can be overwritten without disturbing the wave.
  // This needs at least one frame.
  s[0] = a; // exact peaks
  s[1] = b;
  return s;
}

wyn_sample_t peak(Samples const &s, unsigned channels, unsigned c)
{
  wyn_sample_t p = 0;
  for (size_t i = c; i < s.size(); i += channels) p = std::max(p, wyn_sample_t(std::abs(double(s[i]))));
  return p;
}

double rms(Samples const &s, unsigned channels, unsigned c)
{
  double sum = 0;
  size_t n = 0;
  // The conversion comes before the multiplication because the square of a sample such as 1 << 26
  // does not fit in 32 bits. n counts the samples of channel c alone and must end above 0 for the
  // division.
  for (size_t i = c; i < s.size(); i += channels, ++n) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}

// The parameter is the buffer size. These options need the whole input measured before the first
// sample can be scaled, so buffers of 2 and 5 make the effect store the input and replay it in
// pieces. 5 also does not hold a whole number of two-channel frames.
class TwoPass : public testing::TestWithParam<size_t> {};

TEST_P(TwoPass, NormaliseToALevelBelowFullScale)
{
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = GetParam();
  for (Words const &w : {Words{"gain", "-n", "-3"}, Words{"norm", "-3"}}) {
    ChainResult r = run_chain(w, Samples{1000, -500, 20, 0}, setup);
    // The input's peak is 1000, so this is full scale over the peak, times 10^(-3/20) = 0.708:
    // about 1520302. The peak comes out near 1.52e9, and gain -n -3 and norm -3 have to agree on
    // it exactly.
    double const m = 2147483647.0 / 1000 * std::pow(10.0, -3.0 / 20);
    EXPECT_EQ(r.out, (Samples{wyn_sample_t(std::lround(1000 * m)), wyn_sample_t(std::lround(-500 * m)),
                              wyn_sample_t(std::lround(20 * m)), 0}))
        << w[0];
    EXPECT_EQ(r.signal.precision_bits, 32u);
  }
}

TEST_P(TwoPass, NormaliseSilenceStaysSilent)
{
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = GetParam();
  // The peak is 0, so there is no finite factor that would bring it to full scale; the zeros have
  // to pass unchanged.
  ChainResult r = run_chain(Words{"gain", "-n"}, Samples(50, 0), setup);
  EXPECT_EQ(r.out, Samples(50, 0));
  EXPECT_EQ(r.clips, 0u);
}

TEST_P(TwoPass, EqualiseRaisesQuieterChannels)
{
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = GetParam();
  setup.channels = 2;
  // The peaks are 2^28 and 2^26, so the quieter channel needs a factor of exactly 4 and the
  // results can be compared without a tolerance. The louder channel must stay as it was.
  Samples const in = two_channels(1 << 28, 1 << 26, 100);
  ChainResult r = run_chain(Words{"gain", "-e"}, in, setup);
  ASSERT_EQ(r.out.size(), in.size());
  for (size_t i = 0; i < in.size(); i += 2) {
    EXPECT_EQ(r.out[i], in[i]);
    EXPECT_EQ(r.out[i + 1], in[i + 1] * 4);
  }
}

TEST_P(TwoPass, BalanceMatchesRms)
{
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = GetParam();
  setup.channels = 2;
  Samples const in = two_channels(1 << 26, 1 << 24, 200);
  ChainResult r = run_chain(Words{"gain", "-B"}, in, setup);
  ASSERT_EQ(r.out.size(), in.size());
  // Both outputs are measured against channel 0 of the input, so the test also fails if the louder
  // channel moves. The tolerance of 1 allows for rounding each sample.
  EXPECT_NEAR(rms(r.out, 2, 0), rms(in, 2, 0), 1);
  EXPECT_NEAR(rms(r.out, 2, 1), rms(in, 2, 0), 1);
}

TEST_P(TwoPass, BalanceWithClipProtectionKeepsPeaksInRange)
{
  // Channel 1 is one spike: raising its RMS to channel 0's would clip it.
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.buffer = GetParam();
  setup.channels = 2;
  // Channel 0 has an RMS of 2^30. The single 2^28 among 64 frames gives channel 1 an RMS of 2^28 /
  // 8 = 2^25, so matching would take a factor of 32 and put the spike at 2^33. Full scale allows a
  // factor of about 8, so both channels have to meet near 2^28, with channel 0 turned down.
  Samples in;
  for (int f = 0; f < 64; ++f) {
    in.push_back(1 << 30);
    in.push_back(f == 10 ? 1 << 28 : 0);
  }
  ChainResult r = run_chain(Words{"gain", "-b"}, in, setup);
  ASSERT_EQ(r.out.size(), in.size());
  EXPECT_EQ(r.clips, 0u);
  EXPECT_NEAR(rms(r.out, 2, 0), rms(r.out, 2, 1), 2);
  // The spike has to end right at full scale: protection may lower the level only as far as it
  // must.
  EXPECT_GT(peak(r.out, 2, 1), INT32_MAX - 2);
}

INSTANTIATE_TEST_SUITE_P(Buffers, TwoPass, testing::Values(size_t(2), size_t(5), size_t(8192)));

TEST(Gain, ReclaimNeedsHeadroomReserved)
{
  // Two ways of having nothing to reclaim: no shared multiplier at all, and one still at 1. The
  // loop owns the allocated value and frees it once the run is over; deleting the null pointer
  // does nothing.
  for (double *m : {static_cast<double *>(nullptr), new double(1)}) {
    MessageCapture cap;
    ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
    setup.gain = m;
    ChainResult r = run_chain(Words{"gain", "-r"}, Samples{1, 2}, setup);
    EXPECT_FALSE(r.ran());
    EXPECT_TRUE(cap.contains("can't reclaim headroom"));
    delete m;
  }
}

TEST(Gain, HeadroomIsSharedAlongTheChain)
{
  // gain -h publishes its factor; remix -m halves it for its sum of two, so
  // the first gain applies 0.5; gain -r restores as much as the peaks allow.
  ChainSetup setup{.rate = 1000, .precision = 16, .length = wyntest::input_length};
  setup.channels = 2;
  setup.buffer = 6;
  // Frames are (1000, 3000), (-2000, 10) and (0, 0). Halved they are (500, 1500) and (-1000, 5),
  // and their sums 2000 and -995 go to both outputs. The peak of 2000 leaves ample room, so gain
  // -r can double them to 4000 and -1990.
  Samples const in{1000, 3000, -2000, 10, 0, 0};
  std::vector<Words> const chain{{"gain", "-h"}, {"remix", "-m", "1,2", "1,2"}};
  ChainResult halved = run_effects(chain, in, setup);
  EXPECT_EQ(halved.out, (Samples{2000, 2000, -995, -995, 0, 0}));

  std::vector<Words> reclaimed = chain;
  reclaimed.push_back({"gain", "-r"});
  ChainResult r = run_effects(reclaimed, in, setup);
  EXPECT_EQ(r.out, (Samples{4000, 4000, -1990, -1990, 0, 0}));

  // When the peaks leave less room than was reserved, the rest is reported.
  MessageCapture cap;
  // Halving and summing gives 2^30. Doubling that would be 2^31, one more than the largest sample,
  // so the factor has to stay just below 2: nothing clips, and the shortfall is reported.
  Samples loud{1 << 30, 1 << 30, 0, 0};
  ChainResult partial = run_effects(reclaimed, loud, setup);
  EXPECT_TRUE(cap.contains("dB not reclaimed"));
  EXPECT_EQ(partial.clips, 0u);
}

} // namespace
