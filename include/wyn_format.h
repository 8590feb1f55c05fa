/*
 * libWyn: what a format handler needs from the core.
 *
 * Byte-level reading and writing with the stream's byte, nibble and bit
 * order, stream errors, the header merge, the raw PCM engine, messages and
 * run-time binding of codec libraries. A plug-in format builds against this
 * header and wyn.h alone.
 */
#ifndef WYN_FORMAT_H
#define WYN_FORMAT_H

#include "wyn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ messages */

/*
 * Every message carries the text of the code that issues it. A source file
 * defines VEK_SOURCE (for example "..\\src\\wav.c") before using these; effect
 * code passes the effect's name through the *_src forms instead.
 */
#define vek_message_src(src, fn, ...) \
  ((void)(wyn_get_globals()->message_source = (src)), fn(__VA_ARGS__))
#define vek_fail_src(src, ...) vek_message_src(src, vek_fail_impl, __VA_ARGS__)
#define vek_warn_src(src, ...) vek_message_src(src, vek_warn_impl, __VA_ARGS__)
#define vek_report_src(src, ...) vek_message_src(src, vek_report_impl, __VA_ARGS__)
#define vek_debug_src(src, ...) vek_message_src(src, vek_debug_impl, __VA_ARGS__)
#define vek_fail(...) vek_fail_src(VEK_SOURCE, __VA_ARGS__)
#define vek_warn(...) vek_warn_src(VEK_SOURCE, __VA_ARGS__)
#define vek_report(...) vek_report_src(VEK_SOURCE, __VA_ARGS__)
#define vek_debug(...) vek_debug_src(VEK_SOURCE, __VA_ARGS__)

/* ------------------------------------------------------------------ stream state */

WYN_API int vek_set_stream_error(wyn_stream_t *ft, int code, char const *fmt, ...)
    WYN_PRINTF(3, 4);
WYN_API void vek_clear_stream_error(wyn_stream_t *ft);
WYN_API int vek_stream_eof(wyn_stream_t *ft);
WYN_API int vek_stream_error(wyn_stream_t *ft);
WYN_API int vek_flush_stream(wyn_stream_t *ft);
WYN_API uint64_t vek_tell_stream(wyn_stream_t *ft);
WYN_API void vek_rewind_stream(wyn_stream_t *ft);
WYN_API uint64_t vek_filelength(wyn_stream_t *ft);
WYN_API int vek_seek_stream(wyn_stream_t *ft, int64_t offset, int whence);
WYN_API int vek_seek_sample_offset(wyn_stream_t *ft, uint64_t byte_base, uint64_t sample_offset);

/* ------------------------------------------------------------------ reading */

WYN_API size_t vek_readbuf(wyn_stream_t *ft, void *buf, size_t len);
WYN_API size_t vek_read_u8_buf(wyn_stream_t *ft, uint8_t *buf, size_t len);
WYN_API size_t vek_read_u16_buf(wyn_stream_t *ft, uint16_t *buf, size_t len);
WYN_API size_t vek_read_u24_buf(wyn_stream_t *ft, uint32_t *buf, size_t len);
WYN_API size_t vek_read_u32_buf(wyn_stream_t *ft, uint32_t *buf, size_t len);
WYN_API size_t vek_read_u64_buf(wyn_stream_t *ft, uint64_t *buf, size_t len);
WYN_API size_t vek_read_f32_buf(wyn_stream_t *ft, float *buf, size_t len);
WYN_API size_t vek_read_f64_buf(wyn_stream_t *ft, double *buf, size_t len);
WYN_API int vek_read_u8(wyn_stream_t *ft, uint8_t *value);
WYN_API int vek_read_u16(wyn_stream_t *ft, uint16_t *value);
WYN_API int vek_read_u24(wyn_stream_t *ft, uint32_t *value);
WYN_API int vek_read_u32(wyn_stream_t *ft, uint32_t *value);
WYN_API int vek_read_u64(wyn_stream_t *ft, uint64_t *value);
WYN_API int vek_read_f32(wyn_stream_t *ft, float *value);
WYN_API int vek_read_f64(wyn_stream_t *ft, double *value);
WYN_API int vek_read_bytes_exact(wyn_stream_t *ft, void *buf, size_t len);
/* Stores at most len characters and a terminator: buf holds len + 1. */
WYN_API int vek_read_text_line(wyn_stream_t *ft, char *buf, size_t len);
WYN_API int vek_skip_bytes(wyn_stream_t *ft, uint64_t n);

/* ------------------------------------------------------------------ writing */

WYN_API size_t vek_writebuf(wyn_stream_t *ft, void const *buf, size_t len);
/* These transform the caller's values in place before writing them. */
WYN_API size_t vek_write_u8_buf(wyn_stream_t *ft, uint8_t *buf, size_t len);
WYN_API size_t vek_write_u16_buf(wyn_stream_t *ft, uint16_t *buf, size_t len);
WYN_API size_t vek_write_u32_buf(wyn_stream_t *ft, uint32_t *buf, size_t len);
WYN_API size_t vek_write_u64_buf(wyn_stream_t *ft, uint64_t *buf, size_t len);
WYN_API size_t vek_write_f32_buf(wyn_stream_t *ft, float *buf, size_t len);
WYN_API size_t vek_write_f64_buf(wyn_stream_t *ft, double *buf, size_t len);
WYN_API size_t vek_write_u24_buf(wyn_stream_t *ft, uint32_t const *buf, size_t len);
WYN_API int vek_write_u8(wyn_stream_t *ft, unsigned value);
WYN_API int vek_write_u16(wyn_stream_t *ft, unsigned value);
WYN_API int vek_write_u24(wyn_stream_t *ft, uint32_t value);
WYN_API int vek_write_u32(wyn_stream_t *ft, uint32_t value);
WYN_API int vek_write_u64(wyn_stream_t *ft, uint64_t value);
WYN_API int vek_write_f32(wyn_stream_t *ft, double value);
WYN_API int vek_write_f64(wyn_stream_t *ft, double value);
WYN_API int vek_write_string(wyn_stream_t *ft, char const *text);
WYN_API int vek_write_zero_bytes(wyn_stream_t *ft, size_t n);

/* ------------------------------------------------------------------ header merge */

WYN_API int vek_apply_header_params(wyn_stream_t *ft, unsigned channels, double rate,
                                    wyn_encoding_t encoding, unsigned sample_bits,
                                    uint64_t total_samples, wyn_bool_t check_length);

/* ------------------------------------------------------------------ raw PCM engine */

WYN_API size_t vek_read_pcm(wyn_stream_t *ft, wyn_sample_t *buf, size_t len);
WYN_API size_t vek_write_pcm(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len);
WYN_API int vek_seek_pcm(wyn_stream_t *ft, uint64_t offset);
WYN_API int vek_apply_raw_defaults(wyn_stream_t *ft, wyn_bool_t default_rate,
                                   wyn_bool_t default_channels, wyn_bool_t default_length,
                                   wyn_encoding_t encoding, unsigned sample_bits);

/* ------------------------------------------------------------------ codec binding */

typedef void (*vek_dl_fn)(void);
typedef void *vek_dl_handle_t;

typedef struct vek_codec_function_t {
  char const *name; /* NULL ends the table */
  vek_dl_fn static_fn;
  vek_dl_fn stub_fn;
} vek_codec_function_t;

WYN_API int vek_open_codec_library(wyn_bool_t show_errors, char const *description,
                                   char const *const library_names[],
                                   vek_codec_function_t const *table, vek_dl_fn *functions,
                                   vek_dl_handle_t *handle);
WYN_API void vek_close_codec_library(vek_dl_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* WYN_FORMAT_H */
