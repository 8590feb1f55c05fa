// synth generates a waveform, a noise colour or a plucked string per channel
// and puts it in place of the input or combines it with the input; tremolo is
// synth multiplying a raised sine into the input.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "effects/compand_transfer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes one signal per channel from a parsed description and writes it alone or combined with the
// input. Parsing turns the words into a list of specs, start copies them round-robin onto the
// channels and derives sweep factors, filter coefficients and pluck buffers, and flow asks
// generate for one value per channel and frame. Specs and the length text survive a stop, while
// channels live from start to stop, so a restart begins from unchanged specs. Frame time is shared
// by the channels, but noise filters, the string loop and cycle-based sweeps carry state of their
// own and must be stepped once per frame in order. Tremolo only builds a word list and hands it to
// the same parser.
char const source[] = "..\\src\\synth";

enum { SINE, SQUARE, SAWTOOTH, TRIANGLE, TRAPEZIUM, EXP, WHITE_NOISE, TPDF_NOISE, PINK_NOISE,
       BROWN_NOISE, PLUCK };
enum { CREATE, MIX, AMOD, FMOD };
// The order matches sweep_chars, whose index is stored as the sweep, and the two exponential kinds
// must stay last because read_frequency tests for SWEEP_EXP and above.
enum { SWEEP_LINEAR, SWEEP_SQUARE, SWEEP_EXP, SWEEP_EXP_CYCLES };

// Two names may share a value, as trapezium and trapetz do. The null entry ends the list for the
// lookups.
vek_enum_item_t const types[] = {
    {"sine", SINE},           {"square", SQUARE},         {"sawtooth", SAWTOOTH},
    {"triangle", TRIANGLE},   {"trapezium", TRAPEZIUM},   {"trapetz", TRAPEZIUM},
    {"exp", EXP},             {"whitenoise", WHITE_NOISE}, {"noise", WHITE_NOISE},
    {"tpdfnoise", TPDF_NOISE}, {"pinknoise", PINK_NOISE}, {"brownnoise", BROWN_NOISE},
    {"pluck", PLUCK},         {nullptr, 0}};

vek_enum_item_t const combines[] = {
    {"create", CREATE}, {"mix", MIX}, {"amod", AMOD}, {"fmod", FMOD}, {nullptr, 0}};

char const sweep_chars[] = ":+/-";

// Serves both as a parsed spec and as a running channel. Start changes only the running copy,
// including freq, which stops being in Hz for a '/' sweep.
struct vek_synth_channel_t {
  int type, combine;
  double freq, freq2, mult; // Hz, Hz, the sweep factor made at start
  int sweep;
  double offset, phase, p1, p2, p3; // fractions; p1 ... p3 are -1 while unset
  double lp;                        // pluck loop filter; last brown-noise value
  double dc_out, dc_in;             // pluck output DC blocker
  double ap_out, ap_in;             // pluck tuning all-pass
  double cycle_start;               // seconds; where the current cycle of a '-' sweep began
  double c[7];                      // pink-noise filter b0 ... b6, or pluck c0 ... c4
  double *pluck_buffer;
  size_t pluck_length, pluck_position;
};

// length_text is kept as text because its length in frames depends on the sample rate, which is
// applied at start. This struct owns the text, the specs and the channels, and the channels in
// turn own their pluck buffers.
struct vek_synth_priv_t {
  char *length_text;
  vek_synth_channel_t *specs;
  size_t spec_count;
  uint64_t frames_done;
  uint64_t frames_to_do; // 0: as long as the input lasts
  vek_synth_channel_t *channels;
  size_t channel_count;
  int no_headroom;
  double gain; // offered to later effects as the output gain multiplier
};

vek_synth_priv_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_synth_priv_t *>(effp->private_data);
}

bool is_noise(int type)
{
  return type == WHITE_NOISE || type == TPDF_NOISE || type == PINK_NOISE || type == BROWN_NOISE;
}

// The key of -j: one integer with optional blanks around it, or a note name
// that takes the whole word. INT_MAX (no key) when the word is neither.
int read_key(char const *word)
{
  char *end = nullptr;
  // strtol reports overflow only through errno, so an old value must not linger.
  errno = 0;
  long const v = std::strtol(word, &end, 0);
  // INT_MAX is refused as a number because it means "no key" to the callers. Base 0 also admits
  // hexadecimal and octal.
  if (end != word && errno == 0 && v > INT_MIN && v < INT_MAX) {
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    if (!*end) return int(v);
  }
  char const *note_end = nullptr;
  int const note = vek_parse_note_name(word, &note_end);
  return note != INT_MAX && !*note_end ? note : INT_MAX;
}

// Offset, phase, p1, p2, p3 (percent) from argv[*i] on, into fractions.
// False after "parameter error"; a word that is no number ends the list.
bool read_shape_numbers(vek_synth_channel_t *c, int argc, char *argv[], int *i)
{
  double *const targets[5] = {&c->offset, &c->phase, &c->p1, &c->p2, &c->p3};
  for (int k = 0; k < 5 && *i < argc; ++k, ++*i) {
    char *end = nullptr;
    double const v = vek_strtod(argv[*i], &end);
    // The remaining targets keep their values: those of the template, or unset.
    if (end == argv[*i]) return true;
    double const lo = k == 0 ? -100 : 0;
    // Written as a negated range so that a NaN fails too. A number with text stuck to it is an
    // error rather than the end of the list; 50 is stored as 0.5.
    if (*end || !(v >= lo && v <= 100)) {
      vek_fail_src(source, "parameter error");
      return false;
    }
    *targets[k] = v / 100;
  }
  return true;
}

// The frequency word of a channel: freq[k], optionally a sweep character
// and freq2. False after the message.
bool read_frequency(vek_synth_channel_t *c, char const *word, int key, bool has_length)
{
  char *end = nullptr;
  // A negative result stands for an unreadable frequency. The limits for pluck also keep its delay
  // line from shrinking to nothing.
  double const f = vek_parse_frequency(word, &end, key);
  if (f < 0 || (c->type == PLUCK && !(f >= 27.5 && f <= 4220))) {
    vek_fail_src(source, "invalid freq");
    return false;
  }
  // Equal ends mean a steady tone unless a second frequency follows.
  c->freq = c->freq2 = f;
  // Must come before strchr, which would also find the terminating zero and take it for a sweep
  // character.
  if (!*end) return true;
  if (char const *s = std::strchr(sweep_chars, *end)) {
    if (is_noise(c->type) || c->type == PLUCK) {
      vek_fail_src(source, "can't sweep this type");
      return false;
    }
    // The position is the sweep kind: '/' is at index 2, which is SWEEP_EXP.
    c->sweep = int(s - sweep_chars);
    char const *const second = end + 1;
    c->freq2 = vek_parse_frequency(second, &end, key);
    if (c->freq2 < 0) {
      vek_fail_src(source, "invalid freq2");
      return false;
    }
    // The sweep factor is spread over the number of frames, so a length has to be known.
    if (!has_length) {
      vek_fail_src(source, "duration must be given when using freq2");
      return false;
    }
  }
  if (*end) {
    vek_fail_src(source, "frequency: invalid trailing character");
    return false;
  }
  // Both exponential kinds take logarithms of the frequencies, which zero does not allow.
  if (c->sweep >= SWEEP_EXP && c->freq * c->freq2 == 0) {
    vek_fail_src(source, "invalid frequency for exponential sweep");
    return false;
  }
  return true;
}

void free_specs(vek_synth_priv_t *p)
{
  vek_release(p->specs);
  vek_release(p->length_text);
  p->spec_count = 0;
}

// Reads strictly in order: -n, -j, a length, shape numbers that become defaults for the specs that
// follow, then groups of type, combine, frequency and shape numbers.
int parse_words(wyn_effect_t *effp, vek_synth_priv_t *p, int argc, char *argv[])
{
  int i = 1;
  int key = INT_MAX;
  if (i < argc && std::strcmp(argv[i], "-n") == 0) {
    p->no_headroom = 1;
    ++i;
  }
  if (argc - i >= 2 && std::strcmp(argv[i], "-j") == 0) {
    int const k = read_key(argv[i + 1]);
    // An unreadable key leaves both words in place, and parsing then ends at the type lookup.
    if (k != INT_MAX) {
      key = k;
      i += 2;
    }
  }
  // An unsigned leading number is taken as the length, so an offset without a length before it
  // needs a sign: -10 sets the offset to -0.1.
  if (i < argc && ((argv[i][0] >= '0' && argv[i][0] <= '9') || argv[i][0] == '.')) {
    uint64_t frames = 0;
    // The rate of 0 serves only to check the syntax; the frame count is dropped and worked out
    // again at start.
    char const *end = vek_parse_duration(0, argv[i], &frames, 't');
    if (!end || *end) return vek_report_usage(effp);
    p->length_text = vek_strdup(argv[i++]);
  }

  vek_synth_channel_t tmpl{};
  tmpl.type = SINE;
  tmpl.combine = CREATE;
  tmpl.freq = tmpl.freq2 = 440;
  tmpl.p1 = tmpl.p2 = tmpl.p3 = -1;
  if (!read_shape_numbers(&tmpl, argc, argv, &i)) return WYN_FAILURE;

  while (i < argc) {
    vek_enum_item_t const *type = vek_find_enum_text(argv[i], types, VEK_ENUM_CASE_SENSITIVE);
    if (!type) {
      vek_fail_src(source, "no type given");
      return WYN_FAILURE;
    }
    ++i;
    p->specs = static_cast<vek_synth_channel_t *>(
        vek_realloc(p->specs, (p->spec_count + 1) * sizeof *p->specs));
    // Taken after the realloc, which may have moved the array.
    vek_synth_channel_t *c = &p->specs[p->spec_count++];
    *c = tmpl;
    c->type = int(type->value);
    if (i < argc) {
      if (vek_enum_item_t const *m = vek_find_enum_text(argv[i], combines, VEK_ENUM_CASE_SENSITIVE)) {
        c->combine = int(m->value);
        ++i;
      }
    }
    // A type name opens the next group and a leading minus marks an offset, so neither is read as
    // a frequency. Any other word here must be one.
    if (i < argc && !vek_find_enum_text(argv[i], types, VEK_ENUM_CASE_SENSITIVE) &&
        argv[i][0] != '-') {
      if (!read_frequency(c, argv[i], key, p->length_text != nullptr)) return WYN_FAILURE;
      ++i;
    }
    if (!read_shape_numbers(c, argc, argv, &i)) return WYN_FAILURE;
  }
  // No type at all gives one 440 Hz sine that still uses the leading shape numbers.
  if (p->spec_count == 0) {
    p->specs = static_cast<vek_synth_channel_t *>(vek_realloc(nullptr, sizeof *p->specs));
    p->specs[0] = tmpl;
    p->spec_count = 1;
  }
  // A host using synth as a source learns from here how many channels it makes.
  if (effp->in_signal.channels == 0) effp->in_signal.channels = uint32_t(p->spec_count);
  return 0;
}

int vek_synth_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_synth_priv_t *p = state(effp);
  // Parsing again starts from an empty list instead of appending to the old one.
  free_specs(p);
  p->no_headroom = 0;
  if (parse_words(effp, p, argc, argv) == 0) return 0;
  // A failure keeps nothing, so a host that drops the effect leaks nothing.
  free_specs(p);
  return WYN_FAILURE;
}

// Numbers are read in order, so an unset p1 means that p2 and p3 are unset too. Works on the
// channel's copy, leaving the spec's -1 marks for the next start.
void apply_defaults(vek_synth_channel_t *c)
{
  switch (c->type) {
  case SQUARE:
  case TRIANGLE:
    if (c->p1 < 0) c->p1 = 0.5;
    break;
  case TRAPEZIUM:
    if (c->p1 < 0) {
      c->p1 = 0.1;
      c->p2 = 0.5;
      c->p3 = 0.6;
    } else if (c->p2 < 0) {
      // A lone p1 of 0.1 gives 0.4 and 0.5: rise, hold, an equally long fall, then low for half
      // the cycle. A p1 of 0.7 gives 0.7 and 1, a rise followed directly by a fall.
      if (c->p1 <= 0.5) {
        c->p2 = 0.5 - c->p1;
        c->p3 = 0.5;
      } else {
        c->p2 = c->p1;
        c->p3 = 1;
      }
    } else if (c->p3 < 0) {
      c->p3 = 1;
    }
    break;
  case EXP:
    if (c->p1 < 0) c->p1 = 0.5;
    if (c->p2 < 0) c->p2 = 0.5;
    break;
  case PLUCK:
    if (c->p1 < 0) c->p1 = 0.4;
    // When p2 is given without p3, p3 stays -1 and pluck_setup makes only the first noise pass.
    if (c->p2 < 0) {
      c->p2 = 0.2;
      c->p3 = 0.9;
    }
    break;
  default:
    break;
  }
}

// Repeatable sequence: the same start value gives the same draws. The arithmetic is unsigned
// because signed overflow would be undefined.
int32_t step_random(int32_t *state)
{
  *state = int32_t(uint32_t(*state) * 1664525u + 1013904223u);
  return *state;
}

// The string's loop filter, tuning all-pass and its excitation: two passes
// of noise, the first at level p2, the second at p3, shaped by the loop
// filter and normalised to full scale.
void pluck_setup(vek_synth_channel_t *c, double r)
{
  double const f = c->freq;
  double *const k4 = c->c; // c0 ... c4
  // Rises with pitch, from about 617 at 27.5 Hz, and is capped from roughly 443 Hz upwards.
  double const df = std::fmin(std::log(f) * 106 + 266, 912);
  double const g = std::pow(10, -0.1 / f);
  // g is just below 1, so numerator and denominator are both negative and k is at least 1. That
  // keeps the square root below real and k4[0] no greater than 1.
  double const k = (std::cos(2 * M_PI * df / r) * g * g - 1) / (g * g - 1);
  k4[0] = k - std::sqrt(k * k - 1);
  // The steady gain of the loop filter is k4[1] / (1 - k4[0]) = e, below 1, so the string dies
  // away. A larger p1 brings e nearer to 1 and sustains longer; the 0.05 avoids dividing by zero.
  double const e = std::exp(-20000 / (c->p1 + 0.05) / f / r);
  k4[1] = e * (1 - k4[0]);
  k4[2] = std::exp(-20 * M_PI / r);
  k4[3] = (1 + k4[2]) / 2;
  // The period is split three ways: d allows for the loop filter's delay, length is the
  // whole-sample buffer and frac goes to the all-pass. At 44100 Hz and 4220 Hz the period is 10.45
  // samples and d is below 1, so the buffer still holds at least 9.
  double const d = k4[0] / (k4[0] + k4[1]);
  size_t const length = size_t(r / f - d);
  double const frac = r / f - d - double(length);
  // frac lies in [0, 1), which keeps the coefficient in (0, 1]; a remainder of 0.5 gives 1/3.
  k4[4] = (1 - frac) / (1 + frac);
  c->pluck_length = length;
  c->pluck_position = 0;
  c->pluck_buffer = static_cast<double *>(vek_calloc(length, sizeof(double)));
  double *const buf = c->pluck_buffer;

  for (int j = 0; j < 2; ++j) {
    double const v = j ? c->p3 : c->p2;
    if (v < 0) break;
    // Exponential in the level: 1 gives full amplitude, 0.5 gives a quarter.
    double const a = std::pow(2, (v - 1) * 4);
    int32_t local = int32_t(v * 100 + 0.5);
    double prev = 0;
    for (size_t n = 0; n < length; ++n) {
      double x;
      do {
        // With phase 0 the noise is seeded from the level alone, so the same settings give the
        // same string. Any other phase draws from the shared generator.
        int32_t const draw = c->phase == 0 ? step_random(&local) : vek_random();
        x = draw * (1 / 2147483648.0) * a + prev;
      } while (std::fabs(x) > 1);
      buf[n] += (1 - 0.3 * j) * x;
      // Below full level the next draw builds on this one, making a random walk with smoother,
      // darker noise. At full level the draws are independent.
      prev = a != 1 ? x : 0;
    }
  }

  double hi = -HUGE_VAL, lo = HUGE_VAL;
  for (size_t n = 0; n < length; ++n) {
    // The same filter and all-pass step as the PLUCK case in generate; they must agree, because
    // lp, ap_in and ap_out carry over into playback.
    c->lp = buf[n] * k4[1] + c->lp * k4[0];
    double const y = k4[4] * c->lp + c->ap_in - k4[4] * c->ap_out;
    c->ap_in = c->lp;
    c->ap_out = y;
    // Fades from the raw noise at the start of the buffer to its filtered form at the end.
    double const D = double(n) / double(length);
    buf[n] = (1 - D) * buf[n] + D * y;
    hi = std::fmax(hi, buf[n]);
    lo = std::fmin(lo, buf[n]);
  }
  // A flat excitation (all zero) has no range to normalise by and stays silent.
  double squares = 0;
  for (size_t n = 0; n < length; ++n) {
    // Maps hi to 1 and lo to -1, which removes any offset as well: with hi = 0.6 and lo = -0.2, a
    // value of 0.4 becomes 0.5.
    buf[n] = hi > lo ? (2 * buf[n] - hi - lo) / (hi - lo) : 0;
    squares += buf[n] * buf[n];
  }
  vek_debug_src(source, "rms=%f c0=%f c1=%f df=%f d3f=%f c2=%f c3=%f c4=%f frac=%f",
                10 * std::log(squares / double(length)), k4[0], k4[1], df,
                -0.5 * std::log(k4[0]) / M_PI * r, k4[2], k4[3], k4[4], frac);
}

// The sweep factor over n frames at rate r. A sweep that has no length to run
// over, or that goes nowhere, is a steady tone: the exponential factors would
// otherwise overflow (no length) or divide by zero (equal ends).
void sweep_setup(vek_synth_channel_t *c, uint64_t frames, double r)
{
  double const n = double(frames);
  double const f1 = c->freq, f2 = c->freq2;
  if (frames == 0 || f1 == f2) {
    c->sweep = SWEEP_LINEAR;
    c->freq2 = f1;
    c->mult = 0;
    return;
  }
  switch (c->sweep) {
  case SWEEP_LINEAR:
    // cycles multiplies by t twice, so the frequency changes at 2 * mult per frame; hence the
    // half. From 100 to 300 Hz it reaches 100 + 200 at frame n.
    c->mult = (f2 - f1) / n / 2;
    break;
  case SWEEP_SQUARE:
    // The phase grows with the cube of t, and its slope brings in a factor of 3, which the square
    // root of 3 cancels. The sign is kept in mult because squaring would lose it.
    c->mult = std::sqrt(std::fabs(f2 - f1)) / n / std::sqrt(3.0);
    if (f1 > f2) c->mult = -c->mult;
    break;
  case SWEEP_EXP:
    c->mult = std::log(f2 / f1) / n * r;
    // The phase is the integral of the frequency, hence the division by mult. From 100 to 400 Hz
    // in one second mult is 1.386 and freq becomes 72.1, so the sweep covers 72.1 * (4 - 1), about
    // 216 cycles.
    c->freq = f1 / c->mult;
    break;
  default:
    c->mult = (std::log(f2) - std::log(f1)) / n;
    break;
  }
}

// The pluck buffers go first, as the array holds the only pointers to them. Zeroing the count
// keeps a second call from visiting freed channels.
void free_channels(vek_synth_priv_t *p)
{
  for (size_t k = 0; k < p->channel_count; ++k) vek_free(p->channels[k].pluck_buffer);
  vek_release(p->channels);
  p->channel_count = 0;
}

int vek_synth_start(wyn_effect_t *effp)
{
  vek_synth_priv_t *p = state(effp);
  double const r = effp->in_signal.sample_rate;
  unsigned const channels = effp->in_signal.channels;
  p->frames_done = 0;
  if (p->length_text) {
    char const *end = vek_parse_duration(r, p->length_text, &p->frames_to_do, 't');
    if (!end || *end) return vek_report_usage(effp);
  } else {
    uint64_t const total = effp->in_signal.total_samples;
    // total_samples counts across channels, so 96000 in stereo is 48000 frames. An unknown total
    // becomes 0, which runs for as long as input arrives.
    p->frames_to_do = total == WYN_LENGTH_UNKNOWN ? 0 : total / channels;
  }

  free_channels(p);
  p->channels = static_cast<vek_synth_channel_t *>(vek_calloc(channels, sizeof *p->channels));
  // Set before the loop so that a failure halfway also frees the buffers already made.
  p->channel_count = channels;
  for (size_t k = 0; k < channels; ++k) {
    vek_synth_channel_t *c = &p->channels[k];
    *c = p->specs[k % p->spec_count];
    apply_defaults(c);
    if (c->type == PLUCK) {
      // Checked before pluck_setup, whose buffer length depends on the rate.
      if (!(r >= 44100 && r <= 48000)) {
        vek_fail_src(source, "sample rate for pluck must be 44100-48000; use `rate' to resample");
        free_channels(p);
        return WYN_FAILURE;
      }
      pluck_setup(c, r);
    }
    sweep_setup(c, p->frames_to_do, r);
    vek_debug_src(source,
                  "type=%s, combine=%s, samples_to_do=%llu, f1=%g, f2=%g, offset=%g, phase=%g, "
                  "p1=%g, p2=%g, p3=%g mult=%g",
                  vek_find_enum_value(unsigned(c->type), types)->text,
                  vek_find_enum_value(unsigned(c->combine), combines)->text,
                  (unsigned long long)p->frames_to_do, c->freq, c->freq2, c->offset, c->phase,
                  c->p1, c->p2, c->p3, c->mult);
  }
  p->gain = 1;
  // Hands out the address, not the value: flow reads gain afresh for each sample, so later changes
  // take effect. With -n nobody receives it and it stays 1.
  effp->out_signal.gain_multiplier = p->no_headroom ? nullptr : &p->gain;
  // Comparing against the limit divided by channels keeps the product from overflowing; a longer
  // run is declared as unknown.
  effp->out_signal.total_samples =
      p->frames_to_do && p->frames_to_do <= (WYN_LENGTH_IGNORE - 1) / channels
          ? p->frames_to_do * channels
          : WYN_LENGTH_UNKNOWN;
  return 0;
}

// The raw phase (in cycles) of a periodic channel at frame t.
double cycles(vek_synth_channel_t *c, double t, double r)
{
  switch (c->sweep) {
  case SWEEP_SQUARE: {
    double const m = t * c->mult;
    return (m * m * (c->mult < 0 ? -1 : 1) + c->freq) * t / r;
  }
  case SWEEP_EXP:
    return std::exp(t * c->mult / r) * c->freq;
  case SWEEP_EXP_CYCLES: {
    // The phase is the time since the cycle began times the present frequency. At 100 Hz and
    // 0.0101 s it reaches 1.01, so cycle_start moves to 0.01 and the phase becomes 0.01. This
    // changes the channel, so frames must not be skipped or repeated.
    double const q = std::exp(t * c->mult) * c->freq; // the frequency now
    double a = t / r - c->cycle_start;
    if (a * q >= 1) {
      c->cycle_start += 1 / q;
      a = t / r - c->cycle_start;
    }
    return a * q;
  }
  default:
    return (t * c->mult + c->freq) * t / r;
  }
}

double periodic(vek_synth_channel_t *c, double t, double r)
{
  // Whole cycles are dropped after the phase is added; a phase of 0.25 makes a sine start at its
  // peak.
  double const x = std::fmod(cycles(c, t, r) + c->phase, 1);
  double const p1 = c->p1, p2 = c->p2, p3 = c->p3;
  switch (c->type) {
  case SINE:
    return std::sin(2 * M_PI * x);
  case SQUARE:
    return x < p1 ? 1 : -1;
  case SAWTOOTH:
    return 2 * x - 1;
  case TRIANGLE:
    // With p1 = 0 the first branch is not taken, which avoids dividing by zero.
    return x < p1 ? 2 * x / p1 - 1 : 1 - 2 * (x - p1) / (1 - p1);
  case TRAPEZIUM:
    if (x < p1) return 2 * x / p1 - 1;
    if (x < p2) return 1;
    // Reached only when x is at least p2 and below p3, so p3 - p2 cannot be zero here.
    if (x < p3) return 1 - 2 * (x - p2) / (p3 - p2);
    return -1;
  default: { // EXP
    // F sets the floor: p2 = 0.5 gives 1e-5, so the wave runs from 2F - 1, nearly -1, up to 1 at x
    // = p1 and back down.
    double const F = std::pow(10, -10 * p2), L = std::log(1 / F);
    return x < p1 ? 2 * F * std::exp(L * x / p1) - 1 : 2 * F * std::exp(L * (1 - x) / (1 - p1)) - 1;
  }
  }
}

double generate(vek_synth_channel_t *c, double t, double r)
{
  constexpr double scale = 1 / 2147483648.0;
  double *const b = c->c;
  switch (c->type) {
  case WHITE_NOISE:
    return vek_random() * scale;
  case TPDF_NOISE: {
    double const first = vek_random();
    return (first + vek_random()) * scale * 0.5;
  }
  case PINK_NOISE: {
    double const w = vek_random();
    b[0] = 0.99886 * b[0] + 3.2315670978277923e-12 * w;
    b[1] = 0.99332 * b[1] + 4.369992529973388e-12 * w;
    b[2] = 0.969 * b[2] + 8.955365046858787e-12 * w;
    b[3] = 0.8665 * b[3] + 1.8072640523314474e-11 * w;
    b[4] = 0.55 * b[4] + 3.1021900940686464e-11 * w;
    b[5] = -0.7616 * b[5] - 9.835930541157722e-13 * w;
    // b[6] still holds the previous frame's share here and is replaced only afterwards.
    double const m = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 3.1210947781801224e-11 * w;
    b[6] = 6.747781299054623e-12 * w;
    return m;
  }
  case BROWN_NOISE: {
    double m;
    // A random walk in steps of at most 1/16; a step that would leave full scale is drawn again
    // instead of being clipped.
    do m = vek_random() * scale * 0.0625 + c->lp;
    while (std::fabs(m) > 1);
    c->lp = m;
    return m;
  }
  case PLUCK: {
    double const x = c->pluck_buffer[c->pluck_position];
    // Only the output passes the DC blocker. The loop below recirculates the unblocked value, so
    // the blocker does not alter how the string decays.
    double const dc = (x - c->dc_in) * b[3] + b[2] * c->dc_out;
    c->dc_in = x;
    c->dc_out = dc;
    c->lp = x * b[1] + b[0] * c->lp;
    double const y = (c->lp - c->ap_out) * b[4] + c->ap_in;
    // The filtered value replaces the one just read and returns pluck_length frames later, one
    // trip round the string.
    c->pluck_buffer[c->pluck_position] = c->ap_out = y;
    c->ap_in = c->lp;
    if (++c->pluck_position == c->pluck_length) c->pluck_position = 0;
    return std::fmax(-1, std::fmin(1, dc));
  }
  default:
    return periodic(c, t, r);
  }
}

int vek_synth_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  vek_synth_priv_t *p = state(effp);
  size_t const channels = p->channel_count;
  double const r = effp->in_signal.sample_rate;
  // Whole frames that fit both buffers. Input paces the output even for create, which does not use
  // its values.
  size_t const frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
  int result = 0;
  size_t done = 0;
  while (done < frames && result == 0) {
    double const t = double(p->frames_done);
    for (size_t k = 0; k < channels; ++k) {
      vek_synth_channel_t *c = &p->channels[k];
      double const s = ibuf[done * channels + k];
      // Scaling by 1 - |offset| keeps the sum within full scale: an offset of 0.2 turns -1 ... 1
      // into -0.6 ... 1.
      double const M = (1 - std::fabs(c->offset)) * generate(c, t, r) + c->offset;
      double v;
      switch (c->combine) {
      case MIX:
        v = (M * 2147483647.0 + s) / 2;
        break;
      case AMOD:
        // M + 1 halved runs from 0 to 1, so the input is only attenuated; fmod below uses M with
        // its sign and can invert the input.
        v = (M + 1) * s / 2;
        break;
      case FMOD:
        v = M * s;
        break;
      default:
        v = M * 2147483647.0;
        break;
      }
      // A later effect may have raised the gain above 1, and noise, fmod of
      // -2^31 or a modulated mix can leave full scale: saturate.
      obuf[done * channels + k] = vek_to_sample<vek_effect_rule>(v * p->gain, &effp->clip_count);
    }
    ++done;
    // The count is already at least 1 here, so a frames_to_do of 0 never matches. The failure code
    // ends the effect, with the frames made so far still reported below.
    if (++p->frames_done == p->frames_to_do) result = WYN_FAILURE;
  }
  *isamp = *osamp = done * channels;
  return result;
}

int vek_synth_stop(wyn_effect_t *effp)
{
  free_channels(state(effp));
  return 0;
}

int vek_synth_release(wyn_effect_t *effp)
{
  free_specs(state(effp));
  return 0;
}

int vek_tremolo_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  double speed = 0, depth = 40;
  if (argc < 2 || argc > 3) return vek_report_usage(effp);
  // One number each, blanks around it allowed, finite.
  if (!vek_compand_read_number(argv[1], &speed) || !(speed >= 0 && std::isfinite(speed)))
    return vek_report_usage(effp);
  // The range keeps the offset derived below between 50 and 100.
  if (argc == 3 && (!vek_compand_read_number(argv[2], &depth) || !(depth > 0 && depth <= 100)))
    return vek_report_usage(effp);
  char speed_text[32], offset_text[32];
  // Seventeen digits carry a double through text unchanged.
  std::snprintf(speed_text, sizeof speed_text, "%.17g", speed);
  // A depth of 40 gives an offset of 80, so flow multiplies the input by 0.2 * sine + 0.8, between
  // 0.6 and 1.
  std::snprintf(offset_text, sizeof offset_text, "%g", 100 - depth / 2);
  // A phase of 25 % starts at the sine's peak, where the input passes at full level.
  char sine[] = "sine", fmod[] = "fmod", phase[] = "25";
  // Without a length word the tremolo lasts as long as its input.
  char *words[] = {argv[0], sine, fmod, speed_text, offset_text, phase};
  return vek_synth_parse_options(effp, 6, words);
}

// A single instance serves the interleaved channels, as the indexing in flow expects. Stop frees
// what start made, and release frees what parsing made.
constexpr wyn_effect_handler_t synth_handler = {
    .name = "synth",
    .usage_text = "[-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
        "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_synth_parse_options,
    .start = vek_synth_start,
    .flow = vek_synth_flow,
    .drain = nullptr,
    .stop = vek_synth_stop,
    .release = vek_synth_release,
    .private_size = sizeof(vek_synth_priv_t)
};

wyn_effect_handler_t tremolo_handler;

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_synth_effect_fn(void) { return &synth_handler; }

// tremolo is synth's record with its own name, usage and option parser; the
// getter copies it again on every call.
wyn_effect_handler_t const *vek_tremolo_effect_fn(void)
{
  // The full copy comes first, since it would otherwise overwrite the three fields set below.
  tremolo_handler = synth_handler;
  tremolo_handler.name = "tremolo";
  tremolo_handler.usage_text = "speed_Hz [depth_percent]";
  tremolo_handler.parse_options = vek_tremolo_parse_options;
  return &tremolo_handler;
}

} // extern "C"
