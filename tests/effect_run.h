// Runs effects through a real chain for the effect suites: a source that
// hands out given samples, the effects under test, and a sink that keeps
// what reaches it.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace fxrun {

using Words = std::vector<std::string>;
using Samples = std::vector<wyn_sample_t>;

struct source_t {
  Samples const *samples;
  size_t next;
  size_t chunk; // most samples per drain, 0 = as many as fit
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
    "test_source", nullptr, WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION, nullptr,
    nullptr, nullptr, source_drain, nullptr, nullptr, sizeof(source_t)};

inline int sink_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *, size_t *isamp,
                     size_t *osamp)
{
  auto *out = *static_cast<Samples **>(effp->private_data);
  out->insert(out->end(), ibuf, ibuf + *isamp);
  *osamp = 0;
  return 0;
}

inline wyn_effect_handler_t const sink_handler = {
    "test_sink", nullptr, WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION, nullptr, nullptr,
    sink_flow, nullptr, nullptr, nullptr, sizeof(Samples *)};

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

// Disposes of an effect that never joined a chain (stopped already, if it
// was started): release, then its private block and the shell.
inline void discard(wyn_effect_t *e)
{
  e->handler.release(e);
  std::free(e->private_data);
  std::free(e);
}

// An effect with its options given; NULL when they failed (the effect is then
// released and freed). *result gets the options' result.
inline wyn_effect_t *make_effect(Words const &words, int *result = nullptr)
{
  wyn_effect_handler_t const *h = wyn_find_effect(words.at(0).c_str());
  EXPECT_NE(h, nullptr) << words[0];
  if (!h) return nullptr;
  wyn_effect_t *e = wyn_create_effect(h);
  Words args(words.begin() + 1, words.end());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  int rc = wyn_effect_options(e, int(argv.size()), argv.data());
  if (result) *result = rc;
  if (rc == 0) return e;
  discard(e);
  return nullptr;
}

// A refused option list and a text the failure messages must contain.
struct OptionCase {
  Words words;
  char const *message;
};

// Checks that the options fail with the message; use as the body of a
// parameterised test over OptionCase rows.
inline void expect_refused(OptionCase const &c)
{
  wyntest::MessageCapture cap;
  int rc = 0;
  EXPECT_EQ(make_effect(c.words, &rc), nullptr);
  EXPECT_EQ(rc, WYN_FAILURE);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

struct Input {
  double rate = 8000;
  unsigned channels = 1;
  unsigned precision = 32;
  double *gain = nullptr;
  wyn_encoding_info_t const *in_encoding = nullptr;
  unsigned out_precision = 0; // what the chain's output asks for; 0 = the input's
  size_t buffer = 8192;       // chain buffer size
  size_t chunk = 0;           // most samples per source drain
};

struct Result {
  int options = 0;   // the options' result
  int add = 0;       // wyn_add_effect's result for the last effect that was tried
  bool added = false; // every effect joined the chain (none declined)
  int flow = 0;
  Samples out;
  uint64_t clips = 0;
  wyn_signal_info_t out_signal{}; // after the effects
};

// Runs samples through the effects; the chain is deleted (and so the effects
// stopped) before this returns.
inline Result run(std::vector<Words> const &effects, Samples const &samples, Input const &in)
{
  Result r;
  BufferSize size(in.buffer);
  wyn_effects_chain_t *chain = wyn_create_effects_chain(in.in_encoding, nullptr);
  wyn_signal_info_t sig{in.rate, in.channels, in.precision, samples.size(), in.gain};
  wyn_signal_info_t out = sig;
  if (in.out_precision) out.precision_bits = in.out_precision;

  wyn_effect_t *src = wyn_create_effect(&source_handler);
  *static_cast<source_t *>(src->private_data) = {&samples, 0, in.chunk, in.channels};
  EXPECT_EQ(wyn_add_effect(chain, src, &sig, &out), 0);
  std::free(src);

  r.added = true;
  for (Words const &words : effects) {
    wyn_effect_t *e = make_effect(words, &r.options);
    if (!e) {
      r.added = false;
      break;
    }
    size_t before = chain->effect_count;
    r.add = wyn_add_effect(chain, e, &sig, &out);
    std::free(e);
    if (r.add != 0 || chain->effect_count == before) {
      r.added = false;
      if (r.add != 0) break;
    }
  }
  r.out_signal = sig;
  if (r.options == 0 && r.add == 0) {
    wyn_effect_t *sink = wyn_create_effect(&sink_handler);
    *static_cast<Samples **>(sink->private_data) = &r.out;
    EXPECT_EQ(wyn_add_effect(chain, sink, &sig, &out), 0);
    std::free(sink);
    r.flow = wyn_flow_effects(chain, nullptr, nullptr);
    r.clips = wyn_effects_clips(chain);
  }
  wyn_delete_effects_chain(chain);
  return r;
}

// The options' result alone; an effect they made is freed again.
inline int options_result(Words const &words)
{
  int rc = 0;
  if (wyn_effect_t *e = make_effect(words, &rc)) discard(e);
  return rc;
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

// Checks that start fails with the message (a mono chain of silence); use
// as the body of a parameterised test over StartCase rows.
inline void expect_start_refused(StartCase const &c)
{
  wyntest::MessageCapture cap;
  Input sig;
  sig.rate = c.rate;
  Result r = run({c.words}, Samples(1000, 0), sig);
  EXPECT_EQ(r.options, 0);
  EXPECT_EQ(r.add, WYN_FAILURE);
  EXPECT_TRUE(cap.contains(c.message)) << c.message;
}

// Interleaves per-channel sequences into frames.
inline Samples interleave(std::vector<Samples> const &channels)
{
  Samples out;
  for (size_t i = 0; i < channels.at(0).size(); ++i)
    for (auto const &c : channels) out.push_back(c.at(i));
  return out;
}

} // namespace fxrun
