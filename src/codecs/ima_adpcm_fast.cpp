// The fast variants of the IMA ADPCM block coders: the same bytes and
// samples as the reference in ima_adpcm.cpp.
//
// Encoder: the reference searches the starting index by coding the block
// from one index after another. Which indexes it tries depends only on the
// errors it finds, and each error depends only on its index, so here the
// errors of a whole window of indexes are computed at once, eight lanes to a
// group side by side, and the search then runs over the computed errors; an
// index it reaches outside them is computed with the next sixteen beyond.
// Each lane keeps its codes, and the block takes the winner's codes instead
// of coding it once more. Within a lane:
// - the magnitude 4 |d| / s limited to 7 is found by three compare-and-
//   subtract steps (binary long division), which give the same value for
//   every d, and the same three decisions give the reconstruction;
// - the squared errors are summed as integers: each is below 2^32 and a
//   block's sum below 2^48, so the reference's double sum is exact and equal
//   to it, whatever the order.
//
// Decoder: one table entry per (index, code) holds both the signed change of
// the value and the next index, so a code costs one look-up.
#include "codecs/ima_adpcm.h"

#include "base/cpu.h"
#include "base/memory.h"
#include "codecs/adpcm_lanes.h"

#include <algorithm>

namespace {

constexpr int kLanes = vek_adpcm_lanes;
constexpr int kIndexes = VEK_IMA_MAX_INDEX + 1;

// ------------------------------------------------------------------ decoder

// Entry 16 * index + code: the change of the value times 256, plus the next index.
struct code_table {
  int32_t entry[kIndexes * 16];
};

constexpr code_table make_code_table()
{
  code_table t{};
  for (int i = 0; i < kIndexes; ++i)
    for (int code = 0; code < 16; ++code) {
      int const s = vek_ima_steps[i], m = code & 7;
      int d = s / 8;
      if (m & 4) d += s;
      if (m & 2) d += s / 2;
      if (m & 1) d += s / 4;
      int const next = std::clamp(i + vek_ima_index_changes[m], 0, VEK_IMA_MAX_INDEX);
      t.entry[16 * i + code] = ((code & 8) ? -d : d) * 256 + next;
    }
  return t;
}

constexpr code_table decode_table = make_code_table();

// ------------------------------------------------------------------ encoder

// One group of eight lanes, each coding the channel from its own starting
// index: index, value and error so far. x is the channel's input from the
// group's next frame on, rec where the group keeps the next frame's codes
// (eight bytes a frame, lane order).
struct ima_group {
  alignas(32) int32_t index[kLanes], value[kLanes];
  alignas(32) int64_t err[kLanes];
  int32_t const *x;
  uint8_t *rec;
};

using ima_kernel = void (*)(ima_group *groups, unsigned count, size_t frames);

void ima_run_plain(ima_group *groups, unsigned count, size_t frames)
{
  for (unsigned g = 0; g < count; ++g) {
    ima_group &q = groups[g];
    for (size_t f = 0; f < frames; ++f) {
      int32_t const x = q.x[f];
      uint8_t *rec = q.rec + kLanes * f;
      for (int l = 0; l < kLanes; ++l) {
        int const v = q.value[l], s = vek_ima_steps[q.index[l]];
        int const diff = x - v;
        int const m = std::min(4 * (diff < 0 ? -diff : diff) / s, 7);
        unsigned const code = unsigned(m) | (x < v ? 8u : 0u);
        int32_t const e = decode_table.entry[16 * q.index[l] + int(code)];
        int const w = std::clamp(v + (e >> 8), -32768, 32767);
        rec[l] = uint8_t(code);
        q.value[l] = w;
        q.index[l] = e & 0xFF;
        int64_t const d = x - w;
        q.err[l] += d * d;
      }
    }
    q.x += frames;
    q.rec += kLanes * frames;
  }
}

#if VEK_HAVE_AVX2_VARIANTS
// The step sizes two to a word, index 2k in the low half of word k: six
// vectors of eight words, so that a look-up is six in-register permutes and
// a few blends, shorter than a gather on the dependency chain of a lane.
struct packed_steps {
  uint32_t word[48];
};

constexpr packed_steps make_packed_steps()
{
  packed_steps t{};
  for (int i = 0; i < kIndexes; ++i) t.word[i / 2] |= uint32_t(vek_ima_steps[i]) << (16 * (i % 2));
  return t;
}

alignas(32) constexpr packed_steps steps_two_to_a_word = make_packed_steps();

VEK_TARGET_AVX2 inline __m256i step_of(__m256i index)
{
  __m256i const *t = reinterpret_cast<__m256i const *>(steps_two_to_a_word.word);
  __m256i const w = _mm256_srli_epi32(index, 1);
  // Bits 3, 4 and 5 of the word number pick the vector, moved to the sign bit.
  __m256 const bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(w, 28)),
               bit4 = _mm256_castsi256_ps(_mm256_slli_epi32(w, 27)),
               bit5 = _mm256_castsi256_ps(_mm256_slli_epi32(w, 26));
  __m256 p[6];
#pragma GCC unroll 6
  for (int k = 0; k < 6; ++k)
    p[k] = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_load_si256(t + k), w));
  __m256 const p01 = _mm256_blendv_ps(p[0], p[1], bit3), p23 = _mm256_blendv_ps(p[2], p[3], bit3),
               p45 = _mm256_blendv_ps(p[4], p[5], bit3);
  __m256i const word = _mm256_castps_si256(_mm256_blendv_ps(_mm256_blendv_ps(p01, p23, bit4), p45, bit5));
  __m256i const half = _mm256_slli_epi32(_mm256_and_si256(index, _mm256_set1_epi32(1)), 4);
  return _mm256_and_si256(_mm256_srlv_epi32(word, half), _mm256_set1_epi32(0xFFFF));
}

template <unsigned G>
VEK_TARGET_AVX2 void ima_run_avx2_groups(ima_group *groups, size_t frames)
{
  __m256i index[G], s[G], v[G];
  vek_lane_errors err[G];
  int32_t const *x_at[G];
  uint8_t *rec_at[G];
  for (unsigned g = 0; g < G; ++g) {
    index[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].index));
    v[g] = _mm256_loadu_si256(reinterpret_cast<__m256i const *>(groups[g].value));
    s[g] = step_of(index[g]);
    vek_lanes_clear(err[g]);
    x_at[g] = groups[g].x;
    rec_at[g] = groups[g].rec;
  }
  __m256i const changes = _mm256_setr_epi32(-1, -1, -1, -1, 2, 4, 6, 8);
  __m256i const zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2),
                four = _mm256_set1_epi32(4), eight = _mm256_set1_epi32(8),
                top = _mm256_set1_epi32(VEK_IMA_MAX_INDEX), lo16 = _mm256_set1_epi32(-32768),
                hi16 = _mm256_set1_epi32(32767);
  for (size_t f = 0; f < frames; ++f) {
#pragma GCC unroll 4
    for (unsigned g = 0; g < G; ++g) {
      __m256i const x = _mm256_set1_epi32(x_at[g][f]);
      __m256i const diff = _mm256_sub_epi32(x, v[g]);
      __m256i const sign = _mm256_cmpgt_epi32(zero, diff);
      __m256i const s1 = s[g], s2 = _mm256_slli_epi32(s1, 1), s4 = _mm256_slli_epi32(s1, 2);
      // r = 4 |d| + 1, so that r > k * s tests 4 |d| >= k * s.
      __m256i r = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(diff), 2), one);
      __m256i const b2 = _mm256_cmpgt_epi32(r, s4);
      r = _mm256_sub_epi32(r, _mm256_and_si256(b2, s4));
      __m256i const b1 = _mm256_cmpgt_epi32(r, s2);
      r = _mm256_sub_epi32(r, _mm256_and_si256(b1, s2));
      __m256i const b0 = _mm256_cmpgt_epi32(r, s1);
      __m256i const delta = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_srli_epi32(s1, 3), _mm256_and_si256(b2, s1)),
          _mm256_add_epi32(_mm256_and_si256(b1, _mm256_srli_epi32(s1, 1)), _mm256_and_si256(b0, _mm256_srli_epi32(s1, 2))));
      __m256i const w = _mm256_min_epi32(
          _mm256_max_epi32(_mm256_add_epi32(v[g], _mm256_sub_epi32(_mm256_xor_si256(delta, sign), sign)), lo16), hi16);
      __m256i const m = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(b2, four), _mm256_and_si256(b1, two)),
                                        _mm256_and_si256(b0, one));
      index[g] = _mm256_min_epi32(
          _mm256_max_epi32(_mm256_add_epi32(index[g], _mm256_permutevar8x32_epi32(changes, m)), zero), top);
      s[g] = step_of(index[g]);
      v[g] = w;
      vek_lanes_add_square(err[g], _mm256_sub_epi32(x, w));
      vek_lanes_store_codes(rec_at[g] + kLanes * f, _mm256_or_si256(m, _mm256_and_si256(sign, eight)));
    }
  }
  for (unsigned g = 0; g < G; ++g) {
    ima_group &q = groups[g];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q.index), index[g]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q.value), v[g]);
    vek_lanes_add_to(q.err, err[g]);
    q.x += frames;
    q.rec += kLanes * frames;
  }
}

void ima_run_avx2(ima_group *groups, unsigned count, size_t frames)
{
  for (; count >= 4; count -= 4, groups += 4) ima_run_avx2_groups<4>(groups, frames);
  if (count == 3) ima_run_avx2_groups<3>(groups, frames);
  if (count == 2) ima_run_avx2_groups<2>(groups, frames);
  if (count == 1) ima_run_avx2_groups<1>(groups, frames);
}
#endif

ima_kernel choose_kernel()
{
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2()) return ima_run_avx2;
#endif
  return ima_run_plain;
}

// The errors of the channel coded from each starting index, computed a
// range of indexes at a time as the search reaches them. The computed
// indexes always form one range: the first call gives it, and each later
// one adds up to sixteen indexes just below or just above it.
class index_errors {
public:
  index_errors(ima_kernel run, int32_t const *x, size_t coded, int start, unsigned frames)
      : run_(run), x_(x), coded_(coded), start_(start), frames_(frames)
  {
  }

  // The integer RMS error from index i, computing it first if needed.
  int at(int i)
  {
    if (lo_ > hi_)
      compute(i, i);
    else if (i < lo_)
      compute(std::max(lo_ - 2 * kLanes, 0), lo_ - 1);
    else if (i > hi_)
      compute(hi_ + 1, std::min(hi_ + 2 * kLanes, VEK_IMA_MAX_INDEX));
    return err_[i];
  }

  // Computes indexes a..b, next to the computed range or as the first one,
  // with the lanes to spare in the last group taking further indexes on the
  // side away from the computed range (either side, alternately, the first
  // time).
  void compute(int a, int b)
  {
    bool const first = lo_ > hi_;
    unsigned const count = unsigned(b - a + kLanes) / kLanes;
    for (int spare = int(count) * kLanes - (b - a + 1); spare > 0; --spare) {
      bool const down = a > 0 && (first || b < lo_), up = b < VEK_IMA_MAX_INDEX && (first || a > hi_);
      if (down && (!up || spare % 2))
        --a;
      else if (up)
        ++b;
      else
        break;
    }
    unsigned const first_group = groups_;
    groups_ += count;
    rec_.grow(size_t{groups_} * kLanes * coded_);
    for (unsigned k = 0; k < count; ++k) {
      ima_group &q = group_[first_group + k];
      for (int l = 0; l < kLanes; ++l) {
        q.index[l] = std::min(a + int(k) * kLanes + l, b); // lanes past b repeat it
        q.value[l] = start_;
        q.err[l] = 0; // the first sample is the start value
      }
      q.x = x_;
      q.rec = rec_.data() + size_t{first_group + k} * kLanes * coded_;
    }
    run_(group_ + first_group, count, coded_);
    for (int i = a; i <= b; ++i) {
      unsigned const lane = first_group * kLanes + unsigned(i - a);
      err_[i] = vek_adpcm_rms(group_[lane / kLanes].err[lane % kLanes], frames_);
      lane_[i] = lane;
    }
    lo_ = first ? a : std::min(lo_, a);
    hi_ = first ? b : std::max(hi_, b);
  }

  // The codes (one a frame, every kLanes bytes) and the final index of the
  // run from a computed index i.
  uint8_t const *codes_of(int i) const
  {
    return rec_.data() + size_t{lane_[i] / kLanes} * kLanes * coded_ + lane_[i] % kLanes;
  }
  int final_index_of(int i) const { return group_[lane_[i] / kLanes].index[lane_[i] % kLanes]; }

private:
  // At most 12 groups for the first range (all 89 indexes), then at most 6
  // additions of at most 2 groups on each side.
  static constexpr unsigned kMaxGroups = (kIndexes + kLanes - 1) / kLanes + 2 * 6 * 2;
  ima_kernel run_;
  int32_t const *x_;
  size_t coded_;
  int start_;
  unsigned frames_;
  int lo_ = 1, hi_ = 0; // the computed range, empty at first
  int err_[kIndexes] = {};
  unsigned lane_[kIndexes] = {};
  ima_group group_[kMaxGroups];
  unsigned groups_ = 0;
  vek_scratch<uint8_t> rec_;
};

} // namespace

extern "C" {

void vek_ima_decode_block_fast(unsigned chans, uint8_t const *block, int16_t *out, unsigned frames)
{
  size_t const c_count = chans;
  if (frames == 0) return;
  for (size_t c = 0; c < c_count; ++c) {
    int index;
    int v = vek_ima_read_channel_header(block, unsigned(c), &index);
    out[c] = static_cast<int16_t>(v);
    uint8_t const *group = block + 4 * c_count + 4 * c;
    int16_t *o = out + c_count + c;
    for (size_t f = 1; f < frames; f += 8, group += 4 * c_count) {
      uint32_t word = uint32_t(group[0]) | uint32_t(group[1]) << 8 | uint32_t(group[2]) << 16 |
                      uint32_t(group[3]) << 24;
      size_t const n = std::min<size_t>(8, frames - f);
      for (size_t k = 0; k < n; ++k, word >>= 4, o += c_count) {
        int32_t const e = decode_table.entry[16 * index + int(word & 0x0F)];
        v = std::clamp(v + (e >> 8), -32768, 32767);
        index = e & 0xFF;
        *o = static_cast<int16_t>(v);
      }
    }
  }
}

int vek_ima_encode_block_fast(unsigned chans, int16_t const *in, unsigned frames, int *indexes, uint8_t *block,
                              int search)
{
  if (frames < 2 || search <= 0) return 0;
  size_t const c_count = chans;
  size_t const coded = frames - 1;
  ima_kernel const run = choose_kernel();
  vek_scratch<int32_t> x(coded);
  uint8_t *const code_area = block + 4 * c_count;
  for (size_t c = 0; c < c_count; ++c) {
    for (size_t f = 0; f < coded; ++f) x[f] = in[(f + 1) * c_count + c];
    // Each channel starts from its own first sample (see the reference).
    int const start = in[c];
    int const c0 = std::clamp(indexes[c], 0, VEK_IMA_MAX_INDEX);
    index_errors errors(run, x.data(), coded, start, frames);
    // The first range: the window around c0.
    errors.compute(std::max(c0 - search, 0), std::min(c0 + search, VEK_IMA_MAX_INDEX));
    int const best = vek_ima_search_index(c0, search, [&](int i) { return errors.at(i); });
    vek_ima_write_channel_header(block, unsigned(c), start, best);
    uint8_t const *rec = errors.codes_of(best);
    for (size_t k = 0; k < coded; k += 8) {
      uint8_t *p = code_area + 4 * ((k / 8) * c_count + c);
      size_t const n = std::min<size_t>(8, coded - k);
      uint8_t group_codes[8] = {};
      for (size_t j = 0; j < n; ++j) group_codes[j] = rec[kLanes * (k + j)];
      for (size_t j = 0; j < (n + 1) / 2; ++j) p[j] = uint8_t(group_codes[2 * j] | group_codes[2 * j + 1] << 4);
    }
    indexes[c] = errors.final_index_of(best);
  }
  return 1;
}

} // extern "C"
