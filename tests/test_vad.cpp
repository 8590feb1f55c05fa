// vad through a real chain: where the output starts, that it is the input's
// own tail sample for sample (also when the flush spans many calls), whole
// frames of several channels, silence, real speech, leading zeros of a ring
// not yet full, and the option and start errors.
#include "chain.h"
#include "handler_stream.h"

#include <cmath>
#include <cstdlib>
#include <random>

using wyntest::MessageCapture;
using wyntest::OptionCase;
using wyntest::Samples;
using wyntest::StartCase;
using wyntest::Words;

namespace {

constexpr double rate = 44100;
// The output may start this long before the trigger at most: the search
// time, one measurement and the pre-trigger time (defaults 1, 0.1 and 0 s).
constexpr double longest_lead = 1 + 0.1;

double full_scale(double dbfs) { return 2147483648.0 * std::pow(10, dbfs / 20); }

// Gaussian noise of the given RMS level.
std::vector<double> noise(size_t n, double dbfs, unsigned seed)
{
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0, full_scale(dbfs));
  std::vector<double> v(n);
  for (double &x : v) x = d(gen);
  return v;
}

// A tone of ten equal harmonics of f0, of the given RMS level.
std::vector<double> harmonic(size_t n, double dbfs, double f0)
{
  double const a = full_scale(dbfs) * std::sqrt(2.0 / 10);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i)
    for (int h = 1; h <= 10; ++h) v[i] += a * std::sin(2 * M_PI * f0 * h * double(i) / rate + h);
  return v;
}

Samples to_samples(std::vector<double> const &v)
{
  Samples s(v.size());
  for (size_t i = 0; i < v.size(); ++i) s[i] = wyn_sample_t(std::lround(v[i]));
  return s;
}

// lead seconds of -70 dBFS noise, then tone seconds of noise plus a -20 dBFS
// harmonic tone; one channel per f0.
Samples noise_then_tone(double lead, double tone, std::vector<double> const &f0s)
{
  size_t const head = size_t(lead * rate), n = head + size_t(tone * rate);
  std::vector<Samples> channels;
  for (size_t c = 0; c < f0s.size(); ++c) {
    std::vector<double> v = noise(n, -70, unsigned(c + 1));
    std::vector<double> t = harmonic(n - head, -20, f0s[c]);
    for (size_t i = head; i < n; ++i) v[i] += t[i - head];
    channels.push_back(to_samples(v));
  }
  return wyntest::interleave(channels);
}

// The output is the input's tail, sample for sample: the frame it starts at.
size_t start_of_tail(Samples const &in, Samples const &out, unsigned channels)
{
  EXPECT_LE(out.size(), in.size());
  EXPECT_EQ(out.size() % channels, 0u);
  size_t const lag = in.size() - std::min(in.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != in[lag + i]) {
      ADD_FAILURE() << "output sample " << i << " differs from input sample " << lag + i;
      break;
    }
  return lag / channels;
}

struct ToneCase {
  std::vector<double> f0s; // one channel each
  size_t buffer;
};

void PrintTo(ToneCase const &c, std::ostream *os) { *os << c.f0s.size() << " channels, buffer " << c.buffer; }

class VadTone : public testing::TestWithParam<ToneCase> {};

TEST_P(VadTone, OutputStartsShortlyBeforeTheTone)
{
  ToneCase const &c = GetParam();
  unsigned const channels = unsigned(c.f0s.size());
  Samples const in = noise_then_tone(2, 2, c.f0s);
  wyntest::ChainSetup sig{.length = wyntest::input_length};
  sig.rate = rate;
  sig.channels = channels;
  sig.buffer = c.buffer;
  wyntest::ChainResult r = wyntest::run_effects({{"vad"}}, in, sig);
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.flow, 0);
  EXPECT_EQ(r.signal.total_samples, WYN_LENGTH_UNKNOWN);
  ASSERT_FALSE(r.out.empty());
  size_t const start = start_of_tail(in, r.out, channels);
  double const tone = 2 * rate;
  EXPECT_LE(double(start), tone);
  EXPECT_GE(double(start), tone - longest_lead * rate);
}

INSTANTIATE_TEST_SUITE_P(Table, VadTone,
                         testing::Values(ToneCase{{200}, 8192}, ToneCase{{200}, 6},
                                         ToneCase{{200}, 100000}, ToneCase{{150, 220, 310}, 8192},
                                         ToneCase{{150, 220, 310}, 7}, ToneCase{{150, 220, 310}, 1000},
                                         ToneCase{{180, 260, 140, 330, 210}, 4099}));

TEST(Vad, ItsOwnCopiesHandOutWholeFrames)
{
  // Called directly with room for 33 frames and one sample: every call of
  // the search and flush flows gives whole frames, and what they give is
  // the input's tail.
  unsigned const channels = 3;
  Samples const in = noise_then_tone(2, 2, {150, 220, 310});
  wyn_effect_t *e = wyntest::make_effect({"vad"});
  ASSERT_NE(e, nullptr);
  e->in_signal.sample_rate = e->out_signal.sample_rate = rate;
  e->in_signal.channels = e->out_signal.channels = channels;
  ASSERT_EQ(e->handler.start(e), 0);
  Samples out;
  size_t pos = 0;
  while (e->handler.flow != vek_default_flow && pos < in.size()) {
    Samples buf(100);
    size_t isamp = std::min<size_t>(in.size() - pos, 999), osamp = buf.size();
    ASSERT_EQ(e->handler.flow(e, in.data() + pos, buf.data(), &isamp, &osamp), 0);
    ASSERT_EQ(osamp % channels, 0u);
    ASSERT_EQ(isamp % channels, 0u);
    out.insert(out.end(), buf.begin(), buf.begin() + long(osamp));
    pos += isamp;
  }
  e->handler.stop(e);
  wyntest::discard_effect(e);
  ASSERT_FALSE(out.empty());
  size_t const lag = pos - out.size();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + long(lag)));
}

TEST(Vad, SilenceGivesNothing)
{
  for (unsigned channels : {1u, 3u}) {
    wyntest::ChainSetup sig{.length = wyntest::input_length};
    sig.rate = rate;
    sig.channels = channels;
    wyntest::ChainResult r =
        wyntest::run_effects({{"vad"}}, Samples(size_t(3 * rate) * channels, 0), sig);
    ASSERT_TRUE(r.joined);
    EXPECT_EQ(r.flow, 0);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Vad, ATriggerBeforeTheRingIsFullGivesLeadingZeros)
{
  // With a pre-trigger time of 1 s the ring holds 2.1 s; the tone triggers
  // after about 0.6 s, so the unwritten part of the ring comes out first.
  Samples const in = noise_then_tone(0.5, 1, {200});
  wyntest::ChainSetup sig{.length = wyntest::input_length};
  sig.rate = rate;
  wyntest::ChainResult r = wyntest::run_effects({{"vad", "-p", "1"}}, in, sig);
  ASSERT_GT(r.out.size(), in.size());
  size_t const zeros = r.out.size() - in.size();
  for (size_t i = 0; i < zeros; ++i) ASSERT_EQ(r.out[i], 0) << i;
  EXPECT_TRUE(std::equal(in.begin(), in.end(), r.out.begin() + long(zeros)));
}

TEST(Vad, AShortBootPhaseEnds)
{
  // -f 5 -b 0.1: no boot measure at all. While the boot phase lasts the noise
  // estimate follows the signal and nothing triggers. (-N 2: the estimate
  // rises slowly enough for measures 0.2 s apart to see the tone.)
  Samples const in = noise_then_tone(2, 2, {200});
  wyntest::ChainSetup sig{.length = wyntest::input_length};
  sig.rate = rate;
  wyntest::ChainResult r =
      wyntest::run_effects({{"vad", "-f", "5", "-b", "0.1", "-N", "2"}}, in, sig);
  ASSERT_FALSE(r.out.empty());
  size_t const start = start_of_tail(in, r.out, 1);
  EXPECT_LE(double(start), 2 * rate);
  EXPECT_GE(double(start), 2 * rate - (1 + 0.1) * rate);
}

TEST(Vad, SpeechAfterSilenceIsTrimmedToItsStart)
{
  if (!wyntest::have("espeak-ng")) GTEST_SKIP() << "espeak-ng not installed";
  wyntest::TempDir dir;
  std::string const wav = dir.path("speech.wav");
  ASSERT_EQ(wyntest::run("espeak-ng -w '" + wav + "' 'Seven silent swans swam south.'"), 0);
  wyn_stream_t *ft = wyn_open_read(wav.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  double const r0 = ft->signal.sample_rate;
  ASSERT_EQ(ft->signal.channels, 1u);
  Samples in(size_t(r0), 0); // one second of silence
  size_t const lead = in.size();
  wyn_sample_t buf[4096];
  for (size_t n; (n = wyn_read(ft, buf, 4096)) > 0;) in.insert(in.end(), buf, buf + n);
  wyn_close(ft);
  // Where the speech begins: the first sample above -40 dBFS.
  size_t speech = lead;
  while (speech < in.size() && std::abs(double(in[speech])) < full_scale(-40)) ++speech;
  ASSERT_LT(speech, in.size());

  wyntest::ChainSetup sig{.length = wyntest::input_length};
  sig.rate = r0;
  wyntest::ChainResult r = wyntest::run_effects({{"vad"}}, in, sig);
  ASSERT_FALSE(r.out.empty());
  size_t const start = start_of_tail(in, r.out, 1);
  // Silence measures nothing, so the search stops at the last silent
  // measure: the output begins within a measurement and a period of the
  // speech.
  EXPECT_LE(start, speech);
  EXPECT_GE(double(start), double(speech) - (0.1 + 0.05) * r0);
}

TEST(Vad, DefaultSizesAt44100)
{
  MessageCapture cap;
  wyntest::ChainSetup sig{.length = wyntest::input_length};
  sig.rate = rate;
  wyntest::ChainResult r = wyntest::run_effects({{"vad"}}, Samples(100, 0), sig);
  EXPECT_TRUE(r.joined);
  EXPECT_TRUE(cap.contains("dftLen_ws=8192 measureLen_ws=4410"));
}

class VadOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(VadOptions, Refused) { wyntest::expect_refused(GetParam()); }

char const usage[] = "usage: [options]";

INSTANTIATE_TEST_SUITE_P(
    Table, VadOptions,
    testing::Values(OptionCase{{"vad", "-t", "21"}, "parameter `p->triggerLevel' must be between 0 and 20"},
                    OptionCase{{"vad", "-t", "nan"}, "parameter `p->triggerLevel' must be between 0 and 20"},
                    OptionCase{{"vad", "-b", "0.05"}, "parameter `p->bootTime' must be between 0.1 and 10"},
                    OptionCase{{"vad", "-n", "1"}, "parameter `p->noiseTcDown' must be between 0.001 and 0.1"},
                    OptionCase{{"vad", "-f", "inf"}, "parameter `p->measureFreq' must be between 5 and 50"},
                    OptionCase{{"vad", "-m", "0.5s"}, "parameter `p->measureDuration' must be between 0.01 and 1"},
                    OptionCase{{"vad", "-p", "-1"}, "parameter `p->preTriggerTime' must be between 0 and 4"},
                    OptionCase{{"vad", "-g", ""}, "parameter `p->gapTime' must be between 0.1 and 1"},
                    OptionCase{{"vad", "-h", "5"}, usage}, OptionCase{{"vad", "-l", "999"}, usage},
                    OptionCase{{"vad", "-H", "100x"}, usage}, OptionCase{{"vad", "-L", "nan"}, usage},
                    OptionCase{{"vad", "-L", "inf"}, usage},
                    OptionCase{{"vad", "-x"}, "invalid option `-x'"}, OptionCase{{"vad", "-t"}, usage},
                    OptionCase{{"vad", "extra"}, usage}));

TEST(Vad, OptionsAccepted)
{
  for (Words const &w : {Words{"vad", "-t", "0", "-T", "1", "-s", "4", "-g", "0.1", "-p", "4"},
                         Words{"vad", "-h", "1k", "-l", "C7", "-H", "%-12", "-L", "2e3"}}) {
    EXPECT_EQ(wyntest::options_result(w), 0) << w.size();
  }
}

class VadStart : public testing::TestWithParam<StartCase> {};

TEST_P(VadStart, Refused) { wyntest::expect_start_refused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, VadStart,
    testing::Values(
        // The high-pass filter above the low-pass one: no band is left.
        StartCase{{"vad", "-h", "5000"}, 8000, "no room between the filters"},
        StartCase{{"vad", "-h", "1e300"}, 8000, "no room between the filters"},
        StartCase{{"vad", "-h", "3990", "-l", "4000"}, 8000, "no room between the filters"},
        StartCase{{"vad", "-H", "2000", "-L", "2000"}, 8000, "the lifter band is empty"},
        StartCase{{"vad"}, 10, "cannot measure at a sample rate of 10 Hz"},
        StartCase{{"vad"}, NAN, "cannot measure at a sample rate"},
        StartCase{{"vad"}, INFINITY, "cannot measure at a sample rate of inf Hz"},
        StartCase{{"vad", "-s", "4", "-p", "4", "-m", "1"}, 4e7, "would hold"}));

} // namespace
