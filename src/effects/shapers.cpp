// Four sample-by-sample effects: earwax (a crossfeed filter for headphone
// listening of CD audio), dcshift (a DC offset with an optional peak
// limiter), contrast (a sine waveshaper) and overdrive (soft clipping with a
// DC-blocking high-pass).
#include "base/sample_block.h"
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace {

char const earwax_source[] = "..\\src\\earwax";
char const dcshift_source[] = "..\\src\\dcshift";
char const contrast_source[] = "..\\src\\contrast";
char const overdrive_source[] = "..\\src\\overdrive";

// The largest sample as a double (full scale is vek_full_scale, one above).
constexpr double sample_top = 2147483647.0;

template <class T>
T *state(wyn_effect_t *effp)
{
  return static_cast<T *>(effp->private_data);
}

// ------------------------------------------------------------------ earwax

constexpr int earwax_taps = 64;
int const earwax_tap[earwax_taps] = {
    4,   -6,  4,  -11, -1,  -5, 3,  3,  -2, 5,   -5,  0,   9,  1,  6,   3,
    -4,  -1,  -5, -3,  -2,  -5, -7, 1,  6,  -7,  30,  -29, 12, -3, -11, 4,
    -3,  7,   -20, 23, 2,   0,  1,  -6, -14, -5, 15,  -18, 6,  7,  15,  -10,
    -14, 22,  -7, -2,  -4,  9,  6,  -12, 6,  -6, 0,   -11, 0,  -5, 4,   0};

struct earwax_t {
  int32_t z[earwax_taps]; // z[0] newest; both channels share the line
};

int vek_earwax_start(wyn_effect_t *effp)
{
  if (effp->in_signal.channels != 2 || effp->in_signal.sample_rate != 44100) {
    vek_fail_src(earwax_source, "works only with stereo audio sampled at 44100Hz (i.e. CDDA)");
    return WYN_FAILURE;
  }
  std::memset(state<earwax_t>(effp)->z, 0, sizeof(earwax_t::z));
  if (effp->in_signal.gain_multiplier) *effp->in_signal.gain_multiplier *= std::pow(10.0, -4.4 / 20);
  return 0;
}

int vek_earwax_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  earwax_t *p = state<earwax_t>(effp);
  size_t const n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    std::memmove(p->z + 1, p->z, (earwax_taps - 1) * sizeof(int32_t));
    p->z[0] = ibuf[i] / 64;
    // |tap| <= 30 and |z| <= 2^25, so each product fits 32 bits.
    double y = 0;
    for (int k = 0; k < earwax_taps; ++k) y += double(int32_t(earwax_tap[k] * p->z[k]));
    obuf[i] = vek_to_sample<vek_effect_rule>(y, &effp->clip_count);
  }
  *isamp = *osamp = n;
  return 0;
}

// ------------------------------------------------------------------ dcshift

struct dcshift_t {
  double shift; // fraction of full scale
  int use_limiter;
  double limiter_threshold; // sample units
  double limiter_gain;
  uint64_t limited;
  uint64_t total;
};

int vek_dcshift_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  dcshift_t *p = state<dcshift_t>(effp);
  p->shift = 1;
  p->use_limiter = 0;
  if (argc < 2 || !vek_scan_double(argv[1], &p->shift)) return vek_report_usage(effp);
  // A shift of 2 moves full scale to full scale the other way: nothing
  // beyond it changes the output.
  if (!vek_effect_range_option(effp, dcshift_source, p->shift, "shift", -2, 2)) return WYN_FAILURE;
  if (argc > 2) {
    if (!vek_scan_double(argv[2], &p->limiter_gain)) return vek_report_usage(effp);
    // 0 and 1 themselves are refused too: the limiter needs a slope
    // strictly between them.
    double const lg = p->limiter_gain;
    if (!vek_effect_range_option(effp, dcshift_source, lg > 0 && lg < 1 ? lg : NAN,
                                 "limiter_gain", 0, 1))
      return WYN_FAILURE;
    p->use_limiter = 1;
    // Where x + shift F, of slope 1, meets the line of slope limiter_gain
    // that ends at full scale: the limited output is continuous, rises with
    // x and reaches exactly full scale.
    p->limiter_threshold = sample_top * (1 - std::fabs(p->shift) - lg) / (1 - lg);
  }
  return 0;
}

int vek_dcshift_start(wyn_effect_t *effp)
{
  dcshift_t *p = state<dcshift_t>(effp);
  if (p->shift == 0) return WYN_EFFECT_NO_OP;
  p->limited = p->total = 0;
  return 0;
}

int vek_dcshift_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  dcshift_t *p = state<dcshift_t>(effp);
  size_t const n = std::min(*isamp, *osamp);
  if (!p->use_limiter) {
    // x 1 + shift is x + shift exactly.
    vek_scale_to_samples<vek_effect_rule>(ibuf, obuf, n, 1.0, p->shift * vek_full_scale,
                                          &effp->clip_count);
  } else {
    p->total += n;
    double const t = p->limiter_threshold, f = sample_top;
    for (size_t i = 0; i < n; ++i) {
      double const x = ibuf[i];
      double y;
      // Beyond the threshold on the side the shift moves toward, the rest
      // of the way to full scale is scaled by limiter_gain. This is
      // T + shift F + (x - T) limiter_gain, written so that full scale maps
      // to full scale exactly whatever the intermediate precision.
      if (x > t && p->shift > 0) {
        y = f - (f - x) * p->limiter_gain;
        ++p->limited;
      } else if (x < -t && p->shift < 0) {
        y = (f + x) * p->limiter_gain - f;
        ++p->limited;
      } else {
        y = x + p->shift * f;
      }
      obuf[i] = vek_to_sample<vek_effect_truncate_rule>(y, &effp->clip_count);
    }
  }
  *isamp = *osamp = n;
  return 0;
}

int vek_dcshift_stop(wyn_effect_t *effp)
{
  dcshift_t *p = state<dcshift_t>(effp);
  if (p->limited)
    vek_warn_src(dcshift_source, "DCSHIFT limited %" PRIu64 " values (%d percent).", p->limited,
                 int(double(p->limited) * 100 / double(p->total)));
  return 0;
}

// ------------------------------------------------------------------ contrast

struct contrast_t {
  double contrast;
};

int vek_contrast_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  contrast_t *p = state<contrast_t>(effp);
  p->contrast = 75;
  int w = 1;
  if (w < argc) {
    int r = vek_range_word(contrast_source, argv[w], "contrast", 0, 100, &p->contrast);
    if (r < 0) return vek_report_usage(effp);
    w += r;
  }
  if (w < argc) return vek_report_usage(effp);
  p->contrast /= 750;
  return 0;
}

int vek_contrast_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                      size_t *isamp, size_t *osamp)
{
  contrast_t *p = state<contrast_t>(effp);
  size_t const n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    double const b = ibuf[i] * (M_PI / 2) / vek_full_scale;
    obuf[i] = vek_to_sample<vek_saturate_rule>(std::sin(b + p->contrast * std::sin(4 * b)) * sample_top);
  }
  *isamp = *osamp = n;
  return 0;
}

// ------------------------------------------------------------------ overdrive

struct overdrive_t {
  double gain;   // linear, after parsing
  double colour; // fraction, after parsing
  double last_in, last_out;
};

int vek_overdrive_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  overdrive_t *p = state<overdrive_t>(effp);
  p->gain = p->colour = 20;
  char const *const names[2] = {"gain", "colour"};
  double *const values[2] = {&p->gain, &p->colour};
  int w = 1;
  for (int k = 0; k < 2 && w < argc; ++k, ++w) {
    int r = vek_range_word(overdrive_source, argv[w], names[k], 0, 100, values[k]);
    if (r <= 0) return vek_report_usage(effp);
  }
  if (w < argc) return vek_report_usage(effp);
  p->gain = std::exp(p->gain * M_LN10 * 0.05);
  p->colour /= 200;
  return 0;
}

int vek_overdrive_start(wyn_effect_t *effp)
{
  overdrive_t *p = state<overdrive_t>(effp);
  return p->gain == 1 ? WYN_EFFECT_NO_OP : 0;
}

int vek_overdrive_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                       size_t *isamp, size_t *osamp)
{
  overdrive_t *p = state<overdrive_t>(effp);
  size_t const n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    double const x = ibuf[i] / vek_full_scale;
    double v = x * p->gain + p->colour;
    v = v < -1 ? -2.0 / 3 : v > 1 ? 2.0 / 3 : v - v * v * v / 3;
    double const o = v - p->last_in + 0.995 * p->last_out;
    p->last_in = v;
    p->last_out = o;
    obuf[i] = vek_to_sample<vek_round_saturate_rule>((0.75 * o + 0.5 * x) * vek_full_scale);
  }
  *isamp = *osamp = n;
  return 0;
}

constexpr wyn_effect_handler_t earwax_handler = {
    .name = "earwax",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_MULTI_CHANNEL,
    .parse_options = nullptr,
    .start = vek_earwax_start,
    .flow = vek_earwax_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(earwax_t)
};

constexpr wyn_effect_handler_t dcshift_handler = {
    .name = "dcshift",
    .usage_text = "shift [ limitergain ]\n\tThe peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) "
        "which\n\tis only used on peaks to prevent clipping. (default is no limiter)",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_dcshift_parse_options,
    .start = vek_dcshift_start,
    .flow = vek_dcshift_flow,
    .drain = nullptr,
    .stop = vek_dcshift_stop,
    .release = nullptr,
    .private_size = sizeof(dcshift_t)
};

constexpr wyn_effect_handler_t contrast_handler = {
    .name = "contrast",
    .usage_text = "[enhancement (75)]",
    .flags = 0,
    .parse_options = vek_contrast_parse_options,
    .start = nullptr,
    .flow = vek_contrast_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(contrast_t)
};

constexpr wyn_effect_handler_t overdrive_handler = {
    .name = "overdrive",
    .usage_text = "[gain [colour]]",
    .flags = WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_overdrive_parse_options,
    .start = vek_overdrive_start,
    .flow = vek_overdrive_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(overdrive_t)
};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_earwax_effect_fn(void) { return &earwax_handler; }
wyn_effect_handler_t const *vek_dcshift_effect_fn(void) { return &dcshift_handler; }
wyn_effect_handler_t const *vek_contrast_effect_fn(void) { return &contrast_handler; }
wyn_effect_handler_t const *vek_overdrive_effect_fn(void) { return &overdrive_handler; }
}
