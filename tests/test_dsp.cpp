// The DSP toolkit apart from the FFT: splines, I0, DFT lengths, power
// spectra, windows, Kaiser parameters, FIR design, phase conversion, plots
// and sample/double conversion.
#include "support.h"

#include "dsp/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using wyntest::MessageCapture;

namespace {

// The filter functions hand back raw C memory, so it has to be released with free rather than
// delete. unique_ptr skips the deleter for a null pointer, so a null result can be held too.
struct Freer {
  void operator()(double *p) const { std::free(p); }
};
using Taps = std::unique_ptr<double, Freer>;

// Magnitude response in dB at L/2 + 1 frequencies, measured with the FFT.
std::vector<double> response_db(double const *h, int n, int L)
{
  // The taps are zero-padded to L samples, which samples the response more finely without changing
  // it. n must not exceed L, or the copy below runs past the end of x.
  std::vector<double> x(size_t(L), 0.0), power(size_t(L / 2 + 1));
  std::copy(h, h + n, x.begin());
  vek_power_spectrum(L, x.data(), power.data());
  // The floor turns an exact zero into -3000 dB instead of minus infinity, so later subtractions
  // and comparisons stay finite.
  for (double &p : power) p = 10 * std::log10(std::max(p, 1e-300));
  return power;
}

// Runs the system Python with numpy/scipy; the script prints numbers.
std::vector<double> python_numbers(std::string const &script)
{
  std::string out;
  // The script sits between single quotes for the shell, so it may contain newlines and double
  // quotes but no single quote.
  std::string cmd = std::string(WYN_TEST_PYTHON) + " -c '" + script + "'";
  // An ASSERT cannot be used in a function that returns a value. After a failure the function
  // carries on and returns what it could parse, so callers check the size before they index.
  EXPECT_EQ(wyntest::run(cmd, &out), 0) << cmd;
  std::istringstream in(out);
  std::vector<double> v;
  // Reading stops at the first token that is not a number, which leaves the vector short.
  for (double x; in >> x;) v.push_back(x);
  return v;
}

} // namespace

// ------------------------------------------------------------------ splines, I0

TEST(Spline, ClampedEndsReproduceACubic)
{
  // A cubic spline given the true end slopes of a cubic has that cubic as its only solution, so
  // the unevenly spaced knots should not show in the result.
  auto f = [](double x) { return ((0.5 * x - 2) * x + 1) * x + 3; };
  auto df = [](double x) { return (1.5 * x - 4) * x + 1; };
  std::vector<double> x = {-2, -1.5, 0, 0.25, 1, 3, 3.5}, y, y2(x.size());
  for (double v : x) y.push_back(f(v));
  int const n = int(x.size());
  vek_prepare_cubic_spline(x.data(), y.data(), n, df(x[0]), df(x[n - 1]), y2.data());
  // The step is a power of two, so q accumulates no rounding error. The knots span -2 to 3.5, so
  // both ends of the loop continue the outermost pieces.
  for (double q = -3; q <= 4.5; q += 0.0625) // extrapolation too
    EXPECT_NEAR(vek_interpolate_cubic_spline(x.data(), y.data(), y2.data(), n, q), f(q), 1e-9) << q;
}

TEST(Spline, NaturalEndsMatchAnIndependentSpline)
{
  std::vector<double> x = {0, 1, 2.5, 3, 4.5, 7}, y = {1, -2, 0.5, 4, 2, -1}, y2(x.size());
  // An infinite end slope asks for a natural end, where the second derivative is zero. The two
  // checks on y2 at the bottom confirm it.
  vek_prepare_cubic_spline(x.data(), y.data(), 6, HUGE_VAL, HUGE_VAL, y2.data());
  std::vector<double> want = python_numbers(
      "from scipy.interpolate import CubicSpline\n"
      "import numpy as np\n"
      "s = CubicSpline([0, 1, 2.5, 3, 4.5, 7], [1, -2, 0.5, 4, 2, -1], bc_type=\"natural\")\n"
      "print(\" \".join(repr(float(v)) for v in s(np.arange(0, 7.01, 0.25))))");
  // From 0 to 7 in steps of 0.25 gives 28 intervals and 29 points. The script stops at 7.01
  // because arange leaves out its end value.
  ASSERT_EQ(want.size(), 29u);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(vek_interpolate_cubic_spline(x.data(), y.data(), y2.data(), 6, 0.25 * double(i)),
                want[i], 1e-12) << i;
  EXPECT_EQ(y2[0], 0);
  EXPECT_NEAR(y2[5], 0, 1e-15);
}

TEST(BesselI0, MatchesTheLibraryFunction)
{
  // Dividing by the reference makes the tolerance relative, which matters because I0 grows roughly
  // exponentially. The reference takes the absolute value since I0 is even and the library
  // function does not accept negative arguments.
  for (double x : {0.0, 1e-3, 0.5, 1.0, 3.0, 8.6, 20.0, 50.0, -4.0})
    EXPECT_NEAR(vek_bessel_i0(x) / std::cyl_bessel_i(0.0, std::fabs(x)), 1.0, 1e-14) << x;
  EXPECT_TRUE(std::isnan(vek_bessel_i0(NAN)));
  EXPECT_EQ(vek_bessel_i0(HUGE_VAL), HUGE_VAL);
}

// ------------------------------------------------------------------ DFT length, spectra

TEST(DftLength, FromTapsAndTheGlobalMinimum)
{
  // The expected lengths are powers of two at least twice the number of taps: 1000 taps give 4096
  // and 2^20 taps give 2^21. Zero and negative counts fall back to 1024.
  struct { int taps; int length; } const cases[] = {
    {101, 1024}, {1000, 4096}, {10000, 65536}, {50000, 131072}, {100000, 262144},
    {1, 1024}, {0, 1024}, {-5, 1024}, {1 << 20, 1 << 21},
  };
  for (auto const &c : cases) EXPECT_EQ(vek_choose_dft_length(c.taps), c.length) << c.taps;
  size_t const saved = wyn_get_globals()->min_dft_size_log2;
  // The setting is an exponent, so 17 lifts the 4096 of 1000 taps to 131072. Raising it to 20
  // changes nothing more, so the minimum stops counting at 2^17, although long filters may still
  // exceed that length.
  wyn_get_globals()->min_dft_size_log2 = 17;
  EXPECT_EQ(vek_choose_dft_length(1000), 131072);
  wyn_get_globals()->min_dft_size_log2 = 20;
  EXPECT_EQ(vek_choose_dft_length(1000), 131072);
  // The globals outlive this test, so the old value has to go back. The checks above are EXPECTs,
  // which do not return early and skip this line.
  wyn_get_globals()->min_dft_size_log2 = saved;
}

TEST(PowerSpectrum, MatchesTheDirectSumsAndKeepsTheInput)
{
  int const n = 64;
  std::vector<double> x(n);
  std::mt19937 gen(5);
  for (double &v : x) v = std::uniform_real_distribution<double>(-1, 1)(gen);
  // The copy shows that the transform works on its own storage and leaves the caller's samples
  // alone.
  std::vector<double> const kept = x;
  std::vector<double> out(n / 2 + 1);
  vek_power_spectrum(n, x.data(), out.data());
  EXPECT_EQ(x, kept);
  std::vector<float> xf(x.begin(), x.end()), outf(n / 2 + 1);
  vek_power_spectrum_floats(n, xf.data(), outf.data());
  for (int k = 0; k <= n / 2; ++k) {
    // The reference is the plain unscaled sum for bins 0 to n/2. The sign convention of the sine
    // part does not matter because it is squared.
    double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      re += x[size_t(j)] * std::cos(2 * M_PI * j * k / n);
      im += x[size_t(j)] * std::sin(2 * M_PI * j * k / n);
    }
    EXPECT_NEAR(out[size_t(k)], re * re + im * im, 1e-11) << k;
    // The float tolerance has an absolute part for bins near zero and a relative part for large
    // ones.
    EXPECT_NEAR(outf[size_t(k)], re * re + im * im, 1e-4 * (1 + re * re + im * im)) << k;
  }
}

// ------------------------------------------------------------------ windows

struct WindowCase {
  char const *name;
  // Works in place on n samples. Variants with other signatures are wrapped in lambdas to fit this
  // form.
  std::function<void(double *, int)> apply;
  std::function<double(int, int)> formula; // (i, n)
};

class Window : public testing::TestWithParam<WindowCase> {};

TEST_P(Window, MatchesItsFormula)
{
  WindowCase const &c = GetParam();
  // Both parities are covered, and 2 is the smallest length for which the division by n - 1 in the
  // formulas is defined.
  for (int n : {2, 3, 16, 17, 255}) {
    // Starting from 2 rather than 1 shows that a window multiplies what is in the array instead of
    // overwriting it.
    std::vector<double> h(size_t(n), 2.0);
    c.apply(h.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(h[size_t(i)], 2 * c.formula(i, n), 1e-13) << n << " " << i;
  }
}

namespace {
// The angle goes from 0 at the first sample to a full turn at the last, which makes the windows
// symmetric. For n = 3 it is 0, pi and 2 pi.
double xi(int i, int n) { return 2 * M_PI * i / (n - 1); }
double kaiser_formula(int i, int n, double beta)
{
  // t runs from -1 to 1 across the window. The max below keeps a rounding error at the ends from
  // putting a negative number under the root.
  double const t = 2.0 * i / (n - 1) - 1;
  return std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - t * t))) / std::cyl_bessel_i(0.0, beta);
}
} // namespace

// The last lambda turns the name into part of the test name, so names must be unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formulas, Window,
    testing::Values(
        WindowCase{"hann", vek_hann_window, [](int i, int n) { return 0.5 - 0.5 * std::cos(xi(i, n)); }},
        WindowCase{"hann_floats",
                   [](double *h, int n) {
                     // The float version runs on a temporary copy. Its expected coefficient is
                     // rounded to float as well, since the shared tolerance is much finer than
                     // float precision near 1.
                     std::vector<float> f(h, h + n);
                     vek_hann_window_floats(f.data(), n);
                     std::copy(f.begin(), f.end(), h);
                   },
                   [](int i, int n) { return double(float(0.5 - 0.5 * std::cos(xi(i, n)))); }},
        WindowCase{"hamming", vek_hamming_window,
                   [](int i, int n) { return 0.53836 - 0.46164 * std::cos(xi(i, n)); }},
        WindowCase{"bartlett", vek_bartlett_window,
                   [](int i, int n) {
                     double m = n - 1;
                     // A triangle that reaches zero at both ends: for n = 3, m is 2 and the values
                     // are 0, 1, 0. For n = 2 both samples become zero.
                     return (m / 2 - std::fabs(i - m / 2)) * (2 / m);
                   }},
        WindowCase{"blackman",
                   [](double *h, int n) { vek_blackman_window(h, n, 0.16); },
                   [](int i, int n) {
                     // With the parameter 0.16 the coefficients are (1 - 0.16) / 2 = 0.42, 0.5 and
                     // 0.16 / 2 = 0.08.
                     return 0.42 - 0.5 * std::cos(xi(i, n)) + 0.08 * std::cos(2 * xi(i, n));
                   }},
        WindowCase{"blackman_nuttall", vek_blackman_nuttall_window,
                   [](int i, int n) {
                     double x = xi(i, n);
                     return 0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) -
                            0.0106411 * std::cos(3 * x);
                   }},
        WindowCase{"kaiser", [](double *h, int n) { vek_kaiser_window(h, n, 8.6); },
                   [](int i, int n) { return kaiser_formula(i, n, 8.6); }},
        WindowCase{"kaiser_beta0", [](double *h, int n) { vek_kaiser_window(h, n, 0); },
                   [](int, int) { return 1.0; }}),
    [](testing::TestParamInfo<WindowCase> const &i) { return std::string(i.param.name); });

TEST(Window, DolphMatchesAnIndependentChebyshevWindow)
{
  // Odd and even lengths are both needed, since an even window has no sample at its centre.
  for (auto [n, att] : std::vector<std::pair<int, double>>{{5, 50}, {16, 60}, {31, 100}, {64, 30}, {101, 120}}) {
    std::vector<double> h(size_t(n), 1.0);
    vek_dolph_window(h.data(), n, att);
    std::vector<double> want = python_numbers(
        "from scipy.signal.windows import chebwin\n"
        "print(\" \".join(repr(float(v)) for v in chebwin(" + std::to_string(n) + ", " +
        std::to_string(att) + ")))");
    ASSERT_EQ(want.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(h[size_t(i)], want[size_t(i)], 1e-9) << n << " " << i;
  }
}

TEST(Window, DolphClampsWeakAttenuationTo20Db)
{
  std::vector<double> ref(33, 1.0);
  vek_dolph_window(ref.data(), 33, 20);
  // Values below 20, negative ones and NaN must all land on the 20 dB window. A comparison that
  // let NaN through would spread it over the whole array.
  for (double att : {0.0, -10.0, 5.0, double(NAN)}) {
    std::vector<double> h(33, 1.0);
    vek_dolph_window(h.data(), 33, att);
    for (size_t i = 0; i < h.size(); ++i) {
      ASSERT_TRUE(std::isfinite(h[i])) << att;
      EXPECT_DOUBLE_EQ(h[i], ref[i]) << att;
    }
  }
}

// ------------------------------------------------------------------ Kaiser parameters

TEST(Kaiser, BetaFromAttenuation)
{
  EXPECT_DOUBLE_EQ(vek_kaiser_beta_from_attenuation(50, 0.1), 0.58417 * std::pow(29.04, 0.4) + 0.07886 * 29.04);
  EXPECT_DOUBLE_EQ(vek_kaiser_beta_from_attenuation(55, 0.01), 0.1102 * 46.3);
  EXPECT_EQ(vek_kaiser_beta_from_attenuation(20, 0.1), 0);
  EXPECT_EQ(vek_kaiser_beta_from_attenuation(-3, 0.1), 0);
  // Above those ranges beta is a cubic in the attenuation, with one row of coefficients for each
  // doubling of the transition width from 0.0005. The row position is r = log2(width / 0.0005).
  auto row = [](double att, double const c[4]) { return ((c[0] * att + c[1]) * att + c[2]) * att + c[3]; };
  double const r0[4] = {-6.784957e-10, 1.02856e-05, 0.1087556, -0.8978365};
  double const r1[4] = {-6.897885e-10, 1.027433e-05, 0.10876, -0.8974658};
  double const r3[4] = {-3.654474e-10, 1.040631e-05, 0.1087085, -0.8917766};
  double const r4[4] = {8.106988e-09, 6.983091e-06, 0.1091387, -0.9022048};
  double const r9[4] = {-1.511964e-07, 6.363034e-05, 0.1064627, -0.8076665};
  double const att = 100;
  // This width gives r = 3.5, halfway between rows 3 and 4, so the result is their mean.
  EXPECT_NEAR(vek_kaiser_beta_from_attenuation(att, 0.0005 * std::pow(2, 3.5)),
              0.5 * (row(att, r3) + row(att, r4)), 1e-12);
  // r between -1 and 0 extrapolates along rows 0 and 1.
  EXPECT_NEAR(vek_kaiser_beta_from_attenuation(att, 0.0005 * std::pow(2, -0.5)),
              row(att, r0) - 0.5 * (row(att, r1) - row(att, r0)), 1e-12);
  // At r = -1 and below the extrapolation stops and row 0 is used unchanged. Zero, negative and
  // NaN widths, which have no usable logarithm, end up there as well.
  for (double tr : {0.0005 / 2, 0.0005 / 64, 0.0, -1.0, double(NAN)})
    EXPECT_NEAR(vek_kaiser_beta_from_attenuation(att, tr), row(att, r0), 1e-12) << tr;
  // 512 is 2^9, which is exactly row 9, the last one. Wider transitions stay on that row.
  for (double tr : {0.0005 * 512, 0.0005 * 4096, 1e300})
    EXPECT_NEAR(vek_kaiser_beta_from_attenuation(att, tr), row(att, r9), 1e-12) << tr;
}

TEST(Kaiser, TapsAndBeta)
{
  double beta = -1;
  int taps = 0;
  // A negative beta and a zero tap count are requests to compute them. For the count, (40 - 7.95)
  // / 14.357 / 0.05 + 1 is about 45.65, so 46 taps.
  vek_kaiser_taps_and_beta(40, 0.5, 0.05, &beta, &taps);
  EXPECT_DOUBLE_EQ(beta, vek_kaiser_beta_from_attenuation(40, 0.05));
  EXPECT_EQ(taps, int(std::ceil((40 - 7.95) / 14.357078426905355 / 0.05 + 1)));
  // A beta that is not negative and a tap count that is not zero are the caller's choice and pass
  // through unchanged.
  beta = 5;
  taps = 77;
  vek_kaiser_taps_and_beta(120, 0.25, 0.01, &beta, &taps);
  EXPECT_EQ(beta, 5);
  EXPECT_EQ(taps, 77);
  taps = 0;
  vek_kaiser_taps_and_beta(120, 0.25, 0.01, &beta, &taps);
  // At this attenuation the length follows from beta through a cubic. With beta 5, A is about
  // 3.203, and A / 0.01 + 1 rounds up to 322.
  double const A = ((0.0007528358 - 1.577737e-5 * 5) * 5 + 0.6248022) * 5 + 0.06186902;
  EXPECT_EQ(taps, int(std::ceil(A / 0.01 + 1)));
  taps = 0;
  beta = 10;
  vek_kaiser_taps_and_beta(120, 0.25, 1e-300, &beta, &taps); // saturates, no overflow
  EXPECT_EQ(taps, INT_MAX);
}

// ------------------------------------------------------------------ FIR design

TEST(MakeLpf, DcNormalisedTapsSumToScaleAndAreSymmetric)
{
  // Even lengths have no centre tap, odd ones do, and symmetry has to hold in both.
  for (int n : {2, 3, 31, 64, 255}) {
    Taps h(vek_make_lpf(n, 0.3, 7, 0.5, 2.5, 1));
    double const sum = std::accumulate(h.get(), h.get() + n, 0.0);
    EXPECT_NEAR(sum, 2.5, 1e-12) << n;
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(h.get()[i], h.get()[n - 1 - i]) << n;
  }
}

TEST(MakeLpf, MatchesTheWindowedSinc)
{
  int const n = 21;
  double const Fc = 0.4, beta = 6, rho = 0.5, scale = 1.5;
  Taps h(vek_make_lpf(n, Fc, beta, rho, scale, 0));
  // The centre is tap 10 for n = 21. With an even length it would fall between two taps.
  double const half = (n - 1) / 2.0;
  for (int i = 0; i < n; ++i) {
    double const x = i - half;
    // At the centre the quotient would be 0 / 0, so its limit Fc is used.
    double const s = x == 0 ? Fc : std::sin(M_PI * x * Fc) / (M_PI * x);
    // rho widens the window beyond the outermost taps: at the ends y is 10 / 10.5, about 0.952, so
    // 1 - y * y stays positive and the end taps keep more weight.
    double const y = x / (half + rho);
    double const want = s * std::cyl_bessel_i(0.0, beta * std::sqrt(1 - y * y)) / std::cyl_bessel_i(0.0, beta) * scale;
    EXPECT_NEAR(h.get()[i], want, 1e-14) << i;
  }
}

TEST(MakeLpf, VeryFewTapsGiveNoNaN)
{
  // One tap with rho 0 makes the window position 0 / 0, and Fc 0 makes every sinc tap zero, which
  // leaves a zero sum to normalise by.
  struct { int n; double Fc, rho; int dc_norm; } const cases[] = {
    {1, 0.5, 0, 0}, {1, 0.5, 0, 1}, {2, 0.5, 0, 1}, {1, 0.5, 0.5, 1}, {3, 0, 0.5, 1}, {1, 0, 0, 1},
  };
  for (auto const &c : cases) {
    Taps h(vek_make_lpf(c.n, c.Fc, 5, c.rho, 1, c.dc_norm));
    for (int i = 0; i < c.n; ++i) EXPECT_TRUE(std::isfinite(h.get()[i])) << c.n << " " << c.rho;
  }
  Taps one(vek_make_lpf(1, 0.5, 5, 0, 1, 1));
  EXPECT_DOUBLE_EQ(one.get()[0], 1);
  // With no taps the only demand is that the call and the release of its result do not crash. The
  // content is not looked at.
  Taps none(vek_make_lpf(0, 0.5, 5, 0.5, 1, 1));
}

TEST(MakeLpf, LogsItsParameters)
{
  MessageCapture cap;
  Taps h(vek_make_lpf(5, 0.25, 3, 0.5, 1, 1));
  // This has to be an ASSERT because the lines below index the first message.
  ASSERT_FALSE(cap.messages().empty());
  EXPECT_EQ(cap.messages()[0].level, unsigned(WYN_LOG_DEBUG));
  EXPECT_EQ(cap.messages()[0].source, "..\\src\\effects_i_dsp.c");
  EXPECT_EQ(cap.messages()[0].text, "make_lpf(n=5 Fc=0.25 \xce\xb2=3 \xcf\x81=0.5 dc-norm=1 scale=1)");
}

struct LowpassCase {
  // Fp and Fs are in the unit of Fn, so 19000, 22050, 24000 describes the same kind of design as
  // 0.45, 0.55, 1.
  double Fp, Fs, Fn, att;
  int k;
};

class DesignLowpass : public testing::TestWithParam<LowpassCase> {};

// The designed response meets the attenuation past Fs and stays flat up to Fp.
TEST_P(DesignLowpass, MeetsItsSpecification)
{
  LowpassCase const c = GetParam();
  int taps = 0;
  Taps h(vek_design_lowpass_fir(c.Fp, c.Fs, c.Fn, c.att, &taps, c.k, -1));
  ASSERT_TRUE(h);
  int const phases = std::max(c.k, 1);
  if (c.k > 1) {
    // For k = 4 the length is 4m + 3, one short of a multiple of the phase count. A negative k
    // below -1 asks for 4m + 1 instead when it is -4.
    EXPECT_EQ(taps % c.k, c.k - 1);
  }
  if (c.k < -1) {
    EXPECT_EQ(taps % -c.k, 1);
  }
  int const L = 1 << 16;
  std::vector<double> db = response_db(h.get(), taps, L);
  double const dc = db[0];
  // Ripple of a stop-band attenuation att: 1 +- 10^(-att/20), with margin.
  double const ripple_db = 20 * std::log10(1 + 2 * std::pow(10, -c.att / 20)) + 1e-3;
  // A filter split into k phases has a gain of k at DC, about 12.04 dB for k = 4. The responses
  // below are measured relative to DC, so that gain drops out.
  EXPECT_NEAR(dc, 20 * std::log10(double(phases)), ripple_db);
  double worst_stop = -1e9, worst_pass = 0;
  for (int i = 0; i <= L / 2; ++i) {
    double const f = 2.0 * i / L; // 1 = Nyquist of the filter's own rate
    double const rel = db[size_t(i)] - dc;
    // The filter runs at the rate of all its phases together, so the band edges shrink by that
    // factor. With 0.45, 0.5, 0.5 and k = 4 the pass band ends at 0.225 and the stop band starts
    // at 0.25.
    if (f <= c.Fp / c.Fn / phases) worst_pass = std::max(worst_pass, std::fabs(rel));
    if (f >= c.Fs / c.Fn / phases) worst_stop = std::max(worst_stop, rel);
  }
  EXPECT_LT(worst_pass, ripple_db) << taps;
  EXPECT_LT(worst_stop, -c.att + 1) << taps;
}

INSTANTIATE_TEST_SUITE_P(Cases, DesignLowpass,
                         testing::Values(LowpassCase{0.45, 0.55, 1, 100, 0},
                                         LowpassCase{0.4, 0.5, 1, 60, 0},
                                         LowpassCase{19000, 22050, 24000, 120, 0},
                                         LowpassCase{0.9, 1.0, 1, 80, -2},
                                         LowpassCase{0.45, 0.5, 0.5, 130, 4},
                                         LowpassCase{0.3, 0.5, 1, 40, -4}));

TEST(DesignLowpass, LengthOnlyWhenNyquistIsNegative)
{
  int taps = 0;
  // A negative Nyquist frequency returns no filter but still fills in the length, which must equal
  // that of the real design below.
  EXPECT_EQ(vek_design_lowpass_fir(0.45, 0.55, -1, 100, &taps, 0, -1), nullptr);
  int designed = 0;
  Taps h(vek_design_lowpass_fir(0.45, 0.55, 1, 100, &designed, 0, -1));
  EXPECT_GT(taps, 0);
  EXPECT_EQ(taps, designed);
  int given = 100; // a given length is kept as it is
  Taps g(vek_design_lowpass_fir(0.45, 0.55, 1, 100, &given, 0, -1));
  EXPECT_EQ(given, 100);
}

// ------------------------------------------------------------------ phase conversion

namespace {

struct Converted {
  std::vector<double> taps;
  int post;
};

// Copies the taps before converting, so the same filter can be converted again at another phase: 0
// is minimum, 50 linear and 100 maximum.
Converted convert(double const *h, int n, double phase)
{
  // The converter receives the address of the pointer and of the length and may change both, so
  // the buffer must be resizable heap memory. Afterwards only p and len are valid.
  double *p = static_cast<double *>(vek_realloc(nullptr, size_t(n) * sizeof(double)));
  std::copy(h, h + n, p);
  int len = n, post = -1;
  vek_convert_fir_phase(&p, &len, &post, phase);
  Converted c{std::vector<double>(p, p + len), post};
  std::free(p);
  return c;
}

} // namespace

TEST(ConvertFirPhase, MinimumPhaseKeepsMagnitudeAndPutsEnergyFirst)
{
  int taps = 0;
  Taps h(vek_design_lowpass_fir(0.4, 0.5, 1, 100, &taps, 0, -1));
  Converted m = convert(h.get(), taps, 0);
  ASSERT_EQ(int(m.taps.size()), taps);
  int const L = 1 << 15;
  std::vector<double> a = response_db(h.get(), taps, L), b = response_db(m.taps.data(), taps, L);
  // The transition band between 0.4 and 0.5 is left unchecked. The stop-band limit is 5 dB looser
  // than the 100 dB design.
  for (int i = 0; i <= L / 2; ++i) {
    if (2.0 * i / L <= 0.4) {
      ASSERT_NEAR(b[size_t(i)], a[size_t(i)], 0.01) << i;
    }
    if (2.0 * i / L >= 0.5) {
      ASSERT_LT(b[size_t(i)], -95) << i;
    }
  }
  // Energy first: every prefix holds at least the energy of the same prefix
  // of the linear-phase filter (the minimum-phase property), and the peak
  // comes early.
  double lin = 0, mp = 0, total = 0;
  for (int i = 0; i < taps; ++i) total += h.get()[i] * h.get()[i];
  for (int i = 0; i < taps; ++i) {
    lin += h.get()[i] * h.get()[i];
    mp += m.taps[size_t(i)] * m.taps[size_t(i)];
    ASSERT_GE(mp, lin - 1e-3 * total) << i;
  }
  // The linear filter would give about half its length here. With 200 taps, minimum phase must
  // give more than 180.
  EXPECT_GT(m.post, taps - taps / 10);
}

TEST(ConvertFirPhase, LinearMaximumAndIntermediatePhases)
{
  int taps = 0;
  Taps h(vek_design_lowpass_fir(0.2, 0.3, 1, 80, &taps, 0, -1));
  Converted lin = convert(h.get(), taps, 50);
  ASSERT_EQ(int(lin.taps.size()), taps);
  EXPECT_EQ(lin.post, (taps - 1) / 2);
  for (int i = 0; i < taps; ++i) EXPECT_NEAR(lin.taps[size_t(i)], h.get()[i], 1e-6) << i;

  Converted mn = convert(h.get(), taps, 0), mx = convert(h.get(), taps, 100);
  ASSERT_EQ(mx.taps.size(), mn.taps.size());
  // Maximum phase is minimum phase reversed in time, so its position is mirrored too: with 101
  // taps, 95 becomes 5.
  for (size_t i = 0; i < mn.taps.size(); ++i) EXPECT_DOUBLE_EQ(mx.taps[i], mn.taps[mn.taps.size() - 1 - i]);
  EXPECT_EQ(mx.post, 0 + int(mn.taps.size()) - 1 - mn.post);

  for (double phase : {25.0, 75.0}) {
    Converted c = convert(h.get(), taps, phase);
    // Intermediate phases may change the length, but it stays of the form 4m + 1, so the test
    // reads it from the result.
    EXPECT_EQ(c.taps.size() % 4, 1u) << phase;
    EXPECT_GE(c.post, 0);
    EXPECT_LT(c.post, int(c.taps.size()));
  }
}

// More than 2^14 taps asks for transforms beyond 2^19 doubles.
TEST(ConvertFirPhase, LongFilter)
{
  int taps = 40001;
  Taps h(vek_design_lowpass_fir(0.01, 0.0105, 1, 60, &taps, 0, -1));
  ASSERT_EQ(taps, 40001);
  Converted m = convert(h.get(), taps, 0);
  ASSERT_EQ(m.taps.size(), size_t(taps));
  double sum = 0;
  for (double v : m.taps) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
  }
  // The sum of the taps is the gain at DC, which the phase change must preserve.
  EXPECT_NEAR(sum, std::accumulate(h.get(), h.get() + taps, 0.0), 1e-6);
}

TEST(ConvertFirPhase, ExactZerosInTheMagnitudeLogOnce)
{
  double const h[2] = {1, 1}; // a zero at Nyquist
  MessageCapture cap;
  // The level has to be set before the conversion, since the messages it produces are what gets
  // counted.
  wyn_get_globals()->max_log_level = 4;
  Converted c = convert(h, 2, 0);
  int zeros = 0;
  for (auto const &m : cap.messages()) zeros += m.text == "log(0)";
  EXPECT_EQ(zeros, 1);
  // The logarithm of an exact zero is minus infinity and must not reach the resulting taps.
  for (double v : c.taps) EXPECT_TRUE(std::isfinite(v));
}

// ------------------------------------------------------------------ plots

namespace {
std::string plot_text(double const *h, int n, wyn_plot_t plot)
{
  testing::internal::CaptureStdout();
  vek_print_fir_plot(h, n, 48000, plot, "my filter", -120, 10);
  // Text still in the stdio buffer has to reach the redirected stream before it is collected.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
} // namespace

TEST(FirPlot, EachForm)
{
  double const h[3] = {0.25, 0.5, 0.25};
  EXPECT_EQ(plot_text(h, 3, WYN_PLOT_OFF), "");
  // A value outside the known plot types prints nothing, like the off setting.
  EXPECT_EQ(plot_text(h, 3, wyn_plot_t(7)), "");
  EXPECT_EQ(plot_text(h, 3, WYN_PLOT_DATA),
            "# my filter\n# FIR filter\n# rate: 48000\n# name: b\n# type: matrix\n# rows: 3\n"
            "# columns: 1\n  2.5000000000000000e-01\n  5.0000000000000000e-01\n"
            "  2.5000000000000000e-01\n");
  EXPECT_EQ(plot_text(h, 3, WYN_PLOT_OCTAVE),
            "% GNU Octave file (may also work with MATLAB(R) )\nb=[  2.5000000000000000e-01\n"
            "  5.0000000000000000e-01\n  2.5000000000000000e-01\n];\n[h,w]=freqz(b,1,1024);\n"
            "plot(24000*w/pi,20*log10(h))\ntitle('my filter')\nxlabel('Frequency (Hz)')\n"
            "ylabel('Amplitude Response (dB)')\ngrid on\naxis([0 24000 -120 10])\n"
            "disp('Hit return to continue')\npause\n");
  std::string g = plot_text(h, 3, WYN_PLOT_GNUPLOT);
  std::string const head = "# gnuplot file\nset title 'my filter'\nset xlabel 'Frequency (Hz)'\n"
                           "set ylabel 'Amplitude Response (dB)'\nset grid xtics ytics\nset key off\n"
                           "plot '-' with lines\n";
  // This check has to come first. It proves that the text is at least as long as head, and so
  // longer than tail, which keeps the unsigned subtraction below from wrapping.
  ASSERT_EQ(g.substr(0, head.size()), head);
  std::string const tail = "e\npause -1 'Hit return to continue'\n";
  ASSERT_EQ(g.substr(g.size() - tail.size()), tail);
  std::string const lines = g.substr(head.size(), g.size() - head.size() - tail.size());
  // A 1024-point response has 513 points from 0 to Nyquist, 46.875 Hz apart at this rate.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 513);
  std::istringstream body(lines);
  int i = 0;
  for (double f, db; body >> f >> db; ++i) {
    EXPECT_NEAR(f, i * 48000.0 / 1024, 0.1);
    double const w = M_PI * i / 512;
    // At a quarter of the rate the cosine is 0 and the magnitude 0.5, or -6.02 dB. Near Nyquist it
    // vanishes and the logarithm magnifies rounding, so values up to 1e-4 are skipped.
    double const mag = std::fabs(0.5 + 0.5 * std::cos(w)); // |0.25 + 0.5 z + 0.25 z^2|
    if (mag > 1e-4) {
      EXPECT_NEAR(db, 20 * std::log10(mag), 1e-3) << f; // printed to 6 digits
    }
  }
}

// ------------------------------------------------------------------ samples and doubles

TEST(SampleConversion, DoublesToSamplesRoundsAndClips)
{
  // Full scale is 2^31, one more than the largest sample, so exactly 1.0 is stored as the maximum
  // without counting as a clip. Halves round away from zero: 0.5 gives 1 and -0.5 gives -1. NaN
  // becomes 0 and counts as a clip.
  struct { double in; wyn_sample_t out; int clips; } const cases[] = {
    {1.0, WYN_SAMPLE_MAX, 0},
    {-1.0, WYN_SAMPLE_MIN, 0},
    {1.0 + 1e-9, WYN_SAMPLE_MAX, 1},
    {-1.0 - 1e-9, WYN_SAMPLE_MIN, 1},
    {(2147483647.5 - 0.25) / 2147483648.0, WYN_SAMPLE_MAX, 0},
    {0, 0, 0},
    {-0.0, 0, 0},
    {0.5 / 2147483648.0, 1, 0},
    {-0.5 / 2147483648.0, -1, 0},
    {0.49 / 2147483648.0, 0, 0},
    {-1.49 / 2147483648.0, -1, 0},
    {1e300, WYN_SAMPLE_MAX, 1},
    {-HUGE_VAL, WYN_SAMPLE_MIN, 1},
    {NAN, 0, 1},
  };
  for (auto const &c : cases) {
    wyn_sample_t out = 12345;
    // Starting at 10 shows that clips are added to the caller's counter rather than replacing it.
    uint64_t clips = 10;
    vek_doubles_to_samples(&out, &c.in, 1, &clips);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(clips, 10u + unsigned(c.clips)) << c.in;
  }
}

TEST(SampleConversion, SamplesToDoublesIsExactAndRoundTrips)
{
  std::vector<wyn_sample_t> in = {0, 1, -1, WYN_SAMPLE_MAX, WYN_SAMPLE_MIN, 123456789, -987654321};
  std::vector<double> d(in.size());
  vek_samples_to_doubles(d.data(), in.data(), in.size());
  // A double holds every 32-bit integer exactly and dividing by 2^31 only changes the exponent, so
  // exact comparison is right. The minimum gives -1.0, and it converts back without a clip.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(d[i], std::ldexp(double(in[i]), -31));
  std::vector<wyn_sample_t> back(in.size());
  uint64_t clips = 0;
  vek_doubles_to_samples(back.data(), d.data(), d.size(), &clips);
  EXPECT_EQ(back, in);
  EXPECT_EQ(clips, 0u);
}
