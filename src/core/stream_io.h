// Internal helpers of the byte-level and raw PCM code.
#ifndef WYN_STREAM_IO_H
#define WYN_STREAM_IO_H

#include "core/wyn_i.h"

// bytes × 8 / sample_bits without wrapping (saturates); 0 for 0 bits.
uint64_t vek_bytes_to_samples(uint64_t bytes, unsigned sample_bits);

// The signal and encoding a header states, merged into the stream: a stated
// value that differs from one the caller gave is warned about (as from
// `source`) and the caller's kept; the sample size stated always holds.
extern "C" void vek_merge_header_signal(wyn_stream_t *ft, char const *source,
                                        unsigned channels, double rate,
                                        wyn_encoding_t encoding, unsigned sample_bits);

#endif
