// noiseprof measures each channel's mean log power spectrum (2048-point
// frames, no window) and writes it as a text profile; noisered reads such a
// profile and gates, bin by bin, what does not rise far enough above it,
// with overlap-add of Hann-windowed 2048-sample frames at a hop of 1024.
//
// Profile file, one line per channel, channels numbered from 0:
//   "Channel N: " then 1025 values printed with "%f", separated by ", ".
// Bin k stands for k * rate / 2048; a bin no frame had power in holds 0.
#include "base/sample_convert.h"
#include "dsp/dsp.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int frame = 2048;
constexpr int hop = frame / 2;
constexpr int bins = frame / 2 + 1;

char const noiseprof_source[] = "..\\src\\noiseprof";
char const noisered_source[] = "..\\src\\noisered";

// ((x + 64) with its low 7 bits cleared) * 2^-31; 1.0 at the top, which
// *clips counts when given.
float sample_to_float(wyn_sample_t x, uint64_t *clips)
{
  if (x >= WYN_SAMPLE_MAX - 63) {
    if (clips) ++*clips;
    return 1.0f;
  }
  int64_t const v = (int64_t(x) + 64) & ~int64_t(127);
  return float(double(v) / vek_full_scale);
}

// ------------------------------------------------------------------ noiseprof

struct profile_channel_t {
  float sum[bins]; // ln power summed over the frames with power in the bin
  int count[bins];
  float window[frame];
};

struct noiseprof_t {
  char const *profile_file; // NULL or "-": standard output
  FILE *output;
  profile_channel_t *channels;
  size_t window_fill; // frames of the current block
};

noiseprof_t *profiler(wyn_effect_t *effp) { return static_cast<noiseprof_t *>(effp->private_data); }

bool uses_standard_stream(char const *name) { return !name || std::strcmp(name, "-") == 0; }

int noiseprof_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  noiseprof_t *p = profiler(effp);
  if (argc > 2) return vek_report_usage(effp);
  p->profile_file = argc == 2 ? argv[1] : nullptr;
  return 0;
}

int noiseprof_start(wyn_effect_t *effp)
{
  noiseprof_t *p = profiler(effp);
  if (!uses_standard_stream(p->profile_file)) {
    p->output = std::fopen(p->profile_file, "wb");
    if (!p->output) {
      vek_fail_src(noiseprof_source, "Couldn't open profile file %s: %s", p->profile_file,
                   std::strerror(errno));
      return WYN_FAILURE;
    }
  } else {
    if (!vek_effect_claim_stdout(effp, noiseprof_source)) return WYN_FAILURE;
    p->output = stdout;
  }
  p->channels = static_cast<profile_channel_t *>(
      vek_calloc(effp->in_signal.channels, sizeof(profile_channel_t)));
  p->window_fill = 0;
  return 0;
}

void add_profile_frame(profile_channel_t *c)
{
  float power[bins];
  vek_power_spectrum_floats(frame, c->window, power);
  for (int k = 0; k < bins; ++k)
    if (power[k] > 0) {
      c->sum[k] += std::log(power[k]);
      ++c->count[k];
    }
}

int noiseprof_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  noiseprof_t *p = profiler(effp);
  size_t const C = effp->in_signal.channels;
  size_t const n = std::min(*isamp, *osamp) / C;
  size_t const m = std::min(frame - p->window_fill, n);
  std::memcpy(obuf, ibuf, m * C * sizeof *ibuf);
  *isamp = *osamp = m * C;
  for (size_t c = 0; c < C; ++c)
    for (size_t i = 0; i < m; ++i)
      p->channels[c].window[p->window_fill + i] = sample_to_float(ibuf[i * C + c], nullptr);
  if (p->window_fill + m == frame) {
    for (size_t c = 0; c < C; ++c) add_profile_frame(&p->channels[c]);
    p->window_fill = 0;
  } else {
    p->window_fill += m;
  }
  return 0;
}

int noiseprof_drain(wyn_effect_t *effp, wyn_sample_t *, size_t *osamp)
{
  noiseprof_t *p = profiler(effp);
  *osamp = 0;
  if (p->window_fill == 0) return WYN_FAILURE;
  for (size_t c = 0; c < effp->in_signal.channels; ++c) {
    profile_channel_t *ch = &p->channels[c];
    std::fill(ch->window + p->window_fill, ch->window + frame, 0.0f);
    add_profile_frame(ch);
  }
  p->window_fill = 0;
  return 0;
}

int noiseprof_stop(wyn_effect_t *effp)
{
  noiseprof_t *p = profiler(effp);
  FILE *f = p->output;
  if (!f) return 0;
  bool ok = true;
  for (size_t c = 0; c < effp->in_signal.channels; ++c) {
    profile_channel_t const *ch = &p->channels[c];
    ok &= std::fprintf(f, "Channel %lu: ", (unsigned long)c) > 0;
    for (int k = 0; k < bins; ++k)
      ok &= std::fprintf(f, "%s%f", k ? ", " : "", ch->count[k] ? ch->sum[k] / ch->count[k] : 0.0) > 0;
    ok &= std::fputc('\n', f) != EOF;
  }
  vek_release(p->channels);
  char const *name = uses_standard_stream(p->profile_file) ? "-" : p->profile_file;
  // A partial profile would only mislead noisered later: it goes.
  ok = vek_effect_finish_output(f, p->profile_file, ok);
  p->output = nullptr;
  if (!ok) vek_fail_src(noiseprof_source, "failed to write profile file %s: %s", name, std::strerror(errno));
  return 0;
}

// ------------------------------------------------------------------ noisered

struct reduce_channel_t {
  float *window;      // frame floats, made on first use
  float *last_window; // the previous processed frame, or NULL
  float noise_gate[bins];
  float smoothing[bins];
};

struct noisered_t {
  char const *profile_file; // NULL or "-": standard input
  float threshold;
  reduce_channel_t *channels;
  size_t window_fill;
  // Processed frames not yet handed out, interleaved: a frame gives hop
  // frames of every channel at once, more than a small output may take.
  wyn_sample_t *pending;
  size_t pending_begin, pending_end;
  bool drained; // the partial last frame has been processed
};

noisered_t *reducer(wyn_effect_t *effp) { return static_cast<noisered_t *>(effp->private_data); }

int noisered_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  noisered_t *p = reducer(effp);
  p->threshold = 0.5f;
  if (argc > 3) return vek_report_usage(effp);
  p->profile_file = argc >= 2 ? argv[1] : nullptr;
  if (argc == 3) {
    // A word that is no number at all is the usage failure; a number outside
    // the range, or with more after it, the range failure.
    char *end = nullptr;
    vek_strtod(argv[2], &end);
    if (end == argv[2]) return vek_report_usage(effp);
    double v = 0;
    if (!vek_effect_number_option(effp, noisered_source, argv[2], "threshold", 0, 1, &v))
      return WYN_FAILURE;
    p->threshold = float(v);
  }
  return 0;
}

void free_channels(noisered_t *p, size_t C)
{
  if (!p->channels) return;
  for (size_t c = 0; c < C; ++c) {
    vek_release(p->channels[c].window);
    vek_release(p->channels[c].last_window);
  }
  vek_release(p->channels);
}

// A bin of the profile is a mean of ln power: finite and far from these.
constexpr float profile_value_limit = 1e4f;

int noisered_start(wyn_effect_t *effp)
{
  noisered_t *p = reducer(effp);
  size_t const C = effp->in_signal.channels;
  FILE *f = vek_open_effect_input(effp, p->profile_file, wyn_false);
  if (!f) return WYN_FAILURE;
  p->channels = static_cast<reduce_channel_t *>(vek_calloc(C, sizeof(reduce_channel_t)));
  p->pending = nullptr;
  p->pending_begin = p->pending_end = 0;
  p->window_fill = 0;
  p->drained = false;
  auto done = [&](bool ok) {
    if (f != stdin) std::fclose(f);
    if (!ok) free_channels(p, C);
    return ok ? 0 : WYN_FAILURE;
  };
  unsigned long channel = 0, read = 0;
  float values[bins];
  while (std::fscanf(f, " Channel %lu: %f", &channel, &values[0]) == 2) {
    if (channel != read) {
      vek_fail_src(noisered_source, "noisered: Got channel %lu, expected channel %lu.", channel, read);
      return done(false);
    }
    unsigned long got = 1;
    while (got < bins && std::fscanf(f, ", %f", &values[got]) == 1) ++got;
    if (got < bins) {
      vek_fail_src(noisered_source, "noisered: Not enough data for channel %lu (expected %d, got %lu)",
                   channel, bins, got);
      return done(false);
    }
    for (int k = 0; k < bins; ++k)
      if (!(std::fabs(values[k]) <= profile_value_limit)) {
        vek_fail_src(noisered_source, "noisered: value %g of bin %d of channel %lu is no log power",
                     double(values[k]), k, channel);
        return done(false);
      }
    if (channel < C) std::copy_n(values, bins, p->channels[channel].noise_gate);
    ++read;
  }
  if (read != C) {
    vek_fail_src(noisered_source, "noisered: channel mismatch: %lu in input, %lu in profile.",
                 (unsigned long)C, read);
    return done(false);
  }
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return done(true);
}

// Reduces channel c's frame, whose first f samples are audio, and writes
// its output frames (f beyond hop, at most hop) into out, C apart.
size_t reduce_frame(wyn_effect_t *effp, noisered_t *p, size_t c, size_t f, wyn_sample_t *out)
{
  size_t const C = effp->in_signal.channels;
  reduce_channel_t *ch = &p->channels[c];
  float *next = static_cast<float *>(vek_calloc(frame, sizeof(float)));
  std::copy_n(ch->window + hop, hop, next);

  double X[2 * frame];
  for (int i = 0; i < frame; ++i) {
    X[2 * i] = ch->window[i];
    X[2 * i + 1] = 0;
  }
  vek_complex_fft_inplace(2 * frame, 1, X);
  float windowed[frame], power[bins];
  std::copy_n(ch->window, frame, windowed);
  vek_hann_window_floats(windowed, frame);
  vek_power_spectrum_floats(frame, windowed, power);
  float *s = ch->smoothing;
  for (int i = 0; i < bins; ++i) {
    float const mask = power[i] == 0 ? 1.0f : ch->noise_gate[i] + 8 * p->threshold > std::log(power[i]) ? 0.0f : 1.0f;
    s[i] = s[i] * 0.5f + mask * 0.5f;
  }
  // A bin that has just switched on alone is removed.
  for (int i = 2; i < bins - 2; ++i)
    if (s[i] >= 0.5f && s[i] <= 0.55f && s[i - 2] < 0.1f && s[i - 1] < 0.1f && s[i + 1] < 0.1f &&
        s[i + 2] < 0.1f)
      s[i] = 0;
  X[0] *= s[0];
  X[1] *= s[0];
  X[2 * hop] *= s[hop];
  X[2 * hop + 1] *= s[hop];
  for (int k = 1; k < hop; ++k) {
    X[2 * k] *= s[k];
    X[2 * k + 1] *= s[k];
    X[2 * (frame - k)] *= s[k];
    X[2 * (frame - k) + 1] *= s[k];
  }
  vek_complex_fft_inplace(2 * frame, -1, X);
  for (int i = 0; i < frame; ++i) ch->window[i] = float(X[2 * i] / frame);
  vek_hann_window_floats(ch->window, frame);

  size_t const k = std::min<size_t>(f, frame) - std::min<size_t>(f, hop);
  for (size_t j = 0; j < k; ++j) {
    float const sum = ch->last_window ? ch->window[j] + ch->last_window[hop + j] : ch->window[j];
    out[j * C] = vek_to_sample<vek_float32_rule>(double(sum) * vek_full_scale, &effp->clip_count);
  }
  vek_free(ch->last_window);
  ch->last_window = ch->window;
  ch->window = next;
  return k;
}

// Processes every channel's frame of f samples into the pending queue.
void reduce_frames(wyn_effect_t *effp, noisered_t *p, size_t f)
{
  size_t const C = effp->in_signal.channels;
  if (!p->pending) p->pending = static_cast<wyn_sample_t *>(vek_calloc(hop * C, sizeof(wyn_sample_t)));
  size_t k = 0;
  for (size_t c = 0; c < C; ++c) k = reduce_frame(effp, p, c, f, p->pending + c);
  p->pending_begin = 0;
  p->pending_end = k * C;
}

// Hands out what fits of the pending frames; the count written.
size_t hand_out(wyn_effect_t *effp, noisered_t *p, wyn_sample_t *obuf, size_t room)
{
  size_t const C = effp->in_signal.channels;
  size_t const n = std::min(p->pending_end - p->pending_begin, room / C * C);
  std::copy_n(p->pending + p->pending_begin, n, obuf);
  p->pending_begin += n;
  return n;
}

int noisered_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  noisered_t *p = reducer(effp);
  size_t const C = effp->in_signal.channels;
  size_t const room = *osamp;
  size_t written = hand_out(effp, p, obuf, room);
  if (p->pending_begin < p->pending_end) {
    *isamp = 0;
    *osamp = written;
    return 0;
  }
  size_t const m = std::min(frame - p->window_fill, *isamp / C);
  for (size_t c = 0; c < C; ++c) {
    reduce_channel_t *ch = &p->channels[c];
    if (!ch->window) ch->window = static_cast<float *>(vek_calloc(frame, sizeof(float)));
    for (size_t i = 0; i < m; ++i)
      ch->window[p->window_fill + i] = sample_to_float(ibuf[i * C + c], &effp->clip_count);
  }
  *isamp = m * C;
  if (p->window_fill + m == frame) {
    reduce_frames(effp, p, frame);
    p->window_fill = hop;
    written += hand_out(effp, p, obuf + written, room - written);
  } else {
    p->window_fill += m;
  }
  *osamp = written;
  return 0;
}

int noisered_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  noisered_t *p = reducer(effp);
  size_t const room = *osamp;
  size_t written = hand_out(effp, p, obuf, room);
  // With nothing ever taken there is no frame to finish.
  if (!p->drained && p->pending_begin == p->pending_end && p->channels && p->channels[0].window) {
    p->drained = true;
    reduce_frames(effp, p, p->window_fill);
    written += hand_out(effp, p, obuf + written, room - written);
  }
  p->drained = true;
  *osamp = written;
  return p->pending_begin < p->pending_end ? 0 : WYN_FAILURE;
}

int noisered_stop(wyn_effect_t *effp)
{
  noisered_t *p = reducer(effp);
  free_channels(p, effp->in_signal.channels);
  vek_release(p->pending);
  return 0;
}

constexpr wyn_effect_handler_t noiseprof_handler = {
    .name = "noiseprof",
    .usage_text = "[profile-file]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = noiseprof_parse_options,
    .start = noiseprof_start,
    .flow = noiseprof_flow,
    .drain = noiseprof_drain,
    .stop = noiseprof_stop,
    .release = nullptr,
    .private_size = sizeof(noiseprof_t)
};

constexpr wyn_effect_handler_t noisered_handler = {
    .name = "noisered",
    .usage_text = "[profile-file [amount]]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH,
    .parse_options = noisered_parse_options,
    .start = noisered_start,
    .flow = noisered_flow,
    .drain = noisered_drain,
    .stop = noisered_stop,
    .release = nullptr,
    .private_size = sizeof(noisered_t)
};

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_noiseprof_effect_fn(void) { return &noiseprof_handler; }

wyn_effect_handler_t const *vek_noisered_effect_fn(void) { return &noisered_handler; }

} // extern "C"
