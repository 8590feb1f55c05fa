// cvu: headerless unfiltered CVSD, one sample per bit at the stream's own rate.
#define VEK_SOURCE "..\\src\\cvsd-fmt.c"

#include "codecs/cvsd.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

vek_cvu_state_t *state_of(wyn_stream_t *ft) { return static_cast<vek_cvu_state_t *>(ft->private_data); }

int vek_cvu_start(wyn_stream_t *ft)
{
  ft->signal.channels = 1;
  vek_apply_raw_defaults(ft, wyn_true, wyn_false, wyn_true, WYN_ENCODING_CVSD, 1);
  double const rate = ft->signal.sample_rate;
  // The step constants come from the rate: one that is not a positive
  // number would make every value NaN.
  if (!(rate > 0) || !std::isfinite(rate)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "cvu: invalid sample rate %g", rate);
    return WYN_FAILURE;
  }
  vek_cvu_state_t *st = state_of(ft);
  vek_cvu_init(st, rate);
  vek_debug("step_mult=%g step_add=%f", st->step_multiplier, st->step_add);
  return 0;
}

size_t vek_cvu_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  return vek_cvu_decode(ft, state_of(ft), buf, n);
}

size_t vek_cvu_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  return vek_cvu_encode(ft, state_of(ft), buf, n);
}

// Each value depends on every bit before it: reading starts again at the
// data and decodes up to the offset.
int vek_cvu_seek(wyn_stream_t *ft, uint64_t offset)
{
  vek_cvu_state_t *st = state_of(ft);
  if (ft->data_offset > uint64_t(INT64_MAX)) return WYN_FAILURE;
  if (int const r = vek_seek_stream(ft, int64_t(ft->data_offset), SEEK_SET)) return r;
  vek_cvu_init(st, ft->signal.sample_rate);
  wyn_sample_t scratch[1024];
  while (offset) {
    size_t const want = size_t(std::min<uint64_t>(offset, std::size(scratch)));
    if (vek_cvu_decode(ft, st, scratch, want) < want) {
      vek_set_stream_error(ft, -1, "offset past EOF");
      return WYN_FAILURE;
    }
    offset -= want;
  }
  return 0;
}

constexpr char const *const cvu_names[] = {"cvu", nullptr};
constexpr uint32_t cvu_encodings[] = {WYN_ENCODING_CVSD, 1, 0, 0};
constexpr wyn_format_handler_t cvu_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Headerless Continuously Variable Slope Delta modulation (unfiltered)",
    .names = cvu_names,
    .flags = WYN_FORMAT_MONO,
    .start_read = vek_cvu_start,
    .read = vek_cvu_read,
    .stop_read = nullptr,
    .start_write = vek_cvu_start,
    .write = vek_cvu_write,
    .stop_write = nullptr,
    .seek = vek_cvu_seek,
    .write_encodings = cvu_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_cvu_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_cvu_format_fn(void) { return &cvu_record; }
