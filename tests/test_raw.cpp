// The raw PCM engine: every layout's conversions at their boundaries, clip
// counting, the G.711 tables against the laws' defining formulas, errors,
// seeking and the defaults of headerless types.
#include "support.h"

#include "core/pcm.h"
#include "core/stream_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

using wyntest::MessageCapture;
using wyntest::TempDir;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr wyn_encoding_t SIGNED = WYN_ENCODING_SIGNED_PCM;
constexpr wyn_encoding_t UNSIGNED = WYN_ENCODING_UNSIGNED_PCM;
constexpr wyn_encoding_t FLOAT = WYN_ENCODING_FLOAT_PCM;
constexpr wyn_encoding_t ULAW = WYN_ENCODING_ULAW;
constexpr wyn_encoding_t ALAW = WYN_ENCODING_ALAW;
// Samples are 32-bit fixed point with 2^31 standing for 1.0, so MIN is exactly -1.0 while MAX
// falls one unit short of 1.0. That asymmetry is why rounding clips at the top in the write cases
// below but not at MIN.
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
constexpr int32_t MAX = std::numeric_limits<int32_t>::max();

// A stream record on a real file, as a handler would see it.
struct PcmStream {
  // Value-initialised, so clip_count, byte_position and the error fields start at zero and the
  // tests can compare them directly after one call.
  wyn_stream_t ft{};
  std::string path;
  // Opens the file with the given stdio mode and fills in the fields the engine is tested with.
  // The record's own mode depends on the first letter alone, so "r+b" gives a stdio stream open
  // both ways under a record marked 'r'. A failed open leaves ft.file null.
  PcmStream(std::string p, char const *mode, wyn_encoding_t e, unsigned bits, bool swap = false)
      : path(std::move(p))
  {
    // Points into this object's own string, so a PcmStream has to stay where it was built. Moving
    // or copying it could leave ft.path aimed at the old buffer.
    ft.path = const_cast<char *>(path.c_str());
    ft.file = std::fopen(path.c_str(), mode);
    ft.is_seekable = wyn_true;
    ft.mode = mode[0] == 'r' ? 'r' : 'w';
    ft.encoding.encoding = e;
    ft.encoding.sample_bits = bits;
    ft.encoding.byte_order_swap = swap ? WYN_OPTION_YES : WYN_OPTION_NO;
    ft.signal.channels = 1;
  }
  ~PcmStream()
  {
    // Closing also flushes stdio's buffer, so a test that inspects the bytes it wrote must end the
    // stream's scope first.
    if (ft.file) std::fclose(ft.file);
  }
  wyn_stream_t *get() { return &ft; }
};

// Gives the low bytes of v, least significant first, and drops anything above them: le(0x8000, 2)
// is 00 80.
Bytes le(uint64_t v, unsigned bytes)
{
  Bytes b;
  for (unsigned i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
Bytes f32(float f)
{
  // The bit pattern is copied with memcpy because reading a float through an integer pointer is
  // undefined. 1.0f is 0x3f800000 and comes out as 00 00 80 3f.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return le(u, 4);
}
Bytes f64(double d)
{
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return le(u, 8);
}

char const *name_of(wyn_encoding_t e)
{
  switch (e) {
  case SIGNED: return "s";
  case UNSIGNED: return "u";
  case FLOAT: return "f";
  case ULAW: return "ulaw";
  case ALAW: return "alaw";
  default: return "?";
  }
}

} // namespace

// ------------------------------------------------------------------ writing

struct WriteCase {
  wyn_encoding_t encoding;
  unsigned bits;
  // Full-scale 32-bit input, whatever the width of the layout being written.
  int32_t sample;
  Bytes bytes; // little-endian
  // Clips expected from this one sample, either 0 or 1.
  unsigned clips;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its layout and
// sample instead of raw object bytes.
std::ostream &operator<<(std::ostream &os, WriteCase const &c)
{
  return os << name_of(c.encoding) << c.bits << " sample " << c.sample;
}

class PcmWrite : public ::testing::TestWithParam<WriteCase> {
protected:
  TempDir dir;
};

TEST_P(PcmWrite, BytesAndClips)
{
  WriteCase const &c = GetParam();
  std::string p = dir.path("w.raw");
  {
    // The inner block closes the file before read_file looks at it; until then the bytes may still
    // sit in stdio's buffer.
    PcmStream s(p, "wb", c.encoding, c.bits);
    EXPECT_EQ(vek_write_pcm(s.get(), &c.sample, 1), 1u);
    EXPECT_EQ(s.ft.clip_count, c.clips);
  }
  EXPECT_EQ(wyntest::read_file(p), c.bytes);
}

// Integer cases sit on both sides of a rounding step: add half a unit, then shift down. For signed
// 8-bit the half is 0x00800000, so 0x7f7fffff becomes 0x7fffffff and gives 7f, while 0x7f800000
// would pass the top, is held at 7f and counts a clip. Exact halves go upward: -0x00800000 gives
// 00, one less gives ff. u-law rounds to 14 bits and A-law to 13 in the same way. 32-bit float
// rounds to multiples of 128, so 64 becomes 128 and 63 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PcmWrite,
    ::testing::Values(
        WriteCase{SIGNED, 8, 0x7f7fffff, {0x7f}, 0}, WriteCase{SIGNED, 8, 0x7f800000, {0x7f}, 1},
        WriteCase{SIGNED, 8, MAX, {0x7f}, 1}, WriteCase{SIGNED, 8, MIN, {0x80}, 0},
        WriteCase{SIGNED, 8, 0x00800000, {0x01}, 0}, WriteCase{SIGNED, 8, 0x007fffff, {0x00}, 0},
        WriteCase{SIGNED, 8, -0x00800000, {0x00}, 0}, WriteCase{SIGNED, 8, -0x00800001, {0xff}, 0},
        WriteCase{UNSIGNED, 8, 0, {0x80}, 0}, WriteCase{UNSIGNED, 8, MIN, {0x00}, 0},
        WriteCase{UNSIGNED, 8, MAX, {0xff}, 1},
        WriteCase{ULAW, 8, 0, {0xff}, 0}, WriteCase{ULAW, 8, 0x7ffdffff, {0x80}, 0},
        WriteCase{ULAW, 8, 0x7ffe0000, {0x80}, 1}, WriteCase{ULAW, 8, MIN, {0x00}, 0},
        WriteCase{ULAW, 8, -(1 << 18), {0x7e}, 0},
        WriteCase{ALAW, 8, 0, {0xd5}, 0}, WriteCase{ALAW, 8, 0x7ffbffff, {0xaa}, 0},
        WriteCase{ALAW, 8, 0x7ffc0000, {0xaa}, 1}, WriteCase{ALAW, 8, MIN, {0x2a}, 0},
        WriteCase{ALAW, 8, -(1 << 19), {0x55}, 0},
        WriteCase{SIGNED, 16, 0x7fff7fff, le(0x7fff, 2), 0},
        WriteCase{SIGNED, 16, 0x7fff8000, le(0x7fff, 2), 1},
        WriteCase{SIGNED, 16, MIN, le(0x8000, 2), 0}, WriteCase{SIGNED, 16, 0x8000, le(1, 2), 0},
        WriteCase{SIGNED, 16, -0x8001, le(0xffff, 2), 0},
        WriteCase{UNSIGNED, 16, 0, le(0x8000, 2), 0}, WriteCase{UNSIGNED, 16, MIN, le(0, 2), 0},
        WriteCase{UNSIGNED, 16, MAX, le(0xffff, 2), 1},
        WriteCase{SIGNED, 24, 0x7fffff7f, le(0x7fffff, 3), 0},
        WriteCase{SIGNED, 24, 0x7fffff80, le(0x7fffff, 3), 1},
        WriteCase{SIGNED, 24, MIN, le(0x800000, 3), 0}, WriteCase{SIGNED, 24, 128, le(1, 3), 0},
        WriteCase{SIGNED, 24, -129, le(0xffffff, 3), 0},
        WriteCase{UNSIGNED, 24, 0, le(0x800000, 3), 0}, WriteCase{UNSIGNED, 24, MIN, le(0, 3), 0},
        WriteCase{UNSIGNED, 24, MAX, le(0xffffff, 3), 1},
        WriteCase{SIGNED, 32, MIN, le(0x80000000, 4), 0},
        WriteCase{SIGNED, 32, MAX, le(0x7fffffff, 4), 0},
        WriteCase{UNSIGNED, 32, 0, le(0x80000000, 4), 0},
        WriteCase{UNSIGNED, 32, MAX, le(0xffffffff, 4), 0},
        WriteCase{FLOAT, 32, 64, f32(128.0f / 2147483648.0f), 0}, WriteCase{FLOAT, 32, 63, f32(0), 0},
        WriteCase{FLOAT, 32, 0x7fffffbf, f32(float(0x7fffff80 / 2147483648.0)), 0},
        WriteCase{FLOAT, 32, 0x7fffffc0, f32(1.0f), 1}, WriteCase{FLOAT, 32, MIN, f32(-1.0f), 0},
        WriteCase{FLOAT, 32, -64, f32(0), 0}, WriteCase{FLOAT, 32, -65, f32(-128.0f / 2147483648.0f), 0},
        WriteCase{FLOAT, 64, MIN, f64(-1.0), 0},
        WriteCase{FLOAT, 64, MAX, f64(2147483647.0 / 2147483648.0), 0},
        WriteCase{FLOAT, 64, 1, f64(1.0 / 2147483648.0), 0}));

// ------------------------------------------------------------------ reading

struct ReadCase {
  wyn_encoding_t encoding;
  unsigned bits;
  Bytes bytes; // little-endian
  int32_t sample;
  unsigned clips;
};

// The stream is set back to decimal after each byte, so numbers printed later are not left in hex.
std::ostream &operator<<(std::ostream &os, ReadCase const &c)
{
  os << name_of(c.encoding) << c.bits << " bytes";
  for (unsigned char b : c.bytes) os << ' ' << std::hex << unsigned(b) << std::dec;
  return os;
}

class PcmRead : public ::testing::TestWithParam<ReadCase> {
protected:
  TempDir dir;
};

TEST_P(PcmRead, SampleAndClips)
{
  ReadCase const &c = GetParam();
  std::string p = dir.path("r.raw");
  wyntest::write_file(p, c.bytes);
  PcmStream s(p, "rb", c.encoding, c.bits);
  // A starting value that no case expects, so a result of 0 has to come from the conversion and
  // not from an untouched variable.
  wyn_sample_t v = 12345;
  EXPECT_EQ(vek_read_pcm(s.get(), &v, 2), 1u);
  EXPECT_EQ(v, c.sample);
  EXPECT_EQ(s.ft.clip_count, c.clips);
}

// One unit of the 32-bit sample scale as a fraction of full scale, which lets the float cases be
// written in sample units.
constexpr double step = 1.0 / 2147483648.0;

// Integer layouts widen by shifting, so they reach MIN exactly but top out below MAX unless they
// are 32 bits wide. The two float widths differ: 32-bit cuts toward zero (1.75 steps reads as 1),
// while 64-bit rounds halves away from zero (0.5 steps reads as 1, 0.49 as 0). Exactly 1.0 becomes
// MAX without a clip, and larger values such as 1.5 count one. NaN reads as 0 with no clip, and
// infinities clip to the matching end.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PcmRead,
    ::testing::Values(
        ReadCase{SIGNED, 8, {0x80}, MIN, 0}, ReadCase{SIGNED, 8, {0x7f}, 0x7f000000, 0},
        ReadCase{SIGNED, 8, {0xff}, -0x01000000, 0},
        ReadCase{UNSIGNED, 8, {0x80}, 0, 0}, ReadCase{UNSIGNED, 8, {0x00}, MIN, 0},
        ReadCase{UNSIGNED, 8, {0xff}, 0x7f000000, 0},
        ReadCase{ULAW, 8, {0x00}, -32124 * 65536, 0}, ReadCase{ULAW, 8, {0x7f}, 0, 0},
        ReadCase{ULAW, 8, {0x80}, 32124 * 65536, 0}, ReadCase{ULAW, 8, {0xff}, 0, 0},
        ReadCase{ALAW, 8, {0x55}, -8 * 65536, 0}, ReadCase{ALAW, 8, {0xd5}, 8 * 65536, 0},
        ReadCase{ALAW, 8, {0xaa}, 32256 * 65536, 0}, ReadCase{ALAW, 8, {0x2a}, -32256 * 65536, 0},
        ReadCase{SIGNED, 16, le(0x8000, 2), MIN, 0}, ReadCase{SIGNED, 16, le(0x7fff, 2), 0x7fff0000, 0},
        ReadCase{UNSIGNED, 16, le(0, 2), MIN, 0}, ReadCase{UNSIGNED, 16, le(0xffff, 2), 0x7fff0000, 0},
        ReadCase{SIGNED, 24, le(0x800000, 3), MIN, 0},
        ReadCase{SIGNED, 24, le(0x7fffff, 3), 0x7fffff00, 0},
        ReadCase{SIGNED, 24, le(0xffffff, 3), -256, 0},
        ReadCase{UNSIGNED, 24, le(0, 3), MIN, 0}, ReadCase{UNSIGNED, 24, le(0x800000, 3), 0, 0},
        ReadCase{SIGNED, 32, le(0x80000000, 4), MIN, 0},
        ReadCase{UNSIGNED, 32, le(0, 4), MIN, 0}, ReadCase{UNSIGNED, 32, le(0xffffffff, 4), MAX, 0},
        ReadCase{FLOAT, 32, f32(1.0f), MAX, 0}, ReadCase{FLOAT, 32, f32(1.5f), MAX, 1},
        ReadCase{FLOAT, 32, f32(-1.0f), MIN, 0}, ReadCase{FLOAT, 32, f32(-1.5f), MIN, 1},
        ReadCase{FLOAT, 32, f32(0.5f), 1 << 30, 0},
        ReadCase{FLOAT, 32, f32(float(1.75 * step)), 1, 0},
        ReadCase{FLOAT, 32, f32(float(-1.75 * step)), -1, 0},
        ReadCase{FLOAT, 32, f32(std::nanf("")), 0, 0},
        ReadCase{FLOAT, 32, f32(-std::numeric_limits<float>::infinity()), MIN, 1},
        ReadCase{FLOAT, 64, f64(0.5 * step), 1, 0}, ReadCase{FLOAT, 64, f64(-0.5 * step), -1, 0},
        ReadCase{FLOAT, 64, f64(0.49 * step), 0, 0}, ReadCase{FLOAT, 64, f64(-0.49 * step), 0, 0},
        ReadCase{FLOAT, 64, f64(1.0), MAX, 0},
        ReadCase{FLOAT, 64, f64(2147483647.5 * step), MAX, 0},
        ReadCase{FLOAT, 64, f64(2147483647.25 * step), MAX, 0},
        ReadCase{FLOAT, 64, f64(1.0 + 1e-9), MAX, 1}, ReadCase{FLOAT, 64, f64(-1.0), MIN, 0},
        ReadCase{FLOAT, 64, f64(-2147483648.25 * step), MIN, 0},
        ReadCase{FLOAT, 64, f64(-2147483648.5 * step), MIN, 1},
        ReadCase{FLOAT, 64, f64(std::nan("")), 0, 0},
        ReadCase{FLOAT, 64, f64(std::numeric_limits<double>::infinity()), MAX, 1},
        ReadCase{FLOAT, 64, f64(-1e300), MIN, 1}));

// ------------------------------------------------------------------ every layout

struct Layout {
  wyn_encoding_t encoding;
  unsigned bits;
};

std::ostream &operator<<(std::ostream &os, Layout const &l)
{
  return os << name_of(l.encoding) << l.bits;
}

class PcmLayout : public ::testing::TestWithParam<Layout> {
protected:
  TempDir dir;
};

// Samples that a layout holds exactly survive a write and a read unchanged,
// in both byte orders, across the engine's internal chunks.
TEST_P(PcmLayout, ExactSamplesRoundTripInBothByteOrders)
{
  Layout const l = GetParam();
  unsigned const bits = l.encoding == ULAW || l.encoding == ALAW ? 8 : l.bits;
  std::vector<wyn_sample_t> in(5000);
  // A fixed seed makes each run use the same samples. The unsigned multiplication below wraps
  // modulo 2^32, which is well defined.
  uint32_t seed = 12345;
  for (auto &v : in) {
    seed = seed * 1664525u + 1013904223u;
    v = wyn_sample_t(seed);
    // Clears the bits the layout cannot hold, so writing has nothing to round and cannot clip. For
    // 16 bits, 0x12345678 becomes 0x12340000.
    if (bits < 32) v = wyn_sample_t(uint32_t(v) & ~((1u << (32 - bits)) - 1));
  }
  // A 32-bit float carries 24 significant bits, so a sample whose low 8 bits are clear is held
  // exactly.
  if (l.encoding == FLOAT && l.bits == 32)
    for (auto &v : in) v = wyn_sample_t(uint32_t(v) & ~0xffu);
  in[0] = MIN;
  if (l.encoding == ULAW || l.encoding == ALAW) {
    // Only the decoded values of the law survive exactly.
    auto const &table = l.encoding == ULAW ? vek_ulaw_decode : vek_alaw_decode;
    // Cycles through all 256 codes. The shift is done on an unsigned value because the table holds
    // negative entries: -32124 is 0xffff8284 and becomes 0x82840000.
    for (size_t i = 0; i < in.size(); ++i) in[i] = wyn_sample_t(uint32_t(int32_t(table[i % 256])) << 16);
  }
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    std::string p = dir.path("rt.raw");
    {
      PcmStream s(p, "wb", l.encoding, l.bits, swap);
      EXPECT_EQ(vek_write_pcm(s.get(), in.data(), in.size()), in.size());
      EXPECT_EQ(s.ft.clip_count, 0u);
      // The position counts bytes, not samples: 5000 samples of 24 bits leave it at 15000.
      EXPECT_EQ(s.ft.byte_position, in.size() * l.bits / 8);
    }
    PcmStream s(p, "rb", l.encoding, l.bits, swap);
    // Ten places more than the file can fill, so the read has to stop at the end of the file and
    // report the true count. The spare places are cut off before comparing.
    std::vector<wyn_sample_t> out(in.size() + 10);
    EXPECT_EQ(vek_read_pcm(s.get(), out.data(), out.size()), in.size());
    out.resize(in.size());
    EXPECT_EQ(out, in);
  }
}

// A trailing partial value is not a sample.
TEST_P(PcmLayout, PartialTrailingValueIsDropped)
{
  Layout const l = GetParam();
  if (l.bits == 8) GTEST_SKIP() << "no partial byte";
  std::string p = dir.path("part.raw");
  // One byte short of three values. For 24 bits that is 8 bytes, meaning two whole values and two
  // bytes left over.
  wyntest::write_file(p, Bytes(l.bits / 8 * 3 - 1, 0x11));
  PcmStream s(p, "rb", l.encoding, l.bits);
  wyn_sample_t out[4];
  EXPECT_EQ(vek_read_pcm(s.get(), out, 4), 2u);
}

// A long run converted in one call (whole chunks and groups) writes the same
// bytes, counts the same clips and reads back the same samples as the run
// converted one sample at a time, for values that round and clip.
TEST_P(PcmLayout, LongRunConvertsAsSampleBySample)
{
  Layout const l = GetParam();
  // The odd length leaves a remainder after groups of any even size, so the tail of the run is
  // converted too.
  std::vector<wyn_sample_t> in(20011);
  uint32_t seed = 777;
  for (size_t i = 0; i < in.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Every fourth value near the top, where rounding clips.
    in[i] = i % 4 == 3 ? wyn_sample_t(0x7fffff00u | (seed >> 24)) : wyn_sample_t(seed);
  }
  // Set after the fill so the two extremes are certain to be present, side by side: in the
  // narrower layouts MAX clips while MIN, next to it, must not.
  in[7] = MAX;
  in[8] = MIN;
  std::string const whole = dir.path("whole.raw"), single = dir.path("single.raw");
  uint64_t whole_clips = 0, single_clips = 0;
  {
    PcmStream s(whole, "wb", l.encoding, l.bits);
    EXPECT_EQ(vek_write_pcm(s.get(), in.data(), in.size()), in.size());
    // Copied out here because the record ends with this block, which also closes the file for the
    // comparison below.
    whole_clips = s.ft.clip_count;
  }
  {
    PcmStream s(single, "wb", l.encoding, l.bits);
    for (wyn_sample_t const &v : in) ASSERT_EQ(vek_write_pcm(s.get(), &v, 1), 1u);
    single_clips = s.ft.clip_count;
  }
  EXPECT_EQ(wyntest::read_file(whole), wyntest::read_file(single));
  EXPECT_EQ(whole_clips, single_clips);
  // The 32-bit integer layouts hold each sample as it is, and a double has 53 significant bits, so
  // those three never round and cannot clip. The rest must show at least one clip, or the
  // comparison of counts would prove little.
  bool const can_clip = l.encoding == FLOAT ? l.bits == 32 : l.bits < 32;
  if (can_clip) {
    EXPECT_GT(whole_clips, 0u);
  }

  // Two streams on the same file, each with its own position and clip count, so the bulk read and
  // the single reads do not disturb each other.
  PcmStream a(whole, "rb", l.encoding, l.bits), b(whole, "rb", l.encoding, l.bits);
  std::vector<wyn_sample_t> out(in.size());
  EXPECT_EQ(vek_read_pcm(a.get(), out.data(), out.size()), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    wyn_sample_t v = 0;
    ASSERT_EQ(vek_read_pcm(b.get(), &v, 1), 1u);
    // Stops at the first difference and prints its index, since one misplaced sample would make
    // thousands of later ones fail too.
    ASSERT_EQ(out[i], v) << i;
  }
  EXPECT_EQ(a.ft.clip_count, b.ft.clip_count);
}

INSTANTIATE_TEST_SUITE_P(Every, PcmLayout,
                         ::testing::Values(Layout{SIGNED, 8}, Layout{UNSIGNED, 8}, Layout{ULAW, 8},
                                           Layout{ALAW, 8}, Layout{SIGNED, 16}, Layout{UNSIGNED, 16},
                                           Layout{SIGNED, 24}, Layout{UNSIGNED, 24},
                                           Layout{SIGNED, 32}, Layout{UNSIGNED, 32},
                                           Layout{FLOAT, 32}, Layout{FLOAT, 64}));

TEST(PcmByteOrder, SwappedWidthsAreBigEndian)
{
  TempDir dir;
  std::string p = dir.path("be.raw");
  // Each byte differs, so a wrong order shows. The parts dropped at 16 and 24 bits are below half
  // a unit, so rounding leaves the upper bytes alone. Unsigned output adds 0x80000000, turning the
  // leading 12 into 92.
  wyn_sample_t const s[1] = {0x12345678};
  struct {
    wyn_encoding_t e;
    unsigned bits;
    Bytes bytes;
  } const cases[] = {{SIGNED, 16, {0x12, 0x34}},
                     {SIGNED, 24, {0x12, 0x34, 0x56}},
                     {UNSIGNED, 32, {0x92, 0x34, 0x56, 0x78}}};
  for (auto const &c : cases) {
    {
      PcmStream st(p, "wb", c.e, c.bits, true);
      EXPECT_EQ(vek_write_pcm(st.get(), s, 1), 1u);
    }
    EXPECT_EQ(wyntest::read_file(p), c.bytes) << c.bits;
  }
}

TEST(PcmBitOrder, EightBitLayoutsTakeBitReversal)
{
  TempDir dir;
  std::string p = dir.path("rev.raw");
  // Reversed bit by bit, 0x01 is 0x80 and 0xab (10101011) is 0xd5 (11010101), the two table
  // entries expected below.
  wyntest::write_file(p, {0x01, 0xab});
  PcmStream s(p, "rb", ULAW, 8);
  s.ft.encoding.bit_reverse = WYN_OPTION_YES;
  wyn_sample_t v[2];
  ASSERT_EQ(vek_read_pcm(s.get(), v, 2), 2u);
  EXPECT_EQ(v[0], int32_t(uint32_t(int32_t(vek_ulaw_decode[0x80])) << 16));
  EXPECT_EQ(v[1], int32_t(uint32_t(int32_t(vek_ulaw_decode[0xd5])) << 16));
}

// ------------------------------------------------------------------ G.711

namespace {

// The u-law compression of a 16-bit value: bias 132, eight segments, inverted.
uint8_t ulaw_formula(int x)
{
  // Worked example for 1000: adding the bias gives 1132, whose highest set bit is bit 10, so the
  // segment e is 3. The mantissa is 1132 >> 6 = 17, masked to 1. The code 0x31 inverted is 0xce.
  int const sign = x < 0 ? 0x80 : 0;
  int m = x < 0 ? -x : x;
  // Limits the magnitude so that adding 132 gives at most 32767, which still fits segment 7. This
  // also covers -32768, whose magnitude is 32768.
  if (m > 32635) m = 32635;
  m += 132;
  // The bias makes m at least 132, so bit 7 or a higher one is set and the search ends with e
  // between 0 and 7.
  int e = 7;
  while (e > 0 && !(m & (0x4000 >> (7 - e)))) --e;
  int const mantissa = (m >> (e + 3)) & 0x0f;
  return uint8_t(~(sign | e << 4 | mantissa));
}

// The A-law compression of a 16-bit value, with the even bits inverted.
uint8_t alaw_formula(int x)
{
  // Worked example for 1000: m is 1000 >> 3 = 125, which lies in 64 to 127, so e is 2. The
  // mantissa is 125 >> 2 = 31, masked to 15, giving 0x2f. With the sign bit that is 0xaf, and the
  // final XOR yields 0xfa.
  int const sign = x >= 0 ? 0x80 : 0;
  // Negative values are mirrored around -0.5, so -1 maps to 0 and -32768 to 32767. Zero and -1
  // thus share a magnitude and differ in the sign bit alone.
  int m = x >= 0 ? x : -x - 1;
  m >>= 3; // 13-bit magnitude up to 4095
  if (m > 4095) m = 4095;
  int code;
  if (m < 32)
    code = m >> 1;
  else {
    // Finds the segment where m lies from 16 << e up to, but not including, 32 << e. With m at
    // most 4095 the search stops at 7, so e fits its three bits.
    int e = 1;
    while (m >= (32 << e)) ++e;
    code = e << 4 | ((m >> e) & 0x0f);
  }
  return uint8_t((sign | code) ^ 0x55);
}

int ulaw_expand(uint8_t byte)
{
  // Undoes the inversion first. Byte 0x00 becomes 0xff, with segment 7 and mantissa 15: ((63 << 7)
  // - 33) * 4 = 32124, negative. Bytes 0x7f and 0xff both give zero, because 33 - 33 cancels.
  int const u = ~byte & 0xff;
  int const e = (u >> 4) & 7, mantissa = u & 0x0f;
  int const magnitude = (((2 * mantissa + 33) << e) - 33) * 4;
  return u & 0x80 ? -magnitude : magnitude;
}

int alaw_expand(uint8_t byte)
{
  int const a = byte ^ 0x55;
  int const e = (a >> 4) & 7, mantissa = a & 0x0f;
  // Segment 0 is linear and has no implied leading bit. The odd constants place the result in the
  // middle of its step, so the smallest magnitude is 8 and no byte decodes to zero. Byte 0xaa
  // becomes 0xff, giving (63 << 6) * 8 = 32256.
  int const magnitude = (e == 0 ? 2 * mantissa + 1 : (2 * mantissa + 33) << (e - 1)) * 8;
  return a & 0x80 ? magnitude : -magnitude;
}

} // namespace

TEST(G711, TablesMatchTheDefiningFormulas)
{
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(vek_ulaw_decode[size_t(b)], ulaw_expand(uint8_t(b))) << b;
    EXPECT_EQ(vek_alaw_decode[size_t(b)], alaw_expand(uint8_t(b))) << b;
  }
  // The encode table is indexed by a 14-bit value plus 8192, so index 0 is the most negative
  // input. Multiplying by 4 brings it to the 16-bit scale of the formula.
  for (int l = -8192; l < 8192; ++l)
    ASSERT_EQ(vek_ulaw_encode[size_t(l + 8192)], ulaw_formula(4 * l)) << l;
  // A-law uses 13-bit indexes, offset by 4096 and scaled by 8.
  for (int l = -4096; l < 4096; ++l)
    ASSERT_EQ(vek_alaw_encode[size_t(l + 4096)], alaw_formula(8 * l)) << l;
}

TEST(G711, FixedPointsAndByteRoundTrips)
{
  EXPECT_EQ(vek_ulaw_encode[0 + 8192], 0xff);
  EXPECT_EQ(vek_ulaw_encode[-1 + 8192], 0x7e);
  EXPECT_EQ(vek_ulaw_encode[8191 + 8192], 0x80);
  EXPECT_EQ(vek_ulaw_encode[0], 0x00);
  EXPECT_EQ(vek_alaw_encode[0 + 4096], 0xd5);
  EXPECT_EQ(vek_alaw_encode[-1 + 4096], 0x55);
  EXPECT_EQ(vek_alaw_encode[4095 + 4096], 0xaa);
  EXPECT_EQ(vek_alaw_encode[0], 0x2a);
  // Decoding then encoding gives the byte back (u-law has two zeros).
  for (int b = 0; b < 256; ++b) {
    // Brings the decoded values back to table units. The division is exact, as u-law values are
    // multiples of 4 and A-law values multiples of 8: 32124 / 4 = 8031.
    int const u = vek_ulaw_decode[size_t(b)] / 4, a = vek_alaw_decode[size_t(b)] / 8;
    // Byte 0x7f is the negative zero. It decodes to 0, which encodes as 0xff, so it is the one
    // u-law code that does not come back.
    EXPECT_EQ(vek_ulaw_encode[size_t(u + 8192)], b == 0x7f ? 0xff : b) << b;
    EXPECT_EQ(vek_alaw_encode[size_t(a + 4096)], b) << b;
  }
}

// ------------------------------------------------------------------ errors

TEST(PcmErrors, UnsupportedSizeOrEncodingFailsEveryCall)
{
  TempDir dir;
  std::string p = dir.path("e.raw");
  wyntest::write_file(p, Bytes(16, 0));
  // Two texts are told apart here: widths such as 12 or 0 fail on the size itself, while a width
  // other layouts use fails on its pairing with the encoding.
  struct {
    wyn_encoding_t e;
    unsigned bits;
    char const *text;
  } const cases[] = {{SIGNED, 12, "this handler does not support this data size"},
                     {SIGNED, 0, "this handler does not support this data size"},
                     {ULAW, 16, "this encoding is not supported for this data size"},
                     {FLOAT, 16, "this encoding is not supported for this data size"},
                     {SIGNED, 64, "this encoding is not supported for this data size"},
                     {WYN_ENCODING_GSM, 8, "this encoding is not supported for this data size"}};
  for (auto const &c : cases) {
    // Open for both directions without truncating, so that the same record can be used for a read
    // and then a write.
    PcmStream s(p, "r+b", c.e, c.bits);
    wyn_sample_t buf[4] = {};
    EXPECT_EQ(vek_read_pcm(s.get(), buf, 4), 0u);
    EXPECT_EQ(s.ft.error_code, WYN_ERROR_UNSUPPORTED_FORMAT);
    EXPECT_STREQ(s.ft.error_text, c.text);
    // Cleared so that the next check sees the code set by the write and not the one left by the
    // read.
    s.ft.error_code = 0;
    EXPECT_EQ(vek_write_pcm(s.get(), buf, 4), 0u);
    EXPECT_EQ(s.ft.error_code, WYN_ERROR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(s.ft.byte_position, 0u);
  }
  // With a supported layout, asking for zero samples returns 0 and leaves the position where it
  // was.
  PcmStream s(p, "rb", SIGNED, 16);
  wyn_sample_t v;
  EXPECT_EQ(vek_read_pcm(s.get(), &v, 0), 0u);
  EXPECT_EQ(s.ft.byte_position, 0u);
}

TEST(PcmErrors, ShortWriteReportsTheValuesWritten)
{
  // /dev/full accepts the buffered bytes and fails at the flush; an unbuffered
  // stream fails at once.
  PcmStream s("/dev/full", "wb", SIGNED, 16);
  // An assertion, not an expectation, because setvbuf must not be given a null stream on a system
  // without this device.
  ASSERT_NE(s.ft.file, nullptr);
  // Buffering may be changed only before the first operation on the stream, so this has to come
  // before the write.
  std::setvbuf(s.ft.file, nullptr, _IONBF, 0);
  wyn_sample_t buf[8] = {};
  EXPECT_EQ(vek_write_pcm(s.get(), buf, 8), 0u);
  EXPECT_STREQ(s.ft.error_text, "error writing output file");
}

// ------------------------------------------------------------------ seeking

TEST(PcmSeek, GoesToTheFrameFromTheDataStart)
{
  TempDir dir;
  std::string p = dir.path("s.raw");
  Bytes bytes(100);
  // Each byte holds its own offset, so the value read back tells where the seek landed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  wyntest::write_file(p, bytes);
  PcmStream s(p, "rb", SIGNED, 8);
  s.ft.signal.channels = 2;
  s.ft.data_offset = 10;
  // The offset counts samples over both channels and is rounded down to a whole frame: 7 becomes
  // 6, and 10 + 6 lands on byte 16. Counting 7 as frames would have landed on byte 24.
  EXPECT_EQ(vek_seek_pcm(s.get(), 7), 0);
  wyn_sample_t v;
  ASSERT_EQ(vek_read_pcm(s.get(), &v, 1), 1u);
  EXPECT_EQ(v, 16 << 24);
}

// ------------------------------------------------------------------ raw defaults

class RawDefaults : public ::testing::Test {
protected:
  TempDir dir;
  // Builds a record in which nothing has been chosen yet, over a zero-filled file. The default of
  // 1001 bytes divides evenly by neither 2 nor 3, so the derived lengths also show rounding down.
  // In "wb" mode the open empties the file again.
  std::unique_ptr<PcmStream> open(char const *mode, size_t size = 1001)
  {
    std::string p = dir.path("d.s16");
    wyntest::write_file(p, Bytes(size, 0));
    auto s = std::make_unique<PcmStream>(p, mode, WYN_ENCODING_UNKNOWN, 0);
    // The constructor sets one channel; zero marks the count as unspecified, so that the default
    // can take effect.
    s->ft.signal.channels = 0;
    return s;
  }
};

TEST_F(RawDefaults, HeaderlessInputGetsRateChannelsAndLength)
{
  MessageCapture cap;
  auto s = open("rb");
  EXPECT_EQ(vek_apply_raw_defaults(s->get(), wyn_true, wyn_true, wyn_true, SIGNED, 16), 0);
  EXPECT_EQ(s->ft.signal.sample_rate, 8000);
  EXPECT_EQ(s->ft.signal.channels, 1u);
  EXPECT_EQ(s->ft.encoding.encoding, SIGNED);
  EXPECT_EQ(s->ft.encoding.sample_bits, 16u);
  // 1001 bytes hold 500 whole 16-bit samples, and the odd byte is not counted.
  EXPECT_EQ(s->ft.signal.total_samples, 500u);
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0].text, "`" + s->path + "': sample rate not specified; trying 8kHz");
  EXPECT_EQ(cap.messages()[1].text, "`" + s->path + "': # channels not specified; trying mono");
  EXPECT_EQ(cap.messages()[0].source, "..\\src\\raw.c");
  EXPECT_EQ(cap.messages()[0].level, 2u);
}

TEST_F(RawDefaults, CallerChoicesStayWhenReadingAndYieldWhenWriting)
{
  for (char const *mode : {"rb", "wb"}) {
    MessageCapture cap;
    auto s = open(mode);
    s->ft.signal.sample_rate = 44100;
    s->ft.signal.channels = 2;
    // Unlike any length the file size would give, so finding 7 afterwards shows that a length
    // already set is kept.
    s->ft.signal.total_samples = 7;
    s->ft.encoding.encoding = UNSIGNED;
    s->ft.encoding.sample_bits = 8;
    EXPECT_EQ(vek_apply_raw_defaults(s->get(), wyn_true, wyn_true, wyn_true, SIGNED, 16), 0);
    bool const reading = mode[0] == 'r';
    EXPECT_EQ(s->ft.signal.sample_rate, 44100);
    EXPECT_EQ(s->ft.signal.channels, 2u);
    EXPECT_EQ(s->ft.signal.total_samples, 7u);
    // When reading, the caller's encoding and size win and a message is issued for each. When
    // writing, the type's own values replace them and neither message appears.
    EXPECT_EQ(s->ft.encoding.encoding, reading ? UNSIGNED : SIGNED);
    EXPECT_EQ(s->ft.encoding.sample_bits, reading ? 8u : 16u);
    EXPECT_EQ(cap.contains("Format options overriding file-type encoding"), reading);
    EXPECT_EQ(cap.contains("Format options overriding file-type sample-size"), reading);
    if (reading) {
      EXPECT_EQ(cap.messages()[0].level, 3u);
    }
  }
}

TEST_F(RawDefaults, RawRecordLeavesEverythingToTheCaller)
{
  MessageCapture cap;
  auto s = open("rb");
  EXPECT_EQ(vek_apply_raw_defaults(s->get(), wyn_false, wyn_false, wyn_true, WYN_ENCODING_UNKNOWN, 0),
            0);
  EXPECT_EQ(s->ft.signal.sample_rate, 0);
  EXPECT_EQ(s->ft.signal.channels, 0u);
  // With the sample size still 0 no length can be worked out from the file, so it stays 0.
  EXPECT_EQ(s->ft.signal.total_samples, 0u);
  EXPECT_TRUE(cap.messages().empty());
  // With a size from the caller the length follows from it.
  s->ft.encoding.sample_bits = 24;
  EXPECT_EQ(vek_apply_raw_defaults(s->get(), wyn_false, wyn_false, wyn_true, WYN_ENCODING_UNKNOWN, 0),
            0);
  // 1001 / 3 = 333, with two bytes left over. The rate and channel count are still unset at this
  // point, so the length does not depend on them.
  EXPECT_EQ(s->ft.signal.total_samples, 333u);
}
