// CVSD codecs: the filtered one of cvsd and dvms, the unfiltered one of cvu.
#define VEK_SOURCE "..\\src\\cvsd.c"
#include "codecs/cvsd.h"

#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The decoder output filters are symmetric: half of each, centre last.
constexpr float decoder_half_16k[24] = {
    0.001102f, 0.001159f, 0.000187f, -0.000175f, 0.002097f, 0.006543f, 0.009384f, 0.008004f,
    0.006562f, 0.013569f, 0.030745f, 0.047053f, 0.050491f, 0.047388f, 0.062171f, 0.109115f,
    0.16712f,  0.197144f, 0.195471f, 0.222098f, 0.354745f, 0.599184f, 0.849632f, 0.956536f};
constexpr float decoder_half_32k[24] = {
    0.00195f,  0.00418f,  0.006331f, 0.007907f, 0.00851f,  0.008342f, 0.008678f, 0.011827f,
    0.020282f, 0.035231f, 0.0552f,   0.075849f, 0.091585f, 0.098745f, 0.099031f, 0.101287f,
    0.120058f, 0.170672f, 0.262333f, 0.392047f, 0.542347f, 0.684488f, 0.786557f, 0.823702f};

using decoder_taps_t = std::array<float, VEK_CVSD_DECODER_TAPS>;

constexpr decoder_taps_t mirrored(float const (&half)[24])
{
  // The 24 values fill 47 taps because the last one, k = 23, lands on the centre tap from both
  // sides.
  decoder_taps_t t{};
  for (size_t k = 0; k < 24; ++k) t[k] = t[VEK_CVSD_DECODER_TAPS - 1 - k] = half[k];
  return t;
}

constexpr decoder_taps_t decoder_16k = mirrored(decoder_half_16k);
constexpr decoder_taps_t decoder_32k = mirrored(decoder_half_32k);

// Encoder input filters, one per bit phase; tap 0 weighs the newest sample.
constexpr float encoder_16k[2][VEK_CVSD_ENCODER_TAPS] = {
    {-0.000362f, 0.004648f, 0.001381f, 0.008312f, 0.04149f, -0.00141f, 0.124061f, 0.247446f,
     -0.106761f, -0.236326f, -0.023798f, -0.023506f, -0.030097f, 0.001493f, -0.005363f,
     -0.001672f},
    {0.001672f, 0.005363f, -0.001493f, 0.030097f, 0.023506f, 0.023798f, 0.236326f, 0.106761f,
     -0.247446f, -0.124061f, 0.00141f, -0.04149f, -0.008312f, -0.001381f, -0.004648f,
     0.000362f}};
// At 32 kbit/s a sample spans four bits, hence four rows. The row for phase p is the row for phase
// 3 - p reversed and negated, so a changed tap has to be changed in both.
constexpr float encoder_32k[4][VEK_CVSD_ENCODER_TAPS] = {
    {-0.000289f, 0.002112f, 0.001421f, 0.002235f, 0.021003f, 0.001237f, 0.047132f, 0.129636f,
     -0.027328f, -0.126462f, -0.021456f, -0.008069f, -0.017959f, 0.000301f, -0.002538f,
     -0.001278f},
    {-0.00001f, 0.002787f, 0.000055f, 0.006813f, 0.020249f, -0.000995f, 0.077912f, 0.11287f,
     -0.07698f, -0.106971f, -0.005096f, -0.015449f, -0.012591f, 0.000813f, -0.003003f,
     -0.000527f},
    {0.000527f, 0.003003f, -0.000813f, 0.012591f, 0.015449f, 0.005096f, 0.106971f, 0.07698f,
     -0.11287f, -0.077912f, 0.000995f, -0.020249f, -0.006813f, -0.000055f, -0.002787f,
     0.00001f},
    {0.001278f, 0.002538f, -0.000301f, 0.017959f, 0.008069f, 0.021456f, 0.126462f, 0.027328f,
     -0.129636f, -0.047132f, -0.001237f, -0.021003f, -0.002235f, -0.001421f, -0.002112f,
     0.000289f}};

// Counts the coded samples of the whole process, for the detail messages.
int debug_counter = 0;

// True when the last three bits are equal, 000 or 111, which is when the step grows.
bool steady(int history) { return history == 0 || history == 7; }

void note(vek_cvsd_state_t *st, float v)
{
  // The initial minimum of 1 and maximum of -1 are the wrong way round on purpose, so that the
  // first value within that range sets both.
  st->min_value = std::min(st->min_value, v);
  st->max_value = std::max(st->max_value, v);
}

// Takes the next bit into the decoder: the step, the history and the filter
// values advance and the phase moves on; false at the end of the data. A
// sample is due when the phase reaches 4.
bool next_bit(wyn_stream_t *ft, vek_cvsd_state_t *st)
{
  // A byte is fetched only when its predecessor is used up, so a call may stop in mid-byte and the
  // next one carries on from there.
  if (st->bit_count == 0) {
    if (vek_read_u8_buf(ft, &st->byte, 1) != 1) return false;
    st->bit_count = 8;
    st->mask = 1;
  }
  unsigned const bit = (st->byte & st->mask) != 0;
  --st->bit_count;
  st->mask = uint8_t(st->mask << 1);
  // The decay comes before the increment. Under steady bits the step therefore nears
  // step_increment / (1 - decay), which is 0.1.
  st->step *= st->decay;
  st->history = ((st->history << 1) | int(bit)) & 7;
  if (steady(st->history)) st->step += st->step_increment;
  // The index runs downward, so the newest value is at the index and older ones follow it. That is
  // the order in which the filter reads them.
  st->filter_index = st->filter_index ? st->filter_index - 1 : 47;
  float const v = bit ? st->step : -st->step;
  st->filter_history[st->filter_index] = st->filter_history[st->filter_index + 48] = v;
  // Four quarters make a sample: two bits at 16 kbit/s or four at 32 kbit/s, so both rates yield
  // 8000 samples a second.
  st->phase += st->phase_increment;
  return true;
}

// The upper bound is one below full scale so that the rounded value still fits a sample.
double limited(double v) { return std::clamp(v, -vek_full_scale, vek_full_scale - 1); }

// One bit through the unfiltered codec's reconstruction.
void cvu_step(vek_cvu_state_t *st, unsigned bit)
{
  // Encoder and decoder both go through this step, so their values agree after the same bits.
  // Unlike the filtered codec's recon, the value itself decays too, and the effect of a wrong bit
  // fades.
  st->history = ((st->history << 1) & 7) | int(bit);
  st->step = st->step_multiplier * st->step + (steady(st->history) ? st->step_add : 0);
  st->value = limited(st->step_multiplier * st->value + (bit ? st->step : -st->step));
}

} // namespace

extern "C" {

unsigned vek_cvsd_bit_rate(double stream_rate) { return stream_rate <= 24000 ? 16000 : 32000; }

void vek_cvsd_init(vek_cvsd_state_t *st, unsigned bit_rate, int writing)
{
  *st = vek_cvsd_state_t{};
  st->bit_rate = bit_rate;
  // Binary 101 is not steady, so the step cannot grow on the first bit. Two ones (011, 111) or
  // three zeros (010, 100, 000) are needed.
  st->history = 5;
  // The step falls by a factor of e in bit_rate / 200 bits, which is 5 ms at either rate. At 16000
  // the decay is about 0.9876 per bit.
  st->decay = float(std::exp(-200.0 / bit_rate));
  st->step_increment = (1 - st->decay) * 0.1f;
  st->min_value = 1.0f;
  st->max_value = -1.0f;
  st->phase_increment = 32000 / bit_rate;
  st->mask = 1;
  // A writer starts with a sample due, since it needs input before its first bit. A reader starts
  // at 0 and must take in a sample's worth of bits first.
  st->phase = writing ? 4 : 0;
  st->filter_index = 47;
  st->input_index = VEK_CVSD_ENCODER_TAPS - 1;
}

// Eight bits of phase_increment quarters each, divided by four quarters to a sample.
unsigned vek_cvsd_samples_per_byte(vek_cvsd_state_t const *st) { return 2 * st->phase_increment; }

float vek_cvsd_decoder_filter(float const *values, float const *taps)
{
  float sum = 0;
  for (size_t k = 0; k < VEK_CVSD_DECODER_TAPS; ++k) sum += values[k] * taps[k];
  return sum;
}

float vek_cvsd_encoder_filter(float const *values, float const *taps)
{
  float sum = 0;
  for (size_t k = 0; k < VEK_CVSD_ENCODER_TAPS; ++k) sum += values[k] * taps[k];
  return sum;
}

size_t vek_cvsd_decode(wyn_stream_t *ft, vek_cvsd_state_t *st, wyn_sample_t *buf, size_t n)
{
  float const *taps = st->bit_rate < 24000 ? decoder_16k.data() : decoder_32k.data();
  size_t done = 0;
  while (done < n && next_bit(ft, st)) {
    // Bits that do not complete a sample only advance the state; the filter runs once per output
    // sample.
    if (st->phase < 4) continue;
    st->phase &= 3;
    float const g = vek_cvsd_decoder_filter(st->filter_history + st->filter_index, taps);
    note(st, g);
    // Truncated toward zero; the step never passes 0.1, so |g| stays far
    // below full scale and the saturation only guards that bound.
    buf[done++] = vek_to_sample<vek_saturate_rule>(double(g) * vek_full_scale);
    vek_debug_detail("input %d %f\n", debug_counter, double(st->step));
    vek_debug_detail("recon %d %f\n", debug_counter, double(g));
    ++debug_counter;
  }
  return done;
}

uint64_t vek_cvsd_skip(wyn_stream_t *ft, vek_cvsd_state_t *st, uint64_t n)
{
  // The values for the filter depend on the bits alone, so next_bit keeps the history complete and
  // the costly filter can be left out for dropped samples.
  uint64_t done = 0;
  while (done < n && next_bit(ft, st)) {
    if (st->phase < 4) continue;
    st->phase &= 3;
    ++done;
  }
  return done;
}

size_t vek_cvsd_encode(wyn_stream_t *ft, vek_cvsd_state_t *st, wyn_sample_t const *buf,
                       size_t n)
{
  size_t used = 0;
  for (;;) {
    if (st->phase > 3) {
      // Input is checked only when a new sample is due, so a normal return comes after all bits of
      // the last sample are coded, with the phase ready for the next call.
      if (used == n) return n;
      st->input_index = st->input_index ? st->input_index - 1 : VEK_CVSD_ENCODER_TAPS - 1;
      float const x = float(double(buf[used++]) / vek_full_scale);
      st->input_history[st->input_index] =
          st->input_history[st->input_index + VEK_CVSD_ENCODER_TAPS] = x;
    }
    st->phase &= 3;
    // The sample stays the same for several bits while the taps change with the phase, which gives
    // each bit its own filtered value. At 16 kbit/s the phase here is 0 or 2, selecting row 0 or
    // 1.
    float const *taps = st->bit_rate < 24000 ? encoder_16k[st->phase < 2 ? 0 : 1]
                                             : encoder_32k[st->phase];
    float const a = vek_cvsd_encoder_filter(st->input_history + st->input_index, taps);
    // The bit tells whether the filtered input lies above the reconstruction, which then moves one
    // step toward it.
    unsigned const bit = a > st->recon;
    st->history = ((st->history << 1) & 7) | int(bit);
    st->step = st->decay * st->step;
    if (steady(st->history)) st->step += st->step_increment;
    note(st, st->step);
    if (bit) {
      st->byte |= st->mask;
      st->recon += st->step;
    } else {
      st->recon -= st->step;
    }
    if (++st->bit_count < 8) {
      st->mask = uint8_t(st->mask << 1);
    } else {
      bool const written = vek_write_u8(ft, st->byte) == 0;
      // The flag adds 1 for a written byte and 0 for a failed one.
      st->bytes_written += written;
      st->byte = 0;
      st->mask = 1;
      st->bit_count = 0;
      // The sample being coded when the byte was lost is not counted.
      if (!written) return used - 1;
    }
    st->phase += st->phase_increment;
    vek_debug_detail("input %d %f\n", debug_counter, double(a));
    vek_debug_detail("recon %d %f\n", debug_counter, double(st->recon));
    ++debug_counter;
  }
}

int vek_cvsd_flush(wyn_stream_t *ft, vek_cvsd_state_t *st)
{
  // With no bits placed there is nothing to write. Otherwise the unused high bits of the byte are
  // zero, because each byte starts out cleared.
  if (st->bit_count == 0) return 0;
  if (vek_write_u8(ft, st->byte)) return WYN_FAILURE;
  ++st->bytes_written;
  st->byte = 0;
  st->mask = 1;
  st->bit_count = 0;
  return 0;
}

void vek_cvu_init(vek_cvu_state_t *st, double rate)
{
  *st = vek_cvu_state_t{};
  st->history = 5;
  st->step_multiplier = std::exp(-200.0 / rate);
  // Dividing by 1 - step_multiplier gives the limit the step nears under steady bits.
  st->step_add = (1 - st->step_multiplier) * 214748364.7; // a tenth of full scale
}

size_t vek_cvu_decode(wyn_stream_t *ft, vek_cvu_state_t *st, wyn_sample_t *buf, size_t n)
{
  size_t done = 0;
  for (; done < n; ++done) {
    // The count covers the whole stream, so its low three bits tell when a byte is used up, across
    // calls as well. It does not advance when the read fails.
    if ((st->bit_count & 7) == 0 && vek_read_u8_buf(ft, &st->byte, 1) != 1) break;
    ++st->bit_count;
    cvu_step(st, st->byte & 1u);
    st->byte = uint8_t(st->byte >> 1);
    // Rounds to the nearest integer, halves upward.
    buf[done] = wyn_sample_t(std::floor(st->value + 0.5));
  }
  return done;
}

size_t vek_cvu_encode(wyn_stream_t *ft, vek_cvu_state_t *st, wyn_sample_t const *buf, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    unsigned const bit = st->value < double(buf[i]);
    cvu_step(st, bit);
    ++st->bit_count;
    // Each new bit enters at the top and moves the earlier ones down. After eight, the first is in
    // bit 0, where the decoder looks first.
    st->byte = uint8_t(bit << 7 | unsigned(st->byte) >> 1);
    if ((st->bit_count & 7) == 0 && vek_write_u8(ft, st->byte)) return i;
  }
  return n;
}

} // extern "C"
