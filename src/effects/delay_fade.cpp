// delay shifts each channel by its own amount and pads the others so that
// all end together; fade applies a fade-in and a fade-out ending at a stop
// position, cutting or padding the audio there.
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The text is kept because the sample rate and audio length are not known while options are
// parsed; start fills in frames from it.
struct vek_delay_position_t {
  char *text;
  uint64_t frames;
};

// One per channel copy; delays and max_delay are shared by the copies and
// belong to copy 0, which releases them.
struct vek_delay_t {
  unsigned delay_count;
  vek_delay_position_t *delays;
  uint64_t *max_delay;
  // Samples now held in the ring. It rises to ring_length while the ring fills, stays there while
  // samples are swapped, and falls to 0 in the drain.
  uint64_t buffered;
  // Zeros still owed in the drain: pad_before completes a delay the input was too short to fill,
  // pad_after brings this channel up to the longest delay.
  uint64_t pad_before, pad_after;
  uint64_t ring_length;
  uint64_t ring_pos;
  wyn_sample_t *ring;
  bool draining;
  size_t ring_capacity; // the ring grows with the input, never beyond ring_length
};

vek_delay_t *delay_state(wyn_effect_t *effp) { return static_cast<vek_delay_t *>(effp->private_data); }

// Frames per channel, since total_samples counts the channels together. A channel count of 0 is
// answered as unknown, which avoids dividing by it.
uint64_t input_frames(wyn_effect_t const *effp)
{
  uint64_t const total = effp->in_signal.total_samples;
  unsigned const channels = effp->in_signal.channels;
  return total == WYN_LENGTH_UNKNOWN || channels == 0 ? WYN_LENGTH_UNKNOWN : total / channels;
}

// Clearing the pointers and the count makes a second call do nothing, so the parser can call this
// before it stores a new set of options.
int vek_delay_release(wyn_effect_t *effp)
{
  vek_delay_t *p = delay_state(effp);
  if (!p) return 0;
  for (unsigned i = 0; p->delays && i < p->delay_count; ++i) std::free(p->delays[i].text);
  std::free(p->delays);
  std::free(p->max_delay);
  p->delays = nullptr;
  p->max_delay = nullptr;
  p->delay_count = 0;
  return 0;
}

int vek_delay_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_delay_t *p = delay_state(effp);
  vek_delay_release(effp);
  p->delay_count = unsigned(argc - 1);
  p->delays = static_cast<vek_delay_position_t *>(
      vek_calloc(p->delay_count, sizeof(vek_delay_position_t)));
  p->max_delay = static_cast<uint64_t *>(vek_calloc(1, sizeof(uint64_t)));
  for (unsigned i = 0; i < p->delay_count; ++i) {
    p->delays[i].text = vek_strdup(argv[i + 1]);
    // A trial parse with rate 0 and no result pointer tests the syntax; text left over at end is a
    // usage error. Start parses the stored text again with the real rate.
    char const *end = vek_parse_audio_position(0, argv[i + 1], nullptr, 0, 0, '=');
    if (!end || *end) {
      vek_delay_release(effp);
      return vek_report_usage(effp);
    }
  }
  return 0;
}

int vek_delay_start(wyn_effect_t *effp)
{
  vek_delay_t *p = delay_state(effp);
  unsigned const channels = effp->in_signal.channels;
  // Copy 0 resolves the positions and the maximum for its siblings, which read them through the
  // shared pointers further down. It therefore has to be started first.
  if (effp->flow_index == 0) {
    if (channels < p->delay_count) {
      vek_effect_fail(effp, "too few input channels");
      return WYN_FAILURE;
    }
    uint64_t const length = input_frames(effp);
    uint64_t largest = 0;
    for (unsigned i = 0; i < p->delay_count; ++i) {
      // The previous delay is handed over as the reference position, 0 for the first, so the list
      // must be resolved in the order given.
      uint64_t const latest = i ? p->delays[i - 1].frames : 0;
      char const *end = vek_parse_audio_position(effp->in_signal.sample_rate, p->delays[i].text,
                                                 &p->delays[i].frames, latest, length, '=');
      if (!end || *end || p->delays[i].frames == WYN_LENGTH_UNKNOWN) {
        vek_effect_fail(effp,
                        "Position relative to end of audio specified, but audio length is unknown");
        return WYN_FAILURE;
      }
      largest = std::max(largest, p->delays[i].frames);
    }
    *p->max_delay = largest;
    if (largest == 0) return WYN_EFFECT_NO_OP;
    // Each ring holds its delay, or the whole input when that is shorter.
    uint64_t held = 0;
    // A sum that would overflow is pinned to the largest value, so that the limit check sees a
    // huge need and not a small wrapped one.
    for (unsigned i = 0; i < p->delay_count; ++i)
      if (__builtin_add_overflow(held, std::min(p->delays[i].frames, length), &held)) held = UINT64_MAX;
    if (!vek_effect_hold_option(effp, "delay", held)) return WYN_FAILURE;
    uint64_t const total = effp->in_signal.total_samples;
    uint64_t out = WYN_LENGTH_UNKNOWN;
    // Dividing the limit by the channel count keeps the test itself from overflowing. Two channels
    // with 1000 samples in total and a largest delay of 300 frames give 1000 + 300 * 2 = 1600.
    if (total != WYN_LENGTH_UNKNOWN && largest <= (WYN_LENGTH_UNKNOWN - 1 - total) / channels)
      out = total + largest * channels;
    effp->out_signal.total_samples = out;
    vek_effect_debug(effp, "extending audio by %" PRIu64 " samples", largest);
  }
  // Channels past the end of the list get no delay. Delays of 0 and 100 on three channels give
  // ring lengths 0, 100, 0 and pad_after 100, 0, 100.
  p->ring_length = effp->flow_index < p->delay_count ? p->delays[effp->flow_index].frames : 0;
  p->buffered = 0;
  p->pad_before = 0;
  p->pad_after = *p->max_delay - p->ring_length;
  p->ring_pos = 0;
  // A long delay over a short input holds only the input: the ring is
  // grown as samples arrive instead of being allocated whole here.
  p->ring = nullptr;
  p->ring_capacity = 0;
  p->draining = false;
  return 0;
}

// Writes one sample for each one read. While the ring fills, input is stored and zeros go out;
// after that the oldest sample leaves and the new one takes its place. With a ring of 3, input 1 2
// 3 4 5 gives 0 0 0 1 2 and leaves 3 4 5 for the drain.
int vek_delay_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  vek_delay_t *p = delay_state(effp);
  size_t const n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  // A length of 0 must not reach the loop, whose swap branch would use a ring that was never
  // allocated.
  if (p->ring_length == 0) {
    std::copy_n(ibuf, n, obuf);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p->buffered < p->ring_length) {
      if (p->buffered == p->ring_capacity) {
        // Capacity starts at 4096 and doubles up to the delay: a delay of 10000 grows through 4096
        // and 8192 to 10000.
        uint64_t grown = std::min<uint64_t>(p->ring_length, std::max<uint64_t>(4096, 2 * p->buffered));
        // More input than its known length promised stops at the same cap.
        grown = std::min(grown, vek_effect_hold_max);
        // The ring is full at this point, so a size that does not grow means the cap was reached
        // before the delay was.
        if (grown <= p->buffered) {
          vek_effect_fail(effp, "delay too long to hold in memory");
          return WYN_FAILURE;
        }
        p->ring = static_cast<wyn_sample_t *>(
            vek_realloc(p->ring, size_t(grown) * sizeof(wyn_sample_t)));
        p->ring_capacity = size_t(grown);
      }
      p->ring[p->buffered++] = ibuf[i];
      obuf[i] = 0;
    } else {
      obuf[i] = p->ring[p->ring_pos];
      p->ring[p->ring_pos] = ibuf[i];
      if (++p->ring_pos == p->ring_length) p->ring_pos = 0;
    }
  }
  return 0;
}

int vek_delay_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_delay_t *p = delay_state(effp);
  // Computed on the first call alone, because buffered shrinks below and a second computation
  // would add silence. With a delay of 10 and 4 input samples, flow wrote 4 zeros, so 6 more are
  // due before the samples.
  if (!p->draining) {
    p->draining = true;
    p->pad_before = p->ring_length - p->buffered;
  }
  size_t const room = *osamp;
  size_t n = 0;
  while (n < room && p->pad_before) {
    obuf[n++] = 0;
    --p->pad_before;
  }
  // In a ring that never filled, ring_pos is still 0 and the samples lie in order from there; in a
  // full one it marks the oldest sample and reading wraps around.
  while (n < room && p->buffered) {
    obuf[n++] = p->ring[p->ring_pos];
    if (++p->ring_pos == p->ring_length) p->ring_pos = 0;
    --p->buffered;
  }
  while (n < room && p->pad_after) {
    obuf[n++] = 0;
    --p->pad_after;
  }
  *osamp = n;
  return 0;
}

// Frees this copy's ring but leaves the shared positions to release, since another start would
// need their texts.
int vek_delay_stop(wyn_effect_t *effp)
{
  vek_delay_t *p = delay_state(effp);
  std::free(p->ring);
  p->ring = nullptr;
  return 0;
}

constexpr wyn_effect_handler_t delay_handler = {
    .name = "delay",
    .usage_text = "{position}",
    .flags = WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_delay_parse_options,
    .start = vek_delay_start,
    .flow = vek_delay_flow,
    .drain = vek_delay_drain,
    .stop = vek_delay_stop,
    .release = vek_delay_release,
    .private_size = sizeof(vek_delay_t)
};

// fade -----------------------------------------------------------------------

struct vek_fade_t {
  // Both stops are exclusive: out_stop is the first frame that is not written. in_start stays 0.
  uint64_t in_start, in_stop, out_start, out_stop; // frames
  // Position in the audio, carried over from flow to drain.
  uint64_t frames_read;
  char *in_length_text, *out_length_text, *stop_text;
  char in_type, out_type;
  bool has_stop;
  int pad_warned;
};

vek_fade_t *fade_state(wyn_effect_t *effp) { return static_cast<vek_fade_t *>(effp->private_data); }

int vek_fade_release(wyn_effect_t *effp)
{
  vek_fade_t *p = fade_state(effp);
  if (!p) return 0;
  std::free(p->in_length_text);
  std::free(p->out_length_text);
  std::free(p->stop_text);
  p->in_length_text = p->out_length_text = p->stop_text = nullptr;
  return 0;
}

bool complete_duration(char const *text)
{
  uint64_t scratch;
  char const *end = vek_parse_duration(0, text, &scratch, 't');
  return end && !*end;
}

int vek_fade_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_fade_t *p = fade_state(effp);
  vek_fade_release(effp);
  int const words = argc - 1;
  if (words < 1 || words > 4) return vek_report_usage(effp);
  int i = 1;
  p->in_type = p->out_type = 'l';
  // The test for an empty argument is needed because strchr also finds the terminating zero. A
  // first word such as 0:05 matches no letter and is read as the fade-in length.
  if (argv[1][0] && std::strchr("qhltp", argv[1][0])) {
    p->in_type = p->out_type = argv[1][0];
    ++i;
  }
  if (i >= argc) return vek_report_usage(effp);
  p->in_length_text = vek_strdup(argv[i]);
  if (!complete_duration(argv[i])) return vek_report_usage(effp);
  if (++i < argc) {
    p->stop_text = vek_strdup(argv[i]);
    char const *end = vek_parse_audio_position(0, argv[i], nullptr, 0, 0, '=');
    if (!end || *end) return vek_report_usage(effp);
    if (++i < argc) {
      p->out_length_text = vek_strdup(argv[i]);
      if (!complete_duration(argv[i])) return vek_report_usage(effp);
    }
  }
  return 0;
}

int vek_fade_start(wyn_effect_t *effp)
{
  vek_fade_t *p = fade_state(effp);
  double const rate = effp->in_signal.sample_rate;
  uint64_t const length = input_frames(effp);
  p->in_start = 0;
  p->out_start = p->out_stop = 0;
  p->has_stop = false;
  char const *end = vek_parse_duration(rate, p->in_length_text, &p->in_stop, 't');
  if (!end || *end) return vek_report_usage(effp);
  bool stop_at_end = false;
  if (p->stop_text) {
    p->has_stop = true;
    uint64_t stop = 0;
    end = vek_parse_audio_position(rate, p->stop_text, &stop, 0, length, '=');
    if (!end || *end || stop == WYN_LENGTH_UNKNOWN) {
      vek_effect_fail(effp, "audio length is unknown");
      return WYN_FAILURE;
    }
    // A stop of 0 stands for the end of the audio, so the length must be known and not zero.
    if (stop == 0) {
      stop_at_end = true;
      if (length == WYN_LENGTH_UNKNOWN || length == 0) {
        vek_effect_fail(effp, "cannot fade out: audio length is neither known nor given");
        return WYN_FAILURE;
      }
      stop = length;
    }
    p->out_stop = stop;
    // Without a length of its own, the fade-out is as long as the fade-in.
    uint64_t out_length = p->in_stop;
    if (p->out_length_text) {
      end = vek_parse_duration(rate, p->out_length_text, &out_length, 't');
      if (!end || *end) return vek_report_usage(effp);
    }
    // A fade-out longer than the audio before the stop starts at the
    // beginning instead of wrapping around.
    p->out_start = p->out_stop - std::min(out_length, p->out_stop);
  }
  // A fade-out may start at frame 0 as well; without a stop there is none.
  if (p->has_stop && p->out_start < p->in_stop) {
    // An overlap of one frame is settled by ending the fade-in a frame earlier: in_stop 100 with
    // out_start 99 passes, with 98 it fails. in_stop is above out_start here, so it cannot wrap
    // below 0.
    --p->in_stop;
    if (p->out_start < p->in_stop) {
      vek_effect_fail(effp, "fade-out overlaps fade-in");
      return WYN_FAILURE;
    }
  }
  p->frames_read = 0;
  p->pad_warned = 0;
  vek_effect_debug(effp,
                   "in_start = %" PRIu64 " in_stop = %" PRIu64 " out_start = %" PRIu64
                   " out_stop = %" PRIu64,
                   p->in_start, p->in_stop, p->out_start, p->out_stop);
  if (p->has_stop) {
    unsigned const channels = effp->in_signal.channels;
    effp->out_signal.total_samples = p->out_stop <= (WYN_LENGTH_UNKNOWN - 1) / channels
                                         ? p->out_stop * channels
                                         : WYN_LENGTH_UNKNOWN;
  } else {
    effp->out_signal.total_samples = effp->in_signal.total_samples;
  }
  // A no-op needs an empty fade-in, an empty fade-out and no stop other than the end of the audio.
  // An explicit stop keeps the effect running even when it equals the length.
  if (p->in_stop == 0 && (!p->has_stop || stop_at_end) && p->out_stop == p->out_start)
    return WYN_EFFECT_NO_OP;
  return 0;
}

// The gain rises to 1 as position reaches length; a zero length gives 1 at once. Halfway, h and t
// give 0.5, p 0.75, q about 0.707 and l about 0.003. The l curve starts at 0.00001, the others at
// 0.
double vek_fade_gain(uint64_t position, uint64_t length, int type)
{
  double r = length ? double(position) / double(length) : 1;
  r = std::clamp(r, 0.0, 1.0);
  switch (type) {
  case 'h': return (1 - std::cos(M_PI * r)) / 2;
  case 'l': return std::pow(0.1, (1 - r) * 5);
  case 'p': return 1 - (1 - r) * (1 - r);
  case 'q': return std::sin(M_PI / 2 * r);
  default: return r;
  }
}

int vek_fade_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  vek_fade_t *p = fade_state(effp);
  size_t const channels = effp->in_signal.channels;
  size_t const frames = std::min(*isamp, *osamp) / channels;
  size_t out = 0;
  for (size_t f = 0; f < frames; ++f, ++p->frames_read) {
    uint64_t const at = p->frames_read;
    // Frames past the stop are consumed and counted but not written, so *osamp can be smaller than
    // *isamp.
    if (p->has_stop && at >= p->out_stop) continue;
    double gain = 1;
    // The fade-out measures its position backwards from the stop. With type t, out_start 100 and
    // out_stop 104, frames 100 to 103 get 1, 0.75, 0.5 and 0.25.
    if (at < p->in_stop)
      gain = vek_fade_gain(at - p->in_start, p->in_stop - p->in_start, p->in_type);
    else if (p->has_stop && at >= p->out_start)
      gain = vek_fade_gain(p->out_stop - at, p->out_stop - p->out_start, p->out_type);
    for (size_t c = 0; c < channels; ++c) obuf[out++] = wyn_sample_t(ibuf[f * channels + c] * gain);
  }
  *isamp = frames * channels;
  *osamp = out;
  // Here WYN_FAILURE means that the stop was reached and this effect has nothing more to write.
  return p->has_stop && p->frames_read >= p->out_stop ? WYN_FAILURE : 0;
}

// Continues from the frame where flow ended and writes silence up to the stop. A long gap takes
// several calls, hence the flag that limits the warning to the first.
int vek_fade_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_fade_t *p = fade_state(effp);
  size_t const channels = effp->in_signal.channels;
  size_t const room = *osamp / channels;
  size_t n = 0;
  if (p->has_stop && p->frames_read < p->out_stop) {
    if (!p->pad_warned) {
      vek_effect_warn(effp, "End time past end of audio. Padding with silence");
      p->pad_warned = 1;
    }
    while (n < room && p->frames_read < p->out_stop) {
      std::fill_n(obuf + n * channels, channels, 0);
      ++n;
      ++p->frames_read;
    }
  }
  *osamp = n * channels;
  return p->has_stop && p->frames_read >= p->out_stop ? WYN_FAILURE : 0;
}

// Not const, because the getter fills in usage_text. No stop function is needed, as start
// allocates nothing that has to be freed.
wyn_effect_handler_t fade_handler = {
    .name = "fade",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = vek_fade_parse_options,
    .start = vek_fade_start,
    .flow = vek_fade_flow,
    .drain = vek_fade_drain,
    .stop = nullptr,
    .release = vek_fade_release,
    .private_size = sizeof(vek_fade_t)
};

// The getter passes the number of these lines as a literal 3, which must change together with the
// list.
char const *const fade_usage_lines[] = {
    "[ type ] fade-in-length [ stop-position [ fade-out-length ] ]",
    "       Time is in hh:mm:ss.frac format.",
    "       Fade type one of q, h, t, l or p.",
};
char *fade_usage_cache;

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_delay_effect_fn(void) { return &delay_handler; }

// The getter completes the record with the usage text joined from its three
// lines on the first call and cached.
wyn_effect_handler_t const *vek_fade_effect_fn(void)
{
  fade_handler.usage_text = vek_join_usage_lines(&fade_usage_cache, fade_usage_lines, 3);
  return &fade_handler;
}

} // extern "C"
