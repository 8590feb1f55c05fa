// Effects between channels: remix (weighted sums from a mix given as words),
// channels (average or duplicate to a count), oops (two copies of the
// difference of a stereo pair), swap (exchange neighbours) and divide (every
// channel divided by the first).
#include "base/sample_block.h"
#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

namespace {

char const remix_source[] = "..\\src\\remix.c";

struct vek_remix_input_t {
  int input; // channel index from 0
  double gain; // HUGE_VAL while not given
};

struct vek_remix_output_t {
  char *spec_text;
  unsigned input_count;
  vek_remix_input_t *inputs;
};

struct vek_remix_t {
  int mode; // 0 default, 1 -a (average), 2 -m (keep 1)
  bool scale_by_root;
  unsigned output_count;
  unsigned highest_input;
  vek_remix_output_t *outputs;
};

vek_remix_t *remix_state(wyn_effect_t *effp) { return static_cast<vek_remix_t *>(effp->private_data); }

void append_input(vek_remix_output_t &out, int input, double gain)
{
  out.inputs = static_cast<vek_remix_input_t *>(
      vek_realloc(out.inputs, (out.input_count + 1) * sizeof(vek_remix_input_t)));
  out.inputs[out.input_count++] = {input, gain};
}

bool is_one_of(char c, char const *set) { return c && std::strchr(set, c); }

// A channel number as "%i" reads it; false when none is there or it is
// negative or does not fit an index.
bool read_channel(char const *p, long *value, char const **end)
{
  char *e = nullptr;
  long v = std::strtol(p, &e, 0);
  if (e == p || v < 0 || v > INT_MAX) return false;
  *value = v;
  *end = e;
  return true;
}

// Parses one output word into out; false on a syntax error.
bool parse_word(vek_remix_t *p, vek_remix_output_t &out, long last_default)
{
  out.input_count = 0;
  char const *word = out.spec_text;
  char const *s = word;
  bool gain_letter = false;
  while (*s) {
    char const *element = s;
    long first = 1, last = last_default;
    double gain = HUGE_VAL;
    char sep;
    if (is_one_of(*s, "-vpi,")) {
      sep = *s++;
    } else {
      char const *e;
      if (!read_channel(s, &first, &e)) return false;
      sep = *e;
      if (sep && !is_one_of(sep, "-vpi,")) return false;
      s = sep ? e + 1 : e;
    }
    if (first == 0) return element == word && sep == '\0';
    if (sep == '-') {
      if (*s == '\0' || is_one_of(*s, "vpi,")) {
        sep = *s;
        if (sep) ++s;
      } else {
        char const *e;
        if (!read_channel(s, &last, &e) || last == 0) return false;
        sep = *e;
        if (sep && !is_one_of(sep, "vpi,")) return false;
        s = sep ? e + 1 : e;
      }
    } else {
      last = first;
    }
    if (is_one_of(sep, "vpi")) {
      char *e = nullptr;
      double v = vek_strtod(s, &e);
      if (e == s) v = sep == 'v' ? 1 : 0;
      if (*e && *e != ',') return false;
      s = *e ? e + 1 : e;
      gain = sep == 'v' ? v : sep == 'p' ? std::pow(10.0, v / 20) : -std::pow(10.0, v / 20);
      gain_letter = true;
    }
    if (last < first) std::swap(first, last);
    // Channels above last_default are never mixed: at start such a word
    // fails for too few input channels, and at option time the entries are
    // rebuilt later anyway. So a range like 1-2000000000 costs nothing.
    for (long c = first; c <= std::min(last, last_default); ++c)
      append_input(out, int(c - 1), gain);
    p->highest_input = std::max(p->highest_input, unsigned(last));
  }
  double n = out.input_count;
  if (p->scale_by_root) n = std::sqrt(n);
  for (unsigned i = 0; i < out.input_count; ++i) {
    double &g = out.inputs[i].gain;
    if (g != HUGE_VAL) continue;
    g = p->mode == 1 ? 1 / n : p->mode == 2 ? 1 : gain_letter ? 1 : 1 / n;
  }
  return true;
}

// Parses every output word (copying words first when given); open ranges end
// at last_default.
int vek_remix_parse_output(wyn_effect_t *effp, char *const *words, unsigned last_default)
{
  vek_remix_t *p = remix_state(effp);
  p->highest_input = 0;
  for (unsigned o = 0; o < p->output_count; ++o) {
    vek_remix_output_t &out = p->outputs[o];
    if (words) {
      std::free(out.spec_text);
      out.spec_text = vek_strdup(words[o]);
    }
    if (!parse_word(p, out, last_default)) return vek_report_usage(effp);
  }
  effp->out_signal.channels = p->output_count;
  return 0;
}

void vek_remix_show_matrix(vek_remix_t const *p)
{
  for (unsigned o = 0; o < p->output_count; ++o) {
    vek_debug_src(remix_source, "%i: ", int(o));
    vek_remix_output_t const &out = p->outputs[o];
    for (unsigned i = 0; i < out.input_count; ++i)
      vek_debug_src(remix_source, "\t%i %g", out.inputs[i].input, out.inputs[i].gain);
  }
}

int vek_remix_release(wyn_effect_t *effp)
{
  vek_remix_t *p = remix_state(effp);
  if (!p || !p->outputs) return 0;
  for (unsigned o = 0; o < p->output_count; ++o) {
    std::free(p->outputs[o].spec_text);
    std::free(p->outputs[o].inputs);
  }
  std::free(p->outputs);
  p->outputs = nullptr;
  p->output_count = 0;
  return 0;
}

int vek_remix_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_remix_t *p = remix_state(effp);
  vek_remix_release(effp);
  p->mode = 0;
  p->scale_by_root = false;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-m") == 0) p->mode = 2, ++i;
  if (i < argc && std::strcmp(argv[i], "-a") == 0) p->mode = 1, ++i;
  if (i < argc && std::strcmp(argv[i], "-p") == 0) p->scale_by_root = true, ++i;
  if (i >= argc) {
    vek_effect_fail(effp, "must specify at least one output channel");
    return WYN_FAILURE;
  }
  p->output_count = unsigned(argc - i);
  p->outputs =
      static_cast<vek_remix_output_t *>(vek_calloc(p->output_count, sizeof(vek_remix_output_t)));
  return vek_remix_parse_output(effp, argv + i, 1);
}

// Output precision: 32 bits once any gain is fractional.
unsigned mixed_precision(vek_remix_t const *p, unsigned in_precision)
{
  for (unsigned o = 0; o < p->output_count; ++o)
    for (unsigned i = 0; i < p->outputs[o].input_count; ++i) {
      double g = p->outputs[o].inputs[i].gain;
      if (std::floor(g) != g) return 32;
    }
  return in_precision;
}

int vek_remix_start(wyn_effect_t *effp)
{
  vek_remix_t *p = remix_state(effp);
  if (vek_remix_parse_output(effp, nullptr, effp->in_signal.channels) != 0) return WYN_FAILURE;
  if (effp->in_signal.channels < p->highest_input) {
    vek_effect_fail(effp, "too few input channels");
    return WYN_FAILURE;
  }
  double largest = 0;
  for (unsigned o = 0; o < p->output_count; ++o) {
    double sum = 0;
    for (unsigned i = 0; i < p->outputs[o].input_count; ++i)
      sum += std::fabs(p->outputs[o].inputs[i].gain);
    largest = std::max(largest, sum);
  }
  if (effp->in_signal.gain_multiplier && largest > 1)
    *effp->in_signal.gain_multiplier /= largest;
  effp->out_signal.precision_bits = mixed_precision(p, effp->in_signal.precision_bits);
  vek_remix_show_matrix(p);
  return 0;
}

// One output of a frame: its inputs times their gains, summed in order.
inline double mix_one(vek_remix_output_t const &out, wyn_sample_t const *frame)
{
  double x = 0;
  for (unsigned i = 0; i < out.input_count; ++i) x += frame[out.inputs[i].input] * out.inputs[i].gain;
  return x;
}

// The block form, two frames at a time: each input channel of the pair is
// one register, each output is summed term by term in its word's order (as
// mix_one sums it), and a run of sums is rounded as one block. Stereo input
// loads whole pairs of frames; other layouts load one sample at a time.
constexpr size_t mix_channels = 8; // wider layouts are mixed a frame at a time

void mix_pairs(vek_remix_t const *p, wyn_sample_t const *in, size_t in_ch, wyn_sample_t *out,
               size_t out_ch, size_t frames, uint64_t *clips)
{
  // The terms of every output in one flat table, read in order.
  constexpr size_t most_terms = 4 * mix_channels;
  struct term {
    __m128d gain;
    size_t input;
  } terms[most_terms];
  unsigned ends[mix_channels];
  size_t t = 0;
  for (size_t o = 0; o < out_ch; ++o) {
    vek_remix_output_t const &mix = p->outputs[o];
    for (unsigned i = 0; i < mix.input_count && t < most_terms; ++i)
      terms[t++] = {_mm_set1_pd(mix.inputs[i].gain), size_t(mix.inputs[i].input)};
    ends[o] = unsigned(t);
    if (t == most_terms && o + 1 < out_ch) break;
  }
  if (t == most_terms) {
    // Possibly more terms than the table holds: a frame at a time.
    for (size_t f = 0; f < frames; ++f, in += in_ch)
      for (size_t o = 0; o < out_ch; ++o)
        *out++ = vek_to_sample<vek_effect_rule>(mix_one(p->outputs[o], in), clips);
    return;
  }
  // Each run's unrounded sums go to sums in output order and are rounded
  // as one block.
  constexpr size_t run = 256;
  alignas(16) double sums[run * mix_channels];
  __m128d x[mix_channels];
  for (size_t f0 = 0; f0 < frames; f0 += run) {
    size_t const count = std::min(run, frames - f0);
    double *y = sums;
    for (size_t f = 0; f + 2 <= count; f += 2, in += 2 * in_ch, y += 2 * out_ch) {
      if (in_ch == 2) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const *>(in));
        __m128d const d0 = _mm_cvtepi32_pd(v), d1 = _mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v));
        x[0] = _mm_unpacklo_pd(d0, d1);
        x[1] = _mm_unpackhi_pd(d0, d1);
      } else {
        for (size_t c = 0; c < in_ch; ++c)
          x[c] = _mm_cvtepi32_pd(
              _mm_unpacklo_epi32(_mm_cvtsi32_si128(in[c]), _mm_cvtsi32_si128(in[in_ch + c])));
      }
      for (size_t o = 0, i = 0; o < out_ch; ++o) {
        __m128d acc = _mm_setzero_pd();
        for (; i < ends[o]; ++i) acc = _mm_add_pd(acc, _mm_mul_pd(x[terms[i].input], terms[i].gain));
        _mm_storel_pd(y + o, acc);
        _mm_storeh_pd(y + out_ch + o, acc);
      }
    }
    if (count & 1) {
      for (size_t o = 0; o < out_ch; ++o) y[o] = mix_one(p->outputs[o], in);
      in += in_ch;
    }
    vek_doubles_to_samples<vek_effect_rule>(sums, out, count * out_ch, clips);
    out += count * out_ch;
  }
}

// Stereo to stereo, four frames per step where the processor has AVX2: a
// register holds two frames (left, right, left, right), and each term of the
// two outputs is picked from its frame by a lane permute, so that the sums
// come out interleaved as the output is. Each output sums its terms in its
// word's order, starting from the first product: 0 plus it differs only in
// the sign of a zero, which rounds to the sample 0 either way. The output
// with fewer terms is padded with terms of gain 0, which add +-0 to a sum and
// change nothing the rounding sees. Stereo to mono and mono to stereo take
// four frames per step too: stereo's lefts and rights are gathered into a
// register each, mono's samples are each doubled for the two outputs.
constexpr unsigned stereo_terms = 4;

enum class stereo_layout : uint8_t { two_to_two, two_to_one, one_to_two };

struct stereo_mix_t {
  unsigned terms; // per output, after padding; 0 when the layout does not fit
  stereo_layout layout;
  unsigned input[2][stereo_terms];
  double gain[2][stereo_terms];
  vek_block::span span; // of the sums
};

// The sums' extremes come from the extreme samples: a product is monotonic
// in its sample and a sum in its terms, so the same operations on the
// extremes bound every sum.
stereo_mix_t stereo_mix(vek_remix_t const *p, size_t in_ch, size_t out_ch)
{
  stereo_mix_t m{};
  if (in_ch == 2 && out_ch == 2)
    m.layout = stereo_layout::two_to_two;
  else if (in_ch == 2 && out_ch == 1)
    m.layout = stereo_layout::two_to_one;
  else if (in_ch == 1 && out_ch == 2)
    m.layout = stereo_layout::one_to_two;
  else
    return m;
  unsigned terms = 1;
  for (unsigned o = 0; o < out_ch; ++o) {
    vek_remix_output_t const &mix = p->outputs[o];
    if (mix.input_count > stereo_terms) return m;
    terms = std::max(terms, mix.input_count);
    for (unsigned i = 0; i < mix.input_count; ++i)
      if (mix.inputs[i].input < 0 || size_t(mix.inputs[i].input) >= in_ch) return m;
  }
  using K = vek_block::rule<vek_effect_rule>;
  bool inside = true, finite = true;
  for (unsigned o = 0; o < out_ch; ++o) {
    vek_remix_output_t const &mix = p->outputs[o];
    double hi = 0, lo = 0;
    for (unsigned i = 0; i < terms; ++i) {
      bool const given = i < mix.input_count;
      double const g = given ? mix.inputs[i].gain : 0;
      m.input[o][i] = given ? unsigned(mix.inputs[i].input) : 0;
      m.gain[o][i] = g;
      hi += g < 0 ? WYN_SAMPLE_MIN * g : WYN_SAMPLE_MAX * g;
      lo += g < 0 ? WYN_SAMPLE_MAX * g : WYN_SAMPLE_MIN * g;
    }
    inside = inside && hi < K::hi_sat && lo > K::lo_sat;
    finite = finite && std::isfinite(hi) && std::isfinite(lo);
  }
  m.terms = terms;
  m.span = inside ? vek_block::span::inside : finite ? vek_block::span::finite : vek_block::span::any;
  return m;
}

#if VEK_HAVE_AVX2_VARIANTS
// Four stereo frames as doubles, two frames a register. The halves are
// loaded apart, as the block scaling does.
struct stereo_frames_t {
  __m256d d0, d1;
};

VEK_TARGET_AVX2 inline stereo_frames_t avx2_load_frames(wyn_sample_t const *in)
{
  __m128i const *const src = reinterpret_cast<__m128i const *>(in);
  return {_mm256_cvtepi32_pd(_mm_loadu_si128(src)), _mm256_cvtepi32_pd(_mm_loadu_si128(src + 1))};
}

// Stereo to mono: lefts and rights of four frames, in the frame order 0, 2,
// 1, 3 that the in-lane unpacks give, each term choosing one by a blend; the
// rounded sums are put back in order.
template <unsigned Terms, vek_block::span S>
VEK_TARGET_AVX2 size_t avx2_mix_to_mono(stereo_mix_t const &m, wyn_sample_t const *in,
                                        wyn_sample_t *out, size_t frames, uint64_t *clips)
{
  __m256d right[Terms], gain[Terms];
  for (unsigned k = 0; k < Terms; ++k) {
    right[k] = _mm256_castsi256_pd(_mm256_set1_epi64x(m.input[0][k] ? -1 : 0));
    gain[k] = _mm256_set1_pd(m.gain[0][k]);
  }
  __m256i count = _mm256_setzero_si256();
  size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    auto const [d0, d1] = avx2_load_frames(in + 2 * f);
    __m256d const l = _mm256_unpacklo_pd(d0, d1), r = _mm256_unpackhi_pd(d0, d1);
    __m256d y = _mm256_mul_pd(_mm256_blendv_pd(l, r, right[0]), gain[0]);
    for (unsigned k = 1; k < Terms; ++k)
      y = _mm256_add_pd(y, _mm256_mul_pd(_mm256_blendv_pd(l, r, right[k]), gain[k]));
    __m128i const v = vek_block::avx2_round<vek_effect_rule, S>(y, count);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + f), _mm_shuffle_epi32(v, 0xd8));
  }
  if (clips) *clips += vek_block::avx2_sum(count);
  return f;
}

// Mono to stereo: each sample doubled across a frame's two lanes.
template <unsigned Terms, vek_block::span S>
VEK_TARGET_AVX2 size_t avx2_mix_from_mono(stereo_mix_t const &m, wyn_sample_t const *in,
                                          wyn_sample_t *out, size_t frames, uint64_t *clips)
{
  __m256d gain[Terms];
  for (unsigned k = 0; k < Terms; ++k)
    gain[k] = _mm256_setr_pd(m.gain[0][k], m.gain[1][k], m.gain[0][k], m.gain[1][k]);
  __m256i count = _mm256_setzero_si256();
  size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    __m256d const d = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<__m128i const *>(in + f)));
    __m256d const x0 = _mm256_permute4x64_pd(d, 0x50), x1 = _mm256_permute4x64_pd(d, 0xfa);
    __m256d y0 = _mm256_mul_pd(x0, gain[0]), y1 = _mm256_mul_pd(x1, gain[0]);
    for (unsigned k = 1; k < Terms; ++k) {
      y0 = _mm256_add_pd(y0, _mm256_mul_pd(x0, gain[k]));
      y1 = _mm256_add_pd(y1, _mm256_mul_pd(x1, gain[k]));
    }
    __m128i *const dst = reinterpret_cast<__m128i *>(out + 2 * f);
    _mm_storeu_si128(dst, vek_block::avx2_round<vek_effect_rule, S>(y0, count));
    _mm_storeu_si128(dst + 1, vek_block::avx2_round<vek_effect_rule, S>(y1, count));
  }
  if (clips) *clips += vek_block::avx2_sum(count);
  return f;
}

template <unsigned Terms, vek_block::span S>
VEK_TARGET_AVX2 size_t avx2_mix_stereo(stereo_mix_t const &m, wyn_sample_t const *in,
                                       wyn_sample_t *out, size_t frames, uint64_t *clips)
{
  if (m.layout == stereo_layout::two_to_one)
    return avx2_mix_to_mono<Terms, S>(m, in, out, frames, clips);
  if (m.layout == stereo_layout::one_to_two)
    return avx2_mix_from_mono<Terms, S>(m, in, out, frames, clips);
  __m256i pick[Terms];
  __m256d gain[Terms];
  for (unsigned k = 0; k < Terms; ++k) {
    // The permute reads bit 1 of each lane's control.
    long long const a = 2 * m.input[0][k], b = 2 * m.input[1][k];
    pick[k] = _mm256_setr_epi64x(a, b, a, b);
    gain[k] = _mm256_setr_pd(m.gain[0][k], m.gain[1][k], m.gain[0][k], m.gain[1][k]);
  }
  __m256i count = _mm256_setzero_si256();
  size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    auto const [d0, d1] = avx2_load_frames(in + 2 * f);
    __m256d y0 = _mm256_mul_pd(_mm256_permutevar_pd(d0, pick[0]), gain[0]);
    __m256d y1 = _mm256_mul_pd(_mm256_permutevar_pd(d1, pick[0]), gain[0]);
    for (unsigned k = 1; k < Terms; ++k) {
      y0 = _mm256_add_pd(y0, _mm256_mul_pd(_mm256_permutevar_pd(d0, pick[k]), gain[k]));
      y1 = _mm256_add_pd(y1, _mm256_mul_pd(_mm256_permutevar_pd(d1, pick[k]), gain[k]));
    }
    __m128i *const dst = reinterpret_cast<__m128i *>(out + 2 * f);
    _mm_storeu_si128(dst, vek_block::avx2_round<vek_effect_rule, S>(y0, count));
    _mm_storeu_si128(dst + 1, vek_block::avx2_round<vek_effect_rule, S>(y1, count));
  }
  if (clips) *clips += vek_block::avx2_sum(count);
  return f;
}

template <unsigned Terms>
size_t avx2_mix_stereo_span(stereo_mix_t const &m, wyn_sample_t const *in, wyn_sample_t *out,
                            size_t frames, uint64_t *clips)
{
  using vek_block::span;
  switch (m.span) {
  case span::inside: return avx2_mix_stereo<Terms, span::inside>(m, in, out, frames, clips);
  case span::finite: return avx2_mix_stereo<Terms, span::finite>(m, in, out, frames, clips);
  default: return avx2_mix_stereo<Terms, span::any>(m, in, out, frames, clips);
  }
}
#endif

// The frames the stereo kernel mixed: none without AVX2 or for a layout it
// does not take.
size_t mix_stereo(stereo_mix_t const &m, wyn_sample_t const *in, wyn_sample_t *out,
                  size_t frames, uint64_t *clips)
{
#if VEK_HAVE_AVX2_VARIANTS
  if (vek_cpu_has_avx2()) switch (m.terms) {
    case 1: return avx2_mix_stereo_span<1>(m, in, out, frames, clips);
    case 2: return avx2_mix_stereo_span<2>(m, in, out, frames, clips);
    case 3: return avx2_mix_stereo_span<3>(m, in, out, frames, clips);
    case 4: return avx2_mix_stereo_span<4>(m, in, out, frames, clips);
    default: break;
    }
#endif
  (void)m, (void)in, (void)out, (void)frames, (void)clips;
  return 0;
}

int vek_remix_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                   size_t *isamp, size_t *osamp)
{
  vek_remix_t *p = remix_state(effp);
  size_t const in_ch = effp->in_signal.channels, out_ch = p->output_count;
  size_t const frames = out_ch ? std::min(*isamp / in_ch, *osamp / out_ch) : 0;
  *isamp = frames * in_ch;
  *osamp = frames * out_ch;
  if (in_ch > mix_channels || out_ch > mix_channels) {
    for (size_t f = 0; f < frames; ++f, ibuf += in_ch)
      for (unsigned o = 0; o < out_ch; ++o)
        *obuf++ = vek_to_sample<vek_effect_rule>(mix_one(p->outputs[o], ibuf), &effp->clip_count);
    return 0;
  }
  size_t const done = mix_stereo(stereo_mix(p, in_ch, out_ch), ibuf, obuf, frames,
                                &effp->clip_count);
  mix_pairs(p, ibuf + done * in_ch, in_ch, obuf + done * out_ch, out_ch, frames - done,
            &effp->clip_count);
  return 0;
}

int vek_channels_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  vek_remix_t *p = remix_state(effp);
  vek_remix_release(effp);
  if (argc == 1) return 0;
  if (argc == 2) {
    // One integer, nothing but blanks after it.
    char *end = nullptr;
    long v = std::strtol(argv[1], &end, 10);
    if (end != argv[1]) {
      while (std::isspace(static_cast<unsigned char>(*end))) ++end;
      if (*end == '\0' && v > 0 && v <= INT_MAX) {
        p->output_count = unsigned(v);
        effp->out_signal.channels = unsigned(v);
        return 0;
      }
    }
  }
  return vek_report_usage(effp);
}

int vek_channels_start(wyn_effect_t *effp)
{
  vek_remix_t *p = remix_state(effp);
  unsigned const c = p->output_count ? p->output_count : effp->out_signal.channels;
  unsigned const in = effp->in_signal.channels;
  p->output_count = c;
  p->outputs = static_cast<vek_remix_output_t *>(vek_calloc(c, sizeof(vek_remix_output_t)));
  if (c == in) return WYN_EFFECT_NO_OP;
  for (unsigned j = 0; j < c; ++j) {
    vek_remix_output_t &out = p->outputs[j];
    if (c < in) {
      double const n = double((in - j + c - 1) / c);
      for (unsigned k = j; k < in; k += c) append_input(out, int(k), 1 / n);
    } else {
      append_input(out, int(j % in), 1);
    }
  }
  effp->out_signal.channels = c;
  effp->out_signal.precision_bits = c < in ? 32 : effp->in_signal.precision_bits;
  vek_remix_show_matrix(p);
  return 0;
}

int vek_oops_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  if (argc != 1) return vek_report_usage(effp);
  char difference[] = "1,2i";
  char *words[] = {argv[0], difference, difference, nullptr};
  return vek_remix_parse_options(effp, 3, words);
}

int vek_swap_start(wyn_effect_t *effp) { return effp->in_signal.channels < 2 ? WYN_EFFECT_NO_OP : 0; }

int vek_swap_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                  size_t *isamp, size_t *osamp)
{
  size_t const ch = effp->in_signal.channels;
  size_t const frames = std::min(*isamp, *osamp) / ch;
  *isamp = *osamp = frames * ch;
  for (size_t f = 0; f < frames; ++f, ibuf += ch, obuf += ch) {
    size_t c = 0;
    for (; c + 1 < ch; c += 2) {
      obuf[c] = ibuf[c + 1];
      obuf[c + 1] = ibuf[c];
    }
    if (c < ch) obuf[c] = ibuf[c];
  }
  return 0;
}

struct vek_divide_t {
  int32_t *last_output; // per channel; channel 0's slot is unused
};

int vek_divide_start(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_divide_t *>(effp->private_data);
  p->last_output = static_cast<int32_t *>(vek_calloc(effp->in_signal.channels, sizeof(int32_t)));
  return 0;
}

int vek_divide_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  auto *p = static_cast<vek_divide_t *>(effp->private_data);
  size_t const ch = effp->in_signal.channels;
  size_t const frames = std::min(*isamp, *osamp) / ch;
  *isamp = *osamp = frames * ch;
  for (size_t f = 0; f < frames; ++f, ibuf += ch, obuf += ch) {
    wyn_sample_t const s = ibuf[0];
    obuf[0] = s;
    if (s == 0) {
      for (size_t c = 1; c < ch; ++c) obuf[c] = p->last_output[c];
      continue;
    }
    double const r = 1 / vek_sample_to_double(s);
    for (size_t c = 1; c < ch; ++c)
      obuf[c] = p->last_output[c] = vek_to_sample<vek_effect_rule>(ibuf[c] * r, &effp->clip_count);
  }
  return 0;
}

int vek_divide_stop(wyn_effect_t *effp)
{
  auto *p = static_cast<vek_divide_t *>(effp->private_data);
  std::free(p->last_output);
  p->last_output = nullptr;
  return 0;
}

constexpr wyn_effect_handler_t remix_handler = {
    .name = "remix",
    .usage_text = "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>",
    .flags = WYN_EFFECT_CHANGES_CHANNELS | WYN_EFFECT_CHANGES_PRECISION | WYN_EFFECT_MULTI_CHANNEL |
        WYN_EFFECT_CHANGES_GAIN,
    .parse_options = vek_remix_parse_options,
    .start = vek_remix_start,
    .flow = vek_remix_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = vek_remix_release,
    .private_size = sizeof(vek_remix_t)
};

// channels and oops are the remix record with a few fields replaced.
constexpr wyn_effect_handler_t channels_handler = [] {
  wyn_effect_handler_t h = remix_handler;
  h.name = "channels";
  h.usage_text = "number";
  h.flags &= ~uint32_t(WYN_EFFECT_CHANGES_GAIN);
  h.parse_options = vek_channels_parse_options;
  h.start = vek_channels_start;
  return h;
}();

constexpr wyn_effect_handler_t oops_handler = [] {
  wyn_effect_handler_t h = remix_handler;
  h.name = "oops";
  h.usage_text = nullptr;
  h.parse_options = vek_oops_parse_options;
  return h;
}();

constexpr wyn_effect_handler_t swap_handler = {
    .name = "swap",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_KEEPS_PRECISION,
    .parse_options = nullptr,
    .start = vek_swap_start,
    .flow = vek_swap_flow,
    .drain = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .private_size = 0
};

constexpr wyn_effect_handler_t divide_handler = {
    .name = "divide",
    .usage_text = nullptr,
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_GAIN | WYN_EFFECT_FLAG_9,
    .parse_options = nullptr,
    .start = vek_divide_start,
    .flow = vek_divide_flow,
    .drain = nullptr,
    .stop = vek_divide_stop,
    .release = nullptr,
    .private_size = sizeof(vek_divide_t)
};

} // namespace

extern "C" {

wyn_effect_handler_t const *vek_remix_effect_fn(void) { return &remix_handler; }

wyn_effect_handler_t const *vek_channels_effect_fn(void) { return &channels_handler; }

wyn_effect_handler_t const *vek_oops_effect_fn(void) { return &oops_handler; }

wyn_effect_handler_t const *vek_swap_effect_fn(void) { return &swap_handler; }
wyn_effect_handler_t const *vek_divide_effect_fn(void) { return &divide_handler; }

} // extern "C"
