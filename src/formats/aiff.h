/*
 * AIFF and AIFC: the 80-bit extended numbers of their sample rates and the
 * header writers, reachable by the tests.
 */
#ifndef VEK_AIFF_H
#define VEK_AIFF_H

#include "wyn_format.h"

#ifdef __cplusplus
extern "C" {
#endif

void vek_double_to_extended(double value, unsigned char bytes[10]);
double vek_extended_to_double(unsigned char const bytes[10]);
double vek_read_extended(wyn_stream_t *ft);
int vek_write_extended(wyn_stream_t *ft, double value);

int vek_aiff_start_read(wyn_stream_t *ft);
int vek_aiff_stop_read(wyn_stream_t *ft);
int vek_aiff_write_header(wyn_stream_t *ft, uint64_t frames);
int vek_aifc_write_header(wyn_stream_t *ft, uint64_t frames);
int vek_aiff_start_write(wyn_stream_t *ft);
int vek_aifc_start_write(wyn_stream_t *ft);
int vek_aiff_stop_write(wyn_stream_t *ft);
int vek_aifc_stop_write(wyn_stream_t *ft);

wyn_format_handler_t const *vek_aiff_format_fn(void);
wyn_format_handler_t const *vek_aifc_format_fn(void);

#ifdef __cplusplus
}
#endif

#endif /* VEK_AIFF_H */
