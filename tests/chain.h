// Runs effects through a real chain for the effect suites: a source that
// hands out given samples, the effects under test given by their words, and a
// sink that keeps what reaches it. Every default of the run is a field of
// ChainSetup, so that a call site shows what it changes.
#pragma once

#include "dsp/dsp.h"
#include "signals.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace wyntest
{

using Words = std::vector<std::string>;

// ChainSetup::length: announce the input's own length.
inline constexpr uint64_t input_length = WYN_LENGTH_UNKNOWN - 1;

struct ChainSetup {
  double rate = 8000;
  unsigned channels = 1;
  unsigned precision = 32;
  uint64_t length = WYN_LENGTH_UNKNOWN; // the length announced; input_length: the input's
  size_t buffer = 8192;                 // the chain's buffer, in samples
  size_t chunk = 0;       // most samples per source drain (whole frames); 0: all that fit
  double *gain = nullptr; // the input's gain multiplier
  wyn_encoding_info_t const *in_encoding = nullptr;
  unsigned out_precision = 0;              // what the chain's output asks for; 0: the input's
  wyn_flow_callback_fn callback = nullptr; // called after every step with client_data
  void *client_data = nullptr;
};

struct ChainResult {
  int options = 0;        // the first failing options result
  int add = 0;            // the first nonzero wyn_add_effect result; WYN_FAILURE also
                          // when an effect's options failed, so that it was never added
  bool joined = false;    // every effect joined the chain (none refused, none declined as a no-op)
  int flow = WYN_FAILURE; // wyn_flow_effects' result; WYN_FAILURE when the chain did not run
  size_t effects = 0;     // effects in the chain, source and sink included
  Samples out;
  wyn_signal_info_t signal{}; // the signal after the effects under test
  uint64_t clips = 0;
  // Every effect took its options and joined the chain or declined as a
  // no-op, so the chain ran.
  bool ran() const { return add == 0; }
};

// Sets the chain buffer size while alive.
class BufferSize
{
public:
  explicit BufferSize(size_t size) : saved_(wyn_get_globals()->buffer_size)
  {
    wyn_get_globals()->buffer_size = size;
  }
  ~BufferSize() { wyn_get_globals()->buffer_size = saved_; }
  BufferSize(BufferSize const &) = delete;
  BufferSize &operator=(BufferSize const &) = delete;

private:
  size_t saved_;
};

// Frees an effect that never joined a chain: release, then the private
// block and the shell. (An effect handed to wyn_add_effect leaves the host
// only its shell to free, whatever the result.)
inline void discard_effect(wyn_effect_t *e)
{
  e->handler.release(e);
  std::free(e->private_data);
  std::free(e);
}

// The same for an effect whose start succeeded outside a chain: stopped first.
inline void discard_started(wyn_effect_t *e)
{
  e->handler.stop(e);
  discard_effect(e);
}

// An effect with its options given; NULL when they failed (the effect is
// then discarded). *options_result gets the options' result. The words are
// the caller's and outlive the effect (some effects keep pointers to them).
inline wyn_effect_t *make_effect(Words const &words, int *options_result = nullptr)
{
  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  EXPECT_NE(h, nullptr) << words[0];
  if (options_result) *options_result = WYN_FAILURE;
  if (!h) return nullptr;
  wyn_effect_t *e = wyn_create_effect(h);
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
  int const rc = wyn_effect_options(e, int(argv.size()), argv.data());
  if (options_result) *options_result = rc;
  if (rc == 0) return e;
  discard_effect(e);
  return nullptr;
}

// The result of an effect's options alone (words[0] names the effect).
inline int options_result(Words const &words)
{
  int rc = WYN_FAILURE;
  if (wyn_effect_t *e = make_effect(words, &rc)) discard_effect(e);
  return rc;
}

// Adds e to the chain and frees its shell, as a host does; returns
// wyn_add_effect's result. `in` becomes the effect's output signal.
inline int add_effect(wyn_effects_chain_t *chain, wyn_effect_t *e, wyn_signal_info_t *in,
                      wyn_signal_info_t const *out = nullptr)
{
  wyn_signal_info_t const same = *in;
  int const rc = wyn_add_effect(chain, e, in, out ? out : &same);
  std::free(e);
  return rc;
}

// A refused option list and a text the failure messages must contain.
struct OptionCase {
  Words words;
  char const *message;
};

// Checks that the options fail with the message; the body of a
// parameterised test over OptionCase rows.
inline void expect_refused(OptionCase const &c)
{
  MessageCapture cap;
  EXPECT_EQ(options_result(c.words), WYN_FAILURE);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

// Accepted options that start must refuse at a rate, and a text the
// failure messages must contain.
struct StartCase {
  Words words;
  double rate;
  char const *message;
};

inline void PrintTo(StartCase const &c, std::ostream *os)
{
  for (auto const &w : c.words) *os << w << ' ';
  *os << "at " << c.rate << " Hz";
}

// The chain's ends, for tests that build a chain by hand: a source that
// drains the samples given (at most chunk per call, whole frames), and a sink
// whose private block is the Samples * that collects what arrives.
struct source_t {
  Samples const *samples;
  size_t next;
  size_t chunk;
  unsigned channels;
};

inline int source_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  auto *s = static_cast<source_t *>(effp->private_data);
  size_t n = std::min(*osamp, s->samples->size() - s->next);
  if (s->chunk) n = std::min(n, s->chunk);
  n -= n % s->channels;
  std::copy_n(s->samples->data() + s->next, n, obuf);
  s->next += n;
  *osamp = n;
  return n ? 0 : WYN_FAILURE;
}

inline wyn_effect_handler_t const source_handler = {
    "test_source",   nullptr, WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    nullptr,         nullptr, nullptr,
    source_drain,    nullptr, nullptr,
    sizeof(source_t)};

inline int sink_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *, size_t *isamp,
                     size_t *osamp)
{
  auto *out = *static_cast<Samples **>(effp->private_data);
  out->insert(out->end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return 0;
}

inline wyn_effect_handler_t const sink_handler = {
    "test_sink",      nullptr, WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    nullptr,          nullptr, sink_flow,
    nullptr,          nullptr, nullptr,
    sizeof(Samples *)};

// Runs input through source -> effects... -> sink (run_chain: one effect). The chain is deleted
// (and so every effect stopped) before this returns. The effects after one
// that fails its options or is refused are not tried, and the chain is then
// not run.
inline ChainResult run_effects(std::vector<Words> const &effects, Samples const &input,
                               ChainSetup const &setup = {})
{
  ChainResult r;
  BufferSize buffer(setup.buffer);
  wyn_effects_chain_t *chain = wyn_create_effects_chain(setup.in_encoding, nullptr);
  wyn_signal_info_t sig{};
  sig.sample_rate = setup.rate;
  sig.channels = setup.channels;
  sig.precision_bits = setup.precision;
  sig.total_samples = setup.length == input_length ? input.size() : setup.length;
  sig.gain_multiplier = setup.gain;
  // Each effect is asked for its own input signal (but the precision
  // out_precision names), so that an effect that publishes a gain
  // multiplier hands it to the next.
  auto target = [&] {
    wyn_signal_info_t t = sig;
    if (setup.out_precision) t.precision_bits = setup.out_precision;
    return t;
  };

  wyn_effect_t *src = wyn_create_effect(&source_handler);
  *static_cast<source_t *>(src->private_data) = {&input, 0, setup.chunk, setup.channels};
  EXPECT_EQ(add_effect(chain, src, &sig), 0);

  r.joined = true;
  for (Words const &words : effects) {
    wyn_effect_t *e = make_effect(words, &r.options);
    if (!e) {
      r.joined = false;
      r.add = WYN_FAILURE;
      break;
    }
    size_t const before = chain->effect_count;
    wyn_signal_info_t const out = target();
    r.add = add_effect(chain, e, &sig, &out);
    if (r.add != 0 || chain->effect_count == before) r.joined = false;
    if (r.add != 0) break;
  }
  r.signal = sig;
  if (r.ran()) {
    wyn_effect_t *sink = wyn_create_effect(&sink_handler);
    *static_cast<Samples **>(sink->private_data) = &r.out;
    EXPECT_EQ(add_effect(chain, sink, &sig), 0);
    r.effects = chain->effect_count;
    r.flow = wyn_flow_effects(chain, setup.callback, setup.client_data);
    r.clips = wyn_effects_clips(chain);
  }
  wyn_delete_effects_chain(chain);
  return r;
}

inline ChainResult run_chain(Words const &effect, Samples const &input,
                             ChainSetup const &setup = {})
{
  return run_effects(std::vector<Words>{effect}, input, setup);
}

// Drives a started effect's own slots, outside any chain: flows the input
// `chunk` samples at a time with `room` samples of output room per call,
// then drains until nothing comes; returns all output.
inline Samples flow_and_drain(wyn_effect_t *e, Samples const &in, size_t chunk, size_t room)
{
  Samples out, buf(room);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t isamp = std::min(chunk, in.size() - pos), osamp = room;
    EXPECT_EQ(e->handler.flow(e, in.data() + pos, buf.data(), &isamp, &osamp), 0);
    pos += isamp;
    out.insert(out.end(), buf.begin(), buf.begin() + long(osamp));
  }
  for (int guard = 0; guard < 1000000; ++guard) {
    size_t osamp = room;
    EXPECT_EQ(e->handler.drain(e, buf.data(), &osamp), 0);
    if (osamp == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + long(osamp));
  }
  return out;
}

// Buffer sizes that split the audio at many places (smaller than any state
// the effects keep), and one that holds it all.
inline std::vector<size_t> const &buffer_sizes()
{
  static std::vector<size_t> const sizes{6, 7, 64, 8192};
  return sizes;
}

// Checks that the effect's start refuses the input with a message containing
// the text (the host goes on).
inline void expect_start_refused(Words const &words, Samples const &in, ChainSetup const &setup,
                                 char const *message)
{
  MessageCapture cap;
  ChainResult const r = run_chain(words, in, setup);
  EXPECT_EQ(r.options, 0);
  EXPECT_NE(r.add, 0);
  EXPECT_TRUE(cap.contains(message)) << message;
}

// The same over a StartCase row (a mono chain of silence at the row's
// rate); the body of a parameterised test over StartCase rows.
inline void expect_start_refused(StartCase const &c)
{
  ChainSetup setup;
  setup.rate = c.rate;
  wyntest::MessageCapture cap;
  ChainResult const r = run_chain(c.words, Samples(1000, 0), setup);
  EXPECT_EQ(r.options, 0);
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

// The frequency (Hz) of the strongest component of one channel of x over
// frames [from, to): a Hann window, zero padding to at least 8 times the
// length, and a parabola through the log magnitudes of the peak bin and its
// neighbours.
inline double peak_frequency(Samples const &x, double rate, size_t from, size_t to,
                             unsigned channels = 1, unsigned channel = 0)
{
  size_t const len = to - from;
  size_t n = 2;
  while (n < 8 * len) n *= 2;
  std::vector<double> a(n, 0.0);
  for (size_t i = 0; i < len; ++i)
    a[i] = x[(from + i) * channels + channel] *
           (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(len)));
  vek_real_fft_inplace(int(n), 1, a.data());
  auto power = [&](size_t k) {
    return k == 0 ? a[0] * a[0] : a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
  };
  size_t best = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (power(k) > power(best)) best = k;
  double shift = 0;
  if (best + 1 < n / 2) {
    double const l = std::log(power(best - 1) + 1e-300), c = std::log(power(best) + 1e-300),
                 r = std::log(power(best + 1) + 1e-300);
    if (l - 2 * c + r < 0) shift = 0.5 * (l - r) / (l - 2 * c + r);
  }
  return (double(best) + shift) * rate / double(n);
}

// The positions (in frames, interpolated) where one channel of x rises
// through zero.
inline std::vector<double> rising_crossings(Samples const &x, unsigned channels = 1,
                                            unsigned channel = 0)
{
  std::vector<double> at;
  for (size_t i = 1; i < x.size() / channels; ++i) {
    double const a = x[(i - 1) * channels + channel], b = x[i * channels + channel];
    if (a < 0 && b >= 0) at.push_back(double(i - 1) + a / (a - b));
  }
  return at;
}

// The frequency from the median interval between rising zero crossings: the
// local frequency of a tone that has phase jumps now and then.
inline double crossing_frequency(Samples const &x, double rate)
{
  std::vector<double> const at = rising_crossings(x);
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
  return rate / gaps[gaps.size() / 2];
}

} // namespace wyntest
