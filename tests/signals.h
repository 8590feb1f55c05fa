// Test signals and their measurements, for every suite and the fuzz targets.
// Every generator takes the frame count and the channel count first, then
// what shapes the signal; the result is interleaved, 32-bit full scale.
// Header-only, with no dependency beyond the public header.
#pragma once

#include "wyn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace wyntest
{

using Samples = std::vector<wyn_sample_t>;

// Sample (f, c) = (f + 1) * scale + c: every value tells where it came from.
inline Samples ramp(size_t frames, unsigned channels, wyn_sample_t scale = 16)
{
  Samples s;
  s.reserve(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c) s.push_back(wyn_sample_t((f + 1) * scale + c));
  return s;
}

// Uniform noise in [-amp, amp] from seed.
inline Samples noise(size_t frames, unsigned channels, unsigned seed, int32_t amp = 1 << 28)
{
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(-amp, amp);
  Samples v(frames * channels);
  for (auto &s : v) s = d(gen);
  return v;
}

// The same sine of freq on every channel; amp a fraction of full scale.
inline Samples sine(size_t frames, unsigned channels, double freq, double rate, double amp)
{
  Samples v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] = wyn_sample_t(
          std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * double(i) / rate)));
  return v;
}

// A different tone on each channel (300 Hz, then 110 Hz higher per channel).
inline Samples tone(size_t frames, unsigned channels, double rate = 8000, double amp = 0.5)
{
  Samples v(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c)
      v[f * channels + c] = wyn_sample_t(std::lround(
          amp * 2147483647.0 * std::sin(2 * M_PI * (300.0 + 110.0 * c) * double(f) / rate)));
  return v;
}

// A signal at `bits` bits, left-justified to 32 bits: a chirp per channel
// with deterministic noise, touching both full-scale ends at frames 10 and 11.
// An encoder of at least `bits` bits of precision must give it back exactly.
inline Samples test_signal(size_t frames, unsigned channels, unsigned bits, uint32_t seed = 1)
{
  Samples s(frames * channels);
  int64_t const max = (int64_t(1) << (bits - 1)) - 1, min = -max - 1;
  uint32_t r = seed;
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      r = r * 1664525u + 1013904223u;
      double const t = double(f) / 8000.0;
      double const x = 0.7 * std::sin(2 * M_PI * (200.0 + 300.0 * c) * t * (1 + t)) +
                       0.05 * (double(int32_t(r)) / 2147483648.0);
      int64_t v = int64_t(std::lround(x * double(max)));
      if (f == 10) v = max;
      if (f == 11) v = min;
      s[f * channels + c] = wyn_sample_t(uint32_t(v) << (32 - bits));
    }
  }
  return s;
}

// A loud two-tone signal that exercises both halves of every codec's range.
inline Samples two_tone(size_t frames, unsigned channels)
{
  Samples v(channels * frames);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      double x = 0.6 * std::sin(0.05 * double(i) * (c + 1)) + 0.3 * std::sin(1.3 * double(i));
      v[i * channels + c] = wyn_sample_t(std::lround(x * 2147483647.0));
    }
  return v;
}

// Interleaves per-channel sequences into frames.
inline Samples interleave(std::vector<Samples> const &channels)
{
  Samples out;
  for (size_t i = 0; i < channels.at(0).size(); ++i)
    for (auto const &c : channels) out.push_back(c.at(i));
  return out;
}

inline double db(double ratio)
{
  return 20 * std::log10(ratio);
}

// Signal to noise ratio of got against ref over their common length, in dB
// (300 when they are equal).
inline double snr_db(Samples const &ref, Samples const &got)
{
  double s = 0, n = 0;
  size_t len = std::min(ref.size(), got.size());
  for (size_t i = 0; i < len; ++i) {
    double a = ref[i] / 2147483648.0, d = a - got[i] / 2147483648.0;
    s += a * a;
    n += d * d;
  }
  return n == 0 ? 300 : 10 * std::log10(s / n);
}

// The amplitude (fraction of full scale) of freq in one channel of x,
// measured over frames [from, to) by correlation with a sine and a cosine.
inline double amplitude_at(Samples const &x, double freq, double rate, size_t from, size_t to,
                           unsigned channels = 1, unsigned channel = 0)
{
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    double const v = x[i * channels + channel] / 2147483648.0;
    s += v * std::sin(2 * M_PI * freq * double(i) / rate);
    c += v * std::cos(2 * M_PI * freq * double(i) / rate);
  }
  return 2 * std::hypot(s, c) / double(to - from);
}

} // namespace wyntest
