// Creative Voice files: a 26-byte header, then typed blocks with 24-bit
// little-endian lengths (sound data, continuations, silence, markers, texts,
// repeats, extended and new-format blocks) and a terminating zero byte.
// Reading walks the blocks as data is needed; writing produces one sound
// block, continued in type-2 blocks past the 24-bit length, whose length is
// filled in at the close, so the output must be a seekable file.
#define VEK_SOURCE "..\\src\\voc.c"

#include "codecs/adpcm_stream.h"
#include "core/wyn_i.h"
#include "base/sample_convert.h"
#include "formats/header_fields.h"
#include "formats/chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

enum : unsigned {
  voc_terminator = 0,
  voc_sound = 1,
  voc_continuation = 2,
  voc_silence = 3,
  voc_marker = 4,
  voc_text = 5,
  voc_repeat_start = 6,
  voc_repeat_end = 7,
  voc_extended = 8,
  voc_new_format = 9
};

enum : unsigned {
  voc_pack_u8 = 0,
  voc_pack_adpcm4 = 1,
  voc_pack_adpcm3 = 2,
  voc_pack_adpcm2 = 3,
  voc_pack_s16 = 4,
  voc_pack_alaw = 6,
  voc_pack_ulaw = 7
};

constexpr char voc_magic[] = "Creative Voice File\x1a"; // 20 bytes
constexpr unsigned voc_header_size = 26;
constexpr uint32_t voc_block_max = 0xFFFFFF; // the 24-bit length field

struct vek_voc_state_t {
  int64_t block_remaining; // bytes, or silent samples, left in the current block
  long rate_code;          // the last rate code, time constant or rate met; -1 none
  bool silent;
  uint64_t block_header_pos; // writing: where the sound block's header starts
  uint64_t samples_written;
  uint16_t pack; // of the current block
  int size;      // sample size in bits
  uint8_t channels;
  bool extended; // a type-8 block set rate and channels for the next type-1 block
  vek_adpcm_codec_t adpcm;
  // Reading: what the first sound block set up; later blocks must agree.
  bool started;
  bool codec_ready; // the reference byte has been met
  bool ended;       // a mismatch or a malformed block ends the data
  double rate;      // of the data, in Hz; 0 while none is known
  uint16_t start_pack;
  wyn_sample_t pending[4]; // decoded codes of a byte not yet delivered
  unsigned pending_count, pending_next;
  // Writing: the length field being filled and the data bytes behind it.
  uint64_t length_pos;
  uint64_t block_bytes;
  uint32_t block_overhead; // bytes before the data that the length counts
  bool header_written;
};

vek_voc_state_t *state_of(wyn_stream_t *ft) { return static_cast<vek_voc_state_t *>(ft->private_data); }

// Encoding and sample size of a pack type (or type-9 format code); false for
// one that cannot be decoded.
bool pack_format(unsigned pack, wyn_encoding_t *encoding, int *size)
{
  switch (pack) {
  case voc_pack_u8: *encoding = WYN_ENCODING_UNSIGNED_PCM, *size = 8; return true;
  case voc_pack_adpcm4: *encoding = WYN_ENCODING_CL_ADPCM8, *size = 4; return true;
  case voc_pack_adpcm3: *encoding = WYN_ENCODING_CL_ADPCM8, *size = 3; return true;
  case voc_pack_adpcm2: *encoding = WYN_ENCODING_CL_ADPCM8, *size = 2; return true;
  case voc_pack_s16: *encoding = WYN_ENCODING_SIGNED_PCM, *size = 16; return true;
  case voc_pack_alaw: *encoding = WYN_ENCODING_ALAW, *size = 8; return true;
  case voc_pack_ulaw: *encoding = WYN_ENCODING_ULAW, *size = 8; return true;
  default: return false;
  }
}

// The rate of a type-1 or silence code, in whole Hz as the format has it
// (so 44100 Hz written comes back as 43478 Hz).
double code_rate(unsigned code) { return double(1000000u / (256u - code)); }

// Ends the data for a reason the stream error carries: -1.
int stop_data(wyn_stream_t *ft, vek_voc_state_t *st, int code, char const *text)
{
  vek_set_stream_error(ft, code, "%s", text);
  st->ended = true;
  return WYN_FAILURE;
}

// A block gives the data's rate and channels. Before the start they set the
// stream up; afterwards they must agree with it, or the data ends there.
int take_rate(wyn_stream_t *ft, vek_voc_state_t *st, double rate, unsigned channels, long code)
{
  if (st->started && (rate != st->rate || channels != st->channels)) {
    vek_warn("sample rate codes differ: %ld != %ld", st->rate_code, code);
    return stop_data(ft, st, WYN_ERROR_UNSUPPORTED_FORMAT, "sample rate codes differ");
  }
  st->rate_code = code;
  st->rate = rate;
  st->channels = uint8_t(channels);
  return 0;
}

// A sound block's pack type: fixed by the first one; a change ends the data.
int take_pack(wyn_stream_t *ft, vek_voc_state_t *st, unsigned pack)
{
  if (st->started && pack != st->start_pack) {
    vek_warn("VOC pack type changes from %u to %u; the data ends here", unsigned(st->start_pack),
             pack);
    return stop_data(ft, st, WYN_ERROR_UNSUPPORTED_FORMAT, "VOC pack type changes");
  }
  st->pack = uint16_t(pack);
  return 0;
}

int too_short(wyn_stream_t *ft, vek_voc_state_t *st, unsigned type, uint32_t length)
{
  vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "VOC block of type %u too short (%u bytes)",
                       type, unsigned(length));
  st->ended = true;
  return WYN_FAILURE;
}

int zero_rate(wyn_stream_t *ft, vek_voc_state_t *st, char const *text)
{
  return stop_data(ft, st, WYN_ERROR_UNSUPPORTED_FORMAT, text);
}

// Reads the rest of a block after `used` of its `length` bytes.
int skip_rest(wyn_stream_t *ft, uint32_t length, uint32_t used)
{
  return vek_chunk_skip(ft, length - used);
}

// 0 when a block with samples (or silence) is ready, -1 at the end or on error.
int vek_voc_next_block(wyn_stream_t *ft)
{
  vek_voc_state_t *st = state_of(ft);
  st->silent = false;
  if (st->block_remaining > 0) return 0;
  while (!st->ended) {
    uint8_t type;
    if (vek_stream_eof(ft) || vek_readbuf(ft, &type, 1) != 1 || type == voc_terminator)
      return WYN_FAILURE;
    uint32_t length;
    if (vek_read_u24(ft, &length)) return WYN_FAILURE;
    switch (type) {
    case voc_sound: {
      uint8_t code, pack;
      if (length < 2) return too_short(ft, st, type, length);
      if (vek_read_u8(ft, &code) || vek_read_u8(ft, &pack)) return WYN_FAILURE;
      if (!st->extended) {
        if (code == 0) return zero_rate(ft, st, "Sample rate is zero?");
        if (take_rate(ft, st, code_rate(code), 1, code)) return WYN_FAILURE;
      }
      st->extended = false;
      if (take_pack(ft, st, pack)) return WYN_FAILURE;
      st->block_remaining = length - 2;
      return 0;
    }
    case voc_continuation:
      st->block_remaining = length;
      return 0;
    case voc_silence: {
      uint16_t period;
      uint8_t code;
      if (length < 3) return too_short(ft, st, type, length);
      if (vek_read_u16(ft, &period) || vek_read_u8(ft, &code)) return WYN_FAILURE;
      if (code == 0) return zero_rate(ft, st, "Silence sample rate is zero");
      if (skip_rest(ft, length, 3)) return WYN_FAILURE;
      double const silence_rate = code_rate(code);
      double frames = period;
      if (st->rate == 0) {
        st->rate_code = code;
        st->rate = silence_rate;
        st->channels = 1;
      } else if (silence_rate != st->rate) {
        // The period counts samples at the silence's own rate.
        frames = std::floor(period * st->rate / silence_rate + 0.5);
      }
      // Whole frames, so that the channels keep their places.
      st->block_remaining = int64_t(std::clamp(frames, 0.0, 1e9)) * std::max<int64_t>(st->channels, 1);
      st->silent = true;
      return 0;
    }
    case voc_marker: {
      uint16_t marker;
      if (length < 2) return too_short(ft, st, type, length);
      if (vek_read_u16(ft, &marker) || skip_rest(ft, length, 2)) return WYN_FAILURE;
      break;
    }
    case voc_text:
      vek_warn("VOC TEXT");
      if (skip_rest(ft, length, 0)) return WYN_FAILURE;
      break;
    case voc_repeat_start:
    case voc_repeat_end:
      vek_debug("skipping repeat loop");
      if (skip_rest(ft, length, 0)) return WYN_FAILURE;
      break;
    case voc_extended: {
      uint16_t time_constant;
      uint8_t pack, mode;
      if (length < 4) return too_short(ft, st, type, length);
      if (vek_read_u16(ft, &time_constant) || vek_read_u8(ft, &pack) || vek_read_u8(ft, &mode) ||
          skip_rest(ft, length, 4))
        return WYN_FAILURE;
      if (time_constant == 0) return zero_rate(ft, st, "Sample rate is zero?");
      unsigned const channels = mode ? 2 : 1;
      if (take_rate(ft, st, double(256000000u / (65536u - time_constant) / channels), channels,
                    time_constant))
        return WYN_FAILURE;
      st->extended = true;
      break;
    }
    case voc_new_format: {
      uint32_t rate;
      uint8_t bits, channels;
      uint16_t format;
      if (length < 12) return too_short(ft, st, type, length);
      if (vek_read_u32(ft, &rate) || vek_read_u8(ft, &bits) || vek_read_u8(ft, &channels) ||
          vek_read_u16(ft, &format) || vek_skip_bytes(ft, 4))
        return WYN_FAILURE;
      if (rate == 0) return zero_rate(ft, st, "Sample rate is zero?");
      if (channels == 0)
        return stop_data(ft, st, WYN_ERROR_INVALID_HEADER, "VOC block with no channels");
      if (take_rate(ft, st, rate, channels, long(rate)) || take_pack(ft, st, format))
        return WYN_FAILURE;
      st->block_remaining = length - 12;
      return 0;
    }
    default:
      vek_debug("skipping unknown block code %d", int(type));
      if (skip_rest(ft, length, 0)) return WYN_FAILURE;
      break;
    }
  }
  return WYN_FAILURE;
}

// Decodes one byte of Creative ADPCM codes, most significant first, into the
// pending samples.
void decode_adpcm_byte(vek_voc_state_t *st, unsigned byte)
{
  unsigned codes[4];
  unsigned count;
  switch (st->size) {
  case 4:
    codes[0] = byte >> 4, codes[1] = byte & 15, count = 2;
    break;
  case 3:
    codes[0] = byte >> 5, codes[1] = (byte >> 2) & 7, codes[2] = (byte & 3) << 1, count = 3;
    break;
  default:
    for (unsigned i = 0; i < 4; ++i) codes[i] = (byte >> (6 - 2 * i)) & 3;
    count = 4;
    break;
  }
  for (unsigned i = 0; i < count; ++i)
    st->pending[i] = vek_sample_from_16(int16_t(vek_adpcm_decode_code(codes[i], &st->adpcm)));
  st->pending_count = count;
  st->pending_next = 0;
}

int adpcm_row(int size)
{
  return size == 4 ? VEK_ADPCM_ROW_CREATIVE4 : size == 3 ? VEK_ADPCM_ROW_CREATIVE3 : VEK_ADPCM_ROW_CREATIVE2;
}

void short_file(vek_voc_state_t *st)
{
  vek_warn("VOC input: short file");
  st->block_remaining = 0;
  st->ended = true;
}

// The sound block's length as the header states it, written where it belongs.
int write_length(wyn_stream_t *ft, vek_voc_state_t *st)
{
  uint64_t const length = st->block_bytes + st->block_overhead;
  if (vek_seek_stream(ft, int64_t(st->length_pos), SEEK_SET) ||
      vek_write_u24(ft, uint32_t(length)))
    return WYN_FAILURE;
  return 0;
}

int vek_voc_start_read(wyn_stream_t *ft)
{
  vek_voc_state_t *st = state_of(ft);
  char magic[20];
  if (vek_readbuf(ft, magic, sizeof magic) != sizeof magic) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "unexpected EOF in VOC header");
    return WYN_FAILURE;
  }
  if (std::memcmp(magic, voc_magic, 19)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "VOC file header incorrect");
    return WYN_FAILURE;
  }
  uint16_t header_size;
  if (vek_read_u16(ft, &header_size)) return WYN_FAILURE;
  if (header_size > 22 && vek_chunk_skip(ft, header_size - 22u)) return WYN_FAILURE;

  st->rate_code = -1;
  st->block_remaining = 0;
  if (vek_voc_next_block(ft)) {
    if (ft->error_code) return WYN_FAILURE;
    vek_set_stream_error(ft, WYN_FAILURE, "Input .voc file had no sound!");
    return WYN_FAILURE;
  }
  if (st->rate_code == -1) {
    vek_set_stream_error(ft, WYN_FAILURE, "Input .voc file had no sound!");
    return WYN_FAILURE;
  }
  wyn_encoding_t encoding;
  if (!pack_format(st->pack, &encoding, &st->size)) {
    vek_fail("Unknown VOC format %d", int(st->pack));
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "Unknown VOC format %d", int(st->pack));
    return WYN_FAILURE;
  }
  st->start_pack = st->pack;
  st->started = true;
  return vek_apply_header_params(ft, st->channels, st->rate, encoding, unsigned(st->size), 0,
                                 wyn_false);
}

size_t vek_voc_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  vek_voc_state_t *st = state_of(ft);
  size_t done = 0;
  size_t const bytes_per_sample = st->size >= 8 ? size_t(st->size / 8) : 0;
  while (done < n) {
    if (st->pending_next < st->pending_count) {
      buf[done++] = st->pending[st->pending_next++];
      continue;
    }
    if (st->block_remaining <= 0 && vek_voc_next_block(ft)) break;
    if (st->block_remaining <= 0) continue;
    if (st->silent) {
      size_t const k = size_t(std::min<int64_t>(st->block_remaining, int64_t(n - done)));
      std::fill_n(buf + done, k, 0);
      done += k;
      st->block_remaining -= int64_t(k);
      continue;
    }
    if (bytes_per_sample) {
      // A block that ends inside a sample leaves its odd bytes out.
      if (st->block_remaining < int64_t(bytes_per_sample)) {
        if (vek_chunk_skip(ft, uint64_t(st->block_remaining))) {
          short_file(st);
          break;
        }
        st->block_remaining = 0;
        continue;
      }
      size_t const k =
          size_t(std::min<int64_t>(st->block_remaining / int64_t(bytes_per_sample), int64_t(n - done)));
      size_t const got = vek_read_pcm(ft, buf + done, k);
      done += got;
      st->block_remaining -= int64_t(got * bytes_per_sample);
      if (got < k) {
        short_file(st);
        break;
      }
      continue;
    }
    uint8_t byte;
    if (vek_read_u8_buf(ft, &byte, 1) != 1) {
      short_file(st);
      break;
    }
    --st->block_remaining;
    if (!st->codec_ready) {
      // The first byte of the data is a reference sample that starts the codec.
      buf[done++] = wyn_sample_t(uint32_t(byte ^ 0x80u) << 24);
      vek_adpcm_init_codec(&st->adpcm, adpcm_row(st->size), (int(byte) - 128) * 256);
      st->codec_ready = true;
      continue;
    }
    decode_adpcm_byte(st, byte);
  }
  return done;
}

int vek_voc_start_write(wyn_stream_t *ft)
{
  vek_voc_state_t *st = state_of(ft);
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "Output .voc file must be a file, not a pipe");
    return WYN_FAILURE;
  }
  wyn_encoding_info_t const &e = ft->encoding;
  bool const u8 = e.encoding == WYN_ENCODING_UNSIGNED_PCM && e.sample_bits == 8;
  bool const s16 = e.encoding == WYN_ENCODING_SIGNED_PCM && e.sample_bits == 16;
  if (!u8 && !s16) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "VOC writes only unsigned 8-bit or signed 16-bit samples");
    return WYN_FAILURE;
  }
  if (ft->signal.channels < 1 || ft->signal.channels > 2) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "VOC writes only 1 or 2 channels");
    return WYN_FAILURE;
  }
  st->samples_written = 0;
  st->header_written = false;
  if (vek_writebuf(ft, voc_magic, 20) != 20 || vek_write_u16(ft, voc_header_size) ||
      vek_write_u16(ft, 0x010A) || vek_write_u16(ft, 0x1129))
    return WYN_FAILURE;
  return 0;
}

int vek_voc_write_block_header(wyn_stream_t *ft)
{
  vek_voc_state_t *st = state_of(ft);
  double const rate = ft->signal.sample_rate;
  unsigned const channels = ft->signal.channels;
  st->block_header_pos = vek_tell_stream(ft);
  st->header_written = true;
  st->block_bytes = 0;
  if (ft->encoding.sample_bits == 8) {
    if (channels > 1) {
      double const constant = rate > 0 ? 65536 - 256000000 / (rate * 2) : 0;
      if (vek_write_u8(ft, voc_extended) || vek_write_u24(ft, 4) ||
          vek_write_u16(ft, vek_header_round_u32(constant, 65535)) || vek_write_u8(ft, 0) ||
          vek_write_u8(ft, 1))
        return WYN_FAILURE;
    }
    // Code 0 is no rate at all: the slowest rate written is code 1.
    double const code = rate > 0 ? 256 - 1000000 / rate : 0;
    st->length_pos = vek_tell_stream(ft) + 1;
    st->block_overhead = 2;
    if (vek_write_u8(ft, voc_sound) || vek_write_u24(ft, 0) ||
        vek_write_u8(ft, std::max<uint32_t>(vek_header_round_u32(code, 255), 1)) ||
        vek_write_u8(ft, voc_pack_u8))
      return WYN_FAILURE;
    return 0;
  }
  st->length_pos = vek_tell_stream(ft) + 1;
  st->block_overhead = 12;
  if (vek_write_u8(ft, voc_new_format) || vek_write_u24(ft, 0) ||
      vek_write_u32(ft, vek_header_round_u32(rate, UINT32_MAX)) || vek_write_u8(ft, 16) ||
      vek_write_u8(ft, channels) || vek_write_u16(ft, voc_pack_s16) || vek_write_u32(ft, 0))
    return WYN_FAILURE;
  return 0;
}

size_t vek_voc_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  vek_voc_state_t *st = state_of(ft);
  if (!st->header_written && vek_voc_write_block_header(ft)) return 0;
  size_t const bytes_per_sample = ft->encoding.sample_bits / 8;
  size_t const frame = bytes_per_sample * ft->signal.channels;
  size_t done = 0;
  while (done < n) {
    // Past the 24-bit length the data goes on in continuation blocks, each
    // holding whole frames.
    uint64_t const capacity = (voc_block_max - st->block_overhead) / frame * frame;
    if (st->block_bytes >= capacity) {
      uint64_t const end = vek_tell_stream(ft);
      if (write_length(ft, st) || vek_seek_stream(ft, int64_t(end), SEEK_SET) ||
          vek_write_u8(ft, voc_continuation) || vek_write_u24(ft, 0))
        break;
      st->length_pos = end + 1;
      st->block_overhead = 0;
      st->block_bytes = 0;
      continue;
    }
    size_t const k = size_t(std::min<uint64_t>((capacity - st->block_bytes) / bytes_per_sample, n - done));
    size_t const written = vek_write_pcm(ft, buf + done, k);
    done += written;
    st->block_bytes += written * bytes_per_sample;
    if (written < k) break;
  }
  st->samples_written += done;
  return done;
}

int vek_voc_stop_write(wyn_stream_t *ft)
{
  vek_voc_state_t *st = state_of(ft);
  // A file with no samples still needs its sound block, whose length is
  // rewritten below.
  if (!st->header_written && vek_voc_write_block_header(ft)) return WYN_FAILURE;
  if (vek_write_u8(ft, voc_terminator) || write_length(ft, st)) return WYN_FAILURE;
  return 0;
}

constexpr char const *const voc_names[] = {"voc", nullptr};
constexpr uint32_t voc_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, WYN_ENCODING_UNSIGNED_PCM, 8, 0, 0};
constexpr wyn_format_handler_t voc_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Creative Technology Sound Blaster format",
    .names = voc_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER | WYN_FORMAT_MONO | WYN_FORMAT_STEREO,
    .start_read = vek_voc_start_read,
    .read = vek_voc_read,
    .stop_read = nullptr,
    .start_write = vek_voc_start_write,
    .write = vek_voc_write,
    .stop_write = vek_voc_stop_write,
    .seek = nullptr,
    .write_encodings = voc_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_voc_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_voc_format_fn(void) { return &voc_record; }
