// TX-16W sampler files: a 32-byte header ("LM8953", rate code, attack and
// repeat lengths) before 12-bit mono samples packed two to three bytes. The
// sampler holds at most 0x3FF80 samples; the lengths are filled in at the close.
#define VEK_SOURCE "..\\src\\tx16w.c"

#include "core/wyn_i.h"

#include <cstdint>
#include <cstring>

namespace {

// Both directions share these fields, with the meanings given beside them. In writing,
// samples_written leaves out a pending sample until its pair is on the stream.
struct vek_txw_state_t {
  uint64_t samples_written; // reading: bytes of sample data left
  uint64_t bytes_written;   // header included
  int32_t pending_sample;   // writing: 12-bit pattern waiting for its partner;
                            // reading: the second sample of a pair not yet delivered
  int32_t has_pending;
};

// half_max is half of max_samples: 131008 of 262016. It fits the 17 bits that a length has in the
// header, which the full maximum does not.
constexpr uint64_t header_bytes = 32, max_samples = 0x3FF80, half_max = 0x1FFC0;
constexpr char txw_id[] = "LM8953";

// Rate marks of the lengths' third bytes, by rate code 1, 2, 3.
constexpr unsigned attack_marks[4] = {0, 0x06, 0x10, 0xF6};
// Entry 0 is unused. The marks are even because bit 0 of the third byte carries bit 16 of the
// length.
constexpr unsigned repeat_marks[4] = {0, 0x52, 0x00, 0x52};

// Gives about 33333, 50000 and 16667 Hz for codes 1, 2 and 3; callers pass no other code.
double rate_of_code(unsigned code) { return code == 1 ? 100000.0 / 3 : code == 2 ? 50000 : 100000.0 / 6; }

// The top 12 bits of a sample as an unsigned pattern.
unsigned top12(wyn_sample_t s) { return uint32_t(s) >> 20; }

// The middle byte holds the low four bits of both samples: 0xABC and 0x123 become AB C3 12.
int write_pair(wyn_stream_t *ft, unsigned first, unsigned second)
{
  unsigned char const b[3] = {static_cast<unsigned char>(first >> 4),
                              static_cast<unsigned char>((first & 0xF) << 4 | (second & 0xF)),
                              static_cast<unsigned char>(second >> 4)};
  return vek_writebuf(ft, b, 3) == 3 ? 0 : WYN_FAILURE;
}

} // namespace

extern "C" {

int vek_txw_start_read(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_txw_state_t *>(ft->private_data);
  // The size is found by reading to the end and going back, which a pipe cannot do.
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "txw input file must be a file, not a pipe");
    return WYN_FAILURE;
  }
  uint64_t size = 0;
  unsigned char scratch[4096];
  for (size_t got; (got = vek_readbuf(ft, scratch, sizeof scratch)) > 0;) size += got;
  if (vek_seek_stream(ft, 0, SEEK_SET)) return WYN_FAILURE;
  // Holds bytes here, not samples; a file no longer than its header gives 0 instead of wrapping
  // round.
  st->samples_written = size > header_bytes ? size - header_bytes : 0;

  // Six bytes are read into seven zeroed ones, so strcmp finds a terminator.
  char id[7] = {};
  uint8_t format, code, attack[3], repeat[3], zero[2];
  if (vek_read_bytes_exact(ft, id, 6) || vek_skip_bytes(ft, 16) || vek_read_u8(ft, &format) ||
      vek_read_u8(ft, &code) || vek_read_bytes_exact(ft, attack, 3) ||
      vek_read_bytes_exact(ft, repeat, 3) || vek_read_bytes_exact(ft, zero, 2))
    return WYN_FAILURE;
  vek_debug("Found header filetype %s", id);
  if (strcmp(id, txw_id)) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER,
                         "Invalid filetype ID in input file header, != LM8953");
    return WYN_FAILURE;
  }
  double rate;
  if (code >= 1 && code <= 3) {
    rate = rate_of_code(code);
  } else {
    // Older files leave the code out; the rate marks still tell.
    unsigned const a = attack[2] & 0xFE, r = repeat[2] & 0xFE;
    if (a == 0x06 && r == 0x52) rate = rate_of_code(1);
    else if (a == 0x10 && r == 0x00) rate = rate_of_code(2);
    else if (a == 0xF6 && r == 0x52) rate = rate_of_code(3);
    else {
      vek_debug("Invalid sample rate identifier found %d", int(code));
      rate = rate_of_code(1);
    }
  }
  vek_debug("Sample rate = %g", rate);
  return vek_apply_header_params(ft, 1, rate, WYN_ENCODING_SIGNED_PCM, 12, 0, wyn_false);
}

size_t vek_txw_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  auto *st = static_cast<vek_txw_state_t *>(ft->private_data);
  size_t done = 0;
  // An odd request splits a pair: its second sample opens the next read.
  if (n > 0 && st->has_pending) {
    buf[done++] = st->pending_sample;
    st->has_pending = 0;
  }
  // One or two bytes left at the end make no pair and are not read.
  while (done < n && st->samples_written >= 3) {
    unsigned char b[3];
    if (vek_readbuf(ft, b, 3) != 3) break;
    st->samples_written -= 3;
    // Moves the 12 bits to the top of the sample, so that bit 11 becomes the sign: AB C3 12 gives
    // 0xABC00000 and 0x12300000.
    buf[done++] = wyn_sample_t(uint32_t(b[0] << 4 | b[1] >> 4) << 20);
    wyn_sample_t const second = wyn_sample_t(uint32_t(b[2] << 4 | (b[1] & 0xF)) << 20);
    if (done < n) {
      buf[done++] = second;
    } else {
      st->pending_sample = second;
      st->has_pending = 1;
    }
  }
  return done;
}

int vek_txw_start_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_txw_state_t *>(ft->private_data);
  vek_debug("tx16w selected output");
  // The close has to go back and fill in the header, for which 32 zero bytes hold the place until
  // then.
  if (!ft->is_seekable) {
    vek_set_stream_error(ft, WYN_FAILURE, "Output .txw file must be a file, not a pipe");
    return WYN_FAILURE;
  }
  if (vek_write_zero_bytes(ft, header_bytes)) return WYN_FAILURE;
  st->bytes_written = header_bytes;
  return 0;
}

// Packs samples in pairs and holds an odd last one for the next call: of 3 samples, two are
// written and the third waits. Returns how many were taken, fewer than n at the sampler's limit or
// when a write fails.
size_t vek_txw_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  auto *st = static_cast<vek_txw_state_t *>(ft->private_data);
  // A waiting sample takes a place too, or the close would write past the limit.
  uint64_t const used = st->samples_written + (st->has_pending ? 1 : 0);
  uint64_t const room = used < max_samples ? max_samples - used : 0;
  size_t const m = n < room ? n : size_t(room);
  size_t i = 0;
  while (i < m) {
    size_t const before = i;
    unsigned first;
    if (st->has_pending) {
      first = unsigned(st->pending_sample);
      st->has_pending = 0;
    } else {
      first = top12(buf[i++]);
    }
    if (i < m) {
      // On failure neither sample of the pair is counted. One from buf is left to the caller
      // through the return value, but one held over was counted by an earlier call and must go
      // back to pending.
      if (write_pair(ft, first, top12(buf[i]))) {
        if (before == i) { // the pending sample stays pending
          st->pending_sample = int32_t(first);
          st->has_pending = 1;
        }
        return before;
      }
      ++i;
      st->samples_written += 2;
      st->bytes_written += 3;
    } else {
      st->pending_sample = int32_t(first);
      st->has_pending = 1;
    }
  }
  return i;
}

int vek_txw_stop_write(wyn_stream_t *ft)
{
  auto *st = static_cast<vek_txw_state_t *>(ft->private_data);
  // An odd last sample gets a zero partner, counted as a sample too. The maximum is even, so this
  // cannot exceed it.
  if (st->has_pending) {
    if (write_pair(ft, unsigned(st->pending_sample), 0)) return WYN_FAILURE;
    st->has_pending = 0;
    st->samples_written += 2;
    st->bytes_written += 3;
  }
  vek_debug("tx16w:output finished");

  uint64_t const w = st->samples_written;
  uint64_t attack, repeat;
  if (w >= max_samples) {
    vek_warn("Sound too large for TX16W. Truncating, Loop Off");
    attack = repeat = half_max;
  } else if (w >= half_max) {
    attack = half_max;
    repeat = w - half_max;
    // A repeat part under 64 samples borrows 64 from the attack. For half_max + 10 samples, repeat
    // goes from 10 to 74 and attack to 0x1FF80, which is half_max - 64, so the sum is unchanged.
    if (repeat < 64) {
      repeat += 64;
      attack = 0x1FF80;
    }
  } else if (w >= 128) {
    attack = w - 64;
    repeat = 64;
  } else {
    // Short sounds get zero bytes, so that the 64 samples of attack and 64 of repeat exist in the
    // file.
    for (uint64_t k = w; k < 128; ++k) {
      if (vek_write_zero_bytes(ft, 3)) return WYN_FAILURE;
      st->bytes_written += 3;
    }
    attack = repeat = 64;
  }
  // Fills up to a multiple of 256, header included: 1000 bytes need 24 more. The outer remainder
  // turns 256 into 0 when the size already fits.
  uint64_t const pad = (256 - st->bytes_written % 256) % 256;
  if (vek_write_zero_bytes(ft, size_t(pad))) return WYN_FAILURE;
  st->bytes_written += pad;

  double const rate = ft->signal.sample_rate;
  // Picks a code by range: 22050 gives 3, 32000 gives 1 and 44100 gives 2.
  unsigned const code = rate < 24000 ? 3 : rate < 41000 ? 1 : 2;
  unsigned char h[header_bytes] = {'L', 'M', '8', '9', '5', '3'};
  unsigned char const envelope[6] = {0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
  memcpy(h + 16, envelope, 6);
  h[22] = 0xC9;
  h[23] = static_cast<unsigned char>(code);
  // Stores the length low byte first, with its bit 16 added to the mark: 0x1FFC0 with mark 0x06
  // becomes C0 FF 07.
  auto put_length = [&](unsigned char *p, uint64_t len, unsigned mark) {
    p[0] = static_cast<unsigned char>(len);
    p[1] = static_cast<unsigned char>(len >> 8);
    p[2] = static_cast<unsigned char>(((len >> 16) & 1) + mark);
  };
  put_length(h + 24, attack, attack_marks[code]);
  put_length(h + 27, repeat, repeat_marks[code]);
  // Comes after the padding, since writing continues from the start of the file and replaces the
  // 32 zero bytes.
  vek_rewind_stream(ft);
  return vek_writebuf(ft, h, sizeof h) == sizeof h ? 0 : WYN_FAILURE;
}

wyn_format_handler_t const *vek_txw_format_fn(void)
{
  static char const *const names[] = {"txw", nullptr};
  static uint32_t const encodings[] = {WYN_ENCODING_SIGNED_PCM, 12, 0, 0};
  // The rates behind codes 3, 1 and 2, ended by a 0.
  static double const rates[] = {100000.0 / 6, 100000.0 / 3, 50000, 0};
  static wyn_format_handler_t const handler = {
      WYN_VERSION_CODE,
      "Yamaha TX-16W sampler",
      names,
      WYN_FORMAT_MONO,
      vek_txw_start_read,
      vek_txw_read,
      nullptr,
      vek_txw_start_write,
      vek_txw_write,
      vek_txw_stop_write,
      nullptr,
      encodings,
      rates,
      sizeof(vek_txw_state_t)};
  return &handler;
}

} // extern "C"
