// Times the rate converter's presets against two peer resamplers on 60 s of
// stereo noise, and measures each one's rejection: the largest output of a
// tone above the lower Nyquist frequency (down-sampling) or what is left
// besides an in-band tone (up-sampling). Every row is timed over the same
// rounds, interleaved, and keeps its best. The converter runs with its
// vectorised stages and, for comparison, with its plain reference loops.
// Not a test: it prints figures, and the targets beside them.
#include "effects/rate.h"

#include "base/cpu.h"

#if defined(WYN_BENCH_SAMPLERATE) && defined(WYN_BENCH_SPEEXDSP)
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Fn = std::function<std::vector<float>(std::vector<float> const &, double, double, int)>;

// Which kernels the converter runs: 0 vectorised (AVX2 where there is
// one), 1 vectorised without AVX2, 2 the plain reference loops.
std::vector<float> run_wyn(std::vector<float> const &in, double a, double b, int ch, char const *q,
                           int kernels = 0)
{
  // The two switches take no converter handle, so they hold for every converter made until the
  // resets at the end of this function. A return added in between would leave the next row on the
  // wrong kernels.
  vek_rate_use_reference_kernels(kernels == 2);
  vek_cpu_allow_avx2(kernels == 0);
  static double const bits[] = {0, 16, 16, 16, 20, 24, 28, 32};
  // The letter after the dash is looked up by its place in the string: 'h' is 4 and 'v' is 6, so
  // the table above gives 20 and 28 bits. A letter missing from the string would index outside the
  // table.
  int const quality = int(std::string("qlmghevu").find(q[1]));
  // Each bit is worth about 6.02 dB: 20 bits ask for 120.4 dB, which makes T about 0.579 and the
  // bandwidth 100 - 5 / 0.579, about 91.4. Only quality 1 takes a fixed bandwidth instead.
  double const rej = bits[quality] * 20 * std::log10(2.0);
  double const T = (1.6e-6 * rej - 7.5e-4) * rej + 0.646;
  double const bw = quality == 1 ? 67.625 : 100 - 5 / T;
  std::vector<std::vector<double>> outs(static_cast<size_t>(ch));
  // As the peers' output, the room is made before the conversion.
  for (auto &o : outs) o.reserve(size_t(double(in.size() / size_t(ch)) * b / a) + 4096);
  // One block serves the converters of all channels, so it is released only after the last
  // channel's stages are freed.
  vek_rate_shared_t shared{};
  for (int c = 0; c < ch; ++c) {
    vek_rate_t r{};
    // The factor here is input over output, 0.91875 for 44100 -> 48000, the inverse of the ratio
    // that run_src passes.
    vek_rate_init(&r, &shared, a / b, bits[quality], 50, bw, 100,
                  quality <= 2 ? VEK_RATE_ROLLOFF_MEDIUM : VEK_RATE_ROLLOFF_SMALL, 0, 0, -1, 400, 0,
                  nullptr);
    size_t const frames = in.size() / size_t(ch);
    // The loop feeds the first stage's queue directly and keeps both sample counts itself. Its
    // output ends with what the last input block yields, as there is no drain step here, unlike in
    // run_effect.
    for (size_t i = 0; i < frames; i += 8192) {
      size_t const n = std::min<size_t>(8192, frames - i);
      auto *d = static_cast<double *>(vek_item_fifo_reserve(&r.stages[0].input_fifo, n));
      for (size_t j = 0; j < n; ++j) d[j] = in[(i + j) * size_t(ch) + size_t(c)];
      r.samples_in += n;
      vek_rate_process(&r);
      vek_item_fifo_t *f = vek_rate_output_fifo(&r);
      size_t const m = vek_item_fifo_occupancy<size_t>(f);
      // The read takes the whole occupancy m, which leaves the queue empty; the samples are copied
      // out before the next block is processed.
      auto const *o = static_cast<double const *>(vek_item_fifo_read(f, m, nullptr));
      outs[size_t(c)].insert(outs[size_t(c)].end(), o, o + m);
      r.samples_out += m;
    }
    vek_rate_free_stages(&r);
  }
  vek_rate_release_shared(&shared);
  vek_rate_use_reference_kernels(0);
  vek_cpu_allow_avx2(true);
  // Channel 0 sets the length: a longer channel would be cut to it and a shorter one filled up
  // with zeros.
  std::vector<float> out(outs[0].size() * size_t(ch));
  for (int c = 0; c < ch; ++c)
    for (size_t i = 0; i < outs[0].size() && i < outs[size_t(c)].size(); ++i)
      out[i * size_t(ch) + size_t(c)] = float(outs[size_t(c)][i]);
  return out;
}

// The same through the effect, as a chain runs it: 32-bit samples in and
// out, so that the conversions around the stages count too; one effect per
// channel, fed 8192 samples per call.
std::vector<float> run_effect(std::vector<float> const &in, double a, double b, int ch,
                              char const *q, int kernels = 0)
{
  vek_rate_use_reference_kernels(kernels == 2);
  vek_cpu_allow_avx2(kernels == 0);
  size_t const frames = in.size() / size_t(ch);
  // Both buffers hold one channel and are reused for the next. For 60 s of 44100 -> 48000, x has
  // 2646000 samples and y 2880000 + 8192, the surplus leaving room for the drained tail.
  std::vector<wyn_sample_t> x(frames), y(size_t(double(frames) * b / a) + 8192);
  std::vector<float> out(y.size() * size_t(ch));
  size_t produced = 0;
  for (int c = 0; c < ch; ++c) {
    // Scaling by 2^31 - 1 keeps an input of 1.0 inside the 32-bit range, which 2^31 would
    // overflow; the way back multiplies by 2^-31.
    for (size_t i = 0; i < frames; ++i)
      x[i] = wyn_sample_t(std::lrint(double(in[i * size_t(ch) + size_t(c)]) * 2147483647.0));
    wyn_effect_t *e = wyn_create_effect(vek_rate_effect_fn());
    std::string words[] = {q, std::to_string(b)};
    char *argv[] = {words[0].data(), words[1].data()};
    wyn_effect_options(e, 2, argv);
    // No chain fills in the signal here, so the rate and the single channel are set by hand, after
    // the options and before start runs.
    e->in_signal.sample_rate = a;
    e->in_signal.channels = 1;
    e->handler.start(e);
    size_t pos = 0, o = 0;
    while (pos < frames) {
      // Both counts work in two directions: they go in as samples offered and room left, and come
      // back as samples taken and made. Whatever flow did not take is offered again on the next
      // pass.
      size_t isamp = std::min<size_t>(8192, frames - pos), osamp = std::min<size_t>(8192, y.size() - o);
      e->handler.flow(e, x.data() + pos, y.data() + o, &isamp, &osamp);
      pos += isamp;
      o += osamp;
    }
    // The starting 1 only lets the loop begin; it ends when a drain call yields nothing or y is
    // full.
    for (size_t osamp = 1; osamp != 0 && o < y.size(); o += osamp) {
      osamp = std::min<size_t>(8192, y.size() - o);
      e->handler.drain(e, y.data() + o, &osamp);
    }
    // After stop the private block has to go before the effect, since the pointer to it lives in
    // the effect.
    e->handler.stop(e);
    std::free(e->private_data);
    std::free(e);
    for (size_t i = 0; i < o; ++i) out[i * size_t(ch) + size_t(c)] = float(y[i] * (1.0 / 2147483648.0));
    // The last channel's count becomes the length of all; the channels get equally many frames and
    // the same settings.
    produced = o;
  }
  vek_rate_use_reference_kernels(0);
  vek_cpu_allow_avx2(true);
  out.resize(produced * size_t(ch));
  return out;
}

// Converts everything in one src_simple call. The library counts in frames, so the sizes are
// divided by ch going in and the generated count is multiplied by ch to trim the buffer. Its ratio
// is output over input.
std::vector<float> run_src(std::vector<float> const &in, double a, double b, int ch, int type)
{
  std::vector<float> out(size_t(double(in.size()) * b / a) + 4096);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = long(in.size()) / ch;
  d.data_out = out.data();
  d.output_frames = long(out.size()) / ch;
  d.src_ratio = b / a;
  src_simple(&d, type, ch);
  out.resize(size_t(d.output_frames_gen) * size_t(ch));
  return out;
}

// One call takes the whole input. Both lengths count samples per channel, and the call overwrites
// them with what it consumed and wrote, so out_len then gives the size to keep. The rates are
// passed as whole Hz.
std::vector<float> run_speex(std::vector<float> const &in, double a, double b, int ch, int q)
{
  int err = 0;
  SpeexResamplerState *s = speex_resampler_init(spx_uint32_t(ch), spx_uint32_t(a), spx_uint32_t(b), q, &err);
  std::vector<float> out(size_t(double(in.size()) * b / a) + 4096);
  spx_uint32_t in_len = spx_uint32_t(in.size()) / spx_uint32_t(ch), out_len = spx_uint32_t(out.size()) / spx_uint32_t(ch);
  speex_resampler_process_interleaved_float(s, in.data(), &in_len, out.data(), &out_len);
  speex_resampler_destroy(s);
  out.resize(size_t(out_len) * size_t(ch));
  return out;
}

// dB of what is not the tone (fitted by least squares) in the middle half.
double spurious_dB(std::vector<float> const &y, double f)
{
  // Skipping the first and last quarter keeps the filter's start and end transients out of the
  // figure: of 48000 samples, 12000 to 35999 are measured.
  size_t const n0 = y.size() / 4, n = y.size() / 2;
  double scc = 0, sss = 0, scs = 0, syc = 0, sys = 0;
  for (size_t i = 0; i < n; ++i) {
    // f is in cycles per output sample. The phase starts from 0 at n0 rather than at the first
    // sample, which does no harm because the fitted a and b absorb any shift.
    double const c = std::cos(2 * M_PI * f * double(i)), s = std::sin(2 * M_PI * f * double(i));
    scc += c * c, sss += s * s, scs += c * s, syc += y[n0 + i] * c, sys += y[n0 + i] * s;
  }
  double a = 0, b = 0;
  // With f at 0 no tone is expected, so a and b stay 0 and the whole signal counts as residue.
  // Otherwise the two normal equations are solved through their determinant.
  if (f > 0 && f < 0.5) {
    double const det = scc * sss - scs * scs;
    a = (syc * sss - sys * scs) / det, b = (sys * scc - syc * scs) / det;
  }
  double r = 0;
  for (size_t i = 0; i < n; ++i) {
    double const e = y[n0 + i] - a * std::cos(2 * M_PI * f * double(i)) - b * std::sin(2 * M_PI * f * double(i));
    r += e * e;
  }
  // The root of twice the mean square is the amplitude of a sine of equal power, taken relative to
  // the 0.5 of the test tones: a residue of amplitude 0.0005 gives -60 dB. The tiny addend keeps
  // the logarithm finite for silence.
  return 20 * std::log10(std::sqrt(2 * r / double(n)) / 0.5 + 1e-30);
}

// Worst spurious level over a few tones (mono, 2 s each).
double rejection(Fn const &fn, double a, double b)
{
  // Levels are negative and the largest is the worst; starting at -400 also caps the reported
  // rejection at 400 dB.
  double worst = -400;
  double const nyq = std::min(a, b) / 2;
  std::vector<double> tones;
  // For 96000 -> 44100 the tones run from 22270.5 to 33075 Hz, all above the new Nyquist frequency
  // of 22050; the cap holds them below the input's own. For 44100 -> 48000 they are 2205, 11025
  // and 18742.5 Hz.
  if (b < a)
    for (double x : {1.01, 1.05, 1.2, 1.5}) tones.push_back(std::min(nyq * x, a / 2 * 0.98));
  else
    for (double x : {0.1, 0.5, 0.85}) tones.push_back(nyq * x);
  for (double f : tones) {
    // As many samples as the input rate has Hz, which is one second of tone.
    std::vector<float> x(static_cast<size_t>(a));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.5 * std::sin(2 * M_PI * f / a * double(i)));
    std::vector<float> y = fn(x, a, b, 1);
    // A tone above the lower Nyquist frequency should vanish, so 0 is passed and all that is left
    // counts. Other tones are fitted at their place in the output, f / b.
    worst = std::max(worst, spurious_dB(y, b < a && f > nyq ? 0 : f / b));
  }
  return -worst;
}

} // namespace

int main()
{
  constexpr int rounds = 5;
  // The fixed seed repeats the same noise from one run of the program to the next.
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  // Without AVX2 the default rows already run the other vectorised kernels, so the sse2 rows would
  // only repeat them and are left out.
  bool const avx2 = vek_cpu_has_avx2();
  for (auto [a, b] : {std::pair{44100.0, 48000.0}, std::pair{96000.0, 44100.0}}) {
    std::vector<float> noise(size_t(a) * 60 * 2);
    for (auto &x : noise) x = d(gen);
    struct Row { std::string name; Fn fn; };
    std::vector<Row> rows;
    for (char const *q : {"-q", "-l", "-m", "-h", "-v"})
      rows.push_back({std::string("rate ") + q, [q](auto const &i, double x, double y, int c) { return run_wyn(i, x, y, c, q); }});
    // Row order matters: everything pushed between first_variant and first_peer is printed without
    // a rejection of its own.
    size_t const first_variant = rows.size();
    for (char const *q : {"-h", "-v"}) {
      if (avx2)
        rows.push_back({std::string("rate ") + q + " sse2", [q](auto const &i, double x, double y, int c) { return run_wyn(i, x, y, c, q, 1); }});
      rows.push_back({std::string("rate ") + q + " ref", [q](auto const &i, double x, double y, int c) { return run_wyn(i, x, y, c, q, 2); }});
    }
    for (char const *q : {"-h", "-v"}) {
      rows.push_back({std::string("effect ") + q, [q](auto const &i, double x, double y, int c) { return run_effect(i, x, y, c, q); }});
      rows.push_back({std::string("effect ") + q + " ref", [q](auto const &i, double x, double y, int c) { return run_effect(i, x, y, c, q, 2); }});
    }
    size_t const first_peer = rows.size();
    for (auto [name, t] : {std::pair{"src fastest", SRC_SINC_FASTEST}, std::pair{"src medium", SRC_SINC_MEDIUM_QUALITY}, std::pair{"src best", SRC_SINC_BEST_QUALITY}})
      rows.push_back({name, [t = t](auto const &i, double x, double y, int c) { return run_src(i, x, y, c, t); }});
    for (int q : {4, 10})
      rows.push_back({"speex " + std::to_string(q), [q](auto const &i, double x, double y, int c) { return run_speex(i, x, y, c, q); }});
    std::vector<double> secs(rows.size(), 1e300);
    // With the rounds outside and the rows inside, a slow spell of the machine touches one round
    // of several rows rather than every round of one. The timed call includes set-up, allocation
    // and the freeing of the result.
    for (int round = 0; round < rounds; ++round)
      for (size_t i = 0; i < rows.size(); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        rows[i].fn(noise, a, b, 2);
        secs[i] = std::min(secs[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    // Looks a time up by the row's exact name. An unknown name gives 0, which would spoil the
    // ratios below, so renaming a row means changing these strings too.
    auto seconds = [&](char const *name) {
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return secs[i];
      return 0.0;
    };
    double const best = seconds("src best");
    std::printf("%g -> %g Hz, 60 s stereo noise, best of %d rounds\n%-14s %9s %9s %12s\n", a, b, rounds, "", "seconds", "vs best", "rejection");
    for (size_t i = 0; i < rows.size(); ++i) {
      // The kernel variants give the default rows' output, the effect rows the same as
      // samples; their rejection is not measured again.
      bool const variant = i >= first_variant && i < first_peer;
      if (variant)
        std::printf("%-14s %9.3f %9.3f %12s\n", rows[i].name.c_str(), secs[i], secs[i] / best, "(same)");
      else
        std::printf("%-14s %9.3f %9.3f %9.1f dB\n", rows[i].name.c_str(), secs[i], secs[i] / best, rejection(rows[i].fn, a, b));
    }
    // The ratios divide the slower candidate's time by the faster one's for "x faster": 5 s
    // against 0.4 s prints 12.5x. The -v figure is a share of time instead, so at most 1.00 meets
    // its target.
    double const h = seconds("rate -h"), v = seconds("rate -v"), h_ref = seconds("rate -h ref");
    std::printf("target: rate -h at least 10x faster than src best: %.1fx (plain loops: %.1fx)\n",
                best / h, best / h_ref);
    std::printf("target: rate -v no slower than -h with the plain loops: %.2f of its time\n",
                v / h_ref);
    std::printf("through the effect (samples in and out): -h %.1fx faster than src best "
                "(plain loops: %.1fx), -v %.2f of -h's time with the plain loops\n\n",
                best / seconds("effect -h"), best / seconds("effect -h ref"),
                seconds("effect -v") / seconds("effect -h ref"));
  }
  return 0;
}
#else
#include <cstdio>
// Used unless both peer libraries are configured; it measures nothing and still exits with 0.
int main()
{
  std::puts("bench_rate: needs libsamplerate and speexdsp (scripts/setup-deps.sh)");
  return 0;
}
#endif
