// Modulated-delay effects: chorus (up to seven swept delayed copies),
// flanger (one swept, interpolated delay line with feedback, the sweep
// shifted between channels) and phaser (a swept delay line fed back into
// itself).
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/effect_option.h"
#include "effects/number_words.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Returns the effect's private block as the struct T. The cast is unchecked, so T has to be the
// struct whose size the same effect's handler gives as private_size.
template <class T>
T *state(wyn_effect_t *effp)
{
  return static_cast<T *>(effp->private_data);
}

// A whole part of a non-negative size, at least 1 so that it can index.
size_t at_least_one(double v) { return v >= 1 && v < 1e15 ? size_t(v) : 1; }

// ------------------------------------------------------------------ chorus

constexpr int CHORUS_MAX_VOICES = 7;

// Parsing fills the gains and the first voice_count entries of shape, delay, decay, speed and
// depth. Start derives everything else from them and the sample rate, and owns the buffer and
// tables until stop.
struct chorus_t {
  int voice_count;
  int shape[CHORUS_MAX_VOICES];
  // The slot the current step will write. Until then it still holds the oldest sample in the ring.
  int write_pos;
  // Each voice walks its own table, because the lengths differ with the sweep speeds.
  int table_pos[CHORUS_MAX_VOICES];
  float *buffer;
  float in_gain, out_gain;
  float delay[CHORUS_MAX_VOICES], decay[CHORUS_MAX_VOICES], speed[CHORUS_MAX_VOICES],
      depth[CHORUS_MAX_VOICES];
  int table_length[CHORUS_MAX_VOICES];
  int *table[CHORUS_MAX_VOICES];
  // Sweep depth alone, and delay plus depth, both in frames. The largest reach among the voices
  // sets buffer_length.
  int depth_frames[CHORUS_MAX_VOICES], reach_frames[CHORUS_MAX_VOICES];
  int buffer_length;
  // Frames of silence that drain may still push through the ring; start sets it to buffer_length.
  int tail_left;
};

int vek_chorus_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  chorus_t *p = state<chorus_t>(effp);
  int const words = argc - 1;
  // Two gains come first, then groups of five words per voice, so 7, 12, 17 and so on are the
  // valid counts. With 12 words, (12 - 2) % 5 is 0 and two voices follow.
  if (words < 7 || (words - 2) % 5) return vek_report_usage(effp);
  // Every number takes its whole word and is finite (within a float's range).
  auto number = [](char const *word, float *value) {
    double v = 0;
    if (!vek_effect_read_number(word, &v) || std::fabs(v) > FLT_MAX) return false;
    *value = float(v);
    return true;
  };
  if (!number(argv[1], &p->in_gain) || !number(argv[2], &p->out_gain))
    return vek_report_usage(effp);
  int v = 0;
  for (int i = 3; i < argc; i += 5, ++v) {
    // Tested before the per-voice arrays are indexed, so an eighth group fails instead of writing
    // past slot 6.
    if (v == CHORUS_MAX_VOICES) {
      vek_effect_fail(effp, "chorus: to many delays, use less than %i delays", CHORUS_MAX_VOICES);
      return WYN_FAILURE;
    }
    if (!number(argv[i], &p->delay[v]) || !number(argv[i + 1], &p->decay[v]) ||
        !number(argv[i + 2], &p->speed[v]) || !number(argv[i + 3], &p->depth[v]))
      return vek_report_usage(effp);
    if (std::strcmp(argv[i + 4], "-s") == 0)
      p->shape[v] = VEK_WAVE_SINE;
    else if (std::strcmp(argv[i + 4], "-t") == 0)
      p->shape[v] = VEK_WAVE_TRIANGLE;
    else
      return vek_report_usage(effp);
  }
  p->voice_count = v;
  return 0;
}

int vek_chorus_stop(wyn_effect_t *effp)
{
  chorus_t *p = state<chorus_t>(effp);
  vek_release(p->buffer);
  // Goes over all seven slots, not just voice_count of them; start nulls every slot before filling
  // the used ones, so none holds a stray pointer.
  for (int v = 0; v < CHORUS_MAX_VOICES; ++v) {
    vek_release(p->table[v]);
  }
  return 0;
}

// Hands the condition back after reporting it. In the || chains of start, the first failed check
// therefore ends the chain and is the only one reported.
int chorus_check(wyn_effect_t *effp, bool bad, char const *message)
{
  if (bad) vek_effect_fail(effp, "%s", message);
  return bad;
}

int vek_chorus_start(wyn_effect_t *effp)
{
  chorus_t *p = state<chorus_t>(effp);
  double const r = effp->in_signal.sample_rate;
  // Pointers are cleared before the first check can return, so a failed start leaves no
  // indeterminate pointer for stop.
  p->buffer = nullptr;
  std::fill(p->table, p->table + CHORUS_MAX_VOICES, nullptr);
  if (chorus_check(effp, p->in_gain < 0, "chorus: gain-in must be positive!") ||
      chorus_check(effp, p->in_gain > 1, "chorus: gain-in must be less than 1.0!") ||
      chorus_check(effp, p->out_gain < 0, "chorus: gain-out must be positive!"))
    return WYN_FAILURE;
  for (int v = 0; v < p->voice_count; ++v) {
    // Limits written as !(x >= low) also reject NaN, which a plain x < low would let through to
    // the integer conversions below.
    if (chorus_check(effp, !(p->delay[v] >= 20), "chorus: delay must be more than 20.0 msec!") ||
        chorus_check(effp, p->delay[v] > 100, "chorus: delay must be less than 100.0 msec!") ||
        chorus_check(effp, !(p->speed[v] >= 0.1f), "chorus: speed must be more than 0.1 Hz!") ||
        chorus_check(effp, p->speed[v] > 5, "chorus: speed must be less than 5.0 Hz!") ||
        chorus_check(effp, !(p->depth[v] >= 0), "chorus: delay must be more positive!") ||
        chorus_check(effp, p->depth[v] > 10, "chorus: delay must be less than 10.0 msec!") ||
        chorus_check(effp, !(p->decay[v] >= 0), "chorus: decay must be positive!") ||
        chorus_check(effp, p->decay[v] > 1, "chorus: decay must be less that 1.0!"))
      return WYN_FAILURE;
    // The checks above bound both to at most 110 ms of frames.
    p->reach_frames[v] = int((double(p->delay[v]) + p->depth[v]) * r / 1000);
    // Both counts truncate. At 44100 Hz, a 50 ms delay with 2 ms depth gives a reach of 2293
    // frames (from 2293.2) and a depth of 88 (from 88.2).
    p->depth_frames[v] = int(double(p->depth[v]) * r / 1000);
  }
  // Starting from 1 keeps the ring allocatable and the modulo in chorus_step valid even if every
  // reach rounds down to 0.
  p->buffer_length = 1;
  for (int v = 0; v < p->voice_count; ++v) {
    // One table holds one full sweep: 44100 Hz at 0.25 Hz needs 176400 entries. The length is
    // capped at the largest int because table_length and table_pos are ints.
    size_t const len = at_least_one(r / p->speed[v]);
    p->table_length[v] = int(std::min<size_t>(len, 0x7fffffff));
    p->table[v] = static_cast<int *>(vek_calloc(size_t(p->table_length[v]), sizeof(int)));
    // A table value t reads the sample written buffer_length - t steps ago.
    if (p->shape[v] == VEK_WAVE_SINE)
      vek_fill_wave_table(VEK_WAVE_SINE, VEK_TABLE_INT32, p->table[v], size_t(p->table_length[v]),
                          0, p->depth_frames[v], 0);
    else
      vek_fill_wave_table(VEK_WAVE_TRIANGLE, VEK_TABLE_INT32, p->table[v],
                          size_t(p->table_length[v]),
                          p->reach_frames[v] - 2.0 * p->depth_frames[v] - 1,
                          p->reach_frames[v] - 1.0, 3 * M_PI / 2);
    // A value of 0 would read the oldest sample, the whole buffer back
    // instead of no delay: the shortest tap is one sample.
    std::replace_if(p->table[v], p->table[v] + p->table_length[v], [](int t) { return t < 1; }, 1);
    p->table_pos[v] = 0;
    // The ring has to cover the longest reach of any voice. Table values above buffer_length could
    // make the index in chorus_step negative.
    p->buffer_length = std::max(p->buffer_length, p->reach_frames[v]);
  }
  float sum = 1;
  for (int v = 0; v < p->voice_count; ++v) sum += p->decay[v];
  // A gain-out of 0 makes the right side infinite, so no warning appears. The check only warns;
  // chorus_step does the actual limiting.
  if (p->in_gain * sum > 1 / p->out_gain)
    vek_effect_warn(effp, "chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
  p->buffer = static_cast<float *>(vek_calloc(size_t(p->buffer_length), sizeof(float)));
  p->write_pos = 0;
  // The ring holds input only, without feedback, so after buffer_length frames of silence nothing
  // of the input is left in it.
  p->tail_left = p->buffer_length;
  // Drain appends a tail to the input, so the length of the input no longer describes the output.
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

// Produces one output sample: sums the dry input and one tap per voice, limits the result, then
// stores the input and advances all positions. The taps are read before the write, so a table
// value t fetches the input from t steps ago. With buffer_length 100, write_pos 3 and t 5, the
// index is (100 + 3 - 5) % 100 = 98, written five steps earlier.
wyn_sample_t chorus_step(wyn_effect_t *effp, chorus_t *p, float d_in)
{
  float d_out = d_in * p->in_gain;
  for (int v = 0; v < p->voice_count; ++v)
    d_out += p->buffer[(p->buffer_length + p->write_pos - p->table[v][p->table_pos[v]]) %
                       p->buffer_length] *
             p->decay[v];
  // Samples are handled on a 24-bit scale here: the callers divide by 256 and the return
  // multiplies by 256. Limiting to -8388608..8388607 keeps that product within 32 bits.
  double const y = double(d_out) * p->out_gain;
  int32_t k;
  if (y > 8388607) {
    k = 8388607;
    ++effp->clip_count;
  } else if (y < -8388608) {
    k = -8388608;
    ++effp->clip_count;
  } else {
    // The cast truncates toward zero. NaN, the one value unequal to itself, passes both range
    // tests and becomes 0, as converting it to an integer is undefined.
    k = y == y ? int32_t(y) : 0;
  }
  // The unscaled input is stored, not the mix, so the voices are not fed back and gain-in affects
  // only the dry part.
  p->buffer[p->write_pos] = d_in;
  p->write_pos = (p->write_pos + 1) % p->buffer_length;
  for (int v = 0; v < p->voice_count; ++v)
    p->table_pos[v] = (p->table_pos[v] + 1) % p->table_length[v];
  return wyn_sample_t(k * 256);
}

int vek_chorus_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  chorus_t *p = state<chorus_t>(effp);
  size_t const n = std::min(*isamp, *osamp);
  // Every sample advances the ring and the sweeps, so the buffer is treated as a single channel,
  // not as interleaved frames.
  for (size_t i = 0; i < n; ++i) obuf[i] = chorus_step(effp, p, float(ibuf[i] / 256.0));
  *isamp = *osamp = n;
  return 0;
}

// Pushes silence through chorus_step to bring out the delayed samples. WYN_FAILURE marks the end
// of the tail and can accompany valid samples: a tail of 2293 read in blocks of 1000 gives 1000,
// 1000, then 293 with WYN_FAILURE.
int vek_chorus_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  chorus_t *p = state<chorus_t>(effp);
  size_t done = 0;
  while (done < *osamp && p->tail_left > 0) {
    obuf[done++] = chorus_step(effp, p, 0);
    --p->tail_left;
  }
  *osamp = done;
  return p->tail_left > 0 ? 0 : WYN_FAILURE;
}

// ------------------------------------------------------------------ flanger

constexpr unsigned flanger_max_channels = 4;

// Parsing stores the options and converts their units, start turns them into gains, delay lines
// and a sweep table, and flow keeps one line per channel while all channels share line_pos and
// sweep_pos.
struct flanger_t {
  double delay_min, delay_depth; // ms as given, then seconds
  double feedback_gain, delay_gain; // % as given, then fractions
  double speed;
  int sweep_shape;
  // Sweep offset between neighbouring channels, a percentage as given and then a fraction of one
  // sweep.
  double channel_phase;
  int interp_mode; // 0 linear, 1 quadratic
  double *lines[flanger_max_channels];
  size_t delay_buf_length, line_pos;
  // The last interpolated delay output of each channel, which flow feeds back into that channel's
  // line one frame later.
  double last_out[flanger_max_channels];
  float *sweep_table;
  size_t lfo_length, sweep_pos;
  double in_gain;
};

vek_enum_item_t const interp_names[] = {{"LINEAR", 0}, {"QUADRATIC", 1}, {nullptr, 0}};

int vek_flanger_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  flanger_t *p = state<flanger_t>(effp);
  p->delay_min = 0;
  p->delay_depth = 2;
  p->feedback_gain = 0;
  p->delay_gain = 71;
  p->speed = 0.5;
  p->sweep_shape = VEK_WAVE_SINE;
  p->channel_phase = 25;
  p->interp_mode = 0;
  // Parameters in order; a null name marks shape (5) and interp (7).
  vek_number_word_t const params[8] = {{"delay_min", 0, 30, &p->delay_min},
                             {"delay_depth", 0, 10, &p->delay_depth},
                             {"feedback_gain", -95, 95, &p->feedback_gain},
                             {"delay_gain", 0, 100, &p->delay_gain},
                             {"speed", 0.1, 10, &p->speed},
                             {nullptr, 0, 0, nullptr},
                             {"channel_phase", 0, 100, &p->channel_phase},
                             {nullptr, 0, 0, nullptr}};
  int next = 0;
  for (int w = 1; w < argc; ++w) {
    bool taken = false;
    // Each word is offered to the remaining parameters in order, and next never moves back. A
    // parameter that does not take the word is passed over and keeps its default, so options can
    // be left out but not reordered.
    for (; next < 8 && !taken; ++next) {
      if (params[next].name) {
        int r = vek_range_word(effp->handler.name, argv[w], params[next].name, params[next].lo, params[next].hi,
                           params[next].value);
        // A negative result ends parsing, a positive one means the word was used, and zero lets
        // the loop try the same word on the next parameter.
        if (r < 0) return vek_report_usage(effp);
        taken = r > 0;
      } else {
        vek_enum_item_t const *items = next == 5 ? vek_get_wave_shapes() : interp_names;
        vek_enum_item_t const *found = vek_find_enum_text(argv[w], items, 0);
        if (found) {
          (next == 5 ? p->sweep_shape : p->interp_mode) = int(found->value);
          taken = true;
        }
      }
    }
    if (!taken) return vek_report_usage(effp);
  }
  vek_effect_report(effp,
                    "parameters:\ndelay = %gms\ndepth = %gms\nregen = %g%%\nwidth = %g%%\nspeed = "
                    "%gHz\nshape = %s\nphase = %g%%\ninterp= %s",
                    p->delay_min, p->delay_depth, p->feedback_gain, p->delay_gain, p->speed,
                    vek_find_enum_value(unsigned(p->sweep_shape), vek_get_wave_shapes())->text,
                    p->channel_phase,
                    vek_find_enum_value(unsigned(p->interp_mode), interp_names)->text);
  // Conversion comes after the report, so that the report shows the values in the units the user
  // typed.
  p->delay_min /= 1000;
  p->delay_depth /= 1000;
  p->feedback_gain /= 100;
  p->delay_gain /= 100;
  p->channel_phase /= 100;
  return 0;
}

int vek_flanger_stop(wyn_effect_t *effp)
{
  flanger_t *p = state<flanger_t>(effp);
  for (double *line : p->lines)
    vek_free(line);
  vek_free(p->sweep_table);
  // This wipes the parsed options along with the pointers, so another start needs the options
  // parsed again.
  std::memset(p, 0, sizeof *p);
  return 0;
}

int vek_flanger_start(wyn_effect_t *effp)
{
  flanger_t *p = state<flanger_t>(effp);
  unsigned const c = effp->in_signal.channels;
  double const r = effp->in_signal.sample_rate;
  std::fill(p->lines, p->lines + flanger_max_channels, nullptr);
  p->sweep_table = nullptr;
  // Checked before the allocation loop, because lines and last_out have just flanger_max_channels
  // slots.
  if (c > flanger_max_channels) {
    vek_effect_fail(effp, "Can not operate with more than %i channels", int(flanger_max_channels));
    return WYN_FAILURE;
  }
  // Has to precede the next line, which overwrites delay_gain. Width 71% without regeneration
  // gives 1/1.71 = 0.585 dry and 0.71/1.71 = 0.415 delayed, which add up to 1. The factor 1 -
  // |feedback_gain| offsets the build-up of the feedback loop, whose gain can reach 1 / (1 -
  // |feedback_gain|).
  p->in_gain = 1 / (1 + p->delay_gain);
  p->delay_gain = (1 - std::fabs(p->feedback_gain)) * p->delay_gain / (1 + p->delay_gain);
  vek_effect_debug(effp, "in_gain=%g feedback_gain=%g delay_gain=%g\n", p->in_gain,
                   p->feedback_gain, p->delay_gain);
  double const reach = (p->delay_depth + p->delay_min) * r + 0.5;
  // The longest delay is rounded to whole frames, and two extra slots hold the neighbours that
  // interpolation reads. The defaults at 44100 Hz give 88.7, so 88 + 2 = 90 slots and a sweep that
  // tops out at 88.
  p->delay_buf_length = (reach >= 0 && reach < 1e9 ? size_t(reach) : 0) + 2;
  for (unsigned j = 0; j < c; ++j)
    p->lines[j] = static_cast<double *>(vek_calloc(p->delay_buf_length, sizeof(double)));
  p->lfo_length = at_least_one(r / p->speed);
  p->sweep_table = static_cast<float *>(vek_calloc(p->lfo_length, sizeof(float)));
  vek_fill_wave_table(p->sweep_shape, VEK_TABLE_FLOAT, p->sweep_table, p->lfo_length,
                      std::floor(p->delay_min * r + 0.5), double(p->delay_buf_length - 2),
                      3 * M_PI / 2);
  vek_effect_debug(effp, "delay_buf_length=%zu lfo_length=%zu\n", p->delay_buf_length,
                   p->lfo_length);
  p->line_pos = p->sweep_pos = 0;
  std::fill(p->last_out, p->last_out + flanger_max_channels, 0.0);
  return 0;
}

int vek_flanger_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                     size_t *isamp, size_t *osamp)
{
  flanger_t *p = state<flanger_t>(effp);
  unsigned const c = effp->in_signal.channels;
  // Only whole frames are processed: 5 stereo samples make 2 frames, and 4 samples are reported as
  // consumed.
  size_t const frames = std::min(*isamp, *osamp) / c, L = p->delay_buf_length;
  for (size_t f = 0; f < frames; ++f) {
    // The write position moves backwards, so line_pos + n is the sample from n frames ago. Adding
    // L first keeps the unsigned subtraction from wrapping below zero.
    p->line_pos = (p->line_pos + L - 1) % L;
    for (unsigned j = 0; j < c; ++j) {
      double const in = ibuf[f * c + j];
      // Channel j reads the sweep ahead by j times the phase fraction, rounded to an entry. With
      // 88200 entries and 25% phase, the second channel is 22050 entries ahead.
      size_t const shift = size_t(double(p->lfo_length) * j * p->channel_phase + 0.5);
      double const o = p->sweep_table[(p->sweep_pos + shift) % p->lfo_length];
      size_t const n = size_t(o);
      double const frac = o - double(n);
      double *line = p->lines[j];
      // Written before the reads below, so a delay of 0 returns the current frame.
      line[p->line_pos] = p->last_out[j] * p->feedback_gain + in;
      size_t const i = n + p->line_pos;
      double const a = line[i % L];
      double b = line[(i + 1) % L] - a;
      if (p->interp_mode == 1) {
        // Fits a parabola through the three neighbouring samples; b becomes the factor that is
        // multiplied by frac below. For samples 0, 1, 4 and frac 0.5, b starts as 1 and t is 2,
        // giving b = 0.5 and v = 0.25, where linear mode gives 0.5.
        double const t = (line[(i + 2) % L] - a) * 0.5;
        b = (t - b) * frac + (2 * b - t);
      }
      double const v = b * frac + a;
      // Taken before delay_gain is applied, so the width setting does not change the strength of
      // the feedback.
      p->last_out[j] = v;
      obuf[f * c + j] = vek_to_sample<vek_effect_rule>(v * p->delay_gain + in * p->in_gain, &effp->clip_count);
    }
    // Advances once per frame, after all channels have read their shifted entry from the same
    // position.
    p->sweep_pos = (p->sweep_pos + 1) % p->lfo_length;
  }
  *isamp = *osamp = frames * c;
  return 0;
}

// Cache for the joined usage text; the flanger getter passes its address to vek_join_usage_lines.
char *flanger_usage;

char const *const flanger_lines[] = {
    "[delay depth regen width speed shape phase interp]",
    "                  .",
    "                 /|regen",
    "                / |",
    "            +--(  |------------+",
    "            |   \\ |            |   .",
    "           _V_   \\|  _______   |   |\\ width   ___",
    "          |   |   ' |       |  |   | \\       |   |",
    "      +-->| + |---->| DELAY |--+-->|  )----->|   |",
    "      |   |___|     |_______|      | /       |   |",
    "      |           delay : depth    |/        |   |",
    "  In  |                 : interp   '         |   | Out",
    "  --->+               __:__                  | + |--->",
    "      |              |     |speed            |   |",
    "      |              |  ~  |shape            |   |",
    "      |              |_____|phase            |   |",
    "      +------------------------------------->|   |",
    "                                             |___|",
    "       RANGE DEFAULT DESCRIPTION",
    "delay   0 30    0    base delay in milliseconds",
    "depth   0 10    2    added swept delay in milliseconds",
    "regen -95 +95   0    percentage regeneration (delayed signal feedback)",
    "width   0 100   71   percentage of delayed signal mixed with original",
    "speed  0.1 10  0.5   sweeps per second (Hz) ",
    "shape    --    sin   swept wave shape: sine|triangle",
    "phase   0 100   25   swept wave percentage phase-shift for multi-channel",
    "                     (e.g. stereo) flange; 0 = 100 = same phase on each channel",
    "interp   --    lin   delay-line interpolation: linear|quadratic"};

// ------------------------------------------------------------------ phaser

struct phaser_t {
  double in_gain, out_gain, delay_ms, decay, mod_speed;
  int sweep_kind; // 0 sine, 1 triangle
  int *sweep_values;
  size_t sweep_count;
  int sweep_index;
  // Holds past mixed values, before out_gain, rather than plain input; this is what makes the
  // phaser recursive.
  double *echo_line;
  size_t echo_length;
  // The slot written last; flow advances it before each write.
  int echo_pos;
};

int vek_phaser_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  phaser_t *p = state<phaser_t>(effp);
  p->in_gain = 0.4;
  p->out_gain = 0.74;
  p->delay_ms = 3;
  p->decay = 0.4;
  p->mod_speed = 0.5;
  p->sweep_kind = VEK_WAVE_SINE;
  vek_number_word_t const params[5] = {{"in_gain", 0, 1, &p->in_gain},
                                       {"out_gain", 0, 1e9, &p->out_gain},
                                       {"delay_ms", 0, 5, &p->delay_ms},
                                       {"decay", 0, 0.99, &p->decay},
                                       {"mod_speed", 0.1, 2, &p->mod_speed}};
  int w = 1;
  if (!vek_parse_number_words(effp, effp->handler.name, argc, argv, &w, params, 5)) return WYN_FAILURE;
  // The shape switch is optional and has to follow the numbers. Any word still left after it leads
  // to the usage report below.
  if (w < argc && (std::strcmp(argv[w], "-s") == 0 || std::strcmp(argv[w], "-t") == 0))
    p->sweep_kind = argv[w++][1] == 't' ? VEK_WAVE_TRIANGLE : VEK_WAVE_SINE;
  if (p->in_gain > 1 - p->decay * p->decay) vek_effect_warn(effp, "warning: gain-in might cause clipping");
  // The feedback loop can build up to in_gain / (1 - decay). The defaults give 0.4 / 0.6 = 0.67,
  // below 1 / 0.74 = 1.35, so they do not warn. The 0.99 limit on decay keeps the divisor above
  // zero.
  if (p->in_gain / (1 - p->decay) > 1 / p->out_gain)
    vek_effect_warn(effp, "warning: gain-out might cause clipping");
  if (w < argc) return vek_report_usage(effp);
  return 0;
}

int vek_phaser_start(wyn_effect_t *effp)
{
  phaser_t *p = state<phaser_t>(effp);
  double const r = effp->in_signal.sample_rate;
  // A delay shorter than half a sample still needs one slot to index.
  p->echo_length = at_least_one(p->delay_ms * 0.001 * r + 0.5);
  p->echo_line = static_cast<double *>(vek_calloc(p->echo_length, sizeof(double)));
  // One full sweep, rounded to whole entries: 44100 Hz at 0.5 Hz gives 88200.
  p->sweep_count = at_least_one(r / p->mod_speed + 0.5);
  p->sweep_values = static_cast<int *>(vek_calloc(p->sweep_count, sizeof(int)));
  vek_fill_wave_table(p->sweep_kind, VEK_TABLE_INT32, p->sweep_values, p->sweep_count, 1,
                      double(p->echo_length), M_PI / 2);
  p->sweep_index = p->echo_pos = 0;
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

int vek_phaser_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  phaser_t *p = state<phaser_t>(effp);
  size_t const n = std::min(*isamp, *osamp), L = p->echo_length;
  for (size_t i = 0; i < n; ++i) {
    // Read before echo_pos advances, while it still marks the newest value. A sweep value s
    // therefore means a delay of L + 1 - s frames: with L = 132, s = 1 reads the oldest slot, 132
    // frames back, and s = 132 the newest, one frame back.
    double const d = p->echo_line[(size_t(p->echo_pos) + size_t(p->sweep_values[p->sweep_index])) % L];
    p->sweep_index = int((size_t(p->sweep_index) + 1) % p->sweep_count);
    p->echo_pos = int((size_t(p->echo_pos) + 1) % L);
    double const y = d * p->decay + ibuf[i] * p->in_gain;
    // The stored value already contains the decayed echo, so echoes repeat and shrink by decay on
    // every pass. Applying out_gain only to the output keeps it out of that loop.
    p->echo_line[p->echo_pos] = y;
    obuf[i] = vek_to_sample<vek_effect_rule>(y * p->out_gain, &effp->clip_count);
  }
  *isamp = *osamp = n;
  return 0;
}

int vek_phaser_stop(wyn_effect_t *effp)
{
  phaser_t *p = state<phaser_t>(effp);
  vek_free(p->echo_line);
  vek_free(p->sweep_values);
  // The options stay in place, unlike in the flanger's stop; just the pointers are reset.
  p->echo_line = nullptr;
  p->sweep_values = nullptr;
  return 0;
}

constexpr wyn_effect_handler_t chorus_handler = {
    .name = "chorus",
    .usage_text = "gain-in gain-out delay decay speed depth [ -s | -t ]",
    .flags = WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_chorus_parse_options,
    .start = vek_chorus_start,
    .flow = vek_chorus_flow,
    .drain = vek_chorus_drain,
    .stop = vek_chorus_stop,
    .release = nullptr,
    .private_size = sizeof(chorus_t)
};

// Not constexpr like the other two records, because its getter fills in usage_text at run time.
// The multi-channel flag matches flow, which handles interleaved frames itself.
wyn_effect_handler_t flanger_handler = {
    .name = "flanger",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_MULTI_CHANNEL,
    .parse_options = vek_flanger_parse_options,
    .start = vek_flanger_start,
    .flow = vek_flanger_flow,
    .drain = nullptr,
    .stop = vek_flanger_stop,
    .release = nullptr,
    .private_size = sizeof(flanger_t)
};

// Carries no multi-channel flag: flow keeps one echo line and steps it for every sample.
constexpr wyn_effect_handler_t phaser_handler = {
    .name = "phaser",
    .usage_text = "gain-in gain-out delay decay speed [ -s | -t ]",
    .flags = WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_phaser_parse_options,
    .start = vek_phaser_start,
    .flow = vek_phaser_flow,
    .drain = nullptr,
    .stop = vek_phaser_stop,
    .release = nullptr,
    .private_size = sizeof(phaser_t)
};

} // namespace

extern "C" {
wyn_effect_handler_t const *vek_chorus_effect_fn(void) { return &chorus_handler; }
// The getter completes the record with the usage text joined from its lines
// on the first call and cached.
wyn_effect_handler_t const *vek_flanger_effect_fn(void)
{
  flanger_handler.usage_text = vek_join_usage_lines(
      &flanger_usage, flanger_lines, sizeof flanger_lines / sizeof *flanger_lines);
  return &flanger_handler;
}
wyn_effect_handler_t const *vek_phaser_effect_fn(void) { return &phaser_handler; }
}
