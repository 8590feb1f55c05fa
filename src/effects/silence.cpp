// silence removes silence: at the start (audio is dropped until enough sound
// was heard) and later on (the audio stops, or trimming starts again, once
// enough silence was heard). Loudness is a running RMS over the last 20 ms
// of all channels.
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Runs a state machine over interleaved frames. Trimming drops input while it gathers loud frames
// in the lead hold; when enough periods of sound are complete, that hold is written and copying
// begins. Copying gathers quiet frames in the tail hold, which is written when sound returns and
// dropped when the last period of silence is complete. Parsing keeps the durations as text,
// because their length in samples depends on the rate and channel count known at start. Drain then
// writes what is still due when the input ends.
enum : unsigned char { trimming = 0, flushing_start = 1, copying = 2, flushing_stop = 3, stopped = 4 };

struct silence_t {
  unsigned char trim_start;
  // Periods of sound to hear before copying starts; 0 means the start is not trimmed and no
  // duration or threshold follows.
  int above_count;
  char *above_length_text;
  size_t above_length; // samples over all channels
  double above_threshold;
  char above_unit; // '%' or 'd'
  // Set by a negative count of silent periods: after the last one the effect starts over instead
  // of stopping.
  int resume_trimming;
  wyn_sample_t *lead_hold; // grows to above_length samples
  // Samples from read up to count are still to be written. read advances only while the hold is
  // flushed, and both return to 0 once it is empty.
  size_t lead_hold_read, lead_hold_count;
  // Complete periods so far; silence between two periods does not lower it.
  int above_found;
  unsigned char trim_stop;
  int below_count;
  char *below_length_text;
  size_t below_length;
  double below_threshold;
  char below_unit;
  wyn_sample_t *tail_hold; // grows to below_length samples
  size_t tail_hold_read, tail_hold_count;
  int below_found;
  double *power_window; // squared samples
  // power_pos is the oldest slot, the next to be replaced, and stays below power_end.
  size_t power_pos, power_end, power_size;
  // Sum of all slots of power_window, kept by difference, so the two must be cleared together.
  double power_sum;
  unsigned char keep_silence;
  unsigned char state;
  // Samples allocated in each hold: a long period over a short input holds
  // only the input.
  size_t lead_hold_room, tail_hold_room;
};

// Appends s to a hold of at most length samples, growing it geometrically.
void hold_append(wyn_sample_t **hold, size_t *room, size_t *count, size_t length, wyn_sample_t s)
{
  // The caller must empty the hold once count reaches length: room stops growing there, and
  // another sample would be written past the end. With a length of 8820 the room goes 4096, 8192,
  // 8820.
  if (*count == *room) {
    *room = std::min(length, std::max<size_t>(4096, 2 * *room));
    *hold = static_cast<wyn_sample_t *>(vek_realloc(*hold, *room * sizeof(wyn_sample_t)));
  }
  (*hold)[(*count)++] = s;
}

silence_t *state(wyn_effect_t *effp) { return static_cast<silence_t *>(effp->private_data); }

// A leading integer, as "%d" reads it.
bool scan_int(char const *word, int *value)
{
  char *end = nullptr;
  long v = std::strtol(word, &end, 10);
  // Without digits or beyond the int range *value stays untouched. Text after the digits is
  // accepted, so "3x" gives 3.
  if (end == word || v < -2147483647L - 1 || v > 2147483647L) return false;
  *value = int(v);
  return true;
}

// Reads a duration word and a threshold word of one group.
int parse_group(wyn_effect_t *effp, char const *duration, char const *threshold, char **text,
                double *value, char *unit)
{
  // This count is discarded. The parse only checks the syntax, and hold_length reads the kept text
  // again at the real rate.
  uint64_t samples = 0;
  char const *end = vek_parse_duration(0, duration, &samples, 's');
  if (!end || *end) return vek_report_usage(effp);
  vek_free(*text);
  *text = vek_strdup(duration);
  char *after = nullptr;
  *value = vek_strtod(threshold, &after);
  // The character after the number becomes the unit: "-60d" gives -60 and 'd', a bare "1" gives 1
  // and '%'. An unknown unit passes here and fails in check_threshold.
  if (after == threshold) return vek_report_usage(effp);
  *unit = *after ? *after : '%';
  return 0;
}

// 0, or the failure of a threshold out of range for its unit.
int check_threshold(wyn_effect_t *effp, double t, char unit, bool usage_on_unit)
{
  if (unit == '%') {
    // The negated range makes NaN fail too.
    if (!(t >= 0 && t <= 100)) {
      vek_effect_fail(effp, "silence threshold should be between 0.0 and 100.0 %%");
      return WYN_FAILURE;
    }
  } else if (unit == 'd') {
    // Full scale is 0 dB and the comparison in above is strict, so a threshold of 0 dB could not
    // be exceeded. The second test rejects minus infinity.
    if (!(t < 0) || !std::isfinite(t)) {
      vek_effect_fail(effp, "silence threshold should be less than 0.0 dB");
      return WYN_FAILURE;
    }
  } else {
    vek_effect_fail(effp, "Invalid unit specified");
    return usage_on_unit ? vek_report_usage(effp) : WYN_FAILURE;
  }
  return 0;
}

int vek_silence_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  silence_t *p = state(effp);
  int w = 1;
  p->keep_silence = 0;
  if (w < argc && std::strcmp(argv[w], "-l") == 0) {
    p->keep_silence = 1;
    ++w;
  }
  if (w >= argc || !scan_int(argv[w], &p->above_count)) return vek_report_usage(effp);
  ++w;
  if (p->above_count < 0) {
    vek_effect_fail(effp, "Periods must not be negative");
    return WYN_FAILURE;
  }
  p->trim_start = p->above_count > 0;
  if (p->trim_start) {
    if (argc - w < 2) return vek_report_usage(effp);
    if (parse_group(effp, argv[w], argv[w + 1], &p->above_length_text, &p->above_threshold,
                    &p->above_unit) != 0)
      return WYN_FAILURE;
    w += 2;
  }
  if (w < argc) {
    // The group for later silence is all or nothing: count, duration and threshold.
    if (argc - w < 3 || !scan_int(argv[w], &p->below_count)) return vek_report_usage(effp);
    if (p->below_count < 0) {
      p->resume_trimming = 1;
      // The smallest int has no positive counterpart, so it becomes the largest int. A count of 0
      // is kept and acts like 1, because below_found is raised before it is compared.
      p->below_count = p->below_count == -2147483647 - 1 ? 2147483647 : -p->below_count;
    }
    p->trim_stop = 1;
    if (parse_group(effp, argv[w + 1], argv[w + 2], &p->below_length_text, &p->below_threshold,
                    &p->below_unit) != 0)
      return WYN_FAILURE;
  }
  // Ranges are checked after both groups have been read, so a malformed word is reported ahead of
  // a bad threshold.
  if (p->trim_start && check_threshold(effp, p->above_threshold, p->above_unit, true) != 0)
    return WYN_FAILURE;
  if (p->trim_stop && check_threshold(effp, p->below_threshold, p->below_unit, false) != 0)
    return WYN_FAILURE;
  return 0;
}

int vek_silence_release(wyn_effect_t *effp)
{
  silence_t *p = state(effp);
  vek_free(p->above_length_text);
  vek_free(p->below_length_text);
  p->above_length_text = p->below_length_text = nullptr;
  return 0;
}

// A group's duration in samples over all channels at the input rate. A
// duration of 0 holds one frame: a period needs at least one frame to be
// heard at all. A hold too large to allocate fails with its message.
bool hold_length(wyn_effect_t *effp, char const *text, size_t *length)
{
  uint64_t frames = 0;
  char const *end = vek_parse_duration(effp->in_signal.sample_rate, text, &frames, 's');
  unsigned const c = effp->in_signal.channels;
  if (!end || *end) {
    vek_report_usage(effp);
    return false;
  }
  frames = std::max<uint64_t>(frames, 1);
  uint64_t samples = 0;
  // A product that wraps could look like a small hold, so it is pinned to the largest value before
  // the size check. Normally 4410 frames of 2 channels give 8820 samples. The result is a multiple
  // of the channel count, which lets the flow compare hold counts for equality.
  if (__builtin_mul_overflow(frames, uint64_t(c), &samples)) samples = UINT64_MAX;
  if (!vek_effect_hold_option(effp, text, samples)) return false;
  *length = size_t(samples);
  return true;
}

void clear_window(silence_t *p)
{
  std::fill(p->power_window, p->power_window + p->power_size, 0.0);
  p->power_pos = 0;
  p->power_sum = 0;
}

int vek_silence_start(wyn_effect_t *effp)
{
  silence_t *p = state(effp);
  unsigned const c = effp->in_signal.channels;
  // Cleared ahead of the first failure return, so no pointer from an earlier run remains.
  p->power_window = nullptr;
  p->lead_hold = p->tail_hold = nullptr;
  p->above_length = p->below_length = 0;
  if ((p->trim_start && !hold_length(effp, p->above_length_text, &p->above_length)) ||
      (p->trim_stop && !hold_length(effp, p->below_length_text, &p->below_length))) {
    // Let go of the option texts now; release after a failed start finds nothing left.
    vek_silence_release(effp);
    return WYN_FAILURE;
  }
  // 20 ms over all channels; below 50 Hz the window keeps one frame.
  double const frames = std::floor(effp->in_signal.sample_rate / 50);
  // At 44100 Hz with 2 channels this is 882 frames, or 1764 slots.
  p->power_size = size_t(frames >= 1 ? frames : 1) * c;
  p->power_window = static_cast<double *>(vek_calloc(p->power_size, sizeof(double)));
  p->power_end = p->power_size;
  clear_window(p);
  p->state = p->trim_start ? trimming : copying;
  p->lead_hold_room = p->tail_hold_room = 0;
  p->lead_hold_read = p->lead_hold_count = p->tail_hold_read = p->tail_hold_count = 0;
  p->above_found = p->below_found = 0;
  // The output length depends on what is heard, so it cannot be given in advance.
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

void update_window(silence_t *p, wyn_sample_t s)
{
  double const sq = double(s) * double(s);
  // The old square has to leave the sum before its slot is overwritten. Cost per sample is
  // constant whatever the window size.
  p->power_sum -= p->power_window[p->power_pos];
  p->power_window[p->power_pos] = sq;
  p->power_sum += sq;
  if (++p->power_pos == p->power_end) p->power_pos = 0;
}

bool above(wyn_effect_t *effp, wyn_sample_t s, double t, char unit)
{
  silence_t *p = state(effp);
  double const sq = double(s) * double(s);
  // The RMS as if s had already replaced the oldest slot; the window itself is not changed.
  // Rounding in the running sum can leave it slightly negative, hence the clamp before the root.
  double r = std::sqrt(std::max(0.0, (p->power_sum - p->power_window[p->power_pos] + sq) /
                                         double(p->power_size)));
  unsigned const bits = effp->in_signal.precision_bits;
  // Drops the bits below the input's precision, so that noise under one step counts as 0. At 16
  // bits the mask is 0xFFFF0000: an RMS of 40000 becomes 0, one of 65536 stays. A shift by 32
  // would be undefined, so such widths use the full mask.
  uint32_t const mask = bits >= 1 && bits < 32 ? ~uint32_t(0) << (32 - bits) : ~uint32_t(0);
  uint32_t const level = uint32_t(std::min(r, 2147483647.0)) & mask;
  double v = level / 2147483647.0;
  if (unit == '%')
    v *= 100;
  else
    v = 20 * std::log10(v);
  // A level equal to the threshold is silence. Level 0 gives minus infinity in dB and is silence
  // for any valid threshold.
  return v > t;
}

// Writes held samples (whole frames) from hold[*read, count) to obuf; true
// when the hold was emptied.
bool flush_hold(wyn_sample_t const *hold, size_t *read, size_t *count, unsigned channels,
                wyn_sample_t *obuf, size_t *oc, size_t nout)
{
  // Rounds the room down to whole frames: 7 free samples with 2 channels take 6.
  size_t n = std::min(*count - *read, (nout - *oc) / channels * channels);
  std::copy(hold + *read, hold + *read + n, obuf + *oc);
  *read += n;
  *oc += n;
  // An empty hold also counts as emptied, which drain relies on.
  if (*read < *count) return false;
  *read = *count = 0;
  return true;
}

int vek_silence_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  silence_t *p = state(effp);
  unsigned const c = effp->in_signal.channels;
  size_t const nin = *isamp, nout = *osamp;
  size_t ic = 0, oc = 0;
  auto finish = [&](int rc) {
    *isamp = ic;
    *osamp = oc;
    return rc;
  };
  // Leaving the switch runs the new state in the same call; the loop ends only through finish,
  // which reports the samples consumed and written.
  for (;;) {
    switch (p->state) {
    case trimming: {
      size_t frames = std::min(nin - ic, nout - oc) / c;
      for (; frames && p->state == trimming; --frames, ic += c) {
        bool sound = false;
        // One channel above the threshold makes the whole frame sound. All channels are tested
        // before update_window moves on, so each is measured against the same window.
        for (unsigned j = 0; j < c && !sound; ++j)
          sound = above(effp, ibuf[ic + j], p->above_threshold, p->above_unit);
        if (!sound) {
          // A period has to be unbroken, so one silent frame restarts it.
          p->lead_hold_count = 0;
          for (unsigned j = 0; j < c; ++j) update_window(p, ibuf[ic + j]);
          continue;
        }
        for (unsigned j = 0; j < c; ++j) {
          update_window(p, ibuf[ic + j]);
          hold_append(&p->lead_hold, &p->lead_hold_room, &p->lead_hold_count, p->above_length,
                      ibuf[ic + j]);
        }
        if (p->lead_hold_count == p->above_length) {
          // Only the last period is written. With a count of 2 the first full period is dropped
          // and the second becomes the start of the output.
          if (++p->above_found >= p->above_count)
            p->state = flushing_start;
          else
            p->lead_hold_count = 0;
        }
      }
      if (p->state == trimming) return finish(0);
      break;
    }
    case flushing_start:
      if (!flush_hold(p->lead_hold, &p->lead_hold_read, &p->lead_hold_count, c, obuf, &oc, nout))
        return finish(0);
      p->state = copying;
      break;
    case copying: {
      size_t frames = std::min(nin - ic, nout - oc) / c;
      // Without a stop group nothing is measured any more, so the frames are copied straight
      // through.
      if (!p->trim_stop) {
        std::copy(ibuf + ic, ibuf + ic + frames * c, obuf + oc);
        ic += frames * c;
        oc += frames * c;
        return finish(0);
      }
      for (; frames && p->state == copying; --frames) {
        bool sound = true;
        // Here a single channel that is not above the threshold makes the frame silence.
        for (unsigned j = 0; j < c && sound; ++j)
          sound = above(effp, ibuf[ic + j], p->below_threshold, p->below_unit);
        if (sound) {
          // The held silence was shorter than a period and belongs before this frame. The frame is
          // not consumed, so it is tested again once the hold is out.
          if (p->tail_hold_count && !p->keep_silence) {
            p->state = flushing_stop; // this frame is handled after the flush
            break;
          }
          for (unsigned j = 0; j < c; ++j) {
            update_window(p, ibuf[ic + j]);
            obuf[oc++] = ibuf[ic + j];
          }
          ic += c;
          continue;
        }
        for (unsigned j = 0; j < c; ++j) {
          update_window(p, ibuf[ic + j]);
          // With keep_silence the frame is written at once and the hold merely measures the
          // period.
          if (p->keep_silence) obuf[oc++] = ibuf[ic + j];
          hold_append(&p->tail_hold, &p->tail_hold_room, &p->tail_hold_count, p->below_length,
                      ibuf[ic + j]);
        }
        ic += c;
        if (p->tail_hold_count < p->below_length) continue;
        // Silent periods before the last one are kept: with a count of 3 the first two are written
        // and the third is dropped.
        if (++p->below_found < p->below_count) {
          p->state = flushing_stop;
          break;
        }
        p->tail_hold_count = p->tail_hold_read = 0;
        if (!p->resume_trimming) {
          p->state = stopped;
          // Samples written earlier in this call are still reported with the failure code.
          return finish(WYN_FAILURE);
        }
        p->below_found = p->above_found = 0;
        p->lead_hold_count = p->lead_hold_read = 0;
        // Old loudness must not count as sound when trimming starts again.
        clear_window(p);
        p->state = p->trim_start ? trimming : copying;
        break;
      }
      // Frames are left over when the effect starts over without a start group; the state is still
      // copying then, and the loop goes round again.
      if (p->state == copying && (frames == 0)) return finish(0);
      break;
    }
    case flushing_stop:
      if (p->keep_silence) {
        p->tail_hold_count = p->tail_hold_read = 0;
      } else if (!flush_hold(p->tail_hold, &p->tail_hold_read, &p->tail_hold_count, c, obuf, &oc,
                             nout)) {
        return finish(0);
      }
      p->state = copying;
      break;
    default:
      // After the stop all input is consumed and nothing is written.
      ic = nin;
      return finish(0);
    }
  }
}

int vek_silence_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  silence_t *p = state(effp);
  unsigned const c = effp->in_signal.channels;
  size_t oc = 0;
  // Sound found at the very end of the input is still held: it is output
  // before the end, like any audio after the start was found.
  if (p->state == flushing_start &&
      flush_hold(p->lead_hold, &p->lead_hold_read, &p->lead_hold_count, c, obuf, &oc, *osamp))
    p->state = copying;
  // A tail shorter than a period is not trimmed, so it is output. In the trimming state nothing is
  // written and an incomplete period of sound is lost.
  if (p->state == copying || p->state == flushing_stop) {
    if (p->keep_silence) p->tail_hold_count = p->tail_hold_read = 0;
    if (flush_hold(p->tail_hold, &p->tail_hold_read, &p->tail_hold_count, c, obuf, &oc, *osamp))
      p->state = stopped;
  }
  *osamp = oc;
  // The call that empties the hold returns the failure code together with its last samples, so
  // *osamp counts even then.
  return oc && p->state != stopped ? 0 : WYN_FAILURE;
}

int vek_silence_stop(wyn_effect_t *effp)
{
  silence_t *p = state(effp);
  vek_free(p->power_window);
  vek_free(p->lead_hold);
  vek_free(p->tail_hold);
  p->power_window = nullptr;
  p->lead_hold = p->tail_hold = nullptr;
  return 0;
}

constexpr wyn_effect_handler_t silence_handler = {
    .name = "silence",
    .usage_text = "[ -l ] above_periods [ duration threshold[d|%] ] [ below_periods duration threshold[d|%] ]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_silence_parse_options,
    .start = vek_silence_start,
    .flow = vek_silence_flow,
    .drain = vek_silence_drain,
    .stop = vek_silence_stop,
    .release = vek_silence_release,
    .private_size = sizeof(silence_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_silence_effect_fn(void) { return &silence_handler; }
