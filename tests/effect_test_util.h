// Runs one effect through a real chain: a source that plays a given block of
// interleaved samples, the effect under test, and a sink that keeps what
// reaches it. Shared by the effect test suites.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace efx {

struct source_t {
  std::vector<wyn_sample_t> const *input;
  unsigned channels;
  size_t pos;
};

inline int source_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  auto *s = static_cast<source_t *>(effp->private_data);
  size_t n = std::min(s->input->size() - s->pos, *osamp / s->channels * s->channels);
  std::copy(s->input->begin() + long(s->pos), s->input->begin() + long(s->pos + n), obuf);
  s->pos += n;
  *osamp = n;
  return n ? 0 : WYN_FAILURE;
}

inline wyn_effect_handler_t const source_handler = {
    "testsource", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, nullptr, source_drain,
    nullptr, nullptr, sizeof(source_t)};

struct sink_t {
  std::vector<wyn_sample_t> *output;
};

inline int sink_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *, size_t *isamp,
                     size_t *osamp)
{
  auto *s = static_cast<sink_t *>(effp->private_data);
  s->output->insert(s->output->end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return 0;
}

inline wyn_effect_handler_t const sink_handler = {
    "testsink", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, sink_flow, nullptr,
    nullptr, nullptr, sizeof(sink_t)};

// The effect's options alone: the result of parsing words (words[0] names
// the effect). The effect is freed again.
inline int parse(std::vector<std::string> words)
{
  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  EXPECT_NE(h, nullptr) << words[0];
  if (!h) return WYN_FAILURE;
  wyn_effect_t *e = wyn_create_effect(h);
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  int rc = wyn_effect_options(e, int(argv.size()), argv.data());
  e->handler.release(e);
  if (e->private_data) vek_realloc(e->private_data, 0);
  vek_realloc(e, 0);
  return rc;
}

struct signal_t {
  double rate = 8000;
  unsigned channels = 1;
  double *gain = nullptr;        // the gain multiplier offered to the chain
  uint64_t total = WYN_LENGTH_UNKNOWN;
  unsigned precision = 32;
};

struct result_t {
  int options = 0;         // parse result
  int added = WYN_FAILURE; // wyn_add_effect's result (0 also for "no effect")
  bool in_chain = false;   // the effect joined the chain (false for "no effect")
  int flowed = WYN_FAILURE;
  uint64_t clips = 0;
  wyn_signal_info_t out_signal{}; // the signal after the effect
  std::vector<wyn_sample_t> out;
};

// Parses words, adds the effect between source and sink and flows the input
// through with the given buffer size (in samples; 0 keeps the default).
inline result_t run(std::vector<std::string> words, signal_t const &sig,
                    std::vector<wyn_sample_t> const &input, size_t buffer_size = 0)
{
  result_t r;
  size_t const saved = wyn_get_globals()->buffer_size;
  if (buffer_size) wyn_get_globals()->buffer_size = buffer_size;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t in{};
  in.sample_rate = sig.rate;
  in.channels = sig.channels;
  in.precision_bits = sig.precision;
  in.total_samples = sig.total;
  in.gain_multiplier = sig.gain;
  wyn_signal_info_t out = in;

  wyn_effect_t *src = wyn_create_effect(&source_handler);
  *static_cast<source_t *>(src->private_data) = {&input, sig.channels, 0};
  EXPECT_EQ(wyn_add_effect(chain, src, &in, &out), 0);
  vek_realloc(src, 0);

  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  EXPECT_NE(h, nullptr) << words[0];
  wyn_effect_t *e = h ? wyn_create_effect(h) : nullptr;
  if (e) {
    std::vector<char *> argv;
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    r.options = wyn_effect_options(e, int(argv.size()), argv.data());
    if (r.options == 0) {
      size_t before = chain->effect_count;
      r.added = wyn_add_effect(chain, e, &in, &out);
      r.in_chain = r.added == 0 && chain->effect_count > before;
    } else {
      e->handler.release(e);
      if (e->private_data) vek_realloc(e->private_data, 0);
    }
    vek_realloc(e, 0);
  }
  r.out_signal = in;
  if (r.added == 0) {
    wyn_effect_t *sink = wyn_create_effect(&sink_handler);
    static_cast<sink_t *>(sink->private_data)->output = &r.out;
    EXPECT_EQ(wyn_add_effect(chain, sink, &in, &out), 0);
    vek_realloc(sink, 0);
    r.flowed = wyn_flow_effects(chain, nullptr, nullptr);
    r.clips = wyn_effects_clips(chain);
  }
  wyn_delete_effects_chain(chain);
  wyn_get_globals()->buffer_size = saved;
  return r;
}

// n samples of uniform noise in [-amp, amp] from seed.
inline std::vector<wyn_sample_t> noise(size_t n, unsigned seed, int32_t amp = 1 << 28)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(-amp, amp);
  std::vector<wyn_sample_t> v(n);
  for (auto &s : v) s = d(gen);
  return v;
}

// The buffer sizes every chain test runs with: one smaller than any state
// the effects keep, and the default.
inline std::vector<size_t> const &buffer_sizes()
{
  static std::vector<size_t> const sizes = {6, 0};
  return sizes;
}

} // namespace efx
