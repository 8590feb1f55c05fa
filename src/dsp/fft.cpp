// Real and complex power-of-two DFTs in place, on one process-wide cache of
// twiddle and cosine tables that grows to the longest length asked for.
//
// The complex transform bit-reverses its input and then runs radix-2 passes
// of growing span whose twiddle is constant over each block; block g of a
// pass with 2^L blocks turns by pi * bitrev_L(g) / 2^L. The twiddle table
// holds the quarter circle in bit-reversed order, so block 2q uses entry q
// and block 2q + 1 uses entry q turned by a quarter; the prefix of a long
// table is the table of every shorter transform.
//
// This is the reference; the transforms callers use dispatch to the fast
// variant in fft_fast.cpp (or its AVX2 form), which keeps these tables'
// counts as well.
#include "dsp/dsp.h"

#include "base/cpu.h"

#include <cmath>
#include <utility>

int fft_len = -1;
int *vek_fft_br = nullptr;
double *vek_fft_sc = nullptr;

namespace {

// Moves every complex value of a[0 .. n-1] to its bit-reversed place. The
// reversed index is stepped, not looked up, so no length is out of reach.
template <bool Conjugate>
void bit_reverse(int n, double *a)
{
  int const points = n / 2;
  for (int i = 0, j = 0; i < points; ++i) {
    if (i < j) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
    if (Conjugate) a[2 * i + 1] = -a[2 * i + 1];
    int bit = points >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

void make_twiddles(int nw, int *ip, double *w)
{
  ip[0] = nw;
  ip[1] = 1; // the cosines move behind the new twiddles: rebuild them too
  if (nw <= 2) return;
  int const nwh = nw / 2;
  double const delta = (M_PI / 4) / nwh;
  w[0] = 1;
  w[1] = 0;
  w[nwh] = w[nwh + 1] = std::cos(delta * nwh);
  for (int j = 2; j < nwh; j += 2) {
    double const c = std::cos(delta * j), s = std::sin(delta * j);
    w[j] = c;
    w[j + 1] = s;
    w[nw - j] = s;
    w[nw - j + 1] = c;
  }
  bit_reverse<false>(nw, w);
}

void make_cosines(int nc, int *ip, double *c)
{
  ip[1] = nc;
  if (nc <= 1) return;
  int const nch = nc / 2;
  double const delta = (M_PI / 4) / nch;
  c[0] = std::cos(delta * nch);
  c[nch] = 0.5 * c[0];
  for (int j = 1; j < nch; ++j) {
    c[j] = 0.5 * std::cos(delta * j);
    c[nc - j] = 0.5 * std::sin(delta * j);
  }
}

// exp(+2 pi i jk/N) of bit-reversed input, natural-order output.
void forward_stages(int n, double *a, double const *w)
{
  int const points = n / 2;
  for (int h = 1; h < points; h <<= 1) {
    int const blocks = points / (2 * h);
    for (int g = 0; g < blocks; ++g) {
      int const q = g >> 1;
      double wr = 1, wi = 0;
      if (q) wr = w[2 * q], wi = w[2 * q + 1];
      if (g & 1) {
        double const t = wr;
        wr = -wi;
        wi = t;
      }
      double *x = a + 4 * h * g, *y = x + 2 * h;
      if (g == 0) {
        for (int j = 0; j < 2 * h; j += 2) {
          double const dr = x[j] - y[j], di = x[j + 1] - y[j + 1];
          x[j] += y[j];
          x[j + 1] += y[j + 1];
          y[j] = dr;
          y[j + 1] = di;
        }
        continue;
      }
      for (int j = 0; j < 2 * h; j += 2) {
        double const dr = x[j] - y[j], di = x[j + 1] - y[j + 1];
        x[j] += y[j];
        x[j + 1] += y[j + 1];
        y[j] = dr * wr - di * wi;
        y[j + 1] = dr * wi + di * wr;
      }
    }
  }
}

// Input bit-reversed and conjugated; the conjugated result of the forward
// passes is then the exp(-...) transform.
void backward_stages(int n, double *a, double const *w)
{
  forward_stages(n, a, w);
  for (int j = 1; j < n; j += 2) a[j] = -a[j];
}

// Turns a half-length complex transform into the real forward transform,
// or (Backward) prepares the real inverse for a half-length complex inverse.
template <bool Backward>
void real_pass(int n, double *a, int nc, double const *c)
{
  if (Backward) a[1] = -a[1];
  int const m = n / 2, ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    int const k = n - j;
    kk += ks;
    double const wkr = 0.5 - c[nc - kk], wki = Backward ? -c[kk] : c[kk];
    double const xr = a[j] - a[k], xi = a[j + 1] + a[k + 1];
    double const yr = wkr * xr - wki * xi, yi = wkr * xi + wki * xr;
    a[j] -= yr;
    a[k] += yr;
    if (Backward) {
      a[j + 1] = yi - a[j + 1];
      a[k + 1] = yi - a[k + 1];
    } else {
      a[j + 1] -= yi;
      a[k + 1] -= yi;
    }
  }
  if (Backward) a[m + 1] = -a[m + 1];
}

// Builds the twiddles and cosines a real transform of n doubles reads; the
// work area's counts are kept whichever variant then runs.
void prepare_real(int n, int *ip, double *w)
{
  if (n > 4 * ip[0]) make_twiddles(n / 4, ip, w);
  if (n > 4 * ip[1]) make_cosines(n / 4, ip, w + ip[0]);
}

void prepare_complex(int n, int *ip, double *w)
{
  if (n > 4 * ip[0]) make_twiddles(n / 4, ip, w);
}

void real_transform(int n, int sign, double *a, int *ip, double *w)
{
  prepare_real(n, ip, w);
  int const nw = ip[0], nc = ip[1];
  if (sign >= 0) {
    if (n > 4) {
      bit_reverse<false>(n, a);
      forward_stages(n, a, w);
      real_pass<false>(n, a, nc, w + nw);
    } else if (n == 4) {
      forward_stages(n, a, w);
    }
    double const t = a[0] - a[1];
    a[0] += a[1];
    a[1] = t;
  } else {
    a[1] = 0.5 * (a[0] - a[1]);
    a[0] -= a[1];
    if (n > 4) {
      real_pass<true>(n, a, nc, w + nw);
      bit_reverse<false>(n, a);
      backward_stages(n, a, w);
    } else if (n == 4) {
      forward_stages(n, a, w);
    }
  }
}

void complex_transform(int n, int sign, double *a, int *ip, double *w)
{
  prepare_complex(n, ip, w);
  if (n > 4) {
    if (sign >= 0) {
      bit_reverse<false>(n, a);
      forward_stages(n, a, w);
    } else {
      bit_reverse<true>(n, a);
      backward_stages(n, a, w);
    }
  } else if (n == 4) {
    forward_stages(n, a, w);
  }
}

// The one choice between the variants: the fast one serves every length, in
// its AVX2 form where the processor has that (the same bits either way).
enum class Variant { reference, fast, fast_avx2 };

Variant use_fast_variant()
{
  if (VEK_HAVE_AVX2_VARIANTS && vek_cpu_has_avx2()) return Variant::fast_avx2;
  return Variant::fast;
}

// Entries of the work area for a cache of len doubles.
size_t work_area_size(int len)
{
  double const half = std::floor(double(len / 2) + 0.5);
  int const bits = int(std::floor(std::log2(half)));
  return 2 + (size_t(1) << (bits / 2));
}

} // namespace

extern "C" {

void vek_init_fft_tables(void)
{
  if (fft_len < 0 && !vek_fft_br && !vek_fft_sc) fft_len = 0;
}

void vek_release_fft_tables(void)
{
  std::free(vek_fft_br);
  std::free(vek_fft_sc);
  vek_fft_fast_release();
  vek_fft_br = nullptr;
  vek_fft_sc = nullptr;
  fft_len = -1;
}

int vek_grow_fft_tables(int len)
{
  vek_fft_fast_grow(len);
  if (fft_len >= len) return 0;
  // A cache never initialised (transforms before wyn_init or after
  // wyn_quit) starts out empty like a fresh one.
  bool const was_empty = fft_len <= 0 || !vek_fft_br;
  fft_len = len;
  vek_fft_br = static_cast<int *>(vek_realloc(vek_fft_br, work_area_size(len) * sizeof(int)));
  vek_fft_sc = static_cast<double *>(vek_realloc(vek_fft_sc, size_t(len / 2) * sizeof(double)));
  if (was_empty) vek_fft_br[0] = vek_fft_br[1] = 0;
  return 1;
}

void vek_real_fft_reference(int n, int sign, double *a)
{
  if (n < 2) return;
  vek_grow_fft_tables(n);
  real_transform(n, sign, a, vek_fft_br, vek_fft_sc);
}

void vek_complex_fft_reference(int n, int sign, double *a)
{
  if (n < 2) return;
  vek_grow_fft_tables(n);
  complex_transform(n, sign, a, vek_fft_br, vek_fft_sc);
}

void vek_real_fft_inplace(int n, int sign, double *a)
{
  if (n < 2) return;
  Variant const v = use_fast_variant();
  if (v == Variant::reference) return vek_real_fft_reference(n, sign, a);
  vek_grow_fft_tables(n);
  prepare_real(n, vek_fft_br, vek_fft_sc);
  if (v == Variant::fast_avx2) vek_real_fft_fast_avx2(n, sign, a);
  else vek_real_fft_fast(n, sign, a);
}

void vek_complex_fft_inplace(int n, int sign, double *a)
{
  if (n < 2) return;
  Variant const v = use_fast_variant();
  if (v == Variant::reference) return vek_complex_fft_reference(n, sign, a);
  vek_grow_fft_tables(n);
  prepare_complex(n, vek_fft_br, vek_fft_sc);
  if (v == Variant::fast_avx2) vek_complex_fft_fast_avx2(n, sign, a);
  else vek_complex_fft_fast(n, sign, a);
}

} // extern "C"
