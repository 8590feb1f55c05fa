/*
 * Chunk walking shared by the chunked containers (the IFF family: AIFF, AIFC,
 * 8SVX, MAUD; RIFF WAV) and by header texts (AU's annotation): four-byte
 * identifiers, 32-bit sizes in the stream's byte order, one pad byte after an
 * odd size. Sizes come from the file: everything here computes in 64 bits
 * and never sizes an allocation beyond the bytes the file still holds.
 */
#ifndef VEK_CHUNKS_H
#define VEK_CHUNKS_H

#include "wyn_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest chunk text kept in memory; the rest of a longer text is skipped. */
#define VEK_CHUNK_TEXT_MAX ((uint64_t)1 << 20)

/* Reads exactly four bytes into id and terminates it: 0, or -1 at the end. */
int vek_chunk_read_id(wyn_stream_t *ft, char id[5]);

/* Reads a chunk's identifier and its 32-bit size (in the stream's byte
   order): 0, or -1 when the file ends first. */
int vek_chunk_read(wyn_stream_t *ft, char id[5], uint32_t *size);

/* A chunk's size with its pad byte. */
static inline uint64_t vek_chunk_padded(uint64_t size) { return size + (size & 1); }

/* Bytes between the current position and the end of a regular file;
 * UINT64_MAX when that cannot be told (pipes). */
uint64_t vek_chunk_bytes_left(wyn_stream_t *ft);

/* Moves forward n bytes (seeking where it can, reading otherwise): 0 or -1;
   -1 at once for n beyond 2^63 - 1. */
int vek_chunk_skip(wyn_stream_t *ft, uint64_t n);

/*
 * Reads a text of size bytes into a new zero-terminated heap text (*text,
 * freed by the caller with vek_realloc): at most VEK_CHUNK_TEXT_MAX bytes are
 * kept, the rest and the pad byte (when pad is true and size is odd) are
 * skipped. A file that ends before the text does gives -1 with *text NULL.
 */
int vek_chunk_read_text(wyn_stream_t *ft, uint64_t size, wyn_bool_t pad, char **text);

#ifdef __cplusplus
}
#endif

#endif /* VEK_CHUNKS_H */
