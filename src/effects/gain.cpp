// gain (a fixed gain, or a first pass over the whole input kept in a
// temporary file to normalise, equalise, balance or reclaim headroom), norm
// (gain -n) and vol (amplitude, power or dB with an optional peak limiter).
#include "base/sample_block.h"
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char const vol_source[] = "..\\src\\vol.c";

struct vek_gain_t {
  int equalise_peaks, balance_rms, balance_rms_no_clip, use_limiter, reclaim_headroom,
      reserve_headroom, normalise;
  int two_pass;
  double fixed_gain; // linear; published as the output multiplier with -h
  double multiplier; // the second pass's factor, once multiplier_ready
  int multiplier_ready;
  double reclaim_factor;
  double sum_squares;
  double limiter_coef;
  uint64_t sample_count;
  int32_t peak_min, peak_max;
  FILE *temp_file;
};

struct vek_vol_t {
  double gain;
  int use_limiter;
  double limit_threshold;
  double limiter_gain;
  uint64_t limited_count, total_count;
};

vek_enum_item_t const vek_vol_types[] = {{"amplitude", 0}, {"dB", 1}, {"power", 2}, {nullptr, 0}};

vek_gain_t *gain_state(wyn_effect_t *effp) { return static_cast<vek_gain_t *>(effp->private_data); }

// One sample times factor, through the limiter (no clip counting) or the
// clipped rounding.
wyn_sample_t apply_gain(vek_gain_t const *p, wyn_sample_t x, double factor, uint64_t *clips)
{
  double y = x * factor;
  if (!p->use_limiter) return vek_to_sample<vek_effect_rule>(y, clips);
  // The limiter adds its own half: truncation then rounds.
  if (y < 0) return vek_to_sample<vek_saturate_rule>(1 / (1 / y - p->limiter_coef) - 0.5);
  if (y > 0) return vek_to_sample<vek_saturate_rule>(1 / (1 / y + p->limiter_coef) + 0.5);
  return 0;
}

// n samples times factor; in and out may be the same block. Without the
// limiter this is the block form of the clipped rounding.
void apply_gain_block(vek_gain_t const *p, wyn_sample_t const *in, wyn_sample_t *out, size_t n,
                      double factor, uint64_t *clips)
{
  if (!p->use_limiter) {
    vek_scale_to_samples<vek_effect_rule>(in, out, n, factor, 0.0, clips);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = apply_gain(p, in[i], factor, clips);
}

int vek_gain_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_gain_t *p = gain_state(effp);
  *p = vek_gain_t{};
  int i = 1;
  for (; i < argc; ++i) {
    char const *w = argv[i];
    if (w[0] != '-' || !w[1] || std::isdigit(static_cast<unsigned char>(w[1])) || w[1] == '.')
      break;
    for (char const *c = w + 1; *c; ++c) {
      switch (*c) {
      case 'e': p->equalise_peaks = p->two_pass = 1; break;
      case 'B': p->balance_rms = p->two_pass = 1; break;
      case 'b': p->balance_rms_no_clip = p->two_pass = 1; break;
      case 'r': p->reclaim_headroom = p->two_pass = 1; break;
      case 'n': p->normalise = p->two_pass = 1; break;
      case 'l': p->use_limiter = 1; break;
      case 'h': p->reserve_headroom = 1; break;
      default:
        vek_effect_fail(effp, "invalid option `-%c'", *c);
        return vek_report_usage(effp);
      }
    }
  }
  if (p->equalise_peaks + p->balance_rms + p->balance_rms_no_clip + p->reclaim_headroom > 1) {
    vek_effect_fail(effp, "only one of -e, -B, -b, -r may be given");
    return WYN_FAILURE;
  }
  if (p->normalise && p->reclaim_headroom) {
    vek_effect_fail(effp, "only one of -n, -r may be given");
    return WYN_FAILURE;
  }
  if (p->use_limiter && p->reserve_headroom) {
    vek_effect_fail(effp, "only one of -l, -h may be given");
    return WYN_FAILURE;
  }
  double db = 0;
  if (i < argc) {
    char *end = nullptr;
    vek_strtod(argv[i], &end);
    if (end != argv[i]) {
      // The factor and the multipliers of the first pass stay finite and
      // above 0: a factor of 0 would leave nothing to normalise.
      if (!vek_effect_number_option(effp, effp->handler.name, argv[i], "fixed_gain",
                                    -vek_effect_max_gain_dB, vek_effect_max_gain_dB, &db))
        return WYN_FAILURE;
      ++i;
    }
  }
  p->fixed_gain = std::exp(db * M_LN10 * 0.05);
  if (i < argc) return vek_report_usage(effp);
  return 0;
}

int vek_norm_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  char n_flag[] = "-n";
  char *words[] = {argv[0], n_flag, argc == 2 ? argv[1] : nullptr, nullptr};
  if (argc > 2) return vek_report_usage(effp);
  return vek_gain_parse_options(effp, argc + 1, words);
}

int vek_gain_start(wyn_effect_t *effp)
{
  vek_gain_t *p = gain_state(effp);
  if (effp->flow_index == 0) {
    if (p->reclaim_headroom) {
      double const *m = effp->in_signal.gain_multiplier;
      if (!m || !(*m < 1)) {
        vek_effect_fail(effp, "can't reclaim headroom");
        return WYN_FAILURE;
      }
      p->reclaim_factor = 1 / *m;
    }
    effp->out_signal.gain_multiplier = p->reserve_headroom ? &p->fixed_gain : nullptr;
    if (!p->equalise_peaks && !p->balance_rms && !p->balance_rms_no_clip) effp->flow_count = 1;
  }
  p->multiplier = 0;
  p->multiplier_ready = 0;
  p->peak_max = 1;
  p->peak_min = -1;
  p->sum_squares = 0;
  p->sample_count = 0;
  if (p->two_pass) {
    p->temp_file = vek_make_temp_file();
    if (!p->temp_file) {
      vek_effect_fail(effp, "can't create temporary file: %s", std::strerror(errno));
      return WYN_FAILURE;
    }
  }
  if (p->use_limiter)
    p->limiter_coef = (1 - 1 / p->fixed_gain) / 2147483647;
  else if (p->fixed_gain == std::floor(p->fixed_gain) && !p->two_pass)
    effp->out_signal.precision_bits = effp->in_signal.precision_bits;
  return 0;
}

int vek_gain_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  vek_gain_t *p = gain_state(effp);
  if (p->two_pass) {
    size_t const n = *isamp;
    *osamp = 0;
    if (std::fwrite(ibuf, sizeof(wyn_sample_t), n, p->temp_file) != n) {
      vek_effect_fail(effp, "error writing temporary file: %s", std::strerror(errno));
      return WYN_FAILURE;
    }
    bool const sums = p->balance_rms || p->balance_rms_no_clip;
    bool const peaks = !p->balance_rms || p->normalise || p->balance_rms_no_clip;
    for (size_t i = 0; i < n; ++i) {
      wyn_sample_t const s = ibuf[i];
      if (sums) {
        double const d = vek_sample_to_double(s);
        p->sum_squares += d * d;
        ++p->sample_count;
      }
      if (peaks) {
        p->peak_max = std::max(p->peak_max, s);
        p->peak_min = std::min(p->peak_min, s);
      }
    }
    return 0;
  }
  size_t const n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  // Copy 0's gain, read at every call: later effects may scale it.
  double const factor = gain_state(effp - effp->flow_index)->fixed_gain;
  apply_gain_block(p, ibuf, obuf, n, factor, &effp->clip_count);
  return 0;
}

double rms_of(vek_gain_t const *p)
{
  return p->sample_count ? std::sqrt(p->sum_squares / double(p->sample_count)) : 0;
}

double peak_of(vek_gain_t const *p)
{
  return std::max(p->peak_max / 2147483647.0, p->peak_min * (-1.0 / 2147483648.0));
}

// Computes the second pass's multipliers from the first pass's measures; the
// copies of one effect are contiguous, flow 0 first.
void vek_gain_compute_multipliers(wyn_effect_t *effp)
{
  wyn_effect_t *flows = effp - effp->flow_index;
  size_t const count = flows[0].flow_count;
  vek_gain_t *p = gain_state(effp);
  if (p->balance_rms || p->balance_rms_no_clip) {
    double largest_rms = 0, largest_peak = 0;
    for (size_t f = 0; f < count; ++f) {
      largest_rms = std::max(largest_rms, rms_of(gain_state(&flows[f])));
      std::rewind(gain_state(&flows[f])->temp_file);
    }
    for (size_t f = 0; f < count; ++f) {
      vek_gain_t *q = gain_state(&flows[f]);
      double const r = rms_of(q);
      double const factor = r != 0 ? largest_rms / r : 1;
      q->multiplier = factor * q->fixed_gain;
      q->multiplier_ready = 1;
      largest_peak = std::max(largest_peak, factor * peak_of(q));
    }
    if (p->normalise || (p->balance_rms_no_clip && largest_peak > 1))
      for (size_t f = 0; f < count; ++f) gain_state(&flows[f])->multiplier /= largest_peak;
  } else if (!p->equalise_peaks || p->normalise) {
    double m = std::min(-2147483648.0 / p->peak_min, 2147483647.0 / p->peak_max);
    if (p->reclaim_headroom) {
      if (m < p->reclaim_factor)
        vek_effect_report(effp, "%.3gdB not reclaimed", 20 * std::log10(p->reclaim_factor / m));
      else
        m = p->reclaim_factor;
    }
    p->multiplier = p->fixed_gain * m;
    p->multiplier_ready = 1;
    std::rewind(p->temp_file);
  } else {
    double largest = 0;
    for (size_t f = 0; f < count; ++f) largest = std::max(largest, peak_of(gain_state(&flows[f])));
    for (size_t f = 0; f < count; ++f) {
      vek_gain_t *q = gain_state(&flows[f]);
      q->multiplier = q->fixed_gain / peak_of(q) * largest;
      q->multiplier_ready = 1;
      std::rewind(q->temp_file);
    }
  }
}

int vek_gain_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_gain_t *p = gain_state(effp);
  // Whole frames when one flow carries every channel; a per-channel copy
  // has frames of one sample, and rounding its room by the channel count
  // could turn a room of one into an early end.
  if (effp->flow_count == 1) *osamp -= *osamp % effp->in_signal.channels;
  if (!p->two_pass) {
    *osamp = 0;
    return 0;
  }
  // A flag, not a multiplier of 0: computing again would rewind the files
  // and replay the input for ever.
  if (!p->multiplier_ready) vek_gain_compute_multipliers(effp);
  int result = 0;
  size_t const n = std::fread(obuf, sizeof(wyn_sample_t), *osamp, p->temp_file);
  if (n != *osamp && !std::feof(p->temp_file)) {
    vek_effect_fail(effp, "error reading temporary file: %s", std::strerror(errno));
    // An error code, not WYN_FAILURE: that would pass for the end of the
    // audio and the run would look successful.
    result = errno > 0 ? errno : EIO;
  }
  *osamp = n;
  apply_gain_block(p, obuf, obuf, n, p->multiplier, &effp->clip_count);
  return result;
}

int vek_gain_stop(wyn_effect_t *effp)
{
  vek_gain_t *p = gain_state(effp);
  if (p->two_pass && p->temp_file) std::fclose(p->temp_file);
  p->temp_file = nullptr;
  return 0;
}

char const *const gain_usage_lines[] = {
    "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]",
    "-e\t Equalise channels: peak to that with max peak;",
    "-B\t Balance channels: rms to that with max rms; no clip protection",
    "-b\t Balance channels: rms to that with max rms; clip protection",
    "\t   Note -Bn = -bn",
    "-r\t Reclaim headroom (as much as possible without clipping); see -h",
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0",
    "-l\t Use simple limiter",
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if",
    "\t   present, is subject to reclaim by a subsequent gain -r",
    "gain-dB\t Apply gain in dB",
};

char *gain_usage_cache;

wyn_effect_handler_t gain_handler = {
    .name = "gain",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_gain_parse_options,
    .start = vek_gain_start,
    .flow = vek_gain_flow,
    .drain = vek_gain_drain,
    .stop = vek_gain_stop,
    .release = nullptr,
    .private_size = sizeof(vek_gain_t)
};

wyn_effect_handler_t norm_handler;

// vol ---------------------------------------------------------------------

vek_vol_t *vol_state(wyn_effect_t *effp) { return static_cast<vek_vol_t *>(effp->private_data); }

void skip_blanks(char const *&s)
{
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
}

int vek_vol_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_vol_t *p = vol_state(effp);
  p->gain = 1;
  p->use_limiter = 0;
  if (argc < 2) return vek_report_usage(effp);

  // argv[1] as "%lf %10s %c": a number, optionally a word of at most ten
  // characters, and nothing more.
  char const *text = argv[1];
  char *end = nullptr;
  double gain = vek_strtod(text, &end);
  if (end == text) return vek_report_usage(effp);
  char const *s = end;
  skip_blanks(s);
  char word[11] = {0};
  size_t len = 0;
  while (*s && !std::isspace(static_cast<unsigned char>(*s)) && len < 10) word[len++] = *s++;
  skip_blanks(s);
  if (*s) return vek_report_usage(effp);

  char const *type = nullptr, *limiter = nullptr;
  if (len == 0) {
    if (argc > 2) {
      type = argv[2];
      limiter = argc > 3 ? argv[3] : nullptr;
    }
  } else {
    type = word;
    limiter = argc > 2 ? argv[2] : nullptr;
  }
  if (type) {
    vek_enum_item_t const *t = vek_find_enum_text(type, vek_vol_types, 0);
    if (!t) return vek_report_usage(effp);
    if (t->value == 1)
      gain = std::exp(gain * M_LN10 * 0.05);
    else if (t->value == 2)
      gain = gain > 0 ? std::sqrt(gain) : -std::sqrt(-gain);
  }
  // A gain that is not a finite number ("nan", "inf", or dB beyond range)
  // would make every output sample undefined.
  if (!std::isfinite(gain)) return vek_report_usage(effp);
  p->gain = gain;
  if (limiter) {
    if (std::fabs(gain) < 1) return vek_report_usage(effp);
    char *lend = nullptr;
    double const lg = vek_strtod(limiter, &lend);
    char const *rest = lend;
    if (lend == limiter) return vek_report_usage(effp);
    skip_blanks(rest);
    if (*rest || !(lg > 0 && lg < 1)) return vek_report_usage(effp);
    p->use_limiter = 1;
    p->limiter_gain = lg;
    p->limit_threshold = (1 - lg) * 2147483647.0 / (std::fabs(gain) - lg);
  }
  vek_debug_src(vol_source, "mult=%g limit=%g", p->gain, p->limiter_gain);
  return 0;
}

int vek_vol_start(wyn_effect_t *effp)
{
  vek_vol_t *p = vol_state(effp);
  if (p->gain == 1) return WYN_EFFECT_NO_OP;
  p->limited_count = p->total_count = 0;
  return 0;
}

int vek_vol_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                 size_t *isamp, size_t *osamp)
{
  vek_vol_t *p = vol_state(effp);
  size_t const n = std::min(*isamp, *osamp);
  *isamp = *osamp = n;
  if (p->use_limiter) p->total_count += n;
  if (!p->use_limiter) {
    // x |gain| negated when the gain is negative is x gain: negation is exact.
    vek_scale_to_samples<vek_effect_truncate_rule>(ibuf, obuf, n, p->gain, 0.0, &effp->clip_count);
    return 0;
  }
  // The limiter works on |gain| x, which the threshold is computed for; the
  // sign of the gain is applied afterwards, to limited and unlimited values
  // alike (negating is exact, so x gain is unchanged).
  double const magnitude = std::fabs(p->gain);
  double const sign = p->gain < 0 ? -1 : 1;
  for (size_t i = 0; i < n; ++i) {
    double const x = ibuf[i];
    double y;
    if (p->use_limiter && x > p->limit_threshold) {
      y = 2147483647.0 - (2147483647.0 - x) * p->limiter_gain;
      ++p->limited_count;
    } else if (p->use_limiter && x < -p->limit_threshold) {
      y = std::max(-(2147483647.0 - (x + 2147483647.0) * p->limiter_gain), -2147483648.0);
      ++p->limited_count;
    } else {
      y = x * magnitude;
    }
    obuf[i] = vek_to_sample<vek_effect_truncate_rule>(y * sign, &effp->clip_count);
  }
  return 0;
}

int vek_vol_stop(wyn_effect_t *effp)
{
  vek_vol_t *p = vol_state(effp);
  if (p->limited_count)
    vek_warn_src(vol_source, "limited %" PRIu64 " values (%d percent).", p->limited_count,
                 int(100 * p->limited_count / p->total_count));
  return 0;
}

constexpr wyn_effect_handler_t vol_handler = {
    .name = "vol",
    .usage_text = "GAIN [TYPE [LIMITERGAIN]]\n\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n"
        "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n"
        "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n"
        "\tis only used on peaks (to prevent clipping); default is no limiter.",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_vol_parse_options,
    .start = vek_vol_start,
    .flow = vek_vol_flow,
    .drain = nullptr,
    .stop = vek_vol_stop,
    .release = nullptr,
    .private_size = sizeof(vek_vol_t)
};

} // namespace

extern "C" {

// Both getters complete a record: each sets gain's usage text (joined on the
// first call and cached); norm's copies the gain record on every call and
// replaces name, usage text and option parser.
wyn_effect_handler_t const *vek_gain_effect_fn(void)
{
  gain_handler.usage_text = vek_join_usage_lines(
      &gain_usage_cache, gain_usage_lines, sizeof gain_usage_lines / sizeof *gain_usage_lines);
  return &gain_handler;
}

wyn_effect_handler_t const *vek_norm_effect_fn(void)
{
  norm_handler = *vek_gain_effect_fn();
  norm_handler.name = "norm";
  norm_handler.usage_text = "[level]";
  norm_handler.parse_options = vek_norm_parse_options;
  return &norm_handler;
}

wyn_effect_handler_t const *vek_vol_effect_fn(void) { return &vol_handler; }

} // extern "C"
