// stats: per-channel level statistics, printed as one table on standard
// error when the effect is deleted. One copy per channel; copy 0 prints the
// table from the states of all copies, which the chain keeps side by side.
#include "base/sample_convert.h"
#include "effects/effect_option.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Measures level, peak runs, windowed power and bit use of audio that passes through unchanged,
// then prints the results as one table. Option parsing fills the scale and window settings, start
// derives the smoothing constants and resets the accumulators, flow updates them sample by sample,
// and drain closes peak runs that are still open. The stop handler does the reporting: copy 0
// walks the neighbouring effect records and merges their states into overall figures, so those
// states must still exist when copy 0 is stopped. Levels stay fractions of full scale until they
// are printed as fractions, integers, hexadecimal or dB.
char const source[] = "..\\src\\stats.c";

struct vek_stats_t {
  int scale_bits; // integer scale of printed levels, 0 = fractions
  int hex_bits;   // the same in hexadecimal, 0 = off
  double time_constant; // seconds
  double scale;
  double previous; // previous sample as a fraction of full scale
  double sum, sum_squares;
  double window_power; // exponentially smoothed x^2
  double window_power_min, window_power_max;
  double level_min, level_max;
  double window_factor;
  // A run is a stretch of consecutive samples equal to the current extreme. The length belongs to
  // the latest run, while the squares add up the squared lengths of runs already closed. Both
  // restart when a new extreme appears.
  double min_run_length, min_run_squares, max_run_length, max_run_squares;
  uint64_t sample_count;
  uint64_t settle_samples; // before the window extremes are tracked
  uint64_t min_hits, max_hits;
  uint32_t bits_used;
};

vek_stats_t *state(wyn_effect_t *effp) { return static_cast<vek_stats_t *>(effp->private_data); }

int vek_stats_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_stats_t *p = state(effp);
  p->time_constant = 0.05;
  p->scale = 1;
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+x:b:w:s:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    double v = 0;
    char const *a = opt.argument;
    switch (c) {
    case 'b':
      if (!vek_effect_number_option(effp, source, a, "p->scale_bits", 2, 32, &v)) return WYN_FAILURE;
      p->scale_bits = int(v);
      break;
    case 'x':
      if (!vek_effect_number_option(effp, source, a, "p->hex_bits", 2, 32, &v)) return WYN_FAILURE;
      p->hex_bits = int(v);
      break;
    case 'w':
      if (!vek_effect_number_option(effp, source, a, "p->time_constant", 0.01, 10, &p->time_constant))
        return WYN_FAILURE;
      break;
    case 's':
      if (!vek_effect_number_option(effp, source, a, "p->scale", -99, 99, &p->scale)) return WYN_FAILURE;
      break;
    default:
      if (!std::strchr("xbws", opt.option)) vek_fail_src(source, "invalid option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
  }
  if (opt.index != argc) return vek_report_usage(effp);
  // Both integer forms take their width from scale_bits, so -x wins over -b in whatever order they
  // are given.
  if (p->hex_bits) p->scale_bits = p->hex_bits;
  return 0;
}

int vek_stats_start(wyn_effect_t *effp)
{
  vek_stats_t *p = state(effp);
  // -w accepts nothing below 0.01, so a zero cannot come from the user.
  if (p->time_constant == 0) { // options never given
    p->time_constant = 0.05;
    p->scale = 1;
  }
  double const rate = effp->in_signal.sample_rate;
  p->previous = p->sum = p->sum_squares = p->window_power = p->window_power_max = 0;
  p->sample_count = 0;
  p->bits_used = 0;
  // These start values lie outside the range of a sample fraction or its square, so the first
  // sample replaces both level extremes and thereby also sets the hit counts and run fields.
  p->window_power_min = 2;
  p->level_min = 2;
  p->level_max = -2;
  // Per-sample decay of the smoothed power. With 0.05 s at 48000 Hz it is exp(-1/2400), about
  // 0.99958.
  p->window_factor = std::exp(-1 / p->time_constant / rate);
  // Five time constants, rounded: 12000 samples for 0.05 s at 48000 Hz. By then the initial zero
  // of window_power weighs only e^-5, under 1 %, and no longer drags the minimum down.
  p->settle_samples = uint64_t(p->time_constant * 5 * rate + 0.5);
  return 0;
}

int vek_stats_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  vek_stats_t *p = state(effp);
  size_t const len = *isamp < *osamp ? *isamp : *osamp;
  std::memcpy(obuf, ibuf, len * sizeof *ibuf);
  for (size_t i = 0; i < len; ++i) {
    wyn_sample_t const s = ibuf[i];
    double const x = vek_sample_to_double(s);
    // A new minimum discards the statistics of the old one. Otherwise a differing sample closes a
    // run that has just ended, and an equal one extends or opens a run. The maximum below works
    // the same way: 0.5, 0.5, 0.2, 0.5 gives 3 hits and squares of 4, and drain adds 1 for the
    // last run.
    if (x < p->level_min) {
      p->level_min = x;
      p->min_hits = 1;
      p->min_run_length = 1;
      p->min_run_squares = 0;
    } else if (x != p->level_min) {
      if (p->previous == p->level_min) p->min_run_squares += p->min_run_length * p->min_run_length;
    } else {
      ++p->min_hits;
      p->min_run_length = p->previous != x ? 1 : p->min_run_length + 1;
    }
    if (x > p->level_max) {
      p->level_max = x;
      p->max_hits = 1;
      p->max_run_length = 1;
      p->max_run_squares = 0;
    } else if (x != p->level_max) {
      if (p->previous == p->level_max) p->max_run_squares += p->max_run_length * p->max_run_length;
    } else {
      ++p->max_hits;
      p->max_run_length = p->previous != x ? 1 : p->max_run_length + 1;
    }
    p->sum += x;
    p->sum_squares += x * x;
    p->window_power = (1 - p->window_factor) * x * x + p->window_factor * p->window_power;
    // sample_count is still the count before this sample, so the first tracked value comes from
    // sample number settle_samples + 1. The report's test for untracked windows relies on this.
    if (p->sample_count >= p->settle_samples) {
      p->window_power_max = std::fmax(p->window_power_max, p->window_power);
      p->window_power_min = std::fmin(p->window_power_min, p->window_power);
    }
    // Must follow both run checks, which compare against the sample before this one.
    p->previous = x;
    p->bits_used |= uint32_t(s);
    ++p->sample_count;
  }
  *isamp = *osamp = len;
  return 0;
}

int vek_stats_drain(wyn_effect_t *effp, wyn_sample_t *, size_t *osamp)
{
  vek_stats_t *p = state(effp);
  // A run still open at the end is closed once, however often drain is called.
  if (p->previous == p->level_min) p->min_run_squares += p->min_run_length * p->min_run_length;
  if (p->previous == p->level_max) p->max_run_squares += p->max_run_length * p->max_run_length;
  // With the lengths at zero, another drain call adds only zero squares.
  p->min_run_length = p->max_run_length = 0;
  *osamp = 0;
  return 0;
}

// For amplitudes: 0.5 gives -6.02 and 0 gives minus infinity. Powers must go through a square root
// first.
double dB(double v) { return 20 * std::log10(v); }

// b counts the bits from the top down to the lowest one ever set; a is b less the unused bits
// below the sign, as found by depth_of.
struct bit_depth {
  unsigned a, b;
};

bit_depth depth_of(uint32_t mask, double min, double max)
{
  // Each trailing zero in the mask takes one bit off, so a lowest set bit of 0x00010000 leaves b =
  // 16. An empty mask stops at 0.
  unsigned b = 32;
  while (b > 0 && !(mask & 1)) mask >>= 1, --b;
  auto const to_sample = [](double v) { return vek_to_sample<vek_round_saturate_rule>(v * vek_full_scale); };
  uint32_t t = uint32_t(to_sample(max));
  // Doubling drops the sign bit and inverting turns the leading ones of a small negative number
  // into zeros, so the loop below can count them. A minimum sample of 0xC0000000 becomes
  // 0x7FFFFFFF and costs one shift, giving a = b - 1.
  if (min < 0) t |= ~(2u * uint32_t(to_sample(min)));
  unsigned a = b;
  while (a > 0 && !(t & 0x80000000u)) t <<= 1, --a;
  return {a, b};
}

void vek_stats_print_value(vek_stats_t const *p, double v)
{
  if (p->scale_bits == 0) {
    // One decimal fewer from a scale of 10 upwards keeps the column at nine characters, sign
    // included.
    std::fprintf(stderr, " %9.*f", std::fabs(p->scale) < 10 ? 6 : 5, p->scale * v);
    return;
  }
  double const S = std::ldexp(1.0, p->scale_bits - 1);
  double const c = std::floor(S * v + 0.5);
  // Positive full scale would round to S, one above the largest signed value. With 16 bits, 1
  // becomes 32768 and is held at 32767, while -1 stays -32768.
  long long const k = (long long)std::fmin(c, S - 1);
  if (!p->hex_bits) {
    std::fprintf(stderr, " %9lli", k);
  } else if (c < 0) {
    // Negative hex is printed as a minus and the magnitude, not as two's complement; the width 9 -
    // n puts the sign directly before the digits.
    char digits[32];
    int const n = std::snprintf(digits, sizeof digits, "%llx", (unsigned long long)-k);
    std::fprintf(stderr, " %*c%s", 9 - n, '-', digits);
  } else {
    std::fprintf(stderr, " %9llx", (unsigned long long)k);
  }
}

int vek_stats_report(wyn_effect_t *effp)
{
  if (effp->flow_index != 0) return 0;
  // A flow_count of 0 is taken as one copy, which also keeps the division by n valid.
  size_t const n = effp->flow_count ? effp->flow_count : 1;
  vek_stats_t const *p0 = state(effp);
  double min = 2, max = -2, trough = 2, peak = 0, dc = 0, sum_squares = 0, mean_peak = 0;
  double min_run_squares = 0, max_run_squares = 0;
  uint64_t count = 0, min_hits = 0, max_hits = 0;
  uint32_t bits = 0;
  for (size_t f = 0; f < n; ++f) {
    vek_stats_t *p = state(effp + f);
    // No window value was tracked: the window extremes are the whole RMS.
    if (p->sample_count <= p->settle_samples && p->sample_count)
      p->window_power_min = p->window_power_max = p->sum_squares / double(p->sample_count);
    min = std::fmin(min, p->level_min);
    max = std::fmax(max, p->level_max);
    trough = std::fmin(trough, p->window_power_min);
    peak = std::fmax(peak, p->window_power_max);
    // The overall offset is the channel sum of largest magnitude with its sign kept, not an
    // average, so opposite offsets do not cancel.
    if (std::fabs(p->sum) > std::fabs(dc)) dc = p->sum;
    sum_squares += p->sum_squares;
    count += p->sample_count;
    min_hits += p->min_hits;
    max_hits += p->max_hits;
    min_run_squares += p->min_run_squares;
    max_run_squares += p->max_run_squares;
    bits |= p->bits_used;
    mean_peak += std::fmax(-p->level_min, p->level_max);
  }
  mean_peak /= double(n);
  // Leaves before the divisions by sample counts, and before the start values of the extremes
  // could be printed as levels.
  if (count == 0) {
    vek_warn_src(source, "no audio");
    return 0;
  }
  // With a single channel the overall column already says everything, so this prints nothing.
  auto per_channel = [&](auto print) {
    if (n > 1)
      for (size_t f = 0; f < n; ++f) print(*state(effp + f));
  };
  auto value = [p0](double v) { vek_stats_print_value(p0, v); };

  if (n == 2) {
    std::fprintf(stderr, "             Overall     Left      Right\n");
  } else if (n > 2) {
    std::fprintf(stderr, "             Overall");
    for (size_t f = 0; f < n; ++f) std::fprintf(stderr, "     Ch%-3i", int(f + 1));
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "DC offset ");
  // dc is still a sum; dividing by copy 0's count assumes that the copies saw equally many
  // samples.
  value(dc / double(p0->sample_count));
  per_channel([&](vek_stats_t const &p) { value(p.sum / double(p.sample_count)); });
  std::fprintf(stderr, "\nMin level ");
  value(min);
  per_channel([&](vek_stats_t const &p) { value(p.level_min); });
  std::fprintf(stderr, "\nMax level ");
  value(max);
  per_channel([&](vek_stats_t const &p) { value(p.level_max); });

  std::fprintf(stderr, "\nPk lev dB %10.2f", dB(std::fmax(-min, max)));
  per_channel([](vek_stats_t const &p) { std::fprintf(stderr, "%10.2f", dB(std::fmax(-p.level_min, p.level_max))); });
  double const rms = std::sqrt(sum_squares / double(count));
  std::fprintf(stderr, "\nRMS lev dB%10.2f", dB(rms));
  per_channel([](vek_stats_t const &p) { std::fprintf(stderr, "%10.2f", dB(std::sqrt(p.sum_squares / double(p.sample_count)))); });
  std::fprintf(stderr, "\nRMS Pk dB %10.2f", dB(std::sqrt(peak)));
  per_channel([](vek_stats_t const &p) { std::fprintf(stderr, "%10.2f", dB(std::sqrt(p.window_power_max))); });
  auto trough_value = [](double t) {
    if (t == 1)
      std::fprintf(stderr, "         -");
    else
      std::fprintf(stderr, "%10.2f", dB(std::sqrt(t)));
  };
  std::fprintf(stderr, "\nRMS Tr dB ");
  trough_value(trough);
  per_channel([&](vek_stats_t const &p) { trough_value(p.window_power_min); });

  // Peak over RMS as a plain ratio, not in dB. Silence would be 0/0 and is shown as 1.
  if (n == 1)
    std::fprintf(stderr, "\nCrest factor %7.2f", sum_squares != 0 ? mean_peak / rms : 1.0);
  else
    std::fprintf(stderr, "\nCrest factor       -");
  per_channel([](vek_stats_t const &p) {
    std::fprintf(stderr, "%10.2f", p.sum_squares != 0 ? std::fmax(-p.level_min, p.level_max) /
                                                            std::sqrt(p.sum_squares / double(p.sample_count))
                                                      : 1.0);
  });
  // Sum of squared run lengths per hit. Isolated peaks give 1, or 0 dB; two runs of three give
  // 18/6 = 3, or 9.54 dB. The last run counts only because drain has closed it.
  std::fprintf(stderr, "\nFlat factor%9.2f",
               dB((max_run_squares + min_run_squares) / double(min_hits + max_hits)));
  per_channel([](vek_stats_t const &p) {
    std::fprintf(stderr, " %9.2f", dB((p.max_run_squares + p.min_run_squares) / double(p.max_hits + p.min_hits)));
  });
  // The overall figure is the mean per channel, unlike the flat factor, which pools the hits.
  std::fprintf(stderr, "\nPk count   %9s", vek_sigfigs3(double(min_hits + max_hits) / double(n)));
  per_channel([](vek_stats_t const &p) { std::fprintf(stderr, " %9s", vek_sigfigs3(double(p.max_hits + p.min_hits))); });
  bit_depth const d = depth_of(bits, min, max);
  std::fprintf(stderr, "\nBit-depth      %2u/%-2u", d.a, d.b);
  per_channel([](vek_stats_t const &p) {
    bit_depth const e = depth_of(p.bits_used, p.level_min, p.level_max);
    std::fprintf(stderr, "     %2u/%-2u", e.a, e.b);
  });
  std::fprintf(stderr, "\nNum samples%9s", vek_sigfigs3(double(p0->sample_count)));
  std::fprintf(stderr, "\nLength s   %9.3f", double(p0->sample_count) / effp->in_signal.sample_rate);
  std::fprintf(stderr, "\nScale max ");
  // Shows what full scale prints as: 32767 with -b 16, 1.000000 by default.
  value(1);
  std::fprintf(stderr, "\nWindow s   %9.3f", p0->time_constant);
  std::fprintf(stderr, "\n");
  return 0;
}

// The report hangs on stop, after flow and drain have completed the state. The precision flag fits
// because flow copies samples bit for bit.
constexpr wyn_effect_handler_t stats_handler = {
    .name = "stats",
    .usage_text = "[-b bits|-x bits|-s scale] [-w window-time]",
    .flags = WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_stats_parse_options,
    .start = vek_stats_start,
    .flow = vek_stats_flow,
    .drain = vek_stats_drain,
    .stop = vek_stats_report,
    .release = nullptr,
    .private_size = sizeof(vek_stats_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_stats_effect_fn(void) { return &stats_handler; }
