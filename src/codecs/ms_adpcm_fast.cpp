// The fast variant of the MS ADPCM block encoder: the same search and the
// same bytes as the reference in ms_adpcm.cpp, with the trial codings of a
// channel run side by side instead of one after another.
//
// The reference codes each channel 22 times: for every pair, once over the
// block from the carried step g, once over the trial prefix from g (which is
// the first part of the run before), and once over the block from the step
// m that the prefix suggests; then once more with the winner. Here the seven
// runs from g go in one group of lanes and the seven from m in another (an
// eighth lane in each is spare): the first group codes the prefix alone, the
// second starts once m is known and runs behind the first by the prefix
// length, each lane keeps the codes it chose, and the winner's codes are
// copied into the block rather than computed again.
//
// Within that scheme every lane computes exactly what one reference run
// computes, in 32-bit integers:
// - the quotient t / s limited to 15 is found by four compare-and-subtract
//   steps (binary long division), which give the same value for every t;
// - the squared errors are summed as integers: each is below 2^32 and a
//   block's sum below 2^48, so the reference's double sum is exact and equal
//   to it, whatever the order.
// 32 bits are enough while the carried step is at most 2^21: a step above
// 2^18 only shrinks (the prediction error of 16-bit input and these pairs is
// below 2^17, so such a step always codes 0), one at most 2^18 grows to at
// most 3 * 2^18, so every step stays at most max(g, 3 * 2^18) and every
// product below 2^31. Larger carried steps (a caller's own state) go to the
// reference.
#include "codecs/ms_adpcm.h"

#include "base/cpu.h"
#include "base/memory.h"
#include "codecs/adpcm_lanes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kPairs = 7;
constexpr int kLanes = vek_adpcm_lanes;
constexpr int32_t kMaxFastStep = int32_t{1} << 21;

// One group of eight lanes, each an independent coding run of one channel:
// its pair, its two previous values, its step and its error so far. x is
// the channel's input from the group's next frame on, rec where the group
// keeps the next frame's unsigned codes u (eight bytes a frame, lane order).
struct ms_group {
  alignas(32) int32_t a[kLanes], b[kLanes], older[kLanes], newer[kLanes], step[kLanes];
  alignas(32) int64_t err[kLanes];
  int32_t const *x;
  uint8_t *rec;
};

// Codes `frames` frames in every group, lanes side by side.
using ms_kernel = void (*)(ms_group *groups, unsigned count, size_t frames);

void ms_run_plain(ms_group *groups, unsigned count, size_t frames)
{
  for (unsigned g = 0; g < count; ++g) {
    ms_group &q = groups[g];
    for (size_t f = 0; f < frames; ++f) {
      int32_t const x = q.x[f];
      uint8_t *rec = q.rec + kLanes * f;
      for (int l = 0; l < kLanes; ++l) {
        int32_t const s = q.step[l];
        int32_t const p = (q.newer[l] * q.a[l] + q.older[l] * q.b[l]) >> 8;
        int32_t const t = s / 2 + 8 * s + x - p;
        int32_t const u = t <= 0 ? 0 : std::min(t / s, 15);
        int32_t const v = std::clamp(p + s * (u - 8), -32768, 32767);
        rec[l] = uint8_t(u);
        q.step[l] = std::max((s * vek_ms_adpcm_adaptation_table[(u - 8) & 0x0F]) >> 8, 16);
        q.older[l] = q.newer[l];
        q.newer[l] = v;
        int64_t const d = x - v;
        q.err[l] += d * d;
      }
    }
    q.x += frames;
    q.rec += kLanes * frames;
  }
}

#if VEK_HAVE_AVX2_VARIANTS
// G groups at once, so that the processor overlaps their dependency chains.
template <unsigned G>
VEK_TARGET_AVX2 void ms_run_avx2_groups(ms_group *groups, size_t frames)
{
  __m256i a[G], b[G], older[G], newer[G], s[G];
  vek_lane_errors err[G];
  for (unsigned g = 0; g < G; ++g) {
    a[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].a));
    b[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].b));
    older[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].older));
    newer[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].newer));
    s[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].step));
    vek_lanes_clear(err[g]);
  }
  // The adaptation table by the code's low three bits, for codes 0..7 and 8..15.
  __m256i const table_pos = _mm256_setr_epi32(230, 230, 230, 230, 307, 409, 512, 614);
  __m256i const table_neg = _mm256_setr_epi32(768, 614, 512, 409, 307, 230, 230, 230);
  int32_t const *x_at[G];
  uint8_t *rec_at[G];
  for (unsigned g = 0; g < G; ++g) {
    x_at[g] = groups[g].x;
    rec_at[g] = groups[g].rec;
  }
  __m256i const one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), four = _mm256_set1_epi32(4),
                eight = _mm256_set1_epi32(8), sixteen = _mm256_set1_epi32(16),
                lo16 = _mm256_set1_epi32(-32768), hi16 = _mm256_set1_epi32(32767);
  for (size_t f = 0; f < frames; ++f) {
#pragma GCC unroll 4
    for (unsigned g = 0; g < G; ++g) {
      __m256i const x = _mm256_set1_epi32(x_at[g][f]);
      __m256i const p = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(newer[g], a[g]), _mm256_mullo_epi32(older[g], b[g])), 8);
      __m256i const s1 = s[g], s2 = _mm256_slli_epi32(s1, 1), s4 = _mm256_slli_epi32(s1, 2),
                    s8 = _mm256_slli_epi32(s1, 3);
      // h = s / 2 + 1; r = t + 1, so that r > k * s tests t >= k * s.
      __m256i const h = _mm256_add_epi32(_mm256_srli_epi32(s1, 1), one);
      __m256i r = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(h, s8), x), p);
      __m256i const m3 = _mm256_cmpgt_epi32(r, s8);
      r = _mm256_sub_epi32(r, _mm256_and_si256(m3, s8));
      __m256i const m2 = _mm256_cmpgt_epi32(r, s4);
      r = _mm256_sub_epi32(r, _mm256_and_si256(m2, s4));
      __m256i const m1 = _mm256_cmpgt_epi32(r, s2);
      r = _mm256_sub_epi32(r, _mm256_and_si256(m1, s2));
      __m256i const m0 = _mm256_cmpgt_epi32(r, s1);
      r = _mm256_sub_epi32(r, _mm256_and_si256(m0, s1));
      // r - 1 is now t - u * s, so p + s * (u - 8) = x + s / 2 - (r - 1).
      __m256i const v = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(_mm256_add_epi32(x, h), r), lo16), hi16);
      __m256i const low3 = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(m2, four), _mm256_and_si256(m1, two)),
                                           _mm256_and_si256(m0, one));
      // u >= 8 (m3) means code u - 8 = low3; otherwise code 8 + low3.
      __m256i const factor = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(table_neg, low3),
                                                _mm256_permutevar8x32_epi32(table_pos, low3), m3);
      s[g] = _mm256_max_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(s1, factor), 8), sixteen);
      older[g] = newer[g];
      newer[g] = v;
      vek_lanes_add_square(err[g], _mm256_sub_epi32(x, v));
      vek_lanes_store_codes(rec_at[g] + kLanes * f, _mm256_or_si256(low3, _mm256_and_si256(m3, eight)));
    }
  }
  for (unsigned g = 0; g < G; ++g) {
    ms_group &q = groups[g];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q.older), older[g]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q.newer), newer[g]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q.step), s[g]);
    vek_lanes_add_to(q.err, err[g]);
    q.x += frames;
    q.rec += kLanes * frames;
  }
}

void ms_run_avx2(ms_group *groups, unsigned count, size_t frames)
{
  for (; count >= 4; count -= 4, groups += 4) ms_run_avx2_groups<4>(groups, frames);
  if (count == 3) ms_run_avx2_groups<3>(groups, frames);
  if (count == 2) ms_run_avx2_groups<2>(groups, frames);
  if (count == 1) ms_run_avx2_groups<1>(groups, frames);
}
#endif

ms_kernel choose_kernel()
{
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2()) return ms_run_avx2;
#endif
  return ms_run_plain;
}

// Channels coded together: their groups share the kernel's loop.
constexpr unsigned kChannelsAtOnce = 2;

} // namespace

extern "C" {

int vek_ms_adpcm_encode_block_fast(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                                   uint8_t *block, size_t block_size)
{
  size_t const c_count = chans;
  if (frames < 3) return 0;
  for (size_t c = 0; c < c_count; ++c)
    if (steps[c] > kMaxFastStep) return 0;
  if (block_size > 7 * c_count) memset(block + 7 * c_count, 0, block_size - 7 * c_count);
  ms_kernel const run = choose_kernel();
  size_t const coded = frames - 2; // frames after the two stored ones
  unsigned const trial = std::min(frames / 2, 32u);
  size_t const prefix = trial > 2 ? trial - 2 : 0;
  // Per channel of a batch: its input from frame 3 on, and the codes of its
  // two groups.
  vek_scratch<int32_t> input(kChannelsAtOnce * coded);
  vek_scratch<uint8_t> codes(kChannelsAtOnce * 2 * kLanes * coded);
  ms_group groups[2 * kChannelsAtOnce];
  uint8_t *const code_area = block + 7 * c_count;

  for (size_t c0 = 0; c0 < c_count; c0 += kChannelsAtOnce) {
    unsigned const batch = unsigned(std::min<size_t>(kChannelsAtOnce, c_count - c0));
    // Groups 0 .. batch-1 run from the carried step, batch .. 2 batch-1 from m.
    for (unsigned k = 0; k < batch; ++k) {
      size_t const c = c0 + k;
      if (steps[c] < 16) steps[c] = 16;
      int32_t *x = input.data() + k * coded;
      for (size_t f = 0; f < coded; ++f) x[f] = in[(f + 2) * c_count + c];
      for (unsigned h = 0; h < 2; ++h) {
        ms_group &q = groups[h * batch + k];
        for (int l = 0; l < kLanes; ++l) {
          int const j = l < kPairs ? l : 0;
          q.a[l] = vek_ms_adpcm_i_coefs[2 * j];
          q.b[l] = vek_ms_adpcm_i_coefs[2 * j + 1];
          q.older[l] = in[c];
          q.newer[l] = in[c_count + c];
          q.step[l] = steps[c];
          q.err[l] = 0;
        }
        q.x = x;
        q.rec = codes.data() + (2 * k + h) * kLanes * coded;
      }
    }
    ms_group *const from_g = groups, *const from_m = groups + batch;
    run(from_g, batch, prefix);
    for (unsigned k = 0; k < batch; ++k)
      for (int l = 0; l < kLanes; ++l) from_m[k].step[l] = (from_g[k].step[l] + 3 * steps[c0 + k]) / 4;
    int32_t start_m[kChannelsAtOnce][kLanes];
    for (unsigned k = 0; k < batch; ++k) std::copy_n(from_m[k].step, kLanes, start_m[k]);
    run(groups, 2 * batch, coded - prefix);
    run(from_m, batch, prefix);

    for (unsigned k = 0; k < batch; ++k) {
      size_t const c = c0 + k;
      vek_ms_adpcm_best best;
      for (int j = 0; j < kPairs; ++j)
        best.consider(j, vek_adpcm_rms(from_g[k].err[j], frames), vek_adpcm_rms(from_m[k].err[j], frames),
                      steps[c], start_m[k][j]);
      ms_group const *const run_of_best = best.from_m ? &from_m[k] : &from_g[k];
      vek_ms_adpcm_write_channel_header(block, chans, unsigned(c), best.step, in[c], in[c_count + c]);
      // The group's record pointer has moved past its codes.
      uint8_t const *rec = run_of_best->rec - kLanes * coded + best.pair;
      size_t nib = c;
      for (size_t f = 0; f < coded; ++f, nib += c_count) {
        unsigned const code = rec[kLanes * f] ^ 8u;
        code_area[nib >> 1] |= uint8_t((nib & 1) ? code : code << 4);
      }
      steps[c] = run_of_best->step[best.pair];
      block[c] = uint8_t(best.pair);
    }
  }
  return 1;
}

} // extern "C"
