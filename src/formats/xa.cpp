// Maxis XA (read only): a 24-byte little-endian header, then blocks of 15
// bytes per channel, each a filter and shift per channel and 14 rows of one
// byte per channel; every row holds two frames of 4-bit codes (upper nibbles
// first) that decode to 16-bit samples through a two-tap predictor.
#define VEK_SOURCE "..\\src\\xa.c"

#include "base/sample_convert.h"
#include "core/wyn_i.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

struct vek_xa_channel_t {
  int previous; // last decoded sample
  int before;   // the one before it
  int weight1;  // 1/256 units, on previous
  int weight2;  // on before
  int shift;    // 8 ... 23
};

struct vek_xa_state_t {
  unsigned char sz_id[4];
  uint32_t out_size;
  uint16_t tag;
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t avg_byte_rate;
  uint16_t align;
  uint16_t bits;
  vek_xa_channel_t *channel_state;
  size_t block_size;
  size_t position;  // next unread byte of the block (a row starts here)
  unsigned char *block;
  size_t bytes_decoded;
  // Inside the row at `position`: which half (0 upper nibbles, 1 lower) and
  // which channel comes next, so that a count ending inside a row loses nothing.
  unsigned half;
  unsigned channel;
  bool ended; // invalid data was met: nothing more is read
};

constexpr size_t xa_block_bytes_per_channel = 15;
constexpr unsigned xa_max_channels = 0xFFFF; // the width of the header field

// (weight of the previous sample, weight of the one before), in 1/256.
constexpr int vek_xa_filters[4][2] = {{0, 0}, {240, 0}, {460, -208}, {392, -220}};

vek_xa_state_t *state_of(wyn_stream_t *ft) { return static_cast<vek_xa_state_t *>(ft->private_data); }

char printable(unsigned char c) { return c < 32 || c == 127 ? '.' : char(c); }

// One 4-bit code through a channel's predictor.
wyn_sample_t decode(vek_xa_channel_t &ch, unsigned code)
{
  int32_t const t = int32_t(uint32_t(code & 15u) << 28) >> ch.shift;
  int s = (ch.weight2 * ch.before + t + ch.weight1 * ch.previous + 128) >> 8;
  s = std::clamp(s, -32768, 32767);
  ch.before = ch.previous;
  ch.previous = s;
  return vek_sample_from_16(int16_t(s));
}

// Reads the next block and sets up each channel's filter: 1 when a block is
// ready, 0 at a clean end, -1 on a partial block, a read error or a bad filter.
int load_block(wyn_stream_t *ft, vek_xa_state_t *st)
{
  size_t const got = vek_readbuf(ft, st->block, st->block_size);
  if (got < st->block_size) {
    if (got == 0 && vek_stream_eof(ft)) return 0;
    if (vek_stream_eof(ft)) {
      vek_warn("Premature EOF on .xa input file");
      vek_set_stream_error(ft, -1, "Premature EOF on .xa input file");
    } else {
      vek_set_stream_error(ft, -1, "read error on input stream");
    }
    return -1;
  }
  for (unsigned c = 0; c < st->channels; ++c) {
    unsigned const b = st->block[c];
    if (b >> 4 >= 4) {
      vek_set_stream_error(ft, -1, "invalid filter number %u in .xa block", b >> 4);
      return -1;
    }
    vek_xa_channel_t &ch = st->channel_state[c];
    ch.weight1 = vek_xa_filters[b >> 4][0];
    ch.weight2 = vek_xa_filters[b >> 4][1];
    ch.shift = int(b & 15) + 8;
  }
  st->position = st->channels;
  st->half = 0;
  st->channel = 0;
  st->bytes_decoded += st->block_size;
  return 1;
}

// A header field the caller may have set already: the caller's nonzero value
// stays, with a report.
template <class Field>
unsigned merge_user(unsigned &stream, Field header, char const *what)
{
  if (stream && stream != header)
    vek_report("User options overriding %s read in .xa header", what);
  else
    stream = header;
  return stream;
}

int vek_xa_start_read(wyn_stream_t *ft)
{
  vek_xa_state_t *st = state_of(ft);
  static unsigned char const ids[3][4] = {{'X', 'A', 0, 0}, {'X', 'A', 'I', 0}, {'X', 'A', 'J', 0}};
  if (vek_readbuf(ft, st->sz_id, 4) != 4 ||
      std::none_of(std::begin(ids), std::end(ids),
                   [&](unsigned char const *id) { return !std::memcmp(id, st->sz_id, 4); })) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "XA: Header not found");
    return WYN_FAILURE;
  }
  if (vek_read_u32(ft, &st->out_size) || vek_read_u16(ft, &st->tag) ||
      vek_read_u16(ft, &st->channels) || vek_read_u32(ft, &st->sample_rate) ||
      vek_read_u32(ft, &st->avg_byte_rate) || vek_read_u16(ft, &st->align) ||
      vek_read_u16(ft, &st->bits))
    return WYN_FAILURE;
  ft->data_offset = 24;

  unsigned char const *id = st->sz_id;
  vek_debug("XA Header:");
  vek_debug(" szID:          %02x %02x %02x %02x  |%c%c%c%c|", id[0], id[1], id[2], id[3],
            printable(id[0]), printable(id[1]), printable(id[2]), printable(id[3]));
  vek_debug(" dwOutSize:     %u", unsigned(st->out_size));
  vek_debug(" wTag:          0x%04x", unsigned(st->tag));
  vek_debug(" wChannels:     %u", unsigned(st->channels));
  vek_debug(" dwSampleRate:  %u", unsigned(st->sample_rate));
  vek_debug(" dwAvgByteRate: %u", unsigned(st->avg_byte_rate));
  vek_debug(" wAlign:        %u", unsigned(st->align));
  vek_debug(" wBits:         %u", unsigned(st->bits));

  ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  unsigned const bits = merge_user(ft->encoding.sample_bits, st->bits, "size");
  unsigned const channels = merge_user(ft->signal.channels, st->channels, "channels");
  if (ft->signal.sample_rate && ft->signal.sample_rate != st->sample_rate)
    vek_report("User options overriding rate read in .xa header");
  else
    ft->signal.sample_rate = st->sample_rate;

  if (bits != 16) {
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "%d-bit sample resolution not supported.",
                         int(bits));
    return WYN_FAILURE;
  }
  // No block fits no channel, and a block's size must be an allocation the
  // header could have asked for.
  if (channels == 0 || channels > xa_max_channels) {
    vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "XA: invalid number of channels %u",
                         channels);
    return WYN_FAILURE;
  }
  st->channels = uint16_t(channels);

  if (st->bits != 16) {
    vek_report("Invalid sample resolution %d bits.  Assuming %d bits.", int(st->bits), 16);
    st->bits = 16;
  }
  if (st->align != 2 * channels) {
    vek_report("Invalid sample alignment value %d.  Assuming %d.", int(st->align),
               int(2 * channels));
    st->align = uint16_t(2 * channels);
  }
  uint32_t const byte_rate = uint32_t(uint64_t(st->align) * st->sample_rate);
  if (st->avg_byte_rate != byte_rate) {
    vek_report("Invalid dwAvgByteRate value %d.  Assuming %d.", int(st->avg_byte_rate),
               int(byte_rate));
    st->avg_byte_rate = byte_rate;
  }

  st->block_size = channels * xa_block_bytes_per_channel;
  st->position = st->block_size;
  st->block = static_cast<unsigned char *>(vek_calloc(st->block_size, 1));
  st->channel_state = static_cast<vek_xa_channel_t *>(vek_calloc(channels, sizeof(vek_xa_channel_t)));
  return 0;
}

size_t vek_xa_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  vek_xa_state_t *st = state_of(ft);
  ft->error_code = 0;
  size_t done = 0;
  unsigned const channels = st->channels;
  while (done < len && !st->ended) {
    if (st->position >= st->block_size) {
      int const r = load_block(ft, st);
      if (r <= 0) {
        st->ended = r < 0;
        break;
      }
      continue;
    }
    unsigned char const *row = st->block + st->position;
    while (done < len && st->half < 2) {
      unsigned const b = row[st->channel];
      buf[done++] = decode(st->channel_state[st->channel], st->half ? b : b >> 4);
      if (++st->channel == channels) {
        st->channel = 0;
        ++st->half;
      }
    }
    if (st->half == 2) {
      st->half = 0;
      st->position += channels;
    }
  }
  return done;
}

int vek_xa_stop_read(wyn_stream_t *ft)
{
  vek_xa_state_t *st = state_of(ft);
  ft->error_code = 0;
  vek_release(st->block);
  vek_release(st->channel_state);
  return 0;
}

constexpr char const *const xa_names[] = {"xa", nullptr};
constexpr wyn_format_handler_t xa_record = {
    .version_code = WYN_VERSION_CODE,
    .description = "16-bit ADPCM audio files used by Maxis games",
    .names = xa_names,
    .flags = WYN_FORMAT_HAS_BYTE_ORDER,
    .start_read = vek_xa_start_read,
    .read = vek_xa_read,
    .stop_read = vek_xa_stop_read,
    .start_write = nullptr,
    .write = nullptr,
    .stop_write = nullptr,
    .seek = nullptr,
    .write_encodings = nullptr,
    .write_rates = nullptr,
    .private_size = sizeof(vek_xa_state_t)
};

} // namespace

extern "C" wyn_format_handler_t const *vek_xa_format_fn(void) { return &xa_record; }
