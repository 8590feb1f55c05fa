// LPC-10 on 60 s of speech-like input at 8000 Hz: encoding (write) and
// decoding (read) through the library, one core, best of five rounds.
// Prints each time and its real-time factor (audio seconds per second of
// work); it is not a test.
#include "bench_common.h"
#include "wyn.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double lpc_rate = 8000;
constexpr double seconds = 60;
constexpr size_t samples = size_t(seconds * lpc_rate);

// Half-second syllables: a voiced vowel whose pitch glides between 90 and
// 220 Hz through two resonators, then a short burst of noise, then a pause.
std::vector<wyn_sample_t> speech_like()
{
  std::vector<wyn_sample_t> out(samples);
  // y[f] holds the last two outputs of resonator f, the newer one first.
  double y[2][2] = {};
  double phase = 0;
  uint32_t x = 1;
  for (size_t i = 0; i < samples; ++i) {
    double const t = double(i) / lpc_rate, in_syllable = std::fmod(t, 0.5);
    double const f0 = 155 + 65 * std::sin(2 * M_PI * 0.3 * t);
    x = x * 1664525u + 1013904223u;
    double v = 0;
    if (in_syllable < 0.3) {
      // phase counts pitch periods, and each wrap emits one unit pulse. At 160 Hz it grows by 0.02
      // per sample, a pulse every 50 samples. Subtracting 1 instead of resetting to 0 keeps the
      // remainder, so the pitch stays right on average.
      phase += f0 / lpc_rate;
      if (phase >= 1) phase -= 1, v = 1;
    } else if (in_syllable < 0.4) {
      v = 0.05 * (int32_t(x) / 2147483648.0);
    }
    double const formants[2] = {650 + 200 * std::sin(t), 1300 + 400 * std::cos(0.7 * t)};
    for (int f = 0; f < 2; ++f) {
      // The pole radius for a bandwidth of 120 Hz, about 0.954. Being below 1, it makes the
      // ringing die away, which also carries sound on into the pause.
      double const r = std::exp(-M_PI * 120 / lpc_rate);
      double const o =
          v + 2 * r * std::cos(2 * M_PI * formants[f] / lpc_rate) * y[f][0] - r * r * y[f][1];
      y[f][1] = y[f][0];
      y[f][0] = o;
      // The resonators run in series: the second one filters the output of the first.
      v = o;
    }
    // 0.02 offsets the gain of the resonators, and the clamp to -1..1 keeps the scaled value
    // within a 32-bit sample.
    out[i] = wyn_sample_t(std::lround(std::max(-1.0, std::min(1.0, 0.02 * v)) * 2147483647.0));
  }
  return out;
}

double encode_once(std::string const &path, std::vector<wyn_sample_t> const &in)
{
  wyn_signal_info_t sig = {lpc_rate, 1, 16, 0, nullptr};
  auto const t0 = std::chrono::steady_clock::now();
  wyn_stream_t *w = wyn_open_write(path.c_str(), &sig, nullptr, "lpc10", nullptr, nullptr);
  if (!w) return -1;
  bool ok = true;
  for (size_t i = 0; i < in.size(); i += bench::chunk) {
    size_t const n = std::min(bench::chunk, in.size() - i);
    // After a failed write, ok short-circuits the remaining ones, and the loop runs out to the
    // close below. For 480000 samples there are 58 full chunks and a last one of 4864.
    ok = ok && wyn_write(w, in.data() + i, n) == n;
  }
  ok = wyn_close(w) == 0 && ok;
  return ok ? bench::seconds_since(t0) : -1;
}

// Returns the time, or -1 if the file does not open; the number of samples read goes to got, which
// main prints.
double decode_once(std::string const &path, size_t *got)
{
  std::vector<wyn_sample_t> buf(bench::chunk);
  auto const t0 = std::chrono::steady_clock::now();
  wyn_stream_t *r = wyn_open_read(path.c_str(), nullptr, nullptr, "lpc10");
  if (!r) return -1;
  *got = 0;
  for (size_t n; (n = wyn_read(r, buf.data(), buf.size())) > 0;) *got += n;
  wyn_close(r);
  return bench::seconds_since(t0);
}

} // namespace

int main()
{
  wyn_init();
  bench::ScratchDir dir;
  if (!dir.ok()) {
    std::printf("no scratch directory\n");
    return 1;
  }
  // file() also records the path, so the destructor of dir removes the file before the directory.
  std::string const path = dir.file("speech.lpc");
  std::vector<wyn_sample_t> const in = speech_like();
  double enc = 1e30, dec = 1e30;
  size_t got = 0;
  for (int round = 0; round < bench::rounds; ++round) {
    // The order matters: decoding reads the file that this round's encoding has just written.
    double const e = encode_once(path, in);
    double const d = decode_once(path, &got);
    if (e < 0 || d < 0) {
      std::printf("a run failed (encode %s, decode %s)\n", e < 0 ? "failed" : "ok",
                  d < 0 ? "failed" : "ok");
      return 1;
    }
    enc = std::min(enc, e);
    dec = std::min(dec, d);
  }
  std::printf("LPC-10, %.0f s of speech-like audio at %.0f Hz, best of %d\n", seconds, lpc_rate,
              bench::rounds);
  // With 60 s of audio, an encode time of 0.05 s gives a factor of 1200.
  std::printf("  encode  %.3f s  real-time factor %.0f\n", enc, seconds / enc);
  std::printf("  decode  %.3f s  real-time factor %.0f  (%zu samples)\n", dec, seconds / dec, got);
  wyn_quit();
  return 0;
}
