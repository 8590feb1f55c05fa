// The real FFT's speed, forward and inverse, for 2^8 to 2^18 points, against
// FFTW's in-place real transforms planned with FFTW_ESTIMATE on the same
// sizes: the fast variant (SSE2) and, where the processor has AVX2, its AVX2
// form, each timed through the transform callers use. Prints microseconds per
// transform and the time ratios beside the target (at most 1.2 times FFTW's
// time from 2^8 to 2^16 points); it is not a test.
#include "base/cpu.h"
#include "dsp/dsp.h"
#include "wyn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#ifdef WYN_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr int rounds = 7;
// Transforms timed back to back before the input is refreshed (untimed), so
// that values stay far from overflow without a copy inside the timing.
constexpr int batch = 8;
// Points transformed per round and size: long enough to time, short enough
// to repeat on a busy machine.
constexpr double points_per_round = 1 << 22;

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One timed party: `setup` runs before each of its rounds (untimed),
// `refresh` restores its data between batches, `transform` is timed.
struct Contender {
  std::function<void()> setup, refresh, transform;
  double best = 1e30; // seconds per transform
};

// Best time of one transform for each contender. The rounds take turns, so
// that a change in the machine's load falls on every contender alike.
void race(int n, std::vector<Contender> &field)
{
  int const batches = std::max(1, int(points_per_round / n / batch));
  for (auto &c : field) {
    c.setup();
    c.refresh();
    c.transform(); // grows tables and warms caches outside the timing
  }
  for (int r = 0; r < rounds; ++r)
    for (auto &c : field) {
      c.setup();
      double total = 0;
      for (int b = 0; b < batches; ++b) {
        c.refresh();
        double const t0 = now();
        for (int i = 0; i < batch; ++i) c.transform();
        total += now() - t0;
      }
      c.best = std::min(c.best, total / (batches * batch));
    }
}

// n doubles at a 64-byte boundary.
class Buffer {
public:
  explicit Buffer(size_t n)
      : p_(static_cast<double *>(std::aligned_alloc(64, (n * sizeof(double) + 63) / 64 * 64)))
  {
  }
  ~Buffer() { std::free(p_); }
  Buffer(Buffer const &) = delete;
  Buffer &operator=(Buffer const &) = delete;
  double *data() const { return p_; }

private:
  double *p_;
};

std::vector<double> noise(int n)
{
  std::vector<double> v(size_t(n) + 2);
  uint32_t x = 12345;
  for (auto &d : v) d = double(int32_t(x = x * 1664525u + 1013904223u)) / 2147483648.0;
  return v;
}

constexpr double target = 1.2; // at most this times FFTW's time
constexpr int target_bits = 16;  // for 2^8 .. 2^16 points

} // namespace

int main()
{
  wyn_init();
  bool const avx2 = vek_cpu_has_avx2();
  std::printf("real FFT, in place, best of %d interleaved rounds; microseconds per transform\n",
              rounds);
  if (!avx2) std::printf("(no AVX2 here: the AVX2 column repeats the SSE2 variant)\n");
  std::printf("AVX2+16: the AVX2 form on a buffer 16 bytes past a 64-byte boundary\n");
#ifdef WYN_BENCH_FFTW
  std::printf("%8s %4s %8s %8s %8s %8s %8s %8s %8s %7s\n", "points", "dir", "SSE2", "AVX2",
              "AVX2+16", "FFTW", "r SSE2", "r AVX2", "r +16", "target");
#else
  std::printf("%8s %4s %8s %8s %8s   (FFTW not found at build time)\n", "points", "dir", "SSE2",
              "AVX2", "AVX2+16");
#endif
  for (int bits = 8; bits <= 18; ++bits) {
    int const n = 1 << bits;
    std::vector<double> const input = noise(n);
    // Both libraries work on buffers aligned alike (FFTW's allocator aligns
    // to its vectors; ours here to 64 bytes): a buffer 16 bytes off a 32-byte
    // boundary costs the AVX2 form's full-width loads and stores some speed.
    Buffer const a{size_t(n)}, b{size_t(n) + 2};
    double *const off = b.data() + 2; // 16 bytes past a 64-byte boundary
    auto refresh = [&] { std::memcpy(a.data(), input.data(), sizeof(double) * size_t(n)); };
    auto refresh_off = [&] { std::memcpy(off, input.data(), sizeof(double) * size_t(n)); };
#ifdef WYN_BENCH_FFTW
    // In place: n + 2 doubles hold the n / 2 + 1 complex values.
    double *f = fftw_alloc_real(size_t(n) + 2);
    auto *fc = reinterpret_cast<fftw_complex *>(f);
    fftw_plan const plans[2] = {fftw_plan_dft_r2c_1d(n, f, fc, FFTW_ESTIMATE),
                                fftw_plan_dft_c2r_1d(n, fc, f, FFTW_ESTIMATE)};
    auto frefresh = [&] { std::memcpy(f, input.data(), sizeof(double) * (size_t(n) + 2)); };
#endif
    for (int dir = 0; dir < 2; ++dir) {
      int const sign = dir == 0 ? 1 : -1;
      auto ours = [&] { vek_real_fft_inplace(n, sign, a.data()); };
      std::vector<Contender> field = {
          {[] { vek_cpu_allow_avx2(false); }, refresh, ours},
          {[] { vek_cpu_allow_avx2(true); }, refresh, ours},
          {[] { vek_cpu_allow_avx2(true); }, refresh_off,
           [&] { vek_real_fft_inplace(n, sign, off); }},
      };
#ifdef WYN_BENCH_FFTW
      field.push_back({[] {}, frefresh, [&] { fftw_execute(plans[dir]); }});
#endif
      race(n, field);
      vek_cpu_allow_avx2(true);
      double const sse2 = field[0].best, wide = field[1].best, wide_off = field[2].best;
      char const *name = dir == 0 ? "fwd" : "inv";
#ifdef WYN_BENCH_FFTW
      double const peer = field[3].best;
      char goal[16] = "-";
      if (bits <= target_bits) std::snprintf(goal, sizeof goal, "<= %.1f", target);
      std::printf("%8d %4s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %7s\n", n, name,
                  sse2 * 1e6, wide * 1e6, wide_off * 1e6, peer * 1e6, sse2 / peer, wide / peer,
                  wide_off / peer, goal);
#else
      std::printf("%8d %4s %8.2f %8.2f %8.2f\n", n, name, sse2 * 1e6, wide * 1e6,
                  wide_off * 1e6);
#endif
    }
#ifdef WYN_BENCH_FFTW
    fftw_destroy_plan(plans[0]);
    fftw_destroy_plan(plans[1]);
    fftw_free(f);
#endif
  }
#ifdef WYN_BENCH_FFTW
  std::printf("r: libWyn time / FFTW time (FFTW_ESTIMATE plans) for SSE2, AVX2, AVX2+16\n");
#endif
  wyn_quit();
  return 0;
}
