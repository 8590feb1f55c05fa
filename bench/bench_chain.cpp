// The flow engine's cost: 16-bit stereo raw copied to raw by a bare
// wyn_read/wyn_write loop, by a chain input -> output, and by a chain with
// ten pass-through effects in between. Prints samples per second and the
// ratios; it is not a test.
#include "bench_common.h"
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

// Copies its input through the default flow; the engine fills in the other
// defaults (options, start, drain, stop, release).
wyn_effect_handler_t const pass_handler = {
    "pass", nullptr, WYN_EFFECT_MULTI_CHANNEL, nullptr, nullptr, vek_default_flow,
    nullptr, nullptr, nullptr, 0};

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
  if (s.out->samples_done != frames * channels) return -1;
  return seconds_since(t0);
}

bool add(wyn_effects_chain_t *chain, wyn_signal_info_t *signal, wyn_signal_info_t const *out,
         wyn_effect_handler_t const *handler, char *word)
{
  if (!handler) return false;
  wyn_effect_t *e = wyn_create_effect(handler);
  bool ok = e && wyn_effect_options(e, word ? 1 : 0, &word) == 0 &&
            wyn_add_effect(chain, e, signal, out) == 0;
  std::free(e); // the chain keeps its own copies
  return ok;
}

double run_chain(std::string const &in_path, std::string const &out_path, int effects)
{
  auto t0 = std::chrono::steady_clock::now();
  streams_t s(in_path, out_path);
  if (!s.ok()) return -1;
  wyn_effects_chain_t *chain = wyn_create_effects_chain(&s.in->encoding, &s.out->encoding);
  wyn_signal_info_t signal = s.in->signal;
  bool ok = add(chain, &signal, &s.out->signal, wyn_find_effect("input"),
                reinterpret_cast<char *>(s.in));
  for (int i = 0; ok && i < effects; ++i)
    ok = add(chain, &signal, &s.out->signal, &pass_handler, nullptr);
  ok = ok && add(chain, &signal, &s.out->signal, wyn_find_effect("output"),
                 reinterpret_cast<char *>(s.out));
  ok = ok && wyn_flow_effects(chain, nullptr, nullptr) == 0;
  wyn_delete_effects_chain(chain);
  if (!ok || s.out->samples_done != frames * channels) return -1;
  return seconds_since(t0);
}

} // namespace

int main()
{
  wyn_get_globals()->max_log_level = 1;
  ScratchDir dir;
  std::string const in = dir.file("in.raw"), out = dir.file("out.raw");
  if (!dir.ok() || !write_noise_raw(in, frames * channels)) return 1;
  double const samples = double(frames * channels);
  // Rounds interleave the three runs so that a busy moment of a shared
  // machine does not favour one of them; each keeps its best time.
  double t_loop = 1e30, t_chain = 1e30, t_pass = 1e30;
  for (int i = 0; i < rounds && t_loop > 0 && t_chain > 0 && t_pass > 0; ++i) {
    double t;
    t = run_loop(in, out);
    t_loop = t < 0 ? -1 : std::min(t_loop, t);
    t = run_chain(in, out, 0);
    t_chain = t < 0 ? -1 : std::min(t_chain, t);
    t = run_chain(in, out, pass_effects);
    t_pass = t < 0 ? -1 : std::min(t_pass, t);
  }
  std::printf("raw s16 stereo -> raw s16, %.0f s at %.0f Hz (%.0f samples), best of %d\n",
              frames / rate, rate, samples, rounds);
  if (t_loop < 0 || t_chain < 0 || t_pass < 0) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("  %-28s %8.1f Msamples/s\n", "wyn_read/wyn_write loop", samples / t_loop / 1e6);
  std::printf("  %-28s %8.1f Msamples/s   time vs loop %.2f\n", "input -> output",
              samples / t_chain / 1e6, t_chain / t_loop);
  std::printf("  %-28s %8.1f Msamples/s   time vs loop %.2f, vs input -> output %.2f\n",
              "input -> 10 pass -> output", samples / t_pass / 1e6, t_pass / t_loop,
              t_pass / t_chain);
  std::printf("  engine cost per pass-through effect: %.2f ns/sample\n",
              (t_pass - t_chain) / pass_effects / samples * 1e9);
  return 0;
}
