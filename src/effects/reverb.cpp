// reverb: per channel, eight damped feedback combs in parallel and four
// all-passes in series make the wet signal; a second, detuned bank gives the
// stereo image. A pre-delay line delays the wet path only. No drain: the
// output ends with the input.
#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "dsp/dsp.h"
#include "effects/number_words.h"

#include <cmath>
#include <cstring>

namespace {

// Mixes reverberated sound into the input block by block, with one engine_t for each input channel
// an effect instance handles. start picks the channel layout and builds the engines. flow puts
// each channel's samples as floats at the back of its pre-delay FIFO, vek_reverb_process runs the
// block at the front through the filter banks, and flow adds the dry floats to the result. The
// delay lines carry the filters' memory from one block to the next, so blocks must arrive in
// order. stop frees what start built.
char const reverb_source[] = "..\\src\\reverb";

// Delays in samples at 44100 Hz, before vek_reverb_bank_create scales and detunes them.
size_t const comb_lengths[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
size_t const allpass_lengths[4] = {225, 341, 441, 556};

struct line_t {
  size_t length;
  float *buffer;
  float *position; /* runs backwards */
  float damped;    /* combs only */
};

struct bank_t {
  line_t comb[8];
  line_t allpass[4];
};

struct engine_t {
  float feedback, hf_damping, gain;
  vek_item_fifo_t pre_delay; /* floats waiting to enter the filters */
  bank_t bank[2];
  float *out[2]; /* one block per bank; NULL for a bank not built */
};

struct channel_t {
  engine_t reverb;
  // Points into the pre-delay FIFO and is set anew by each flow; wet only aliases the engine's out
  // arrays and owns nothing.
  float *dry;
  float *wet[2];
};

struct reverb_t {
  double reverberance, hf_damping, pre_delay_ms, stereo_depth, wet_gain_dB, room_scale;
  int wet_only;
  // Channels of this instance, not of the stream: both are 1 when the stream is split into mono
  // copies.
  size_t in_channels, out_channels;
  channel_t chan[2];
  size_t block_size; /* frames that the engines' output arrays hold */
};

reverb_t *state(wyn_effect_t *effp) { return static_cast<reverb_t *>(effp->private_data); }

float *new_floats(size_t n) { return static_cast<float *>(vek_calloc(n, sizeof(float))); }

void line_create(line_t *l, double length)
{
  // At very low rates a line could round to nothing; one sample keeps it valid.
  l->length = length >= 1 ? size_t(length) : 1;
  l->buffer = new_floats(l->length);
  l->position = l->buffer;
  l->damped = 0;
}

inline void advance(line_t *l)
{
  // With length 3 the index runs 0, 2, 1, 0. A slot comes round again after length steps, and that
  // is the delay.
  if (--l->position < l->buffer) l->position = l->buffer + l->length - 1;
}


void vek_reverb_bank_create(bank_t *bank, double sample_rate, double scale, double offset)
{
  double const f = sample_rate * (1 / 44100.0);
  double o = offset;
  // The offset changes sign from line to line, so neighbours are detuned in opposite directions.
  // At 44100 Hz, scale 1 and offset 1, the combs become 1128, 1176 and so on, the all-passes 237,
  // 329 and so on. Room scale acts on the combs alone.
  for (int i = 0; i < 8; ++i, o = -o)
    line_create(&bank->comb[i], std::trunc((double(comb_lengths[i]) + o * 12) * f * scale + 0.5));
  for (int j = 0; j < 4; ++j, o = -o)
    line_create(&bank->allpass[j], std::trunc((double(allpass_lengths[j]) + o * 12) * f + 0.5));
}

void vek_reverb_create(engine_t *r, double sample_rate, double wet_gain_dB, double room_scale,
                       double reverberance, double hf_damping, double pre_delay_ms,
                       double stereo_depth, size_t block_size, float **wet)
{
  // Leaves out[1] NULL when only one bank is built; processing and stop both test for that.
  std::memset(r, 0, sizeof *r);
  size_t const delay = size_t(pre_delay_ms / 1000 * sample_rate + 0.5);
  double const a = -1 / std::log(1 - 0.3);
  double const b = 100 / (a * std::log(1 - 0.98) + 1);
  // The constants make reverberance 0 give a feedback of 0.3 and 100 give 0.98, with the distance
  // to 1 shrinking exponentially between them: 50 gives about 0.88. Staying below 1 lets the combs
  // die away.
  r->feedback = float(1 - std::exp((reverberance - b) / (a * b)));
  r->hf_damping = float(hf_damping / 100 * 0.3 + 0.2);
  r->gain = float(std::exp(wet_gain_dB * M_LN10 * 0.05) * 0.015);
  vek_item_fifo_create(&r->pre_delay, sizeof(float));
  // These zeros stay queued ahead of the input, so the filters run delay samples behind the dry
  // signal: 20 ms at 44100 Hz is 882 floats.
  std::memset(vek_item_fifo_reserve(&r->pre_delay, delay), 0, delay * sizeof(float));
  double const depth = stereo_depth / 100;
  // A depth of 0 builds one bank; anything above it, even 0.3, rounds up to 1 and builds two. Bank
  // 0 gets offset 0 and is not detuned.
  for (int k = 0; k <= std::ceil(depth) && k < 2; ++k) {
    vek_reverb_bank_create(&r->bank[k], sample_rate, room_scale / 100 * 0.9 + 0.1, k * depth);
    r->out[k] = new_floats(block_size);
  }
  wet[0] = r->out[0];
  wet[1] = r->out[1];
}

void vek_reverb_bank_process(bank_t *bank, size_t n, float const *input, float *output,
                             float const *feedback, float const *hf_damping, float const *gain)
{
  for (size_t s = 0; s < n; ++s) {
    float const x = input[s];
    float sum = 0;
    for (int i = 7; i >= 0; --i) {
      line_t *l = &bank->comb[i];
      float const y = *l->position;
      // One-pole low-pass in the feedback path: with damping 0.35, an old value of 0.2 and y = 0.4
      // it gives 0.33. A higher hf_damping keeps more of the old value, so treble fades sooner.
      l->damped = (l->damped - y) * *hf_damping + y;
      *l->position = l->damped * *feedback + x;
      advance(l);
      sum += y;
    }
    float v = sum;
    for (int j = 3; j >= 0; --j) {
      line_t *l = &bank->allpass[j];
      // The oldest sample must be read before its slot is overwritten. The slot takes v + y / 2,
      // and y - v goes on to the next all-pass.
      float const y = *l->position;
      *l->position = float(double(y) * 0.5 + v);
      advance(l);
      v = y - v;
    }
    output[s] = v * *gain;
  }
}

void vek_reverb_process(engine_t *r, size_t n)
{
  // The caller must have queued n floats first. Both banks read this same block, so it leaves the
  // FIFO only after the loop.
  float const *in = static_cast<float const *>(vek_item_fifo_read_ptr(&r->pre_delay));
  for (int k = 0; k < 2; ++k)
    if (r->out[k])
      vek_reverb_bank_process(&r->bank[k], n, in, r->out[k], &r->feedback, &r->hf_damping,
                              &r->gain);
  vek_item_fifo_read(&r->pre_delay, n, nullptr);
}

int vek_reverb_parse_options(wyn_effect_t *effp, int argc, char *argv[])
{
  reverb_t *p = state(effp);
  p->reverberance = p->hf_damping = 50;
  p->pre_delay_ms = 0;
  p->stereo_depth = p->room_scale = 100;
  p->wet_gain_dB = 0;
  p->wet_only = 0;
  int i = 1;
  if (argc > 1 && (!std::strcmp(argv[1], "-w") || !std::strcmp(argv[1], "--wet-only"))) {
    p->wet_only = 1;
    ++i;
  }
  // The table's order is the order of the words on the command line, which differs from the order
  // of the fields.
  vek_number_word_t const params[6] = {
      {"reverberance", 0, 100, &p->reverberance}, {"hf_damping", 0, 100, &p->hf_damping},
      {"room_scale", 0, 100, &p->room_scale},     {"stereo_depth", 0, 100, &p->stereo_depth},
      {"pre_delay_ms", 0, 500, &p->pre_delay_ms}, {"wet_gain_dB", -10, 10, &p->wet_gain_dB}};
  if (!vek_parse_number_words(effp, reverb_source, argc, argv, &i, params, 6)) return WYN_FAILURE;
  return i < argc ? vek_report_usage(effp) : 0;
}

int vek_reverb_start(wyn_effect_t *effp)
{
  reverb_t *p = state(effp);
  unsigned const C = effp->in_signal.channels;
  p->in_channels = p->out_channels = 1;
  if (C > 2 && p->stereo_depth != 0) {
    vek_warn_src(reverb_source, "stereo-depth not applicable with >2 channels");
    p->stereo_depth = 0;
  }
  effp->out_signal.channels = C;
  if (C == 1 && p->stereo_depth != 0) {
    p->out_channels = 2;
    effp->out_signal.channels = 2;
  }
  // Stereo with depth needs both engines in one instance, since each output mixes both inputs.
  // Mono with depth feeds two outputs from one engine; other cases run as mono copies.
  if (C == 2 && p->stereo_depth != 0)
    p->in_channels = p->out_channels = 2;
  else
    effp->flow_count = C; // one mono copy per channel
  size_t buffer = effp->effects_globals && effp->effects_globals->globals
                      ? effp->effects_globals->globals->buffer_size
                      : wyn_get_globals()->buffer_size;
  size_t const block = std::max<size_t>(buffer / p->out_channels, 1);
  p->block_size = block;
  for (size_t c = 0; c < p->in_channels; ++c)
    vek_reverb_create(&p->chan[c].reverb, effp->in_signal.sample_rate, p->wet_gain_dB,
                      p->room_scale, p->reverberance, p->hf_damping, p->pre_delay_ms,
                      p->stereo_depth, block, p->chan[c].wet);
  // Leaves headroom for wet plus dry: at 0 dB the multiplier is divided by 3, or by 2 when wet
  // only. A negative wet gain counts as 0 dB.
  if (double *g = effp->in_signal.gain_multiplier)
    *g /= 2 * std::pow(10, std::max(p->wet_gain_dB, 0.0) / 20) + (p->wet_only ? 0 : 1);
  return 0;
}


// The reverberated floats back to samples: truncated; only values beyond full
// scale count, and so does NaN.
wyn_sample_t to_sample(double v, uint64_t *clips)
{
  constexpr vek_sample_rule rule{vek_rounding::truncate, vek_clip_count::beyond_full_scale, true};
  return vek_to_sample<rule>(v * vek_full_scale, clips);
}


int vek_reverb_flow(wyn_effect_t *effp, wyn_sample_t const *ibuf, wyn_sample_t *obuf,
                    size_t *isamp, size_t *osamp)
{
  reverb_t *p = state(effp);
  size_t const ic = p->in_channels, oc = p->out_channels;
  // The output arrays hold one block; a larger request is served in parts.
  size_t n = std::min(std::min(*isamp / ic, *osamp / oc), p->block_size);
  *isamp = n * ic;
  *osamp = n * oc;
  for (size_t c = 0; c < ic; ++c) {
    channel_t *ch = &p->chan[c];
    // The space is reserved at the back, while the filters read at the front. The mixing loop
    // still uses dry after vek_reverb_process has consumed a block, so nothing may be added to
    // this FIFO in between.
    ch->dry = static_cast<float *>(vek_item_fifo_reserve(&ch->reverb.pre_delay, n));
    for (size_t i = 0; i < n; ++i) ch->dry[i] = vek_sample_to_float(ibuf[i * ic + c], effp->clip_count);
    vek_reverb_process(&ch->reverb, n);
  }
  float const d = float(1 - p->wet_only);
  channel_t const *c0 = &p->chan[0], *c1 = &p->chan[1];
  for (size_t i = 0; i < n; ++i) {
    if (ic == 2) {
      // Left sums bank 0 of both engines and right sums bank 1; halving below makes up for adding
      // two engines.
      float const l = c1->wet[0][i] + c0->wet[0][i], r = c1->wet[1][i] + c0->wet[1][i];
      obuf[2 * i] = to_sample(double(float(l * 0.5 + double(d) * c0->dry[i])), &effp->clip_count);
      obuf[2 * i + 1] = to_sample(double(float(r * 0.5 + double(d) * c1->dry[i])), &effp->clip_count);
    } else {
      for (size_t j = 0; j < oc; ++j)
        obuf[i * oc + j] = to_sample(double(d * c0->dry[i] + c0->wet[j][i]), &effp->clip_count);
    }
  }
  return 0;
}

int vek_reverb_stop(wyn_effect_t *effp)
{
  reverb_t *p = state(effp);
  for (size_t c = 0; c < p->in_channels; ++c) {
    engine_t *r = &p->chan[c].reverb;
    for (int k = 0; k < 2; ++k) {
      // out[k] marks a bank as built. Clearing it keeps a repeated stop from freeing that bank's
      // lines twice.
      if (!r->out[k]) continue;
      std::free(r->out[k]);
      r->out[k] = nullptr;
      for (line_t &l : r->bank[k].allpass) std::free(l.buffer);
      for (line_t &l : r->bank[k].comb) std::free(l.buffer);
    }
    vek_item_fifo_delete(&r->pre_delay);
  }
  return 0;
}


// WYN_EFFECT_CHANGES_CHANNELS is needed because mono input with stereo depth comes out as two
// channels.
constexpr wyn_effect_handler_t reverb_handler = {
    .name = "reverb",
    .usage_text = "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale (100%) [stereo-depth "
        "(100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]",
    .flags = WYN_EFFECT_MULTI_CHANNEL | WYN_EFFECT_CHANGES_CHANNELS,
    .parse_options = vek_reverb_parse_options,
    .start = vek_reverb_start,
    .flow = vek_reverb_flow,
    .drain = nullptr,
    .stop = vek_reverb_stop,
    .release = nullptr,
    .private_size = sizeof(reverb_t)
};

} // namespace

extern "C" wyn_effect_handler_t const *vek_reverb_effect_fn(void) { return &reverb_handler; }
