// Runs one effect, given by its words, in a real chain between a source that
// plays a vector of samples and a sink that collects the output.
#pragma once

#include "core/wyn_i.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace wyntest {

struct ChainRun {
  int add_result = WYN_FAILURE; // wyn_add_effect's result for the effect
  int flow_result = WYN_FAILURE;
  std::vector<wyn_sample_t> out;
  wyn_signal_info_t out_signal{}; // as the effect declared it
  uint64_t clips = 0;
};

struct ChainInput {
  double rate = 44100;
  unsigned channels = 1;
  bool length_known = true;
  size_t buffer_size = 8192; // the chain's buffer, in samples
  double *gain = nullptr;    // the input's gain multiplier
};

namespace chain_detail {

struct source_t {
  std::vector<wyn_sample_t> const *samples;
  size_t done;
};

inline int source_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  auto *s = static_cast<source_t *>(effp->private_data);
  size_t n = std::min(*osamp, s->samples->size() - s->done);
  n -= n % effp->out_signal.channels;
  std::copy(s->samples->begin() + long(s->done), s->samples->begin() + long(s->done + n), obuf);
  s->done += n;
  *osamp = n;
  return n ? 0 : WYN_FAILURE;
}

inline std::vector<wyn_sample_t> *&sink_target()
{
  static std::vector<wyn_sample_t> *target;
  return target;
}

inline int sink_flow(wyn_effect_t *, wyn_sample_t const *ibuf, wyn_sample_t *, size_t *isamp,
                     size_t *osamp)
{
  sink_target()->insert(sink_target()->end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return 0;
}

inline wyn_effect_handler_t const source_handler = {
    "testsource", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, nullptr, source_drain,
    nullptr, nullptr, sizeof(source_t)};
inline wyn_effect_handler_t const sink_handler = {
    "testsink", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, sink_flow, nullptr,
    nullptr, nullptr, sizeof(int)};

} // namespace chain_detail

// Creates the effect named words[0] with the other words as options; NULL
// (after freeing it) when the options are refused. Effects may keep pointers
// to the words, so they must outlive the effect.
inline wyn_effect_t *make_effect(std::vector<std::string> &words)
{
  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  if (!h) return nullptr;
  wyn_effect_t *e = wyn_create_effect(h);
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  if (wyn_effect_options(e, int(argv.size()), argv.data()) != 0) {
    std::free(e->private_data);
    std::free(e);
    return nullptr;
  }
  return e;
}

// The options' result alone (the effect is freed again).
inline int parse_result(std::vector<std::string> words)
{
  wyn_effect_t *e = make_effect(words);
  if (!e) return WYN_FAILURE;
  std::free(e->private_data);
  std::free(e);
  return 0;
}

inline ChainRun run_effect(std::vector<std::string> words, std::vector<wyn_sample_t> const &in,
                           ChainInput const &how = {})
{
  ChainRun r;
  wyn_globals_t *g = wyn_get_globals();
  size_t const saved_buffer = g->buffer_size;
  g->buffer_size = how.buffer_size;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t sig{};
  sig.sample_rate = how.rate;
  sig.channels = how.channels;
  sig.precision_bits = 32;
  sig.total_samples = how.length_known ? in.size() : WYN_LENGTH_UNKNOWN;
  sig.gain_multiplier = how.gain;
  wyn_signal_info_t out = sig;

  wyn_effect_t *src = wyn_create_effect(&chain_detail::source_handler);
  *static_cast<chain_detail::source_t *>(src->private_data) = {&in, 0};
  EXPECT_EQ(wyn_add_effect(chain, src, &sig, &out), 0);
  std::free(src);

  wyn_effect_t *e = make_effect(words);
  if (e) {
    r.add_result = wyn_add_effect(chain, e, &sig, &out);
    r.out_signal = sig;
    std::free(e);
    if (r.add_result == 0) {
      wyn_effect_t *sink = wyn_create_effect(&chain_detail::sink_handler);
      EXPECT_EQ(wyn_add_effect(chain, sink, &sig, &out), 0);
      std::free(sink);
      chain_detail::sink_target() = &r.out;
      r.flow_result = wyn_flow_effects(chain, nullptr, nullptr);
      r.clips = wyn_effects_clips(chain);
    }
  }
  wyn_delete_effects_chain(chain);
  g->buffer_size = saved_buffer;
  return r;
}

// Interleaved samples of a sine per channel (amplitude a fraction of full scale).
inline std::vector<wyn_sample_t> sine(double freq, double rate, size_t frames, double amp,
                                      unsigned channels = 1)
{
  std::vector<wyn_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] =
          wyn_sample_t(std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate)));
  return v;
}

// The amplitude (fraction of full scale) of freq in one channel of x,
// measured over frames [from, to) by correlation with a sine and a cosine.
inline double amplitude_at(std::vector<wyn_sample_t> const &x, double freq, double rate,
                           size_t from, size_t to, unsigned channels = 1, unsigned channel = 0)
{
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    double const v = x[i * channels + channel] / 2147483648.0;
    s += v * std::sin(2 * M_PI * freq * double(i) / rate);
    c += v * std::cos(2 * M_PI * freq * double(i) / rate);
  }
  return 2 * std::hypot(s, c) / double(to - from);
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

} // namespace wyntest
