// tempo changes the speed without changing the pitch: overlapping segments,
// each placed where it best matches the tail of the previous one, joined by
// a linear crossfade. pitch runs the same engine and relabels the rate.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "dsp/dsp.h"
#include "effects/number_words.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

char const tempo_source[] = "..\\src\\tempo";


// Engine state kept between flow calls. Input waits in one fifo until a whole window is there, and
// finished frames wait in the other until the caller has room.
typedef struct vek_tempo_t {
  size_t channels;
  int quick_search;
  double factor;
  size_t search;  /* candidate offsets, frames */
  size_t segment; /* frames */
  size_t overlap; /* frames, a multiple of 8 */
  size_t frames_needed;
  vek_item_fifo_t input; /* frames of floats */
  // The last overlap frames of the previous segment, held back from the output until they are
  // blended into the next one.
  float *overlap_tail;
  vek_item_fifo_t output;
  uint64_t frames_in, frames_out, segment_count, skipped_frames;
} vek_tempo_t;

// Options are stored here in milliseconds because the sample rate is only known at start, which
// then builds the engine.
typedef struct vek_tempo_priv_t {
  vek_tempo_t *tempo;
  int quick_search;
  double factor;
  double segment_ms, search_ms, overlap_ms; /* HUGE_VAL while unset */
} vek_tempo_priv_t;

vek_tempo_t *vek_tempo_new(size_t channels)
{
  auto *t = static_cast<vek_tempo_t *>(vek_calloc(1, sizeof(vek_tempo_t)));
  t->channels = channels;
  vek_item_fifo_create(&t->input, channels * sizeof(float));
  vek_item_fifo_create(&t->output, channels * sizeof(float));
  return t;
}

void vek_tempo_configure(vek_tempo_t *t, double sample_rate, int quick_search, double factor,
                         double segment_ms, double search_ms, double overlap_ms)
{
  t->quick_search = quick_search;
  t->factor = factor;
  t->segment = size_t(sample_rate * segment_ms / 1000 + 0.5);
  t->search = size_t(sample_rate * search_ms / 1000 + 0.5);
  // Adding 4.5 before clearing the low three bits rounds to the nearest multiple of 8, with 16 as
  // the floor: 529.2 frames become 533, then 528.
  t->overlap = size_t(std::max(sample_rate * overlap_ms / 1000 + 4.5, 16.0)) & ~size_t(7);
  // Rounding up can push two overlaps past the segment. With a segment of 108 and an overlap of
  // 54, the result is 56, so it drops to 48. vek_tempo_run subtracts both overlaps from the
  // segment, unsigned.
  if (2 * t->overlap > t->segment) t->overlap -= 8;
  // Enough input for the farthest candidate segment and for the largest skip after it. At 44100
  // Hz, factor 2 and default lengths, segment 3616, overlap 528 and search 647 give max(528 +
  // 6176, 3616) + 647 = 7351 frames.
  size_t const max_skip = size_t(std::ceil(factor * double(t->segment - t->overlap)));
  t->frames_needed = std::max(t->overlap + max_skip, t->segment) + t->search;
  t->overlap_tail = static_cast<float *>(vek_calloc(t->overlap * t->channels, sizeof(float)));
  // The first segment is taken at offset search / 2, so this much leading silence makes it begin
  // on the first real frame.
  size_t const zeros = t->search / 2;
  std::memset(vek_item_fifo_reserve(&t->input, zeros), 0, zeros * t->channels * sizeof(float));
}

// Sum of squared differences over n interleaved floats, smaller meaning more alike. It is added up
// in groups of eight, and regrouping could change the float rounding and so which offset wins.
float vek_tempo_distance(float const *a, float const *b, size_t n)
{
  float sum = 0;
  for (size_t i = 0; i < n; i += 8) {
    float round = 0;
    for (size_t k = i; k < i + 8 && k < n; ++k) round += (a[k] - b[k]) * (a[k] - b[k]);
    sum += round;
  }
  return sum;
}

// Returns the frame offset into the window whose first overlap frames lie closest to overlap_tail.
// Ties keep the candidate tried first, since only a strictly smaller distance replaces it.
size_t vek_tempo_best_overlap(vek_tempo_t *t, float const *frames)
{
  size_t const n = t->channels * t->overlap;
  auto dist = [&](size_t h) { return vek_tempo_distance(frames + h * t->channels, t->overlap_tail, n); };
  if (!t->quick_search) {
    size_t best = 0;
    float best_d = t->search ? dist(0) : 0;
    for (size_t h = 1; h < t->search; ++h) {
      float const d = dist(h);
      if (d < best_d) best = h, best_d = d;
    }
    return best;
  }
  // The quick search starts mid-range, walks in steps of 64 to both edges, then tries up to three
  // steps of 16, 4 and 1 on each side of the best so far. For a search of 647 it starts at 324 and
  // measures at most 29 offsets instead of 647.
  size_t best = (t->search + 1) / 2;
  float best_d = dist(best);
  for (long step : {64L, 16L, 4L, 1L}) {
    long const centre = long(best);
    for (int sign : {-1, 1}) {
      for (long i = 1; step == 64 || i <= 3; ++i) {
        long const h = centre + sign * i * step;
        if (int32_t(uint32_t(uint64_t(h))) < 0 || h >= long(t->search)) break;
        float const d = dist(size_t(h));
        if (d < best_d) best = size_t(h), best_d = d;
      }
    }
  }
  return best;
}

// The weight of the new segment runs from 0 to (overlap - 1) / overlap. The caller then continues
// with that segment's next frame at full weight.
void vek_tempo_crossfade(vek_tempo_t *t, float *out, float const *from, float const *to)
{
  float const step = 1.0f / float(t->overlap);
  for (size_t i = 0; i < t->overlap; ++i) {
    float const f = float(i) * step;
    for (size_t c = 0; c < t->channels; ++c) {
      size_t const k = i * t->channels + c;
      out[k] = (1 - f) * from[k] + f * to[k];
    }
  }
}

// Each pass emits segment - overlap frames and drops about factor times as many from the input. It
// stops once less than frames_needed is buffered, leaving the rest for the next call.
void vek_tempo_run(vek_tempo_t *t)
{
  size_t const ch = t->channels;
  while (vek_item_fifo_occupancy<size_t>(&t->input) >= t->frames_needed) {
    float const *w = static_cast<float const *>(vek_item_fifo_read_ptr(&t->input));
    size_t o;
    // There is no previous tail to match yet, so the opening is copied without a search or a
    // crossfade.
    if (t->segment_count == 0) {
      o = t->search / 2;
      vek_item_fifo_write(&t->output, t->overlap, w + o * ch);
    } else {
      o = vek_tempo_best_overlap(t, w);
      auto *out = static_cast<float *>(vek_item_fifo_reserve(&t->output, t->overlap));
      vek_tempo_crossfade(t, out, t->overlap_tail, w + o * ch);
    }
    vek_item_fifo_write(&t->output, t->segment - 2 * t->overlap, w + (o + t->overlap) * ch);
    std::memcpy(t->overlap_tail, w + (o + t->segment - t->overlap) * ch,
                t->overlap * ch * sizeof(float));
    ++t->segment_count;
    // Rounded on the running total, so no error accumulates.
    uint64_t const skip =
        uint64_t(t->factor * double((t->segment - t->overlap) * t->segment_count) + 0.5);
    // Only the growth of the rounded total is dropped. With 3088 frames per segment and factor 1.1
    // the totals 3397, 6794 and 10190 give skips of 3397, 3397 and 3396.
    vek_item_fifo_read(&t->input, size_t(skip - t->skipped_frames), nullptr);
    t->skipped_frames = skip;
  }
}

// Pushes silence through the engine until the output holds what is still owed, then cuts the
// surplus. The target is fixed before the padding raises frames_in.
void vek_tempo_finish(vek_tempo_t *t)
{
  uint64_t const expected = uint64_t(double(t->frames_in) / t->factor + 0.5);
  if (expected <= t->frames_out) return;
  size_t const owed = size_t(expected - t->frames_out);
  while (vek_item_fifo_occupancy<size_t>(&t->output) < owed) {
    std::memset(vek_item_fifo_reserve(&t->input, size_t(128)), 0, 128 * t->channels * sizeof(float));
    t->frames_in += 128;
    vek_tempo_run(t);
  }
  vek_item_fifo_trim_to(&t->output, owed);
  // A later drain call now computes an expected length of zero and returns early, leaving the
  // remaining output to be handed out.
  t->frames_in = 0;
}

int vek_tempo_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  auto *p = static_cast<vek_tempo_priv_t *>(effp->private_data);
  // HUGE_VAL marks a length as not given, so an explicit zero, such as the search length set by
  // -l, is kept and not replaced by a default.
  p->segment_ms = p->search_ms = p->overlap_ms = HUGE_VAL;
  int profile = 0;
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+qmls", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    switch (c) {
    case 'q': p->quick_search = 1; break;
    case 'm': profile = 1; break;
    case 's': profile = 2; break;
    case 'l': profile = 3, p->search_ms = 0; break;
    default:
      vek_fail_src(tempo_source, "unknown option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
  }
  p->factor = HUGE_VAL;
  int i = opt.index;
  vek_number_word_t const params[4] = {{"factor", 0.1, 100, &p->factor},
                                       {"segment_ms", 10, 120, &p->segment_ms},
                                       {"search_ms", 0, 30, &p->search_ms},
                                       {"overlap_ms", 0, 30, &p->overlap_ms}};
  if (!vek_parse_number_words(effp, tempo_source, argc, argv, &i, params, 4)) return WYN_FAILURE;
  // A tempo effect never runs without a factor in range.
  if (p->factor == HUGE_VAL) return vek_report_usage(effp);
  // The columns follow profile: none, -m, -s, -l. With -m and factor 2 the segment is 82 / 2 = 41
  // ms, the overlap 41 / 7 and the search 41 / 6. Factors below 1 do not lengthen the segment.
  static double const segments[4] = {82, 82, 35, 20}, exponents[4] = {0, 1, .33, 1};
  static double const overlaps[4] = {6.833, 7, 2.5, 2}, searches[4] = {5.587, 6, 2.14, 2};
  if (p->segment_ms == HUGE_VAL)
    p->segment_ms = std::max(10.0, segments[profile] / std::max(1.0, std::pow(p->factor, exponents[profile])));
  if (p->overlap_ms == HUGE_VAL) p->overlap_ms = p->segment_ms / overlaps[profile];
  if (p->search_ms == HUGE_VAL) p->search_ms = p->segment_ms / searches[profile];
  // An overlap given by the user may exceed half the segment, which would leave the two crossfades
  // overlapping each other.
  p->overlap_ms = std::min(p->overlap_ms, p->segment_ms * 0.5);
  vek_report_src(tempo_source, "quick_search=%u factor=%g segment=%g search=%g overlap=%g",
                 unsigned(p->quick_search), p->factor, p->segment_ms, p->search_ms, p->overlap_ms);
  return i < argc ? vek_report_usage(effp) : 0;
}

int vek_tempo_start(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_tempo_priv_t *>(effp->private_data);
  if (p->factor == 1) return WYN_EFFECT_NO_OP;
  double const rate = effp->in_signal.sample_rate;
  unsigned const channels = effp->in_signal.channels;
  // The segment must hold two overlaps; at very low rates it cannot.
  double const segment = std::trunc(rate * p->segment_ms / 1000 + 0.5);
  // Repeats the rounding in vek_tempo_configure and must stay in step with it, so that bad sizes
  // are refused before anything is allocated. With the default 82 ms, 100 Hz gives a segment of 8
  // and an overlap of 8, which fails.
  double overlap = double(size_t(std::max(rate * p->overlap_ms / 1000 + 4.5, 16.0)) & ~size_t(7));
  if (2 * overlap > segment) overlap -= 8;
  if (!(segment >= 2 * overlap) || !(segment < 1e9)) {
    vek_fail_src(tempo_source, "sample rate %g is not supported", rate);
    return WYN_FAILURE;
  }
  p->tempo = vek_tempo_new(channels);
  vek_tempo_configure(p->tempo, rate, p->quick_search, p->factor, p->segment_ms, p->search_ms,
                      p->overlap_ms);
  // The length is scaled in whole frames and rounded as in vek_tempo_finish. At factor 2, 88200
  // stereo samples are 44100 frames, giving 22050 frames or 44100 samples.
  uint64_t const len = effp->in_signal.total_samples;
  if (len == WYN_LENGTH_UNKNOWN)
    effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  else
    effp->out_signal.total_samples =
        channels * uint64_t(double(len / channels) / p->factor + 0.5);
  return 0;
}

// Finished frames are delivered first, and new input is taken only if they did not fill the
// request. Output made from that input goes out on a later call.
int vek_tempo_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  vek_tempo_t *t = static_cast<vek_tempo_priv_t *>(effp->private_data)->tempo;
  size_t const ch = t->channels;
  size_t const request = *osamp / ch;
  size_t const given = std::min(request, vek_item_fifo_occupancy<size_t>(&t->output));
  t->frames_out += given;
  float const *out = static_cast<float const *>(vek_item_fifo_read(&t->output, given, nullptr));
  for (size_t i = 0; i < given * ch; ++i) obuf[i] = vek_float_to_sample(out[i], effp->clip_count);
  if (*isamp && given < request) {
    size_t const frames = *isamp / ch;
    *isamp = frames * ch;
    t->frames_in += frames;
    auto *in = static_cast<float *>(vek_item_fifo_reserve(&t->input, frames));
    for (size_t i = 0; i < frames * ch; ++i) in[i] = vek_sample_to_float(ibuf[i], effp->clip_count);
    vek_tempo_run(t);
  } else {
    *isamp = 0;
  }
  *osamp = given * ch;
  return 0;
}

int vek_tempo_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_tempo_finish(static_cast<vek_tempo_priv_t *>(effp->private_data)->tempo);
  size_t none = 0;
  return vek_tempo_flow(effp, nullptr, obuf, &none, osamp);
}

int vek_tempo_stop(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_tempo_priv_t *>(effp->private_data);
  // A start that ended early may have built no engine. Clearing the pointer makes a repeated stop
  // do nothing.
  if (vek_tempo_t *t = p->tempo) {
    std::free(t->overlap_tail);
    vek_item_fifo_delete(&t->input);
    vek_item_fifo_delete(&t->output);
    std::free(t);
    p->tempo = nullptr;
  }
  return 0;
}

// Turns the shift into a tempo factor and passes the words on to the tempo parser. Only -q is
// accepted before the shift.
int vek_pitch_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  int const at = argc > 1 && !std::strcmp(argv[1], "-q") ? 2 : 1;
  if (at >= argc) return vek_report_usage(effp);
  char *end = nullptr;
  double const cents = vek_strtod(argv[at], &end);
  if (end == argv[at]) return vek_report_usage(effp);
  while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
  if (*end) return vek_report_usage(effp);
  char factor[32];
  // A shift of 1200 cents gives 0.5 and -1200 gives 2. The printed value, with six significant
  // digits, is the factor later used for the rate too.
  std::snprintf(factor, sizeof factor, "%g", 1 / std::pow(2.0, cents / 1200));
  // The caller's array is left unchanged. Swapping the word also keeps a negative shift such as
  // -300 from reaching the option parser as a flag.
  auto **words = static_cast<char **>(vek_calloc(size_t(argc) + 1, sizeof(char *)));
  for (int i = 0; i < argc; ++i) words[i] = argv[i];
  words[at] = factor;
  int const rc = vek_tempo_parse_options(effp, argc, words);
  std::free(words);
  return rc;
}

int vek_pitch_start(wyn_effect_t *effp)
{
  int const rc = vek_tempo_start(effp);
  auto *p = static_cast<vek_tempo_priv_t *>(effp->private_data);
  // At +1200 cents the factor 0.5 doubles the frames and the rate doubles with them, so the
  // duration stays while the pitch rises an octave.
  effp->out_signal.sample_rate = effp->in_signal.sample_rate / p->factor;
  return rc;
}

constexpr wyn_effect_handler_t tempo_handler = {
    .name = "tempo",
    .usage_text = "[-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = vek_tempo_parse_options,
    .start = vek_tempo_start,
    .flow = vek_tempo_flow,
    .drain = vek_tempo_drain,
    .stop = vek_tempo_stop,
    .release = nullptr,
    .private_size = sizeof(vek_tempo_priv_t)
};

wyn_effect_handler_t pitch_handler;

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_tempo_effect_fn(void) { return &tempo_handler; }

// pitch is tempo's record with a few fields replaced; the getter copies it
// again on every call.
wyn_effect_handler_t const *vek_pitch_effect_fn(void)
{
  // The whole record is overwritten here, so the replacements have to come after this copy.
  pitch_handler = tempo_handler;
  pitch_handler.name = "pitch";
  pitch_handler.usage_text = "[-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]";
  pitch_handler.parse_options = vek_pitch_parse_options;
  pitch_handler.start = vek_pitch_start;
  // The change in frame count is cancelled by the new rate, so pitch reports a changed rate
  // instead of a changed length.
  pitch_handler.flags = (tempo_handler.flags & ~uint32_t(WYN_EFFECT_CHANGES_LENGTH)) | WYN_EFFECT_CHANGES_RATE;
  return &pitch_handler;
}

} // extern "C"
