// stat: amplitude and delta statistics of all samples together, printed on
// standard error when the effect is deleted, with a guess at the raw type of
// misread 8-bit data; optionally a sample dump or block power spectra.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "dsp/dsp.h"

#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Audio passes through unchanged while flow gathers running sums, extremes, differences between
// neighbouring samples and a coarse histogram. Start resets these figures, and stop derives the
// averages from them, prints the report and frees the spectrum buffers. With the spectrum option,
// flow also fills a block that carries over between calls and prints it when full; drain pads the
// last one with zeros. Amplitudes are samples divided by a divisor that the options may set, so
// the printed figures depend on it.
struct vek_stat_t {
  double lowest, highest, midpoint;
  double sum_abs, sum, sum_squares;
  double delta_min, delta_max, delta_sum, delta_sum_squares;
  double divisor;
  double previous;
  uint64_t samples_read;
  int volume_mode; // 0 report, 1 volume factor only, 2 hexadecimal dump
  int rms_scale;
  int spectrum;
  uint32_t bins[4]; // samples by their top two bits
  float *block;     // block_size floats
  float *power;     // block_size / 2 + 1 floats
  unsigned block_size;
  unsigned block_fill;
};

vek_stat_t *state(wyn_effect_t *effp) { return static_cast<vek_stat_t *>(effp->private_data); }

// The options -v and -d share one mode, so the later of the two wins.
int vek_stat_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_stat_t *p = state(effp);
  p->divisor = 2147483647;
  p->volume_mode = p->rms_scale = p->spectrum = 0;
  for (int i = 1; i < argc; ++i) {
    char const *w = argv[i];
    if (!std::strcmp(w, "-v")) {
      p->volume_mode = 1;
    } else if (!std::strcmp(w, "-d")) {
      p->volume_mode = 2;
    } else if (!std::strcmp(w, "-s")) {
      char *end = nullptr;
      double const v = i + 1 < argc ? vek_strtod(argv[i + 1], &end) : 0;
      // A divisor of 0, NaN or an infinity would turn every figure into NaN.
      if (i + 1 >= argc || end == argv[i + 1] || !(v != 0) || !std::isfinite(v)) {
        vek_effect_fail(effp, "-s option: invalid argument");
        return WYN_FAILURE;
      }
      p->divisor = v;
      ++i;
    } else if (!std::strcmp(w, "-rms")) {
      p->rms_scale = 1;
    } else if (!std::strcmp(w, "-freq")) {
      p->spectrum = 1;
    } else {
      vek_effect_fail(effp, "Summary effect: unknown option");
      return WYN_FAILURE;
    }
  }
  return 0;
}

int vek_stat_start(wyn_effect_t *effp)
{
  vek_stat_t *p = state(effp);
  if (p->divisor == 0) p->divisor = 2147483647; // options never given
  p->lowest = p->highest = p->midpoint = 0;
  p->sum_abs = p->sum = p->sum_squares = 0;
  p->delta_min = p->delta_max = p->delta_sum = p->delta_sum_squares = 0;
  p->previous = 0;
  p->samples_read = 0;
  std::memset(p->bins, 0, sizeof p->bins);
  // Both buffers are sized from this, and they are allocated only when a spectrum is asked for.
  p->block_size = 4096;
  if (p->spectrum) {
    p->block_fill = 0;
    p->block = static_cast<float *>(vek_calloc(p->block_size, sizeof(float)));
    p->power = static_cast<float *>(vek_calloc(p->block_size / 2 + 1, sizeof(float)));
  }
  return 0;
}

} // namespace

// Entry i belongs to frequency i * rate / n: at 44100 Hz with 4096 samples, entry 100 is at about
// 1076.66 Hz. Rows stop below half the sample rate.
void vek_stat_print_spectrum(unsigned n, double rate, float const *block, float *power)
{
  vek_power_spectrum_floats(int(n), block, power);
  for (unsigned i = 0; i < n / 2; ++i)
    std::fprintf(stderr, "%f  %f\n", double(float(i) * float(rate / n)), double(power[i]));
}

namespace {

int vek_stat_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  vek_stat_t *p = state(effp);
  // Only samples that fit the output are taken and counted, so none enters the figures twice.
  size_t const len = *isamp < *osamp ? *isamp : *osamp;
  *isamp = *osamp = len;
  std::memcpy(obuf, ibuf, len * sizeof *ibuf);
  // The first sample is read next, so an empty call must end here.
  if (len == 0) return 0;
  // Starting from the first sample rather than 0 keeps the maximum of an all-negative input
  // negative. It also makes the first difference 0.
  if (p->samples_read == 0)
    p->previous = p->midpoint = p->highest = p->lowest = ibuf[0] / p->divisor;
  if (p->spectrum) {
    for (size_t i = 0; i < len; ++i) {
      wyn_sample_t const s = ibuf[i];
      // From this value on, adding 64 would overflow. Below it, samples are rounded to multiples
      // of 128, so that 24 significant bits remain and a float holds them exactly: 191 becomes 128
      // and 192 becomes 256.
      if (s < 2147483584) {
        p->block[p->block_fill] = float(std::ldexp(double((s + 64) & ~int32_t(127)), -31));
      } else {
        ++effp->clip_count;
        p->block[p->block_fill] = 1;
      }
      if (++p->block_fill == p->block_size) {
        p->block_fill = 0;
        vek_stat_print_spectrum(p->block_size, effp->in_signal.sample_rate, p->block, p->power);
      }
    }
  }
  unsigned dumped = 0;
  for (size_t i = 0; i < len; ++i) {
    wyn_sample_t const s = ibuf[i];
    // The shift keeps the sign and gives -2 to 1, so bins 0 and 1 take negative samples and bins 2
    // and 3 the others. The outermost levels fall in bins 0 and 3.
    ++p->bins[(s >> 30) + 2];
    if (p->volume_mode == 2) {
      std::fprintf(stderr, "%08" PRIx32 " ", uint32_t(s));
      if (++dumped % 6 == 0) std::fprintf(stderr, "\n");
    }
    double const x = s / p->divisor;
    if (x < p->lowest)
      p->lowest = x;
    else if (x > p->highest)
      p->highest = x;
    p->midpoint = p->lowest / 2 + p->highest / 2;
    p->sum += x;
    p->sum_squares += x * x;
    p->sum_abs += std::fabs(x);
    // The neighbour is the previous sample in the buffer, whichever channel it belongs to.
    double const d = std::fabs(x - p->previous);
    if (d < p->delta_min)
      p->delta_min = d;
    else if (d > p->delta_max)
      p->delta_max = d;
    p->previous = x;
    p->delta_sum += d;
    p->delta_sum_squares += d * d;
  }
  p->samples_read += len;
  return 0;
}

int vek_stat_drain(wyn_effect_t *effp, wyn_sample_t *, size_t *osamp)
{
  vek_stat_t *p = state(effp);
  if (p->spectrum && p->block_fill) {
    for (unsigned i = p->block_fill; i < p->block_size; ++i) p->block[i] = 0;
    // Cleared so that another drain call does not print the block again.
    p->block_fill = 0;
    vek_stat_print_spectrum(p->block_size, effp->in_signal.sample_rate, p->block, p->power);
  }
  *osamp = 0;
  return WYN_FAILURE;
}

// The whole part, with NaN as 0 and saturation (silence gives 0 / 0).
int whole(double v) { return vek_to_sample<vek_saturate_rule>(v); }

// Compares how many samples lie in the outer half of the range with how many lie in the inner
// half. Ordinary sound is mostly near zero, giving a low ratio and no message; 8-bit data read
// with the wrong signedness puts its quiet samples near the extremes and gives a high one.
void type_guess(wyn_effect_t *effp, vek_stat_t const *p)
{
  uint32_t const *b = p->bins;
  wyn_encoding_t const enc = effp->in_encoding ? effp->in_encoding->encoding : WYN_ENCODING_UNKNOWN;
  // Plain ASCII bytes are below 128, which as unsigned 8-bit audio is the negative half.
  if (b[2] == 0 && b[3] == 0) {
    std::fprintf(stderr, "\nProbably text, not sound\n");
    return;
  }
  // If the inner bins are empty, bin 3 is not, as the test above has passed; the ratio is then
  // infinite and takes the first branch.
  float const d = float(b[3] + b[0]) / float(b[2] + b[1]);
  if (d >= 3)
    std::fprintf(stderr, enc == WYN_ENCODING_UNSIGNED_PCM ? "\nTry: -t raw -e signed-integer -b 8 \n"
                                                          : "\nTry: -t raw -e unsigned-integer -b 8 \n");
  else if (d <= 1.0f / 3)
    ;
  else if (d >= 0.5f && d <= 2)
    std::fprintf(stderr, enc == WYN_ENCODING_ULAW ? "\nTry: -t raw -e unsigned-integer -b 8 \n"
                                                  : "\nTry: -t raw -e mu-law -b 8 \n");
  else
    std::fprintf(stderr, "\nCan't guess the type\n");
}

// Nulling the pointers makes a second call harmless, since free accepts null.
int release_blocks(vek_stat_t *p)
{
  std::free(p->block);
  std::free(p->power);
  p->block = p->power = nullptr;
  return 0;
}

// Order matters here: scaling by RMS comes first, as the peak, the factor and all printed figures
// use the scaled values.
int vek_stat_report(wyn_effect_t *effp)
{
  vek_stat_t *p = state(effp);
  double const c = double(p->samples_read);
  double const rate = effp->in_signal.sample_rate;
  double r = 0;
  // Silence has no RMS to scale by: its figures stay as they are.
  if (p->rms_scale && p->sum_squares > 0) {
    r = std::sqrt(p->sum_squares / c);
    for (double *v : {&p->highest, &p->lowest, &p->midpoint, &p->sum_abs, &p->sum, &p->delta_min,
                      &p->delta_max, &p->delta_sum})
      *v /= r;
    // Sums of squares scale with the square of r, unlike the linear figures above.
    p->sum_squares /= r * r;
    p->delta_sum_squares /= r * r;
    // Keeps peak times divisor unchanged, so the volume factor is the same with or without
    // scaling: with peak 0.5 and r 0.25, the peak becomes 2 and the divisor a quarter.
    p->divisor *= r;
  }
  double const peak = std::fmax(p->highest, -p->lowest);
  double const factor = 2147483647 / (peak * p->divisor);
  // Silence has no usable factor, so -v then falls through to the full report.
  if (p->volume_mode == 1 && peak > 0) {
    std::fprintf(stderr, "%.3f\n", factor);
  } else {
    if (p->volume_mode == 2) std::fprintf(stderr, "\n\n");
    std::fprintf(stderr, "Samples read:      %12" PRIu64 "\n", p->samples_read);
    // The count covers all channels: 88200 stereo samples at 44100 Hz last one second.
    std::fprintf(stderr, "Length (seconds):  %12.6f\n", c / rate / effp->in_signal.channels);
    if (p->rms_scale)
      std::fprintf(stderr, "Scaled by rms:     %12.6f\n", r);
    else
      std::fprintf(stderr, "Scaled by:         %12.1f\n", p->divisor);
    // Only the figures that the samples define: none without a sample, no
    // delta averages without two.
    if (c >= 1) {
      std::fprintf(stderr, "Maximum amplitude: %12.6f\n", p->highest);
      std::fprintf(stderr, "Minimum amplitude: %12.6f\n", p->lowest);
      std::fprintf(stderr, "Midline amplitude: %12.6f\n", p->midpoint);
      std::fprintf(stderr, "Mean    norm:      %12.6f\n", p->sum_abs / c);
      std::fprintf(stderr, "Mean    amplitude: %12.6f\n", p->sum / c);
      std::fprintf(stderr, "RMS     amplitude: %12.6f\n", std::sqrt(p->sum_squares / c));
      std::fprintf(stderr, "Maximum delta:     %12.6f\n", p->delta_max);
      std::fprintf(stderr, "Minimum delta:     %12.6f\n", p->delta_min);
    }
    if (c >= 2) {
      // The first sample was compared with itself, so c samples hold c - 1 real differences.
      std::fprintf(stderr, "Mean    delta:     %12.6f\n", p->delta_sum / (c - 1));
      std::fprintf(stderr, "RMS     delta:     %12.6f\n", std::sqrt(p->delta_sum_squares / (c - 1)));
      // For a slow sine, RMS delta over RMS amplitude is about 2 * pi * frequency / rate, and this
      // solves for the frequency. A ratio of 0.1 at 44100 Hz gives about 702.
      std::fprintf(stderr, "Rough   frequency: %12d\n",
                   whole(std::sqrt(p->delta_sum_squares / p->sum_squares) * rate / (2 * M_PI)));
    }
    if (peak > 0) std::fprintf(stderr, "Volume adjustment: %12.3f\n", factor);
    // Without a sample all bins are 0, which the guess would take for text.
    if (c >= 1) type_guess(effp, p);
  }
  return release_blocks(p);
}

// The report hangs on stop, so it comes after drain has printed the last spectrum block.
constexpr wyn_effect_handler_t stat_handler = {
    .name = "stat",
    .usage_text = "[ -s N ] [ -rms ] [-freq] [ -v ] [ -d ]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_stat_parse_options,
    .start = vek_stat_start,
    .flow = vek_stat_flow,
    .drain = vek_stat_drain,
    .stop = vek_stat_report,
    .release = nullptr,
    .private_size = sizeof(vek_stat_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_stat_effect_fn(void) { return &stat_handler; }
