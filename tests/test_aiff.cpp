// AIFF and AIFC: the 80-bit rate, round trips of every written encoding,
// files from independent peers, loops and comments, and malformed headers.
#include "bad_headers.h"
#include "core/getters.h"
#include "formats/aiff.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using wyntest::be32_at;
using wyntest::Bytes;
using wyntest::py;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::TempDir;

using wyntest::BadHeader;
using wyntest::BadHeaders;

namespace {

// The size field holds the length of the body alone. An odd body gets a zero byte after it that
// the size leaves out, so a body of 7 bytes takes 4 + 4 + 7 + 1 = 16 bytes while its size says 7.
// Tests that need a size that does not match the body build the bytes by hand instead.
std::vector<unsigned char> chunk(char const *id, std::vector<unsigned char> const &body)
{
  Bytes b;
  b.id(id).be32(static_cast<uint32_t>(body.size())).raw(body);
  if (body.size() & 1) b.u8(0);
  return b.v;
}

// The ten bytes come from the writer's own conversion, so a header built with this is only as
// right as that conversion; the Extended cases below pin it to literal bytes.
std::vector<unsigned char> ext(double rate)
{
  unsigned char e[10];
  vek_double_to_extended(rate, e);
  return {e, e + 10};
}

// The body is 18 bytes without a type: 2 for the channels, 4 for the frames, 2 for the bits and 10
// for the rate. A type adds its four letters and an empty compression name with its pad byte, 24
// in all. The frame count therefore sits 10 bytes after the start of the chunk's id, which is
// where the write tests look for it.
std::vector<unsigned char> comm(unsigned channels, uint32_t frames, unsigned bits, double rate,
                                char const *type = nullptr)
{
  Bytes b;
  b.be16(channels).be32(frames).be16(bits).raw(ext(rate));
  if (type) b.id(type).u8(0).u8(0);
  return chunk("COMM", b.v);
}

// Two 32-bit fields, the offset and a block size of 0, come before the data, so the chunk's size
// is the data plus 8. The offset is written as given and no filler is added for it: a caller that
// passes 2 must put the two bytes to be skipped at the front of the data itself.
std::vector<unsigned char> ssnd(std::vector<unsigned char> const &data, uint32_t offset = 0)
{
  Bytes b;
  b.be32(offset).be32(0).raw(data);
  return chunk("SSND", b.v);
}

// The FORM size counts the four letters of the type plus the chunks. The chunks are joined as they
// stand, with no check or padding, so a test can pass one whose size field lies.
std::vector<unsigned char> form(char const *type, std::vector<std::vector<unsigned char>> const &chunks)
{
  Bytes body;
  body.id(type);
  for (auto const &c : chunks) body.raw(c);
  Bytes b;
  b.id("FORM").be32(static_cast<uint32_t>(body.v.size())).raw(body.v);
  return b.v;
}


// Returns the offset of the id itself, so the chunk's size is at +4 and its body at +8. This is a
// plain byte search and not a walk over chunks: the same four letters inside an earlier body would
// match first.
size_t find_id(std::vector<unsigned char> const &v, char const *id)
{
  // Starts at 12 to pass over `FORM', its size and the type. Writing the bound as i + 4 <= size
  // lets a file shorter than that fall through to npos without a wrapping subtraction.
  for (size_t i = 12; i + 4 <= v.size(); ++i)
    if (!std::memcmp(&v[i], id, 4)) return i;
  return std::string::npos;
}

// Samples exactly representable at the given encoding and size.
std::vector<wyn_sample_t> test_signal(size_t n, wyn_encoding_t encoding, unsigned bits,
                                      unsigned seed)
{
  // A fixed seed gives the same samples on every run, so a failing case can be repeated.
  std::mt19937 rng(seed);
  std::vector<wyn_sample_t> s(n);
  // Counts the low bits to clear so that the encoding loses nothing. 16-bit PCM clears 16. A
  // 32-bit float has 24 significant bits and a sample up to 31 below its sign, so 7 go; a 64-bit
  // float holds the whole sample. The float test has to come first, since 32 - bits would wrap for
  // 64.
  unsigned const drop = encoding == WYN_ENCODING_FLOAT_PCM ? (bits == 32 ? 7 : 0) : 32 - bits;
  for (auto &x : s) {
    uint32_t const r = rng();
    x = static_cast<wyn_sample_t>(drop ? r & ~((1u << drop) - 1) : r);
  }
  // The first three samples are set to the edges: the minimum, zero and, for PCM, the largest
  // value that the size can hold, such as 0x7FFF0000 for 16 bits. The first store is not guarded,
  // so n must be at least 1.
  s[0] = WYN_SAMPLE_MIN;
  if (n > 1) s[1] = 0;
  if (encoding != WYN_ENCODING_FLOAT_PCM && n > 2)
    s[2] = static_cast<wyn_sample_t>(bits == 32 ? 0x7FFFFFFFu : 0x7FFFFFFFu & ~((1u << drop) - 1));
  return s;
}

// Reads through the AIFF handler whatever the file is, AIFC included. With seekable false the file
// is handed over as a pipe would be. The setup hook is a plain function pointer, so a lambda given
// for it cannot capture. The two out pointers are filled even when the read failed, so check rc
// before trusting them.
wyntest::HeaderRead read_aiff(std::string const &path, bool seekable = true,
                              void (*setup)(wyn_stream_t *) = nullptr,
                              wyn_out_of_band_t *oob = nullptr,
                              std::vector<std::string> *comments = nullptr)
{
  wyntest::HeaderRead r = wyntest::read_with(vek_aiff_format_fn(), path, seekable, setup);
  if (oob) *oob = r.oob;
  if (comments) *comments = r.comments;
  return r;
}

// ------------------------------------------------------------------ 80-bit numbers

struct ExtendedCase {
  // The value is what goes into the encoder and also what the decoder must give back exactly.
  double value;
  // Big-endian: a sign bit with a 15-bit exponent biased by 16383, then a 64-bit mantissa whose
  // top bit is the explicit integer bit.
  std::vector<unsigned char> bytes;
};

class Extended : public testing::TestWithParam<ExtendedCase> {};

// Each direction is checked against the literal bytes on its own. A round trip alone would pass if
// both conversions shared the same mistake.
TEST_P(Extended, BothWays)
{
  auto const &c = GetParam();
  EXPECT_EQ(ext(c.value), c.bytes);
  double const back = vek_extended_to_double(c.bytes.data());
  if (std::isinf(c.value))
    EXPECT_EQ(back, std::copysign(HUGE_VAL, c.value));
  else
    EXPECT_EQ(back, c.value);
}

// For 44100 the exponent is 0x400E - 0x3FFF = 15 and the mantissa starts with 0xAC44, which is
// 44100 itself. For 8000 the exponent is 12, so the top 16 bits hold 8000 * 8 = 0xFA00. For
// 22050.5 it is 14, and they hold 44101 = 0xAC45, twice the value, which keeps the half.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extended,
    testing::Values(ExtendedCase{44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{8000, {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{-1, {0xBF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{22050.5, {0x40, 0x0D, 0xAC, 0x45, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{HUGE_VAL, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
                    ExtendedCase{-HUGE_VAL, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}));

TEST(Extended, MaximumExponentReadsAsHugeAndDoublesSurvive)
{
  // The largest exponent with a mantissa that is not zero is a NaN pattern. The decoder must turn
  // it into HUGE_VAL as it does infinity, so a caller needs one check for both.
  unsigned char const nan_bytes[10] = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(vek_extended_to_double(nan_bytes), HUGE_VAL);
  // Each run draws a new seed, which the assertion prints so that a failure can be replayed.
  unsigned const seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 1000; ++i) {
    // The shift leaves 53 random bits, as many as a double holds, so the cast is exact. The
    // exponent runs from -100 to 99, far from overflow and from subnormals, and the 64-bit
    // mantissa has room for all 53 bits, so equality can be asked for without a tolerance.
    double const v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100);
    unsigned char e[10];
    vek_double_to_extended(v, e);
    ASSERT_EQ(vek_extended_to_double(e), v) << "seed " << seed;
  }
}

// ------------------------------------------------------------------ round trips

struct RoundTripCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits and underscores.
  char const *name;
  bool aifc;
  wyn_encoding_t encoding;
  unsigned bits;
  unsigned channels;
  // Per channel; the signal has frames * channels samples.
  size_t frames;
};

class AiffRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Writes the signal, checks the sizes in the raw bytes, then reads it back. The checks on the
// bytes matter because a reader that takes its length from the data would not notice a wrong frame
// count or FORM size.
TEST_P(AiffRoundTrip, SamplesAndHeader)
{
  auto const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path(c.aifc ? "rt.aifc" : "rt.aiff");
  auto const signal = test_signal(c.frames * c.channels, c.encoding, c.bits, 7);
  {
    // The block ends the writer's life before the file is read back.
    HandlerStream w(c.aifc ? vek_aifc_format_fn() : vek_aiff_format_fn(), path, 'w');
    ASSERT_EQ(w.start_write(48000, c.channels, c.encoding, c.bits), 0) << w->error_text;
    ASSERT_EQ(w.write(signal), signal.size());
    ASSERT_EQ(w.finish_write(), 0) << w->error_text;
  }
  auto const bytes = wyntest::read_file(path);
  EXPECT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(be32_at(bytes, 4), bytes.size() - 8); // FORM size, pad byte included
  size_t const comm_at = find_id(bytes, "COMM");
  ASSERT_NE(comm_at, std::string::npos);
  // The count is in frames and not samples: 500 for the stereo case, whose signal has 1000
  // samples. It is only known at the end, so this also shows that finish_write went back to the
  // header.
  EXPECT_EQ(be32_at(bytes, comm_at + 10), c.frames);

  // The AIFC files go through the AIFF handler too, which must tell the two apart by the type
  // inside the file.
  auto const r = read_aiff(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.rate, 48000);
  EXPECT_EQ(r.encoding, c.encoding);
  // Here the length counts samples over all channels, unlike the frame count in COMM.
  EXPECT_EQ(r.length, signal.size());
  EXPECT_EQ(r.samples, signal);
}

// The names with "odd" have sound data of an odd length and so need the pad byte: 1001 bytes, 333
// * 3 = 999 and 101 * 3 = 303. The float encodings appear only as AIFC, since the AIFF writer
// refuses them.
INSTANTIATE_TEST_SUITE_P(
    Encodings, AiffRoundTrip,
    testing::Values(RoundTripCase{"aiff_s8_mono_odd", false, WYN_ENCODING_SIGNED_PCM, 8, 1, 1001},
                    RoundTripCase{"aiff_s16_stereo", false, WYN_ENCODING_SIGNED_PCM, 16, 2, 500},
                    RoundTripCase{"aiff_s24_mono_odd", false, WYN_ENCODING_SIGNED_PCM, 24, 1, 333},
                    RoundTripCase{"aiff_s32_3ch", false, WYN_ENCODING_SIGNED_PCM, 32, 3, 100},
                    RoundTripCase{"aifc_s8_3ch_odd", true, WYN_ENCODING_SIGNED_PCM, 8, 3, 101},
                    RoundTripCase{"aifc_s16_mono", true, WYN_ENCODING_SIGNED_PCM, 16, 1, 400},
                    RoundTripCase{"aifc_s24_stereo", true, WYN_ENCODING_SIGNED_PCM, 24, 2, 200},
                    RoundTripCase{"aifc_s32_mono", true, WYN_ENCODING_SIGNED_PCM, 32, 1, 200},
                    RoundTripCase{"aifc_f32_stereo", true, WYN_ENCODING_FLOAT_PCM, 32, 2, 300},
                    RoundTripCase{"aifc_f64_mono", true, WYN_ENCODING_FLOAT_PCM, 64, 1, 300}),
    [](testing::TestParamInfo<RoundTripCase> const &info) { return std::string(info.param.name); });

// The sample 0x01000000 is stored as the byte 1, which tells the last sample from the zero pad
// after it. The SSND size must be 1001 + 8 = 1009, without the pad, although the pad is in the
// file.
TEST(AiffWrite, MonoByteDataEndsWithPadByte)
{
  TempDir dir;
  std::string const path = dir.path("pad.aiff");
  HandlerStream w(vek_aiff_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 8), 0);
  w.write(std::vector<wyn_sample_t>(1001, 0x01000000));
  ASSERT_EQ(w.finish_write(), 0);
  auto const bytes = wyntest::read_file(path);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[bytes.size() - 2], 1);
  size_t const ssnd_at = find_id(bytes, "SSND");
  EXPECT_EQ(be32_at(bytes, ssnd_at + 4), 1001u + 8);
}

// The frame count can only be filled in by seeking back, so on a pipe finish_write must report the
// failure although the sound data went out.
TEST(AiffWrite, PipeKeepsPlaceholderAndCloseFails)
{
  TempDir dir;
  std::string const path = dir.path("pipe.aiff");
  HandlerStream w(vek_aiff_format_fn(), path, 'w', false);
  ASSERT_EQ(w.start_write(8000, 2, WYN_ENCODING_SIGNED_PCM, 16), 0);
  w.write(std::vector<wyn_sample_t>(10, 0));
  EXPECT_EQ(w.finish_write(), -1);
  EXPECT_STREQ(w->error_text, "Non-seekable file.");
  auto const bytes = wyntest::read_file(path);
  // The placeholder is a number of bytes, 0x7F000000, turned into frames: two channels of two
  // bytes make 4 per frame. The five frames really written are not recorded.
  EXPECT_EQ(be32_at(bytes, find_id(bytes, "COMM") + 10), 0x7F000000u / 4);
}

// The refusal comes from start_write, before any samples are taken. Each handler names its own
// format in the message, so the two texts differ in one letter.
TEST(AiffWrite, UnsupportedEncodingsRefused)
{
  TempDir dir;
  HandlerStream a(vek_aiff_format_fn(), dir.path("a.aiff"), 'w');
  EXPECT_EQ(a.start_write(8000, 1, WYN_ENCODING_FLOAT_PCM, 32), -1);
  EXPECT_STREQ(a->error_text, "unsupported output encoding/size for AIFF header");
  HandlerStream c(vek_aifc_format_fn(), dir.path("c.aifc"), 'w');
  EXPECT_EQ(c.start_write(8000, 1, WYN_ENCODING_ULAW, 8), -1);
  EXPECT_STREQ(c->error_text, "unsupported output encoding/size for AIFC header");
}

// ------------------------------------------------------------------ loops and comments

TEST(AiffLoops, WrittenAndReadBack)
{
  // The file is written once with one loop and once with two, as the positions of the markers and
  // the loop mode depend on the count.
  for (unsigned loops : {1u, 2u}) {
    TempDir dir;
    std::string const path = dir.path("loops.aiff");
    {
      HandlerStream w(vek_aiff_format_fn(), path, 'w');
      wyn_out_of_band_t &oob = w->out_of_band;
      // The order is note, low, high, loop mode and loop count, as the checks after reading show;
      // a loop is start, length, repeat count and type. Loop 1 is filled in on both rounds, so
      // with a count of 1 the writer must leave it out by the count and not by looking for an
      // empty loop.
      oob.instrument = {60, 10, 100, 0, loops};
      oob.loops[0] = {100, 400, 1, 1};
      oob.loops[1] = {600, 200, 1, 2};
      ASSERT_EQ(w.start_write(44100, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
      w.write(std::vector<wyn_sample_t>(1000, 0));
      ASSERT_EQ(w.finish_write(), 0);
    }
    auto const bytes = wyntest::read_file(path);
    size_t const mark = find_id(bytes, "MARK");
    ASSERT_NE(mark, std::string::npos);
    // Loop 0 is bounded by markers 1 and 3, loop 1 by 2 and 4, as INST names them.
    EXPECT_EQ(bytes[mark + 8] << 8 | bytes[mark + 9], static_cast<int>(2 * loops));
    // The markers start at +10, after the id, the size and the 16-bit count. Each takes 8 bytes
    // here: id, 32-bit position and two bytes for the empty name. Hence the steps 10, 18, 26 and
    // 34. They are stored loop by loop, so the ids run 1, 3, 2, 4.
    EXPECT_EQ(bytes[mark + 10] << 8 | bytes[mark + 11], 1);
    EXPECT_EQ(bytes[mark + 18] << 8 | bytes[mark + 19], 3);
    if (loops == 2) {
      EXPECT_EQ(bytes[mark + 26] << 8 | bytes[mark + 27], 2);
      EXPECT_EQ(bytes[mark + 34] << 8 | bytes[mark + 35], 4);
    }

    wyn_out_of_band_t oob{};
    auto const r = read_aiff(path, true, nullptr, &oob);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(oob.instrument.loop_count, loops);
    EXPECT_EQ(oob.instrument.midi_note, 60);
    EXPECT_EQ(oob.instrument.midi_low, 10);
    EXPECT_EQ(oob.instrument.midi_high, 100);
    EXPECT_EQ(oob.loops[0].start, 100u);
    EXPECT_EQ(oob.loops[0].length, 400u);
    EXPECT_EQ(oob.loops[0].repeat_count, 1u);
    EXPECT_EQ(oob.loops[0].type, 1);
    if (loops == 2) {
      EXPECT_EQ(oob.loops[1].start, 600u);
      EXPECT_EQ(oob.loops[1].length, 200u);
      EXPECT_EQ(oob.loops[1].type, 2);
      // The mode went in as 0 and comes back as 0x42 for two loops and 0x41 for one, so it is no
      // plain round trip of the field.
      EXPECT_EQ(oob.instrument.loop_mode, 0x42);
    } else {
      EXPECT_EQ(oob.loops[1].repeat_count, 0u);
      EXPECT_EQ(oob.instrument.loop_mode, 0x41);
    }
  }
}

// Makes the 20 bytes of a proper INST body: six single bytes, the gain, then three 16-bit fields
// each for the sustain and the release loop. begin and end are the ids of markers and not
// positions, so they mean nothing without a matching MARK chunk. The release loop is left at zero.
std::vector<unsigned char> inst(unsigned sustain_mode, unsigned begin, unsigned end)
{
  Bytes b;
  b.u8(60).u8(0).u8(0).u8(127).u8(1).u8(127).be16(0);
  b.be16(sustain_mode).be16(begin).be16(end).be16(0).be16(0).be16(0);
  return chunk("INST", b.v);
}

// The name "abc" with its length byte fills 4 bytes, which is even, so no pad is needed and each
// marker takes 10 bytes. This differs from the 8 of the writer's empty names and makes the reader
// step over names by their length.
std::vector<unsigned char> mark(std::vector<std::pair<unsigned, uint32_t>> const &markers)
{
  Bytes b;
  b.be16(static_cast<unsigned>(markers.size()));
  for (auto const &[id, pos] : markers) b.be16(id).be32(pos).u8(3).text("abc");
  return chunk("MARK", b.v);
}

// The loop's start is the position of marker 1 and its length is 5000 - 1000 = 4000. Both lie far
// beyond the four frames of sound: the reader takes the positions as they stand and does not hold
// them against the length.
TEST(AiffLoops, SustainLoopFromMarkers)
{
  TempDir dir;
  std::string const path = dir.path("inst.aiff");
  wyntest::write_file(path, form("AIFF", {comm(1, 4, 16, 8000), mark({{1, 1000}, {2, 5000}}),
                                          inst(1, 1, 2), ssnd({0, 0, 0, 0, 0, 0, 0, 0})}));
  wyn_out_of_band_t oob{};
  auto const r = read_aiff(path, true, nullptr, &oob);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(oob.loops[0].start, 1000u);
  EXPECT_EQ(oob.loops[0].length, 4000u);
  EXPECT_EQ(oob.instrument.loop_count, 1u);
  EXPECT_EQ(oob.instrument.loop_mode, 0x41);
}

// The ids are valid but 1000 - 5000 cannot be a length. The reader drops the loop with a warning
// and still delivers the sound, so a bad loop does not cost the user the file.
TEST(AiffLoops, EndBeforeStartIsIgnored)
{
  TempDir dir;
  std::string const path = dir.path("inst.aiff");
  wyntest::write_file(path, form("AIFF", {comm(1, 4, 16, 8000), mark({{1, 5000}, {2, 1000}}),
                                          inst(1, 1, 2), ssnd({0, 0, 0, 0, 0, 0, 0, 0})}));
  MessageCapture cap;
  wyn_out_of_band_t oob{};
  auto const r = read_aiff(path, true, nullptr, &oob);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(oob.instrument.loop_count, 0u);
  EXPECT_EQ(oob.loops[0].repeat_count, 0u);
  EXPECT_TRUE(cap.contains("ends (1000) before it starts (5000)"));
}

// 22 bytes instead of 20. The reader must step over the chunk by the size it declares: going on
// after 20 bytes would take the last two for the start of the next chunk and miss SSND. The
// capture has to exist before the read to catch the warning.
TEST(AiffLoops, InstOfWrongSizeIsSkippedToItsEnd)
{
  TempDir dir;
  Bytes body;
  body.zeros(22);
  MessageCapture cap;
  auto const r =
      wyntest::read_bytes_with(vek_aiff_format_fn(), dir,
                               form("AIFF", {comm(1, 4, 16, 8000), mark({{1, 1}, {2, 3}}),
                                             chunk("INST", body.v), ssnd({0, 1, 0, 2})}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{1 << 16, 2 << 16}));
  EXPECT_TRUE(cap.contains("INST chunk of 22 bytes"));
}

// The comments are joined by newlines into one text, here "a=1\nb=2" of 7 characters, and a space
// makes the length even. The reader splits at the newline but cannot tell the space from text, so
// the last comment comes back as "b=2 ".
TEST(AiffComments, WrittenJoinedAndReadBack)
{
  TempDir dir;
  std::string const path = dir.path("c.aiff");
  {
    HandlerStream w(vek_aiff_format_fn(), path, 'w');
    wyn_append_comment(&w->out_of_band.comments, "a=1");
    wyn_append_comment(&w->out_of_band.comments, "b=2");
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    w.write({0, 1 << 16});
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const bytes = wyntest::read_file(path);
  size_t const comt = find_id(bytes, "COMT");
  // Offset 12 is the first place after the FORM header, so the comments come before every other
  // chunk.
  ASSERT_EQ(comt, 12u);
  // The 10 are a 16-bit comment count, a 32-bit time, a 16-bit marker id and the 16-bit text
  // length. With the 8 bytes of the chunk header, the text starts at +18.
  EXPECT_EQ(be32_at(bytes, comt + 4), 18u); // 8 text bytes + 10
  EXPECT_EQ(std::string(bytes.begin() + comt + 18, bytes.begin() + comt + 26), "a=1\nb=2 ");
  std::vector<std::string> comments;
  auto const r = read_aiff(path, true, nullptr, nullptr, &comments);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(comments, (std::vector<std::string>{"a=1", "b=2 "}));
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0, 1 << 16}));
}

// The text has 70002 characters, but its length field has 16 bits. It is cut to 65534, the largest
// even number that fits. Reading the one sample afterwards shows that the chunk's size agrees with
// the cut text; otherwise SSND would not be found.
TEST(AiffComments, LongCommentCutToItsLengthField)
{
  TempDir dir;
  std::string const path = dir.path("long.aiff");
  {
    HandlerStream w(vek_aiff_format_fn(), path, 'w');
    wyn_append_comment(&w->out_of_band.comments, ("x=" + std::string(70000, 'y')).c_str());
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    w.write({5 << 16});
    ASSERT_EQ(w.finish_write(), 0);
  }
  std::vector<std::string> comments;
  auto const r = read_aiff(path, true, nullptr, nullptr, &comments);
  ASSERT_EQ(r.rc, 0) << r.error;
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].size(), 65534u);
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{5 << 16}));
}

TEST(AiffComments, TextChunksAndCommentBounds)
{
  TempDir dir;
  Bytes comt;
  // The first comment is 3 characters and a pad byte. The second claims 60000 but only two
  // characters are left in the chunk. Trusting the claim would swallow the COMM and SSND chunks
  // that follow.
  comt.be16(2).be32(0).be16(0).be16(3).text("one").u8(0).be32(0).be16(0).be16(60000).text("tw");
  std::vector<std::string> comments;
  std::string const path = dir.path("t.aiff");
  // The newline inside ANNO splits it into two comments, while the two texts of the COMT chunk are
  // joined with nothing between them. The text of AUTH does not turn up among the comments. ANNO
  // and AUTH have odd lengths, so their pad bytes are stepped over as well.
  wyntest::write_file(path, form("AIFF", {chunk("ANNO", Bytes().text("note\nmore").v),
                                          chunk("AUTH", Bytes().text("who").v), chunk("COMT", comt.v),
                                          comm(1, 1, 8, 8000), ssnd({0x40})}));
  auto const r = read_aiff(path, true, nullptr, nullptr, &comments);
  ASSERT_EQ(r.rc, 0) << r.error;
  // The second comment claims more than its chunk holds: it is cut to the chunk.
  EXPECT_EQ(comments, (std::vector<std::string>{"note", "more", "onetw"}));
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0x40000000}));
}

// Either comment would fit its own 16-bit length, and one of 65534 bytes is read above. It is the
// sum of 80000 that is refused, so the limit has to be kept over the whole chunk. Unlike a claim
// beyond the chunk, this fails the read.
TEST(AiffComments, TotalAboveLimitFails)
{
  TempDir dir;
  Bytes comt;
  comt.be16(2);
  for (int i = 0; i < 2; ++i) comt.be32(0).be16(0).be16(40000).text(std::string(40000, 'c'));
  auto const r = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir,
      form("AIFF", {chunk("COMT", comt.v), comm(1, 1, 8, 8000), ssnd({0})}));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "AIFF: Comment too long in Comment: header");
}

// ------------------------------------------------------------------ reading variants

TEST(AiffRead, OddSampleSizesRoundUp)
{
  // Samples of 12 bits sit at the top of two bytes, so 0x1230 reads as 0x12300000 and the size is
  // reported as 16. In the same way 20 bits take three bytes and are reported as 24.
  TempDir dir;
  auto r = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir,
      form("AIFF", {comm(1, 2, 12, 8000), ssnd({0x12, 0x30, 0xFF, 0xF0})}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.bits, 16u);
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0x12300000, static_cast<wyn_sample_t>(0xFFF00000)}));
  r = wyntest::read_bytes_with(vek_aiff_format_fn(), dir,
                               form("AIFF", {comm(1, 1, 20, 8000), ssnd({0x12, 0x34, 0x50})}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.bits, 24u);
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0x12345000}));
}

// `sowt' holds the same samples with the bytes of each swapped. 0x8000 and 0x7FFF are among them
// because a missed swap would turn them into 0x0080 and 0xFF7F.
TEST(AiffRead, SowtReadsAsTwos)
{
  TempDir dir;
  auto const be = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir,
      form("AIFC",
           {comm(2, 2, 16, 8000, "twos"), ssnd({0x12, 0x34, 0x80, 0x00, 0x00, 0x01, 0x7F, 0xFF})}));
  auto const le = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir,
      form("AIFC",
           {comm(2, 2, 16, 8000, "sowt"), ssnd({0x34, 0x12, 0x00, 0x80, 0x01, 0x00, 0xFF, 0x7F})}));
  ASSERT_EQ(be.rc, 0) << be.error;
  ASSERT_EQ(le.rc, 0) << le.error;
  EXPECT_EQ(be.samples.size(), 4u);
  EXPECT_EQ(be.samples, le.samples);
}

// The offset of 2 counts from the end of the two SSND fields, so both 9s are passed over and the
// samples start at the 1.
TEST(AiffRead, SsndOffsetIsSkipped)
{
  TempDir dir;
  auto const r = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir, form("AIFF", {comm(1, 2, 8, 8000), ssnd({9, 9, 1, 2}, 2)}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{1 << 24, 2 << 24}));
}

// Without COMM the data has no format of its own, so the reader falls back on what the caller set
// on the stream: {1, 0} as one 16-bit sample is 0x0100, or 1 << 24. The second read of the same
// file sets nothing and must fail.
TEST(AiffRead, MissingCommUsesTheCallersDescription)
{
  TempDir dir;
  std::string const path = dir.path("nocomm.aiff");
  wyntest::write_file(path, form("AIFF", {ssnd({1, 0, 2, 0})}));
  auto const r = read_aiff(path, true, [](wyn_stream_t *ft) {
    ft->signal.channels = 2;
    ft->signal.sample_rate = 11025;
    ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
    ft->encoding.sample_bits = 16;
  });
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.bits, 16u);
  EXPECT_EQ(r.rate, 11025);
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{1 << 24, 2 << 24}));

  auto const bare = read_aiff(path);
  EXPECT_EQ(bare.rc, -1);
  EXPECT_EQ(bare.error, "Bogus AIFF file: no COMM section.");
}

// The MARK chunk comes after the sound. On a pipe the reader cannot look ahead and come back, so
// it starts on the samples at once and meets the chunk when it is too late to use; all it can do
// then is warn.
TEST(AiffRead, PipeStopsAtSoundDataAndWarnsOfTailChunks)
{
  TempDir dir;
  std::string const path = dir.path("tail.aiff");
  wyntest::write_file(path, form("AIFF", {comm(1, 2, 8, 8000), ssnd({1, 2}), mark({{1, 0}})}));
  MessageCapture cap;
  auto const r = read_aiff(path, false);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{1 << 24, 2 << 24}));
  EXPECT_TRUE(cap.contains("Ignoring AIFF tail chunk: `MARK'"));
  EXPECT_TRUE(cap.contains("You're stripping MIDI/loop info!"));
}

// ------------------------------------------------------------------ malformed headers

std::vector<unsigned char> short_comm(size_t size)
{
  // The full body has 30 bytes, and the resize cuts it to the wanted size, which chunk() then
  // declares truthfully. At 17 the last byte of the rate is gone; at 20 the 18 bytes of a plain
  // COMM are there, but only half of the type.
  Bytes b;
  b.be16(1).be32(1).be16(16).raw(ext(8000)).id("NONE").zeros(8);
  b.v.resize(size);
  return chunk("COMM", b.v);
}

// Takes the ten bytes of the rate as they are, so a test can give patterns such as infinity
// directly.
std::vector<unsigned char> rate_comm(std::vector<unsigned char> rate)
{
  Bytes b;
  b.be16(1).be32(1).be16(16).raw(rate);
  return chunk("COMM", b.v);
}

// An unknown chunk claiming 0xFFFFFFFF bytes whose body, were its padded
// size to wrap to 0, would be read as a refused COMM chunk.
std::vector<unsigned char> huge_unknown_chunk()
{
  // Built by hand because chunk() would write the true size. 0xFFFFFFFF is odd, so its pad makes
  // it 0x100000000, which is 0 in 32 bits. The COMM inside pairs 16 bits with `fl32', so walking
  // into it would show as a different error message.
  Bytes b;
  b.id("JUNK").be32(0xFFFFFFFFu).raw(comm(1, 1, 16, 8000, "fl32"));
  return b.v;
}

// Each case gives the handler, a name, the bytes and the exact error text. Several sit just past a
// limit: 17 bytes where COMM needs 18, 7 where SSND needs 8, an offset of 3 into 2 bytes of data
// and a rate of 2^31. `FL64' in capitals is reported as `fl64', so both spellings lead to the same
// type. The offset and sample size cases carry a valid COMM layout so that the check under test is
// the one that stops the read.
INSTANTIATE_TEST_SUITE_P(
    Aiff, BadHeaders,
    testing::Values(
        BadHeader{"aiff", "no_form", Bytes().id("RIFF").be32(4).id("AIFF").v,
                  "AIFF header does not begin with magic word `FORM'"},
        BadHeader{"aiff", "wrong_type", Bytes().id("FORM").be32(4).id("WAVE").v,
                  "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type"},
        BadHeader{"aiff", "no_chunks", Bytes().id("FORM").be32(4).id("AIFF").v,
                  "Missing SSND chunk in AIFF file"},
        BadHeader{"aiff", "no_ssnd", form("AIFF", {comm(1, 1, 16, 8000)}),
                  "Missing SSND chunk in AIFF file"},
        BadHeader{"aiff", "huge_chunk_no_ssnd", form("AIFF", {huge_unknown_chunk()}),
                  "Missing SSND chunk in AIFF file"},
        BadHeader{"aiff", "comm_17", form("AIFF", {short_comm(17), ssnd({0, 0})}),
                  "AIFF COMM chunk of 17 bytes is too short"},
        BadHeader{"aiff", "comm_20", form("AIFF", {short_comm(20), ssnd({0, 0})}),
                  "AIFF COMM chunk of 20 bytes is too short"},
        BadHeader{"aiff", "ssnd_7",
                  form("AIFF", {comm(1, 1, 16, 8000), chunk("SSND", {0, 0, 0, 0, 0, 0, 0})}),
                  "AIFF SSND chunk of 7 bytes is too small"},
        BadHeader{"aiff", "ssnd_offset_past_data",
                  form("AIFF", {comm(1, 1, 16, 8000), ssnd({0, 0}, 3)}),
                  "AIFF SSND offset 3 is past the end of its data"},
        BadHeader{"aiff", "sample_size_0", form("AIFF", {comm(1, 1, 0, 8000), ssnd({0, 0})}),
                  "unsupported sample size in AIFF header: 0"},
        BadHeader{"aiff", "sample_size_40", form("AIFF", {comm(1, 1, 40, 8000), ssnd({0, 0})}),
                  "unsupported sample size in AIFF header: 40"},
        BadHeader{"aiff", "fl32_size_64",
                  form("AIFC", {comm(1, 1, 64, 8000, "fl32"), ssnd({0, 0})}),
                  "Sample size of 64 is not consistent with `fl32' compression type"},
        BadHeader{"aiff", "fl64_size_32",
                  form("AIFC", {comm(1, 1, 32, 8000, "FL64"), ssnd({0, 0})}),
                  "Sample size of 32 is not consistent with `fl64' compression type"},
        BadHeader{"aiff", "unknown_type",
                  form("AIFC", {comm(1, 1, 16, 8000, "ima4"), ssnd({0, 0})}),
                  "Unsupported AIFC compression type `ima4'"},
        BadHeader{"aiff", "rate_zero",
                  form("AIFF", {rate_comm(std::vector<unsigned char>(10, 0)), ssnd({0, 0})}),
                  "AIFF header has invalid sample rate 0"},
        BadHeader{"aiff", "rate_infinite",
                  form("AIFF", {rate_comm({0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), ssnd({0, 0})}),
                  "AIFF header has invalid sample rate inf"},
        BadHeader{"aiff", "rate_negative", form("AIFF", {rate_comm(ext(-8000)), ssnd({0, 0})}),
                  "AIFF header has invalid sample rate -8000"},
        BadHeader{"aiff", "rate_2_31", form("AIFF", {rate_comm(ext(2147483648.0)), ssnd({0, 0})}),
                  "AIFF header has invalid sample rate 2.14748e+09"},
        BadHeader{"aiff", "anno_past_end",
                  form("AIFF", {Bytes().id("ANNO").be32(0xFFFFFFFFu).text("abc").v}),
                  "AIFF: Unexpected EOF in Annotation: header"}),
    wyntest::bad_header_name);

// The same chunk that leads to an error before the sound data is harmless after it: SSND has
// already been found, so the reader ends its walk and plays the sample. If the size wrapped, the
// refused COMM inside would make the read fail.
TEST(AiffBadHeader, HugeChunkAfterSoundDataEndsTheWalk)
{
  TempDir dir;
  auto const r = wyntest::read_bytes_with(
      vek_aiff_format_fn(), dir,
      form("AIFF", {comm(1, 1, 8, 8000), ssnd({7}), huge_unknown_chunk()}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{7 << 24}));
}

// Cuts a file with all the usual chunks after every possible number of bytes, from none to one
// short of the whole. A cut may still read, since one inside the sound data leaves a good header.
// What must hold is that a failure comes with a message and that no more than the four samples of
// the full file appear.
TEST(AiffBadHeader, TruncatedAtEveryOffset)
{
  Bytes comt;
  comt.be16(1).be32(0).be16(0).be16(3).text("abc").u8(0);
  auto const full = form("AIFC", {chunk("FVER", Bytes().be32(0xA2805140u).v), chunk("ANNO", Bytes().text("x").v),
                                  chunk("COMT", comt.v), comm(2, 2, 16, 8000, "NONE"),
                                  mark({{1, 0}, {2, 1}}), inst(1, 1, 2), ssnd({1, 2, 3, 4, 5, 6, 7, 8})});
  TempDir dir;
  // Both ways are needed because the seekable reader walks on beyond SSND while the pipe reader
  // stops there.
  for (bool seekable : {true, false}) {
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<unsigned char> const part(full.begin(), full.begin() + static_cast<long>(n));
      std::string const path = dir.path("cut.aiff");
      wyntest::write_file(path, part);
      auto const r = read_aiff(path, seekable);
      if (r.rc != 0) {
        EXPECT_FALSE(r.error.empty()) << n;
      }
      EXPECT_LE(r.samples.size(), 4u) << n;
    }
  }
}

// ------------------------------------------------------------------ peers


TEST(AiffPeers, ReadsFilesWrittenByPythonAifc)
{
  // setup is Python text pasted into the script; width is in bytes per sample.
  struct Case {
    char const *ext, *setup;
    unsigned channels, width;
  } const cases[] = {
      {"aiff", "f.aiff()", 2, 2},
      {"aiff", "f.aiff()", 1, 1},
      {"aifc", "f.aifc(); f.setcomptype(b'NONE', b'not compressed')", 2, 3},
      {"aifc", "f.aifc(); f.setcomptype(b'sowt', b'')", 2, 2},
  };
  for (auto const &c : cases) {
    TempDir dir;
    std::string const path = dir.path(std::string("peer.") + c.ext);
    // The frames are the bytes i * 37 mod 256, a pattern with no two neighbours alike, so a shift
    // by one byte or a swap shows up. The mark adds a MARK chunk that the reader has to get past.
    std::string const script =
        "import aifc; f = aifc.open('" + path + "', 'wb'); " + c.setup + "; f.setnchannels(" +
        std::to_string(c.channels) + "); f.setsampwidth(" + std::to_string(c.width) +
        "); f.setframerate(22050); f.setmark(1, 3, b'm'); "
        "f.writeframes(bytes((i * 37) % 256 for i in range(" +
        std::to_string(c.channels * c.width * 100) + "))); f.close()";
    ASSERT_EQ(wyntest::run(py(script)), 0) << script;
    auto const r = read_aiff(path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.bits, c.width * 8);
    EXPECT_EQ(r.rate, 22050);
    ASSERT_EQ(r.samples.size(), c.channels * 100u);
    // The peer's frames are big-endian whatever the file holds ("sowt" swaps them).
    for (size_t i = 0; i < r.samples.size(); ++i) {
      // Builds the expected sample from its bytes, high byte first, and moves it to the top of 32
      // bits. For width 2 and i = 1 the bytes are 2 * 37 = 0x4A and 3 * 37 = 0x6F, so the sample
      // is 0x4A6F0000.
      uint32_t v = 0;
      for (unsigned b = 0; b < c.width; ++b)
        v = v << 8 | static_cast<uint32_t>(((i * c.width + b) * 37) % 256);
      ASSERT_EQ(static_cast<uint32_t>(r.samples[i]), v << (32 - 8 * c.width)) << c.ext << " " << i;
    }
  }
}

// The loop and the comment are there to put more chunks than COMM and SSND before the peer, which
// must still find the right frame count and data.
TEST(AiffPeers, PythonAifcReadsWhatWeWrite)
{
  for (bool aifc : {false, true}) {
    TempDir dir;
    std::string const path = dir.path(aifc ? "ours.aifc" : "ours.aiff");
    auto const signal = test_signal(2 * 257, WYN_ENCODING_SIGNED_PCM, 16, 3);
    {
      HandlerStream w(aifc ? vek_aifc_format_fn() : vek_aiff_format_fn(), path, 'w');
      w->out_of_band.instrument = {60, 0, 127, 0, 1};
      w->out_of_band.loops[0] = {10, 20, 1, 1};
      wyn_append_comment(&w->out_of_band.comments, "c=d");
      ASSERT_EQ(w.start_write(44100, 2, WYN_ENCODING_SIGNED_PCM, 16), 0);
      w.write(signal);
      ASSERT_EQ(w.finish_write(), 0);
    }
    std::string out;
    std::string const script = "import aifc; f = aifc.open('" + path +
                               "', 'rb'); print(f.getnchannels(), f.getsampwidth(), f.getframerate(), "
                               "f.getnframes()); print(f.readframes(f.getnframes()).hex())";
    ASSERT_EQ(wyntest::run(py(script), &out), 0);
    std::string expected = "2 2 44100 257\n";
    char hex[8];
    // The peer prints its frames as hex in file order. Four digits of the upper 16 bits match that
    // because the file is big-endian. The buffer needs 5 bytes with the terminator.
    for (auto s : signal) {
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(static_cast<uint32_t>(s) >> 16));
      expected += hex;
    }
    EXPECT_EQ(out, expected + "\n");
  }
}

TEST(AiffPeers, FloatAifcBothWaysWithSndfile)
{
  TempDir dir;
  // Ours to a raw float file through the peer.
  std::string const ours = dir.path("ours.aifc");
  // test_signal leaves 24 significant bits for this encoding, which is why the comparison with the
  // peer's floats below can be exact.
  auto const signal = test_signal(2 * 300, WYN_ENCODING_FLOAT_PCM, 32, 5);
  {
    HandlerStream w(vek_aifc_format_fn(), ours, 'w');
    ASSERT_EQ(w.start_write(16000, 2, WYN_ENCODING_FLOAT_PCM, 32), 0);
    w.write(signal);
    ASSERT_EQ(w.finish_write(), 0);
  }
  std::string const raw = dir.path("peer.raw");
  ASSERT_EQ(wyntest::run("sndfile-convert -float32 " + ours + " " + raw + " >/dev/null 2>&1"), 0);
  auto const raw_bytes = wyntest::read_file(raw);
  ASSERT_EQ(raw_bytes.size(), signal.size() * 4);
  for (size_t i = 0; i < signal.size(); ++i) {
    float f;
    std::memcpy(&f, &raw_bytes[4 * i], 4); // the peer writes the machine's order
    ASSERT_EQ(static_cast<double>(f), signal[i] / 2147483648.0) << i;
  }

  // The peer's float AIFC (with chunks of its own to skip) back to us.
  std::string const wav = dir.path("in.wav");
  // Writes a WAV header by hand: format 3 is float, with 8 bytes per stereo frame and 16000 * 8 =
  // 128000 bytes per second. The 600 values are whole numbers over 1024 between -1000 and 1000, so
  // they are exact as floats and stay inside full scale.
  std::string const script =
      "import struct; d = b''.join(struct.pack('<f', ((i * 7919) % 2001 - 1000) / 1024.0) for i in range(600)); "
      "h = b'RIFF' + struct.pack('<I', 36 + len(d)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 3, 2, 16000, 128000, 8, 32) "
      "+ b'data' + struct.pack('<I', len(d)); open('" + wav + "', 'wb').write(h + d)";
  ASSERT_EQ(wyntest::run(py(script)), 0);
  std::string const theirs = dir.path("theirs.aifc");
  ASSERT_EQ(wyntest::run("sndfile-convert -float32 " + wav + " " + theirs + " >/dev/null 2>&1"), 0);
  auto const r = read_aiff(theirs);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.encoding, WYN_ENCODING_FLOAT_PCM);
  EXPECT_EQ(r.channels, 2u);
  ASSERT_EQ(r.samples.size(), 600u);
  // A value of k / 1024 becomes k * 2^31 / 2^10 = k * 2^21. For i = 1, 7919 mod 2001 is 1916, k is
  // 916 and the sample must be 916 * 2^21 = 1920991232.
  for (size_t i = 0; i < 600; ++i)
    ASSERT_EQ(r.samples[i], static_cast<wyn_sample_t>(((static_cast<long>(i) * 7919) % 2001 - 1000) * (1 << 21))) << i;
}

// The sound data is 3 * 99 * 3 = 891 bytes and the comment has 3 characters, so both need padding,
// and the two loops add the marker and instrument chunks. The peer widens 24 bits to 32 by putting
// them at the top, as the samples here are, so the numbers can be compared directly.
TEST(AiffPeers, SndfileReadsOurIntegerAiff)
{
  TempDir dir;
  std::string const ours = dir.path("ours.aiff");
  auto const signal = test_signal(3 * 99, WYN_ENCODING_SIGNED_PCM, 24, 11);
  {
    HandlerStream w(vek_aiff_format_fn(), ours, 'w');
    w->out_of_band.instrument = {60, 0, 127, 0, 2};
    w->out_of_band.loops[0] = {1, 2, 1, 1};
    w->out_of_band.loops[1] = {3, 4, 1, 1};
    wyn_append_comment(&w->out_of_band.comments, "odd");
    ASSERT_EQ(w.start_write(96000, 3, WYN_ENCODING_SIGNED_PCM, 24), 0);
    w.write(signal);
    ASSERT_EQ(w.finish_write(), 0);
  }
  std::string const raw = dir.path("peer.raw");
  ASSERT_EQ(wyntest::run("sndfile-convert -pcm32 " + ours + " " + raw + " >/dev/null 2>&1"), 0);
  auto const raw_bytes = wyntest::read_file(raw);
  ASSERT_EQ(raw_bytes.size(), signal.size() * 4);
  for (size_t i = 0; i < signal.size(); ++i) {
    int32_t v;
    std::memcpy(&v, &raw_bytes[4 * i], 4);
    ASSERT_EQ(v, signal[i]) << i;
  }
}

} // namespace

namespace {

// Through the library's own open, write and close: byte order resolution,
// negotiation and the header rewrite at the close.
TEST(AiffStreams, WrittenAndReadThroughTheOpenFunctions)
{
  for (char const *type : {"aiff", "aifc"}) {
    TempDir dir;
    std::string const path = dir.path(std::string("open.") + type);
    // The length is given as 0, so the 100 samples reported on reading must come from the 50
    // frames that the close wrote into the header.
    wyn_signal_info_t signal{44100, 2, 16, 0, nullptr};
    wyn_encoding_info_t encoding{};
    wyn_init_encodinginfo(&encoding);
    encoding.encoding = WYN_ENCODING_SIGNED_PCM;
    encoding.sample_bits = 16;
    wyn_out_of_band_t oob{};
    oob.instrument = {60, 0, 127, 0, 1};
    oob.loops[0] = {4, 8, 1, 1};
    std::vector<wyn_sample_t> const samples = test_signal(2 * 50, WYN_ENCODING_SIGNED_PCM, 16, 9);
    wyn_stream_t *out = wyn_open_write(path.c_str(), &signal, &encoding, nullptr, &oob, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(wyn_write(out, samples.data(), samples.size()), samples.size());
    EXPECT_EQ(wyn_close(out), 0);

    // No type is given here, so the library has to choose the handler itself, and the name check
    // below shows that it picks the one that matches the file.
    wyn_stream_t *in = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->handler.names[0], type);
    EXPECT_EQ(in->signal.channels, 2u);
    EXPECT_EQ(in->signal.sample_rate, 44100);
    EXPECT_EQ(in->signal.total_samples, samples.size());
    if (!std::strcmp(type, "aiff")) { // the AIFC header carries no loops
      EXPECT_EQ(in->out_of_band.loops[0].start, 4u);
      EXPECT_EQ(in->out_of_band.loops[0].length, 8u);
    }
    // Asks for 200 although only 100 were written, so that samples beyond the sound data would be
    // seen; the vector is then cut to what was really read.
    std::vector<wyn_sample_t> got(200);
    got.resize(wyn_read(in, got.data(), got.size()));
    EXPECT_EQ(got, samples);
    EXPECT_EQ(wyn_close(in), 0);
  }
}

} // namespace
