// 8SVX: Amiga IFF signed 8-bit audio with the channels stored one after
// another in the BODY chunk. Reading gathers each frame from several file
// positions; writing keeps each channel in a temporary file of its own and
// assembles the file at the close.
#define VEK_SOURCE "..\\src\\8svx.c"

#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/chunks.h"
#include "formats/split_frame.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

constexpr size_t piece = 512;
constexpr unsigned max_channels = 4;

struct vek_8svx_state_t {
  uint32_t body_size;    // reading: BODY bytes; writing: samples written
  uint32_t samples_left; // reading
  uint64_t position;     // file position of channel 0's next byte
  uint8_t buffers[max_channels][piece];
  FILE *channel_files[max_channels]; // writing
  wyn_sample_t split_samples[max_channels];
  vek_split_frame_t split; // reading: a frame handed out over several reads
};

vek_8svx_state_t *state(wyn_stream_t *ft) { return static_cast<vek_8svx_state_t *>(ft->private_data); }

int header_error(wyn_stream_t *ft, int code, char const *text)
{
  vek_set_stream_error(ft, code, "%s", text);
  return WYN_FAILURE;
}

int vek_8svx_start_read(wyn_stream_t *ft)
{
  vek_8svx_state_t *p = state(ft);
  if (!ft->is_seekable)
    return header_error(ft, WYN_ERROR_INVALID_ARGUMENT, "8svx input file must be a file, not a pipe");
  unsigned channels = 1;
  unsigned rate = 0;
  char id[5];
  uint32_t size;
  if (vek_chunk_read_id(ft, id) != 0 || std::strcmp(id, "FORM"))
    return header_error(ft, WYN_ERROR_INVALID_HEADER, "Header did not begin with magic word `FORM'");
  if (vek_read_u32(ft, &size) != 0 || vek_chunk_read_id(ft, id) != 0 || std::strcmp(id, "8SVX"))
    return header_error(ft, WYN_ERROR_INVALID_HEADER, "'FORM' chunk does not specify `8SVX' as type");

  bool have_body = false;
  while (vek_chunk_read(ft, id, &size) == 0) {
    if (!std::strcmp(id, "BODY")) {
      have_body = true;
      break;
    }
    if (!std::strcmp(id, "VHDR")) {
      if (size != 20) return header_error(ft, WYN_ERROR_INVALID_HEADER, "VHDR chunk has bad size");
      uint16_t rate16;
      uint8_t octaves, compression;
      if (vek_skip_bytes(ft, 12) != 0 || vek_read_u16(ft, &rate16) != 0 ||
          vek_read_u8(ft, &octaves) != 0 || vek_read_u8(ft, &compression) != 0)
        return header_error(ft, WYN_ERROR_INVALID_HEADER, "Couldn't read all of header");
      if (compression)
        return header_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "Unsupported data compression");
      if (vek_skip_bytes(ft, 4) != 0)
        return header_error(ft, WYN_ERROR_INVALID_HEADER, "Couldn't read all of header");
      rate = rate16;
    } else if (!std::strcmp(id, "ANNO") || !std::strcmp(id, "NAME")) {
      char *text;
      if (vek_chunk_read_text(ft, size, wyn_true, &text) != 0)
        return header_error(ft, WYN_ERROR_INVALID_HEADER, "Couldn't read all of header");
      vek_debug("%s", text);
      vek_free(text);
    } else if (!std::strcmp(id, "CHAN")) {
      uint32_t bits;
      if (size != 4 || vek_read_u32(ft, &bits) != 0)
        return header_error(ft, WYN_ERROR_INVALID_HEADER, "Couldn't read all of header");
      channels = unsigned(__builtin_popcount(bits & 15));
      // No channel bit set would leave nothing to divide the BODY by.
      if (channels == 0)
        return header_error(ft, WYN_ERROR_INVALID_HEADER, "CHAN chunk names no channel");
    } else if (vek_chunk_skip(ft, vek_chunk_padded(size)) != 0) {
      break;
    }
  }
  if (rate == 0) return header_error(ft, WYN_ERROR_INVALID_HEADER, "Invalid sample rate");
  if (!have_body) return header_error(ft, WYN_ERROR_INVALID_HEADER, "BODY chunk not found");
  // The channels lie one after another in the BODY, one buffer each: only
  // the header's count can be read, and a caller's other count is refused
  // rather than merged in.
  if (ft->signal.channels && ft->signal.channels != channels) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT,
                         "8svx file has %u channel(s); it can't be read as %u", channels,
                         unsigned(ft->signal.channels));
    return WYN_FAILURE;
  }
  p->body_size = p->samples_left = size;
  p->position = vek_tell_stream(ft);
  p->split.samples = p->split_samples;
  p->split.capacity = max_channels;
  return vek_apply_header_params(ft, channels, rate, WYN_ENCODING_SIGNED_PCM, 8, size, wyn_true);
}

size_t read_frames(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_8svx_state_t *p = state(ft);
  size_t const chans = ft->signal.channels;
  size_t const channel_bytes = p->body_size / chans;
  size_t frames = std::min(len / chans, size_t(p->samples_left / chans));
  size_t done = 0;
  while (frames > 0) {
    size_t const n = std::min(frames, piece);
    for (size_t c = 0; c < chans; ++c) {
      if (vek_seek_stream(ft, int64_t(p->position + c * channel_bytes), SEEK_SET) != 0 ||
          vek_readbuf(ft, p->buffers[c], n) != n)
        return done;
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t c = 0; c < chans; ++c)
        buf[done++] = wyn_sample_t(uint32_t(p->buffers[c][i]) << 24);
    p->position += n;
    p->samples_left -= uint32_t(chans * n);
    frames -= n;
  }
  return done;
}

size_t vek_8svx_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  return vek_split_frame_read(&state(ft)->split, ft->signal.channels, buf, len,
                              [ft](wyn_sample_t *b, size_t n) { return read_frames(ft, b, n); });
}

void close_channel_files(vek_8svx_state_t *p)
{
  for (FILE *&f : p->channel_files) {
    if (f) std::fclose(f);
    f = nullptr;
  }
}

int vek_8svx_start_write(wyn_stream_t *ft)
{
  vek_8svx_state_t *p = state(ft);
  // Negotiation passes other counts through; the header can name only these.
  unsigned const chans = ft->signal.channels;
  if (chans != 1 && chans != 2 && chans != 4) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "8svx can write only 1, 2 or 4 channels, not %u",
                         chans);
    return WYN_FAILURE;
  }
  for (unsigned c = 0; c < chans; ++c) {
    p->channel_files[c] = vek_make_temp_file();
    if (!p->channel_files[c]) {
      int const err = errno;
      // No stop follows a failed start: close the files made so far.
      close_channel_files(p);
      vek_set_stream_error(ft, err, "Can't open channel output file");
      return WYN_FAILURE;
    }
  }
  p->body_size = 0;
  return 0;
}

// Whole frames only: the channel files must stay of one length. A failed
// byte (a full disk) ends the call with the frames written before it.
size_t vek_8svx_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_8svx_state_t *p = state(ft);
  size_t const chans = ft->signal.channels;
  size_t i = 0;
  for (; i + chans <= len; i += chans)
    for (size_t c = 0; c < chans; ++c) {
      int byte;
      if (buf[i + c] >= 0x7F800000) {
        byte = 127;
        ++ft->clip_count;
      } else {
        byte = (buf[i + c] + 0x800000) >> 24;
      }
      if (std::putc(byte & 0xFF, p->channel_files[c]) == EOF) {
        vek_set_stream_error(ft, errno, "Can't write channel output file %lu", static_cast<unsigned long>(c));
        // The frame's bytes already in other files are dropped at the close.
        p->body_size += uint32_t(i);
        return i;
      }
    }
  p->body_size += uint32_t(i);
  return i;
}

int vek_8svx_write_header(wyn_stream_t *ft, uint32_t samples)
{
  unsigned const chans = ft->signal.channels;
  unsigned const rate = vek_header_round_u32(ft->signal.sample_rate, 65535);
  if (ft->signal.sample_rate + 0.5 >= 65536) vek_warn("8svx can't store the rate %g; the header says 65535", ft->signal.sample_rate);
  uint64_t const form = uint64_t(samples) + (samples & 1) + 92;
  bool const ok =
      vek_write_string(ft, "FORM") == 0 && vek_write_u32(ft, vek_header_clamp_u32(form)) == 0 &&
      vek_write_string(ft, "8SVX") == 0 && vek_write_string(ft, "VHDR") == 0 &&
      vek_write_u32(ft, 20) == 0 && vek_write_u32(ft, samples / chans) == 0 &&
      vek_write_u32(ft, 0) == 0 && vek_write_u32(ft, 0) == 0 && vek_write_u16(ft, rate) == 0 &&
      vek_write_u8(ft, 1) == 0 && vek_write_u8(ft, 0) == 0 && vek_write_u16(ft, 1) == 0 &&
      vek_write_u16(ft, 0) == 0 && vek_write_string(ft, "ANNO") == 0 && vek_write_u32(ft, 32) == 0 &&
      vek_write_string(ft, "File created by Wyn Wavecrafts  ") == 0 &&
      vek_write_string(ft, "CHAN") == 0 && vek_write_u32(ft, 4) == 0 &&
      vek_write_u32(ft, chans == 2 ? 6 : chans == 4 ? 15 : 2) == 0 &&
      vek_write_string(ft, "BODY") == 0 && vek_write_u32(ft, samples) == 0;
  return ok ? 0 : WYN_FAILURE;
}

int vek_8svx_stop_write(wyn_stream_t *ft)
{
  vek_8svx_state_t *p = state(ft);
  uint32_t const samples = p->body_size;
  int result = vek_8svx_write_header(ft, samples);
  for (unsigned long c = 0; c < ft->signal.channels && c < max_channels && result == 0; ++c) {
    FILE *f = p->channel_files[c];
    if (std::fseek(f, 0, SEEK_SET) != 0) {
      vek_set_stream_error(ft, errno, "Can't rewind channel output file %lu", c);
      result = WYN_FAILURE;
      break;
    }
    // Each channel gives exactly its share of the BODY, so that a file that
    // took a byte more (a failed write) cannot shift the channels after it.
    for (size_t left = samples / ft->signal.channels; left > 0 && result == 0;) {
      size_t const want = left < piece ? left : piece;
      if (std::fread(p->buffers[0], 1, want, f) != want) {
        vek_set_stream_error(ft, std::ferror(f) ? errno : WYN_FAILURE, "Can't read channel output file %lu", c);
        result = WYN_FAILURE;
      } else if (vek_writebuf(ft, p->buffers[0], want) != want) {
        vek_set_stream_error(ft, errno, "Can't write channel output file %lu", c);
        result = WYN_FAILURE;
      }
      left -= want;
    }
  }
  close_channel_files(p);
  if (result == 0 && (samples & 1) && vek_write_u8(ft, 0) != 0) result = WYN_FAILURE;
  return result;
}

constexpr char const *const svx_names[] = {"8svx", nullptr};
constexpr uint32_t svx_encodings[] = {WYN_ENCODING_SIGNED_PCM, 8, 0, 0};
constexpr wyn_format_handler_t svx_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Amiga audio format (a subformat of the Interchange File Format)",
    .names = svx_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_BIG_ENDIAN | WYN_FORMAT_MONO |
        WYN_FORMAT_STEREO | WYN_FORMAT_QUAD,
    .start_read = vek_8svx_start_read,
    .read = vek_8svx_read,
    .stop_read = nullptr,
    .start_write = vek_8svx_start_write,
    .write = vek_8svx_write,
    .stop_write = vek_8svx_stop_write,
    .seek = nullptr,
    .write_encodings = svx_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_8svx_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_8svx_format_fn(void) { return &svx_record; }

} // extern "C"
