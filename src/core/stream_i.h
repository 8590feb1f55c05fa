/*
 * Stream internals shared by opening for reading, opening for writing and
 * closing.
 */
#ifndef WYN_STREAM_I_H
#define WYN_STREAM_I_H

#include "core/wyn_i.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The type named by the first bytes of a stream (n of them), or NULL. */
char const *vek_detect_file_type(unsigned char const *bytes, size_t n, char const *extension);
wyn_bool_t vek_is_regular_file(wyn_stream_t *ft);
void vek_apply_device_defaults(wyn_stream_t *ft);
/* Fits rate, channels, encoding and size to what the handler writes. */
void vek_negotiate_output(wyn_stream_t *ft);
/* What closing a writing stream asks of its handler: stop_write, or for a
   handler that rewrites its header, the rewind and rewrite when the length
   written differs from the one announced. 0 or the failing step's result;
   the file is neither flushed nor closed. */
int vek_finish_write(wyn_stream_t *ft);
/* Closes the stream's file (never standard input or output) and frees the
   stream with everything it owns. */
void vek_free_stream(wyn_stream_t *ft);

#ifdef __cplusplus
}
#endif

#endif
