// What streams opened for reading and for writing share: the buffering
// rule, the seekability test, the parameter check after start, byte-order
// resolution and freeing a stream.
#include "core/stream_i.h"

#include <climits>
#include <cstdio>
#include <sys/stat.h>

#define VEK_SOURCE "..\\src\\formats.c"

extern "C" {

// The C library refuses buffer sizes below 2 or above INT_MAX on the
// platform the settings were made for; keep the same limits here.
wyn_bool_t vek_set_stream_buffer(FILE *f, size_t size)
{
  if (size < 2 || size > size_t(INT_MAX)) return wyn_false;
  return wyn_bool_t(setvbuf(f, nullptr, _IOFBF, size) == 0);
}

wyn_bool_t vek_is_regular_file(wyn_stream_t *ft)
{
  if (!ft || !ft->file) return wyn_false;
  int fd = fileno(ft->file);
  struct stat st;
  return wyn_bool_t(fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode));
}

int vek_check_stream_params(wyn_stream_t *ft)
{
  ft->error_code = 0;
  if (ft->signal.sample_rate == 0) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "sampling rate was not specified");
    return WYN_FAILURE;
  }
  if (ft->signal.precision_bits == 0) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "data encoding or sample size was not specified");
    return WYN_FAILURE;
  }
  return 0;
}

void vek_resolve_byte_order(wyn_stream_t *ft)
{
  uint32_t flags = ft->handler.flags;
  bool has_order = flags & WYN_FORMAT_HAS_BYTE_ORDER;
  bool big = has_order && (flags & WYN_FORMAT_BIG_ENDIAN);
  wyn_encoding_info_t &e = ft->encoding;
  if (e.opposite_byte_order)
    e.byte_order_swap = big ? WYN_OPTION_NO : WYN_OPTION_YES;
  else if (e.byte_order_swap == WYN_OPTION_DEFAULT)
    e.byte_order_swap = big ? WYN_OPTION_YES : WYN_OPTION_NO;
  if (has_order) {
    if (e.byte_order_swap == (big ? WYN_OPTION_NO : WYN_OPTION_YES))
      vek_report("`%s': overriding file-type byte-order", ft->path);
  } else if (e.byte_order_swap == WYN_OPTION_YES) {
    vek_report("`%s': overriding machine byte-order", ft->path);
  }
  auto resolve = [&](wyn_option_t &option, uint32_t flag, char const *text) {
    wyn_option_t natural = (flags & flag) ? WYN_OPTION_YES : WYN_OPTION_NO;
    if (option == WYN_OPTION_DEFAULT)
      option = natural;
    else if (option != natural)
      vek_report(text, ft->path);
  };
  resolve(e.bit_reverse, WYN_FORMAT_BIT_REVERSED, "`%s': overriding file-type bit-order");
  resolve(e.nibble_swap, WYN_FORMAT_NIBBLE_REVERSED, "`%s': overriding file-type nibble-order");
}

void vek_free_stream(wyn_stream_t *ft)
{
  if (!ft) return;
  if (ft->file && ft->file != stdin && ft->file != stdout) std::fclose(ft->file);
  for (void *p : {ft->private_data, static_cast<void *>(ft->path),
                  static_cast<void *>(ft->type_name)})
    vek_free(p);
  wyn_delete_comments(&ft->out_of_band.comments);
  vek_free(ft);
}

} // extern "C"
