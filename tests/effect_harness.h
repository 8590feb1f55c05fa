// Runs chains of effects: a source that drains given samples (in chunks, with
// any announced length, keeping its precision), the effects under test, and
// the sink of effect_test_util.h; for chains of several effects, host
// callbacks and announced lengths that differ from the real one.
#pragma once

#include "effect_test_util.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace wyntest {

using Words = std::vector<std::string>;
using Samples = std::vector<wyn_sample_t>;

struct harness_source_t {
  Samples const *samples;
  size_t next;
  size_t chunk; // most samples per drain (whole frames), 0 = as many as fit
  unsigned channels;
};

inline int harness_source_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  auto *s = static_cast<harness_source_t *>(effp->private_data);
  size_t n = std::min(*osamp, s->samples->size() - s->next);
  if (s->chunk) n = std::min(n, s->chunk);
  n -= n % s->channels;
  std::copy_n(s->samples->data() + s->next, n, obuf);
  s->next += n;
  *osamp = n;
  return n ? 0 : WYN_FAILURE;
}

inline wyn_effect_handler_t const harness_source_handler = {
    "harness_source", nullptr, WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION, nullptr, nullptr, nullptr,
    harness_source_drain, nullptr, nullptr, sizeof(harness_source_t)};

// Sets the chain buffer size while alive.
class BufferSize {
public:
  explicit BufferSize(size_t size) : saved_(wyn_get_globals()->buffer_size)
  {
    wyn_get_globals()->buffer_size = size;
  }
  ~BufferSize() { wyn_get_globals()->buffer_size = saved_; }

private:
  size_t saved_;
};

// A created effect with its options given; NULL when the options failed
// (the effect is then released and freed).
inline wyn_effect_t *make_effect(Words const &words, int *options_result = nullptr)
{
  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  EXPECT_NE(h, nullptr) << words[0];
  if (!h) return nullptr;
  wyn_effect_t *e = wyn_create_effect(h);
  // Effects may keep pointers to their words (fir's file name), so they are
  // the caller's, which outlive the effect; no effect writes to them.
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(const_cast<char *>(words[i].c_str()));
  int rc = wyn_effect_options(e, int(argv.size()), argv.data());
  if (options_result) *options_result = rc;
  if (rc != 0) {
    e->handler.release(e);
    std::free(e->private_data);
    std::free(e);
    return nullptr;
  }
  return e;
}

// Adds e to the chain and frees the shell, as a host would: whatever the
// result, the chain has dealt with the private block (kept, or released and
// freed). Returns wyn_add_effect's result.
inline int add_effect(wyn_effects_chain_t *chain, wyn_effect_t *e, wyn_signal_info_t *in)
{
  wyn_signal_info_t out = *in;
  int rc = wyn_add_effect(chain, e, in, &out);
  std::free(e);
  return rc;
}

inline wyn_signal_info_t signal_of(double rate, unsigned channels, uint64_t length,
                                   double *gain = nullptr, unsigned precision = 16)
{
  wyn_signal_info_t s{};
  s.sample_rate = rate;
  s.channels = channels;
  s.precision_bits = precision;
  s.total_samples = length;
  s.gain_multiplier = gain;
  return s;
}

struct ChainResult {
  bool added = false;   // every effect joined the chain or declined as a no-op
  int add_result = 0;   // the first nonzero wyn_add_effect result
  size_t effects = 0;   // effects in the chain, source and sink included
  int flow_result = 0;
  Samples out;
  wyn_signal_info_t signal{}; // the signal after the effects under test
  uint64_t clips = 0;
};

struct ChainSetup {
  double rate = 1000;
  unsigned channels = 1;
  bool length_known = true;
  uint64_t claimed = 0; // a length to announce instead of the input's own (0: none)
  size_t buffer = 8192;
  size_t chunk = 0;
  double *gain = nullptr;
  unsigned precision = 16;
  wyn_flow_callback_fn callback = nullptr; // called after every step with client_data
  void *client_data = nullptr;
};

// Runs input through the chain source -> effects... -> sink. A list of
// effects that fails to build is not run. The options of every effect must
// succeed.
inline ChainResult run_chain(std::vector<Words> const &effects, Samples const &input,
                             ChainSetup const &setup = {})
{
  ChainResult r;
  BufferSize buffer(setup.buffer);
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  wyn_signal_info_t sig =
      signal_of(setup.rate, setup.channels,
                !setup.length_known ? WYN_LENGTH_UNKNOWN
                : setup.claimed     ? setup.claimed
                                    : input.size(),
                setup.gain,
                setup.precision);

  wyn_effect_t *src = wyn_create_effect(&harness_source_handler);
  *static_cast<harness_source_t *>(src->private_data) = {&input, 0, setup.chunk, setup.channels};
  EXPECT_EQ(add_effect(chain, src, &sig), 0);
  r.added = true;
  for (auto const &words : effects) {
    wyn_effect_t *e = make_effect(words);
    EXPECT_NE(e, nullptr) << words[0];
    int rc = e ? add_effect(chain, e, &sig) : WYN_FAILURE;
    if (rc != 0) {
      r.added = false;
      r.add_result = rc;
      break;
    }
  }
  r.signal = sig;
  if (r.added) {
    wyn_effect_t *sink = wyn_create_effect(&efx::sink_handler);
    static_cast<efx::sink_t *>(sink->private_data)->output = &r.out;
    EXPECT_EQ(add_effect(chain, sink, &sig), 0);
    r.effects = chain->effect_count;
    r.flow_result = wyn_flow_effects(chain, setup.callback, setup.client_data);
    r.clips = wyn_effects_clips(chain);
  }
  wyn_delete_effects_chain(chain);
  return r;
}

inline ChainResult run_chain(Words const &effect, Samples const &input,
                             ChainSetup const &setup = {})
{
  return run_chain(std::vector<Words>{effect}, input, setup);
}

// The options result of an effect's words, messages captured by the caller.
inline int options_result(Words const &words) { return efx::parse(words); }

// A ramp of frames frames of channels channels: sample (f, c) = (f + 1) * scale + c.
inline Samples ramp(size_t frames, unsigned channels, wyn_sample_t scale = 16)
{
  Samples s;
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c) s.push_back(wyn_sample_t((f + 1) * scale + c));
  return s;
}

// Buffer sizes that split the audio at many places, and one that holds it all.
inline std::vector<size_t> const &buffer_sizes()
{
  static std::vector<size_t> const sizes{6, 7, 64, 8192};
  return sizes;
}

} // namespace wyntest
