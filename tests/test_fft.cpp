// The FFT and its shared tables: the transforms against the direct DFT, the
// packed layout and sign, the tables' growth and lifecycle.
#include "support.h"

#include "base/cpu.h"
#include "dsp/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

using cld = std::complex<long double>;

// exp(+2 pi i m / n) for every m, the angles reduced exactly.
struct Roots {
  explicit Roots(size_t n) : r(n)
  {
    for (size_t m = 0; m < n; ++m) {
      long double const angle = 2.0L * 3.14159265358979323846264338327950288L * (long double)m / n;
      r[m] = cld(cosl(angle), sinl(angle));
    }
  }
  cld operator()(uint64_t m, int sign) const
  {
    cld const v = r[m % r.size()];
    return sign >= 0 ? v : std::conj(v);
  }
  std::vector<cld> r;
};

// Direct DFT of one bin of a complex sequence (roots of its point count).
cld direct_bin(std::vector<double> const &x, Roots const &roots, size_t k, int sign)
{
  cld sum = 0;
  for (size_t j = 0; j < x.size() / 2; ++j)
    sum += cld(x[2 * j], x[2 * j + 1]) * roots(uint64_t(j) * k, sign);
  return sum;
}

// Direct real DFT bin: R[k] + i I[k] with the positive-sine convention.
cld direct_real_bin(std::vector<double> const &x, Roots const &roots, size_t k)
{
  cld sum = 0;
  for (size_t j = 0; j < x.size(); ++j) sum += (long double)x[j] * roots(uint64_t(j) * k, +1);
  return sum;
}

std::vector<double> noise(size_t n, uint32_t seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (auto &x : v) x = d(gen);
  return v;
}

double rms(std::vector<double> const &v)
{
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / double(v.size()));
}

// Every bin for short lengths; a spread of bins for long ones, where the
// direct formula over all bins would take too long.
std::vector<size_t> bins_to_check(size_t bins)
{
  std::vector<size_t> ks;
  if (bins <= 512) {
    for (size_t k = 0; k < bins; ++k) ks.push_back(k);
    return ks;
  }
  for (size_t k : {size_t(0), size_t(1), size_t(2), bins / 4 - 1, bins / 4, bins / 2 - 1, bins / 2,
                   bins / 2 + 1, bins - 1})
    ks.push_back(k);
  std::mt19937 gen{unsigned(bins)};
  for (int i = 0; i < 12; ++i) ks.push_back(gen() % bins);
  return ks;
}

class FftCache : public testing::Test {
protected:
  void SetUp() override
  {
    vek_release_fft_tables();
    vek_init_fft_tables();
  }
  void TearDown() override { vek_release_fft_tables(); }
};

} // namespace

// ------------------------------------------------------------------ FFT

class FftLength : public FftCache, public testing::WithParamInterface<int> {};

TEST_P(FftLength, RealForwardMatchesDirectDft)
{
  int const n = 1 << GetParam();
  uint32_t const seed = 1000u + unsigned(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<double> x = noise(size_t(n), seed), a = x;
  vek_real_fft_inplace(n, 1, a.data());
  double const tol = 2e-15 * GetParam() * rms(x) * std::sqrt(double(n)) + 1e-15;
  Roots const roots{size_t(n)};
  for (size_t k : bins_to_check(size_t(n / 2 + 1))) {
    cld const want = direct_real_bin(x, roots, k);
    double re, im;
    if (k == 0) re = a[0], im = 0;
    else if (k == size_t(n / 2)) re = a[1], im = 0;
    else re = a[2 * k], im = a[2 * k + 1];
    ASSERT_NEAR(re, double(want.real()), tol) << "bin " << k;
    ASSERT_NEAR(im, double(want.imag()), tol) << "bin " << k;
  }
}

TEST_P(FftLength, RealInverseMatchesFormulaAndRoundTrips)
{
  int const n = 1 << GetParam();
  uint32_t const seed = 2000u + unsigned(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<double> x = noise(size_t(n), seed), a = x;
  vek_real_fft_inplace(n, 1, a.data());
  std::vector<double> packed = a;
  vek_real_fft_inplace(n, -1, a.data());
  double const tol = 2e-15 * GetParam() * rms(x) * n / 2 + 1e-15;
  for (int j = 0; j < n; ++j) ASSERT_NEAR(a[size_t(j)], x[size_t(j)] * n / 2, tol) << j;
  // The inverse's defining sum, at a few outputs.
  if (n <= 2) return;
  Roots const roots{size_t(n)};
  for (size_t j : {size_t(0), size_t(1), size_t(n / 3), size_t(n - 1)}) {
    long double s = 0.5L * (packed[0] + packed[1] * ((j & 1) ? -1 : 1));
    for (size_t k = 1; k < size_t(n / 2); ++k) {
      cld const r = roots(uint64_t(j) * k, +1);
      s += packed[2 * k] * r.real() + packed[2 * k + 1] * r.imag();
    }
    ASSERT_NEAR(a[j], double(s), tol) << j;
  }
}

TEST_P(FftLength, ComplexBothSignsMatchDirectDftAndRoundTrip)
{
  int const n = 1 << GetParam();
  uint32_t const seed = 3000u + unsigned(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<double> x = noise(size_t(n), seed);
  double const tol = 2e-15 * GetParam() * rms(x) * std::sqrt(double(n)) + 1e-15;
  Roots const roots{size_t(n / 2)};
  for (int sign : {1, -1}) {
    std::vector<double> a = x;
    vek_complex_fft_inplace(n, sign, a.data());
    for (size_t k : bins_to_check(size_t(n / 2))) {
      cld const want = direct_bin(x, roots, k, sign);
      ASSERT_NEAR(a[2 * k], double(want.real()), tol) << "sign " << sign << " bin " << k;
      ASSERT_NEAR(a[2 * k + 1], double(want.imag()), tol) << "sign " << sign << " bin " << k;
    }
    vek_complex_fft_inplace(n, -sign, a.data());
    for (int j = 0; j < n; ++j)
      ASSERT_NEAR(a[size_t(j)], x[size_t(j)] * (n / 2), tol * std::sqrt(double(n))) << j;
  }
}

// Up to 2^21 doubles: past 2^19 a fixed bit-reversal table would overflow.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftLength, testing::Range(1, 22),
                         [](testing::TestParamInfo<int> const &i) {
                           return "n2pow" + std::to_string(i.param);
                         });

// The fast variant against the scalar reference, both directions, real and
// complex, on a buffer one double past an aligned start as well as an
// aligned one: the two placements give identical results.
class FftVariants : public FftCache, public testing::WithParamInterface<int> {};

TEST_P(FftVariants, FastMatchesReferenceAtAnyAlignment)
{
  int const n = 1 << GetParam();
  uint32_t const seed = 4000u + unsigned(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<double> const x = noise(size_t(n), seed);
  using transform = void (*)(int, int, double *);
  struct Variant {
    char const *name;
    transform reference, fast;
  };
  for (Variant const &v : {Variant{"real", vek_real_fft_reference, vek_real_fft_fast},
                           Variant{"complex", vek_complex_fft_reference, vek_complex_fft_fast}})
    for (int sign : {1, -1}) {
      SCOPED_TRACE(std::string(v.name) + " sign " + std::to_string(sign));
      std::vector<double> want = x;
      v.reference(n, sign, want.data());
      std::vector<double> aligned = x, shifted(size_t(n) + 1);
      std::copy(x.begin(), x.end(), shifted.begin() + 1);
      v.fast(n, sign, aligned.data());
      v.fast(n, sign, shifted.data() + 1);
      double const tol = 1e-12 * rms(want);
      for (size_t i = 0; i < size_t(n); ++i) {
        ASSERT_NEAR(aligned[i], want[i], tol) << i;
        ASSERT_EQ(shifted[i + 1], aligned[i]) << i;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftVariants, testing::Range(1, 21),
                         [](testing::TestParamInfo<int> const &i) {
                           return "n2pow" + std::to_string(i.param);
                         });

// The AVX2 form against the fast variant it replaces where the processor
// has AVX2: the transforms callers use, run with the AVX2 forms turned off
// and on, give the same bits for every length, both directions, real and
// complex, on noise and on values at the edges (full scale, huge values that
// overflow in the passes, infinities and NaN), at the buffer's start and one
// double past it. Without AVX2 both runs take the fast variant.
struct AvxCase {
  char const *name;
  void (*transform)(int, int, double *);
};

class FftAvx2 : public FftCache, public testing::WithParamInterface<int> {
protected:
  void TearDown() override
  {
    vek_cpu_allow_avx2(true);
    FftCache::TearDown();
  }
};

// Bits of `got` against `want`, so that signed zeros compare too. A NaN
// matches any NaN: which operand's NaN an operation passes on depends on the
// order the compiler gives the operands of a sum or product, which the
// language leaves free.
testing::AssertionResult same_bits(std::vector<double> const &want, double const *got)
{
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::isnan(want[i]) && std::isnan(got[i])) &&
        std::memcmp(&want[i], &got[i], sizeof(double)) != 0)
      return testing::AssertionFailure()
             << "at " << i << ": " << got[i] << " instead of " << want[i];
  return testing::AssertionSuccess();
}

TEST_P(FftAvx2, SameBitsAsFastVariant)
{
  int const n = 1 << GetParam();
  uint32_t const seed = 5000u + unsigned(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::vector<double>> inputs = {noise(size_t(n), seed)};
  std::vector<double> edges = noise(size_t(n), seed + 1);
  std::mt19937 gen(seed);
  double const specials[] = {1.0, -1.0, 0.0, -0.0, 1e300, -1e300, INFINITY, -INFINITY, NAN};
  for (double &x : edges)
    if (gen() % 4 == 0) x = specials[gen() % std::size(specials)];
  inputs.push_back(edges);
  for (AvxCase const &c : {AvxCase{"real", vek_real_fft_inplace},
                           AvxCase{"complex", vek_complex_fft_inplace}})
    for (int sign : {1, -1})
      for (size_t in = 0; in < inputs.size(); ++in) {
        SCOPED_TRACE(std::string(c.name) + " sign " + std::to_string(sign) + " input " +
                     std::to_string(in));
        std::vector<double> const &x = inputs[in];
        std::vector<double> want = x;
        vek_cpu_allow_avx2(false);
        c.transform(n, sign, want.data());
        vek_cpu_allow_avx2(true);
        std::vector<double> aligned = x, shifted(size_t(n) + 1);
        std::copy(x.begin(), x.end(), shifted.begin() + 1);
        c.transform(n, sign, aligned.data());
        c.transform(n, sign, shifted.data() + 1);
        ASSERT_TRUE(same_bits(want, aligned.data()));
        ASSERT_TRUE(same_bits(want, shifted.data() + 1));
      }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftAvx2, testing::Range(1, 17),
                         [](testing::TestParamInfo<int> const &i) {
                           return "n2pow" + std::to_string(i.param);
                         });

// The AVX2 form keeps its own copies of the tables: they follow the shared
// cache however it grew, here by turns with and without the AVX2 form.
TEST_F(FftCache, Avx2FormFollowsTablesGrownWithoutIt)
{
  for (int n : {256, 4096, 1 << 16, 1 << 12, 1 << 17}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<double> const x = noise(size_t(n), unsigned(n));
    for (auto transform : {vek_real_fft_inplace, vek_complex_fft_inplace}) {
      std::vector<double> want = x, got = x;
      vek_cpu_allow_avx2(false);
      transform(n, 1, want.data());
      vek_cpu_allow_avx2(true);
      transform(n, 1, got.data());
      ASSERT_TRUE(same_bits(want, got.data()));
    }
  }
}

TEST_F(FftCache, KnownRealTransforms)
{
  std::vector<double> a = {1, 0, 0, 0, 0, 0, 0, 0};
  vek_real_fft_inplace(8, 1, a.data());
  EXPECT_EQ(a, (std::vector<double>{1, 1, 1, 0, 1, 0, 1, 0}));
  a.assign(8, 1);
  vek_real_fft_inplace(8, 1, a.data());
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(a[size_t(i)], i == 0 ? 8 : 0, 1e-15) << i;
  for (int j = 0; j < 8; ++j) a[size_t(j)] = std::sin(2 * M_PI * j / 8);
  vek_real_fft_inplace(8, 1, a.data());
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(a[size_t(i)], i == 3 ? 4 : 0, 1e-14) << i;
  double two[2] = {3, 5};
  vek_real_fft_inplace(2, 1, two);
  EXPECT_EQ(two[0], 8);
  EXPECT_EQ(two[1], -2);
  vek_real_fft_inplace(2, -1, two);
  EXPECT_EQ(two[0], 3);
  EXPECT_EQ(two[1], 5);
}

TEST_F(FftCache, TablesGrowOnlyForLongerTransforms)
{
  EXPECT_EQ(fft_len, 0);
  EXPECT_EQ(vek_fft_br, nullptr);
  std::vector<double> a = noise(8192, 7);
  vek_real_fft_inplace(4096, 1, a.data());
  EXPECT_EQ(fft_len, 4096);
  EXPECT_EQ(vek_fft_br[0], 1024);
  EXPECT_EQ(vek_fft_br[1], 1024);
  vek_real_fft_inplace(1024, 1, a.data());
  vek_complex_fft_inplace(1024, -1, a.data());
  EXPECT_EQ(fft_len, 4096);
  EXPECT_EQ(vek_fft_br[0], 1024);
  EXPECT_EQ(vek_fft_br[1], 1024);
  vek_real_fft_inplace(8192, 1, a.data());
  EXPECT_EQ(fft_len, 8192);
  EXPECT_EQ(vek_fft_br[0], 2048);
  EXPECT_EQ(vek_fft_br[1], 2048);
  EXPECT_EQ(vek_grow_fft_tables(8192), 0);
  EXPECT_EQ(vek_grow_fft_tables(16384), 1);
}

// A short transform after a long one reads the long tables with a stride;
// a long complex transform moves the cosines, which a real one rebuilds.
TEST_F(FftCache, SharedTablesServeMixedLengths)
{
  std::vector<double> big = noise(1 << 14, 11);
  vek_complex_fft_inplace(1 << 14, 1, big.data());
  for (int n : {16, 256, 4096, 1 << 14}) {
    std::vector<double> x = noise(size_t(n), unsigned(n)), a = x;
    vek_real_fft_inplace(n, 1, a.data());
    double const tol = 1e-13 * std::sqrt(double(n));
    Roots const roots{size_t(n)};
    for (size_t k : {size_t(1), size_t(n / 4), size_t(n / 2 - 1)}) {
      cld const want = direct_real_bin(x, roots, k);
      ASSERT_NEAR(a[2 * k], double(want.real()), tol) << n;
      ASSERT_NEAR(a[2 * k + 1], double(want.imag()), tol) << n;
    }
  }
}

TEST(FftLifecycle, InitReleaseAndUseOutsideInit)
{
  vek_release_fft_tables();
  vek_release_fft_tables();
  EXPECT_EQ(fft_len, -1);
  // Not initialised: a transform starts from an empty cache.
  std::vector<double> a = {1, 0, 0, 0, 0, 0, 0, 0};
  vek_real_fft_inplace(8, 1, a.data());
  EXPECT_EQ(a, (std::vector<double>{1, 1, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(fft_len, 8);
  vek_init_fft_tables(); // already in use: unchanged
  EXPECT_EQ(fft_len, 8);
  vek_release_fft_tables();
  EXPECT_EQ(vek_fft_br, nullptr);
  EXPECT_EQ(vek_fft_sc, nullptr);
  vek_init_fft_tables();
  vek_init_fft_tables();
  EXPECT_EQ(fft_len, 0);
  a = {0, 1, 0, 0, 0, 0, 0, 0};
  vek_real_fft_inplace(8, 1, a.data());
  EXPECT_NEAR(a[2], std::cos(M_PI / 4), 1e-15);
  EXPECT_NEAR(a[3], std::sin(M_PI / 4), 1e-15);
  vek_release_fft_tables();
}
