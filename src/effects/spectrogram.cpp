// spectrogram: passes the audio through unchanged and measures the short-time
// power spectrum of each channel (one flow per channel) into columns of dB
// levels; flow 0 writes them all as one PNG image when the effect stops.
#include "effects/spectrogram.h"

#include "dsp/dsp.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Each flow slides a window along its channel, transforms every frame and adds up the power of
// each bin until a column is complete, then stores that column in dB. Start fixes the image width,
// the transform size and the step between frames, which the analysis relies on unchanged. Flow
// copies the audio before analysing it, and drain feeds zeros through the same analysis so that
// the last samples get their frames. Flow 0 builds the cosine table that the other flows read
// through a shared pointer, so it has to start before they analyse. It also writes the image, so
// it has to stop before they release their columns.
char const source[] = "..\\src\\spectrogram";

vek_spectrogram_t *state(wyn_effect_t *effp)
{
  return static_cast<vek_spectrogram_t *>(effp->private_data);
}

// The numbers select the case in make_window; 3 has no case there and keeps the flat shape.
vek_enum_item_t const window_names[] = {{"Hann", 0},        {"Hamming", 1}, {"Bartlett", 2},
                                        {"Rectangular", 3}, {"Kaiser", 4},  {"Dolph", 5},
                                        {nullptr, 0}};

char const *const usage_lines[] = {
    "[options]",
    "\t-x num\tX-axis size in pixels; default derived or 800",
    "\t-X num\tX-axis pixels/second; default derived or 100",
    "\t-y num\tY-axis size in pixels (per channel); slow if not 1 + 2^n",
    "\t-Y num\tY-height total (i.e. not per channel); default 550",
    "\t-z num\tZ-axis range in dB; default 120",
    "\t-Z num\tZ-axis maximum in dBFS; default 0",
    "\t-q num\tZ-axis quantisation (0 - 249); default 249",
    "\t-w name\tWindow: Hann(default)/Hamming/Bartlett/Rectangular/Kaiser/Dolph",
    "\t-W num\tWindow adjust parameter (-10 - 10); applies only to Kaiser/Dolph",
    "\t-s\tSlack overlap of windows",
    "\t-a\tSuppress axis lines",
    "\t-r\tRaw spectrogram; no axes or legends",
    "\t-l\tLight background",
    "\t-m\tMonochrome",
    "\t-h\tHigh colour",
    "\t-p num\tPermute colours (1 - 6); default 1",
    "\t-A\tAlternative, inferior, fixed colour-set (for compatibility only)",
    "\t-t text\tTitle text",
    "\t-c text\tComment text",
    "\t-o text\tOutput file name; default `spectrogram.png'",
    "\t-d time\tAudio duration to fit to X-axis; e.g. 1:00, 48",
    "\t-S position\tStart the spectrogram at the given input position"};

// An integer option: the number truncated, within [lo, hi].
bool int_option(wyn_effect_t *effp, char const *text, char const *name, double lo, double hi,
                int *field)
{
  double v = 0;
  // On failure the field keeps its old value.
  if (!vek_effect_number_option(effp, source, text, name, lo, hi, &v)) return false;
  *field = int(v);
  return true;
}

void replace_text(char **field, char const *text)
{
  // The field must be null or own its text. A repeated option thus keeps the last word without
  // leaking the first.
  vek_free(*field);
  *field = vek_strdup(text);
}

int vek_spectrogram_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_spectrogram_t *p = state(effp);
  p->dB_range = 120;
  p->spectrum_points = 249;
  p->perm = 1;
  p->out_name = "spectrogram.png";
  p->comment = "Created by Wyn";
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+S:d:x:X:y:Y:z:Z:q:p:W:w:st:c:AarmlhTo:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    char const *a = opt.argument;
    bool ok = true;
    switch (c) {
    case 'x': ok = int_option(effp, a, "p->x_size0", 100, 200000, &p->x_size0); break;
    case 'X':
      ok = vek_effect_number_option(effp, source, a, "p->pixels_per_sec", 1, 5000,
                                    &p->pixels_per_sec);
      break;
    case 'y': ok = int_option(effp, a, "p->y_size", 64, 1200, &p->y_size); break;
    case 'Y': ok = int_option(effp, a, "p->Y_size", 130, 2050, &p->Y_size); break;
    case 'z': ok = int_option(effp, a, "p->dB_range", 20, 180, &p->dB_range); break;
    case 'Z': ok = int_option(effp, a, "p->gain", -100, 100, &p->gain); break;
    case 'q':
      // The upper bound is the current value, so a repeated option can lower the number but not
      // raise it.
      ok = int_option(effp, a, "p->spectrum_points", 0, p->spectrum_points, &p->spectrum_points);
      break;
    case 'p': ok = int_option(effp, a, "p->perm", 1, 6, &p->perm); break;
    case 'W':
      ok = vek_effect_number_option(effp, source, a, "p->window_adjust", -10, 10,
                                    &p->window_adjust);
      break;
    case 'w': {
      int const w = vek_parse_enum_option('w', a, window_names);
      // INT_MAX marks a name that is not in the list.
      if (w == INT_MAX) return vek_report_usage(effp);
      p->window = w;
      break;
    }
    case 's': p->slack_overlap = true; break;
    case 'A': p->alt_palette = true; break;
    case 'a': p->no_axes = true; break;
    case 'r': p->raw = true; break;
    case 'm': p->monochrome = true; break;
    case 'l': p->light_background = true; break;
    case 'h': p->high_colour = true; break;
    case 'T': p->truncate = true; break;
    // Title, comment and file name point into the argument words and are not owned, so those words
    // must outlive the effect.
    case 't': p->title = a; break;
    case 'c': p->comment = a; break;
    case 'o': p->out_name = a; break;
    case 'S': {
      // Only the syntax is checked here; start parses the kept text again at the real rate and
      // length.
      char const *end = vek_parse_audio_position(0, a, nullptr, 0, 0, '=');
      if (!end || *end) return vek_report_usage(effp);
      replace_text(&p->start_text, a);
      break;
    }
    case 'd': {
      uint64_t samples = 0;
      char const *end = vek_parse_duration(100000, a, &samples, 't');
      if (!end || *end) return vek_report_usage(effp);
      replace_text(&p->duration_text, a);
      break;
    }
    default:
      // These letters take an argument, so arriving here means it was missing and the usage text
      // is enough. Another letter is unknown and gets named.
      if (!std::strchr("SdxXyYzZqpWwtco", opt.option))
        vek_fail_src(source, "invalid option `-%c'", opt.option);
      return vek_report_usage(effp);
    }
    if (!ok) return WYN_FAILURE;
  }
  // Width equals pixels per second times duration, so two of them fix the third. Zero or null
  // means not given.
  if (p->x_size0 && p->pixels_per_sec && p->duration_text) {
    vek_effect_fail(effp, "only two of -x, -X, -d may be given");
    return WYN_FAILURE;
  }
  if (p->y_size && p->Y_size) {
    vek_effect_fail(effp, "only one of -y, -Y may be given");
    return WYN_FAILURE;
  }
  // Negated after the loop, so a repeated -Z does not flip the sign twice. From here on gain is
  // added to a level: -Z -20 gives 20, and a level of -20 dB is stored as 0.
  p->gain = -p->gain;
  p->spectrum_points += 2;
  if (p->alt_palette) p->spectrum_points = std::min(p->spectrum_points, 169);
  // Options 1 to 6 become 0 to 5.
  p->perm -= 1;
  p->dft_table_ptr = &p->dft_table;
  if (std::strcmp(p->out_name, "-") == 0) {
    if (!vek_effect_claim_stdout(effp, effp->handler.name)) return WYN_FAILURE;
    p->using_stdout = true;
  }
  if (opt.index != argc) return vek_report_usage(effp);
  return 0;
}

// Shapes the window over the part of the buffer that holds audio: positions
// e ... dft_size for e >= 0, 0 ... dft_size - |e| for e < 0. Returns the sum
// of the shape before it is normalised.
double make_window(vek_spectrogram_t *p, int e)
{
  auto &r = p->run;
  int const n = r.dft_size;
  int const missing = e < 0 ? -e : e;
  // The shape spans dft_size + 1 points when nothing is missing. With dft_size 128, e = 32 gives
  // 97 points at positions 32 to 128, and e = -32 gives 97 points at 0 to 96.
  int const m = n - missing + 1;
  double *w = r.window_curve;
  if (e != 0) std::fill_n(w, n + 1, 0.0);
  double *h = w + (e > 0 ? e : 0);
  // Fewer than two points hold no window shape: the frame counts as empty.
  if (m < 2) {
    std::fill_n(w, n + 1, 0.0);
    return 0;
  }
  // The flat shape is the starting point; window 3 leaves it as it is.
  std::fill_n(h, m, 1.0);
  // gain holds -Z: the span from the top of the scale to its bottom.
  double const span = p->dB_range + p->gain;
  // With a span of 120 and no adjustment the Kaiser window is made for 132 dB and the Dolph window
  // for 126.6 dB. An adjustment of 10 adds 0.2 to either factor.
  switch (p->window) {
  case 0: vek_hann_window(h, m); break;
  case 1: vek_hamming_window(h, m); break;
  case 2: vek_bartlett_window(h, m); break;
  case 4:
    vek_kaiser_window(h, m,
                      vek_kaiser_beta_from_attenuation(span * (1.1 + p->window_adjust / 50), 0.1));
    break;
  case 5: vek_dolph_window(h, m, span * (1.005 + p->window_adjust / 50) + 6); break;
  default: break;
  }
  double sum = 0;
  // The last point is left out of the sum because analyse uses only dft_size points.
  for (int i = 0; i < n; ++i) sum += w[i];
  if (!(sum > 0)) {
    std::fill_n(w, n + 1, 0.0);
    return 0;
  }
  double const part = double(n - missing) / n;
  // For a full frame the scale is 2 / sum, which brings a full-scale sine on a bin to power 1, or
  // 0 dB. A frame half filled with audio gets a further factor of 0.25, so its levels fall off at
  // the edges.
  double const scale = part * part * 2 / sum;
  for (int i = 0; i <= n; ++i) w[i] *= scale;
  return sum;
}

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

int vek_spectrogram_start(wyn_effect_t *effp)
{
  vek_spectrogram_t *p = state(effp);
  auto &r = p->run;
  std::memset(&r, 0, sizeof r);
  double const Fs = effp->in_signal.sample_rate;
  unsigned const C = effp->in_signal.channels;
  // The negated range also rejects a rate that is NaN.
  if (!(Fs >= 1 && Fs < 1e9) || C == 0) {
    vek_effect_fail(effp, "cannot analyse a signal at %g Hz with %u channels", Fs, C);
    return WYN_FAILURE;
  }
  uint64_t const total = effp->in_signal.total_samples;
  bool const length_known = total != WYN_LENGTH_UNSPECIFIED && total != WYN_LENGTH_UNKNOWN;
  double d = 0, s0 = 0;
  if (p->duration_text) {
    uint64_t samples = 0;
    vek_parse_duration(Fs, p->duration_text, &samples, 't');
    d = double(samples) / Fs;
  }
  if (p->start_text) {
    uint64_t const end = length_known ? total / C : WYN_LENGTH_UNKNOWN;
    uint64_t pos = 0;
    if (!vek_parse_audio_position(Fs, p->start_text, &pos, 0, end, '=') ||
        pos == WYN_LENGTH_UNKNOWN) {
      vek_effect_fail(effp, "-S option: audio length is unknown");
      return WYN_FAILURE;
    }
    r.samples_to_skip = pos;
    // The skipped time is taken off the duration below, so the width covers only what is drawn.
    s0 = double(pos) / Fs;
  }
  int x = p->x_size0;
  double pps = p->pixels_per_sec;
  // Each pass settles one of width, rate and duration until width and rate are known. With no
  // options and 10 s of audio: d = 10, then x = 800, then pps = 80. With an unknown length: x =
  // 800, then pps = 100.
  for (;;) {
    if (!pps && x && d) pps = std::min(x / d, 5000.0);
    else if (!x && pps && d) x = int(std::min(std::floor(pps * d + 0.5), 200000.0));
    if (x && pps) break;
    if (!d && length_known) {
      d = double(total) / (C * Fs) - s0;
      // d must not stay 0, or the next pass would compute it again and the loop would not end.
      if (!(d > 0)) d = 1;
    } else if (!x) {
      x = 800;
    } else {
      pps = 100;
    }
  }
  r.x_size = x;

  if (p->y_size) {
    // The inverse of rows = dft_size / 2 + 1: -y 129 gives 256 and uses the FFT, -y 100 gives 198
    // and needs the table.
    r.dft_size = 2 * p->y_size - 2;
    if (!is_power_of_two(r.dft_size) && effp->flow_index == 0) {
      // The DFT's angles repeat with period n, so n pairs serve every bin.
      int const n = r.dft_size;
      p->dft_table = static_cast<double *>(vek_realloc(p->dft_table, size_t(n) * 2 * sizeof(double)));
      for (int k = 0; k < n; ++k) {
        p->dft_table[2 * k] = std::cos(2 * M_PI * k / n);
        p->dft_table[2 * k + 1] = std::sin(2 * M_PI * k / n);
      }
    }
  } else {
    // The height is shared among the channels. One channel gives t = 548, a size of 1024 and 513
    // rows; two give t = 273, 512 and 257 rows each.
    int const t = int((p->Y_size ? p->Y_size : 550) / C) - 2;
    r.dft_size = 128;
    while (r.dft_size <= t) r.dft_size *= 2;
  }
  if (is_power_of_two(r.dft_size) && effp->flow_index == 0)
    vek_real_fft_inplace(r.dft_size, 1, r.dft_work);
  vek_effect_debug(effp, "duration=%g x_size=%i pixels_per_sec=%g dft_size=%i", d, r.x_size, pps,
                   r.dft_size);

  // end counts the leading buffer positions that have no audio yet. last_end is 0 because the
  // window made next is the full one.
  r.end = r.dft_size;
  r.last_end = 0;
  r.rows = r.dft_size / 2 + 1;
  double S = make_window(p, 0);
  vek_effect_debug(effp, "window_density=%g", S / r.dft_size);
  // The geometric mean of frame size and window sum makes the step longer, so frames overlap less:
  // with 1024 and 512 it is 724.
  if (p->slack_overlap) S = std::sqrt(r.dft_size * S);
  int64_t step = std::max<int64_t>(1, int64_t(S + 0.5));
  // Samples per column, at least one; at most INT_MAX, so that the steps per
  // column stay countable.
  double const per_column = std::floor(Fs / pps);
  int64_t const b = per_column >= 1 ? int64_t(std::min(per_column, double(INT_MAX))) : 1;
  // Rounding the frame count up means the step can shrink but not outgrow the overlap chosen
  // above. At 44100 Hz, 20 pixels per second and a step of 512, a column has 2205 samples, which
  // makes 5 steps of 441.
  int64_t const k = (b + step - 1) / step;
  step = std::max<int64_t>(1, int64_t(double(b) / double(k) + 0.5));
  r.step_size = int(step);
  r.block_steps = std::max(1, int(double(b) / double(step) + 0.5));
  r.column_scale = 1.0 / r.block_steps;
  // Whole steps and blocks cannot hit every rate, so the rate really drawn is worked out and
  // reported if it differs.
  double const actual = Fs / r.step_size / r.block_steps;
  if (effp->flow_index == 0 && actual != pps) vek_effect_report(effp, "actual pixels/s = %g", actual);
  vek_effect_debug(effp, "step_size=%i block_steps=%i", r.step_size, r.block_steps);
  // Usually negative, so the first frame starts with blank positions and its centre lies near the
  // start of the audio. With size 1024 and step 512 it is -256: writing begins at position 256 and
  // 768 samples complete the frame.
  r.step_fill = (r.step_size - r.dft_size) / 2;
  r.level_max = -p->dB_range;
  return 0;
}

// Appends the current column; -1 when the image is full and -T was given.
int add_column(wyn_effect_t *effp, vek_spectrogram_t *p)
{
  auto &r = p->run;
  // Reached only when a column beyond the width is complete, so audio that fits exactly is not
  // reported as truncated. Without -T the return is 0 and the audio keeps passing while the
  // analysis rests.
  if (r.cols == r.x_size) {
    r.truncated = true;
    if (effp->flow_index == 0)
      vek_effect_report(effp, "PNG truncated at %g seconds",
                        double(r.step_size) * r.cols * r.block_steps / effp->in_signal.sample_rate);
    return p->truncate ? WYN_FAILURE : 0;
  }
  if (size_t(r.cols) == r.levels_held) {
    // Counted in columns, not in floats: 64, 128, 256 and so on.
    r.levels_held = std::max<size_t>(64, r.levels_held * 2);
    r.column_levels = static_cast<float *>(
        vek_realloc(r.column_levels, r.levels_held * size_t(r.rows) * sizeof(float)));
  }
  float *column = r.column_levels + size_t(r.cols) * size_t(r.rows);
  ++r.cols;
  for (int i = 0; i < r.rows; ++i) {
    // column_scale turns the sum into the mean over the column's frames. Digital silence gives
    // minus infinity, which is stored but cannot raise level_max.
    double const v = 10 * std::log10(r.column_power[i] * r.column_scale);
    column[i] = float(p->gain + v);
    if (v > r.level_max) r.level_max = v;
  }
  // The sums must be cleared here, since add_power only adds.
  std::fill_n(r.column_power, r.rows, 0.0);
  r.block_num = 0;
  return 0;
}

// Adds the power of every bin of the windowed frame in dft_work.
void add_power(vek_spectrogram_t *p)
{
  auto &r = p->run;
  int const n = r.dft_size;
  double *x = r.dft_work;
  if (is_power_of_two(n)) {
    vek_real_fft_inplace(n, 1, x);
    // The FFT packs its result: x[0] is bin 0 and x[1] is bin n / 2, both purely real, and the
    // other bins follow as pairs.
    r.column_power[0] += x[0] * x[0];
    r.column_power[n / 2] += x[1] * x[1];
    for (int k = 1; k < n / 2; ++k) r.column_power[k] += x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
    return;
  }
  double const *table = *p->dft_table_ptr;
  for (int i = 0; i <= n / 2; ++i) {
    double re = 0, im = 0;
    int angle = 0; // i * j modulo n
    for (int j = 0; j < n; ++j) {
      re += x[j] * table[2 * angle];
      im += x[j] * table[2 * angle + 1];
      angle += i;
      // i is at most n / 2, so one subtraction keeps the angle in range. With n = 198 and i = 99
      // it alternates between 0 and 99.
      if (angle >= n) angle -= n;
    }
    r.column_power[i] += re * re + im * im;
  }
}

// Analyses n samples of this channel.
int analyse(wyn_effect_t *effp, vek_spectrogram_t *p, wyn_sample_t const *in, size_t n)
{
  auto &r = p->run;
  size_t i = 0;
  while (r.samples_to_skip && i < n) {
    --r.samples_to_skip;
    ++i;
  }
  int const dft = r.dft_size, step = r.step_size;
  while (!r.truncated) {
    if (r.step_fill == step) {
      // Keeps the newest dft - step samples at the front and frees the last step positions. The
      // ranges can overlap, hence memmove.
      std::memmove(r.analysis_buffer, r.analysis_buffer + step, size_t(dft - step) * sizeof(double));
      r.step_fill = 0;
    }
    // step_fill may start below 0, which places the first samples further to the left in the
    // buffer.
    for (; r.step_fill < step && i < n; ++i, ++r.step_fill, --r.end)
      r.analysis_buffer[r.step_fill + dft - step] = in[i] * (1.0 / 2147483648.0);
    // The input ran out in mid-step; the fill is kept and the next call carries on from it.
    if (r.step_fill != step) break;
    // end_min is 0 during the flow, so end settles at 0 once the buffer is full of audio. Drain
    // lowers the limit, and end then goes negative by the number of zeros added.
    r.end = std::max(r.end, r.end_min);
    // The window is rebuilt only while the edge of the audio moves through the buffer, not for
    // every frame in between.
    if (r.end != r.last_end) {
      r.last_end = r.end;
      make_window(p, r.end);
    }
    for (int j = 0; j < dft; ++j) r.dft_work[j] = r.analysis_buffer[j] * r.window_curve[j];
    add_power(p);
    if (++r.block_num == r.block_steps && add_column(effp, p) != 0) return WYN_FAILURE;
  }
  return 0;
}

int vek_spectrogram_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                         size_t *isamp, size_t *osamp)
{
  size_t const n = std::min(*isamp, *osamp);
  std::memcpy(obuf, ibuf, n * sizeof *ibuf);
  *isamp = *osamp = n;
  // Fails only when the image is full and -T was given.
  return analyse(effp, state(effp), ibuf, n);
}

int vek_spectrogram_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  *osamp = 0;
  vek_spectrogram_t *p = state(effp);
  auto &r = p->run;
  if (r.truncated) return 0;
  int n = (r.dft_size - r.step_size) / 2;
  int const rest = (n + r.step_fill) % r.step_size;
  // A remainder of at least half a step is padded to a full one, a smaller one is left unanalysed.
  // With size 1024, step 441 and step_fill 400, n is 291 and the remainder 250, so n becomes 482
  // and two more frames are complete.
  if (rest >= r.step_size / 2) n += r.step_size - rest;
  vek_effect_debug(effp, "cols=%i left=%i end=%i", r.cols, r.step_fill, r.end);
  r.end_min = -r.dft_size;
  // From here end counts the zeros behind the audio, so make_window shapes the window over the
  // front part.
  r.end = 0;
  static wyn_sample_t const zeros[vek_spectrogram_max_dft] = {};
  int rc = 0;
  for (int done = 0; done < n && rc == 0;) {
    int const part = std::min(n - done, vek_spectrogram_max_dft);
    rc = analyse(effp, p, zeros, size_t(part));
    done += part;
  }
  if (rc == 0 && r.block_num) {
    // The last column may hold fewer frames. With 2 of 5 the scale goes from 1/5 to 1/2, so it is
    // still a mean and not too dark.
    r.column_scale *= double(r.block_steps) / r.block_num;
    add_column(effp, p);
  }
  vek_effect_debug(effp, "flushed cols=%i left=%i end=%i", r.cols, r.step_fill, r.end);
  return 0;
}

int vek_spectrogram_stop(wyn_effect_t *effp)
{
  if (effp->flow_index == 0) return vek_spectrogram_write_png(effp);
  vek_spectrogram_t *p = state(effp);
  // The other flows drop their own columns here; flow 0 leaves through the image writer instead.
  vek_release(p->run.column_levels);
  return 0;
}

// The option words' copies, shared by every flow's state, go with the effect.
int vek_spectrogram_release(wyn_effect_t *effp)
{
  vek_spectrogram_t *p = state(effp);
  if (!p) return 0;
  vek_release(p->duration_text);
  vek_release(p->start_text);
  return 0;
}

// Keeps the joined usage text between calls of the getter.
char *usage_cache;

wyn_effect_handler_t spectrogram_handler = {
    .name = "spectrogram",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_spectrogram_parse_options,
    .start = vek_spectrogram_start,
    .flow = vek_spectrogram_flow,
    .drain = vek_spectrogram_drain,
    .stop = vek_spectrogram_stop,
    .release = vek_spectrogram_release,
    .private_size = sizeof(vek_spectrogram_t)
};

} // namespace

// The getter completes the record: it sets the usage text, joined from its
// lines, on every call (the joined text is cached).
extern "C" wyn_effect_handler_t const *vek_spectrogram_effect_fn(void)
{
  spectrogram_handler.usage_text =
      vek_join_usage_lines(&usage_cache, usage_lines, sizeof usage_lines / sizeof *usage_lines);
  return &spectrogram_handler;
}
