// Maxis XA: hand-computed blocks through each filter and the extreme shifts,
// 1 to 3 channels, reads split at any count, and malformed files.
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <random>

extern "C" wyn_format_handler_t const *vek_xa_format_fn(void);

using wyntest::Bytes;
using wyntest::MessageCapture;
using wyntest::TempDir;
using wyntest::read_bytes_with;

namespace {

using Samples = std::vector<wyn_sample_t>;

// Builds 24 bytes. The identifier must have four readable bytes: they are copied by count, since a
// plain C string would stop at the first zero of "XA\0\0". The byte rate and frame size are always
// those of 16-bit samples, even when bits says otherwise.
Bytes xa_header(unsigned channels, unsigned bits = 16, char const *id = "XA\0\0")
{
  return Bytes()
      .text(std::string(id, 4))
      .le32(0)
      .le16(1)
      .le16(channels)
      .le32(22050)
      .le32(22050 * 2 * channels)
      .le16(2 * channels)
      .le16(bits);
}

// One block: a header byte per channel, then the given rows, zero rows after.
Bytes &block(Bytes &b, std::vector<unsigned char> const &heads,
             std::vector<unsigned char> const &rows)
{
  // Each channel has 14 row bytes of two 4-bit codes, so a block holds 28 samples per channel in
  // 15 bytes per channel. Passing more than heads.size() * 14 row bytes would make the unsigned
  // subtraction wrap to a huge count.
  b.raw(heads).raw(rows).zeros(heads.size() * 14 - rows.size());
  return b;
}

// Puts 16-bit values in the upper half of a 32-bit sample. Both extremes fit in an int: -32768 *
// 65536 is exactly its minimum.
Samples scaled(std::vector<int> const &v)
{
  Samples s;
  for (int x : v) s.push_back(wyn_sample_t(x * 65536));
  return s;
}

// One block and the start of its decoded output. The number of heads also sets the number of
// channels, and expected lists the samples frame by frame.
struct BlockCase {
  char const *name;
  // The upper nibble picks the filter and the lower one is the scale: 0x1C is filter 1 with a
  // shift of 12 + 8 = 20.
  std::vector<unsigned char> heads;
  // Bytes alternate between the channels, and the upper nibble is the earlier sample. With two
  // channels, 0x78, 0x87 gives codes 7 and -8 for the first channel, -8 and 7 for the second.
  std::vector<unsigned char> rows;
  std::vector<int> expected; // the first decoded samples, 16-bit
};

// Worked out by hand: t = code in the top nibble >> (scale + 8), then
// s = (w2 * before + t + w1 * previous + 128) >> 8, limited to 16 bits.
std::vector<BlockCase> const block_cases = {
    // Filter 0, shift 20: 7 -> (1792 + 128) >> 8 = 7; -8 -> -1920 >> 8 = -8.
    {"Filter0", {0x0C}, {0x78}, {7, -8}},
    // Filter 1 (240, 0): 7, (1792 + 1680 + 128) >> 8 = 14, (3360 + 128) >> 8 = 13.
    {"Filter1", {0x1C}, {0x77, 0x00}, {7, 14, 13, 12}},
    // Filter 2 (460, -208): 7, (1792 + 3220 + 128) >> 8 = 20,
    // (-1456 + 1792 + 9200 + 128) >> 8 = 37.
    {"Filter2", {0x2C}, {0x77, 0x70}, {7, 20, 37}},
    // Filter 3 (392, -220): 7, (1792 + 2744 + 128) >> 8 = 18,
    // (-1540 + 1792 + 7056 + 128) >> 8 = 29.
    {"Filter3", {0x3C}, {0x77, 0x70}, {7, 18, 29}},
    // Shift 8: 7 << 20 gives 28672, -8 << 20 gives -32768.
    {"ShiftEight", {0x00}, {0x78}, {28672, -32768}},
    // Filter 3 at shift 8: (7340032 + 392 * 28672 + 128) >> 8 = 72576, limited.
    {"ShiftEightLimited", {0x30}, {0x77}, {28672, 32767}},
    // Shift 23: 7 -> (224 + 128) >> 8 = 1, -8 -> (-256 + 128) >> 8 = -1, 1 -> 0.
    {"ShiftTwentyThree", {0x0F}, {0x78, 0x10}, {1, -1, 0, 0}},
    // Stereo frames: (ch0 upper, ch1 upper), (ch0 lower, ch1 lower).
    {"TwoChannels", {0x0C, 0x00}, {0x78, 0x87}, {7, -32768, -8, 28672, 0, 0}},
    // Three channels with filters 0, 1 and 0: the second frame's middle
    // sample is (240 * 7 + 128) >> 8 = 7; 1 << 20 at shift 8 gives 4096.
    {"ThreeChannels", {0x0C, 0x1C, 0x00}, {0x77, 0x70, 0x81}, {7, 7, -32768, 7, 7, 4096}},
};

class XaBlock : public ::testing::TestWithParam<BlockCase> {};

// Writes the case as a file of one block and checks the stream properties, the full length of 28
// samples per channel and then the samples worked out by hand.
TEST_P(XaBlock, DecodesAsWorkedOut)
{
  BlockCase const &c = GetParam();
  TempDir dir;
  unsigned const channels = unsigned(c.heads.size());
  Bytes b = xa_header(channels);
  block(b, c.heads, c.rows);
  auto const r = read_bytes_with(vek_xa_format_fn(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, channels);
  EXPECT_EQ(r.rate, 22050);
  EXPECT_EQ(r.bits, 16u);
  EXPECT_EQ(r.encoding, WYN_ENCODING_SIGNED_PCM);
  ASSERT_EQ(r.samples.size(), 28u * channels);
  Samples const head(r.samples.begin(), r.samples.begin() + long(c.expected.size()));
  EXPECT_EQ(head, scaled(c.expected));
}

// GoogleTest builds the test names from these strings, so each must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Xa, XaBlock, ::testing::ValuesIn(block_cases),
                         [](auto const &info) { return std::string(info.param.name); });

TEST(Xa, EveryIdentifierIsAccepted)
{
  TempDir dir;
  // Each literal spells out its zero bytes, because xa_header copies exactly four.
  for (char const *id : {"XA\0\0", "XAI\0", "XAJ\0"}) {
    Bytes b = xa_header(1, 16, id);
    block(b, {0x00}, {});
    auto const r = read_bytes_with(vek_xa_format_fn(), dir, b.v);
    EXPECT_EQ(r.rc, 0) << id;
    EXPECT_EQ(r.samples.size(), 28u);
  }
  // The rest of the file matches the accepted ones, so the fourth identifier alone causes the
  // refusal.
  Bytes b = xa_header(1, 16, "XAK\0");
  auto const r = read_bytes_with(vek_xa_format_fn(), dir, block(b, {0x00}, {}).v);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "XA: Header not found");
}

// Random blocks over three channels, so that most counts end inside a row.
std::vector<unsigned char> random_file(unsigned channels, size_t blocks, uint32_t seed)
{
  std::mt19937 rng(seed);
  Bytes b = xa_header(channels);
  for (size_t i = 0; i < blocks; ++i) {
    std::vector<unsigned char> heads(channels), rows(channels * 14);
    // The filter stays within 0 to 3, since a higher one would end the data early; the scale takes
    // any value from 0 to 15. Filter 2 with scale 12 gives 0x2C.
    for (auto &h : heads) h = static_cast<unsigned char>((rng() % 4) << 4 | rng() % 16);
    for (auto &x : rows) x = static_cast<unsigned char>(rng());
    block(b, heads, rows);
  }
  return b.v;
}

// The decoder must keep its place when a caller's buffer ends anywhere. The file decodes to 400 *
// 28 * 3 = 33600 samples, which every step size must reproduce.
TEST(Xa, SplitReadsEqualOneLargeRead)
{
  TempDir dir;
  std::string const path = dir.path("split.xa");
  wyntest::write_file(path, random_file(3, 400, 7));
  auto const whole = wyntest::read_with(vek_xa_format_fn(), path).samples;
  ASSERT_EQ(whole.size(), 400u * 28 * 3);
  // Steps of 1 and 7 stop between the channels of a frame, 3 is one whole frame, and 8191 covers
  // 97 blocks of 84 samples plus 43 of the next.
  for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(8191)}) {
    wyntest::HandlerStream s(vek_xa_format_fn(), path, 'r');
    ASSERT_EQ(s.start_read(), 0);
    EXPECT_EQ(s.read_in_steps(step), whole) << "reads of " << step;
    s->handler.stop_read(s.get());
  }
}

TEST(Xa, EndAtABlockBoundaryIsClean)
{
  TempDir dir;
  std::string const path = dir.path("clean.xa");
  wyntest::write_file(path, random_file(2, 2, 3));
  wyntest::HandlerStream s(vek_xa_format_fn(), path, 'r');
  MessageCapture capture;
  ASSERT_EQ(s.start_read(), 0);
  std::vector<wyn_sample_t> buf(1000);
  // The buffer is larger than the 2 * 28 * 2 = 112 samples available, so this call itself meets
  // the end of the file. A short count there is no error.
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 112u);
  EXPECT_EQ(s->error_code, 0);
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 0u);
  EXPECT_EQ(s->error_code, 0);
  EXPECT_FALSE(capture.contains("Premature EOF"));
  s->handler.stop_read(s.get());
}

// The counterpart of the clean end: samples from an incomplete block are not returned, and the end
// is reported as an error text as well as a message.
TEST(Xa, PartialBlockKeepsWholeBlocksAndWarns)
{
  TempDir dir;
  auto bytes = random_file(2, 2, 3);
  // A two-channel block has 30 bytes, so the second one keeps 25 and the first stays whole. That
  // leaves 28 * 2 = 56 samples.
  bytes.resize(bytes.size() - 5);
  std::string const path = dir.path("partial.xa");
  wyntest::write_file(path, bytes);
  wyntest::HandlerStream s(vek_xa_format_fn(), path, 'r');
  MessageCapture capture;
  ASSERT_EQ(s.start_read(), 0);
  std::vector<wyn_sample_t> buf(1000);
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 56u);
  EXPECT_TRUE(capture.contains("Premature EOF on .xa input file"));
  EXPECT_STREQ(s->error_text, "Premature EOF on .xa input file");
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 0u);
  s->handler.stop_read(s.get());
}

TEST(Xa, FilterBeyondTheTableEndsTheData)
{
  TempDir dir;
  Bytes b = xa_header(1);
  block(b, {0x0C}, {0x77});
  // The upper nibble 4 asks for a fifth filter, one past the last of 0 to 3.
  block(b, {0x4C}, {0x77});
  block(b, {0x0C}, {0x77});
  wyntest::write_file(dir.path("f.xa"), b.v);
  wyntest::HandlerStream s(vek_xa_format_fn(), dir.path("f.xa"), 'r');
  ASSERT_EQ(s.start_read(), 0);
  std::vector<wyn_sample_t> buf(1000);
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 28u);
  EXPECT_NE(s->error_code, 0);
  // The third block is valid but must not be decoded: once the data has ended with an error, later
  // reads return 0.
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 0u);
  s->handler.stop_read(s.get());
}

TEST(Xa, BadHeaders)
{
  TempDir dir;
  MessageCapture quiet;
  // No channels would mean blocks of no bytes. The zeros added after the header make sure that the
  // refusal is not due to a file without data.
  Bytes none = xa_header(0);
  auto r = read_bytes_with(vek_xa_format_fn(), dir, none.zeros(30).v);
  EXPECT_EQ(r.rc, -1);
  EXPECT_FALSE(r.error.empty());

  Bytes eight = xa_header(1, 8);
  r = read_bytes_with(vek_xa_format_fn(), dir, block(eight, {0}, {}).v);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "8-bit sample resolution not supported.");

  // Eight bytes: a good identifier and one more field, ending before the channel count and the
  // rate.
  r = read_bytes_with(vek_xa_format_fn(), dir, Bytes().text("XA").u8(0).u8(0).le32(0).v);
  EXPECT_EQ(r.rc, -1);
}

// The same 8-bit header that BadHeaders sees refused is accepted here, because the caller has
// already chosen 16 bits.
TEST(Xa, CallerSizeAndChannelsStay)
{
  TempDir dir;
  Bytes b = xa_header(1, 8);
  wyntest::write_file(dir.path("u.xa"), block(b, {0x0C}, {0x78}).v);
  wyntest::HandlerStream s(vek_xa_format_fn(), dir.path("u.xa"), 'r');
  // Has to be set before start_read, which compares it with the size in the header.
  s->encoding.sample_bits = 16;
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 6;
  ASSERT_EQ(s.start_read(), 0);
  EXPECT_TRUE(capture.contains("User options overriding size read in .xa header"));
  EXPECT_TRUE(capture.contains("Invalid sample resolution 8 bits.  Assuming 16 bits."));
  s->handler.stop_read(s.get());
}

TEST(Xa, DetectedByItsIdentifier)
{
  TempDir dir;
  Bytes b = xa_header(1);
  // The extension says nothing about the format, so opening the file depends on the identifier in
  // its first bytes.
  std::string const path = dir.path("detect.bin");
  wyntest::write_file(path, block(b, {0x0C}, {0x78}).v);
  auto const r = wyntest::read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.samples.size(), 28u);
  // The block is that of the Filter0 case: code 7 at shift 20 decodes to 7, here on the 32-bit
  // scale.
  EXPECT_EQ(r.samples[0], 7 * 65536);
}

} // namespace
