// vad: drops the silence or steady background noise at the start of a
// recording. The audio is kept in a ring and measured periodically with a
// noise-compensated cepstral power measure per channel; when a smoothed
// measure reaches the trigger level, the recent measures are searched back
// for where the sound began, and the audio from shortly before that point
// is emitted, followed by everything after it unchanged.
#include "dsp/dsp.h"
#include "effects/effect_option.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Trims the quiet start of a recording by buffering input until a channel's smoothed measure shows
// sound. Option parsing fills the settings in vek_vad_t, and the start step derives from them the
// buffer sizes, windows and smoothing factors. The first flow function only consumes input: it
// fills the ring, measures the channels at intervals and produces no output before a trigger. A
// trigger fixes how much of the ring to discard and replaces effp->handler.flow with the flushing
// flow, which empties the ring and then installs the default flow. Drain calls whichever flow is
// installed at that moment.
char const source[] = "..\\src\\vad";

struct vad_channel_t {
  // Scratch for vek_vad_measure, holding in turn the windowed samples, their spectrum, and the
  // noise-reduced magnitudes with their transform.
  double *dftWork;        // dftLen_ws
  double *noiseSpectrum;  // dftLen_ws, the estimated noise power per bin
  double *smoothSpectrum; // dftLen_ws, the smoothed magnitude per bin
  // Circular, with the slot given by the historyIndex that all channels share. A value of 0 means
  // silence to start_search.
  double *history;        // historyLen measures
  // Exponential mean of the measures, weighted by triggerCoef. This, not a single measure, is what
  // has to reach triggerLevel.
  double meanMeasure;
};

// Counts ending in _ns are interleaved samples of all channels, those in
// _ws samples of one channel.
struct vek_vad_t {
  double bootTime, noiseTcUp, noiseTcDown, noiseReductionAmount;
  double measureFreq, measureDuration, measureTc, preTriggerTime;
  double highPassFilter, lowPassFilter, highPassLifter, lowPassLifter;
  double triggerTc, triggerLevel, searchTime, gapTime;

  size_t dftLen_ws, measureLen_ws, measureLen_ns, measurePeriod_ns;
  size_t historyLen, gapMeasures;
  // ringIndex_ns is the next write position while listening and the next read position while
  // flushing. skipLen_ns counts the ring samples discarded or already emitted, so the ring is
  // empty once it equals ringLen_ns.
  size_t ringLen_ns, ringIndex_ns, skipLen_ns;
  size_t historyIndex, measureCountdown_ns;
  // Both ranges are half-open: binEnd and quefEnd are themselves excluded.
  size_t binStart, binEnd, quefStart, quefEnd;
  wyn_sample_t *ringBuffer;
  double *measureWindow, *lifterWindow;
  double noiseUpCoef, noiseDownCoef, measureCoef, triggerCoef;
  long bootMeasures, bootCount; // bootCount -1 once the boot phase is over
  vad_channel_t *channels;
};

vek_vad_t *state(wyn_effect_t *effp) { return static_cast<vek_vad_t *>(effp->private_data); }

struct number_option_t {
  char letter;
  char const *name;
  // A pointer to member lets one lookup in vek_vad_parse_options store any of the numeric
  // settings.
  double vek_vad_t::*field;
  double lo, hi;
};

constexpr number_option_t number_options[] = {
    {'b', "p->bootTime", &vek_vad_t::bootTime, 0.1, 10},
    {'N', "p->noiseTcUp", &vek_vad_t::noiseTcUp, 0.1, 10},
    {'n', "p->noiseTcDown", &vek_vad_t::noiseTcDown, 0.001, 0.1},
    {'r', "p->noiseReductionAmount", &vek_vad_t::noiseReductionAmount, 0, 2},
    {'f', "p->measureFreq", &vek_vad_t::measureFreq, 5, 50},
    {'m', "p->measureDuration", &vek_vad_t::measureDuration, 0.01, 1},
    {'M', "p->measureTc", &vek_vad_t::measureTc, 0.1, 1},
    {'p', "p->preTriggerTime", &vek_vad_t::preTriggerTime, 0, 4},
    {'T', "p->triggerTc", &vek_vad_t::triggerTc, 0.01, 1},
    {'t', "p->triggerLevel", &vek_vad_t::triggerLevel, 0, 20},
    {'s', "p->searchTime", &vek_vad_t::searchTime, 0.1, 4},
    {'g', "p->gapTime", &vek_vad_t::gapTime, 0.1, 1},
};

struct frequency_option_t {
  char letter;
  double vek_vad_t::*field;
  // Lowest frequency accepted, itself included.
  double lo;
};

constexpr frequency_option_t frequency_options[] = {
    {'h', &vek_vad_t::highPassFilter, 10},
    {'l', &vek_vad_t::lowPassFilter, 1000},
    {'H', &vek_vad_t::highPassLifter, 10},
    {'L', &vek_vad_t::lowPassLifter, 1000},
};

void set_defaults(vek_vad_t *p)
{
  p->bootTime = 0.35;
  p->noiseTcUp = 0.1;
  p->noiseTcDown = 0.01;
  p->noiseReductionAmount = 1.35;
  p->measureFreq = 20;
  p->measureDuration = 0.1;
  p->measureTc = 0.4;
  p->preTriggerTime = 0;
  p->highPassFilter = 50;
  p->lowPassFilter = 6000;
  p->highPassLifter = 150;
  p->lowPassLifter = 2000;
  p->triggerTc = 0.25;
  p->triggerLevel = 7;
  p->searchTime = 1;
  p->gapTime = 0.25;
}

int vek_vad_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_vad_t *p = state(effp);
  set_defaults(p);
  vek_getopt_state_t opt;
  vek_getopt_init(argc, argv, "+b:N:n:r:f:m:M:h:l:H:L:T:t:s:g:p:", nullptr, 0, 1, &opt);
  for (int c; (c = vek_getopt(&opt)) != -1;) {
    auto const number = std::find_if(std::begin(number_options), std::end(number_options),
                                     [c](number_option_t const &o) { return o.letter == c; });
    if (number != std::end(number_options)) {
      if (!vek_effect_number_option(effp, source, opt.argument, number->name, number->lo, number->hi,
                                    &(p->*number->field)))
        return WYN_FAILURE;
      continue;
    }
    auto const freq = std::find_if(std::begin(frequency_options), std::end(frequency_options),
                                   [c](frequency_option_t const &o) { return o.letter == c; });
    if (freq != std::end(frequency_options)) {
      char *end = nullptr;
      double const f = vek_parse_frequency(opt.argument, &end, INT_MAX);
      // The negated comparison also refuses a NaN, and a non-empty rest at end refuses text after
      // the number.
      if (!(f >= freq->lo) || *end) return vek_report_usage(effp);
      p->*freq->field = f;
      continue;
    }
    // A known letter whose argument is missing gets the usage alone.
    if (!std::strchr("bNnrfmMhlHLTtsgp", opt.option))
      vek_fail_src(source, "invalid option `-%c'", opt.option);
    return vek_report_usage(effp);
  }
  if (opt.index != argc) return vek_report_usage(effp);
  return 0;
}

void release(vek_vad_t *p, size_t channels)
{
  // The per-channel arrays can be reached only through channels, so they are released before it.
  // The pointer is null if start stopped at one of its checks on a fresh state.
  if (p->channels)
    for (size_t c = 0; c < channels; ++c) {
      vad_channel_t &ch = p->channels[c];
      vek_release(ch.dftWork);
      vek_release(ch.noiseSpectrum);
      vek_release(ch.smoothSpectrum);
      vek_release(ch.history);
    }
  vek_release(p->channels);
  vek_release(p->ringBuffer);
  vek_release(p->measureWindow);
  vek_release(p->lifterWindow);
}

double *doubles(size_t n) { return static_cast<double *>(vek_calloc(n, sizeof(double))); }

int vek_vad_start(wyn_effect_t *effp)
{
  vek_vad_t *p = state(effp);
  if (!p->measureFreq) set_defaults(p); // options never given
  double const rate = effp->in_signal.sample_rate;
  size_t const C = effp->in_signal.channels;

  // Every size is found as a double and checked before it becomes a count:
  // the rate is the caller's, and a count must neither wrap nor be too small
  // for the windows.
  double const measure_len = std::floor(rate * p->measureDuration + 0.5);
  // Samples per channel between two measures. At 44100 Hz the defaults give a period of 2205 and a
  // measure_len of 4410, so neighbouring measures overlap by half.
  double const period = std::floor(rate / p->measureFreq + 0.5);
  double const pre_trigger = std::floor(rate * p->preTriggerTime + 0.5);
  // Written as a negation so that a NaN fails too. A period of 0 would leave the unsigned
  // countdown in vek_vad_flow at zero, and the next subtraction would wrap.
  if (!(measure_len >= 2 && period >= 1 && pre_trigger >= 0)) {
    vek_fail_src(source, "cannot measure at a sample rate of %g Hz: a measure needs at least 2 samples",
                 rate);
    return WYN_FAILURE;
  }
  // Rounding up keeps at least one slot, which the modulo arithmetic on historyIndex needs: 5 Hz
  // over 0.1 s gives 0.5, hence 1.
  p->historyLen = size_t(std::ceil(p->measureFreq * p->searchTime));
  // Room for the whole search range, one full measure window and the pre-trigger audio. With the
  // defaults at 44100 Hz that is 20 * 2205 + 4410 + 0 = 48510 samples per channel.
  double const ring = (double(p->historyLen) * period + measure_len + pre_trigger) * double(C);
  // Ends as a power of two no smaller than the measure, with 16 as the floor: 4410 samples give
  // 8192.
  double dft_len = 16;
  if (ring <= double(vek_effect_hold_max))
    while (dft_len < measure_len) dft_len *= 2;
  // The ring and the per-channel spectra (three arrays of doubles, two
  // samples' worth each).
  double const held = ring + 6 * dft_len * double(C);
  // Converting a double beyond the range of uint64_t is undefined, so anything from 1e19 up, or a
  // NaN, is passed as UINT64_MAX instead.
  if (!vek_effect_hold_option(effp, "-s, -m and -p", held < 1e19 ? uint64_t(held) : UINT64_MAX))
    return WYN_FAILURE;

  p->dftLen_ws = size_t(dft_len);
  p->measureLen_ws = size_t(measure_len);
  p->measureLen_ns = p->measureLen_ws * C;
  p->measurePeriod_ns = size_t(period) * C;
  p->gapMeasures = size_t(std::floor(p->measureFreq * p->gapTime + 0.5));
  p->ringLen_ns = size_t(ring);

  // Starting at 1 or above leaves out the constant component in bin 0. At 44100 Hz with 8192
  // points, 50 Hz lands on bin 9 and 6000 Hz on bin 1115.
  double const bin_start = std::max(1.0, std::floor(p->highPassFilter / rate * dft_len + 0.5));
  // The cap at half the length keeps the last pair read, 2j and 2j + 1, inside dftWork.
  double const bin_end = std::min(dft_len / 2, std::floor(p->lowPassFilter / rate * dft_len + 0.5));
  if (!(bin_end - bin_start >= 2)) {
    vek_fail_src(source, "no room between the filters: -h %g Hz and -l %g Hz leave %g frequency bins at %g Hz",
                 p->highPassFilter, p->lowPassFilter, std::max(0.0, bin_end - bin_start), rate);
    return WYN_FAILURE;
  }
  p->binStart = size_t(bin_start);
  p->binEnd = size_t(bin_end);
  // Quefrency runs opposite to frequency, so the low-pass lifter sets the start and the high-pass
  // lifter the end. The defaults at 44100 Hz give 12 and 147.
  double const quef_start = std::ceil(rate / 2 / p->lowPassLifter);
  // The second transform has half the length and so a quarter as many pairs, hence the cap at
  // dft_len / 4.
  double const quef_end = std::min(dft_len / 4, std::floor(rate / 2 / p->highPassLifter));
  vek_debug_src(source, "dftLen_ws=%u measureLen_ws=%u", unsigned(p->dftLen_ws),
                unsigned(p->measureLen_ws));
  // A non-empty band also keeps the division by quefEnd - quefStart in vek_vad_measure away from
  // zero.
  if (!(quef_end > quef_start)) {
    vek_fail_src(source, "the lifter band is empty: -H %g Hz and -L %g Hz leave no quefrency at %g Hz",
                 p->highPassLifter, p->lowPassLifter, rate);
    return WYN_FAILURE;
  }
  p->quefStart = size_t(quef_start);
  p->quefEnd = size_t(quef_end);

  p->ringBuffer = static_cast<wyn_sample_t *>(vek_calloc(p->ringLen_ns, sizeof(wyn_sample_t)));
  p->ringIndex_ns = p->skipLen_ns = 0;
  p->historyIndex = 0;
  // The first measure waits for a full window of input; later ones follow at measurePeriod_ns.
  p->measureCountdown_ns = p->measureLen_ns;

  p->measureWindow = doubles(p->measureLen_ws);
  // Dividing by the square root of the length keeps the power of steady noise in a bin independent
  // of the measure duration.
  for (size_t i = 0; i < p->measureLen_ws; ++i)
    p->measureWindow[i] = 1.0 / 1073741824 / std::sqrt(measure_len);
  vek_hann_window(p->measureWindow, int(p->measureLen_ws));
  size_t const band = p->binEnd - p->binStart;
  p->lifterWindow = doubles(band);
  for (size_t i = 0; i < band; ++i) p->lifterWindow[i] = 2 / std::sqrt(double(band));
  vek_hann_window(p->lifterWindow, int(band));

  // Smoothing factor per measure: after tc seconds an old value keeps 1/e of its weight. The
  // default trigger constant gives exp(-1 / (20 * 0.25)), about 0.82.
  auto coef = [p](double tc) { return std::exp(-1 / (p->measureFreq * tc)); };
  p->noiseUpCoef = coef(p->noiseTcUp);
  p->noiseDownCoef = coef(p->noiseTcDown);
  p->measureCoef = coef(p->measureTc);
  p->triggerCoef = coef(p->triggerTc);
  // The defaults give 20 * 0.35 - 0.5 = 6.5, cut to 6 boot measures. Even a result of 0 leaves
  // one, because the count is raised before it is compared.
  p->bootMeasures = long(p->measureFreq * p->bootTime - 0.5);
  p->bootCount = 0;

  p->channels = static_cast<vad_channel_t *>(vek_calloc(C, sizeof(vad_channel_t)));
  for (size_t c = 0; c < C; ++c) {
    vad_channel_t &ch = p->channels[c];
    ch.dftWork = doubles(p->dftLen_ws);
    ch.noiseSpectrum = doubles(p->dftLen_ws);
    ch.smoothSpectrum = doubles(p->dftLen_ws);
    ch.history = doubles(p->historyLen);
    ch.meanMeasure = 0;
  }
  // How much will be dropped is not known until the trigger.
  effp->out_signal.total_samples = WYN_LENGTH_UNKNOWN;
  return 0;
}

// The measure of one channel over its most recent measureLen_ws samples,
// which end at ring position last: >= 0, larger for more sound above the
// noise estimate.
double vek_vad_measure(vek_vad_t *p, vad_channel_t *ch, size_t last, size_t C)
{
  double *const w = ch->dftWork;
  size_t const n = p->dftLen_ws;
  // ringLen_ns is added before the subtraction so that the unsigned value cannot wrap when the
  // window began before the ring's end.
  size_t pos = (last + p->ringLen_ns - (p->measureLen_ws - 1) * C) % p->ringLen_ns;
  for (size_t i = 0; i < p->measureLen_ws; ++i) {
    w[i] = p->ringBuffer[pos] * p->measureWindow[i];
    // Stepping by C stays on the same channel even across the wrap, since ringLen_ns is a multiple
    // of C.
    pos += C;
    if (pos >= p->ringLen_ns) pos -= p->ringLen_ns;
  }
  std::fill(w + p->measureLen_ws, w + n, 0.0);
  vek_real_fft_inplace(int(n), 1, w);

  // Safe to clear before the loop because the first pair read starts at 2 * binStart, beyond this
  // range.
  std::fill(w, w + p->binStart, 0.0);
  bool const booting = p->bootCount >= 0;
  // While booting this makes a plain running mean: counts 0, 1 and 2 give 0, 1/2 and 2/3, so the
  // first magnitude replaces the initial value and the following ones weigh equally.
  double const c = booting ? double(p->bootCount) / double(p->bootCount + 1) : p->measureCoef;
  // Entry j is written after pair (2j, 2j + 1) has been read, and never
  // before a later pair: j < 2j.
  for (size_t j = p->binStart; j < p->binEnd; ++j) {
    double const magnitude = std::sqrt(w[2 * j] * w[2 * j] + w[2 * j + 1] * w[2 * j + 1]);
    double &smooth = ch->smoothSpectrum[j];
    smooth = (1 - c) * magnitude + c * smooth;
    double d = smooth * smooth;
    double &noise = ch->noiseSpectrum[j];
    // With k = 0 the boot phase sets the noise to the current smoothed power. Afterwards the
    // default factors, about 0.61 up and 0.007 down, make the estimate rise gradually but fall
    // almost at once.
    double const k = booting ? 0 : d > noise ? p->noiseUpCoef : p->noiseDownCoef;
    noise = (1 - k) * d + k * noise;
    // The noise was updated first, so a steady sound has d equal to noise, and any reduction
    // amount of 1 or more brings it to zero or below.
    d -= p->noiseReductionAmount * noise;
    w[j] = (d > 0 ? std::sqrt(d) : 0) * p->lifterWindow[j - p->binStart];
  }
  // Has to follow the loop: until then these entries still hold spectrum pairs waiting to be read.
  std::fill(w + p->binEnd, w + n / 2, 0.0);
  vek_real_fft_inplace(int(n / 2), 1, w);

  double s = 0;
  for (size_t k = p->quefStart; k < p->quefEnd; ++k) s += w[2 * k] * w[2 * k] + w[2 * k + 1] * w[2 * k + 1];
  // With no power left, s is 0 and the logarithm is minus infinity, which the return turns into
  // exactly 0. A mean power up to exp(-21) also gives 0.
  double const m = std::log(s / double(p->quefEnd - p->quefStart)) + 21;
  return m > 0 ? m : 0;
}

// The measures to keep for one channel after a trigger: walking back from the
// current measure, the oldest one at the trigger level that no longer gap
// separates from the next, or the first silent measure before it.
size_t start_search(vek_vad_t const *p, vad_channel_t const *ch)
{
  // l is the age of the oldest accepted measure at the trigger level and h the age to return;
  // historyLen means none found yet.
  size_t l = p->historyLen, h = p->historyLen;
  for (size_t o = 0; o < p->historyLen; ++o) {
    // Age 0 is the measure just stored, so the caller must search before it advances historyIndex.
    double const m = ch->history[(p->historyIndex + p->historyLen - o) % p->historyLen];
    // With a gap of 5 and a level of 7, ages 0 to 5 holding 9, 8, 3, 7, 0, 0 set l = h = 3, then h
    // = 4 at the first zero; the second zero changes nothing as l < h. A 7 at age 8 would still
    // join, one at age 9 would not.
    if (m >= p->triggerLevel && o <= l + p->gapMeasures)
      l = h = o;
    else if (m == 0 && l >= h)
      h = o;
  }
  return std::min(h, p->historyLen);
}

int vek_vad_flow_flush(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                       size_t *isamp, size_t *osamp)
{
  vek_vad_t *p = state(effp);
  size_t const C = effp->in_signal.channels;
  // Only whole frames are emitted, so the read position stays on a frame boundary.
  size_t const room = *osamp - *osamp % C;
  size_t const c = std::min(room, p->ringLen_ns - p->skipLen_ns);
  // The unread part may wrap, so it is copied in two pieces: up to the ring's end, then from its
  // beginning.
  size_t const first = std::min(c, p->ringLen_ns - p->ringIndex_ns);
  std::copy_n(p->ringBuffer + p->ringIndex_ns, first, obuf);
  std::copy_n(p->ringBuffer, c - first, obuf + first);
  p->ringIndex_ns = (p->ringIndex_ns + c) % p->ringLen_ns;
  p->skipLen_ns += c;
  size_t passed = 0, rest = room - c;
  // Input is accepted only once the ring is empty; taking it earlier would put new audio ahead of
  // older audio. The room left in this call is then filled by the default flow.
  if (p->skipLen_ns == p->ringLen_ns) {
    effp->handler.flow = vek_default_flow;
    passed = *isamp - *isamp % C;
    vek_default_flow(effp, ibuf, obuf + c, &passed, &rest);
  } else {
    rest = 0;
  }
  *isamp = passed;
  *osamp = c + rest;
  return 0;
}

int vek_vad_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                 size_t *isamp, size_t *osamp)
{
  vek_vad_t *p = state(effp);
  size_t const C = effp->in_signal.channels;
  size_t i = 0;
  bool triggered = false;
  size_t keep = 0; // measures to keep
  while (i + C <= *isamp && !triggered) {
    // The countdown starts at, and is reset to, a multiple of C, so it meets zero exactly. The
    // ring length is a multiple too, so a frame does not straddle the ring's end.
    p->measureCountdown_ns -= C;
    std::copy_n(ibuf + i, C, p->ringBuffer + p->ringIndex_ns);
    p->ringIndex_ns += C;
    i += C;
    bool const measure = p->measureCountdown_ns == 0;
    if (measure)
      for (size_t c = 0; c < C; ++c) {
        vad_channel_t *ch = &p->channels[c];
        // Must run before ringIndex_ns wraps below: here it is at least C, so the subtraction
        // yields the position of this channel's newest sample.
        double const m = vek_vad_measure(p, ch, p->ringIndex_ns - C + c, C);
        ch->history[p->historyIndex] = m;
        ch->meanMeasure = (1 - p->triggerCoef) * m + p->triggerCoef * ch->meanMeasure;
        triggered = triggered || ch->meanMeasure >= p->triggerLevel;
        // Once one channel triggers, the channels after it are searched as well, and the largest
        // result wins so that the earliest beginning found is kept.
        if (triggered) keep = std::max(keep, start_search(p, ch));
        vek_debug_detail_src(source, "%12g %12g %u", m, ch->meanMeasure, unsigned(keep));
      }
    if (p->ringIndex_ns == p->ringLen_ns) p->ringIndex_ns = 0;
    if (measure) {
      p->measureCountdown_ns = p->measurePeriod_ns;
      // Advanced only after all channels have stored their measure in the same slot.
      p->historyIndex = (p->historyIndex + 1) % p->historyLen;
      if (p->bootCount >= 0 && ++p->bootCount >= p->bootMeasures) p->bootCount = -1;
    }
  }
  if (!triggered) {
    *isamp = i;
    *osamp = 0;
    return 0;
  }
  // What remains is keep periods plus the measure window and the pre-trigger audio. With the
  // defaults at 44100 Hz and keep = 4, 16 * 2205 = 35280 samples per channel are skipped and 13230
  // are emitted.
  p->skipLen_ns = (p->historyLen - keep) * p->measurePeriod_ns;
  // The write position is also where the oldest sample lies, so moving it forward discards from
  // the old end.
  p->ringIndex_ns = (p->ringIndex_ns + p->skipLen_ns) % p->ringLen_ns;
  effp->handler.flow = vek_vad_flow_flush;
  size_t rest = *isamp - i;
  // Flushing begins in the same call, with the input that was not yet consumed.
  vek_vad_flow_flush(effp, ibuf + i, obuf, &rest, osamp);
  *isamp = i + rest;
  return 0;
}

int vek_vad_drain(wyn_effect_t *effp, wyn_sample_t *obuf, size_t *osamp)
{
  size_t none = 0;
  // Without a trigger the listening flow returns no samples, so a recording that stays below the
  // level yields no output. After one, repeated calls empty the ring.
  effp->handler.flow(effp, nullptr, obuf, &none, osamp);
  // Failure here signals that nothing is left to drain.
  return *osamp ? 0 : WYN_FAILURE;
}

int vek_vad_stop(wyn_effect_t *effp)
{
  release(state(effp), effp->in_signal.channels);
  return 0;
}

char const *const usage_lines[] = {
    "[options]",
    "\t-t trigger-level                (7)",
    "\t-T trigger-time-constant        (0.25 s)",
    "\t-s search-time                  (1 s)",
    "\t-g allowed-gap                  (0.25 s)",
    "\t-p pre-trigger-time             (0 s)",
    "Advanced options:",
    "\t-b noise-est-boot-time          (0.35 s)",
    "\t-N noise-est-time-constant-up   (0.1 s)",
    "\t-n noise-est-time-constant-down (0.01 s)",
    "\t-r noise-reduction-amount       (1.35)",
    "\t-f measurement-frequency        (20 Hz)",
    "\t-m measurement-duration         (0.1 s)",
    "\t-M measurement-time-constant    (0.4 s)",
    "\t-h high-pass-filter             (50 Hz)",
    "\t-l low-pass-filter              (6000 Hz)",
    "\t-H high-pass-lifter             (150 Hz)",
    "\t-L low-pass-lifter              (2000 Hz)"};
char *usage_cache;

// Not const, because the getter fills in usage_text. release stays null since the stop handler
// frees the buffers.
wyn_effect_handler_t vad_handler = {
    .name = "vad",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_CHANGES_LENGTH | WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = vek_vad_parse_options,
    .start = vek_vad_start,
    .flow = vek_vad_flow,
    .drain = vek_vad_drain,
    .stop = vek_vad_stop,
    .release = nullptr,
    .private_size = sizeof(vek_vad_t)
};

} // namespace

// The getter completes the record: the usage text is joined from its lines
// on the first call and cached.
extern "C" wyn_effect_handler_t const *vek_vad_effect_fn(void)
{
  vad_handler.usage_text =
      vek_join_usage_lines(&usage_cache, usage_lines, sizeof usage_lines / sizeof *usage_lines);
  return &vad_handler;
}
