// A stereo biquad (equalizer 1000 Hz, Q 1, -3 dB) through the effect's flow
// against a plain loop of the same filter on the same coefficients. Prints
// samples per second and the time ratio; it is not a test.
#include "core/wyn_i.h"
#include "effects/biquad.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Sets up one mono instance with no chain around it: options, then signals, then start. Returns
// null if a step fails; main releases the result with free.
wyn_effect_t *started_equalizer()
{
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect("equalizer"));
  char arg0[] = "1000", arg1[] = "1q", arg2[] = "-3";
  char *args[] = {arg0, arg1, arg2};
  if (!e || wyn_effect_options(e, 3, args) != 0) return nullptr;
  e->in_signal.sample_rate = 44100;
  e->in_signal.channels = 1;
  e->in_signal.precision_bits = 16;
  e->out_signal = e->in_signal;
  if (e->handler.start(e) != 0) return nullptr;
  return e;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main()
{
  size_t const n = size_t(1) << 22;
  std::vector<wyn_sample_t> x(n), y(n), z(n);
  uint32_t r = 12345;
  // The shift leaves 0 to 2^30 - 1 and the subtraction centres it, so samples lie in -2^29 to 2^29
  // - 1, a quarter of 32-bit full scale. That gives the filter headroom before the casts to a
  // sample.
  for (auto &v : x) v = static_cast<wyn_sample_t>((r = r * 1664525u + 1013904223u) >> 2) - (1 << 29);
  wyn_effect_t *ch[2] = {started_equalizer(), started_equalizer()};
  if (!ch[0] || !ch[1]) {
    std::fprintf(stderr, "cannot start the equalizer\n");
    return 1;
  }
  // Both instances got the same options and signals, so the first one's coefficients serve the
  // plain loop for both channels.
  auto const *p = static_cast<vek_biquad_t const *>(ch[0]->private_data);
  double best_effect = 1e30, best_plain = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (wyn_effect_t *e : ch) {
      size_t isamp = n, osamp = n;
      e->handler.flow(e, x.data(), y.data(), &isamp, &osamp);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int c = 0; c < 2; ++c) {
      // The two past outputs are kept as unrounded doubles, so rounding to a sample does not feed
      // back into the filter.
      double i1 = 0, i2 = 0, o1 = 0, o2 = 0;
      for (size_t k = 0; k < n; ++k) {
        double in = x[k];
        double out = p->b0 * in + p->b1 * i1 + p->b2 * i2 - p->a1 * o1 - p->a2 * o2;
        // Older values move first: i2 must take i1 before in replaces it, and o2 must take o1
        // likewise.
        i2 = i1, i1 = in, o2 = o1, o1 = out;
        z[k] = static_cast<wyn_sample_t>(std::lround(out));
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    if (seconds(t0, t1) < best_effect) best_effect = seconds(t0, t1);
    if (seconds(t1, t2) < best_plain) best_plain = seconds(t1, t2);
  }
  std::printf("stereo biquad, %zu samples per channel, best of 5\n", n);
  std::printf("  effect flow  %.3g samples/s\n", 2 * n / best_effect);
  std::printf("  plain loop   %.3g samples/s\n", 2 * n / best_plain);
  std::printf("  time ratio effect/plain %.2f\n", best_effect / best_plain);
  for (wyn_effect_t *e : ch) {
    // private_data is reached through e, so it has to be freed first.
    std::free(e->private_data);
    std::free(e);
  }
  return 0;
}
