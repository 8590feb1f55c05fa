// mcompand: fourth-order crossovers split the audio into bands, each band is
// companded with its own envelopes and transfer function, and the bands are
// added back together.
#include "base/sample_convert.h"
#include "effects/compand_transfer.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

char const source[] = "..\\src\\mcompand";
char const xover_source[] = "..\\src\\mcompand_xover.h";

// A band's gain applied: truncated toward zero, each saturation (and NaN) a clip.
constexpr vek_sample_rule truncate_rule{vek_rounding::truncate, vek_clip_count::beyond_range, true};

// One history entry of a crossover: the input and both unrounded outputs.
struct xover_point_t {
  double in, low, high;
};

struct vek_mcompand_crossover_t {
  xover_point_t *history; // 8 entries per channel: the last four, twice over
  ptrdiff_t position;     // 0 ... 3
  double low[5], high[5]; // numerators b0 ... b4
  double denominator[5];  // a0 ... a4; a0 is 1 and unused
};

struct vek_mcompand_band_t {
  vek_compand_transfer_t transfer;
  size_t pair_count;
  double *attack, *decay; // seconds after parsing, coefficients after start
  double *volume;         // the envelopes, linear levels 0 ... 1
  double delay;           // seconds
  double crossover_hz;    // upper crossover; 0 for the last band
  vek_mcompand_crossover_t crossover;
};

struct vek_mcompand_priv_t {
  size_t band_count;
  wyn_sample_t *work[3];
  size_t work_size;
  size_t delay_size;
  vek_mcompand_band_t *bands;
  char *band_text;
};

vek_mcompand_priv_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_mcompand_priv_t *>(effp->private_data);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits text in place at runs of blanks and tabs; the number of items, or
// more than max when there are too many.
int split_items(char *text, char **items, int max)
{
  int n = 0;
  for (char *c = text; *c;) {
    while (is_blank(*c)) *c++ = '\0';
    if (!*c) break;
    if (n == max) return max + 1;
    items[n++] = c;
    while (*c && !is_blank(*c)) ++c;
  }
  return n;
}

// One number of a band's words, finite; false after the message.
bool band_number(char const *text, char const *syntax_message, double *value)
{
  if (vek_compand_read_number(text, value) && std::isfinite(*value)) return true;
  vek_fail_src(source, "%s", syntax_message);
  return false;
}

int vek_mcompand_parse_band(vek_mcompand_band_t *band, int word_count, char **words)
{
  char const odd[] = "compander: Odd number of attack & decay rate parameters";
  char const *times = words[0];
  size_t commas = 0;
  for (char const *c = times; *c; ++c) commas += *c == ',';
  if (commas % 2 == 0) {
    vek_fail_src(source, "%s", odd);
    return WYN_FAILURE;
  }
  band->pair_count = commas / 2 + 1;
  band->attack = static_cast<double *>(vek_calloc(band->pair_count, sizeof(double)));
  band->decay = static_cast<double *>(vek_calloc(band->pair_count, sizeof(double)));
  band->volume = static_cast<double *>(vek_calloc(band->pair_count, sizeof(double)));

  // Every item is a time: attack, decay, attack, decay ... (commas + 1 of them).
  char const *item = times;
  for (size_t k = 0; k < 2 * band->pair_count; ++k) {
    size_t const len = std::strcspn(item, ",");
    char text[64];
    if (len == 0 || len >= sizeof text) {
      vek_fail_src(source, "%s", len ? "syntax error trying to read attack/decay time" : odd);
      return WYN_FAILURE;
    }
    std::memcpy(text, item, len);
    text[len] = '\0';
    double t = 0;
    if (!band_number(text, "syntax error trying to read attack/decay time", &t))
      return WYN_FAILURE;
    if (t < 0) {
      vek_fail_src(source, "attack & decay times can't be less than 0 seconds");
      return WYN_FAILURE;
    }
    double *const times_of = k % 2 ? band->decay : band->attack;
    times_of[k / 2] = t;
    item += len;
    if (*item) ++item;
  }

  if (!vek_compand_transfer_parse(&band->transfer, words[1], word_count > 2 ? words[2] : nullptr))
    return WYN_FAILURE;

  double volume = 1;
  if (word_count > 3) {
    double dB = 0;
    if (!band_number(words[3], "syntax error trying to read initial volume", &dB))
      return WYN_FAILURE;
    if (dB > 0) {
      vek_fail_src(source, "initial volume is relative to maximum volume so can't exceed 0dB");
      return WYN_FAILURE;
    }
    volume = std::pow(10, dB / 20);
  }
  for (size_t i = 0; i < band->pair_count; ++i) band->volume[i] = volume;

  band->delay = 0;
  if (word_count > 4) {
    if (!band_number(words[4], "syntax error trying to read delay value", &band->delay))
      return WYN_FAILURE;
    if (band->delay < 0) {
      vek_fail_src(source, "delay can't be less than 0 seconds");
      return WYN_FAILURE;
    }
  }
  return 0;
}

void free_bands(vek_mcompand_priv_t *p)
{
  for (size_t i = 0; i < p->band_count; ++i) {
    vek_mcompand_band_t &b = p->bands[i];
    vek_compand_transfer_free(&b.transfer);
    vek_free(b.attack);
    vek_free(b.decay);
    vek_free(b.volume);
    vek_free(b.crossover.history);
  }
  vek_release(p->bands);
  vek_release(p->band_text);
  p->band_count = 0;
}

int parse_bands(vek_mcompand_priv_t *p, int argc, char *argv[])
{
  int const words = argc - 1;
  if (words % 2 == 0) {
    vek_fail_src(source, "mcompand accepts only an odd number of arguments:\argc  mcompand "
                         "quoted_compand_args [crossover_freq quoted_compand_args [...]]");
    return WYN_FAILURE;
  }
  p->band_count = size_t(words + 1) / 2;
  p->bands = static_cast<vek_mcompand_band_t *>(vek_calloc(p->band_count, sizeof *p->bands));
  for (size_t i = 0; i < p->band_count; ++i) {
    vek_mcompand_band_t *band = &p->bands[i];
    p->band_text = vek_strdup(argv[2 * i + 1]);
    char *items[5];
    int const n = split_items(p->band_text, items, 5);
    if (n < 2 || n > 5) {
      vek_fail_src(source,
                   "Wrong number of parameters for the compander effect within mcompand; usage:\n"
                   "\tattack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
                   "[gain [initial-volume-dB [delay]]]\n"
                   "\twhere {} means optional and repeatable and [] means optional.\n"
                   "\tdB values are floating point or -inf'; times are in seconds.");
      return WYN_FAILURE;
    }
    if (vek_mcompand_parse_band(band, n, items) != 0) return WYN_FAILURE;
    vek_release(p->band_text);

    if (i + 1 == p->band_count) {
      band->crossover_hz = 0;
      break;
    }
    char *end = nullptr;
    char const *word = argv[2 * i + 2];
    double const f = vek_parse_frequency(word, &end, INT_MAX);
    // 0 would leave the band below it without a crossover (and -1 is the
    // parser's error value).
    if (*end || !(f > 0)) {
      vek_fail_src(source, "bad frequency in args to mcompand");
      return WYN_FAILURE;
    }
    if (i > 0 && f < p->bands[i - 1].crossover_hz) {
      vek_fail_src(source, "mcompand crossover frequencies must be in ascending order.");
      return WYN_FAILURE;
    }
    band->crossover_hz = f;
  }
  return 0;
}

int vek_mcompand_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_mcompand_priv_t *p = state(effp);
  free_bands(p);
  if (parse_bands(p, argc, argv) == 0) return 0;
  // A failure keeps nothing, so a host that drops the effect leaks nothing.
  free_bands(p);
  return WYN_FAILURE;
}

// (p0, p1, p2)^2 into five coefficients.
void square(double const p[3], double out[5])
{
  out[0] = p[0] * p[0];
  out[1] = 2 * p[0] * p[1];
  out[2] = 2 * p[0] * p[2] + p[1] * p[1];
  out[3] = 2 * p[1] * p[2];
  out[4] = p[2] * p[2];
}

// A fourth-order low-pass and high-pass pair: each the square of a
// second-order Butterworth section, so that low + high is an all-pass.
int vek_mcompand_crossover_design(wyn_effect_t *effp, vek_mcompand_crossover_t *c, double f)
{
  double const rate = effp->in_signal.sample_rate;
  double const w = 2 * M_PI * f / rate;
  // At or above half the rate the sections have no pass band left.
  if (!(w < M_PI)) {
    vek_fail_src(xover_source, "frequency must not exceed half the sample-rate (Nyquist rate)");
    return WYN_FAILURE;
  }
  double const cw = std::cos(w);
  double const alpha = std::sin(w) / (2 * std::sqrt(0.5));
  double const a0 = 1 + alpha;
  // Every coefficient normalised by a0, the denominator's leading 1 included.
  double const low[3] = {(1 - cw) / 2 / a0, (1 - cw) / a0, (1 - cw) / 2 / a0};
  double const high[3] = {(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0};
  double const den[3] = {1, -2 * cw / a0, (1 - alpha) / a0};
  square(low, c->low);
  square(high, c->high);
  square(den, c->denominator);
  for (auto [name, v] : {std::pair{"lb", c->low}, {"hb", c->high}, {"a", c->denominator}})
    vek_debug_src(xover_source, "%s=[%.16g %.16g %.16g %.16g %.16g];", name, v[0], v[1], v[2], v[3], v[4]);
  vek_free(c->history);
  c->history = static_cast<xover_point_t *>(
      vek_calloc(size_t(effp->in_signal.channels) * 8, sizeof(xover_point_t)));
  c->position = 0;
  return 0;
}

int vek_mcompand_start(wyn_effect_t *effp)
{
  vek_mcompand_priv_t *p = state(effp);
  double const rate = effp->in_signal.sample_rate;
  unsigned const channels = effp->in_signal.channels;
  double largest = 0;
  for (size_t i = 0; i < p->band_count; ++i)
    largest = std::fmax(largest, std::trunc(p->bands[i].delay * rate * channels));
  // Only whether it is 0 matters: held to a count that fits any size_t.
  p->delay_size = size_t(std::fmin(largest, double(1u << 30)));
  // The bands have no delay line; refusing here keeps the host running.
  if (p->delay_size) {
    vek_fail_src(source, "Using a compander delay within mcompand is currently not supported");
    return WYN_FAILURE;
  }
  for (size_t i = 0; i < p->band_count; ++i) {
    vek_mcompand_band_t *band = &p->bands[i];
    // Channel k follows pair k: with several pairs every channel needs one.
    if (band->pair_count > 1 && band->pair_count < channels) {
      vek_fail_src(source, "band %zu: %zu attack/decay pairs cannot serve %u channels: give one pair, or one per channel",
                   i + 1, band->pair_count, channels);
      return WYN_FAILURE;
    }
    for (size_t k = 0; k < band->pair_count; ++k) {
      for (double *t : {&band->attack[k], &band->decay[k]})
        *t = *t > 1 / rate ? 1 - std::exp(-1 / (*t * rate)) : 1;
    }
    if (band->crossover_hz != 0 &&
        vek_mcompand_crossover_design(effp, &band->crossover, band->crossover_hz) != 0)
      return WYN_FAILURE;
  }
  return 0;
}

void vek_mcompand_crossover_filter(wyn_effect_t *effp, vek_mcompand_crossover_t *c,
                                   wyn_sample_t const *in, wyn_sample_t *low_out,
                                   wyn_sample_t *high_out, size_t n)
{
  unsigned const channels = effp->in_signal.channels;
  double const *a = c->denominator, *lb = c->low, *hb = c->high;
  for (size_t i = 0; i < n; i += channels) {
    c->position = c->position ? c->position - 1 : 3;
    for (unsigned k = 0; k < channels; ++k) {
      xover_point_t *h = c->history + 8 * k + c->position;
      double const x = in[i + k];
      double low = lb[0] * x, high = hb[0] * x;
      for (int j = 1; j <= 4; ++j) {
        low += lb[j] * h[j].in - a[j] * h[j].low;
        high += hb[j] * h[j].in - a[j] * h[j].high;
      }
      low_out[i + k] = vek_to_sample<vek_effect_rule>(low, &effp->clip_count);
      high_out[i + k] = vek_to_sample<vek_effect_rule>(high, &effp->clip_count);
      h[0] = h[4] = {x, low, high};
    }
  }
}

// |s| over full scale in double (|-2^31| has no 32-bit value), at most 1:
// -2^31 would reach just above it.
double level_of(wyn_sample_t s) { return std::fmin(std::fabs(double(s)) / 2147483647.0, 1.0); }

void update_envelope(vek_mcompand_band_t *band, size_t pair, double level)
{
  double const delta = level - band->volume[pair];
  band->volume[pair] += delta * (delta > 0 ? band->attack[pair] : band->decay[pair]);
}

void vek_mcompand_band_flow(wyn_effect_t *effp, vek_mcompand_priv_t *, vek_mcompand_band_t *band,
                            wyn_sample_t const *in, wyn_sample_t *out, size_t n, unsigned channels)
{
  for (size_t i = 0; i < n; i += channels) {
    wyn_sample_t const *frame = in + i;
    if (band->pair_count == 1 && channels > 1) {
      double peak = 0;
      for (unsigned k = 0; k < channels; ++k) peak = std::fmax(peak, level_of(frame[k]));
      update_envelope(band, 0, peak);
    } else {
      for (unsigned k = 0; k < channels; ++k) update_envelope(band, k, level_of(frame[k]));
    }
    for (unsigned k = 0; k < channels; ++k) {
      double const g =
          vek_compand_transfer_value(&band->transfer, band->volume[band->pair_count > 1 ? k : 0]);
      out[i + k] = vek_to_sample<truncate_rule>(frame[k] * g, &effp->clip_count);
    }
  }
}

int vek_mcompand_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                      size_t *isamp, size_t *osamp)
{
  vek_mcompand_priv_t *p = state(effp);
  unsigned const channels = effp->in_signal.channels;
  size_t n = *isamp < *osamp ? *isamp : *osamp;
  if (n > p->work_size) {
    for (wyn_sample_t *&w : p->work)
      w = static_cast<wyn_sample_t *>(vek_realloc(w, n * sizeof(wyn_sample_t)));
    p->work_size = n;
  }
  n -= n % channels;
  if (n == 0) {
    *isamp = *osamp = 0;
    return 0;
  }
  std::memcpy(p->work[0], ibuf, n * sizeof(wyn_sample_t));
  std::memset(obuf, 0, n * sizeof(wyn_sample_t));

  // rest holds what the bands so far left; band and spare take turns as
  // the band's input and the next rest.
  wyn_sample_t *rest = p->work[0], *band_in = p->work[1], *spare = p->work[2];
  for (size_t b = 0; b < p->band_count; ++b) {
    vek_mcompand_band_t *band = &p->bands[b];
    wyn_sample_t *input = rest;
    if (band->crossover_hz != 0) {
      vek_mcompand_crossover_filter(effp, &band->crossover, rest, band_in, spare, n);
      input = band_in;
      wyn_sample_t *const old_rest = rest;
      rest = spare;
      spare = old_rest;
    }
    vek_mcompand_band_flow(effp, p, band, input, input, n, channels);
    for (size_t i = 0; i < n; ++i)
      obuf[i] = vek_to_sample<vek_effect_rule>(double(obuf[i]) + input[i], &effp->clip_count);
  }
  *isamp = *osamp = n;
  return 0;
}

int vek_mcompand_drain(wyn_effect_t *, wyn_sample_t *, size_t *osamp)
{
  *osamp = 0;
  return WYN_FAILURE;
}

int vek_mcompand_stop(wyn_effect_t *effp)
{
  vek_mcompand_priv_t *p = state(effp);
  for (wyn_sample_t *&w : p->work) vek_release(w);
  p->work_size = 0;
  for (size_t i = 0; i < p->band_count; ++i) {
    vek_release(p->bands[i].crossover.history);
  }
  return 0;
}

int vek_mcompand_release(wyn_effect_t *effp)
{
  free_bands(state(effp));
  return 0;
}

constexpr wyn_effect_handler_t mcompand_handler = {
    .name = "mcompand",
    .usage_text = "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n\n"
        "quoted_compand_args are as for the compand effect:\n\n"
        "  attack1,decay1[,attack2,decay2...]\n"
        "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
        "                [ gain [ initial-volume [ delay ] ] ]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_mcompand_parse_options,
    .start = vek_mcompand_start,
    .flow = vek_mcompand_flow,
    .drain = vek_mcompand_drain,
    .stop = vek_mcompand_stop,
    .release = vek_mcompand_release,
    .private_size = sizeof(vek_mcompand_priv_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_mcompand_effect_fn(void) { return &mcompand_handler; }
