/*
 * AIFF and AIFC: the 80-bit extended numbers of their sample rates,
 * reachable by the tests.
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

#ifdef __cplusplus
}
#endif

#endif /* VEK_AIFF_H */
