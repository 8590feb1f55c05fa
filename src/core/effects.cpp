// The effect table, effect instances, the chain and its flow engine.
//
// Every effect of a chain is an array of copies: one copy that sees all
// channels interleaved, or one copy per channel. Each effect's output lives in
// copy 0's buffer of buffer_size samples; when the next effect runs per
// channel, that buffer is divided into one region per channel instead.
#define VEK_SOURCE "..\\src\\effects.c"

#include "core/getters.h"
#include "core/wyn_i.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

// Creates effects from handlers, links them into a chain and moves samples through it by calling
// their flow and drain functions. The usual order is create, options, add, flow, delete:
// wyn_add_effect starts the copies and hands the resulting signal to the next add through its in
// argument, and wyn_flow_effects has a Run prepare the buffers, loop and restore them. Neighbours
// meet only in a buffer: effect k reads what lies between output_begin and output_end of effect k
// - 1, and the first effect, having no input, is only drained.
int vek_default_nothing(wyn_effect_t *) { return 0; }

#define VEK_EFFECT_TABLE_ENTRY(n) vek_##n##_effect_fn,
// The additional slot holds the null at which wyn_find_effect stops.
wyn_effect_getter_fn const effect_fns[VEK_BUILTIN_EFFECTS + 1] = {
    VEK_EFFECT_GETTERS(VEK_EFFECT_TABLE_ENTRY) nullptr};
#undef VEK_EFFECT_TABLE_ENTRY

// Counts the samples of all regions together. In a divided buffer, output_begin and output_end
// must be divided by the region count to get an offset within one region.
size_t held(wyn_effect_t const &e) { return e.output_end - e.output_begin; }

void free_private(wyn_effect_t &e)
{
  std::free(e.private_data);
  e.private_data = nullptr;
}

// The copy is bytewise: a pointer stored in the block refers to the same object from both blocks.
void *copy_private(void const *p, size_t size)
{
  if (!p || !size) return nullptr;
  return std::memcpy(vek_realloc(nullptr, size), p, size);
}

// Guarantees a free slot for one insertion; the table grows 8 slots at a time and the new ones
// start as null.
void grow_table(wyn_effects_chain_t *chain, char const *who)
{
  if (chain->effect_count < chain->capacity) return;
  chain->capacity += 8;
  vek_debug_detail("%s: extending effects table, new size = %zu", who, chain->capacity);
  chain->effects = static_cast<wyn_effect_t **>(
      vek_realloc(chain->effects, chain->capacity * sizeof *chain->effects));
  for (size_t i = chain->effect_count; i < chain->capacity; ++i) chain->effects[i] = nullptr;
}

// Calls stop on every copy; returns the copies' clip sum.
uint64_t vek_stop_effect_copies(wyn_effect_t *copies, size_t count)
{
  uint64_t clips = 0;
  for (size_t f = 0; f < count; ++f) {
    // Stop runs before the count is read, so samples clipped during stop are included.
    copies[f].handler.stop(&copies[f]);
    clips += copies[f].clip_count;
  }
  return clips;
}

void vek_delete_effect(wyn_effect_t *copies)
{
  if (!copies) return;
  wyn_effect_t &e = copies[0];
  // An effect that was created but never added has flow_count 0, yet is still one copy.
  size_t n = e.flow_count ? e.flow_count : 1;
  uint64_t clips = vek_stop_effect_copies(copies, n);
  if (clips) vek_effect_warn(&e, "%s clipped %" PRIu64 " samples; decrease volume?", e.handler.name, clips);
  if (e.output_end != e.output_begin) {
    size_t channels = e.out_signal.channels ? e.out_signal.channels : 1;
    vek_effect_debug(&e, "output buffer still held %zu samples; dropped.", held(e) / channels);
  }
  // Release runs once, on copy 0, after all copies have stopped and while the private blocks still
  // exist. Only copy 0 owns an output buffer.
  e.handler.release(&e);
  for (size_t f = 0; f < n; ++f) free_private(copies[f]);
  std::free(e.output_buffer);
  std::free(copies);
}

// Region layout: count samples of src, interleaved with m channels, go to the
// regions of buf (m regions of stride samples) at position at.
void vek_split_into_regions(wyn_sample_t const *src, size_t count, size_t m, wyn_sample_t *buf,
                            size_t stride, size_t at)
{
  // Six samples L0 R0 L1 R1 L2 R2 with m 2, stride 8 and at 3 put L at 3 to 5 and R at 11 to 13.
  // An incomplete last frame is not copied. Source and destination must not overlap.
  size_t frames = count / m;
  for (size_t c = 0; c < m; ++c) {
    wyn_sample_t *dst = buf + c * stride + at;
    for (size_t j = 0; j < frames; ++j) dst[j] = src[j * m + c];
  }
}

// The reverse: per samples of each of n regions of src (stride apart) become
// interleaved frames at dst.
void vek_interleave_regions(wyn_sample_t const *src, size_t per, size_t n, size_t stride,
                            wyn_sample_t *dst)
{
  for (size_t c = 0; c < n; ++c) {
    wyn_sample_t const *s = src + c * stride;
    for (size_t j = 0; j < per; ++j) dst[j * n + c] = s[j];
  }
}

// The outcome of one handler step. done means that a handler said stop or that a drain made
// nothing; no_room means a drain was not attempted because the buffer is full.
enum class Step { progress, done, failed, no_room };

// One run of the flow engine over a chain.
class Run {
public:
  Run(wyn_effects_chain_t *chain, size_t buffer_size)
      : chain_(chain), c_(chain->effect_count), b_(buffer_size)
  {
  }

  bool prepare();
  int loop(wyn_flow_callback_fn callback, void *client_data);
  void finish();

private:
  wyn_effect_t &head(size_t k) const { return chain_->effects[k][0]; }
  size_t copies(size_t k) const { return head(k).flow_count; }
  // How many regions effect k's buffer is divided into.
  size_t regions(size_t k) const { return k + 1 < c_ && copies(k + 1) > 1 ? copies(k + 1) : 1; }
  size_t out_room(size_t k) const;
  size_t capacity(size_t k) const;
  bool have_input(size_t k) const
  {
    // With min_input 0 this is true even for an empty buffer. The bounds on k keep the first
    // effect, which has no predecessor, out of the flow path.
    return k > 0 && k < c_ && held(head(k - 1)) >= head(k).min_input;
  }
  Step step(size_t k, bool drain);
  void compact(size_t p);

  wyn_effects_chain_t *chain_;
  size_t c_;
  // Samples per output buffer, fixed for the whole run because every region's stride is b_ divided
  // by the region count.
  size_t b_;
};

// Room in effect k's buffer in whole frames (one sample per region counts
// as one frame in the region layout).
size_t Run::out_room(size_t k) const
{
  wyn_effect_t const &e = head(k);
  size_t m = regions(k);
  // With b_ 10, 3 regions and output_end 6, the stride is 3 and 2 are used in each, leaving 3 * (3
  // - 2) = 3 samples.
  if (m > 1) return m * (b_ / m - e.output_end / m);
  size_t room = b_ - e.output_end;
  return room - room % e.out_signal.channels;
}

// Room of an empty buffer of effect k.
size_t Run::capacity(size_t k) const
{
  size_t m = regions(k);
  if (m > 1) return m * (b_ / m);
  return b_ - b_ % head(k).out_signal.channels;
}

bool Run::prepare()
{
  // All checks come before the first allocation, so a refused chain keeps its output buffers and
  // held samples as they were.
  bool any_copies = false;
  for (size_t k = 0; k < c_; ++k) {
    wyn_effect_t &e = head(k);
    size_t n = e.flow_count;
    unsigned in_ch = e.in_signal.channels, out_ch = e.out_signal.channels;
    if (n == 0 || in_ch == 0 || out_ch == 0) {
      vek_effect_fail(&e, "cannot flow %u input or %u output channels in %zu copies", in_ch,
                      out_ch, n);
      return false;
    }
    // Each of several copies handles exactly one channel, in and out, so all three numbers must
    // agree.
    if (n > 1 && (n != in_ch || n != out_ch)) {
      vek_effect_fail(&e, "%zu copies cannot serve %u input and %u output channels", n, in_ch,
                      out_ch);
      return false;
    }
    size_t m = regions(k);
    if (m > 1 && m != out_ch) {
      vek_effect_fail(&e, "%u output channels do not match the next effect's %zu copies", out_ch,
                      m);
      return false;
    }
    // With less than one frame of space, the room would round down to 0 and the effect could never
    // deliver anything.
    if (b_ < m || b_ < out_ch) {
      vek_effect_fail(&e, "buffer size %zu cannot hold one frame of %u channels", b_, out_ch);
      return false;
    }
    // If the previous buffer can never hold min_input samples, have_input could never become true
    // for this effect.
    if (k > 0 && capacity(k - 1) < e.min_input) {
      vek_effect_fail(&e, "buffer size %zu cannot hold the %zu samples of input this effect needs",
                      b_, e.min_input);
      return false;
    }
    any_copies = any_copies || n > 1;
  }
  for (size_t k = 0; k < c_; ++k) {
    wyn_effect_t &e = head(k);
    // Reallocating keeps samples held from an earlier run; if the buffer size has shrunk below
    // their end, they are discarded just below.
    e.output_buffer =
        static_cast<wyn_sample_t *>(vek_realloc(e.output_buffer, b_ * sizeof(wyn_sample_t)));
    if (e.output_end > b_) {
      vek_effect_warn(&e, "buffer size insufficient; buffered samples were dropped");
      e.output_begin = e.output_end = 0;
    }
  }
  // The scratch buffer is needed only when some effect runs per channel, since only then do the
  // two layouts meet.
  if (any_copies)
    chain_->interleave_buffer =
        static_cast<wyn_sample_t *>(vek_realloc(nullptr, b_ * sizeof(wyn_sample_t)));
  // Held samples carried over from an earlier run are interleaved; spread
  // them into the regions that per-channel copies read.
  for (size_t k = 1; k < c_; ++k) {
    size_t n = copies(k);
    wyn_effect_t &p = head(k - 1);
    if (n < 2 || held(p) == 0) continue;
    size_t h = held(p) - held(p) % n;
    // The split cannot work in place, so the samples pass through the scratch buffer. With b_ 8
    // and 2 copies, L0 R0 L1 R1 ends up with L at 0 and 1, R at 4 and 5, and output_end 4.
    std::memcpy(chain_->interleave_buffer, p.output_buffer + p.output_begin,
                h * sizeof(wyn_sample_t));
    vek_split_into_regions(chain_->interleave_buffer, h, n, p.output_buffer, b_ / n, 0);
    p.output_begin = 0;
    p.output_end = h;
  }
  return true;
}

void Run::finish()
{
  // Held output survives between runs in interleaved form.
  for (size_t k = 1; k < c_; ++k) {
    size_t n = copies(k);
    wyn_effect_t &p = head(k - 1);
    if (n < 2 || held(p) == 0) continue;
    // Begin 4 and end 10 with 2 copies mean that each region has 3 samples, starting at its offset
    // 2.
    size_t per = held(p) / n;
    vek_interleave_regions(p.output_buffer + p.output_begin / n, per, n, b_ / n,
                           chain_->interleave_buffer);
    std::memcpy(p.output_buffer, chain_->interleave_buffer, per * n * sizeof(wyn_sample_t));
    p.output_begin = 0;
    p.output_end = per * n;
  }
  std::free(chain_->interleave_buffer);
  chain_->interleave_buffer = nullptr;
}

// Moves unread samples to the front of the buffer, or of each region, so that the space before
// them can be filled again. With 2 regions, begin 6 and end 10, each region moves 2 samples from
// offset 3 to 0. The ranges may overlap, hence memmove.
void Run::compact(size_t p)
{
  wyn_effect_t &e = head(p);
  size_t h = held(e);
  size_t m = regions(p);
  if (m == 1) {
    std::memmove(e.output_buffer, e.output_buffer + e.output_begin, h * sizeof(wyn_sample_t));
  } else {
    size_t stride = b_ / m;
    for (size_t j = 0; j < m; ++j)
      std::memmove(e.output_buffer + j * stride, e.output_buffer + j * stride + e.output_begin / m,
                   h / m * sizeof(wyn_sample_t));
  }
  e.output_begin = 0;
  e.output_end = h;
}

// One flow or drain step of effect k.
Step Run::step(size_t k, bool drain)
{
  wyn_effect_t *cp = chain_->effects[k];
  wyn_effect_t &e = cp[0];
  size_t n = e.flow_count;
  size_t m = regions(k);
  size_t room = out_room(k);
  if (drain && room == 0) return Step::no_room;
  wyn_sample_t *ib = chain_->interleave_buffer;
  // Conversion is needed when just one side is interleaved: a single copy feeding several, or
  // several feeding one. If both sides agree, handlers write straight into the output buffer.
  bool convert = (n == 1) != (m == 1);
  char const *verb = drain ? "drained" : "flowed";
  bool failed = false;
  bool stop = false;     // a slot said: no more
  bool error = false;    // a drain slot reported a failure, not an end
  size_t consumed = 0, produced = 0;
  wyn_effect_t *p = k > 0 ? &head(k - 1) : nullptr;

  // From a drain, WYN_FAILURE is the normal end, as vek_default_drain returns it; another nonzero
  // code is an error. From a flow, any nonzero code ends the step without progress, which loop
  // counts as a failure.
  auto note_result = [&](int rc) {
    if (rc == 0) return;
    stop = true;
    if (drain && rc != WYN_FAILURE) error = true;
  };

  if (n == 1) {
    wyn_sample_t *out = convert ? ib : e.output_buffer + e.output_end;
    size_t osamp = room, isamp = 0;
    if (drain) {
      note_result(e.handler.drain(&e, out, &osamp));
    } else {
      size_t frame = e.in_signal.channels;
      // Only whole frames are offered: 7 held samples of a 2-channel signal give 6, and the
      // seventh waits.
      size_t offered = held(*p) - held(*p) % frame;
      isamp = offered;
      note_result(e.handler.flow(&e, p->output_buffer + p->output_begin, out, &isamp, &osamp));
      // The count is cut back even though the step already fails, because output_begin is still
      // advanced by it and must not pass output_end.
      if (isamp > offered) {
        vek_effect_fail(&e, "%s more input than it was given", verb);
        failed = true;
        isamp = offered;
      }
    }
    if (osamp > room) {
      vek_effect_fail(&e, "%s more output than it had room for", verb);
      failed = true;
      osamp = room;
    }
    unsigned frame_out = e.out_signal.channels;
    if (osamp % frame_out) {
      vek_effect_fail(&e, "multi-channel effect %s asymmetrically!", verb);
      failed = true;
      osamp -= osamp % frame_out;
    }
    consumed = isamp;
    produced = osamp;
    if (convert) vek_split_into_regions(ib, produced, m, e.output_buffer, b_ / m, e.output_end / m);
  } else {
    // Room and input are shared out evenly, so each copy's counts are for one channel only.
    size_t per_room = room / n;
    size_t per_in = drain ? 0 : held(*p) / n;
    size_t max_in = 0, max_out = 0, last_out = 0;
    bool asymmetric = false;
    for (size_t f = 0; f < n; ++f) {
      wyn_effect_t &copy = cp[f];
      // Without conversion n equals m, as prepare checked, so copy f writes to region f behind the
      // samples already there.
      wyn_sample_t *out =
          convert ? ib + f * (b_ / n) : e.output_buffer + f * (b_ / m) + e.output_end / m;
      size_t osamp = per_room, isamp = per_in;
      if (drain) {
        note_result(copy.handler.drain(&copy, out, &osamp));
      } else {
        wyn_sample_t const *in = p->output_buffer + f * (b_ / n) + p->output_begin / n;
        note_result(copy.handler.flow(&copy, in, out, &isamp, &osamp));
      }
      if (isamp > per_in || osamp > per_room) {
        vek_effect_fail(&e, "%s more samples than it was given room for", verb);
        failed = true;
        isamp = std::min(isamp, per_in);
        osamp = std::min(osamp, per_room);
      }
      // All copies must consume and produce equal amounts, because one begin and one end describe
      // all the regions.
      if (f > 0 && (osamp != last_out || (!drain && isamp != max_in))) asymmetric = true;
      max_in = std::max(max_in, isamp);
      max_out = std::max(max_out, osamp);
      last_out = osamp;
    }
    if (asymmetric) {
      vek_effect_fail(&e, "%s asymmetrically!", verb);
      failed = true;
    }
    consumed = n * max_in;
    // When the copies agree, both values are the same; they can differ only in a step already
    // marked as failed.
    size_t per_out = drain ? last_out : max_out;
    produced = n * per_out;
    if (convert) vek_interleave_regions(ib, per_out, n, b_ / n, e.output_buffer + e.output_end);
  }

  if (!drain) {
    // A fully read buffer starts over at 0 at no cost. Leftovers are moved only if they are too
    // few for this effect's next call or the previous effect has no room left; otherwise they
    // stay, which saves the copying.
    p->output_begin += consumed;
    if (p->output_begin == p->output_end) {
      p->output_begin = p->output_end = 0;
    } else if (held(*p) < e.min_input || out_room(k - 1) == 0) {
      compact(k - 1);
    }
  }
  e.output_end += produced;
  // Nothing consumes the last effect's output: drop it so that its room
  // never runs out.
  if (k + 1 == c_) e.output_begin = e.output_end = 0;

  // Failure outranks the end of data. A drain that reports success but makes nothing also counts
  // as done, or the loop could keep draining it for ever.
  if (failed || error) return Step::failed;
  if (stop || (drain && produced == 0)) return Step::done;
  return Step::progress;
}

// k is the effect whose turn it is; s is the current source, and those before it are finished. New
// output moves k forward, none moves it back towards s. With two effects and min_input 1 for the
// second, k starts at 1, finds no input, drops to 0 and drains it, then returns to 1 to flow. When
// effect 0 is exhausted, s becomes 1; after effect 1 is drained too, s is 2 and the loop ends.
int Run::loop(wyn_flow_callback_fn callback, void *client_data)
{
  size_t k = c_ - 1, s = 0;
  bool draining = true;
  int result = 0;
  while (s < c_) {
    size_t before = held(head(k));
    bool no_room = false;
    if (k == s && (draining || !have_input(k))) {
      Step st = step(k, true);
      if (st == Step::done || st == Step::failed) {
        // A failed source ends like an exhausted one, but the run fails.
        if (st == Step::failed) result = -1;
        ++s;
        // The new source first gets to use the input left in its predecessor's buffer before it is
        // drained.
        draining = false;
      } else if (st == Step::no_room) {
        no_room = true;
      }
    } else if (have_input(k)) {
      if (step(k, false) != Step::progress) {
        result = -1;
        if (k + 1 == c_) break;
        // An effect that stops taking input makes everything before it pointless, so it becomes
        // the source and is drained to the effects after it. The last effect has none after it, so
        // the loop just ends.
        s = k;
        draining = true;
      }
    }
    if (no_room) {
      // The source's buffer is full: let the next effect take some first.
      ++k;
    } else if (k < c_ && held(head(k)) > before) {
      if (k + 1 < c_) ++k;
    } else if (k == s) {
      draining = true;
    } else if (k < s) {
      k = s;
    } else {
      --k;
    }
    // Called after each turn, with wyn_true once every source is finished; a nonzero answer ends
    // the run with -1.
    if (callback && callback(s == c_ ? wyn_true : wyn_false, client_data) != 0) {
      result = -1;
      break;
    }
  }
  return result;
}

wyn_globals_t *chain_globals(wyn_effects_chain_t *chain)
{
  return chain->effects_globals.globals ? chain->effects_globals.globals : wyn_get_globals();
}

} // namespace

extern "C" {

int vek_default_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  // argc includes the effect's name, so 1 means that no options were given.
  return argc == 1 ? 0 : vek_report_usage(effp);
}

int vek_default_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  // With 100 samples offered and room for 64, 64 are passed on and the other 36 stay in the
  // previous effect's buffer.
  size_t n = *isamp < *osamp ? *isamp : *osamp;
  if (n) std::memcpy(obuf, ibuf, n * sizeof(wyn_sample_t));
  *isamp = *osamp = n;
  return 0;
}

int vek_default_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  *osamp = 0;
  return WYN_FAILURE;
}

wyn_effect_getter_fn const *wyn_get_effect_fns(void) { return effect_fns; }

wyn_effect_handler_t const *wyn_find_effect(char const *name)
{
  if (!name) return nullptr;
  for (size_t i = 0; effect_fns[i]; ++i) {
    wyn_effect_handler_t const *h = effect_fns[i]();
    if (h && h->name && vek_strcasecmp(h->name, name) == 0) return h;
  }
  return nullptr;
}

wyn_effect_t *wyn_create_effect(wyn_effect_handler_t const *handler)
{
  if (!handler) return nullptr;
  auto *e = static_cast<wyn_effect_t *>(vek_calloc(1, sizeof(wyn_effect_t)));
  e->effects_globals = wyn_get_effects_globals();
  // The handler is copied by value, so the defaults filled in below leave the caller's handler
  // unchanged.
  e->handler = *handler;
  wyn_effect_handler_t &h = e->handler;
  if (!h.parse_options) h.parse_options = vek_default_parse_options;
  if (!h.start) h.start = vek_default_nothing;
  if (!h.flow) h.flow = vek_default_flow;
  if (!h.drain) h.drain = vek_default_drain;
  if (!h.stop) h.stop = vek_default_nothing;
  if (!h.release) h.release = vek_default_nothing;
  e->private_data = vek_calloc(1, h.private_size);
  return e;
}

int wyn_effect_options(wyn_effect_t *effp, int argc, char *const argv[])
{
  if (!effp) return WYN_FAILURE;
  if (argc < 0 || (argc > 0 && !argv)) argc = 0;
  // Two slots beyond the options hold the effect's name in front and a null at the end: 2 options
  // need 4.
  auto **words = static_cast<char **>(vek_calloc(size_t(argc) + 2, sizeof(char *)));
  words[0] = const_cast<char *>(effp->handler.name);
  for (int i = 0; i < argc; ++i) words[i + 1] = argv[i];
  int result = effp->handler.parse_options(effp, argc + 1, words);
  // Only the array is freed; the strings belong to the caller, and a handler must not keep the
  // array itself.
  std::free(words);
  return result;
}

wyn_effects_chain_t *wyn_create_effects_chain(wyn_encoding_info_t const *in_encoding,
                                              wyn_encoding_info_t const *out_encoding)
{
  auto *chain = static_cast<wyn_effects_chain_t *>(vek_calloc(1, sizeof(wyn_effects_chain_t)));
  chain->effects_globals = *wyn_get_effects_globals();
  // The encodings are kept as pointers, so they must outlive their use by the chain, while the
  // globals above are copied.
  chain->in_encoding = in_encoding;
  chain->out_encoding = out_encoding;
  return chain;
}

int wyn_add_effect(wyn_effects_chain_t *chain, wyn_effect_t *effp, wyn_signal_info_t *in,
                   wyn_signal_info_t const *out)
{
  if (!chain || !effp || !in || !out) return WYN_FAILURE;
  wyn_effect_t &e = *effp;
  uint32_t flags = e.handler.flags;
  e.effects_globals = &chain->effects_globals;
  e.in_signal = *in;
  e.out_signal = *out;
  e.in_encoding = chain->in_encoding;
  e.out_encoding = chain->out_encoding;
  if (!(flags & WYN_EFFECT_CHANGES_CHANNELS)) e.out_signal.channels = in->channels;
  if (!(flags & WYN_EFFECT_CHANGES_RATE)) e.out_signal.sample_rate = in->sample_rate;
  // A 16-bit input becomes 32 bits on output unless a flag says that the effect keeps or sets the
  // precision.
  if (!(flags & WYN_EFFECT_CHANGES_PRECISION))
    e.out_signal.precision_bits = (flags & WYN_EFFECT_KEEPS_PRECISION) ? in->precision_bits : 32;
  if (!(flags & WYN_EFFECT_CHANGES_GAIN)) e.out_signal.gain_multiplier = in->gain_multiplier;
  // One way out for every refusal: the copies that started are stopped, the
  // effect is released once, and every private block is freed here, so
  // that after the call the host frees only its shell, whatever the result.
  // Until the copy array exists, E is the only copy.
  wyn_effect_t snapshot{};
  wyn_effect_t *copies = &e;
  size_t made = 1, started = 0;
  wyn_signal_info_t const saved_in = *in;
  auto give_up = [&](int result) {
    // A copy whose start failed is counted in made but not in started: its private block is freed,
    // but it is not stopped.
    vek_stop_effect_copies(copies, started);
    copies[0].handler.release(&copies[0]);
    for (size_t f = 0; f < made; ++f) free_private(copies[f]);
    if (copies != &e) {
      std::free(copies);
      // Copy 0 was a plain copy of e and shared its private block, which is freed already;
      // clearing the pointer prevents a second free.
      e.private_data = nullptr;
    }
    free_private(snapshot);
    *in = saved_in;
    return result;
  };
  if (in->channels == 0) {
    vek_effect_fail(&e, "cannot process a signal of 0 channels");
    return give_up(WYN_FAILURE);
  }
  e.flow_count = (flags & WYN_EFFECT_MULTI_CHANNEL) ? 1 : in->channels;
  e.clip_count = 0;
  e.min_input = 0;

  // Later copies start from the state before copy 0's start; only copy 0
  // sees the shared gain multiplier.
  snapshot = e;
  snapshot.private_data = copy_private(e.private_data, e.handler.private_size);
  snapshot.in_signal.gain_multiplier = nullptr;

  int rc = e.handler.start(&e);
  // Returns success with the chain unchanged; as started is still 0, stop is not called.
  if (rc == WYN_EFFECT_NO_OP) {
    vek_effect_report(&e, "has no effect in this configuration");
    return give_up(0);
  }
  // What options or a partial start allocated hangs off the private block.
  if (rc != 0) return give_up(WYN_FAILURE);
  started = 1;
  // Read after start, because the handler may have changed the number of copies there.
  size_t n = e.flow_count;
  if (n == 0 || e.out_signal.channels == 0) {
    vek_effect_fail(&e, "cannot run %zu copies for %u output channels", n,
                    e.out_signal.channels);
    e.flow_count = 1;
    return give_up(WYN_FAILURE);
  }
  if (in->gain_multiplier) vek_effect_debug(&e, "mult=%g", *in->gain_multiplier);

  if (!(flags & WYN_EFFECT_CHANGES_LENGTH)) {
    // Lengths count the samples of all channels: 1000 stereo samples mixed to mono become 1000 / 2
    // * 1 = 500, and going from 8000 to 16000 Hz then makes 1000.
    uint64_t length = in->total_samples;
    if (length != WYN_LENGTH_UNKNOWN) {
      if (flags & WYN_EFFECT_CHANGES_CHANNELS)
        length = length / in->channels * e.out_signal.channels;
      if (flags & WYN_EFFECT_CHANGES_RATE) {
        double scaled = in->sample_rate > 0
                            ? double(length) / in->sample_rate * e.out_signal.sample_rate + 0.5
                            : -1;
        // Converting a double outside the range of uint64_t is undefined, so such a length becomes
        // unknown instead.
        length = scaled >= 0 && scaled < 18446744073709551616.0 ? uint64_t(scaled)
                                                                : WYN_LENGTH_UNKNOWN;
      }
    }
    e.out_signal.total_samples = length;
  }

  *in = e.out_signal;
  grow_table(chain, "wyn_add_effect");
  copies = static_cast<wyn_effect_t *>(vek_calloc(n, sizeof(wyn_effect_t)));
  copies[0] = e;
  for (size_t i = 1; i < n; ++i) {
    copies[i] = snapshot;
    copies[i].flow_index = i;
    copies[i].private_data = copy_private(snapshot.private_data, snapshot.handler.private_size);
    made = i + 1;
    // Nothing of the effect stays in the chain when a copy fails to start.
    if (copies[i].handler.start(&copies[i]) != 0) return give_up(WYN_FAILURE);
    started = i + 1;
  }
  // Reached only after every copy has started, so the chain never holds a partly started effect.
  chain->effects[chain->effect_count++] = copies;
  free_private(snapshot);
  return 0;
}

int wyn_flow_effects(wyn_effects_chain_t *chain, wyn_flow_callback_fn callback,
                     void *client_data)
{
  if (!chain) return WYN_FAILURE;
  size_t b = chain_globals(chain)->buffer_size;
  // The upper bound keeps the byte size of a buffer from wrapping around.
  if (b == 0 || b > SIZE_MAX / sizeof(wyn_sample_t)) {
    vek_fail("buffer size %zu is out of range", b);
    return WYN_FAILURE;
  }
  // Besides being a trivial success, this protects loop, whose c_ - 1 would wrap for an empty
  // chain.
  if (chain->effect_count == 0) return 0;
  Run run(chain, b);
  if (!run.prepare()) {
    std::free(chain->interleave_buffer);
    chain->interleave_buffer = nullptr;
    return WYN_FAILURE;
  }
  int result = run.loop(callback, client_data);
  run.finish();
  return result;
}

uint64_t wyn_effects_clips(wyn_effects_chain_t *chain)
{
  uint64_t clips = 0;
  if (!chain) return 0;
  // The first and last effects are left out: a chain of 4 counts effects 1 and 2, and one of 2 or
  // fewer gives 0.
  for (size_t k = 1; k + 1 < chain->effect_count; ++k) {
    wyn_effect_t *cp = chain->effects[k];
    for (size_t f = 0; f < cp[0].flow_count; ++f) clips += cp[f].clip_count;
  }
  return clips;
}

// Appends without starting anything or adjusting signals. The chain then owns effp, which must be
// a heap array, as deletion frees it.
void wyn_push_effect_last(wyn_effects_chain_t *chain, wyn_effect_t *effp)
{
  if (!chain || !effp) return;
  grow_table(chain, "wyn_push_effect_last");
  chain->effects[chain->effect_count++] = effp;
}

// Ownership passes to the caller; the effect is neither stopped nor freed.
wyn_effect_t *wyn_pop_effect_last(wyn_effects_chain_t *chain)
{
  if (!chain || chain->effect_count == 0) return nullptr;
  wyn_effect_t *cp = chain->effects[--chain->effect_count];
  chain->effects[chain->effect_count] = nullptr;
  return cp;
}

void wyn_delete_effect_last(wyn_effects_chain_t *chain)
{
  if (!chain || chain->effect_count == 0) return;
  vek_delete_effect(wyn_pop_effect_last(chain));
}

// Keeps the table and its capacity, so new effects can be added to the chain afterwards.
void wyn_delete_effects(wyn_effects_chain_t *chain)
{
  if (!chain) return;
  for (size_t k = 0; k < chain->effect_count; ++k) {
    vek_delete_effect(chain->effects[k]);
    chain->effects[k] = nullptr;
  }
  chain->effect_count = 0;
}

void wyn_delete_effects_chain(wyn_effects_chain_t *chain)
{
  if (!chain) return;
  if (chain->effect_count) wyn_delete_effects(chain);
  std::free(chain->effects);
  std::free(chain->interleave_buffer);
  std::free(chain);
}

} // extern "C"
