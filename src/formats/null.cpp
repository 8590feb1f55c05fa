// The null pseudo-file: endless silence when read, everything discarded when
// written. It has no file of its own.
#include "core/getters.h"
#include "core/wyn_i.h"

#include <algorithm>

// Offers a handler whose callbacks touch no file and keep no state, so the record asks for no
// private data. Starting to read fills in what the caller left at zero; each read then fills the
// whole buffer, and each write reports full success.
#define VEK_SOURCE "..\\src\\null.c"

namespace {

int vek_null_start(wyn_stream_t *ft)
{
  if (ft->signal.sample_rate == 0) {
    ft->signal.sample_rate = 48000;
    vek_report("sample rate not specified; using %g", ft->signal.sample_rate);
  }
  // A sample size of zero means none was given, so precision falls back to 32 bits; a size of 16
  // stays 16.
  ft->signal.precision_bits = ft->encoding.sample_bits ? ft->encoding.sample_bits : 32;
  return 0;
}

// Reading never ends.
size_t vek_null_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  std::fill_n(buf, len, 0);
  // The count is never short, so the caller has to decide when to stop.
  return len;
}

size_t vek_null_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len) { return len; }

char const *const null_names[] = {"null", nullptr};

constexpr wyn_format_handler_t null_record = {
    .version_code = WYN_VERSION_CODE,
    .description = nullptr,
    .names = null_names,
    .flags = WYN_FORMAT_OWN_IO | WYN_FORMAT_DEVICE | WYN_FORMAT_PSEUDO,
    .start_read = vek_null_start,
    .read = vek_null_read,
    .stop_read = nullptr,
    .start_write = nullptr,
    .write = vek_null_write,
    .stop_write = nullptr,
    .seek = nullptr,
    .write_encodings = nullptr,
    .write_rates = nullptr,
    .private_size = 0
};

} // namespace

extern "C" wyn_format_handler_t const *vek_null_format_fn(void) { return &null_record; }
