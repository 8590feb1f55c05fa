// Measurements of an effect's output through the shared chain harness:
// one effect run by its words, sines, and the amplitude of a frequency.
#pragma once

#include "dsp/dsp.h"
#include "effect_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace wyntest {

struct ChainRun {
  int add_result = WYN_FAILURE; // 0 when the effect joined the chain or declined as a no-op
  int flow_result = WYN_FAILURE;
  std::vector<wyn_sample_t> out;
  wyn_signal_info_t out_signal{}; // as the effect declared it
  uint64_t clips = 0;
};

struct ChainInput {
  double rate = 44100;
  unsigned channels = 1;
  bool length_known = true;
  size_t buffer_size = 8192; // the chain's buffer, in samples
  double *gain = nullptr;    // the input's gain multiplier
};

inline ChainRun run_effect(Words const &words, Samples const &in, ChainInput const &how = {})
{
  ChainSetup setup;
  setup.rate = how.rate;
  setup.channels = how.channels;
  setup.length_known = how.length_known;
  setup.buffer = how.buffer_size;
  setup.gain = how.gain;
  setup.precision = 32;
  ChainResult r = run_chain(words, in, setup);
  ChainRun run;
  run.add_result = r.added ? 0 : (r.add_result ? r.add_result : WYN_FAILURE);
  run.flow_result = r.flow_result;
  run.out = std::move(r.out);
  run.out_signal = r.signal;
  run.clips = r.clips;
  return run;
}

// Checks that the effect's start refuses the input with a message containing
// the text (the host goes on).
inline void expect_start_refused(Words const &words, Samples const &in, ChainInput const &how,
                                 char const *message)
{
  MessageCapture cap;
  ChainRun const r = run_effect(words, in, how);
  EXPECT_NE(r.add_result, 0);
  EXPECT_TRUE(cap.contains(message)) << message;
}

inline int parse_result(Words const &words) { return options_result(words); }

// Interleaved samples of a sine per channel (amplitude a fraction of full scale).
inline std::vector<wyn_sample_t> sine(double freq, double rate, size_t frames, double amp,
                                      unsigned channels = 1)
{
  std::vector<wyn_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] =
          wyn_sample_t(std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate)));
  return v;
}

// The amplitude (fraction of full scale) of freq in one channel of x,
// measured over frames [from, to) by correlation with a sine and a cosine.
inline double amplitude_at(std::vector<wyn_sample_t> const &x, double freq, double rate,
                           size_t from, size_t to, unsigned channels = 1, unsigned channel = 0)
{
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    double const v = x[i * channels + channel] / 2147483648.0;
    s += v * std::sin(2 * M_PI * freq * double(i) / rate);
    c += v * std::cos(2 * M_PI * freq * double(i) / rate);
  }
  return 2 * std::hypot(s, c) / double(to - from);
}

// The frequency (Hz) of the strongest component of one channel of x over
// frames [from, to): a Hann window, zero padding to at least 8 times the
// length, and a parabola through the log magnitudes of the peak bin and its
// neighbours.
inline double peak_frequency(std::vector<wyn_sample_t> const &x, double rate, size_t from,
                             size_t to, unsigned channels = 1, unsigned channel = 0)
{
  size_t const len = to - from;
  size_t n = 2;
  while (n < 8 * len) n *= 2;
  std::vector<double> a(n, 0.0);
  for (size_t i = 0; i < len; ++i)
    a[i] = x[(from + i) * channels + channel] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(len)));
  vek_real_fft_inplace(int(n), 1, a.data());
  auto power = [&](size_t k) { return k == 0 ? a[0] * a[0] : a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1]; };
  size_t best = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (power(k) > power(best)) best = k;
  double shift = 0;
  if (best + 1 < n / 2) {
    double const l = std::log(power(best - 1) + 1e-300), c = std::log(power(best) + 1e-300),
                 r = std::log(power(best + 1) + 1e-300);
    if (l - 2 * c + r < 0) shift = 0.5 * (l - r) / (l - 2 * c + r);
  }
  return (double(best) + shift) * rate / double(n);
}

// The positions (in frames, interpolated) where one channel of x rises
// through zero.
inline std::vector<double> rising_crossings(std::vector<wyn_sample_t> const &x,
                                            unsigned channels = 1, unsigned channel = 0)
{
  std::vector<double> at;
  for (size_t i = 1; i < x.size() / channels; ++i) {
    double const a = x[(i - 1) * channels + channel], b = x[i * channels + channel];
    if (a < 0 && b >= 0) at.push_back(double(i - 1) + a / (a - b));
  }
  return at;
}

// The frequency from the median interval between rising zero crossings: the
// local frequency of a tone that has phase jumps now and then.
inline double crossing_frequency(std::vector<wyn_sample_t> const &x, double rate)
{
  std::vector<double> const at = rising_crossings(x);
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
  return rate / gaps[gaps.size() / 2];
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

} // namespace wyntest
