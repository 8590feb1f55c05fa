// The real FFT's speed, forward and inverse, for 2^10 to 2^18 points, against
// FFTW's in-place real transforms planned with FFTW_ESTIMATE on the same
// sizes. Prints microseconds per transform and the time ratios; it is not a
// test.
#include "dsp/dsp.h"
#include "wyn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef WYN_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

constexpr int rounds = 5;
// Transforms timed back to back before the input is refreshed (untimed), so
// that values stay far from overflow without a copy inside the timing.
constexpr int batch = 8;
// Points transformed per round and size: long enough to time, short enough
// to repeat on a busy machine.
constexpr double points_per_round = 1 << 23;

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Best time of one transform, in seconds: `transform` runs on `data`, which
// `refresh` restores between batches.
template <class T, class R>
double best_time(int n, T const &transform, R const &refresh)
{
  int const batches = std::max(1, int(points_per_round / n / batch));
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double total = 0;
    for (int b = 0; b < batches; ++b) {
      refresh();
      double const t0 = now();
      for (int i = 0; i < batch; ++i) transform();
      total += now() - t0;
    }
    best = std::min(best, total / (batches * batch));
  }
  return best;
}

std::vector<double> noise(int n)
{
  std::vector<double> v(size_t(n) + 2);
  uint32_t x = 12345;
  for (auto &d : v) d = double(int32_t(x = x * 1664525u + 1013904223u)) / 2147483648.0;
  return v;
}

} // namespace

int main()
{
  wyn_init();
  std::printf("real FFT, in place, best of %d rounds; microseconds per transform\n", rounds);
#ifdef WYN_BENCH_FFTW
  std::printf("%8s %11s %11s %7s %11s %11s %7s\n", "points", "fwd libWyn", "fwd FFTW", "ratio",
              "inv libWyn", "inv FFTW", "ratio");
#else
  std::printf("%8s %11s %11s   (FFTW not found at build time)\n", "points", "fwd libWyn",
              "inv libWyn");
#endif
  for (int bits = 10; bits <= 18; ++bits) {
    int const n = 1 << bits;
    std::vector<double> const input = noise(n);
    std::vector<double> a(input);
    auto refresh = [&] { std::memcpy(a.data(), input.data(), sizeof(double) * size_t(n)); };
    vek_real_fft_inplace(n, 1, a.data()); // grows the tables outside the timing
    double const wf = best_time(n, [&] { vek_real_fft_inplace(n, 1, a.data()); }, refresh);
    double const wi = best_time(n, [&] { vek_real_fft_inplace(n, -1, a.data()); }, refresh);
#ifdef WYN_BENCH_FFTW
    // In place: n + 2 doubles hold the n / 2 + 1 complex values.
    double *f = fftw_alloc_real(size_t(n) + 2);
    auto *fc = reinterpret_cast<fftw_complex *>(f);
    fftw_plan const pf = fftw_plan_dft_r2c_1d(n, f, fc, FFTW_ESTIMATE);
    fftw_plan const pi = fftw_plan_dft_c2r_1d(n, fc, f, FFTW_ESTIMATE);
    auto frefresh = [&] { std::memcpy(f, input.data(), sizeof(double) * (size_t(n) + 2)); };
    double const ff = best_time(n, [&] { fftw_execute(pf); }, frefresh);
    double const fi = best_time(n, [&] { fftw_execute(pi); }, frefresh);
    fftw_destroy_plan(pf);
    fftw_destroy_plan(pi);
    fftw_free(f);
    std::printf("%8d %11.2f %11.2f %7.2f %11.2f %11.2f %7.2f\n", n, wf * 1e6, ff * 1e6, wf / ff,
                wi * 1e6, fi * 1e6, wi / fi);
#else
    std::printf("%8d %11.2f %11.2f\n", n, wf * 1e6, wi * 1e6);
#endif
  }
#ifdef WYN_BENCH_FFTW
  std::printf("ratio: libWyn time / FFTW time\n");
#endif
  wyn_quit();
  return 0;
}
