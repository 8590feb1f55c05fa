// bend: glides the pitch along a schedule of bends without changing the
// duration, through a short-time Fourier phase vocoder. One copy per channel.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "dsp/dsp.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

char const source[] = "..\\src\\bend";

constexpr int MAX_FRAME_LENGTH = 8192;

// Beyond these pitch factors every bin lands on bin 0 or above half of
// even the largest frame; holding the factor there keeps it finite however
// many bends multiply it.
constexpr double lowest_factor = 1.0 / (1 << 20), highest_factor = 1 << 20;

struct vek_bend_t {
  char *text;        // owned copy of the word
  uint64_t start;    // samples
  double cents;
  uint64_t duration; // samples; the end position until start converts it
};

struct vek_bend_priv_t {
  uint32_t bend_count;
  vek_bend_t *bends;
  uint32_t frame_rate;
  uint64_t in_pos;
  uint32_t bends_pos; // the next bend not yet completed
  double shift;       // the pitch factor the completed bends reached
  float input_ring[MAX_FRAME_LENGTH];
  float output_ring[MAX_FRAME_LENGTH];
  double spectrum[4 * MAX_FRAME_LENGTH]; // 2 MAX_FRAME_LENGTH (re, im) pairs
  float previous_phase[MAX_FRAME_LENGTH / 2 + 1];
  float phase_sum[MAX_FRAME_LENGTH / 2 + 1];
  float accumulator[2 * MAX_FRAME_LENGTH];
  float analysis_freq[MAX_FRAME_LENGTH];
  float analysis_magn[MAX_FRAME_LENGTH];
  float synthesis_freq[MAX_FRAME_LENGTH];
  float synthesis_magn[MAX_FRAME_LENGTH];
  int fill; // position in input_ring; 0 until the first flow call
  int fftFrameSize;
  int ovsamp;
};

vek_bend_priv_t *state(wyn_effect_t *effp) { return static_cast<vek_bend_priv_t *>(effp->private_data); }

// Reads every bend word: syntax only without a rate (rate 0), positions in
// samples and the order checks with one. 0, or -1 after the messages.
int vek_bend_parse_bends(wyn_effect_t *effp, char *const *words, double rate)
{
  vek_bend_priv_t *p = state(effp);
  bool const syntax_only = rate == 0;
  uint64_t const frames = effp->in_signal.total_samples == WYN_LENGTH_UNKNOWN || !effp->in_signal.channels
                              ? WYN_LENGTH_UNKNOWN
                              : effp->in_signal.total_samples / effp->in_signal.channels;
  uint64_t previous_end = 0;
  for (uint32_t i = 0; i < p->bend_count; ++i) {
    vek_bend_t *b = &p->bends[i];
    if (words) {
      vek_free(b->text);
      b->text = vek_strdup(words[i]);
    }
    uint64_t start = 0, end = 0;
    char const *next =
        vek_parse_audio_position(rate, b->text, syntax_only ? nullptr : &start, previous_end, frames, '+');
    char *after = nullptr;
    if (next && *next == ',') {
      b->cents = vek_strtod(next + 1, &after);
      next = after != next + 1 && b->cents != 0 && std::isfinite(b->cents) && *after == ',' ? after + 1
                                                                                           : nullptr;
    } else {
      next = nullptr;
    }
    if (next) next = vek_parse_audio_position(rate, next, syntax_only ? nullptr : &end, start, frames, '+');
    if (!next || *next) return vek_report_usage(effp);
    if (syntax_only) continue;
    if (end < start) {
      vek_fail_src(source, "Bend %zu has negative width", size_t(i + 1));
      return vek_report_usage(effp);
    }
    if (start < previous_end) {
      vek_fail_src(source, "Bend %zu overlaps with previous one", size_t(i + 1));
      return vek_report_usage(effp);
    }
    b->start = start;
    b->duration = end - start;
    previous_end = end;
  }
  return 0;
}

void free_bends(vek_bend_priv_t *p)
{
  for (uint32_t i = 0; i < p->bend_count && p->bends; ++i) vek_free(p->bends[i].text);
  vek_release(p->bends);
  p->bend_count = 0;
}

int parse_words(wyn_effect_t *effp, vek_bend_priv_t *p, int argc, char *argv[])
{
  p->frame_rate = 25;
  p->ovsamp = 16;
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "f:o:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    double v = 0;
    switch (c) {
    case 'f':
      if (!vek_effect_number_option(effp, source, opt.argument, "p->frame_rate", 10, 80, &v))
        return WYN_FAILURE;
      p->frame_rate = uint32_t(v);
      break;
    case 'o':
      if (!vek_effect_number_option(effp, source, opt.argument, "p->ovsamp", 4, 32, &v))
        return WYN_FAILURE;
      p->ovsamp = int(v);
      break;
    default:
      // A known letter whose argument is missing gets the usage alone.
      if (opt.option != 'f' && opt.option != 'o') vek_fail_src(source, "unknown option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
  }
  p->bend_count = uint32_t(argc - opt.index);
  p->bends = static_cast<vek_bend_t *>(vek_calloc(std::max<size_t>(p->bend_count, 1), sizeof(vek_bend_t)));
  return vek_bend_parse_bends(effp, argv + opt.index, 0);
}

int vek_bend_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_bend_priv_t *p = state(effp);
  free_bends(p);
  if (parse_words(effp, p, argc, argv) == 0) return 0;
  // A failure keeps nothing, so a host that drops the effect leaks nothing.
  free_bends(p);
  return WYN_FAILURE;
}

int vek_bend_start(wyn_effect_t *effp)
{
  vek_bend_priv_t *p = state(effp);
  double const rate = effp->in_signal.sample_rate;
  double c = std::trunc(rate / p->frame_rate + 0.5);
  int n = 2;
  while (c > 2 && n <= MAX_FRAME_LENGTH) {
    c = std::floor(c / 2);
    n *= 2;
  }
  // A frame of fewer samples than frames per frame length has no step;
  // one above the largest frame has no room.
  if (n > MAX_FRAME_LENGTH) {
    vek_fail_src(source, "frame rate %u at %g Hz needs frames above %d samples; raise -f", p->frame_rate,
                    rate, MAX_FRAME_LENGTH);
    return WYN_FAILURE;
  }
  if (n < p->ovsamp) {
    vek_fail_src(source, "frames of %d samples at %g Hz cannot be over-sampled %d times; lower -f or -o", n,
                    rate, p->ovsamp);
    return WYN_FAILURE;
  }
  p->fftFrameSize = n;
  p->shift = 1;
  if (vek_bend_parse_bends(effp, nullptr, rate) != 0) return WYN_FAILURE;
  p->bends_pos = 0;
  p->in_pos = 0;
  bool moves = false;
  for (uint32_t i = 0; i < p->bend_count; ++i) moves |= p->bends[i].duration != 0;
  return moves ? 0 : WYN_EFFECT_NO_OP;
}

double clamp_factor(double f) { return std::clamp(f, lowest_factor, highest_factor); }

// The pitch factor for the frame that ends at in_pos: every bend that has
// finished is completed (a bend of no width is an instant step), then a
// bend under way glides on a raised cosine.
float frame_factor(vek_bend_priv_t *p, float factor)
{
  while (p->bends_pos < p->bend_count) {
    vek_bend_t const &b = p->bends[p->bends_pos];
    if (p->in_pos < b.start + b.duration) break;
    p->shift = clamp_factor(p->shift * std::exp2(b.cents / 1200));
    ++p->bends_pos;
    factor = float(p->shift);
  }
  if (p->bends_pos < p->bend_count) {
    vek_bend_t const &b = p->bends[p->bends_pos];
    if (p->in_pos >= b.start) {
      double const x = std::clamp(double(p->in_pos - b.start) / double(b.duration), 0.0, 1.0);
      factor = float(clamp_factor(p->shift * std::exp2((1 - std::cos(M_PI * x)) * b.cents / 2400)));
    }
  }
  return factor;
}

// One frame of the phase vocoder on input_ring with the pitch factor, into
// output_ring's first step samples.
void process_frame(vek_bend_priv_t *p, double rate, float factor)
{
  int const n = p->fftFrameSize, half = n / 2, step = n / p->ovsamp;
  double const freq_per_bin = rate / n;
  double const expected = 2 * M_PI * step / n;
  double *const sp = p->spectrum;

  for (int k = 0; k < n; ++k) {
    sp[2 * k] = p->input_ring[k] * (0.5 - 0.5 * std::cos(2 * M_PI * k / n));
    sp[2 * k + 1] = 0;
  }
  vek_complex_fft_inplace(2 * n, 1, sp);

  for (int k = 0; k <= half; ++k) {
    double const re = sp[2 * k], im = -sp[2 * k + 1];
    double const magnitude = 2 * std::sqrt(re * re + im * im);
    double const phase = std::atan2(im, re);
    double d = phase - p->previous_phase[k];
    p->previous_phase[k] = float(phase);
    d -= k * expected;
    double const turns = std::trunc(d / M_PI);
    long q = std::isfinite(turns) && std::fabs(turns) < 1e9 ? long(turns) : 0;
    if (q % 2) q += q > 0 ? 1 : -1;
    d -= M_PI * double(q);
    p->analysis_freq[k] = float(k * freq_per_bin + d * p->ovsamp / (2 * M_PI) * freq_per_bin);
    p->analysis_magn[k] = float(magnitude);
  }

  std::fill(p->synthesis_magn, p->synthesis_magn + n, 0.0f);
  std::fill(p->synthesis_freq, p->synthesis_freq + n, 0.0f);
  for (int k = 0; k <= half; ++k) {
    float const target = float(k) * factor;
    if (!(target >= 0 && target <= float(half))) continue;
    int const j = int(target);
    p->synthesis_magn[j] += p->analysis_magn[k];
    p->synthesis_freq[j] = p->analysis_freq[k] * factor;
  }

  for (int k = 0; k <= half; ++k) {
    double const d = (p->synthesis_freq[k] - k * freq_per_bin) / freq_per_bin * 2 * M_PI / p->ovsamp +
                     k * expected;
    p->phase_sum[k] = float(p->phase_sum[k] + d);
    double const m = p->synthesis_magn[k], phase = p->phase_sum[k];
    sp[2 * k] = m * std::cos(phase);
    sp[2 * k + 1] = -m * std::sin(phase);
  }
  std::fill(sp + n + 2, sp + 2 * n, 0.0);
  vek_complex_fft_inplace(2 * n, -1, sp);

  for (int k = 0; k < n; ++k)
    p->accumulator[k] += float(2 * (0.5 - 0.5 * std::cos(2 * M_PI * k / n)) * sp[2 * k] / (half * p->ovsamp));
  std::copy(p->accumulator, p->accumulator + step, p->output_ring);
  std::memmove(p->accumulator, p->accumulator + step, size_t(n) * sizeof(float));
  std::memmove(p->input_ring, p->input_ring + step, size_t(n - step) * sizeof(float));
}

int vek_bend_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf, size_t *isamp,
                  size_t *osamp)
{
  vek_bend_priv_t *p = state(effp);
  size_t const len = std::min(*isamp, *osamp);
  *isamp = *osamp = len;
  double const rate = effp->in_signal.sample_rate;
  int const n = p->fftFrameSize, step = n / p->ovsamp, latency = n - step;
  if (p->fill == 0) p->fill = latency;
  float factor = float(p->shift);
  for (size_t i = 0; i < len; ++i) {
    ++p->in_pos;
    // In and out as 32-bit float files hold samples: rounded to the 24 bits a
    // float keeps, full scale 1.0 (which saturates without a clip).
    p->input_ring[p->fill] = vek_sample_to_float(ibuf[i], effp->clip_count);
    obuf[i] = vek_float_to_sample(p->output_ring[p->fill - latency], effp->clip_count);
    if (++p->fill == n) {
      factor = frame_factor(p, factor);
      p->fill = latency;
      process_frame(p, rate, factor);
    }
  }
  return 0;
}

int vek_bend_stop(wyn_effect_t *effp)
{
  vek_bend_priv_t *p = state(effp);
  if (p->bends_pos != p->bend_count)
    vek_warn_src(source, "Input audio too short; bends not applied: %u", unsigned(p->bend_count - p->bends_pos));
  return 0;
}

int vek_bend_release(wyn_effect_t *effp)
{
  free_bends(state(effp));
  return 0;
}

constexpr wyn_effect_handler_t bend_handler = {
    .name = "bend",
    .usage_text = "[-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}",
    .flags = 0,
    .parse_options = vek_bend_parse_options,
    .start = vek_bend_start,
    .flow = vek_bend_flow,
    .drain = nullptr,
    .stop = vek_bend_stop,
    .release = vek_bend_release,
    .private_size = sizeof(vek_bend_priv_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_bend_effect_fn(void) { return &bend_handler; }
