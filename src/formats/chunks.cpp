// Chunk walking shared by the chunked containers and header texts.
#include "formats/chunks.h"

#include "core/wyn_i.h"

#include <cstdint>

extern "C" {

int vek_chunk_read_id(wyn_stream_t *ft, char id[5])
{
  id[0] = id[4] = '\0';
  if (vek_read_bytes_exact(ft, id, 4) != 0) {
    id[0] = '\0';
    return -1;
  }
  return 0;
}

int vek_chunk_read(wyn_stream_t *ft, char id[5], uint32_t *size)
{
  *size = 0;
  if (vek_chunk_read_id(ft, id) != 0) return -1;
  return vek_read_u32(ft, size) == 0 ? 0 : -1;
}

uint64_t vek_chunk_bytes_left(wyn_stream_t *ft)
{
  if (!ft->is_seekable) return UINT64_MAX;
  uint64_t const length = vek_filelength(ft);
  uint64_t const here = vek_tell_stream(ft);
  if (length == 0) return UINT64_MAX;
  return here < length ? length - here : 0;
}

int vek_chunk_skip(wyn_stream_t *ft, uint64_t n)
{
  // Offsets travel as signed 64 bits: a larger size (a 64-bit size field
  // can state one) is no size a file holds.
  if (n == 0) return 0;
  if (n > uint64_t(INT64_MAX)) return -1;
  return vek_seek_stream(ft, static_cast<int64_t>(n), SEEK_CUR) != 0 ? -1 : 0;
}

int vek_chunk_read_text(wyn_stream_t *ft, uint64_t size, wyn_bool_t pad, char **text)
{
  *text = nullptr;
  uint64_t const left = vek_chunk_bytes_left(ft);
  if (left != UINT64_MAX && size > left) {
    vek_set_stream_error(ft, WYN_FAILURE, "premature EOF");
    return -1;
  }
  uint64_t const kept = size < VEK_CHUNK_TEXT_MAX ? size : VEK_CHUNK_TEXT_MAX;
  char *buf = static_cast<char *>(vek_calloc(static_cast<size_t>(kept) + 1, 1));
  if (vek_read_bytes_exact(ft, buf, static_cast<size_t>(kept)) != 0) {
    vek_free(buf);
    return -1;
  }
  if (vek_chunk_skip(ft, size - kept) != 0) {
    vek_free(buf);
    return -1;
  }
  // A pad byte missing at the very end of the file loses nothing.
  if (pad && (size & 1) && vek_chunk_skip(ft, 1) != 0) vek_clear_stream_error(ft);
  *text = buf;
  return 0;
}

} // extern "C"
