// The native intermediate format: the magic ".Wyn", a short header in the
// writing machine's byte order (a reader on the other order sees "nyW." and
// swaps), the comments, and signed 32-bit samples.
//
//   0  magic        4  header size H (bytes from 4 to the data)
//   8  samples (64) 16 rate (double)  24 channels  28 comment length n
//   32 comment, zero-padded to a multiple of 8; the data at 4 + H
#include "core/getters.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"

#include <cmath>
#include <cstring>

#define VEK_SOURCE "..\\src\\wyn.c"

namespace {

struct vek_wyn_state_t {
  wyn_bool_t header_written; // the next header is the rewrite at the close
};

constexpr uint32_t fixed_header = 28;        // H without the comment
constexpr uint32_t comment_cap = 1u << 24;   // when the bytes left are unknown

uint32_t magic_value(char const *text)
{
  uint32_t v;
  std::memcpy(&v, text, 4);
  return v;
}

int invalid_header(wyn_stream_t *ft)
{
  vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "invalid wyn file format header");
  return WYN_FAILURE;
}

int vek_wyn_start_read(wyn_stream_t *ft)
{
  uint32_t magic;
  if (vek_read_u32(ft, &magic) != 0) return WYN_FAILURE;
  if (magic == magic_value("nyW.")) {
    ft->encoding.byte_order_swap =
        ft->encoding.byte_order_swap == WYN_OPTION_YES ? WYN_OPTION_NO : WYN_OPTION_YES;
    vek_report("file is opposite endian");
  } else if (magic != magic_value(".Wyn")) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "can't find wyn file format identifier");
    return WYN_FAILURE;
  }

  uint32_t header_size, channels, comment_size;
  uint64_t total;
  double rate;
  if (vek_read_u32(ft, &header_size) || vek_read_u64(ft, &total) || vek_read_f64(ft, &rate) ||
      vek_read_u32(ft, &channels) || vek_read_u32(ft, &comment_size))
    return WYN_FAILURE;

  if (header_size % 8 != 4 || uint64_t(header_size) < uint64_t(comment_size) + fixed_header ||
      channels > 65535 || !std::isfinite(rate) || rate <= 0 || rate >= 2147483648.0)
    return invalid_header(ft);
  // The comment must fit in what the file still holds.
  uint64_t const length = vek_filelength(ft), here = vek_tell_stream(ft);
  uint64_t const left = length ? (length > here ? length - here : 0) : comment_cap;
  if (comment_size > left) return invalid_header(ft);

  if (comment_size > 0) {
    char *text = static_cast<char *>(vek_calloc(1, size_t(comment_size) + 1));
    int const got = vek_read_bytes_exact(ft, text, comment_size);
    if (got == 0) vek_append_comment_lines(&ft->out_of_band.comments, text);
    vek_free(text);
    if (got != 0) return WYN_FAILURE;
  }
  if (vek_skip_bytes(ft, header_size - comment_size - fixed_header) != 0) return WYN_FAILURE;

  return vek_apply_header_params(ft, channels, rate, WYN_ENCODING_SIGNED_PCM, 32, total, wyn_true);
}

// The first call writes the declared length; the rewrite at the close writes
// the samples actually written, 0 included.
int vek_wyn_write_header(wyn_stream_t *ft)
{
  auto *state = static_cast<vek_wyn_state_t *>(ft->private_data);
  // The text is never cut: one too long for the 32-bit header size is refused.
  vek_header_comment_t const text(ft, SIZE_MAX);
  size_t const n = text.size;
  if (n > UINT32_MAX - fixed_header - 8) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "comments too long for a wyn header");
    return WYN_FAILURE;
  }
  size_t const padded = (n + 7) & ~size_t(7);
  bool const rewrite = state && state->header_written;
  uint64_t const count =
      rewrite || ft->samples_done ? ft->samples_done : ft->signal.total_samples;
  bool const ok = vek_write_u32(ft, magic_value(".Wyn")) == 0 &&
                  vek_write_u32(ft, uint32_t(fixed_header + padded)) == 0 &&
                  vek_write_u64(ft, count) == 0 && vek_write_f64(ft, ft->signal.sample_rate) == 0 &&
                  vek_write_u32(ft, ft->signal.channels) == 0 &&
                  vek_write_u32(ft, uint32_t(n)) == 0 && vek_writebuf(ft, text.text, n) == n &&
                  vek_write_zero_bytes(ft, padded - n) == 0;
  if (state) state->header_written = wyn_true;
  return ok ? 0 : WYN_FAILURE;
}

char const *const wyn_names[] = {"wyn", nullptr};
constexpr uint32_t wyn_encodings[] = {WYN_ENCODING_SIGNED_PCM, 32, 0, 0};

constexpr wyn_format_handler_t wyn_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Wyn native intermediate format",
    .names = wyn_names,
    .flags = WYN_FORMAT_REWRITES_HEADER,
    .start_read = vek_wyn_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = vek_wyn_write_header,
    .write = vek_write_pcm,
    .stop_write = nullptr,
    .seek = vek_seek_pcm,
    .write_encodings = wyn_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_wyn_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_wyn_format_fn(void) { return &wyn_record; }
