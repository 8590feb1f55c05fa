// ADPCM sample-stream codec.
#define VEK_SOURCE "..\\src\\adpcms.c"
#include "codecs/adpcm_stream.h"

#include "base/sample_convert.h"
#include "codecs/ima_adpcm.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace {

// The OKI steps are the 12-bit steps 16, 17, 19 ... 1552, which are the IMA
// steps at indexes 8 to 56, scaled to 16 bits.
constexpr std::array<int, 49> oki_steps = [] {
  std::array<int, 49> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = 16 * vek_ima_steps[i + 8];
  return a;
}();

// Each steps array holds one entry more than its row's highest index, and each changes array as
// many entries as the row's sign value. The 2-bit row, for instance, pairs 6 steps with a highest
// index of 5, and 2 changes with a sign bit of 2.
constexpr int creative4_steps[] = {256, 512, 1024, 2048};
constexpr int creative3_steps[] = {256, 512, 1024, 2048, 2560};
constexpr int creative2_steps[] = {256, 512, 1024, 2048, 4096, 8192};
constexpr int creative4_changes[] = {-1, 0, 0, 0, 0, 1, 1, 1};
constexpr int creative3_changes[] = {-1, 0, 0, 1};
constexpr int creative2_changes[] = {-1, 1};

// Appends one byte to the file buffer, writing the buffer out when full.
bool put_byte(wyn_stream_t *ft, vek_adpcm_stream_t *state, uint8_t byte)
{
  // The byte is stored before the fill test, so the buffer must have room on entry. That holds
  // because the buffer has at least one byte and is emptied as soon as it fills.
  state->file_buf[state->file_count++] = byte;
  if (state->file_count < state->file_size) return true;
  size_t const n = state->file_count;
  // The count is cleared before the write, so a failed write loses these bytes but still leaves
  // room for the next one.
  state->file_count = 0;
  return vek_writebuf(ft, state->file_buf, n) == n;
}

} // namespace

extern "C" {

// The rows stand in the order of the VEK_ADPCM_ROW_ values, which index them. The masks round
// differences down to multiples of 1, 16 and 256.
vek_adpcm_setup_t const vek_adpcm_setup_table[VEK_ADPCM_ROWS] = {
    {VEK_IMA_MAX_INDEX, 8, 2, vek_ima_steps, vek_ima_index_changes, 0xFFFFFFFFu},
    {48, 8, 2, oki_steps.data(), vek_ima_index_changes, 0xFFFFFFF0u},
    {3, 8, 0, creative4_steps, creative4_changes, 0xFFFFFF00u},
    {4, 4, 0, creative3_steps, creative3_changes, 0xFFFFFF00u},
    {5, 2, 0, creative2_steps, creative2_changes, 0xFFFFFF00u},
};

void vek_adpcm_init_codec(vek_adpcm_codec_t *codec, int row, int start)
{
  if (row < 0 || row >= VEK_ADPCM_ROWS) row = VEK_ADPCM_ROW_IMA;
  codec->setup = vek_adpcm_setup_table[row];
  codec->last_output = start;
  codec->step_index = 0;
  codec->errors = 0;
}

int vek_adpcm_decode_code(unsigned code, vek_adpcm_codec_t *codec)
{
  vek_adpcm_setup_t const &row = codec->setup;
  int const s = row.steps[codec->step_index];
  unsigned const g = unsigned(row.sign);
  unsigned const m = code & (g - 1);
  // The difference is (2m + 1) half-units of the step, then masked. OKI step 272 with code 1 gives
  // 272 * 3 >> 3 = 102, which the mask lowers to 96.
  int const d = int(row.mask & (uint32_t(s * int(2 * m + 1)) >> (row.shift + 1)));
  int v = (code & g) ? codec->last_output - d : codec->last_output + d;
  if (v < -32768 || v > 32767) {
    // The grace is the unsigned part of a code 0 difference. At OKI step 256 it is 32, so values
    // up to 32799 are clamped without counting as errors.
    int const grace = int(row.mask & (uint32_t(s) >> (row.shift + 1)));
    if (v < -32768 - grace || v > 32767 + grace) {
      vek_debug_trace("code=%i step=%i grace=%i s=%i", int(code & (2 * g - 1)), s, grace, v);
      ++codec->errors;
    }
    v = std::clamp(v, -32768, 32767);
  }
  // The index moves only after the step was used, so a code affects the step of the next one. The
  // clamp keeps it inside the steps table.
  codec->step_index = std::clamp(codec->step_index + row.changes[m], 0, row.max_step_index);
  codec->last_output = v;
  return v;
}

void vek_adpcm_reset(vek_adpcm_stream_t *state, wyn_encoding_t encoding)
{
  state->pending_byte = 0;
  state->pending = 0;
  // Bytes still buffered are dropped, not written; the buffer itself and its size are kept for
  // further use.
  state->file_count = 0;
  vek_adpcm_init_codec(&state->codec,
                       encoding == WYN_ENCODING_OKI_ADPCM ? VEK_ADPCM_ROW_OKI : VEK_ADPCM_ROW_IMA,
                       0);
}

int vek_adpcm_start(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_encoding_t encoding)
{
  size_t const size = std::max<size_t>(wyn_get_globals()->buffer_size, 1);
  // The old pointer is passed on, so file_buf must hold a defined value before the first start.
  state->file_buf = static_cast<uint8_t *>(vek_realloc(state->file_buf, size));
  state->file_size = size;
  ft->signal.channels = 1;
  vek_adpcm_reset(state, encoding);
  return vek_apply_raw_defaults(ft, wyn_true, wyn_false, wyn_true, encoding, 4);
}

int vek_adpcm_ima_start(wyn_stream_t *ft, vek_adpcm_stream_t *state)
{
  return vek_adpcm_start(ft, state, WYN_ENCODING_IMA_ADPCM);
}

size_t vek_adpcm_read(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_sample_t *buf, size_t len)
{
  // Decoded values are clamped to 16 bits.
  auto decode = [state](unsigned code) {
    return vek_sample_from_16(int16_t(vek_adpcm_decode_code(code, &state->codec)));
  };
  size_t done = 0;
  // A second code left by an earlier odd-length read comes first. Testing len keeps it pending
  // when nothing is asked for.
  if (len && state->pending) {
    state->pending = 0;
    buf[done++] = decode(state->pending_byte);
  }
  while (done < len) {
    uint8_t byte;
    if (vek_read_u8_buf(ft, &byte, 1) != 1) break;
    buf[done++] = decode(unsigned(byte) >> 4);
    // An odd request ends in the middle of a byte. Reading 3 samples uses one whole byte and the
    // high nibble of the next, whose low nibble waits here.
    if (done == len) {
      state->pending_byte = byte;
      state->pending = 1;
      break;
    }
    // The whole byte may be passed, as the decoder masks off all but the low four bits.
    buf[done++] = decode(byte);
  }
  return done;
}

size_t vek_adpcm_write(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_sample_t const *buf,
                       size_t len)
{
  vek_adpcm_codec_t *codec = &state->codec;
  int const g = codec->setup.sign;
  for (size_t i = 0; i < len; ++i) {
    int const x = vek_sample_to_16(buf[i], ft->clip_count);
    int diff = x - codec->last_output;
    int code = 0;
    if (diff < 0) {
      code = g;
      diff = -diff;
    }
    int const s = codec->setup.steps[codec->step_index];
    // The quotient is capped so that it cannot run into the sign bit. With step 256, a difference
    // of 300 gives 1200 / 256 = 4, which decodes to 288; -300 gives code 12.
    code += std::min(g - 1, (diff << codec->setup.shift) / s);
    // Running the decoder on the chosen code keeps last_output and the step equal to what a reader
    // will have, so quantising errors do not pile up.
    vek_adpcm_decode_code(unsigned(code), codec);
    if (!state->pending) {
      state->pending_byte = uint8_t(code << 4);
      state->pending = 1;
    } else {
      state->pending = 0;
      if (!put_byte(ft, state, uint8_t(state->pending_byte | code))) return 0;
    }
  }
  return len;
}

int vek_adpcm_flush(wyn_stream_t *ft, vek_adpcm_stream_t *state)
{
  // put_byte never leaves the buffer full, so the pending code has room.
  if (state->pending) state->file_buf[state->file_count++] = state->pending_byte;
  size_t const n = state->file_count;
  // The state is emptied before the write, so even a failed flush leaves nothing to be written
  // twice.
  state->file_count = 0;
  state->pending = 0;
  return n && vek_writebuf(ft, state->file_buf, n) != n ? -1 : 0;
}

int vek_adpcm_seek(wyn_stream_t *ft, vek_adpcm_stream_t *state, wyn_encoding_t encoding,
                   uint64_t offset)
{
  if (ft->data_offset > uint64_t(INT64_MAX)) return WYN_FAILURE;
  if (int const r = vek_seek_stream(ft, int64_t(ft->data_offset), SEEK_SET)) return r;
  // The codec must restart together with the file position, since decoding runs again from the
  // first code.
  vek_adpcm_reset(state, encoding);
  wyn_sample_t scratch[1024];
  while (offset) {
    // The samples are decoded in pieces and thrown away: an offset of 2500 takes 1024, 1024 and
    // 452.
    size_t const want = size_t(std::min<uint64_t>(offset, std::size(scratch)));
    size_t const got = vek_adpcm_read(ft, state, scratch, want);
    offset -= got;
    if (got < want) {
      vek_set_stream_error(ft, -1, "offset past EOF");
      return -1;
    }
  }
  return 0;
}

int vek_adpcm_stop_read(wyn_stream_t *ft, vek_adpcm_stream_t *state)
{
  if (state->codec.errors) vek_warn("%s: ADPCM state errors: %u", ft->path, state->codec.errors);
  // Starting allocates the buffer for readers too, so it is released here although reading never
  // fills it.
  vek_release(state->file_buf);
  return 0;
}

int vek_adpcm_stop_write(wyn_stream_t *ft, vek_adpcm_stream_t *state)
{
  // The flush writes from file_buf and so must precede its release; its result is kept so that the
  // buffer is released on failure too.
  int const result = vek_adpcm_flush(ft, state);
  vek_release(state->file_buf);
  return result;
}

} // extern "C"
