// What the fast ADPCM block encoders share: coding runs of one channel held
// eight to a group of lanes, side by side, each summing its squared errors
// exactly as a 64-bit integer and keeping the code it chose for each frame.
//
// Every squared error of 16-bit values is below 2^32 and the sum over a
// block of at most 65535 frames below 2^48, so the plain encoders' double
// sums of the same squares are exact too and equal these integers.
#ifndef VEK_ADPCM_LANES_H
#define VEK_ADPCM_LANES_H

#include "base/cpu.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if VEK_HAVE_AVX2_VARIANTS
#include <immintrin.h>
#endif

constexpr int vek_adpcm_lanes = 8;

// The integer part of the RMS error of a run, as the plain encoders return it.
inline int vek_adpcm_rms(int64_t err, unsigned frames)
{
  return static_cast<int>(std::sqrt(double(err) / frames));
}

#if VEK_HAVE_AVX2_VARIANTS
// Sums of squared errors of eight lanes, the even lanes in one vector of
// four 64-bit sums and the odd ones in another.
struct vek_lane_errors {
  __m256i even, odd;
};

VEK_TARGET_AVX2 inline void vek_lanes_clear(vek_lane_errors &e)
{
  e.even = _mm256_setzero_si256();
  e.odd = _mm256_setzero_si256();
}

// Adds d * d of each lane (|d| below 2^16 + 2^15).
VEK_TARGET_AVX2 inline void vek_lanes_add_square(vek_lane_errors &e, __m256i d)
{
  __m256i const d_odd = _mm256_srli_epi64(d, 32);
  e.even = _mm256_add_epi64(e.even, _mm256_mul_epi32(d, d));
  e.odd = _mm256_add_epi64(e.odd, _mm256_mul_epi32(d_odd, d_odd));
}

// Adds the sums into err[0..7].
VEK_TARGET_AVX2 inline void vek_lanes_add_to(int64_t *err, vek_lane_errors const &e)
{
  int64_t even[4], odd[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(even), e.even);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(odd), e.odd);
  for (int k = 0; k < 4; ++k) {
    err[2 * k] += even[k];
    err[2 * k + 1] += odd[k];
  }
}

// Stores the eight lanes' codes (0..15) as eight bytes at p.
VEK_TARGET_AVX2 inline void vek_lanes_store_codes(uint8_t *p, __m256i codes)
{
  __m128i const c16 = _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(c16, c16));
}
#endif

#endif
