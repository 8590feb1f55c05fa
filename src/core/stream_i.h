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

/* Full buffering of size bytes; false for a size the C library refuses
   (below 2 or above INT_MAX) or a failed setvbuf. */
wyn_bool_t vek_set_stream_buffer(FILE *f, size_t size);
wyn_bool_t vek_is_regular_file(wyn_stream_t *ft);
void vek_apply_device_defaults(wyn_stream_t *ft);
/* Settles byte, bit and nibble order from the handler's flags and the
   caller's encoding, reporting each override. */
void vek_resolve_byte_order(wyn_stream_t *ft);
/* A rate and a precision after start, or the stream error. */
int vek_check_stream_params(wyn_stream_t *ft);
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
