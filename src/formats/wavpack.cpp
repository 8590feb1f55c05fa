// wv: WavPack files through the linked WavPack library, which reads and
// writes through a table of callbacks on the stream's own file.
#define VEK_SOURCE "..\\src\\wavpack.c"

#include "base/sample_convert.h"
#include "core/wyn_i.h"
#include "formats/header_fields.h"
#include "formats/split_frame.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Reads and writes WavPack audio by handing the library a table of callbacks whose id is the
// stream itself, so the codec's file traffic runs through the stream's own functions. Reading
// opens the codec, fills in the signal and encoding, then unpacks whole frames and widens them to
// full-scale 32-bit samples; writing narrows samples and lets the codec push finished blocks back
// through the write callback. The private state carries the codec between calls, and a null codec
// marks a start that failed. After the last flush, the first block is patched if the announced
// length was wrong, which must happen before the codec closes.
struct vek_wavpack_state_t {
  WavpackContext *codec;
  size_t first_block_size; // writing: bytes of the first block handed out, 0 until then
  vek_split_frame_t split;  // reading: a frame handed out over several reads
};

vek_wavpack_state_t *state(wyn_stream_t *ft) { return static_cast<vek_wavpack_state_t *>(ft->private_data); }

// ---------------------------------------------------------------- stream-reader table

int32_t wv_read_bytes(void *id, void *data, int32_t n)
{
  if (n <= 0) return 0;
  return int32_t(vek_read_u8_buf(static_cast<wyn_stream_t *>(id), static_cast<uint8_t *>(data), size_t(n)));
}

uint32_t wv_get_pos(void *id) { return uint32_t(vek_tell_stream(static_cast<wyn_stream_t *>(id))); }

// Both seek callbacks pass the stream's result straight on: zero means success to WavPack as well.
int wv_set_pos_abs(void *id, uint32_t pos) { return vek_seek_stream(static_cast<wyn_stream_t *>(id), pos, SEEK_SET); }

int wv_set_pos_rel(void *id, int32_t delta, int mode)
{
  return vek_seek_stream(static_cast<wyn_stream_t *>(id), delta, mode);
}

int wv_push_back_byte(void *id, int c)
{
  auto *ft = static_cast<wyn_stream_t *>(id);
  // The pushed-back byte goes into the C file buffer, so the next read through the stream's file
  // gets it again.
  int const r = ungetc(c, ft->file);
  // Unseekable streams count their own position.
  if (r != EOF && ft->byte_position) --ft->byte_position;
  return r;
}

uint32_t wv_get_length(void *id) { return uint32_t(vek_filelength(static_cast<wyn_stream_t *>(id))); }

int wv_can_seek(void *id) { return static_cast<wyn_stream_t *>(id)->is_seekable; }

int32_t wv_write_bytes(void *id, void *data, int32_t n)
{
  auto *ft = static_cast<wyn_stream_t *>(id);
  if (n <= 0) return 0;
  vek_wavpack_state_t *p = state(ft);
  // Only the first block's size is kept, because that block alone is read back and rewritten by
  // patch_first_block.
  if (p->first_block_size == 0) p->first_block_size = size_t(n);
  return int32_t(vek_write_u8_buf(ft, static_cast<uint8_t *>(data), size_t(n)));
}

// As a block output, WavPack wants nonzero for success.
int wv_block_output(void *id, void *data, int32_t n) { return wv_write_bytes(id, data, n) == n; }

// The entries are positional and must keep the member order of WavpackStreamReader.
WavpackStreamReader reader = {wv_read_bytes, wv_get_pos,    wv_set_pos_abs, wv_set_pos_rel,
                              wv_push_back_byte, wv_get_length, wv_can_seek,    wv_write_bytes};

// ---------------------------------------------------------------- reading

int wavpack_start_read(wyn_stream_t *ft)
{
  vek_wavpack_state_t *p = state(ft);
  char error[80] = "";
  // The stream is passed as the id that each callback casts back. The null argument means that no
  // correction file is opened, and OPEN_NORMALIZE makes float data arrive with full scale 1.0.
  p->codec = WavpackOpenFileInputEx(&reader, ft, nullptr, error, OPEN_NORMALIZE, 0);
  if (!p->codec) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "%s", error);
    return WYN_FAILURE;
  }
  // Whole bytes times 8, so after the check below only 8, 16, 24 or 32 remain, the sizes that
  // read_frames tells apart.
  unsigned const bits = unsigned(WavpackGetBytesPerSample(p->codec)) * 8;
  unsigned const channels = unsigned(WavpackGetNumChannels(p->codec));
  if (channels == 0 || bits == 0 || bits > 32) {
    WavpackCloseFile(p->codec);
    // Cleared so that wavpack_stop_read cannot close the same codec twice.
    p->codec = nullptr;
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "WavPack stream has %u channels of %u bits",
                         channels, bits);
    return WYN_FAILURE;
  }
  ft->encoding.sample_bits = bits;
  ft->signal.channels = channels;
  double const rate = WavpackGetSampleRate(p->codec);
  // A rate that was already set and differs from the file's stays in force; the file's rate is
  // then dropped with a warning.
  if (rate != 0 && ft->signal.sample_rate != 0 && ft->signal.sample_rate != rate)
    vek_warn("`%s': overriding sample rate", ft->path);
  else
    ft->signal.sample_rate = rate;
  uint32_t const frames = WavpackGetNumSamples(p->codec);
  // WavPack's all-ones count means that the file does not say.
  ft->signal.total_samples = frames == UINT32_MAX ? WYN_LENGTH_UNKNOWN : uint64_t(frames) * channels;
  // read_frames looks at this encoding to tell 32-bit floats from 32-bit integers, which arrive in
  // the same int32 slots.
  ft->encoding.encoding =
      (WavpackGetMode(p->codec) & MODE_FLOAT) ? WYN_ENCODING_WAVPACK_FLOAT : WYN_ENCODING_WAVPACK;
  return 0;
}


size_t read_frames(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_wavpack_state_t *p = state(ft);
  size_t const chans = ft->signal.channels;
  // WavPack counts in frames, while len counts single samples: 7 samples of stereo ask for 3
  // frames. A request shorter than one frame gives 0 here, which is why wavpack_read puts the
  // split-frame helper in front.
  uint32_t const want = uint32_t(std::min<size_t>(len / chans, UINT32_MAX));
  if (want == 0) return 0;
  size_t const n = size_t(WavpackUnpackSamples(p->codec, buf, want)) * chans;
  bool const is_float = ft->encoding.encoding == WYN_ENCODING_WAVPACK_FLOAT;
  // The codec delivers right-aligned integers, converted in place to the top of the 32-bit range.
  // Shifting the unsigned copy keeps negative values well defined: an 8-bit -1 becomes 0xFF000000.
  // Integers of 32 bits already fill the range and pass unchanged.
  for (size_t i = 0; i < n; ++i) {
    uint32_t const u = uint32_t(buf[i]);
    switch (ft->encoding.sample_bits) {
    case 8: buf[i] = wyn_sample_t(u << 24); break;
    case 16: buf[i] = vek_sample_from_16(int16_t(buf[i])); break;
    case 24: buf[i] = wyn_sample_t(u << 8); break;
    default:
      if (is_float) {
        float v;
        std::memcpy(&v, &u, sizeof v);
        buf[i] = vek_float_to_sample(v, ft->clip_count);
      }
    }
  }
  return n;
}

size_t wavpack_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  // The helper keeps the rest of a frame in the state, so a caller may ask for a length that is
  // not a multiple of the channel count.
  return vek_split_frame_read(&state(ft)->split, ft->signal.channels, buf, len,
                              [ft](wyn_sample_t *b, size_t n) { return read_frames(ft, b, n); });
}

int wavpack_seek(wyn_stream_t *ft, uint64_t offset)
{
  // Samples left over from a split frame belong to the old position and must not come out after
  // the seek.
  vek_split_frame_clear(&state(ft)->split);
  // Offsets count samples over all channels, so 88200 in stereo is frame 44100. A frame number
  // beyond 32 bits is refused, since the cast would wrap to a wrong place.
  uint64_t const frame = offset / ft->signal.channels;
  if (frame > UINT32_MAX) return WYN_FAILURE;
  return WavpackSeekSample(state(ft)->codec, uint32_t(frame)) ? 0 : WYN_FAILURE;
}

int wavpack_stop_read(wyn_stream_t *ft)
{
  vek_wavpack_state_t *p = state(ft);
  if (p->codec) WavpackCloseFile(p->codec);
  p->codec = nullptr;
  vek_split_frame_free(&p->split);
  return 0;
}

// ---------------------------------------------------------------- writing

int wavpack_start_write(wyn_stream_t *ft)
{
  vek_wavpack_state_t *p = state(ft);
  unsigned const chans = ft->signal.channels;
  p->codec = WavpackOpenFileOutput(wv_block_output, ft, nullptr);
  WavpackConfig config;
  std::memset(&config, 0, sizeof config);
  config.bits_per_sample = int(ft->encoding.sample_bits);
  config.bytes_per_sample = int(ft->encoding.sample_bits / 8);
  // One bit per speaker: mono is front centre (4), stereo is front left and right (3), and more
  // channels take the lowest bits, so 6 channels give 63. The shift is done in 64 bits because 32
  // channels would overflow a 32-bit one.
  config.channel_mask = chans == 1   ? 4
                        : chans == 2 ? 3
                                     : int(uint32_t((uint64_t(1) << std::min(chans, 32u)) - 1));
  config.num_channels = int(chans);
  config.flags = CONFIG_VERY_HIGH_FLAG;
  config.sample_rate = int32_t(vek_header_round_u32(ft->signal.sample_rate, INT32_MAX));
  // Float data is handed over as floats of full scale 1.0.
  if (ft->encoding.encoding == WYN_ENCODING_WAVPACK_FLOAT) config.float_norm_exp = 127;
  // The length announced is in frames. Zero, unknown or more than 32 bits can hold becomes -1,
  // WavPack's mark for an unknown length, and patch_first_block may fill in the true count at the
  // close.
  uint64_t const frames = chans ? ft->signal.total_samples / chans : 0;
  uint32_t const announced = frames && frames < (uint64_t(1) << 32) &&
                                     ft->signal.total_samples != WYN_LENGTH_UNKNOWN
                                 ? uint32_t(frames)
                                 : uint32_t(-1);
  if (!p->codec || !WavpackSetConfiguration(p->codec, &config, announced)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "%s",
                         p->codec ? WavpackGetErrorMessage(p->codec) : "out of memory");
    // The error text belongs to the codec, so it is copied into the stream's error before the
    // close.
    if (p->codec) WavpackCloseFile(p->codec);
    p->codec = nullptr;
    return WYN_FAILURE;
  }
  // Packing buffers are set up from the configuration, so this has to follow
  // WavpackSetConfiguration and precede the first WavpackPackSamples.
  WavpackPackInit(p->codec);
  return 0;
}

size_t wavpack_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  vek_wavpack_state_t *p = state(ft);
  size_t const chans = ft->signal.channels;
  // Only whole frames are taken, and the return value says so: 7 stereo samples give 3 frames and
  // a result of 6.
  size_t const frames = len / chans;
  if (frames == 0) return 0;
  vek_vector<int32_t> out(frames * chans);
  bool const is_float = ft->encoding.encoding == WYN_ENCODING_WAVPACK_FLOAT;
  for (size_t i = 0; i < out.size(); ++i) {
    wyn_sample_t const s = buf[i];
    switch (ft->encoding.sample_bits) {
    case 8:
      // From this value on, adding the rounding half would pass the 32-bit maximum: 0x7F800000 +
      // 0x800000 is 0x80000000. Such samples are set to 127 and counted as clipped.
      if (s >= 0x7F800000) {
        out[i] = 127;
        ++ft->clip_count;
      } else {
        // Rounds to nearest: 0x01800000 becomes 0x02000000 and then 2.
        out[i] = (s + 0x800000) >> 24;
      }
      break;
    case 16:
      out[i] = vek_sample_to_16(s, ft->clip_count);
      break;
    case 24:
      // The same limit for 24 bits, where the rounding half is 128: 0x7FFFFF80 + 128 would
      // overflow.
      if (s >= 0x7FFFFF80) {
        out[i] = 0x7FFFFF;
        ++ft->clip_count;
      } else {
        out[i] = (s + 128) >> 8;
      }
      break;
    default:
      if (is_float) {
        float const v = float(vek_sample_to_double(s));
        // WavPack takes float data as raw bit patterns in the int32 array, so the bits are copied,
        // not the value converted.
        std::memcpy(&out[i], &v, sizeof v);
      } else {
        out[i] = s;
      }
    }
  }
  if (frames > UINT32_MAX || !WavpackPackSamples(p->codec, out.data(), uint32_t(frames))) {
    vek_set_stream_error(ft, WYN_FAILURE, "%s", WavpackGetErrorMessage(p->codec));
    return 0;
  }
  return frames * chans;
}

// Puts the true count into the first block, when WavPack was told another:
// 0, or -1 when the block could not be written back.
int patch_first_block(wyn_stream_t *ft, vek_wavpack_state_t *p)
{
  // The block can only be read back on a seekable stream, and 4 bytes are the least that the
  // identifier check below compares.
  if (!ft->is_seekable || p->first_block_size < 4) return 0;
  // Nothing to mend when the announced length equals the frames actually packed.
  if (WavpackGetNumSamples(p->codec) == WavpackGetSampleIndex(p->codec)) return 0;
  vek_vector<uint8_t> block(p->first_block_size);
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0) return 0;
  if (vek_readbuf(ft, block.data(), block.size()) != block.size()) return 0;
  if (std::memcmp(block.data(), "wvpk", 4) != 0) return 0;
  // Changes the count only in the copy in memory; the seek back to 0 is needed because reading the
  // block moved the position past it.
  WavpackUpdateNumSamples(p->codec, block.data());
  if (vek_seek_stream(ft, 0, SEEK_SET) != 0 || vek_writebuf(ft, block.data(), block.size()) != block.size()) {
    vek_set_stream_error(ft, WYN_FAILURE, "can't rewrite the first block with the sample count");
    return WYN_FAILURE;
  }
  return 0;
}

int wavpack_stop_write(wyn_stream_t *ft)
{
  vek_wavpack_state_t *p = state(ft);
  // The codec is null when wavpack_start_write failed, and there is nothing to flush.
  if (!p->codec) return WYN_FAILURE;
  int result = 0;
  WavpackFlushSamples(p->codec);
  if (!WavpackFlushSamples(p->codec)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_ARGUMENT, "%s", WavpackGetErrorMessage(p->codec));
    result = WYN_FAILURE;
  } else {
    // By now the blocks are out and the codec's sample index is final, so the comparison with the
    // announced length holds.
    result = patch_first_block(ft, p);
  }
  WavpackCloseFile(p->codec);
  p->codec = nullptr;
  return result;
}

constexpr char const *const wv_names[] = {"wv", nullptr};
// Each encoding is followed by its sample sizes and a 0; a further 0 ends the list.
constexpr uint32_t wv_encodings[] = {WYN_ENCODING_WAVPACK, 8, 16, 24, 32, 0,
    WYN_ENCODING_WAVPACK_FLOAT, 32, 0, 0};
// The zero flags fit wavpack_stop_write, which corrects the length itself. The private state must
// start zeroed, because first_block_size is tested before this code sets it.
constexpr wyn_format_handler_t wv_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "Lossless, lossy, and hybrid audio compression",
    .names = wv_names,
    .flags = 0,
    .start_read = wavpack_start_read,
    .read = wavpack_read,
    .stop_read = wavpack_stop_read,
    .start_write = wavpack_start_write,
    .write = wavpack_write,
    .stop_write = wavpack_stop_write,
    .seek = wavpack_seek,
    .write_encodings = wv_encodings,
    .write_rates = nullptr,
    .private_size = sizeof(vek_wavpack_state_t)
};

} // namespace

extern "C" {

wyn_format_handler_t const *vek_wv_format_fn(void) { return &wv_record; }

} // extern "C"
