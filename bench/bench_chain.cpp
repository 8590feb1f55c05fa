// The flow engine's cost and the cost of cheap effects: ten minutes of
// 16-bit stereo raw copied to raw by a bare wyn_read/wyn_write loop, by a
// chain input -> output, by a chain with ten pass-through effects in between,
// and by chains with 1 and 10 copies of each of vol, gain, remix, dcshift and
// equalizer. Prints samples per second and each chain's time against the
// chain without effects (the target: ten cheap effects cost at most 1.5x).
// It is not a test.
#include "bench_common.h"
#include "base/cpu.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int pass_effects = 10;
// Ten minutes: long enough that the effects, not the setup, set the time.
constexpr size_t bench_frames = size_t(600 * rate);
constexpr size_t bench_samples = bench_frames * channels;
constexpr int bench_rounds = 3;
constexpr double target_ratio = 1.5;

// Copies its input through the default flow; the engine fills in the other
// defaults (options, start, drain, stop, release).
wyn_effect_handler_t const pass_handler = {
    "pass", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, vek_default_flow,
    nullptr, nullptr, nullptr, 0};

// An effect of the chain: its name and its option words (stereo in, stereo out).
struct effect_words_t {
  char const *label;
  std::vector<std::string> words;
};

std::vector<effect_words_t> const cheap_effects = {
    {"vol 0.999", {"vol", "0.999"}},
    {"gain -0.01", {"gain", "-0.01"}},
    {"remix 1v.6,2v.4 1v.4,2v.6", {"remix", "1v.6,2v.4", "1v.4,2v.6"}},
    {"dcshift 0.001", {"dcshift", "0.001"}},
    {"equalizer 1000 1q -3", {"equalizer", "1000", "1q", "-3"}},
};

struct streams_t {
  wyn_stream_t *in = nullptr, *out = nullptr;

  streams_t(std::string const &in_path, std::string const &out_path)
  {
    wyn_signal_info_t sig = {rate, channels, 16, 0, nullptr};
    wyn_encoding_info_t enc;
    std::memset(&enc, 0, sizeof enc);
    wyn_init_encodinginfo(&enc);
    enc.encoding = WYN_ENCODING_SIGNED_PCM;
    enc.sample_bits = 16;
    in = wyn_open_read(in_path.c_str(), &sig, &enc, "raw");
    if (!in) return;
    wyn_signal_info_t osig = in->signal;
    wyn_encoding_info_t oenc = in->encoding;
    out = wyn_open_write(out_path.c_str(), &osig, &oenc, "raw", nullptr, nullptr);
  }
  ~streams_t()
  {
    if (out) wyn_close(out);
    if (in) wyn_close(in);
  }
  bool ok() const { return in && out; }
};

double run_loop(std::string const &in_path, std::string const &out_path)
{
  auto t0 = std::chrono::steady_clock::now();
  streams_t s(in_path, out_path);
  if (!s.ok()) return -1;
  std::vector<wyn_sample_t> buf(chunk);
  size_t n;
  while ((n = wyn_read(s.in, buf.data(), chunk)) > 0)
    if (wyn_write(s.out, buf.data(), n) != n) return -1;
  if (s.out->samples_done != bench_samples) return -1;
  return seconds_since(t0);
}

// Adds one effect; words[0] names it unless handler is given, and the other
// words are its options (the streams' effects take the stream as their word).
bool add(wyn_effects_chain_t *chain, wyn_signal_info_t *signal, wyn_signal_info_t const *out,
         wyn_effect_handler_t const *handler, std::vector<char *> words)
{
  if (!handler) return false;
  wyn_effect_t *e = wyn_create_effect(handler);
  bool ok = e && wyn_effect_options(e, int(words.size()), words.data()) == 0 &&
            wyn_add_effect(chain, e, signal, out) == 0;
  std::free(e); // the chain keeps its own copies
  return ok;
}

// input -> count x effect (pass-through when effect is null) -> output.
double run_chain(std::string const &in_path, std::string const &out_path,
                 effect_words_t const *effect, int count)
{
  auto t0 = std::chrono::steady_clock::now();
  streams_t s(in_path, out_path);
  if (!s.ok()) return -1;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(&s.in->encoding, &s.out->encoding);
  wyn_signal_info_t signal = s.in->signal;
  bool ok = add(chain, &signal, &s.out->signal, wyn_find_effect("input"),
                {reinterpret_cast<char *>(s.in)});
  for (int i = 0; ok && i < count; ++i) {
    if (!effect) {
      ok = add(chain, &signal, &s.out->signal, &pass_handler, {});
      continue;
    }
    std::vector<char *> words;
    for (size_t w = 1; w < effect->words.size(); ++w)
      words.push_back(const_cast<char *>(effect->words[w].c_str()));
    ok = add(chain, &signal, &s.out->signal, wyn_find_effect(effect->words[0].c_str()), words);
  }
  ok = ok && add(chain, &signal, &s.out->signal, wyn_find_effect("output"),
                 {reinterpret_cast<char *>(s.out)});
  ok = ok && wyn_flow_effects(chain, nullptr, nullptr) == 0;
  wyn_delete_effects_chain(chain);
  if (!ok || s.out->samples_done != bench_samples) return -1;
  return seconds_since(t0);
}

void keep_best(double &best, double t) { best = t < 0 || best < 0 ? -1 : std::min(best, t); }

} // namespace

// An argument keeps only the effects whose label starts with it; a second
// argument "sse2" turns the AVX2 variants off, to compare the two.
int main(int argc, char **argv)
{
  if (argc > 2 && std::strcmp(argv[2], "sse2") == 0) vek_cpu_allow_avx2(false);
  wyn_get_globals()->max_log_level = 1;
  ScratchDir dir;
  std::string const in = dir.file("in.raw"), out = dir.file("out.raw");
  if (!dir.ok() || !write_noise_raw(in, bench_samples)) return 1;
  double const samples = double(bench_samples);
  std::vector<effect_words_t> effects;
  for (effect_words_t const &e : cheap_effects)
    if (argc < 2 || std::strncmp(e.label, argv[1], std::strlen(argv[1])) == 0) effects.push_back(e);
  size_t const kinds = effects.size();
  // Rounds interleave the runs so that a busy moment of a shared machine
  // does not favour one of them; each keeps its best time.
  double t_loop = 1e30, t_chain = 1e30, t_pass = 1e30;
  std::vector<double> t_one(kinds, 1e30), t_ten(kinds, 1e30);
  for (int i = 0; i < bench_rounds; ++i) {
    keep_best(t_loop, run_loop(in, out));
    keep_best(t_chain, run_chain(in, out, nullptr, 0));
    keep_best(t_pass, run_chain(in, out, nullptr, pass_effects));
    for (size_t k = 0; k < kinds; ++k) {
      keep_best(t_one[k], run_chain(in, out, &effects[k], 1));
      keep_best(t_ten[k], run_chain(in, out, &effects[k], 10));
    }
  }
  std::printf("raw s16 stereo -> raw s16, %.0f s at %.0f Hz (%.0f samples), best of %d, %s\n",
              bench_frames / rate, rate, samples, bench_rounds,
              vek_cpu_has_avx2() ? "AVX2 variants" : "SSE2 variants");
  bool failed = t_loop < 0 || t_chain < 0 || t_pass < 0;
  for (size_t k = 0; k < kinds; ++k) failed = failed || t_one[k] < 0 || t_ten[k] < 0;
  if (failed) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("  %-30s %8.1f Msamples/s\n", "wyn_read/wyn_write loop", samples / t_loop / 1e6);
  std::printf("  %-30s %8.1f Msamples/s   time vs loop %.2f\n", "input -> output",
              samples / t_chain / 1e6, t_chain / t_loop);
  std::printf("  %-30s %8.1f Msamples/s   time vs input -> output %.2f\n",
              "input -> 10 pass -> output", samples / t_pass / 1e6, t_pass / t_chain);
  std::printf("  engine cost per pass-through effect: %.2f ns/sample\n",
              (t_pass - t_chain) / pass_effects / samples * 1e9);
  std::printf("\n  time vs input -> output (target for 10 cheap effects: at most %.1fx)\n",
              target_ratio);
  std::printf("  %-30s %8s %8s %8s   %s\n", "effect", "x0", "x1", "x10", "ns/sample/effect");
  for (size_t k = 0; k < kinds; ++k) {
    double const r10 = t_ten[k] / t_chain;
    std::printf("  %-30s %8.2f %8.2f %8.2f   %6.2f   %s\n", effects[k].label, 1.0,
                t_one[k] / t_chain, r10, (t_ten[k] - t_chain) / 10 / samples * 1e9,
                r10 <= target_ratio ? "meets target" : "above target");
  }
  return 0;
}
