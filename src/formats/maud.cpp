// MAUD: Amiga IFF audio of 8-bit (unsigned, A-law, u-law) or 16-bit signed
// interleaved samples through the raw engine; the header is rewritten at
// the close with the true count.
#define VEK_SOURCE "..\\src\\maud.c"

#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/chunks.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace {

// Holds the sample count of the header, counted over all channels. Reading stores the MHDR value
// here. Writing puts a placeholder in for the first header, restarts at 0, adds up what
// vek_maud_write delivers, and lets vek_maud_stop_write write the header again from the total.
struct vek_maud_state_t {
  uint32_t samples;
};

vek_maud_state_t *state(wyn_stream_t *ft) { return static_cast<vek_maud_state_t *>(ft->private_data); }

int maud_error(wyn_stream_t *ft, int code, char const *text)
{
  // Passing the text through "%s" keeps a percent sign in it from being taken as a format. The
  // fixed return value lets callers report and leave in one statement.
  vek_set_stream_error(ft, code, "%s", text);
  return WYN_FAILURE;
}

int read_mhdr(wyn_stream_t *ft, uint32_t size)
{
  // The fields read below add up to exactly these 32 bytes, so the stream then stands at the next
  // chunk.
  if (size != 32) return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: MHDR chunk has bad size");
  uint32_t count, frequency, reserved;
  uint16_t bits, decompressed_bits, divider, channel_info, channels, compression;
  if (vek_read_u32(ft, &count) || vek_read_u16(ft, &bits) || vek_read_u16(ft, &decompressed_bits) ||
      vek_read_u32(ft, &frequency) || vek_read_u16(ft, &divider))
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: MHDR chunk too short");
  state(ft)->samples = count;
  if (divider == 0)
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: frequency denominator == 0, failed");
  // Both operands are integers, so a fraction is lost: 22255 / 2 gives 11127. The writer always
  // uses a divider of 1.
  ft->signal.sample_rate = frequency / divider;
  if (vek_read_u16(ft, &channel_info) || vek_read_u16(ft, &channels))
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: MHDR chunk too short");
  // The two fields must agree: 0 goes with one channel and 1 with two.
  if (channel_info > 1 || channels != channel_info + 1u)
    return maud_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "MAUD: unsupported number of channels in file");
  ft->signal.channels = channels;
  if (vek_read_u16(ft, &compression) || vek_read_u32(ft, &reserved) || vek_read_u32(ft, &reserved) ||
      vek_read_u32(ft, &reserved))
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: MHDR chunk too short");
  (void)decompressed_bits;
  if (bits == 8 && compression == 0) {
    ft->encoding.encoding = WYN_ENCODING_UNSIGNED_PCM;
  } else if (bits == 8 && compression == 2) {
    ft->encoding.encoding = WYN_ENCODING_ALAW;
  } else if (bits == 8 && compression == 3) {
    ft->encoding.encoding = WYN_ENCODING_ULAW;
  } else if (bits == 16 && compression == 0) {
    ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  } else {
    return maud_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "MAUD: unsupported compression type detected");
  }
  ft->encoding.sample_bits = bits;
  return 0;
}

// Walks the chunks until MDAT and returns with the stream at its first sample, where vek_read_pcm
// takes over. Errors from read_mhdr have their message set already and pass through unchanged.
int vek_maud_start_read(wyn_stream_t *ft)
{
  char id[5];
  uint32_t size;
  if (vek_chunk_read_id(ft, id) != 0 || std::strcmp(id, "FORM"))
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: header does not begin with magic word `FORM'");
  if (vek_read_u32(ft, &size) != 0 || vek_chunk_read_id(ft, id) != 0 || std::strcmp(id, "MAUD"))
    return maud_error(ft, WYN_ERROR_INVALID_HEADER, "MAUD: `FORM' chunk does not specify `MAUD' as type");
  while (vek_chunk_read(ft, id, &size) == 0) {
    if (!std::strcmp(id, "MDAT")) {
      // The audio ends with the chunk: a pad byte after odd 8-bit data and
      // any chunk after it are no samples.
      unsigned const bytes = ft->encoding.sample_bits == 16 ? 2 : 1;
      // The length comes from the chunk size, not from the MHDR count: 1001 bytes of 16-bit data
      // give 500 samples. A caller that asked for the length to be ignored gets 0.
      ft->signal.total_samples = ft->signal.total_samples == WYN_LENGTH_IGNORE ? 0 : size / bytes;
      ft->data_offset = vek_tell_stream(ft);
      return 0;
    }
    int rc = 0;
    if (!std::strcmp(id, "MHDR")) {
      rc = read_mhdr(ft, size);
    } else if (!std::strcmp(id, "ANNO")) {
      char *text;
      if (vek_chunk_read_text(ft, size, wyn_true, &text) != 0)
        return maud_error(ft, WYN_FAILURE, "MAUD: Unexpected EOF in ANNO header");
      vek_debug("%s", text);
      vek_free(text);
    } else if (vek_chunk_skip(ft, vek_chunk_padded(size)) != 0) {
      // A chunk that cannot be skipped ends the search and is reported as a missing MDAT.
      break;
    }
    if (rc != 0) return rc;
  }
  return maud_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "MAUD: MDAT chunk not found");
}

// Used for both the first header and the rewrite. Every field has a fixed width, so the second
// pass covers exactly the bytes of the first and leaves the audio in place.
int vek_maud_write_header(wyn_stream_t *ft)
{
  uint32_t const count = state(ft)->samples;
  wyn_encoding_t const e = ft->encoding.encoding;
  unsigned const bytes = e == WYN_ENCODING_SIGNED_PCM ? 2 : 1;
  // 64 bits, because a 32-bit count times 2 can exceed the field; the clamp on writing then
  // saturates it.
  uint64_t const data = uint64_t(count) * bytes;
  // The 80 bytes are the type (4), MHDR (8 + 32), ANNO (8 + 20) and the MDAT id and size (8). Data
  // of 1001 bytes gives 1001 + 1 + 80 = 1082: the pad byte counts here but not in the MDAT size.
  uint64_t const form = data + (data & 1) + 80;
  unsigned bits = 8, decompressed = 8, compression = 0;
  if (e == WYN_ENCODING_SIGNED_PCM) bits = decompressed = 16;
  if (e == WYN_ENCODING_ULAW || e == WYN_ENCODING_ALAW) decompressed = 16;
  if (e == WYN_ENCODING_ULAW) compression = 3;
  if (e == WYN_ENCODING_ALAW) compression = 2;
  uint32_t const rate = vek_header_round_u32(ft->signal.sample_rate, UINT32_MAX);
  bool const mono = ft->signal.channels == 1;
  // The chain stops at the first failed write. The ANNO size of 19 leaves out the zero byte after
  // the text, which pads the chunk to an even length.
  bool const ok =
      vek_write_string(ft, "FORM") == 0 && vek_write_u32(ft, vek_header_clamp_u32(form)) == 0 &&
      vek_write_string(ft, "MAUD") == 0 && vek_write_string(ft, "MHDR") == 0 &&
      vek_write_u32(ft, 32) == 0 && vek_write_u32(ft, count) == 0 && vek_write_u16(ft, bits) == 0 &&
      vek_write_u16(ft, decompressed) == 0 && vek_write_u32(ft, rate) == 0 && vek_write_u16(ft, 1) == 0 &&
      vek_write_u16(ft, mono ? 0 : 1) == 0 && vek_write_u16(ft, mono ? 1 : 2) == 0 &&
      vek_write_u16(ft, compression) == 0 && vek_write_zero_bytes(ft, 12) == 0 &&
      vek_write_string(ft, "ANNO") == 0 && vek_write_u32(ft, 19) == 0 &&
      vek_write_string(ft, "file created by Wyn") == 0 && vek_write_u8(ft, 0) == 0 &&
      vek_write_string(ft, "MDAT") == 0 && vek_write_u32(ft, vek_header_clamp_u32(data)) == 0;
  return ok ? 0 : WYN_FAILURE;
}

int vek_maud_start_write(wyn_stream_t *ft)
{
  // Refused up front because the close has to seek back to the start.
  if (!ft->is_seekable)
    return maud_error(ft, WYN_FAILURE, "Output .maud file must be a file, not a pipe");
  // Negotiation passes other counts through; the header can name only these.
  if (ft->signal.channels != 1 && ft->signal.channels != 2) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "MAUD can write only 1 or 2 channels, not %u",
                         unsigned(ft->signal.channels));
    return WYN_FAILURE;
  }
  // The placeholder remains in the file if the close never rewrites the header. Even doubled for
  // 16-bit samples it fits the 32-bit sizes. The count must return to 0 afterwards, or the audio
  // would be added on top of it.
  state(ft)->samples = 0x7F000000;
  int const rc = vek_maud_write_header(ft);
  state(ft)->samples = 0;
  return rc;
}

size_t vek_maud_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  size_t const done = vek_write_pcm(ft, buf, len);
  // Counts what was really written, so a short write still leaves a true header.
  state(ft)->samples += uint32_t(done);
  return done;
}

int vek_maud_stop_write(wyn_stream_t *ft)
{
  // Only 8-bit data can have an odd number of bytes. The pad has to go out before the seek, while
  // the stream is still at the end of the audio.
  if ((state(ft)->samples & 1) && ft->encoding.sample_bits == 8 && vek_write_u8(ft, 0) != 0)
    return WYN_FAILURE;
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0) {
    vek_set_stream_error(ft, errno, "can't rewind output file to rewrite MAUD header");
    return WYN_FAILURE;
  }
  return vek_maud_write_header(ft);
}

constexpr char const *const maud_names[] = {"maud", nullptr};
constexpr uint32_t maud_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, WYN_ENCODING_UNSIGNED_PCM, 8, 0,
    WYN_ENCODING_ULAW, 8, 0, WYN_ENCODING_ALAW, 8, 0, 0};
// Reading needs no wrapper around vek_read_pcm, while writing has one to keep the count. The state
// owns no memory, so there is nothing to release after a read.
constexpr wyn_format_handler_t maud_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Used with the \xE2\x80\x98Toccata\xE2\x80\x99 sound-card on the Amiga",
    .names = maud_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN | WYN_FORMAT_MONO |
        WYN_FORMAT_STEREO,
    .start_read = vek_maud_start_read,
    .read = vek_read_pcm,
    .stop_read = nullptr,
    .start_write = vek_maud_start_write,
    .write = vek_maud_write,
    .stop_write = vek_maud_stop_write,
    .seek = nullptr,
    .write_encodings = maud_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_maud_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_maud_format_fn(void) { return &maud_record; }

} // extern "C"
