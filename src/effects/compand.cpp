// compand: follows each channel's level (or all channels' together) with an
// attack/decay envelope and applies the gain of the transfer function,
// optionally to samples held back by a delay line so the gain acts early.
#include "effects/compand_transfer.h"
#include "effects/effect_option.h"
#include "effects/effect_sample.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

char const source[] = "..\\src\\compand";

// The longest delay line, in samples of all channels: 1 GiB, which a 32-bit
// process can still find room for.
constexpr uint64_t max_delay_samples = uint64_t(1) << 28;

struct vek_compand_pair_t {
  double attack, decay; // seconds after parsing, smoothing coefficients after start
  double volume;        // the envelope, a linear level 0 ... 1
};

struct vek_compand_priv_t {
  vek_compand_transfer_t transfer; // first: shared layout with mcompand's bands
  vek_compand_pair_t *pairs;
  uint32_t pair_count;
  double delay; // seconds
  wyn_sample_t *delay_buffer;
  int64_t delay_size;  // samples over all channels, whole frames
  int64_t delay_index; // next slot of the circular line
  int64_t delay_count; // samples held
  int delay_full;
  char *times_text, *points_text, *gain_text;
};

vek_compand_priv_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_compand_priv_t *>(effp->private_data);
}

void free_options(vek_compand_priv_t *p)
{
  vek_compand_transfer_free(&p->transfer);
  std::free(p->pairs);
  std::free(p->times_text);
  std::free(p->points_text);
  std::free(p->gain_text);
  p->pairs = nullptr;
  p->times_text = p->points_text = p->gain_text = nullptr;
}

int parse_words(vek_compand_priv_t *p, int argc, char *argv[])
{
  p->times_text = vek_strdup(argv[1]);
  p->points_text = vek_strdup(argv[2]);
  p->gain_text = argc > 3 ? vek_strdup(argv[3]) : nullptr;

  size_t commas = 0;
  for (char const *c = p->times_text; *c; ++c) commas += *c == ',';
  if (commas % 2 == 0) {
    vek_fail_src(source, "there must be an even number of attack/decay parameters");
    return WYN_FAILURE;
  }
  p->pair_count = uint32_t(commas / 2 + 1);
  p->pairs = static_cast<vek_compand_pair_t *>(vek_calloc(p->pair_count, sizeof *p->pairs));

  // The non-empty items fill attack, decay, attack, decay ...
  size_t filled = 0;
  for (char const *item = p->times_text; *item;) {
    size_t len = std::strcspn(item, ",");
    if (len) {
      char text[64] = "";
      double v = 0;
      bool ok = len < sizeof text;
      if (ok) {
        std::memcpy(text, item, len);
        text[len] = '\0';
        // An infinite time would freeze the envelope: no time at all.
        ok = vek_compand_read_number(text, &v) && std::isfinite(v);
      }
      if (!ok) {
        vek_fail_src(source, "syntax error trying to read attack/decay time");
        return WYN_FAILURE;
      }
      if (v < 0) {
        vek_fail_src(source, "attack & decay times can't be less than 0 seconds");
        return WYN_FAILURE;
      }
      vek_compand_pair_t &pair = p->pairs[filled / 2];
      (filled % 2 ? pair.decay : pair.attack) = v;
      ++filled;
    }
    item += len;
    if (*item == ',') ++item;
  }
  if (filled % 2) {
    vek_fail_src(source, "syntax error trying to read attack/decay time");
    return WYN_FAILURE;
  }

  if (!vek_compand_transfer_parse(&p->transfer, p->points_text, p->gain_text)) return WYN_FAILURE;

  double volume = 1;
  if (argc > 4) {
    double dB = 0;
    if (!vek_compand_read_number(argv[4], &dB) || std::isnan(dB)) {
      vek_fail_src(source, "syntax error trying to read initial volume");
      return WYN_FAILURE;
    }
    if (dB > 0) {
      vek_fail_src(source, "initial volume is relative to maximum volume so can't exceed 0dB");
      return WYN_FAILURE;
    }
    volume = std::pow(10, dB / 20);
  }
  for (uint32_t i = 0; i < p->pair_count; ++i) p->pairs[i].volume = volume;

  p->delay = 0;
  if (argc > 5) {
    if (!vek_compand_read_number(argv[5], &p->delay) || std::isnan(p->delay)) {
      vek_fail_src(source, "syntax error trying to read delay value");
      return WYN_FAILURE;
    }
    if (p->delay < 0) {
      vek_fail_src(source, "delay can't be less than 0 seconds");
      return WYN_FAILURE;
    }
  }
  return 0;
}

int vek_compand_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_compand_priv_t *p = state(effp);
  if (argc < 3 || argc > 6) return vek_report_usage(effp);
  free_options(p);
  // A failure keeps nothing, so a host that drops the effect leaks nothing.
  if (parse_words(p, argc, argv) == 0) return 0;
  free_options(p);
  return WYN_FAILURE;
}

// A failed start lets go of what the effect owns at once; the release that
// follows finds nothing left to free.
int refuse(vek_compand_priv_t *p)
{
  free_options(p);
  return WYN_FAILURE;
}

int vek_compand_start(wyn_effect_t *effp)
{
  vek_compand_priv_t *p = state(effp);
  unsigned const channels = effp->in_signal.channels;
  double const rate = effp->in_signal.sample_rate;
  vek_debug_src(source, "%i input channel(s) expected: actually %i", int(p->pair_count),
                int(channels));
  for (uint32_t i = 0; i < p->pair_count; ++i)
    vek_debug_src(source, "Channel %i: attack = %g decay = %g", int(i), p->pairs[i].attack,
                  p->pairs[i].decay);
  // Channel k follows pair k: with several pairs every channel needs one.
  if (p->pair_count > 1 && p->pair_count < channels) {
    vek_fail_src(source, "%u attack/decay pairs cannot serve %u channels: give one pair, or one per channel",
                 p->pair_count, channels);
    return refuse(p);
  }
  if (vek_compand_transfer_plot(&p->transfer, effp->effects_globals->plot) == 0) return refuse(p);

  for (uint32_t i = 0; i < p->pair_count; ++i) {
    for (double *t : {&p->pairs[i].attack, &p->pairs[i].decay})
      *t = *t > 1 / rate ? 1 - std::exp(-1 / (*t * rate)) : 1;
  }

  // A line longer than the cap (an infinite delay too) is refused here:
  // allocating it would end the host process.
  double const size = std::trunc(p->delay * rate * channels);
  if (!(size <= double(max_delay_samples))) {
    vek_fail_src(source, "delay of %g seconds is too long: the delay line holds at most %g seconds (1 GiB)",
                 p->delay, double(max_delay_samples) / (rate * channels));
    return refuse(p);
  }
  // Whole frames only: a part frame would shift the channels against each other.
  p->delay_size = size > 0 ? int64_t(size) : 0;
  p->delay_size -= p->delay_size % channels;
  std::free(p->delay_buffer);
  p->delay_buffer = nullptr;
  if (p->delay_size > 0)
    p->delay_buffer = static_cast<wyn_sample_t *>(
        vek_calloc(size_t(p->delay_size), sizeof(wyn_sample_t)));
  p->delay_index = p->delay_count = 0;
  p->delay_full = 0;
  return 0;
}

void update_envelope(vek_compand_pair_t *pair, double level)
{
  double const delta = level - pair->volume;
  pair->volume += delta * (delta > 0 ? pair->attack : pair->decay);
}

double gain_for(vek_compand_priv_t const *p, unsigned channel)
{
  vek_compand_pair_t const &pair = p->pairs[p->pair_count > 1 ? channel : 0];
  return vek_compand_transfer_value(&p->transfer, pair.volume);
}

// Truncates toward zero, saturating with a clip counted; a NaN product (an
// infinite gain on a zero sample) gives 0 rather than an undefined value.
wyn_sample_t scaled(wyn_effect_t *effp, wyn_sample_t sample, double gain)
{
  return vek_trunc_clip(sample * gain, &effp->clip_count);
}

int vek_compand_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  vek_compand_priv_t *p = state(effp);
  unsigned const channels = effp->in_signal.channels;
  size_t len = *isamp < *osamp ? *isamp : *osamp;
  len -= len % channels;
  size_t produced = 0;
  for (size_t i = 0; i < len; i += channels) {
    wyn_sample_t const *frame = ibuf + i;
    if (p->pair_count == 1 && channels > 1) {
      double peak = 0;
      for (unsigned k = 0; k < channels; ++k) peak = std::fmax(peak, std::fabs(double(frame[k])));
      update_envelope(&p->pairs[0], peak / 2147483648.0);
    } else {
      for (unsigned k = 0; k < channels; ++k)
        update_envelope(&p->pairs[k], std::fabs(double(frame[k])) / 2147483648.0);
    }
    for (unsigned k = 0; k < channels; ++k) {
      double const g = gain_for(p, k);
      if (p->delay_size <= 0) {
        obuf[produced++] = scaled(effp, frame[k], g);
        continue;
      }
      if (p->delay_count >= p->delay_size) {
        p->delay_full = 1;
        obuf[produced++] = scaled(effp, p->delay_buffer[p->delay_index], g);
      } else {
        ++p->delay_count;
      }
      p->delay_buffer[p->delay_index] = frame[k];
      p->delay_index = (p->delay_index + 1) % p->delay_size;
    }
  }
  *isamp = len;
  *osamp = produced;
  return 0;
}

int vek_compand_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  vek_compand_priv_t *p = state(effp);
  unsigned const channels = effp->in_signal.channels;
  // A line that never filled holds its samples from slot 0; the index is
  // moved there once, so a drain spread over several calls goes on.
  if (!p->delay_full) {
    p->delay_index = 0;
    p->delay_full = 1;
  }
  size_t done = 0;
  while (*osamp - done >= channels && p->delay_count > 0) {
    for (unsigned k = 0; k < channels && p->delay_count > 0; ++k) {
      obuf[done++] = scaled(effp, p->delay_buffer[p->delay_index], gain_for(p, k));
      --p->delay_count;
      p->delay_index = (p->delay_index + 1) % p->delay_size;
    }
  }
  *osamp = done;
  return p->delay_count > 0 ? 0 : WYN_FAILURE;
}

int vek_compand_stop(wyn_effect_t *effp)
{
  vek_compand_priv_t *p = state(effp);
  std::free(p->delay_buffer);
  p->delay_buffer = nullptr;
  return 0;
}

int vek_compand_release(wyn_effect_t *effp)
{
  free_options(state(effp));
  return 0;
}

wyn_effect_handler_t const compand_handler = {
    "compand",
    "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.",
    WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_GAIN,
    vek_compand_parse_options,
    vek_compand_start,
    vek_compand_flow,
    vek_compand_drain,
    vek_compand_stop,
    vek_compand_release,
    sizeof(vek_compand_priv_t)};

} // namespace

extern "C" wyn_effect_handler_t const *vek_compand_effect_fn(void) { return &compand_handler; }
