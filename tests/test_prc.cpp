// PRC: the frame bytes of the worked examples, cardinals over their whole
// range, A-law and IMA round trips, hand-made frames, seeking and bad headers.
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
wyn_format_handler_t const *vek_prc_format_fn(void);
uint32_t vek_prc_read_cardinal(wyn_stream_t *ft);
int vek_prc_write_cardinal(wyn_stream_t *ft, uint32_t value);
}

using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::TempDir;
using wyntest::le32_at;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::write_with;

namespace {

using Samples = std::vector<wyn_sample_t>;

wyn_format_handler_t const *prc() { return vek_prc_format_fn(); }

std::vector<unsigned char> const signature = {
    0x37, 0x00, 0x00, 0x10, 0x6D, 0x00, 0x00, 0x10, 0x7E, 0x00, 0x00, 0x10, 0xCF, 0xAC,
    0x08, 0x55, 0x14, 0x00, 0x00, 0x00, 0x04, 0x52, 0x00, 0x00, 0x10, 0x34, 0x00, 0x00,
    0x00, 0x89, 0x00, 0x00, 0x10, 0x25, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x10};
// The sum is 72 bytes: the 41-byte signature, the name's length byte, the 10 characters of the
// name and 20 bytes of fields. The sample count therefore sits at offset 52, the encoding at 56
// and the byte count at 68.
constexpr size_t header_size = 41 + 1 + 10 + 20;

// The defaults match what the writer produces, so its output can be compared with this byte for
// byte. Changing one argument spoils one field and leaves the rest valid.
Bytes prc_header(uint32_t samples, uint32_t encoding, uint32_t bytes, unsigned volume = 3,
                 unsigned name_byte = 0x2A, char const *name = "record.app")
{
  return Bytes().raw(signature).u8(name_byte).text(name).le32(samples).le32(encoding).le16(0)
      .u8(volume).u8(0).le32(0).le32(bytes);
}

// n samples of a half-scale sine, 0.07 radians a sample.
Samples half_sine(size_t n) { return wyntest::sine(n, 1, 0.07, 2 * M_PI, 0.5); }

TEST(Prc, ThousandImaSamplesMakeTwoFrames)
{
  TempDir dir;
  std::string const path = dir.path("two.prc");
  ASSERT_EQ(write_with(prc(), path, half_sine(1000), 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  auto const b = wyntest::read_file(path);
  // 1000 samples split into frames of 800 and 200. The first has 8 bytes in front of its 400 code
  // bytes (two samples a byte), the second 7 in front of 100, because its length 104 fits a
  // one-byte cardinal and 404 does not.
  ASSERT_EQ(b.size(), header_size + 8 + 400 + 7 + 100);
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + long(header_size)),
            prc_header(1000, 0x100001A1, 8 + 400 + 7 + 100).v);
  size_t at = header_size;
  // A frame opens with its sample count and its length as cardinals. A two-byte cardinal is value
  // * 4 + 1, low byte first: 800 gives 3201 = 0x0C81, and 4 + 400 = 404 gives 1617 = 0x0651. The 4
  // covers the plain 32-bit sample count that follows.
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + long(at), b.begin() + long(at) + 4),
            (std::vector<unsigned char>{0x81, 0x0C, 0x51, 0x06}));
  EXPECT_EQ(le32_at(b, at + 4), 800u);
  at += 8 + 400;
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + long(at), b.begin() + long(at) + 3),
            (std::vector<unsigned char>{0x21, 0x03, 0xD0}));
  EXPECT_EQ(le32_at(b, at + 3), 200u);

  HandlerStream r(prc(), path, 'r');
  ASSERT_EQ(r.start_read(), 0) << r->error_text;
  EXPECT_EQ(r->signal.total_samples, 1000u);
  Samples const got = r.read_rest();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_GT(wyntest::snr_db(half_sine(1000), got), 15);
  EXPECT_EQ(r->handler.stop_read(r.get()), 0);
}

TEST(Prc, ThreeImaSamplesEndInAHalfByte)
{
  TempDir dir;
  std::string const path = dir.path("three.prc");
  ASSERT_EQ(write_with(prc(), path, half_sine(3), 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), header_size + 6 + 2);
  EXPECT_EQ(b[header_size], 6u);     // 3
  EXPECT_EQ(b[header_size + 1], 12u); // 2 + 4
  EXPECT_EQ(le32_at(b, header_size + 2), 3u);
  // Codes fill a byte from the high half down, so the third code leaves the low half of the last
  // byte unused, and it must be zero.
  EXPECT_EQ(b.back() & 0x0F, 0);
}

// Frames are coded afresh: a frame boundary between calls gives the same
// frames as one call, however the samples arrive.
TEST(Prc, FramesDoNotDependOnEarlierCalls)
{
  TempDir dir;
  Samples const s = half_sine(7);
  std::string const one = dir.path("one.prc"), two = dir.path("two.prc");
  ASSERT_EQ(write_with(prc(), one, s, 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  HandlerStream w(prc(), two, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  EXPECT_EQ(w.write(Samples(s.begin(), s.begin() + 3)), 3u);
  // All seven samples go in after the first three, so this frame has the same input as the only
  // frame of one.prc. A predictor or step index carried over would change its codes.
  EXPECT_EQ(w.write(Samples(s.begin(), s.end())), 7u);
  ASSERT_EQ(w.finish_write(), 0);
  auto const a = wyntest::read_file(one), b = wyntest::read_file(two);
  // The second file: a frame of 3 (2 code bytes), then one like the first file's.
  ASSERT_EQ(b.size(), a.size() + 6 + 2);
  EXPECT_EQ(std::vector<unsigned char>(b.end() - long(a.size() - header_size), b.end()),
            std::vector<unsigned char>(a.begin() + long(header_size), a.end()));
  EXPECT_EQ(le32_at(b, 42 + 10), 10u);
}

TEST(Prc, ALawRoundTripIsExact)
{
  TempDir dir;
  // Encoding 0 stores one A-law byte a sample without frames, so the byte count equals the sample
  // count. All 256 codes are decoded and encoded again, and the final comparison covers the header
  // too.
  Bytes file = prc_header(256, 0, 256);
  for (unsigned i = 0; i < 256; ++i) file.u8(i);
  auto const first = read_bytes_with(prc(), dir, file.v);
  ASSERT_EQ(first.rc, 0) << first.error;
  EXPECT_EQ(first.encoding, WYN_ENCODING_ALAW);
  ASSERT_EQ(first.samples.size(), 256u);
  std::string const path = dir.path("alaw.prc");
  ASSERT_EQ(write_with(prc(), path, first.samples, 8000, 1, WYN_ENCODING_ALAW, 8), 0);
  EXPECT_EQ(wyntest::read_file(path), file.v);
}

TEST(Prc, HandMadeFramesWithAnEmptyOne)
{
  TempDir dir;
  // IMA code 7 at index 0 (step 7): 105 >> 3 = 13, index 8 (step 16); then
  // code 0: +2, index 7 (step 14); +1, index 6 (step 13); +1.
  Bytes file = prc_header(7, 0x100001A1, 0);
  file.u8(0).u8(8).le32(0);                       // a frame of no samples
  // 8 and 12 are the one-byte cardinals (value * 2) of 4 samples and 4 + 2 bytes. The high half of
  // 0x70 comes first, so the codes are 7, 0, 0, 0; the 3-sample frame drops the last one.
  file.u8(8).u8(12).le32(4).u8(0x70).u8(0x00);    // 4 samples
  file.u8(6).u8(12).le32(3).u8(0x70).u8(0x00);    // 3 samples, coded afresh
  auto const r = read_bytes_with(prc(), dir, file.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  Samples expected;
  // The decoder's values are 16 bits wide and fill the upper half of a sample, hence the factor
  // 65536. The second frame starts at 13 again because predictor and index are reset for each
  // frame.
  for (int v : {13, 15, 16, 17, 13, 15, 16}) expected.push_back(v * 65536);
  EXPECT_EQ(r.samples, expected);
}

TEST(Prc, SplitReadsEqualOneLargeRead)
{
  TempDir dir;
  std::string const path = dir.path("split.prc");
  ASSERT_EQ(write_with(prc(), path, half_sine(2345), 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  Samples const whole = read_with(prc(), path).samples;
  ASSERT_EQ(whole.size(), 2345u);
  // 2345 samples make frames of 800, 800 and 745. Neither 3 nor 7 divides 800, so these reads
  // cross frame boundaries, and odd sizes also stop between the two codes of one byte.
  for (size_t step : {size_t(1), size_t(3), size_t(7)}) {
    HandlerStream r(prc(), path, 'r');
    ASSERT_EQ(r.start_read(), 0);
    EXPECT_EQ(r.read_in_steps(step), whole) << "reads of " << step;
    r->handler.stop_read(r.get());
  }
}

class PrcCardinal : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PrcCardinal, WrittenAndReadBack)
{
  uint32_t const v = GetParam();
  TempDir dir;
  std::string const path = dir.path("c.bin");
  {
    // start_write is not called, so the file holds nothing but the cardinal. The flush puts its
    // bytes on disk before they are read back.
    HandlerStream w(prc(), path, 'w');
    ASSERT_EQ(vek_prc_write_cardinal(w.get(), v), 0);
    std::fflush(w->file);
  }
  auto const b = wyntest::read_file(path);
  EXPECT_EQ(b.size(), v < 128 ? 1u : v < 16384 ? 2u : 4u);
  HandlerStream r(prc(), path, 'r');
  EXPECT_EQ(vek_prc_read_cardinal(r.get()), v);
  EXPECT_EQ(vek_prc_read_cardinal(r.get()), UINT32_MAX); // the end of the file
}

// The values sit on both sides of the size limits, 127/128 and 16383/16384, and end at 2^29 - 1.
INSTANTIATE_TEST_SUITE_P(Prc, PrcCardinal,
                         ::testing::Values(0u, 1u, 127u, 128u, 800u, 16383u, 16384u, 32767u,
                                           32768u, 1u << 20, 0x1FFFFFFFu));

TEST(Prc, CardinalWithAllThreeLowBitsSetIsReadUnshifted)
{
  TempDir dir;
  std::string const path = dir.path("c7.bin");
  wyntest::write_file(path, {0x07, 0x12});
  HandlerStream r(prc(), path, 'r');
  EXPECT_EQ(vek_prc_read_cardinal(r.get()), 0x1207u);
}

TEST(Prc, CallerRateAndChannelsAreOverridden)
{
  TempDir dir;
  Bytes file = prc_header(4, 0, 4).u8(0xD5).u8(0xD5).u8(0x55).u8(0x55);
  wyntest::write_file(dir.path("r.prc"), file.v);
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 3;
  HandlerStream r(prc(), dir.path("r.prc"), 'r');
  r->signal.sample_rate = 16000;
  r->signal.channels = 2;
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r->signal.sample_rate, 8000);
  EXPECT_EQ(r->signal.channels, 1u);
  EXPECT_TRUE(capture.contains("PRC only supports 8 kHz; overriding."));
  EXPECT_TRUE(capture.contains("PRC only supports 1 channel; overriding."));
}

TEST(Prc, SeekingALawMatchesAStraightReadAndImaRefuses)
{
  TempDir dir;
  std::string const alaw = dir.path("a.prc"), ima = dir.path("i.prc");
  ASSERT_EQ(write_with(prc(), alaw, half_sine(500), 8000, 1, WYN_ENCODING_ALAW, 8), 0);
  Samples const whole = read_with(prc(), alaw).samples;
  HandlerStream r(prc(), alaw, 'r');
  ASSERT_EQ(r.start_read(), 0);
  // A-law gives every sample a fixed place, one byte each, so 50 samples from 123 equal entries
  // 123 to 172 of the straight read. An IMA code depends on those before it, and there the seek is
  // refused.
  ASSERT_EQ(r->handler.seek(r.get(), 123), 0);
  Samples buf(50);
  ASSERT_EQ(r->handler.read(r.get(), buf.data(), 50), 50u);
  EXPECT_EQ(buf, Samples(whole.begin() + 123, whole.begin() + 173));

  ASSERT_EQ(write_with(prc(), ima, half_sine(500), 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  HandlerStream i(prc(), ima, 'r');
  ASSERT_EQ(i.start_read(), 0);
  EXPECT_EQ(i->handler.seek(i.get(), 2), -1);
  i->handler.stop_read(i.get());
}

TEST(Prc, OnAPipeTheHeaderKeepsItsFirstLength)
{
  TempDir dir;
  std::string const path = dir.path("pipe.prc");
  MessageCapture capture;
  {
    HandlerStream w(prc(), path, 'w', false);
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
    EXPECT_EQ(w.write(half_sine(10)), 10u);
    EXPECT_EQ(w->handler.stop_write(w.get()), 0);
  }
  EXPECT_TRUE(capture.contains("Header will have invalid file length since file is not seekable"));
  auto const b = wyntest::read_file(path);
  // The count at offset 52 stays 0 although ten samples follow, since the stream cannot go back;
  // stop_write still succeeds and only warns. The frame is whole: two one-byte cardinals, the
  // 4-byte count and 5 code bytes.
  EXPECT_EQ(le32_at(b, 52), 0u);
  EXPECT_EQ(b.size(), header_size + 6 + 5);
}

TEST(Prc, BadHeaders)
{
  TempDir dir;
  MessageCapture quiet;
  // Each header is sound up to the one field at fault, so the message also shows which check
  // stopped the read. The length byte 0x29 appears as decimal 41.
  std::vector<wyntest::BadHeader> const cases = {
      {"prc", "name length", prc_header(0, 0, 0, 3, 0x29).v,
       "Invalid length byte for application name string 41"},
      {"prc", "name", prc_header(0, 0, 0, 3, 0x2A, "record.ap_").v,
       "Invalid application name string record.ap_"},
      {"prc", "encoding", prc_header(0, 7, 0).v, "Unrecognised encoding"},
      {"prc", "signature", Bytes().zeros(41).v, "Not a Psion Record file"},
      {"prc", "short", Bytes().raw(signature).u8(0x2A).text("rec").v, "premature EOF"},
  };
  for (auto const &c : cases) {
    auto const r = read_bytes_with(prc(), dir, c.bytes);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // The name is compared without regard to case; a volume outside 1..5 warns.
  MessageCapture capture;
  auto const r = read_bytes_with(prc(), dir, prc_header(0, 0, 0, 9, 0x2A, "RECORD.APP").v);
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(capture.contains("Volume 9 outside range 1..5"));
}

TEST(Prc, DetectedThroughTheLibrary)
{
  TempDir dir;
  // The suffix .bin names no format, so the library has to recognise the file by its contents.
  std::string const path = dir.path("lib.bin");
  ASSERT_EQ(write_with(prc(), path, half_sine(900), 8000, 1, WYN_ENCODING_IMA_ADPCM, 4), 0);
  auto const r = wyntest::read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.encoding.encoding, WYN_ENCODING_IMA_ADPCM);
  EXPECT_EQ(r.samples.size(), 900u);
}

} // namespace
