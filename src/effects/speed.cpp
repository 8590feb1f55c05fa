// speed relabels the rate; upsample inserts zeros; downsample keeps the
// first sample of each group. None of them filters.
#include "core/wyn_i.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Three effects change the sample rate by a factor along the same path: option parsing stores the
// factor in the effect's private data, start derives the output rate from it, and flow, where
// there is one, works on the samples. Speed has no flow, since a new rate on the same samples is
// its whole effect. The other two share an option parser and keep their place within a group
// between flow calls, so a group may span two buffers. With a factor of 1, start reports a no-op.
struct speed_t {
  double factor;
};

struct upsample_t {
  uint32_t factor;
  // At 0 the next output is an input sample; from 1 to factor - 1 zeros are due until it wraps.
  uint32_t group_pos; // samples of the current group already output
};

struct downsample_t {
  uint32_t factor;
  uint32_t to_skip; // samples still to drop from a group begun earlier
};

template <class T>
T *state(wyn_effect_t *effp)
{
  return static_cast<T *>(effp->private_data);
}

int vek_speed_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  speed_t *p = state<speed_t>(effp);
  if (argc != 2) return vek_report_usage(effp);
  // Read as "%lf%c %c" would, with the number in the C locale.
  char *end = nullptr;
  double const number = vek_strtod(argv[1], &end);
  // Counts what was read: "1.5" gives 1, "100c" gives 2 and "100cx" gives 3, which no branch below
  // accepts.
  int items = 0;
  char unit = 0;
  if (end != argv[1]) {
    items = 1;
    if (*end) {
      unit = *end++;
      items = 2;
      while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
      if (*end) items = 3;
    }
  }
  // A plain factor must be positive, which also rejects NaN. Cents may be negative, as the power
  // stays positive: 1200c gives 2 and -1200c gives 0.5.
  if (items == 1 && number > 0)
    p->factor = number;
  else if (items == 2 && unit == 'c')
    p->factor = std::pow(2.0, number / 1200);
  else
    return vek_report_usage(effp);
  return 0;
}

int vek_speed_start(wyn_effect_t *effp)
{
  speed_t *p = state<speed_t>(effp);
  if (p->factor == 1) return WYN_EFFECT_NO_OP;
  effp->out_signal.sample_rate = effp->in_signal.sample_rate * p->factor;
  effp->out_signal.total_samples = effp->in_signal.total_samples;
  return 0;
}

// upsample and downsample: no argument keeps 2; a number must lie in
// [1, max] and use the whole word; it is truncated to an integer.
int parse_factor(wyn_effect_t *effp, int argc, char *argv[], char const *source, double max,
                 uint32_t *factor)
{
  *factor = 2;
  if (argc == 1) return 0;
  if (argc > 2) return vek_report_usage(effp);
  double v = 0;
  // The lower bound of 1 keeps the factor from becoming 0, by which the flows and downsample's
  // start would divide. A word of 2.9 gives 2.
  if (vek_range_word(source, argv[1], "factor", 1, max, &v) != 1) return vek_report_usage(effp);
  *factor = uint32_t(v);
  return 0;
}

int vek_upsample_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  return parse_factor(effp, argc, argv, "..\\src\\upsample.c", 256,
                      &state<upsample_t>(effp)->factor);
}

int vek_upsample_start(wyn_effect_t *effp)
{
  upsample_t *p = state<upsample_t>(effp);
  effp->out_signal.sample_rate = effp->in_signal.sample_rate * p->factor;
  return p->factor == 1 ? WYN_EFFECT_NO_OP : 0;
}

int vek_upsample_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                      size_t *isamp, size_t *osamp)
{
  upsample_t *p = state<upsample_t>(effp);
  size_t const n_in = *isamp, n_out = *osamp;
  size_t i = 0, o = 0;
  for (;;) {
    // Zeros come before the input check, so a group whose sample was the last input is still
    // completed. If the output fills first, group_pos lets the next call resume there.
    while (p->group_pos != 0 && o < n_out) {
      obuf[o++] = 0;
      p->group_pos = (p->group_pos + 1) % p->factor;
    }
    if (i == n_in || o == n_out) break;
    obuf[o++] = ibuf[i++];
    // For factor 1 this is 0, so no zeros follow; for factor 3 it is 1 and two zeros follow.
    p->group_pos = 1 % p->factor;
  }
  *isamp = i;
  *osamp = o;
  return 0;
}

int vek_downsample_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  return parse_factor(effp, argc, argv, "..\\src\\downsample.c", 16384,
                      &state<downsample_t>(effp)->factor);
}

int vek_downsample_start(wyn_effect_t *effp)
{
  downsample_t *p = state<downsample_t>(effp);
  effp->out_signal.sample_rate = effp->in_signal.sample_rate / p->factor;
  return p->factor == 1 ? WYN_EFFECT_NO_OP : 0;
}

// Whole groups are taken first, then a partial one at the end of the input. With factor 4 and 10
// samples, those at 0, 4 and 8 are kept and to_skip becomes 2 for the next call.
int vek_downsample_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                        size_t *isamp, size_t *osamp)
{
  downsample_t *p = state<downsample_t>(effp);
  size_t const n_in = *isamp, n_out = *osamp, f = p->factor;
  size_t i = std::min<size_t>(n_in, p->to_skip), o = 0;
  p->to_skip -= uint32_t(i);
  while (n_in - i >= f && o < n_out) {
    obuf[o++] = ibuf[i];
    i += f;
  }
  // Reaching this with input left means the old to_skip was used up, so it can be overwritten.
  // With a full output the group stays unread.
  if (i < n_in && n_in - i < f && o < n_out) {
    obuf[o++] = ibuf[i];
    p->to_skip = uint32_t(f - (n_in - i));
    i = n_in;
  }
  *isamp = i;
  *osamp = o;
  return 0;
}

constexpr wyn_effect_handler_t speed_handler = {
    .name = "speed",
    .usage_text = "factor[c]",
    .flags = WYN_EFFECT_KEEPS_PRECISION | WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH |
        WYN_EFFECT_CHANGES_RATE,
    .parse_options = vek_speed_parse_options,
    .start = vek_speed_start,
    .flow = nullptr,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(speed_t)
};

// The flow steps through samples without regard to channels, and the multi-channel flag that speed
// carries is absent here and in downsample.
constexpr wyn_effect_handler_t upsample_handler = {
    .name = "upsample",
    .usage_text = "[factor (2)]",
    .flags = WYN_EFFECT_KEEPS_PRECISION | WYN_EFFECT_CHANGES_RATE,
    .parse_options = vek_upsample_parse_options,
    .start = vek_upsample_start,
    .flow = vek_upsample_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(upsample_t)
};

constexpr wyn_effect_handler_t downsample_handler = {
    .name = "downsample",
    .usage_text = "[factor (2)]",
    .flags = WYN_EFFECT_KEEPS_PRECISION | WYN_EFFECT_CHANGES_RATE,
    .parse_options = vek_downsample_parse_options,
    .start = vek_downsample_start,
    .flow = vek_downsample_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = sizeof(downsample_t)
};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_speed_effect_fn(void) { return &speed_handler; }
wyn_effect_handler_t const *vek_upsample_effect_fn(void) { return &upsample_handler; }
wyn_effect_handler_t const *vek_downsample_effect_fn(void) { return &downsample_handler; }
}
