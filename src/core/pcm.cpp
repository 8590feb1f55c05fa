// The raw PCM engine: conversion between the file's samples in twelve
// (size, encoding) layouts and full-scale 32-bit samples, with rounding,
// clipping and clip counting, the G.711 laws, sample seeking and the
// defaults of headerless types.
#include "core/pcm.h"

#include "base/sample_convert.h"
#include "core/stream_io.h"

#include <array>
#include <cmath>
#include <cstdint>

// Moves samples between a stream and 32-bit buffers, converting on the way. vek_read_pcm and
// vek_write_pcm ask find_converter for the pair of functions that suits the stream's sample size
// and encoding; each pair is instantiated from one layout struct and works through the buffer in
// stack-sized chunks. The G.711 laws are plain table lookups, with the tables computed at compile
// time. Apart from those constant tables, all state is in the stream record: its encoding, error
// and clip count.
#define VEK_SOURCE "..\\src\\raw.c"

// ------------------------------------------------------------------ G.711 tables

namespace {

// Mu-law codes are stored inverted, and each magnitude carries a bias of 0x84 that is removed at
// the end. Code 0xFF inverts to 0 and gives 132 - 132 = 0; code 0x00 gives 252 << 7 = 32256, hence
// -32124.
constexpr std::array<int16_t, 256> make_ulaw_decode()
{
  std::array<int16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned const u = ~i & 0xffu;
    int const magnitude = ((int(u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
    t[i] = int16_t(u & 0x80 ? 0x84 - magnitude : magnitude - 0x84);
  }
  return t;
}

constexpr std::array<int16_t, 256> make_alaw_decode()
{
  std::array<int16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // A-law codes are stored with every other bit flipped. Code 0xD5 becomes 0x80, a positive
    // value in segment 0 with magnitude 8, so no code decodes to exactly 0.
    unsigned const a = i ^ 0x55u;
    int magnitude = int(a & 0x0f) << 4;
    unsigned const segment = (a & 0x70) >> 4;
    // Puts the value in the middle of its step: 8 is half of 16, and 0x108 adds the leading 0x100
    // that segments above 0 imply. Segments 0 and 1 share a step size, so shifting starts at
    // segment 2.
    magnitude += segment == 0 ? 8 : 0x108;
    if (segment > 1) magnitude <<= segment - 1;
    t[i] = int16_t(a & 0x80 ? magnitude : -magnitude);
  }
  return t;
}

// The segment of a magnitude: the number of times it exceeds the segment ends
// 2^(k+first)-1, at most 8.
constexpr unsigned segment_of(int magnitude, int first_bits)
{
  // With first_bits 6 the first end is 63 and the eighth is 8191: 63 gives 0, 64 gives 1 and 8192
  // gives 8, meaning beyond the last segment.
  unsigned seg = 0;
  while (seg < 8 && magnitude > (1 << (seg + first_bits)) - 1) ++seg;
  return seg;
}

// Indexed by the 14-bit linear value + 8192.
constexpr std::array<uint8_t, 16384> make_ulaw_encode()
{
  std::array<uint8_t, 16384> t{};
  for (int i = 0; i < 16384; ++i) {
    int linear = i - 8192;
    // The mask does both the inversion and the sign, so the code above it holds only segment and
    // step.
    unsigned const mask = linear < 0 ? 0x7f : 0xff;
    if (linear < 0) linear = -linear;
    // Limits the magnitude before the bias of 33 is added. The lowest index, 0, has magnitude
    // 8192, cut to 8159 and biased to 8192; that is segment 8, so it takes code 0x7f and is stored
    // as 0x00.
    if (linear > 8159) linear = 8159;
    linear += 0x21;
    unsigned const seg = segment_of(linear, 6);
    unsigned const code = seg >= 8 ? 0x7f : (seg << 4) | ((unsigned(linear) >> (seg + 1)) & 0x0f);
    t[size_t(i)] = uint8_t(code ^ mask);
  }
  return t;
}

// Indexed by the 13-bit linear value + 4096.
constexpr std::array<uint8_t, 8192> make_alaw_encode()
{
  std::array<uint8_t, 8192> t{};
  for (int i = 0; i < 8192; ++i) {
    int linear = i - 4096;
    unsigned const mask = linear >= 0 ? 0xd5 : 0x55;
    // Negative values are mirrored with an offset of one: -1 becomes 0 and -4096 becomes 4095,
    // which still fits the last segment.
    if (linear < 0) linear = -linear - 1;
    unsigned const seg = segment_of(linear, 5);
    unsigned code;
    if (seg >= 8)
      code = 0x7f;
    else
      code = (seg << 4) | ((unsigned(linear) >> (seg < 2 ? 1 : seg)) & 0x0f);
    t[size_t(i)] = uint8_t(code ^ mask);
  }
  return t;
}

} // namespace

// constinit guarantees that the tables exist before any code runs, so no initialisation order has
// to be respected.
constinit std::array<int16_t, 256> const vek_ulaw_decode = make_ulaw_decode();
constinit std::array<int16_t, 256> const vek_alaw_decode = make_alaw_decode();
constinit std::array<uint8_t, 16384> const vek_ulaw_encode = make_ulaw_encode();
constinit std::array<uint8_t, 8192> const vek_alaw_encode = make_alaw_encode();

// ------------------------------------------------------------------ layouts

namespace {

wyn_sample_t as_sample(uint32_t bits) { return wyn_sample_t(bits); }

// Each layout: the file's value type, its byte-level reader and writer, and
// the conversions in both directions.
struct S8 {
  using file_t = uint8_t;
  static constexpr auto read = vek_read_u8_buf;
  static constexpr auto write = vek_write_u8_buf;
  // The byte's sign bit lands in bit 31, so 0x80 becomes the most negative sample.
  static wyn_sample_t decode(uint8_t v, size_t &) { return as_sample(uint32_t(v) << 24); }
  // vek_sample_to_offset gives an unsigned value whose midpoint is silence; flipping the top bit
  // turns it into two's complement. The unsigned layouts store it unflipped.
  static uint8_t encode(wyn_sample_t s, size_t &c) { return uint8_t(vek_sample_to_offset<24>(s, c) ^ 0x80); }
};
// Inherits the file type and byte access and hides only the conversions. Nothing is virtual: the
// templates below name the layout, so the call is resolved at compile time.
struct U8 : S8 {
  static wyn_sample_t decode(uint8_t v, size_t &) { return as_sample(uint32_t(v ^ 0x80) << 24); }
  static uint8_t encode(wyn_sample_t s, size_t &c) { return uint8_t(vek_sample_to_offset<24>(s, c)); }
};
struct ULaw : S8 {
  static wyn_sample_t decode(uint8_t v, size_t &) { return vek_sample_from_16(vek_ulaw_decode[v]); }
  // Dropping 18 of 32 bits leaves a 14-bit offset value, 0 to 16383, which is exactly the table's
  // index range. A-law drops 19 bits for its 8192 entries.
  static uint8_t encode(wyn_sample_t s, size_t &c) { return vek_ulaw_encode[vek_sample_to_offset<18>(s, c)]; }
};
struct ALaw : S8 {
  static wyn_sample_t decode(uint8_t v, size_t &) { return vek_sample_from_16(vek_alaw_decode[v]); }
  static uint8_t encode(wyn_sample_t s, size_t &c) { return vek_alaw_encode[vek_sample_to_offset<19>(s, c)]; }
};
struct S16 {
  using file_t = uint16_t;
  static constexpr auto read = vek_read_u16_buf;
  static constexpr auto write = vek_write_u16_buf;
  static wyn_sample_t decode(uint16_t v, size_t &) { return vek_sample_from_16(int16_t(v)); }
  static uint16_t encode(wyn_sample_t s, size_t &c) { return uint16_t(vek_sample_to_16(s, c)); }
};
struct U16 : S16 {
  static wyn_sample_t decode(uint16_t v, size_t &) { return vek_sample_from_16(int16_t(v ^ 0x8000)); }
  static uint16_t encode(wyn_sample_t s, size_t &c) { return uint16_t(vek_sample_to_offset<16>(s, c)); }
};
struct S24 {
  using file_t = uint32_t;
  static constexpr auto read = vek_read_u24_buf;
  static size_t write(wyn_stream_t *ft, uint32_t *buf, size_t n) { return vek_write_u24_buf(ft, buf, n); }
  // The value occupies the low 24 bits; the shift moves its sign to bit 31 and discards whatever
  // lies above bit 23.
  static wyn_sample_t decode(uint32_t v, size_t &) { return as_sample(v << 8); }
  static uint32_t encode(wyn_sample_t s, size_t &c) { return vek_sample_to_offset<8>(s, c) ^ 0x800000; }
};
struct U24 : S24 {
  // The shift comes first, so the flipped bit is the sample's sign: 0x800000 becomes 0, silence.
  static wyn_sample_t decode(uint32_t v, size_t &) { return as_sample((v << 8) ^ 0x80000000u); }
  static uint32_t encode(wyn_sample_t s, size_t &c) { return vek_sample_to_offset<8>(s, c); }
};
struct S32 {
  using file_t = uint32_t;
  static constexpr auto read = vek_read_u32_buf;
  static constexpr auto write = vek_write_u32_buf;
  static wyn_sample_t decode(uint32_t v, size_t &) { return as_sample(v); }
  // Full width in and out, so nothing is rounded and the clip counter is left alone.
  static uint32_t encode(wyn_sample_t s, size_t &) { return uint32_t(s); }
};
struct U32 : S32 {
  static wyn_sample_t decode(uint32_t v, size_t &) { return as_sample(v ^ 0x80000000u); }
  static uint32_t encode(wyn_sample_t s, size_t &) { return uint32_t(s) ^ 0x80000000u; }
};
struct F32 {
  using file_t = float;
  static constexpr auto read = vek_read_f32_buf;
  static constexpr auto write = vek_write_f32_buf;
  // Float input can exceed full scale, so here reading takes the clip counter as well.
  static wyn_sample_t decode(float v, size_t &c) { return vek_float_to_sample(v, c); }
  static float encode(wyn_sample_t s, size_t &c) { return vek_sample_to_float(s, c); }
};
struct F64 {
  using file_t = double;
  static constexpr auto read = vek_read_f64_buf;
  static constexpr auto write = vek_write_f64_buf;
  static wyn_sample_t decode(double v, size_t &c) { return vek_double_to_sample(v, c); }
  static double encode(wyn_sample_t s, size_t &) { return vek_sample_to_double(s); }
};


// One scratch chunk per call on the stack: no allocation, nothing sized from
// the caller's count. 16 KiB, so that each stdio call moves several blocks
// (fewer system calls than one block at a time).
constexpr size_t chunk_bytes = 16384;
// Depends on the width in memory: 16384 values for the 8-bit layouts, 8192 for 16-bit ones, 4096
// for 24-bit ones, which use 32-bit words, and 2048 for doubles.
template <class L>
constexpr size_t chunk_values = chunk_bytes / sizeof(typename L::file_t);

// Calls f(0) .. f(n - 1): whole groups of a fixed size first, which the
// compiler turns into vector code at the default optimisation level.
template <class F>
void for_each_index(size_t n, F const &f)
{
  // With n = 35 two groups cover 0 to 31 and the last loop handles 32 to 34; the calls stay in
  // ascending order.
  constexpr size_t group = 16;
  size_t i = 0;
  for (; i + group <= n; i += group)
    for (size_t k = 0; k < group; ++k) f(i + k);
  for (; i < n; ++i) f(i);
}

// Fills buf chunk by chunk and returns the number of samples stored, which is below n when the
// input ends or fails. Elements past that count are not touched.
template <class L>
size_t read_layout(wyn_stream_t *ft, wyn_sample_t *buf, size_t n)
{
  typename L::file_t scratch[chunk_values<L>];
  size_t clips = 0, done = 0;
  while (done < n) {
    size_t const want = n - done < chunk_values<L> ? n - done : chunk_values<L>;
    size_t const got = L::read(ft, scratch, want);
    for_each_index(got, [&](size_t i) { buf[done + i] = L::decode(scratch[i], clips); });
    done += got;
    // A short read ends the loop; asking again would only repeat the condition.
    if (got < want) break;
  }
  // Clips are gathered in a local and added once, which keeps the stream record out of the inner
  // loop.
  ft->clip_count += clips;
  return done;
}

// The mirror of read_layout: converts a chunk, then writes it. After a short write the result
// counts only the samples written, while the clip count covers the whole converted chunk.
template <class L>
size_t write_layout(wyn_stream_t *ft, wyn_sample_t const *buf, size_t n)
{
  typename L::file_t scratch[chunk_values<L>];
  size_t clips = 0, done = 0;
  while (done < n) {
    size_t const want = n - done < chunk_values<L> ? n - done : chunk_values<L>;
    for_each_index(want, [&](size_t i) { scratch[i] = L::encode(buf[done + i], clips); });
    size_t const put = L::write(ft, scratch, want);
    done += put;
    if (put < want) break;
  }
  ft->clip_count += clips;
  return done;
}

// Hides the layout type behind two function pointers, so the indirect call is made once per buffer
// and not once per sample.
struct Converter {
  size_t (*read)(wyn_stream_t *, wyn_sample_t *, size_t);
  size_t (*write)(wyn_stream_t *, wyn_sample_t const *, size_t);
};

template <class L>
constexpr Converter converter_of{read_layout<L>, write_layout<L>};

// The converter of the stream's current layout, or NULL with error 2001.
Converter const *find_converter(wyn_stream_t *ft)
{
  wyn_encoding_t const e = ft->encoding.encoding;
  Converter const *c = nullptr;
  // The size is tested before the encoding, so that the error text can tell an unknown size from
  // an encoding that does not exist at that size.
  switch (ft->encoding.sample_bits) {
  case 8:
    c = e == WYN_ENCODING_SIGNED_PCM     ? &converter_of<S8>
        : e == WYN_ENCODING_UNSIGNED_PCM ? &converter_of<U8>
        : e == WYN_ENCODING_ULAW         ? &converter_of<ULaw>
        : e == WYN_ENCODING_ALAW         ? &converter_of<ALaw>
                                         : nullptr;
    break;
  case 16:
    c = e == WYN_ENCODING_SIGNED_PCM     ? &converter_of<S16>
        : e == WYN_ENCODING_UNSIGNED_PCM ? &converter_of<U16>
                                         : nullptr;
    break;
  case 24:
    c = e == WYN_ENCODING_SIGNED_PCM     ? &converter_of<S24>
        : e == WYN_ENCODING_UNSIGNED_PCM ? &converter_of<U24>
                                         : nullptr;
    break;
  case 32:
    c = e == WYN_ENCODING_SIGNED_PCM     ? &converter_of<S32>
        : e == WYN_ENCODING_UNSIGNED_PCM ? &converter_of<U32>
        : e == WYN_ENCODING_FLOAT_PCM    ? &converter_of<F32>
                                         : nullptr;
    break;
  case 64:
    c = e == WYN_ENCODING_FLOAT_PCM ? &converter_of<F64> : nullptr;
    break;
  default:
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "this handler does not support this data size");
    return nullptr;
  }
  if (!c)
    vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT,
                         "this encoding is not supported for this data size");
  return c;
}

} // namespace

extern "C" {

// The layout is looked up on every call, so a changed encoding takes effect with the next one. An
// unsupported layout returns 0 like the end of data, but sets the stream error, even when len is
// 0.
size_t vek_read_pcm(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  Converter const *c = find_converter(ft);
  return c && len ? c->read(ft, buf, len) : 0;
}

size_t vek_write_pcm(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  Converter const *c = find_converter(ft);
  return c && len ? c->write(ft, buf, len) : 0;
}

int vek_seek_pcm(wyn_stream_t *ft, uint64_t offset)
{
  return vek_seek_sample_offset(ft, ft->data_offset, offset);
}

// Fills in what a headerless file cannot tell. Rate and channels are replaced only when still 0,
// and an encoding or sample size of 0 means that the type has no preference. Returns 0 in every
// case.
int vek_apply_raw_defaults(wyn_stream_t *ft, wyn_bool_t default_rate, wyn_bool_t default_channels,
                           wyn_bool_t default_length, wyn_encoding_t encoding,
                           unsigned sample_bits)
{
  bool const reading = ft->mode == 'r';
  if (default_rate && ft->signal.sample_rate == 0) {
    vek_warn("`%s': sample rate not specified; trying 8kHz", ft->path);
    ft->signal.sample_rate = 8000;
  }
  if (default_channels && ft->signal.channels == 0) {
    vek_warn("`%s': # channels not specified; trying mono", ft->path);
    ft->signal.channels = 1;
  }
  if (encoding) {
    // When reading, a value already set wins over the type's own and a difference is merely
    // reported; when writing, the type's value replaces it. The sample size below follows the same
    // rule.
    if (reading && ft->encoding.encoding && ft->encoding.encoding != encoding)
      vek_report("`%s': Format options overriding file-type encoding", ft->path);
    else
      ft->encoding.encoding = encoding;
  }
  if (sample_bits) {
    if (reading && ft->encoding.sample_bits && ft->encoding.sample_bits != sample_bits)
      vek_report("`%s': Format options overriding file-type sample-size", ft->path);
    else
      ft->encoding.sample_bits = sample_bits;
  }
  // Must come after the sample size is settled, because the length is derived from the file's
  // bytes and that size.
  if (reading && default_length && ft->signal.total_samples == 0 && ft->encoding.sample_bits)
    ft->signal.total_samples = vek_bytes_to_samples(vek_filelength(ft), ft->encoding.sample_bits);
  return 0;
}

} // extern "C"
