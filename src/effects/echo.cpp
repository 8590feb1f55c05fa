// echo adds up to seven echoes read in parallel from one delay line; echos
// keeps one line per echo, each fed by the input and by what the line before
// it takes in at the same step. Both work at 24-bit scale and play the echo
// tail once the input has ended.
#include "core/wyn_i.h"
#include "effects/effect_sample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int max_delays = 7;
constexpr double max_delay_samples = 2560000;

struct echo_t {
  int counter; // write position in the line
  int delay_count;
  double *delay_buf; // max_samples values
  float in_gain, out_gain;
  float delay[max_delays]; // ms
  float decay[max_delays];
  int64_t samples[max_delays];
  int64_t max_samples;
  int64_t fade_out; // tail samples still to drain
};

struct echos_t {
  int counter[max_delays];
  int delay_count;
  double *delay_buf; // all lines one after another, sum_samples values
  float in_gain, out_gain;
  float delay[max_delays];
  float decay[max_delays];
  int64_t samples[max_delays];
  int64_t pointer[max_delays]; // offset of each line in delay_buf
  int64_t sum_samples;         // also counts the tail down in the drain
};

char const *source_of(char const *name)
{
  return name[4] ? "..\\src\\echos" : "..\\src\\echo";
}

// A value at 24-bit scale to a sample: clipped to the 24-bit range (each
// clip counted), truncated toward zero, low 8 bits zero.
wyn_sample_t to_sample(double v, uint64_t *clips)
{
  int32_t k;
  if (v > 8388607.0) {
    k = 8388607;
    ++*clips;
  } else if (v < -8388608.0) {
    k = -8388608;
    ++*clips;
  } else if (v == v) {
    k = int32_t(v);
  } else {
    k = 0;
  }
  return wyn_sample_t(k * 256);
}

// Options common to both: gains, then delay/decay pairs.
template <class P>
int parse_pairs(wyn_effect_t *effp, P *p, int argc, char *argv[], char const *name)
{
  int const words = argc - 1;
  if (words < 4 || words % 2) return vek_report_usage(effp);
  vek_scan_float(argv[1], &p->in_gain);
  vek_scan_float(argv[2], &p->out_gain);
  int k = 0;
  for (int i = 3; i < argc; i += 2, ++k) {
    if (k == max_delays) {
      vek_fail_src(source_of(name), "%s: to many delays, use less than %i delays", name, max_delays);
      return WYN_FAILURE;
    }
    vek_scan_float(argv[i], &p->delay[k]);
    vek_scan_float(argv[i + 1], &p->decay[k]);
  }
  p->delay_count = k;
  return 0;
}

// The checks and delay conversions common to both starts.
template <class P>
int check_pairs(wyn_effect_t *effp, P *p, char const *name)
{
  double const r = effp->in_signal.sample_rate;
  // Each test is written so that NaN fails it: a NaN gain or decay would
  // make every output sample undefined.
  if (!(p->in_gain >= 0)) {
    vek_fail_src(source_of(name), "%s: gain-in must be positive!", name);
    return WYN_FAILURE;
  }
  if (p->in_gain > 1) {
    vek_fail_src(source_of(name), "%s: gain-in must be less than 1.0!", name);
    return WYN_FAILURE;
  }
  if (!(p->out_gain >= 0)) {
    vek_fail_src(source_of(name), "%s: gain-in must be positive!", name);
    return WYN_FAILURE;
  }
  if (std::isinf(p->out_gain)) {
    vek_fail_src(source_of(name), "%s: gain-out must be a finite number!", name);
    return WYN_FAILURE;
  }
  for (int k = 0; k < p->delay_count; ++k) {
    double const s = double(p->delay[k]) * r / 1000;
    // Compared before the conversion, so no value is out of range for it.
    if (!(s >= 1)) {
      vek_fail_src(source_of(name), "%s: delay must be positive!", name);
      return WYN_FAILURE;
    }
    if (s > max_delay_samples) {
      vek_fail_src(source_of(name), "%s: delay must be less than %g seconds!", name, max_delay_samples / r);
      return WYN_FAILURE;
    }
    p->samples[k] = int64_t(s);
    if (!(p->decay[k] >= 0)) {
      vek_fail_src(source_of(name), "%s: decay must be positive!", name);
      return WYN_FAILURE;
    }
    if (p->decay[k] > 1) {
      vek_fail_src(source_of(name), "%s: decay must be less than 1.0!", name);
      return WYN_FAILURE;
    }
  }
  return 0;
}

template <class P>
void warn_saturation(wyn_effect_t *effp, P const *p, char const *name)
{
  float sum = 1;
  for (int k = 0; k < p->delay_count; ++k) sum += p->decay[k];
  if (sum * p->in_gain > 1 / p->out_gain)
    vek_warn_src(source_of(name), "%s: warning >>> gain-out can cause saturation of output <<<", name);
}

// ------------------------------------------------------------------ echo

int vek_echo_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  return parse_pairs(effp, static_cast<echo_t *>(effp->private_data), argc, argv, "echo");
}

int vek_echo_start(wyn_effect_t *effp)
{
  echo_t *p = static_cast<echo_t *>(effp->private_data);
  p->delay_buf = nullptr;
  if (check_pairs(effp, p, "echo") != 0) return WYN_FAILURE;
  p->max_samples = 0;
  for (int k = 0; k < p->delay_count; ++k) p->max_samples = std::max(p->max_samples, p->samples[k]);
  p->delay_buf = static_cast<double *>(vek_calloc(size_t(p->max_samples), sizeof(double)));
  warn_saturation(effp, p, "echo");
  p->counter = 0;
  p->fade_out = p->max_samples;
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

// The sum of the echoes due at the current position.
double echo_taps(echo_t const *p)
{
  double v = 0;
  for (int k = 0; k < p->delay_count; ++k)
    v += p->delay_buf[(p->counter + p->max_samples - p->samples[k]) % p->max_samples] *
         p->decay[k];
  return v;
}

int vek_echo_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  echo_t *p = static_cast<echo_t *>(effp->private_data);
  size_t const n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    double const x = ibuf[i] / 256.0;
    double const v = x * p->in_gain + echo_taps(p);
    obuf[i] = to_sample(v * p->out_gain, &effp->clip_count);
    p->delay_buf[p->counter] = x;
    p->counter = int((p->counter + 1) % p->max_samples);
  }
  *isamp = *osamp = n;
  return 0;
}

int vek_echo_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  echo_t *p = static_cast<echo_t *>(effp->private_data);
  size_t done = 0;
  while (done < *osamp && p->fade_out > 0) {
    obuf[done++] = to_sample(echo_taps(p) * p->out_gain, &effp->clip_count);
    p->delay_buf[p->counter] = 0;
    p->counter = int((p->counter + 1) % p->max_samples);
    --p->fade_out;
  }
  *osamp = done;
  return p->fade_out == 0 ? WYN_FAILURE : 0;
}

int vek_echo_stop(wyn_effect_t *effp)
{
  echo_t *p = static_cast<echo_t *>(effp->private_data);
  if (p->delay_buf) vek_realloc(p->delay_buf, 0);
  p->delay_buf = nullptr;
  return 0;
}

// ------------------------------------------------------------------ echos

int vek_echos_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  echos_t *p = static_cast<echos_t *>(effp->private_data);
  int rc = parse_pairs(effp, p, argc, argv, "echos");
  p->sum_samples = 0;
  return rc;
}

int vek_echos_start(wyn_effect_t *effp)
{
  echos_t *p = static_cast<echos_t *>(effp->private_data);
  p->delay_buf = nullptr;
  if (check_pairs(effp, p, "echos") != 0) return WYN_FAILURE;
  p->sum_samples = 0;
  for (int k = 0; k < p->delay_count; ++k) {
    p->counter[k] = 0;
    p->pointer[k] = p->sum_samples;
    p->sum_samples += p->samples[k];
  }
  p->delay_buf = static_cast<double *>(vek_calloc(size_t(p->sum_samples), sizeof(double)));
  warn_saturation(effp, p, "echos");
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

double &slot(echos_t *p, int k) { return p->delay_buf[p->pointer[k] + p->counter[k]]; }

// One step of the lines: line 0 takes x, and each later line x plus the
// value just written into the line before it at this step (not the value
// that line gave out), so line k holds (k + 1) x and every echo sits at its
// own delay. Stored scripts rely on these levels. Then every line advances.
void echos_feed(echos_t *p, double x)
{
  slot(p, 0) = x;
  for (int k = 1; k < p->delay_count; ++k) slot(p, k) = x + slot(p, k - 1);
  for (int k = 0; k < p->delay_count; ++k)
    p->counter[k] = int((p->counter[k] + 1) % p->samples[k]);
}

double echos_taps(echos_t *p)
{
  double v = 0;
  for (int k = 0; k < p->delay_count; ++k) v += p->decay[k] * slot(p, k);
  return v;
}

int vek_echos_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  echos_t *p = static_cast<echos_t *>(effp->private_data);
  size_t const n = std::min(*isamp, *osamp);
  for (size_t i = 0; i < n; ++i) {
    double const x = ibuf[i] / 256.0;
    double const v = x * p->in_gain + echos_taps(p);
    obuf[i] = to_sample(v * p->out_gain, &effp->clip_count);
    echos_feed(p, x);
  }
  *isamp = *osamp = n;
  return 0;
}

int vek_echos_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  echos_t *p = static_cast<echos_t *>(effp->private_data);
  size_t done = 0;
  while (done < *osamp && p->sum_samples > 0) {
    obuf[done++] = to_sample(echos_taps(p) * p->out_gain, &effp->clip_count);
    echos_feed(p, 0);
    --p->sum_samples;
  }
  *osamp = done;
  return p->sum_samples == 0 ? WYN_FAILURE : 0;
}

int vek_echos_stop(wyn_effect_t *effp)
{
  echos_t *p = static_cast<echos_t *>(effp->private_data);
  if (p->delay_buf) vek_realloc(p->delay_buf, 0);
  p->delay_buf = nullptr;
  return 0;
}

char const usage[] = "gain-in gain-out delay decay [ delay decay ... ]";

wyn_effect_handler_t const echo_handler = {
    "echo", usage, WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_CHANGES_GAIN, vek_echo_parse_options,
    vek_echo_start, vek_echo_flow, vek_echo_drain, vek_echo_stop, nullptr, sizeof(echo_t)};

wyn_effect_handler_t const echos_handler = {
    "echos", usage, WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_CHANGES_GAIN, vek_echos_parse_options,
    vek_echos_start, vek_echos_flow, vek_echos_drain, vek_echos_stop, nullptr, sizeof(echos_t)};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_echo_effect_fn(void) { return &echo_handler; }
wyn_effect_handler_t const *vek_echos_effect_fn(void) { return &echos_handler; }
}
