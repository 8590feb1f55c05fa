// The effects chain and its flow engine, exercised with effects defined here:
// a counting source, a collecting sink, pass-through, per-channel, hoarding
// and stopping effects.
#include "support.h"

#include "core/getters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using wyntest::MessageCapture;

namespace {

// Sample i of frame f is f * 16 + i: every copy can tell its channel.
wyn_sample_t value_of(uint64_t frame, unsigned channel) { return wyn_sample_t(frame * 16 + channel); }

// What the effect callbacks record. They are plain functions without a test context, and the
// counts have to outlive the private data, which goes when an effect is refused or deleted.
struct World {
  std::vector<wyn_sample_t> sunk;
  size_t sink_limit = SIZE_MAX; // the sink stops once it holds this many
  int starts = 0, stops = 0, releases = 0;
  int wrong_channel = 0; // samples a per-channel copy saw from another channel
};
// Chain's constructor resets this, so a test has to change `sink_limit` after it has built its
// Chain.
World w;

// ---- source: drains frames, optionally failing after some
struct SourcePriv {
  // Both count frames, not samples: the total to deliver and the first one not delivered yet.
  uint64_t frames, next;
  int fail; // 0 none, 1 a partial frame, 2 an error result
  uint64_t fail_at;
};

// Takes the room in samples through `osamp` and returns the samples written there. The data ends
// with an empty call that returns WYN_FAILURE; the last block itself still returns 0.
int source_drain(wyn_effect_t *e, wyn_sample_t *out, size_t *osamp)
{
  auto *p = static_cast<SourcePriv *>(e->private_data);
  unsigned ch = e->out_signal.channels;
  if (p->fail && p->next >= p->fail_at) {
    *osamp = p->fail == 1 ? 1 : 0;
    // Mode 1 claims success with a single sample, which is less than a frame as soon as there are
    // two channels. Mode 2 returns an error and no samples.
    return p->fail == 1 ? 0 : 5;
  }
  // The division rounds the room down to whole frames: 8192 samples for 3 channels make 2730
  // frames, or 8190 samples.
  uint64_t frames = std::min<uint64_t>(*osamp / ch, p->frames - p->next);
  // Stops short of the failing frame so that `next` lands exactly on `fail_at`, and all frames
  // before it are delivered first.
  if (p->fail) frames = std::min(frames, p->fail_at - p->next);
  for (uint64_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < ch; ++c) out[f * ch + c] = value_of(p->next + f, c);
  p->next += frames;
  *osamp = size_t(frames * ch);
  return frames ? 0 : WYN_FAILURE;
}

// It has a drain but no flow of its own, because it stands first in the chain and has no input.
wyn_effect_handler_t const source = {"source", nullptr,
                                     WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
                                     nullptr, nullptr, nullptr, source_drain, nullptr, nullptr,
                                     sizeof(SourcePriv)};

// ---- sink: collects everything, produces nothing
int sink_flow(wyn_effect_t *, wyn_sample_t const *in, wyn_sample_t *, size_t *isamp, size_t *osamp)
{
  // `isamp` is left as it came in, which reports the whole input as consumed.
  w.sunk.insert(w.sunk.end(), in, in + *isamp);
  *osamp = 0;
  // The samples of this call are already stored when it asks to stop, so `sunk` may end up larger
  // than the limit.
  return w.sunk.size() >= w.sink_limit ? WYN_FAILURE : 0;
}

wyn_effect_handler_t const sink = {"sink", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr,
                                   sink_flow, nullptr, nullptr, nullptr, 0};

// ---- pass-through: every slot the default
wyn_effect_handler_t const pass_multi = {"pass", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, 0};

// ---- per-channel pass-through that checks its channel and notes its offers
struct ChanPriv {
  // Set by the test before the effect is added; chan_start hands it on to the effect.
  size_t min_input;
  size_t max_in, max_out, calls;
  // `before` is the `value` found at start, which shows what state a copy was started from.
  size_t before, value, index;
  bool had_gain;
};

// Adds one to `value` after noting it, so a copy made from a state that had already been started
// would find 11 where a fresh one finds 10.
int chan_start(wyn_effect_t *e)
{
  auto *p = static_cast<ChanPriv *>(e->private_data);
  ++w.starts;
  p->before = p->value;
  p->value += 1;
  p->index = e->flow_index;
  p->had_gain = e->in_signal.gain_multiplier != nullptr;
  e->min_input = p->min_input;
  return 0;
}

// Copies as much as both sides allow and reports that same count for input and output, so whatever
// is left has to be offered again by the chain.
int chan_flow(wyn_effect_t *e, wyn_sample_t const *in, wyn_sample_t *out, size_t *isamp,
              size_t *osamp)
{
  auto *p = static_cast<ChanPriv *>(e->private_data);
  p->max_in = std::max(p->max_in, *isamp);
  p->max_out = std::max(p->max_out, *osamp);
  ++p->calls;
  size_t n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    // The channel sits in the low four bits of a sample: 35 is frame 2, channel 3. This works for
    // up to 16 channels.
    if (size_t(in[i] % 16) != e->flow_index) ++w.wrong_channel;
    out[i] = in[i];
  }
  *isamp = *osamp = n;
  return 0;
}

// Stop runs for each started copy, release once for the whole effect; separate counters let the
// tests tell them apart.
int count_stop(wyn_effect_t *) { return ++w.stops, 0; }
int count_release(wyn_effect_t *) { return ++w.releases, 0; }

// Without WYN_EFFECT_MULTI_CHANNEL the chain runs one copy per channel, each with its own
// ChanPriv.
wyn_effect_handler_t const chan = {"chan", nullptr, 0, nullptr, chan_start, chan_flow,
                                   nullptr, count_stop, count_release, sizeof(ChanPriv)};

// ---- hoarder: keeps all input and gives it back only while draining
struct HoardPriv {
  wyn_sample_t *data;
  size_t count, given;
};

int hoard_flow(wyn_effect_t *e, wyn_sample_t const *in, wyn_sample_t *, size_t *isamp,
               size_t *osamp)
{
  auto *p = static_cast<HoardPriv *>(e->private_data);
  // The extra element keeps the size above 0 when the effect is first called with no input.
  p->data = static_cast<wyn_sample_t *>(vek_realloc(p->data, (p->count + *isamp + 1) * sizeof *in));
  std::copy(in, in + *isamp, p->data + p->count);
  p->count += *isamp;
  *osamp = 0;
  return 0;
}

// Gives the stored samples back in pieces as large as the room allows. As with the source, the end
// is an empty call returning WYN_FAILURE, after the last piece has gone out with 0.
int hoard_drain(wyn_effect_t *e, wyn_sample_t *out, size_t *osamp)
{
  auto *p = static_cast<HoardPriv *>(e->private_data);
  size_t n = std::min(*osamp, p->count - p->given);
  std::copy(p->data + p->given, p->data + p->given + n, out);
  p->given += n;
  *osamp = n;
  return n ? 0 : WYN_FAILURE;
}

// `data` is a block of its own that freeing the private state would not reach, so it is freed
// here.
int hoard_stop(wyn_effect_t *e)
{
  std::free(static_cast<HoardPriv *>(e->private_data)->data);
  return 0;
}

wyn_effect_handler_t const hoarder = {"hoarder", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr,
                                      nullptr, hoard_flow, hoard_drain, hoard_stop, nullptr,
                                      sizeof(HoardPriv)};

// ---- stopper: passes its first `limit` samples on, then wants no more
struct StopPriv {
  // Both count samples over all channels: a limit of 3000 is 1500 stereo frames.
  size_t limit, passed;
};

int stop_flow(wyn_effect_t *e, wyn_sample_t const *in, wyn_sample_t *out, size_t *isamp,
              size_t *osamp)
{
  auto *p = static_cast<StopPriv *>(e->private_data);
  size_t n = std::min({*isamp, *osamp, p->limit - p->passed});
  std::copy(in, in + n, out);
  p->passed += n;
  *isamp = *osamp = n;
  // Returned by the same call that delivers the last samples, so the chain has to pass on that
  // output before it treats the effect as finished.
  return p->passed == p->limit ? WYN_FAILURE : 0;
}

wyn_effect_handler_t const stopper = {"stopper", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr,
                                      nullptr, stop_flow, nullptr, nullptr, nullptr,
                                      sizeof(StopPriv)};

// A chain under test with its running signal.
struct Chain {
  wyn_effects_chain_t *chain = wyn_create_effects_chain(nullptr, nullptr);
  // The signal as it stands after the last effect added; each successful add updates it for the
  // next one.
  wyn_signal_info_t signal{};

  explicit Chain(unsigned channels, double rate = 8000)
  {
    // All chains share `w`, so a test can follow just one Chain at a time.
    w = World();
    signal.channels = channels;
    signal.sample_rate = rate;
    // Starts below 32 bits so that a test can see whether adding an effect raised the precision.
    signal.precision_bits = 16;
  }
  ~Chain() { wyn_delete_effects_chain(chain); }

  // Creates an effect, lets `setup` fill its private data and hands it to the chain. The setup has
  // to come first, because adding starts the effect and makes its copies from that data. P
  // defaults to char so that calls without a setup need not name a type.
  template <class P = char>
  int add(wyn_effect_handler_t const &h, std::function<void(P *)> setup = nullptr,
          wyn_signal_info_t const *out = nullptr)
  {
    wyn_effect_t *e = wyn_create_effect(&h);
    if (setup) setup(static_cast<P *>(e->private_data));
    // A copy of the current signal, or the caller's wish; passing the current signal asks for no
    // change of format.
    wyn_signal_info_t o = out ? *out : signal;
    int rc = wyn_add_effect(chain, e, &signal, &o);
    EXPECT_TRUE(rc == 0 || e->private_data == nullptr); // the chain freed it either way
    // The private data is no longer ours after the add, so just the outer structure is freed.
    std::free(e);
    return rc;
  }
  int add_source(uint64_t frames, int fail = 0, uint64_t fail_at = 0)
  {
    return add<SourcePriv>(source, [=](SourcePriv *p) { *p = {frames, 0, fail, fail_at}; });
  }
  // The private state of one copy of effect `k`. P has to be the type its handler uses, and the
  // pointer ends with the effect.
  template <class P>
  P *priv(size_t k, size_t copy = 0) const
  {
    return static_cast<P *>(chain->effects[k][copy].private_data);
  }
};

// The first `frames` frames of the source, as the sink should have them.
::testing::AssertionResult sunk_in_order(uint64_t frames, unsigned ch)
{
  if (w.sunk.size() != frames * ch)
    return ::testing::AssertionFailure() << "sunk " << w.sunk.size() << " samples, expected "
                                         << frames * ch;
  // With 3 channels, sample 7 is frame 2, channel 1, so it has to be 2 * 16 + 1 = 33. A lost,
  // doubled or swapped sample shows at its first wrong place.
  for (size_t i = 0; i < w.sunk.size(); ++i)
    if (w.sunk[i] != value_of(i / ch, unsigned(i % ch)))
      return ::testing::AssertionFailure() << "sample " << i << " is " << w.sunk[i];
  return ::testing::AssertionSuccess();
}

// Puts the global buffer size back even when an ASSERT leaves the test early. It has to be
// declared before the size is changed.
struct BufferGuard {
  size_t saved = wyn_get_globals()->buffer_size;
  ~BufferGuard() { wyn_get_globals()->buffer_size = saved; }
};

} // namespace

TEST(EffectTable, SixtySixSlotsInOrderAndLookupSkipsEmptyOnes)
{
  wyn_effect_getter_fn const *fns = wyn_get_effect_fns();
  size_t n = 0;
  while (fns[n]) ++n;
  // The count relies on the null that ends the table; the slots checked below pin the order as
  // well.
  EXPECT_EQ(n, size_t(VEK_BUILTIN_EFFECTS));
  EXPECT_EQ(fns[0], vek_allpass_effect_fn);
  EXPECT_EQ(fns[14], vek_dft_filter_effect_fn);
  EXPECT_EQ(fns[29], vek_input_effect_fn);
  EXPECT_EQ(fns[37], vek_output_effect_fn);
  EXPECT_EQ(fns[65], vek_vol_effect_fn);
  EXPECT_EQ(wyn_find_effect("no such effect"), nullptr);
  EXPECT_EQ(wyn_find_effect(nullptr), nullptr);
  // Every record found by name is found whatever the case of the name.
  for (size_t i = 0; i < n; ++i) {
    wyn_effect_handler_t const *h = fns[i]();
    // A getter may return null or a record without a name, and neither can be looked up.
    if (!h || !h->name) continue;
    std::string upper = h->name;
    // The cast matters because toupper is undefined for negative char values.
    for (char &ch : upper) ch = char(std::toupper((unsigned char)ch));
    EXPECT_EQ(wyn_find_effect(upper.c_str()), h) << h->name;
  }
}

TEST(EffectInstance, DefaultSlotsAndOptions)
{
  MessageCapture cap;
  wyn_effect_t *e = wyn_create_effect(&pass_multi);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->effects_globals, wyn_get_effects_globals());
  // The handler passed in has null in these slots: the effect carries its own copy, in which the
  // defaults are filled in, and the constant record stays as it was.
  EXPECT_EQ(e->handler.parse_options, vek_default_parse_options);
  EXPECT_EQ(e->handler.flow, vek_default_flow);
  EXPECT_EQ(e->handler.drain, vek_default_drain);
  EXPECT_NE(e->handler.start, nullptr);
  // This handler asks for a private size of 0, so nothing is allocated.
  EXPECT_EQ(e->private_data, nullptr);
  EXPECT_EQ(wyn_effect_options(e, 0, nullptr), 0);
  char word[] = "x";
  char *words[] = {word};
  EXPECT_EQ(wyn_effect_options(e, 1, words), WYN_FAILURE);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].source, "pass");
  EXPECT_EQ(cap.messages()[0].text, "this effect takes no parameters");

  wyn_sample_t in[4] = {1, 2, 3, 4}, out[4] = {};
  size_t isamp = 4, osamp = 3;
  // Offers 4 samples with room for 3: the default flow copies 3 and has to lower `isamp` so that
  // the fourth is not lost.
  EXPECT_EQ(vek_default_flow(e, in, out, &isamp, &osamp), 0);
  EXPECT_EQ(isamp, 3u);
  EXPECT_EQ(osamp, 3u);
  EXPECT_EQ(out[2], 3);
  // The default drain has nothing stored, so it reports the end at once and sets the count to 0.
  EXPECT_EQ(vek_default_drain(e, out, &osamp), WYN_FAILURE);
  EXPECT_EQ(osamp, 0u);
  std::free(e);
  EXPECT_EQ(wyn_create_effect(nullptr), nullptr);
}

TEST(EffectInstance, OptionsSeeTheNameFirst)
{
  // Static because the callback below has to be a lambda without captures to become a function
  // pointer. It keeps its content between runs, hence the clear.
  static std::vector<std::string> seen;
  seen.clear();
  wyn_effect_handler_t h = pass_multi;
  h.parse_options = [](wyn_effect_t *, int argc, char *argv[]) {
    for (int i = 0; i < argc; ++i) seen.push_back(argv[i]);
    // Two words plus the effect's name in front make three.
    return argc == 3 ? 0 : WYN_FAILURE;
  };
  wyn_effect_t *e = wyn_create_effect(&h);
  char a[] = "1", b[] = "two";
  char *words[] = {a, b};
  EXPECT_EQ(wyn_effect_options(e, 2, words), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"pass", "1", "two"}));
  std::free(e);
}

TEST(AddEffect, NoOpIsNotAdded)
{
  MessageCapture cap;
  wyn_get_globals()->max_log_level = 6;
  Chain c(2);
  wyn_effect_handler_t h = chan;
  // Only the start changes; the counting stop and release of `chan` stay, and the checks below
  // read them.
  h.start = [](wyn_effect_t *) { return int(WYN_EFFECT_NO_OP); };
  wyn_signal_info_t before = c.signal;
  wyn_effect_t *e = wyn_create_effect(&h);
  EXPECT_EQ(wyn_add_effect(c.chain, e, &c.signal, &c.signal), 0);
  EXPECT_EQ(e->private_data, nullptr);
  std::free(e);
  EXPECT_EQ(c.chain->effect_count, 0u);
  EXPECT_EQ(c.signal.channels, before.channels);
  EXPECT_EQ(c.signal.precision_bits, before.precision_bits);
  // An effect that declares itself useless is released but not stopped, since it never ran.
  EXPECT_EQ(w.releases, 1);
  EXPECT_EQ(w.stops, 0);
  EXPECT_TRUE(cap.contains("has no effect in this configuration"));
}

TEST(AddEffect, CopiesStartFromTheSnapshot)
{
  Chain c(2);
  double gain = 0.5;
  c.signal.gain_multiplier = &gain;
  // Copy 0 notes 10 and raises its value to 11. Copy 1 has to be made from the state saved before
  // that, so it notes 10 too.
  ASSERT_EQ(c.add<ChanPriv>(chan, [](ChanPriv *p) { p->value = 10; }), 0);
  wyn_effect_t *cp = c.chain->effects[0];
  ASSERT_EQ(cp[0].flow_count, 2u);
  auto *p0 = c.priv<ChanPriv>(0, 0);
  auto *p1 = c.priv<ChanPriv>(0, 1);
  EXPECT_NE(p0, p1);
  EXPECT_EQ(p0->before, 10u);
  EXPECT_EQ(p1->before, 10u); // not 11: copy 1 starts from the state before copy 0's start
  EXPECT_EQ(p1->value, 11u);
  EXPECT_EQ(p0->index, 0u);
  EXPECT_EQ(p1->index, 1u);
  EXPECT_EQ(cp[1].flow_index, 1u);
  // The gain pointer goes to copy 0 alone and the other copy gets null, while the outgoing signal
  // keeps it for later effects.
  EXPECT_TRUE(p0->had_gain);
  EXPECT_FALSE(p1->had_gain);
  EXPECT_EQ(cp[1].in_signal.gain_multiplier, nullptr);
  EXPECT_EQ(c.signal.precision_bits, 32u); // without KEEPS_PRECISION
  EXPECT_EQ(c.signal.gain_multiplier, &gain);
}

TEST(AddEffect, FailedCopyLeavesNothingBehind)
{
  Chain c(2);
  ASSERT_EQ(c.add_source(10), 0);
  wyn_effect_handler_t h = chan;
  // Lets copy 0 start and fails on copy 1, so the chain has to undo an effect that is half
  // started.
  h.start = [](wyn_effect_t *e) {
    ++w.starts;
    return e->flow_index == 1 ? WYN_FAILURE : 0;
  };
  wyn_signal_info_t before = c.signal;
  wyn_effect_t *e = wyn_create_effect(&h);
  // Calls the chain directly, not through the helper, so that `e` can still be inspected
  // afterwards.
  EXPECT_EQ(wyn_add_effect(c.chain, e, &c.signal, &c.signal), WYN_FAILURE);
  EXPECT_EQ(e->private_data, nullptr); // freed by the chain, never to be reused
  std::free(e);
  EXPECT_EQ(c.chain->effect_count, 1u);
  EXPECT_EQ(c.chain->effects[1], nullptr);
  EXPECT_EQ(c.signal.precision_bits, before.precision_bits);
  EXPECT_EQ(w.starts, 2);
  EXPECT_EQ(w.stops, 1);    // copy 0 had started
  EXPECT_EQ(w.releases, 1); // and the effect is released once
}

TEST(AddEffect, FailedStartLeavesTheChainAndSignalUnchanged)
{
  Chain c(2);
  wyn_effect_handler_t h = chan;
  // Fails on the first copy, so unlike the test above there is no started copy to stop.
  h.start = [](wyn_effect_t *) { return int(WYN_FAILURE); };
  wyn_signal_info_t before = c.signal;
  EXPECT_EQ(c.add(h), WYN_FAILURE); // the helper checks that the private state went too
  EXPECT_EQ(c.chain->effect_count, 0u);
  EXPECT_EQ(c.signal.precision_bits, before.precision_bits);
  // Never started, so never stopped; released once, so that what the options
  // allocated goes with the private state.
  EXPECT_EQ(w.stops, 0);
  EXPECT_EQ(w.releases, 1);
}

TEST(AddEffect, ZeroChannelsAreRefused)
{
  MessageCapture cap;
  Chain c(0);
  // Both layouts are tried: one copy per channel would mean no copies, and a multi-channel effect
  // would have frames without samples.
  EXPECT_EQ(c.add(chan), WYN_FAILURE);
  EXPECT_EQ(c.add(pass_multi), WYN_FAILURE);
  EXPECT_EQ(c.chain->effect_count, 0u);
}

// Lengths count samples over all channels, so a change in either rate or channels scales them.
struct LengthCase {
  uint32_t flags;
  double in_rate, out_rate;
  unsigned in_ch, out_ch;
  uint64_t in_length, out_length;
};

class LengthDerivation : public testing::TestWithParam<LengthCase> {};

TEST_P(LengthDerivation, FollowsTheFlags)
{
  auto const &lc = GetParam();
  Chain c(lc.in_ch, lc.in_rate);
  c.signal.total_samples = lc.in_length;
  wyn_signal_info_t out = c.signal;
  out.sample_rate = lc.out_rate;
  out.channels = lc.out_ch;
  wyn_effect_handler_t h = pass_multi;
  h.flags |= lc.flags;
  ASSERT_EQ(c.add(h, {}, &out), 0);
  EXPECT_EQ(c.signal.total_samples, lc.out_length);
  // A new rate takes effect only with the flag that allows it; otherwise the effect keeps the rate
  // of its input.
  EXPECT_EQ(c.signal.sample_rate, lc.flags & WYN_EFFECT_CHANGES_RATE ? lc.out_rate : lc.in_rate);
}

// 1001 samples from 44100 to 48000 are 1089.52 and round to 1090. Going from 2 to 3 channels turns
// 1000 into 1500. Doubling the rate while halving the channels cancels out, and an unknown length
// stays unknown. With no flag the requested 16000 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, LengthDerivation,
    testing::Values(
        LengthCase{WYN_EFFECT_CHANGES_RATE, 44100, 48000, 2, 2, 882000, 960000},
        LengthCase{WYN_EFFECT_CHANGES_RATE, 44100, 48000, 1, 1, 1001, 1090},
        LengthCase{WYN_EFFECT_CHANGES_RATE, 44100, 48000, 2, 2, WYN_LENGTH_UNKNOWN,
                   WYN_LENGTH_UNKNOWN},
        LengthCase{WYN_EFFECT_CHANGES_CHANNELS, 8000, 8000, 2, 3, 1000, 1500},
        LengthCase{WYN_EFFECT_CHANGES_CHANNELS | WYN_EFFECT_CHANGES_RATE, 8000, 16000, 2, 1,
                   1000, 1000},
        LengthCase{0, 8000, 16000, 2, 2, 1000, 1000},
        LengthCase{WYN_EFFECT_CHANGES_LENGTH, 8000, 8000, 2, 2, 1000, 1000}));

TEST(Flow, PerChannelCopiesOnThreeChannelsUseRegionsOf2730)
{
  BufferGuard guard;
  wyn_get_globals()->buffer_size = 8192;
  Chain c(3);
  ASSERT_EQ(c.add_source(20000), 0);
  ASSERT_EQ(c.add(chan), 0);
  ASSERT_EQ(c.add(sink), 0);
  ASSERT_EQ(c.chain->effects[1][0].flow_count, 3u);
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), 0);
  EXPECT_TRUE(sunk_in_order(20000, 3));
  EXPECT_EQ(w.wrong_channel, 0);
  // 8192 / 3 is 2730 with 2 left over. Both the largest input and the largest output offered have
  // to match it, for each copy.
  for (size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(c.priv<ChanPriv>(1, f)->max_in, 2730u);
    EXPECT_EQ(c.priv<ChanPriv>(1, f)->max_out, 2730u);
  }
  // The run has to free its interleaving buffer and clear the pointer, as the chain lives on.
  EXPECT_EQ(c.chain->interleave_buffer, nullptr);
}

// Whole frames for awkward channel counts and buffer sizes, through every
// combination of layouts, run in one go or stopped and resumed.
struct WholeFrameCase {
  unsigned channels;
  size_t buffer_size;
  int middle;      // 0 multi-channel pass, 1 per-channel, 2 per-channel twice, 3 mixed
  size_t min_input;
  int stop_every;  // 0: one run; n: the callback stops the run every n steps
};

class WholeFrames : public testing::TestWithParam<WholeFrameCase> {};

TEST_P(WholeFrames, OutputIsExact)
{
  auto const &wc = GetParam();
  BufferGuard guard;
  MessageCapture cap;
  wyn_get_globals()->buffer_size = wc.buffer_size;
  Chain c(wc.channels);
  // A frame count that fits none of the buffer sizes evenly, except those holding a single frame,
  // so the last block is a short one.
  uint64_t frames = 3001;
  ASSERT_EQ(c.add_source(frames), 0);
  auto chan_with_min = [&] {
    return c.add<ChanPriv>(chan, [&](ChanPriv *p) { p->min_input = wc.min_input; });
  };
  switch (wc.middle) {
  case 0: ASSERT_EQ(c.add(pass_multi), 0); break;
  case 1: ASSERT_EQ(chan_with_min(), 0); break;
  case 2: ASSERT_EQ(chan_with_min(), 0); ASSERT_EQ(chan_with_min(), 0); break;
  case 3:
    ASSERT_EQ(chan_with_min(), 0);
    ASSERT_EQ(c.add(pass_multi), 0);
    ASSERT_EQ(chan_with_min(), 0);
    break;
  }
  ASSERT_EQ(c.add(sink), 0);
  // Stopped runs resume where the last one left off; the final run completes.
  struct Count {
    int steps, every;
  } count{0, wc.stop_every};
  auto cb = [](wyn_bool_t, void *d) {
    auto *n = static_cast<Count *>(d);
    // Returns nonzero on step `every`, which ends the run there.
    return ++n->steps == n->every ? 1 : 0;
  };
  // Each of these 200 runs has to be cut short by the callback, and none may lose or repeat a
  // sample; the run after them has no callback and finishes the work.
  for (int run = 0; wc.stop_every && run < 200; ++run) {
    count.steps = 0;
    ASSERT_EQ(wyn_flow_effects(c.chain, cb, &count), WYN_FAILURE);
  }
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), 0);
  EXPECT_TRUE(sunk_in_order(frames, wc.channels));
  // Right totals are not enough: each per-channel copy must also have seen its own channel alone.
  EXPECT_EQ(w.wrong_channel, 0);
  EXPECT_FALSE(cap.contains("asymmetrically"));
}

// Buffer 7 holds 3 stereo frames with one slot over, or 2 frames of 3 channels; buffer 3 with 3
// channels and buffer 1 with one channel hold exactly one frame. The rows with a last number above
// 0 are the stopped and resumed ones.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeFrames,
    testing::Values(WholeFrameCase{3, 8192, 0, 0, 0}, WholeFrameCase{5, 8192, 0, 0, 0},
                    WholeFrameCase{6, 8192, 0, 0, 0}, WholeFrameCase{7, 8192, 0, 0, 0},
                    WholeFrameCase{3, 8192, 1, 0, 0}, WholeFrameCase{5, 8192, 2, 0, 0},
                    WholeFrameCase{7, 8192, 3, 0, 0}, WholeFrameCase{2, 7, 0, 0, 0},
                    WholeFrameCase{2, 7, 1, 0, 0}, WholeFrameCase{3, 7, 3, 0, 0},
                    WholeFrameCase{3, 3, 3, 0, 0}, WholeFrameCase{1, 1, 1, 0, 0},
                    WholeFrameCase{2, 8192, 3, 1000, 0}, WholeFrameCase{3, 100, 2, 90, 0},
                    WholeFrameCase{3, 8192, 3, 0, 5}, WholeFrameCase{2, 64, 3, 30, 3},
                    WholeFrameCase{5, 8192, 1, 0, 1}));

TEST(Flow, CallbackStopsAfterOneStepAndASecondRunCompletes)
{
  Chain c(2);
  ASSERT_EQ(c.add_source(5000), 0);
  ASSERT_EQ(c.add(chan), 0);
  ASSERT_EQ(c.add(sink), 0);
  int steps = 0;
  // Counts the step, then returns 1, so the run ends after its first step.
  auto stop_now = [](wyn_bool_t, void *d) { return ++*static_cast<int *>(d), 1; };
  EXPECT_EQ(wyn_flow_effects(c.chain, stop_now, &steps), WYN_FAILURE);
  EXPECT_EQ(steps, 1);
  // All 5000 stereo frames would be 10000 samples.
  EXPECT_LT(w.sunk.size(), 10000u);
  static bool saw_done;
  saw_done = false;
  // Keeps the flag once it has been true and returns 0 to let the run go on.
  auto watch = [](wyn_bool_t done, void *) { return saw_done = saw_done || done, 0; };
  EXPECT_EQ(wyn_flow_effects(c.chain, watch, nullptr), 0);
  EXPECT_TRUE(saw_done);
  EXPECT_TRUE(sunk_in_order(5000, 2));
}

TEST(Flow, LastEffectStoppingEndsTheRunAtOnce)
{
  Chain c(1);
  ASSERT_EQ(c.add_source(100000), 0);
  ASSERT_EQ(c.add(sink), 0);
  w.sink_limit = 1000;
  // A sink that wants no more ends the run with WYN_FAILURE, although nothing went wrong.
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_GE(w.sunk.size(), 1000u);
  // The source must not be read to its end once nobody takes the samples.
  EXPECT_LT(c.priv<SourcePriv>(0)->next, 100000u);
}

TEST(Flow, InnerEffectStoppingBecomesTheSourceAndDownstreamDrains)
{
  Chain c(2);
  ASSERT_EQ(c.add_source(100000), 0);
  ASSERT_EQ(c.add<StopPriv>(stopper, [](StopPriv *p) { p->limit = 3000; }), 0);
  ASSERT_EQ(c.add(hoarder), 0);
  ASSERT_EQ(c.add(sink), 0);
  // The early stop is still reported as WYN_FAILURE, though the samples let through all arrive.
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  // The hoarder gave back everything it took, so the stopper's output arrived.
  EXPECT_TRUE(sunk_in_order(1500, 2));
  uint64_t drawn = c.priv<SourcePriv>(0)->next;
  EXPECT_LT(drawn, 100000u);
  // Effects before the new source are not run again.
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_LE(c.priv<SourcePriv>(0)->next, drawn + 8192);
}

struct DrainFailureCase {
  int mode; // SourcePriv::fail
  // Null where the row expects no particular message.
  char const *message;
};

class DrainFailure : public testing::TestWithParam<DrainFailureCase> {};

TEST_P(DrainFailure, FailsTheRunAfterTheRestDrains)
{
  MessageCapture cap;
  Chain c(2);
  // The failure comes at frame 2500 of 100000, so 2500 whole frames lie before it, held by the
  // hoarder until it is drained.
  ASSERT_EQ(c.add_source(100000, GetParam().mode, 2500), 0);
  ASSERT_EQ(c.add(hoarder), 0);
  ASSERT_EQ(c.add(sink), 0);
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_TRUE(sunk_in_order(2500, 2)); // what came before the failure still arrives
  if (GetParam().message) {
    EXPECT_TRUE(cap.contains(GetParam().message));
  }
}

// Mode 1 returns one sample for two channels, half a frame, which the chain has to notice by
// itself.
INSTANTIATE_TEST_SUITE_P(Table, DrainFailure,
                         testing::Values(DrainFailureCase{1, "multi-channel effect drained asymmetrically!"},
                                         DrainFailureCase{2, nullptr}));

TEST(Flow, PerChannelAsymmetryFails)
{
  MessageCapture cap;
  Chain c(2);
  ASSERT_EQ(c.add_source(1000), 0);
  wyn_effect_handler_t h = chan;
  // Copy 0 takes all its input and copy 1 takes half, so their channels would drift apart.
  h.flow = [](wyn_effect_t *e, wyn_sample_t const *, wyn_sample_t *, size_t *isamp, size_t *osamp) {
    *osamp = 0;
    *isamp = e->flow_index ? *isamp / 2 : *isamp;
    return 0;
  };
  ASSERT_EQ(c.add(h), 0);
  ASSERT_EQ(c.add(sink), 0);
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("flowed asymmetrically!"));
}

TEST(Flow, BufferTooSmallIsAClearFailure)
{
  BufferGuard guard;
  MessageCapture cap;
  Chain c(2);
  ASSERT_EQ(c.add_source(100000), 0);
  // Asks for more input at once than the buffer can hold, so the effect could never be fed and the
  // run has to fail, not wait forever.
  ASSERT_EQ(c.add<ChanPriv>(chan, [](ChanPriv *p) { p->min_input = 10000; }), 0);
  ASSERT_EQ(c.add(sink), 0);
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_TRUE(w.sunk.empty());
  EXPECT_TRUE(cap.contains("10000 samples of input"));

  // Clears the earlier messages so that the check for "buffer size" below cannot be met by one
  // from the first run.
  cap.clear();
  wyn_get_globals()->buffer_size = 0;
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  // No buffer of this many samples can be allocated, so the size has to be refused with a message.
  wyn_get_globals()->buffer_size = SIZE_MAX / 2;
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_TRUE(cap.contains("buffer size"));
  wyn_get_globals()->buffer_size = 1; // below one stereo frame
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), WYN_FAILURE);
  EXPECT_TRUE(w.sunk.empty());
}

TEST(Flow, ShrunkBufferDropsHeldSamplesWithAWarning)
{
  BufferGuard guard;
  MessageCapture cap;
  Chain c(1);
  ASSERT_EQ(c.add_source(100000), 0);
  ASSERT_EQ(c.add(sink), 0);
  // The first step flows the empty sink, the second drains 8192 samples.
  int steps = 0;
  // Stops the run on its second step, while the drained block still waits in the source's output.
  auto second = [](wyn_bool_t, void *d) { return ++*static_cast<int *>(d) == 2 ? 1 : 0; };
  EXPECT_EQ(wyn_flow_effects(c.chain, second, &steps), WYN_FAILURE);
  // The held samples now exceed the size set next, which is what forces them to be dropped.
  EXPECT_EQ(c.chain->effects[0][0].output_end, 8192u);
  wyn_get_globals()->buffer_size = 100;
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), 0);
  // Just the 8192 held samples are missing; the run goes on from there and still returns 0.
  EXPECT_EQ(w.sunk.size(), 100000u - 8192u);
  EXPECT_TRUE(cap.contains("buffer size insufficient; buffered samples were dropped"));
}

TEST(Chain, ClipsPushPopAndDelete)
{
  MessageCapture cap;
  wyn_get_globals()->max_log_level = 6;
  Chain c(2);
  ASSERT_EQ(c.add_source(10), 0);
  ASSERT_EQ(c.add(chan), 0);
  EXPECT_EQ(wyn_effects_clips(c.chain), 0u); // fewer than three effects
  // Each copy counts its own clips, and the total adds them up: 3 + 4 = 7.
  c.chain->effects[1][0].clip_count = 3;
  c.chain->effects[1][1].clip_count = 4;
  EXPECT_EQ(wyn_effects_clips(c.chain), 0u);
  // With the sink added, `chan` is no longer an end of the chain, so its clips start to count.
  ASSERT_EQ(c.add(sink), 0);
  c.chain->effects[0][0].clip_count = 100; // the ends never count
  EXPECT_EQ(wyn_effects_clips(c.chain), 7u);

  // Popping hands the effect over without deleting it, so the same pointer can be pushed back.
  wyn_effect_t *last = wyn_pop_effect_last(c.chain);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(c.chain->effect_count, 2u);
  wyn_push_effect_last(c.chain, last);
  EXPECT_EQ(c.chain->effect_count, 3u);
  wyn_delete_effect_last(c.chain);
  EXPECT_EQ(c.chain->effect_count, 2u);
  wyn_delete_effect_last(c.chain);
  // Deleting `chan` stops both of its copies but releases it once, and its clips are reported as
  // one sum.
  EXPECT_EQ(w.stops, 2);
  EXPECT_EQ(w.releases, 1);
  EXPECT_TRUE(cap.contains("chan clipped 7 samples; decrease volume?"));
  wyn_delete_effects(c.chain);
  EXPECT_EQ(c.chain->effect_count, 0u);
  // Popping from an empty chain gives null, and deleting a null chain is allowed.
  EXPECT_EQ(wyn_pop_effect_last(c.chain), nullptr);
  wyn_delete_effects_chain(nullptr);
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), 0); // an empty chain has nothing to do
}

TEST(Chain, TableGrowsByEight)
{
  MessageCapture cap;
  wyn_get_globals()->max_log_level = 6;
  Chain c(1);
  ASSERT_EQ(c.add_source(100), 0);
  // With the source this makes 10 effects, more than 8 slots, so the table grows once, to 16.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(c.add(pass_multi), 0);
  EXPECT_EQ(c.chain->capacity, 16u);
  EXPECT_TRUE(cap.contains("wyn_add_effect: extending effects table, new size = 16"));
  ASSERT_EQ(c.add(sink), 0);
  // Runs through the grown table to show that the effects added earlier survived the move.
  EXPECT_EQ(wyn_flow_effects(c.chain, nullptr, nullptr), 0);
  EXPECT_TRUE(sunk_in_order(100, 1));
}
