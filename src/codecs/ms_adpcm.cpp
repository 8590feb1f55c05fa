// Microsoft ADPCM block codec.
#define VEK_SOURCE "..\\src\\adpcm.c"
#include "codecs/ms_adpcm.h"

#include "core/wyn_i.h"

#include <algorithm>
#include <cmath>

extern "C" {

// Weights are in 256ths. Pair 0 (256, 0) predicts the newer sample again; pair 1 (512, -256)
// continues the line through both: older 90 and newer 100 give (51200 - 23040) >> 8 = 110.
int16_t const vek_ms_adpcm_i_coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};

// Factors in 256ths: 230 shrinks the step by about a tenth, 768 triples it. Index 8 stands for
// code -8, the largest negative one, so its factor is the highest.
int const vek_ms_adpcm_adaptation_table[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                               768, 614, 512, 409, 307, 230, 230, 230};

} // extern "C"

namespace {

// A step size read from a file may be anything; capping it keeps every
// product below in range while no sane stream comes near it.
constexpr int64_t kMaxStep = int64_t{1} << 24;

inline int16_t read_le16(uint8_t const *p)
{
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline void write_le16(uint8_t *p, int v)
{
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u & 0xFF);
  p[1] = static_cast<uint8_t>(u >> 8);
}

inline int64_t clamp16(int64_t v) { return std::clamp<int64_t>(v, -32768, 32767); }

// The floor of 16 keeps the encoder's t / s from dividing by zero and lets a small step grow
// again: 16 * 230 >> 8 is 14, raised to 16, while 16 * 768 >> 8 is 48.
inline int64_t next_step(int64_t step, unsigned code)
{
  int64_t s = (step * vek_ms_adpcm_adaptation_table[code]) >> 8;
  return std::clamp<int64_t>(s, 16, kMaxStep);
}

bool detail_on() { return wyn_get_globals()->max_log_level >= WYN_LOG_DEBUG_DETAIL; }

} // namespace

extern "C" {

size_t vek_ms_adpcm_bytes_per_block(unsigned chans, unsigned frames)
{
  size_t n = 7 * size_t{chans};
  // One nibble per channel for each frame after the two stored ones, rounded up to a byte: 1
  // channel and 5 frames need 7 + (3 + 1) / 2 = 9 bytes. The test also keeps the unsigned frames -
  // 2 from wrapping.
  if (frames >= 3) n += (size_t{chans} * (frames - 2) + 1) / 2;
  return n;
}

uint64_t vek_ms_adpcm_samples_in_bytes(uint64_t length, unsigned chans, unsigned block_align,
                                       unsigned frames_per_block)
{
  if (chans == 0 || block_align == 0) return 0;
  uint64_t n = 0, rest;
  if (frames_per_block) {
    n = uint64_t{frames_per_block} * (length / block_align);
    rest = length % block_align;
  } else {
    rest = block_align;
  }
  // A remainder too short for the channel headers holds no frames.
  if (rest >= 7 * uint64_t{chans}) {
    // Inverse of the size formula: 2 channels and 20 bytes give (40 - 28) / 2 + 2 = 8 frames, the
    // last 2 being those stored in the header.
    uint64_t d = (2 * rest - 14 * uint64_t{chans}) / chans + 2;
    if (frames_per_block && d > frames_per_block) d = frames_per_block;
    n += d;
  }
  return n;
}

char const *vek_ms_adpcm_decode_block(unsigned chans, unsigned n_coefs, int16_t const *coefs,
                                      uint8_t const *block, int16_t *out, unsigned frames)
{
  char const *warning = nullptr;
  if (frames == 0) return nullptr;
  size_t const c_count = chans;
  uint8_t const *codes = block + 7 * c_count;
  // Each channel decodes on its own: its codes sit at nibble (f - 2) * C + c.
  for (size_t c = 0; c < c_count; ++c) {
    unsigned pred = block[c];
    // Decoding goes on with pair 0, so a bad index still yields a full block of output. However
    // many channels are affected, one warning is returned.
    if (pred >= n_coefs) {
      pred = 0;
      warning = "MSADPCM bpred >= nCoef, arbitrarily using 0\n";
    }
    // With n_coefs 0 every index is out of range and coefs is never read; the built-in pair 0
    // stands in.
    int64_t const a = n_coefs ? coefs[2 * pred] : vek_ms_adpcm_i_coefs[0];
    int64_t const b = n_coefs ? coefs[2 * pred + 1] : vek_ms_adpcm_i_coefs[1];
    int64_t step = std::min<int64_t>(read_le16(block + c_count + 2 * c), kMaxStep);
    int64_t p1 = read_le16(block + 3 * c_count + 2 * c);
    int64_t p2 = read_le16(block + 5 * c_count + 2 * c);
    // The header stores the newer sample ahead of the older one, so p2 is frame 0 and p1 is frame
    // 1.
    out[c] = static_cast<int16_t>(p2);
    if (frames < 2) continue;
    out[c_count + c] = static_cast<int16_t>(p1);
    size_t nib = c;
    for (size_t f = 2; f < frames; ++f, nib += c_count) {
      uint8_t byte = codes[nib >> 1];
      // The high nibble comes first. In stereo each byte holds channel 0 high and channel 1 low;
      // in mono successive frames alternate.
      unsigned code = (nib & 1) ? (byte & 0x0F) : (byte >> 4);
      // Sign-extends the nibble: 15 becomes -1 and 8 becomes -8.
      int64_t e = (code & 8) ? int64_t(code) - 16 : int64_t(code);
      // The clamped value is also the history for the next prediction. The encoder clamps the same
      // way, which keeps both sides in step.
      int64_t v = clamp16(((p1 * a + p2 * b) >> 8) + step * e);
      step = next_step(step, code);
      p2 = p1;
      p1 = v;
      out[f * c_count + c] = static_cast<int16_t>(v);
    }
  }
  return warning;
}

void vek_ms_adpcm_write_channel_header(uint8_t *block, unsigned chans, unsigned ch, int step, int16_t first,
                                       int16_t second)
{
  size_t const c_count = chans;
  write_le16(block + c_count + 2 * size_t{ch}, step);
  write_le16(block + 3 * c_count + 2 * size_t{ch}, second);
  write_le16(block + 5 * c_count + 2 * size_t{ch}, first);
}

int vek_ms_adpcm_encode_channel(unsigned ch, unsigned chans, int16_t first, int16_t second,
                                int16_t const *coef, int16_t const *in, unsigned n, int *step,
                                uint8_t *block)
{
  size_t const c_count = chans;
  int64_t s = *step;
  int64_t const s0 = s;
  int64_t const a = coef[0], b = coef[1];
  int64_t older = first, newer = second;
  // Only the run that writes a block traces its codes; trial runs log just their summary line.
  bool const trace = block && detail_on();
  size_t nib = ch;
  uint8_t *codes = nullptr;
  if (block) {
    vek_ms_adpcm_write_channel_header(block, chans, ch, static_cast<int>(s), first, second);
    codes = block + 7 * c_count;
  }
  double err = 0;
  for (size_t f = 2; f < n; ++f, nib += c_count) {
    int64_t const sample = in[f * c_count + ch];
    int64_t const p = (newer * a + older * b) >> 8;
    // Adding s / 2 rounds to the nearest step and 8 * s shifts codes -8..7 to 0..15. With s = 16
    // and sample - p = 40, t = 176, u = 11, the code is 3 and v = p + 48.
    int64_t const t = s / 2 + 8 * s + sample - p;
    int64_t const u = t <= 0 ? 0 : std::min<int64_t>(t / s, 15);
    int64_t const v = clamp16(p + s * (u - 8));
    // Back to a 4-bit two's complement code: u = 5 is -3, stored as 13.
    unsigned const code = static_cast<unsigned>(u - 8) & 0x0F;
    if (block) {
      // OR leaves the byte's other nibble alone, which may belong to another channel.
      codes[nib >> 1] |= static_cast<uint8_t>((nib & 1) ? code : code << 4);
      if (trace) vek_debug_detail("%.1x", code);
    }
    s = next_step(s, code);
    older = newer;
    newer = v;
    // Measured against the reconstructed value, so clamping and earlier coding errors count too.
    double const d = double(sample - v);
    err += d * d;
  }
  if (trace) vek_debug_detail("\n");
  double const rms = n ? std::sqrt(err / n) : 0.0;
  if (detail_on())
    vek_debug_detail("ch%d: st %d->%d, d %.1f\n", int(ch), int(s0), int(s), rms);
  *step = static_cast<int>(s);
  // The fraction is dropped, so runs with errors 3.2 and 3.9 tie in the search.
  return static_cast<int>(rms);
}

void vek_ms_adpcm_encode_block_reference(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                                         uint8_t *block, size_t block_size)
{
  size_t const c_count = chans;
  if (detail_on())
    vek_debug_detail("AdpcmMashI(chans %d, ip %p, n %d, st %p, obuff %p, bA %d)\n", int(chans),
                     static_cast<void const *>(in), int(frames), static_cast<void *>(steps),
                     static_cast<void *>(block), int(block_size));
  if (block_size > 7 * c_count) memset(block + 7 * c_count, 0, block_size - 7 * c_count);
  // Both stored samples are read from the input, which takes two frames.
  if (frames < 2) return;
  unsigned const trial = std::min(frames / 2, 32u);
  for (size_t c = 0; c < c_count; ++c) {
    if (steps[c] < 16) steps[c] = 16;
    int16_t const first = in[c], second = in[c_count + c];
    vek_ms_adpcm_best best;
    for (int j = 0; j < 7; ++j) {
      int16_t const *pair = vek_ms_adpcm_i_coefs + 2 * j;
      // Every pair starts from the same carried step; steps[c] changes only after the search.
      int const g = steps[c];
      int s = g;
      int const e0 = vek_ms_adpcm_encode_channel(unsigned(c), chans, first, second, pair, in,
                                                 frames, &s, nullptr);
      int s32 = g;
      vek_ms_adpcm_encode_channel(unsigned(c), chans, first, second, pair, in, trial, &s32,
                                  nullptr);
      if (detail_on()) vek_debug_detail(" s32 %d\n", s32);
      // Moves a quarter of the way towards the step the prefix ended on: g = 20 and s32 = 100 give
      // m = 40.
      int const m = (s32 + 3 * g) / 4;
      s = m;
      int const e1 = vek_ms_adpcm_encode_channel(unsigned(c), chans, first, second, pair, in,
                                                 frames, &s, nullptr);
      best.consider(j, e0, e1, g, m);
    }
    if (detail_on()) vek_debug_detail("kmin %d, smin %5d, ", best.pair, best.step);
    // The trials advanced only copies. The final run starts from the winning step, writes that to
    // the header and leaves its end step here for the next block.
    steps[c] = best.step;
    vek_ms_adpcm_encode_channel(unsigned(c), chans, first, second,
                                vek_ms_adpcm_i_coefs + 2 * best.pair, in, frames, &steps[c],
                                block);
    // The channel header function does not write this predictor byte.
    block[c] = static_cast<uint8_t>(best.pair);
  }
}

// The one choice between the encoders. The fast one logs nothing, so the
// detail debug level, which follows every trial run, takes the plain one.
void vek_ms_adpcm_encode_block(unsigned chans, int16_t const *in, unsigned frames, int *steps,
                               uint8_t *block, size_t block_size)
{
  // A zero return means the fast encoder touched nothing, so the plain one can start afresh.
  if (!detail_on() && vek_ms_adpcm_encode_block_fast(chans, in, frames, steps, block, block_size)) return;
  vek_ms_adpcm_encode_block_reference(chans, in, frames, steps, block, block_size);
}

} // extern "C"
