// Internal helpers of the byte-level and raw PCM code.
#ifndef WYN_STREAM_IO_H
#define WYN_STREAM_IO_H

#include "core/wyn_i.h"

// bytes × 8 / sample_bits without wrapping (saturates); 0 for 0 bits.
uint64_t vek_bytes_to_samples(uint64_t bytes, unsigned sample_bits);

#endif
