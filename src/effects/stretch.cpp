// stretch: lengthens or shortens audio by plain overlap-add. Windows of a
// fixed length, faded in and out linearly, are added into an accumulator;
// the input advances by one step and the output by another, so the length
// scales by their ratio. One copy per channel.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

char const source[] = "..\\src\\stretch";

constexpr int last_window = 2;

struct vek_stretch_priv_t {
  double factor;    // expansion: 2 makes the audio twice as long
  double window_ms; // window length
  double shift;     // step as a fraction of the window, (0, 1]
  double fading;    // fade length as a fraction of the window, [0, 0.5]
  int state;        // 0 filling the input window, 1 handing out output,
                    // last_window once the drain has added the last window
  size_t segment;   // window length in samples
  size_t index;     // samples held in ibuf
  wyn_sample_t *ibuf;
  size_t ishift;
  size_t oindex; // next accumulator sample to hand out
  double *obuf;
  size_t oshift;
  size_t overlap; // fade length in samples
  double *fade;   // from 1 down to 0
};

vek_stretch_priv_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_stretch_priv_t *>(effp->private_data);
}

// A finite number at the start of word (what "%lf" reads; the rest of the
// word is ignored).
bool leading_number(char const *word, double *value)
{
  char *end = nullptr;
  double const v = vek_strtod(word, &end);
  if (end == word || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

int refuse(wyn_effect_t *effp, char const *message)
{
  vek_fail_src(source, "%s", message);
  return vek_report_usage(effp);
}

int vek_stretch_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_stretch_priv_t *p = state(effp);
  p->factor = 1;
  p->window_ms = 20;
  if (argc > 1 && !leading_number(argv[1], &p->factor))
    return refuse(effp, "error while parsing factor");
  if (argc > 2 && !leading_number(argv[2], &p->window_ms))
    return refuse(effp, "error while parsing window size");
  if (argc > 3 && argv[3][0] != 'l' && argv[3][0] != 'L')
    return refuse(effp, "error while parsing fade type");
  p->shift = p->factor <= 1 ? 1 : 0.8;
  if (argc > 4) {
    if (!leading_number(argv[4], &p->shift)) return refuse(effp, "error while parsing shift ratio");
    if (!(p->shift > 0 && p->shift <= 1)) return refuse(effp, "error with shift ratio value");
  }
  p->fading = std::min(1 - (p->factor < 1 ? p->shift * p->factor : p->shift), 0.5);
  if (argc > 5) {
    if (!leading_number(argv[5], &p->fading))
      return refuse(effp, "error while parsing fading ratio");
    if (!(p->fading >= 0 && p->fading <= 0.5)) return refuse(effp, "error with fading ratio value");
  }
  return 0;
}

void free_buffers(vek_stretch_priv_t *p)
{
  vek_release(p->ibuf);
  vek_release(p->obuf);
  vek_release(p->fade);
}

int vek_stretch_start(wyn_effect_t *effp)
{
  vek_stretch_priv_t *p = state(effp);
  double const rate = effp->in_signal.sample_rate;
  if (p->factor == 1) return WYN_EFFECT_NO_OP;
  // A factor of 0 or below has no steps; steps below one sample would
  // never move through the input or the output.
  if (!(p->factor > 0)) {
    vek_fail_src(source, "factor %g must be above 0", p->factor);
    return WYN_FAILURE;
  }
  double const segment = std::trunc(rate * 0.001 * p->window_ms);
  if (!(segment >= 1)) {
    vek_fail_src(source, "a window of %g ms holds no sample at %g Hz", p->window_ms, rate);
    return WYN_FAILURE;
  }
  // ibuf, obuf (doubles) and fade hold at most four samples' room per
  // window sample.
  if (!vek_effect_hold_option(effp, "window", uint64_t(std::fmin(segment, 1e15)) * 4))
    return WYN_FAILURE;
  p->segment = size_t(segment);
  double ishift, oshift;
  if (p->factor < 1) {
    ishift = std::trunc(segment * p->shift);
    oshift = std::trunc(ishift * p->factor);
  } else {
    oshift = std::trunc(segment * p->shift);
    ishift = std::trunc(oshift / p->factor);
  }
  if (!(ishift >= 1 && oshift >= 1)) {
    vek_fail_src(source, "factor %g with a window of %zu samples makes a step below one sample",
                 p->factor, p->segment);
    return WYN_FAILURE;
  }
  p->ishift = size_t(ishift);
  p->oshift = size_t(oshift);

  p->state = 0;
  p->index = p->segment / 2;
  free_buffers(p);
  p->ibuf = static_cast<wyn_sample_t *>(vek_calloc(p->segment, sizeof(wyn_sample_t)));
  p->obuf = static_cast<double *>(vek_calloc(p->segment, sizeof(double)));
  // The first half window is the zero padding of ibuf and is skipped.
  p->oindex = p->segment / 2;
  p->overlap = size_t(segment * p->fading);
  p->fade = static_cast<double *>(vek_calloc(std::max<size_t>(p->overlap, 1), sizeof(double)));
  if (p->overlap > 1) {
    for (size_t i = 0; i < p->overlap; ++i)
      p->fade[i] = double(p->overlap - 1 - i) / double(p->overlap - 1);
  } else {
    p->fade[0] = 1;
  }
  vek_debug_src(source,
                "start: (factor=%g segment=%g shift=%g overlap=%g)\nstate=%d\nsegment=%zu\n"
                "index=%zu\nishift=%zu\noindex=%zu\noshift=%zu\noverlap=%zu",
                p->factor, p->window_ms, p->shift, p->fading, p->state, p->segment, p->index,
                p->ishift, p->oindex, p->oshift, p->overlap);
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

// Adds the input window, faded in and out, into the accumulator.
void vek_stretch_combine(vek_stretch_priv_t *p)
{
  size_t const n = p->segment, o = p->overlap;
  for (size_t i = 0; i < o; ++i) p->obuf[i] += p->ibuf[i] * p->fade[o - 1 - i];
  for (size_t i = o; i + o < n; ++i) p->obuf[i] += p->ibuf[i];
  for (size_t i = n - o; i < n; ++i) p->obuf[i] += p->ibuf[i] * p->fade[i - (n - o)];
}

// The accumulator holds unscaled sample values; they pass through single
// precision and are truncated as float files are, so full scale (and
// 2147483647.5, which becomes 2^31) gives the largest sample without a clip.
wyn_sample_t to_sample(double v, uint64_t *clips)
{
  return vek_to_sample<vek_float32_rule>(double(float(v)), clips);
}

// Hands out the accumulator from oindex up to end; false when the room ran out first.
bool hand_out(wyn_effect_t *effp, vek_stretch_priv_t *p, size_t end, wyn_sample_t *obuf,
              size_t *out, size_t room)
{
  while (p->oindex < end && *out < room)
    obuf[(*out)++] = to_sample(p->obuf[p->oindex++], &effp->clip_count);
  return p->oindex >= end;
}

// Moves the accumulator on by one output step.
void next_step(vek_stretch_priv_t *p)
{
  p->oindex -= p->oshift;
  std::memmove(p->obuf, p->obuf + p->oshift, (p->segment - p->oshift) * sizeof(double));
  std::fill(p->obuf + (p->segment - p->oshift), p->obuf + p->segment, 0.0);
  p->state = 0;
}

int vek_stretch_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  vek_stretch_priv_t *p = state(effp);
  size_t in = 0, out = 0;
  if (*isamp == 0) {
    *osamp = 0;
    return 0;
  }
  while (out < *osamp && in < *isamp) {
    if (p->state == 0) {
      size_t const n = std::min(p->segment - p->index, *isamp - in);
      std::memcpy(p->ibuf + p->index, ibuf + in, n * sizeof(wyn_sample_t));
      p->index += n;
      in += n;
      if (p->index == p->segment) {
        vek_stretch_combine(p);
        std::memmove(p->ibuf, p->ibuf + p->ishift, (p->segment - p->ishift) * sizeof(wyn_sample_t));
        p->index -= p->ishift;
        p->state = 1;
      }
    }
    if (p->state == 1) {
      // Below a factor of 0.5 the first step starts beyond oshift.
      if (hand_out(effp, p, p->oshift, obuf, &out, *osamp) && out < *osamp) next_step(p);
    }
  }
  *isamp = in;
  *osamp = out;
  return 0;
}

// The last window: what ibuf holds, padded with zeros. A step still being
// handed out when the input ended is finished first, so the output does not
// depend on where the chain's buffers ended.
int vek_stretch_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_stretch_priv_t *p = state(effp);
  size_t out = 0;
  if (p->state == 1) {
    if (!hand_out(effp, p, p->oshift, obuf, &out, *osamp)) {
      *osamp = out;
      return 0;
    }
    next_step(p);
  }
  if (p->state == 0) {
    std::fill(p->ibuf + p->index, p->ibuf + p->segment, 0);
    vek_stretch_combine(p);
    p->state = last_window;
  }
  bool const done = hand_out(effp, p, p->index, obuf, &out, *osamp);
  *osamp = out;
  return done ? WYN_FAILURE : 0;
}

int vek_stretch_stop(wyn_effect_t *effp)
{
  free_buffers(state(effp));
  return 0;
}

constexpr wyn_effect_handler_t stretch_handler = {
    .name = "stretch",
    .usage_text = "factor [window fade shift fading]\n"
        "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
        "       (defaults: 1.0 20 lin ...)",
    .flags = WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = vek_stretch_parse_options,
    .start = vek_stretch_start,
    .flow = vek_stretch_flow,
    .drain = vek_stretch_drain,
    .stop = vek_stretch_stop,
    .release = nullptr,
    .private_size = sizeof(vek_stretch_priv_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_stretch_effect_fn(void) { return &stretch_handler; }
