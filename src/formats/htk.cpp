// HTK waveform files: a 12-byte big-endian header (samples, sample period in
// units of 100 ns, bytes per sample, parameter kind) before 16-bit mono PCM.
#define VEK_SOURCE "..\\src\\htk.c"

#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cmath>
#include <cstdint>

namespace {

// Indexed by the low six bits of the parameter kind, for the error message only; the last entry
// also stands for every index above 10. Only kind 0 is read, and the samples then pass through the
// shared PCM routines.
constexpr char const *vek_htk_kind_names[] = {
    "Sampled waveform",       "Linear prediction filter", "Linear prediction",
    "LPC cepstral",           "LPC cepstra plus delta",   "LPC reflection coef in",
    "Mel-frequency cepstral", "Log mel-filter bank",      "Linear mel-filter bank",
    "User defined sample",    "Vector quantised data",    "Unknown"};

// Converts both ways between rate and period: 625 units of 100 ns are 16000 Hz.
constexpr double periods_per_second = 1e7;

} // namespace

extern "C" {

int vek_htk_start_read(wyn_stream_t *ft)
{
  uint32_t samples, period;
  uint16_t bytes, kind;
  if (vek_read_u32(ft, &samples) || vek_read_u32(ft, &period) || vek_read_u16(ft, &bytes) ||
      vek_read_u16(ft, &kind))
    return WYN_FAILURE;
  if (kind != 0) {
    // The low six bits select the name while the message shows the whole value in octal: kind 838
    // prints as 01506 and is named by 6, "Mel-frequency cepstral".
    unsigned const index = kind & 63u;
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "unsupported HTK type `%s' (0%o)",
                         vek_htk_kind_names[index > 11 ? 11 : index], unsigned(kind));
    return WYN_FAILURE;
  }
  // The period is the divisor of the rate below, so 0 has to be turned away first.
  if (period == 0) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "htk: sample period is 0");
    return WYN_FAILURE;
  }
  return vek_apply_header_params(ft, 1, periods_per_second / period, WYN_ENCODING_SIGNED_PCM,
                                 unsigned{bytes} * 8, samples, wyn_true);
}

// Runs once before the audio with the declared length and again at the close with the true count.
// The first call sets header_written, by which the second knows itself.
int vek_htk_start_write(wyn_stream_t *ft)
{
  bool const rewrite = vek_header_is_rewrite(ft);
  uint64_t n = vek_header_sample_count(ft, rewrite);
  if (n > 0xFFFFFFFFu) {
    vek_warn("length greater than 32 bits - cannot fit actual length in header");
    n = 0xFFFFFFFFu;
  }
  double const rate = ft->signal.sample_rate;
  double const period = rate > 0 ? periods_per_second / rate : 0;
  // Warned of on the first pass only, so the rewrite does not repeat it. 44100 Hz gives 226.76,
  // stored as 227, which reads back as about 44053 Hz.
  if (!rewrite && period != std::floor(period))
    vek_warn("rounding sample period %f (x 100ns) to nearest integer", period);
  if (vek_write_u32(ft, static_cast<uint32_t>(n)) ||
      vek_write_u32(ft, vek_header_round_u32(period, UINT32_MAX)) ||
      vek_write_u16(ft, ft->encoding.sample_bits / 8) || vek_write_u16(ft, 0))
    return WYN_FAILURE;
  return 0;
}

wyn_format_handler_t const *vek_htk_format_fn(void)
{
  static char const *const names[] = {"htk", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "PCM format used for Hidden Markov Model speech processing",
      names,
      WYN_FORMAT_MONO | WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN |
          WYN_FORMAT_REWRITES_HEADER,
      vek_htk_start_read,
      vek_read_pcm,
      nullptr,
      vek_htk_start_write,
      vek_write_pcm,
      nullptr,
      vek_seek_pcm,
      encodings,
      nullptr,
      sizeof(vek_header_state_t)};
  return &handler;
}

} // extern "C"
