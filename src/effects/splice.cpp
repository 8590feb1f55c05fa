// splice joins parts of the audio at given positions with a short
// cross-fade; part 2's start may move by up to a search length to where its
// waveform matches the end of part 1 best. The audio between is dropped.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

// Each splice passes through three states in flow: frames are copied until the splice's first
// frame, then held until both fades and the search range are in memory, then the joined result is
// emitted from that hold. The join is made in place once the hold is full, so emitting is plain
// copying. Options are parsed twice from saved texts: first for syntax, then in start, when the
// real rate and length are known and positions can be resolved. Drain runs flow without input,
// stop frees the hold, and release frees the texts and the table.
#define VEK_SOURCE "..\\src\\splice.c"

namespace {

// The weights of half_sine and triangular add up to 1; for quarter_sine it is their squares that
// do.
enum { half_sine = 0, quarter_sine = 1, triangular = 2 };
// The cycle is copying, buffering, emitting, then back to copying, or straight to buffering if the
// next splice begins at once.
enum { copying = 0, buffering = 1, emitting = 2 };

struct splice_point_t {
  // Owned copy of the option word, kept because start parses it again.
  char *text;
  uint64_t fade_frames;   // frames of cross-fade
  uint64_t leeway_frames; // frames searched for part 2's best start
  uint64_t first_frame;   // where buffering for this splice begins
};

struct splice_t {
  int fade_shape;
  unsigned splice_count;
  splice_point_t *points;
  // Input frames consumed, whether copied or held; compared with first_frame to find the next
  // splice.
  uint64_t frames_read;
  unsigned next_splice;
  // The write position while buffering and the read position while emitting.
  uint64_t hold_pos; // sample index in hold
  uint64_t hold_frames;
  wyn_sample_t *hold; // grows to channels * hold_frames as it fills
  int state;
  uint64_t hold_room; // samples allocated in hold
};

splice_t *state(wyn_effect_t *effp) { return static_cast<splice_t *>(effp->private_data); }

// Sum of squared differences over n samples, n a positive multiple of 8.
double vek_splice_difference(wyn_sample_t const *a, wyn_sample_t const *b, size_t n)
{
  double sum = 0;
  for (size_t i = 0; i < n; i += 8) {
    double part = 0;
    for (size_t j = i; j < i + 8; ++j) {
      double const d = double(a[j]) - double(b[j]);
      part += d * d;
    }
    sum += part;
  }
  return sum;
}

// The offset in frames into part 2 that matches part 1 best; the first of
// equal ones.
uint64_t vek_splice_best_overlap(wyn_sample_t const *part1, wyn_sample_t const *part2,
                                 uint64_t overlap, uint64_t search, unsigned channels)
{
  uint64_t best = 0;
  double least = 0;
  for (uint64_t k = 0; k < search; ++k) {
    double const d = vek_splice_difference(part1, part2 + k * channels, size_t(overlap * channels));
    if (k == 0 || d < least) {
      least = d;
      best = k;
    }
  }
  return best;
}

// The output may be the same memory as part 2, since both inputs at an index are read before it is
// written. The first frame is pure part 1, and x stops one step short of 1 because the frame after
// the fade is already pure part 2.
void vek_splice_fade(wyn_effect_t *effp, wyn_sample_t const *part1, wyn_sample_t const *part2,
                     wyn_sample_t *out, uint64_t overlap, unsigned channels)
{
  int const shape = state(effp)->fade_shape;
  double const n = double(overlap);
  for (uint64_t i = 0; i < overlap; ++i) {
    double const x = double(i) / n;
    for (unsigned c = 0; c < channels; ++c) {
      size_t const k = size_t(i * channels + c);
      double const a = part1[k], b = part2[k];
      double y;
      // Halfway through, both weights are about 0.707, so equal inputs add up to 1.41 times their
      // level. The conversion below therefore gets the clip counter.
      if (shape == quarter_sine) {
        y = a * std::cos(M_PI / 2 * x) + b * std::sin(M_PI / 2 * x);
      } else {
        double const w = shape == triangular ? x : 0.5 - 0.5 * std::cos(M_PI * x);
        y = a * (1 - w) + b * w;
      }
      out[k] = vek_to_sample<vek_effect_rule>(y, &effp->clip_count);
    }
  }
}

// Parses every splice word; at start (at_start) the positions are resolved
// against the input and checked. 0, or the usage failure.
int vek_splice_parse(wyn_effect_t *effp, char *const *words, double rate, bool at_start)
{
  splice_t *p = state(effp);
  uint64_t const end = at_start && effp->in_signal.total_samples != WYN_LENGTH_UNKNOWN
                           ? effp->in_signal.total_samples / effp->in_signal.channels
                           : WYN_LENGTH_UNKNOWN;
  uint64_t previous = 0;
  p->hold_frames = 0;
  for (unsigned i = 0; i < p->splice_count; ++i) {
    splice_point_t &s = p->points[i];
    if (!at_start) s.text = vek_strdup(words[i]);
    // The default is 10 ms, 5 ms on each side of the position; at 44100 Hz this is 441 frames. A
    // quarter sine fade gets no search by default.
    double const ten_ms = std::floor(rate * 0.01 + 0.5);
    s.fade_frames = uint64_t(ten_ms);
    s.leeway_frames = p->fade_shape == quarter_sine ? 0 : s.fade_frames;
    uint64_t position = 0;
    char const *next = vek_parse_audio_position(rate, s.text, at_start ? &position : nullptr,
                                                previous, end, '=');
    if (next && *next == ',') {
      next = vek_parse_duration(rate, next + 1, &s.fade_frames, 't');
      // Limiting the value before it is doubled keeps the product in range. A null next skips the
      // remaining fields and ends in the usage report.
      if (next && s.fade_frames > UINT64_MAX / 4) next = nullptr;
      s.fade_frames *= 2;
      if (next && *next == ',') {
        next = vek_parse_duration(rate, next + 1, &s.leeway_frames, 't');
        if (next && s.leeway_frames > UINT64_MAX / 4) next = nullptr;
        s.leeway_frames *= 2;
      }
    }
    // Text left over after the last field is an error too.
    if (!next || *next) return vek_report_usage(effp);
    // Rounds to the nearest multiple of 8 with a minimum of 16: 441 becomes 440, and an excess of
    // 0 becomes 16.
    s.fade_frames = std::max<uint64_t>(s.fade_frames + 4, 16) & ~uint64_t(7);
    if (!at_start) continue;
    // A position below its fade would make the unsigned subtraction for first_frame wrap.
    if ((i > 0 && position <= p->points[i - 1].first_frame) || position < s.fade_frames)
      return vek_report_usage(effp);
    // The hold takes one search plus both fades, all channels.
    uint64_t fades = 0, held = 0;
    // The sizes may be huge yet valid so far, so the sums are checked; on overflow the largest
    // value goes to the limit check instead of a small wrapped one.
    if (__builtin_add_overflow(s.fade_frames, s.fade_frames, &fades) ||
        __builtin_add_overflow(s.leeway_frames, fades, &held) ||
        __builtin_mul_overflow(held, uint64_t(effp->in_signal.channels), &held))
      held = UINT64_MAX;
    if (!vek_effect_hold_option(effp, s.text, held)) return WYN_FAILURE;
    s.first_frame = position - s.fade_frames;
    // A splice is found only once the previous one's hold is full: one that
    // starts earlier would be passed over, and every splice after it with it.
    if (i > 0) {
      splice_point_t const &before = p->points[i - 1];
      // Position 44100 with a fade of 440 and a leeway of 441 starts at 43660 and is full at
      // 44981. The next splice may start at exactly that frame.
      uint64_t const full = before.first_frame + before.leeway_frames + 2 * before.fade_frames;
      if (s.first_frame < full) {
        vek_effect_fail(effp, "splice `%s' begins %" PRIu64 " frames before splice `%s' is complete",
                        s.text, full - s.first_frame, before.text);
        return vek_report_usage(effp);
      }
    }
    previous = position;
    p->hold_frames = std::max(p->hold_frames, s.leeway_frames + 2 * s.fade_frames);
  }
  return 0;
}

// Also run before new options are stored and after a failed start. The count of 0 makes a repeated
// call free no texts.
int vek_splice_release(wyn_effect_t *effp)
{
  splice_t *p = state(effp);
  for (unsigned i = 0; p->points && i < p->splice_count; ++i)
    vek_free(p->points[i].text);
  vek_release(p->points);
  p->splice_count = 0;
  return 0;
}

int vek_splice_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  splice_t *p = state(effp);
  int w = 1;
  p->fade_shape = half_sine;
  // One shape flag is accepted, and it must come first; later words are all taken as splices.
  if (w < argc) {
    if (std::strcmp(argv[w], "-t") == 0)
      p->fade_shape = triangular, ++w;
    else if (std::strcmp(argv[w], "-q") == 0)
      p->fade_shape = quarter_sine, ++w;
    else if (std::strcmp(argv[w], "-h") == 0)
      p->fade_shape = half_sine, ++w;
  }
  // Frees the texts and table of an earlier parse before they are replaced.
  vek_splice_release(effp);
  p->splice_count = unsigned(argc - w);
  p->points = static_cast<splice_point_t *>(vek_calloc(p->splice_count, sizeof(splice_point_t)));
  // The rate here serves the syntax pass alone, since start computes all lengths again at the
  // input's rate.
  return vek_splice_parse(effp, argv + w, 100000, false);
}

int vek_splice_start(wyn_effect_t *effp)
{
  splice_t *p = state(effp);
  p->hold = nullptr;
  if (vek_splice_parse(effp, nullptr, effp->in_signal.sample_rate, true) != 0) {
    // Let go of the option texts now; release after a failed start finds nothing left.
    vek_splice_release(effp);
    return WYN_FAILURE;
  }
  if (p->splice_count == 0) return WYN_EFFECT_NO_OP;
  // A long splice over a short input holds only the input.
  p->hold = nullptr;
  p->hold_room = 0;
  p->frames_read = p->hold_pos = 0;
  p->next_splice = 0;
  // A position equal to its fade gives first frame 0, so holding begins with the first input.
  p->state = p->points[0].first_frame == 0 ? buffering : copying;
  // Each splice removes its fade plus the offset found, and that offset depends on the audio.
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  // Makes room for the 1.41 times peak that a quarter sine fade of matching signals can reach.
  if (p->fade_shape == quarter_sine && effp->in_signal.gain_multiplier)
    *effp->in_signal.gain_multiplier *= std::sqrt(0.5);
  return 0;
}

// Counts are handled in whole frames, and the loop runs until the current state lacks input or
// output room. All progress is kept in the private state, so a splice can span many calls.
int vek_splice_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  splice_t *p = state(effp);
  unsigned const c = effp->in_signal.channels;
  size_t const in_frames = *isamp / c, out_frames = *osamp / c;
  size_t ip = 0, op = 0;
  for (bool more = true; more;) {
    splice_point_t const *s = p->next_splice < p->splice_count ? &p->points[p->next_splice] : nullptr;
    // In samples, not frames. After the last splice there is no point to wait for, and copying
    // runs to the end.
    uint64_t const need = s ? (s->leeway_frames + 2 * s->fade_frames) * c : 0;
    switch (p->state) {
    case copying:
      while (ip < in_frames && op < out_frames) {
        // Testing for equality is enough because the parser refuses a splice that starts before
        // the previous hold is full, so its first frame cannot be passed unnoticed.
        if (s && s->first_frame == p->frames_read) {
          p->state = buffering;
          break;
        }
        std::copy(ibuf + ip * c, ibuf + (ip + 1) * c, obuf + op * c);
        ++ip, ++op, ++p->frames_read;
      }
      more = p->state != copying;
      break;
    case buffering:
      while (p->hold_pos < need && ip < in_frames) {
        // Room starts at 4096 frames and doubles up to need. All these sizes are multiples of the
        // channel count, so hold_pos meets hold_room exactly and a whole frame always fits.
        if (p->hold_pos == p->hold_room) {
          p->hold_room = std::min(need, std::max<uint64_t>(4096 * c, 2 * p->hold_room));
          p->hold = static_cast<wyn_sample_t *>(
              vek_realloc(p->hold, size_t(p->hold_room) * sizeof(wyn_sample_t)));
        }
        std::copy(ibuf + ip * c, ibuf + (ip + 1) * c, p->hold + p->hold_pos);
        p->hold_pos += c;
        ++ip, ++p->frames_read;
      }
      if (p->hold_pos < need) {
        more = false;
        break;
      }
      {
        uint64_t const fade = s->fade_frames;
        // The hold is one fade of part 1 followed by leeway plus fade frames of part 2.
        wyn_sample_t *part2 = p->hold + fade * c;
        uint64_t const k = s->leeway_frames > 0
                               ? vek_splice_best_overlap(p->hold, part2, fade, s->leeway_frames, c)
                               : 0;
        vek_splice_fade(effp, p->hold, part2 + k * c, part2 + k * c, fade, c);
        // Emission starts at the faded frames and skips what lies before them. With fade 440,
        // leeway 441 and offset 100, it starts at frame 540 of 1321 and gives 781 frames.
        p->hold_pos = (fade + k) * c;
        p->state = emitting;
      }
      break;
    default:
      while (p->hold_pos < need && op < out_frames) {
        std::copy(p->hold + p->hold_pos, p->hold + p->hold_pos + c, obuf + op * c);
        p->hold_pos += c;
        ++op;
      }
      if (p->hold_pos < need) {
        more = false;
        break;
      }
      ++p->next_splice;
      p->hold_pos = 0;
      // The whole hold has been counted in frames_read, so a splice that starts right where this
      // one was full is caught here.
      p->state = p->next_splice < p->splice_count &&
                         p->points[p->next_splice].first_frame == p->frames_read
                     ? buffering
                     : copying;
      break;
    }
  }
  *isamp = ip * c;
  *osamp = op * c;
  return 0;
}

// With no input frames the null buffer is not read. What remains of a joined hold is emitted, and
// after that the output count is 0.
int vek_splice_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  size_t none = 0;
  return vek_splice_flow(effp, nullptr, obuf, &none, osamp);
}

// Splices not emitted in full count as not made. The texts and the table stay until release.
int vek_splice_stop(wyn_effect_t *effp)
{
  splice_t *p = state(effp);
  if (p->next_splice < p->splice_count)
    vek_warn("Input audio too short; splices not made: %u", p->splice_count - p->next_splice);
  vek_release(p->hold);
  return 0;
}

constexpr wyn_effect_handler_t splice_handler = {
    .name = "splice",
    .usage_text = "[-h|-t|-q] {position[,excess[,leeway]]}\n"
        "  -h        Half sine fade (default); constant gain (for correlated audio)\n"
        "  -t        Triangular (linear) fade; constant gain (for correlated audio)\n"
        "  -q        Quarter sine fade; constant power (for correlated audio e.g. x-fade)\n"
        "  position  The length of part 1 (including the excess)\n"
        "  excess    At the end of part 1 & the start of part2 (default 0.005)\n"
        "  leeway    Before part2 (default 0.005; set to 0 for cross-fade)",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = vek_splice_parse_options,
    .start = vek_splice_start,
    .flow = vek_splice_flow,
    .drain = vek_splice_drain,
    .stop = vek_splice_stop,
    .release = vek_splice_release,
    .private_size = sizeof(splice_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_splice_effect_fn(void) { return &splice_handler; }
