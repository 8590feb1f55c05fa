// speexdsp: each channel through the speech preprocessor of the speexdsp
// library (automatic gain control, noise suppression, reverberation
// reduction). The audio is cut into frames of a fixed number of samples,
// taken to 16 bits, processed in place and handed back; one copy per
// channel, each with its own preprocessor state.
#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>

namespace {

char const source[] = "..\\src\\speexdsp";

// The library allocates its state without checking the frame size; far
// larger frames than any speech use make it crash inside its own set-up.
constexpr size_t max_frame_size = size_t(1) << 20;
// Its transform of two frames costs about the frame size times the sum of
// the size's prime factors: a large prime (-spf 786433) would keep one frame
// busy for many minutes. Sizes beyond this cost (seconds per frame) are
// refused like those the library cannot take.
constexpr double max_transform_cost = 2147483648.0;

// True when the library can take frames of n samples in reasonable time.
bool frame_size_fits(double n)
{
  if (!(n >= 1 && n <= double(max_frame_size))) return false;
  size_t rest = size_t(n), factors = 0;
  for (size_t d = 2; d * d <= rest; ++d)
    while (rest % d == 0) {
      factors += d;
      rest /= d;
    }
  if (rest > 1) factors += rest;
  return n * double(factors) <= max_transform_cost;
}

struct vek_speexdsp_t {
  size_t frame_size; // samples per frame; in the drain, the real samples of the last frame
  size_t fill;       // input samples collected in frame
  size_t out_pos;    // processed samples already handed out
  int16_t *frame;
  SpeexPreprocessState *preprocessor;
  unsigned agc;     // 0 off, else the target level in percent
  unsigned denoise; // 0 off, else the maximum attenuation in dB
  unsigned dereverb;
  unsigned fps; // frames per second, 0 = not given
  unsigned spf; // samples per frame, 0 = not given
};

vek_speexdsp_t *state(wyn_effect_t *effp) { return static_cast<vek_speexdsp_t *>(effp->private_data); }

// A word as an unsigned number in any base strtoul takes (0x hex, leading-0
// octal) that uses the whole word and lies in [lo, hi].
bool read_count(char const *word, unsigned lo, unsigned hi, unsigned *value)
{
  if (!word || !*word) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long const v = std::strtoull(word, &end, 0);
  if (*end || errno == ERANGE || !(v >= lo && v <= hi)) return false;
  *value = unsigned(v);
  return true;
}

int vek_speexdsp_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_speexdsp_t *p = state(effp);
  for (int i = 1; i < argc; ++i) {
    char const *const opt = argv[i];
    // The option's value: the next word, unless there is none or it is an option itself.
    char const *const next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool const has_value = next && next[0] != '-';
    if (vek_strcasecmp(opt, "-agc") == 0 || vek_strcasecmp(opt, "-denoise") == 0) {
      bool const agc = vek_strcasecmp(opt, "-agc") == 0;
      unsigned v = agc ? 100 : 15;
      if (has_value) {
        ++i;
        if (!read_count(next, 0, 100, &v)) {
          vek_fail_src(source, "Invalid argument \"%s\" to %s parameter - expected number from 0 to 100.",
                       next, agc ? "-agc" : "-denoise");
          return vek_report_usage(effp);
        }
      }
      (agc ? p->agc : p->denoise) = v;
    } else if (vek_strcasecmp(opt, "-dereverb") == 0) {
      p->dereverb = 1;
    } else if (vek_strcasecmp(opt, "-fps") == 0) {
      if (!has_value || !read_count(next, 1, 100, &p->fps)) {
        vek_fail_src(source, "Invalid argument \"%s\" to -fps parameter - expected number from 1 to 100.",
                     next ? next : "");
        return vek_report_usage(effp);
      }
      ++i;
    } else if (vek_strcasecmp(opt, "-spf") == 0) {
      if (!has_value || !read_count(next, 1, 999999999, &p->spf)) {
        vek_fail_src(source, "Invalid argument \"%s\" to -spf parameter - expected positive number.",
                     next ? next : "");
        return vek_report_usage(effp);
      }
      ++i;
    } else {
      vek_fail_src(source, "Invalid parameter \"%s\".", opt);
      return vek_report_usage(effp);
    }
  }
  // The usage text says 20; 50 is what has always been used.
  if (!p->fps) p->fps = 50;
  if (!p->agc && !p->denoise && !p->dereverb) {
    vek_report_src(source, "No features specified. Enabling default settings \"-agc %u -denoise %u\".",
                   100u, 15u);
    p->agc = 100;
    p->denoise = 15;
  }
  return 0;
}

void release(vek_speexdsp_t *p)
{
  if (p->preprocessor) speex_preprocess_state_destroy(p->preprocessor);
  p->preprocessor = nullptr;
  vek_release(p->frame);
}

int vek_speexdsp_start(wyn_effect_t *effp)
{
  vek_speexdsp_t *p = state(effp);
  double const rate = effp->in_signal.sample_rate;
  double const frames = p->spf ? p->spf : std::trunc(rate / p->fps);
  if (!(frames >= 1)) {
    vek_fail_src(source, "frames_per_second too large for the current sample rate.");
    return WYN_FAILURE;
  }
  // The library takes the rate as an int and fails inside its first run
  // with a rate of 0; it is given only what it can take.
  double const hz = std::floor(rate + 0.5);
  if (!frame_size_fits(frames)) {
    vek_fail_src(source, "frames of %.0f samples are beyond the library: at most %zu, with small prime factors",
                 frames, max_frame_size);
    vek_fail_src(source, "Failed to initialize preprocessor DSP.");
    return WYN_FAILURE;
  }
  if (!(hz >= 1 && hz <= INT_MAX)) {
    vek_fail_src(source, "a sample rate of %g Hz is beyond the library", rate);
    vek_fail_src(source, "Failed to initialize preprocessor DSP.");
    return WYN_FAILURE;
  }
  p->frame_size = size_t(frames);
  p->fill = 0;
  p->out_pos = p->frame_size;
  effp->out_signal.precision_bits = 16;
  p->frame = static_cast<int16_t *>(vek_calloc(p->frame_size, sizeof *p->frame));
  p->preprocessor = speex_preprocess_state_init(int(p->frame_size), int(hz));
  if (!p->preprocessor) {
    vek_fail_src(source, "Failed to initialize preprocessor DSP.");
    release(p);
    return WYN_FAILURE;
  }
  spx_int32_t on = p->agc ? 1 : 0;
  speex_preprocess_ctl(p->preprocessor, SPEEX_PREPROCESS_SET_AGC, &on);
  if (p->agc) {
    float level = float(p->agc * 327.68);
    speex_preprocess_ctl(p->preprocessor, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
  }
  on = p->denoise ? 1 : 0;
  speex_preprocess_ctl(p->preprocessor, SPEEX_PREPROCESS_SET_DENOISE, &on);
  if (p->denoise) {
    spx_int32_t suppress = -spx_int32_t(p->denoise);
    speex_preprocess_ctl(p->preprocessor, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  }
  on = p->dereverb ? 1 : 0;
  speex_preprocess_ctl(p->preprocessor, SPEEX_PREPROCESS_SET_DEREVERB, &on);
  return 0;
}

// Hands out processed samples while there is room; true when the frame is
// all out.
bool hand_out(vek_speexdsp_t *p, wyn_sample_t *obuf, size_t room, size_t *done)
{
  while (p->out_pos < p->frame_size && *done < room)
    obuf[(*done)++] = vek_sample_from_16(p->frame[p->out_pos++]);
  return p->out_pos == p->frame_size;
}

void run_frame(vek_speexdsp_t *p)
{
  speex_preprocess_run(p->preprocessor, p->frame);
  p->fill = 0;
  p->out_pos = 0;
}

int vek_speexdsp_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                      size_t *isamp, size_t *osamp)
{
  vek_speexdsp_t *p = state(effp);
  size_t taken = 0, given = 0;
  while (hand_out(p, obuf, *osamp, &given)) {
    while (p->fill < p->frame_size && taken < *isamp)
      p->frame[p->fill++] = vek_sample_to_16(ibuf[taken++], effp->clip_count);
    if (p->fill < p->frame_size) break;
    run_frame(p);
  }
  *isamp = taken;
  *osamp = given;
  return 0;
}

int vek_speexdsp_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_speexdsp_t *p = state(effp);
  if (p->fill) {
    // The last frame is padded for the library only: just its real samples come out.
    std::fill(p->frame + p->fill, p->frame + p->frame_size, int16_t(0));
    size_t const real = p->fill;
    run_frame(p);
    p->frame_size = real;
  }
  size_t given = 0;
  bool const all_out = hand_out(p, obuf, *osamp, &given);
  *osamp = given;
  return all_out ? WYN_FAILURE : 0;
}

int vek_speexdsp_stop(wyn_effect_t *effp)
{
  release(state(effp));
  return 0;
}

char const *const usage_lines[] = {
    "Uses the Speex DSP library to improve perceived sound quality.",
    "If no options are specified, the -agc and -denoise features are enabled.",
    "Options:",
    "-agc [target_level]    Enable automatic gain control, and optionally specify a",
    "                       target volume level from 1-100 (default is 100).",
    "-denoise [max_dB]      Enable noise reduction, and optionally specify the max",
    "                       attenuation (default is 15).",
    "-dereverb              Enable reverb reduction.",
    "-fps frames_per_second Specify the number of frames per second from 1-100",
    "                       (default is 20).",
    "-spf samples_per_frame Specify the number of samples per frame. Default is to",
    "                       use the -fps setting."};
char *usage_cache;

wyn_effect_handler_t speexdsp_handler = {
    .name = "speexdsp",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_FLAG_9 | WYN_EFFECT_CHANGES_GAIN | WYN_EFFECT_CHANGES_PRECISION,
    .parse_options = vek_speexdsp_parse_options,
    .start = vek_speexdsp_start,
    .flow = vek_speexdsp_flow,
    .drain = vek_speexdsp_drain,
    .stop = vek_speexdsp_stop,
    .release = nullptr,
    .private_size = sizeof(vek_speexdsp_t)
};

} // namespace

// The getter completes the record: the usage text is joined from its lines
// on the first call and cached.
extern "C" wyn_effect_handler_t const *vek_speexdsp_effect_fn(void)
{
  speexdsp_handler.usage_text =
      vek_join_usage_lines(&usage_cache, usage_lines, sizeof usage_lines / sizeof *usage_lines);
  return &speexdsp_handler;
}
