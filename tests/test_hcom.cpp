// HCOM: lossless round trips at the four rates, the file layout written,
// hand-made files with absolute values and a leaf root, and malformed
// dictionaries and data that must fail cleanly.
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// Declared by hand, so the C linkage has to be stated; with a C++ name the linker would not find
// the function.
extern "C" wyn_format_handler_t const *vek_hcom_format_fn(void);

using wyntest::be32_at;
using wyntest::be16_at;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::TempDir;
using wyntest::read_with;
using wyntest::write_with;

namespace {

using Samples = std::vector<wyn_sample_t>;

wyn_format_handler_t const *hcom() { return vek_hcom_format_fn(); }

Samples from_bytes(std::vector<unsigned char> const &b)
{
  Samples s;
  // Flipping the top bit turns an unsigned byte into a signed one: 0x80 becomes 0, and 100 (0x64)
  // becomes 0xE4, a negative sample. The shift is done unsigned so that it cannot overflow.
  for (unsigned char x : b) s.push_back(wyn_sample_t(uint32_t(x ^ 0x80) << 24));
  return s;
}

// For an inner node these are the indexes of the children for bit 0 and bit 1. A left of -1 marks
// a leaf, and right is then its value.
struct Node {
  int left, right;
};

// A whole file: the 128-byte header, then the data fork.
std::vector<unsigned char> hcom_file(uint32_t samples, uint32_t checksum, uint32_t compression,
                                     uint32_t divisor, std::vector<Node> const &nodes,
                                     unsigned char first, std::vector<uint32_t> const &words,
                                     int declared_nodes = -1)
{
  Bytes fork;
  fork.text("HCOM").be32(samples).be32(checksum).be32(compression).be32(divisor);
  // A negative count means the true number of nodes. Any other value is written as given, so that
  // a header can claim more nodes than follow.
  fork.be16(declared_nodes < 0 ? unsigned(nodes.size()) : unsigned(declared_nodes));
  // The mask turns -1 into 0xFFFF, its 16-bit form.
  for (Node n : nodes) fork.be16(unsigned(n.left) & 0xFFFF).be16(unsigned(n.right) & 0xFFFF);
  fork.u8(0).u8(first);
  for (uint32_t w : words) fork.be32(w);
  Bytes b;
  // The lengths add up to fixed offsets that the tests read back: "FSSD" at byte 65, the size of
  // the data fork at 83 and the fork itself at 128. No padding is added after the fork.
  b.u8(0).u8(1).text("A").zeros(62).text("FSSD").zeros(14).be32(uint32_t(fork.v.size()));
  b.be32(0).zeros(37).raw(fork.v);
  return b.v;
}

// Three nodes: root, leaf for difference 0 (bit 0), leaf for +1 (bit 1).
std::vector<Node> const two_leaves = {{1, 2}, {-1, 0}, {-1, 1}};

struct RoundTrip {
  double rate;
  // The rate read back. It is cut to a whole number, so 5512.5 returns as 5512.
  double stored_rate;
  uint32_t divisor;
  bool sine;
};

class HcomRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(HcomRoundTrip, IsByteIdentical)
{
  RoundTrip const c = GetParam();
  TempDir dir;
  std::vector<unsigned char> bytes(5000 + 123);
  // The seed differs between cases but is fixed for each, so a failure can be repeated. Random
  // bytes spread the differences widely and need a large tree, while the sine, which stays between
  // 8 and 248, has only small ones.
  std::mt19937 rng(uint32_t(c.divisor * 2 + c.sine));
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = c.sine ? static_cast<unsigned char>(std::lround(127.5 + 120 * std::sin(0.031 * double(i))))
                      : static_cast<unsigned char>(rng());
  Samples const in = from_bytes(bytes);
  std::string const path = dir.path("rt.hcom");
  ASSERT_EQ(write_with(hcom(), path, in, c.rate, 1, WYN_ENCODING_HCOM, 8), 0);
  auto const file = wyntest::read_file(path);
  // Guards the fixed offsets read below.
  ASSERT_GE(file.size(), 128u + 24);
  EXPECT_EQ(std::string(file.begin() + 65, file.begin() + 69), "FSSD");
  EXPECT_EQ(std::string(file.begin() + 128, file.begin() + 132), "HCOM");
  uint32_t const fork = be32_at(file, 83);
  // The padding is 1 to 128 bytes and never 0: a fork of 130 bytes gets 126, and one of 256 gets
  // another 128.
  EXPECT_EQ(file.size(), 128 + fork + (128 - fork % 128));
  EXPECT_EQ(be32_at(file, 128 + 4), in.size());
  // 1 means that differences are stored. The next field is the divisor of 22050 that gives the
  // rate.
  EXPECT_EQ(be32_at(file, 128 + 12), 1u);
  EXPECT_EQ(be32_at(file, 128 + 16), c.divisor);
  HandlerStream r(hcom(), path, 'r');
  ASSERT_EQ(r.start_read(), 0) << r->error_text;
  EXPECT_EQ(r->signal.sample_rate, c.stored_rate);
  EXPECT_EQ(r->signal.total_samples, in.size());
  EXPECT_EQ(r.read_rest(), in);
  // Success here also means that all the data was read and the checksum matched.
  EXPECT_EQ(r->handler.stop_read(r.get()), 0) << r->error_text;
}

INSTANTIATE_TEST_SUITE_P(Rates, HcomRoundTrip,
                         ::testing::Values(RoundTrip{22050, 22050, 1, false},
                                           RoundTrip{11025, 11025, 2, true},
                                           RoundTrip{7350, 7350, 3, false},
                                           RoundTrip{5512.5, 5512, 4, true},
                                           RoundTrip{22050, 22050, 1, true},
                                           RoundTrip{5512.5, 5512, 4, false}));

TEST(Hcom, SplitReadsEqualOneLargeRead)
{
  TempDir dir;
  std::vector<unsigned char> bytes(3000);
  std::mt19937 rng(5);
  // Only 40 values occur, so the codes differ in length and do not line up with the 32-bit words.
  for (auto &b : bytes) b = static_cast<unsigned char>(rng() % 40 + 100);
  std::string const path = dir.path("split.hcom");
  ASSERT_EQ(write_with(hcom(), path, from_bytes(bytes), 11025, 1, WYN_ENCODING_HCOM, 8), 0);
  // Small reads stop in the middle of a word, so the unused bits and the last sample have to be
  // kept from one call to the next.
  for (size_t step : {size_t(1), size_t(3), size_t(7)}) {
    HandlerStream r(hcom(), path, 'r');
    ASSERT_EQ(r.start_read(), 0);
    EXPECT_EQ(r.read_in_steps(step), from_bytes(bytes)) << "reads of " << step;
    EXPECT_EQ(r->handler.stop_read(r.get()), 0);
  }
}

// Constant input has one difference value; the writer must still give the
// reader a tree it can walk.
TEST(Hcom, ConstantInputReadsBack)
{
  TempDir dir;
  for (size_t n : {size_t(1), size_t(2), size_t(706), size_t(1000)}) {
    Samples const in(n, wyn_sample_t(0x12000000));
    std::string const path = dir.path("const.hcom");
    ASSERT_EQ(write_with(hcom(), path, in, 22050, 1, WYN_ENCODING_HCOM, 8), 0);
    auto const file = wyntest::read_file(path);
    // A root and two leaves, although at most one difference occurs. A lone leaf would have no bit
    // to tell it by. With n = 1 there is no difference at all, and the tree is still written.
    EXPECT_EQ(be16_at(file, 128 + 20), 3u) << n;
    HandlerStream r(hcom(), path, 'r');
    ASSERT_EQ(r.start_read(), 0) << n;
    EXPECT_EQ(r.read_rest(), in) << n;
    EXPECT_EQ(r->handler.stop_read(r.get()), 0) << n << r->error_text;
    // 706 samples have 705 differences of one bit each. 22 words hold 704 bits, so a 23rd is
    // needed.
    if (n == 706) {
      // 36 + 4 * 23 = 128 bytes of data fork: a full 128 bytes of padding follow.
      EXPECT_EQ(be32_at(file, 83), 128u);
      EXPECT_EQ(file.size(), 384u);
    }
  }
}

TEST(Hcom, EmptyOutputHasAnEmptyDataFork)
{
  TempDir dir;
  std::string const path = dir.path("empty.hcom");
  ASSERT_EQ(write_with(hcom(), path, {}, 22050, 1, WYN_ENCODING_HCOM, 8), 0);
  auto const file = wyntest::read_file(path);
  // The header and 128 bytes of padding. The fork has size 0, so not even "HCOM" is written and
  // the second half is all zeros.
  ASSERT_EQ(file.size(), 256u);
  EXPECT_EQ(be32_at(file, 83), 0u);
  EXPECT_EQ(std::vector<unsigned char>(file.begin() + 128, file.end()),
            std::vector<unsigned char>(128, 0));
  EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.begin() + 3),
            (std::vector<unsigned char>{0, 1, 'A'}));
}

TEST(Hcom, LoudSamplesClipToTheTopByte)
{
  TempDir dir;
  std::string const path = dir.path("clip.hcom");
  HandlerStream w(hcom(), path, 'w');
  ASSERT_EQ(w.start_write(22050, 1, WYN_ENCODING_HCOM, 8), 0);
  // Rounding to the top byte adds 0x800000. 0x7F7FFFFF then reaches 0x7FFFFFFF and fits;
  // 0x7F800000 and INT32_MAX go past the range and are clipped. All three store the same byte.
  w.write({0x7F800000, 0x7F7FFFFF, INT32_MAX, INT32_MIN});
  EXPECT_EQ(w->clip_count, 2u);
  ASSERT_EQ(w.finish_write(), 0);
  auto const r = read_with(hcom(), path);
  EXPECT_EQ(r.samples, (Samples{0x7F000000, 0x7F000000, 0x7F000000, INT32_MIN}));
}

TEST(Hcom, HandMadeFiles)
{
  // Bits are taken from the top of each word, and 0xD is 1101. The checksum given equals the
  // single data word, and it is 0 for the file without words, so closing succeeds.
  TempDir dir;
  // Differences: first 100, then bits 1 1 0 1 -> 101, 102, 102, 103.
  auto r = wyntest::read_bytes_with(
      hcom(), dir, hcom_file(5, 0xD0000000u, 1, 4, two_leaves, 100, {0xD0000000u}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 5512);
  EXPECT_EQ(r.samples, from_bytes({100, 101, 102, 102, 103}));
  // Absolute values: each leaf is the byte itself.
  r = wyntest::read_bytes_with(
      hcom(), dir, hcom_file(5, 0xD0000000u, 0, 2, two_leaves, 100, {0xD0000000u}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 11025);
  EXPECT_EQ(r.samples, from_bytes({100, 1, 1, 0, 1}));
  // A leaf root stands for every sample after the first and takes no bits.
  r = wyntest::read_bytes_with(hcom(), dir, hcom_file(4, 0, 1, 1, {{-1, 3}}, 10, {}));
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, from_bytes({10, 13, 16, 19}));
}

TEST(Hcom, UnreadDataAndBadChecksumFailAtTheClose)
{
  TempDir dir;
  std::string const path = dir.path("c.hcom");
  wyntest::write_file(path, hcom_file(5, 0xD0000000u, 1, 1, two_leaves, 100, {0xD0000000u}));
  {
    HandlerStream r(hcom(), path, 'r');
    ASSERT_EQ(r.start_read(), 0);
    Samples buf(2);
    // Takes 2 of the 5 samples, so data is still left when the reader is stopped. The scope ends
    // this reader before the file is replaced.
    EXPECT_EQ(r->handler.read(r.get(), buf.data(), 2), 2u);
    EXPECT_EQ(r->handler.stop_read(r.get()), -1);
    EXPECT_STREQ(r->error_text, "not all HCOM data read");
  }
  // Same data with the checksum off by one. All 5 samples are still delivered, because the sum can
  // only be judged once the data has been read.
  wyntest::write_file(path, hcom_file(5, 0xD0000001u, 1, 1, two_leaves, 100, {0xD0000000u}));
  HandlerStream r(hcom(), path, 'r');
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r.read_rest().size(), 5u);
  EXPECT_EQ(r->handler.stop_read(r.get()), -1);
  EXPECT_STREQ(r->error_text, "checksum error in HCOM data");
}

struct Malformed {
  char const *name;
  std::vector<unsigned char> bytes;
  // False means start_read itself must refuse the file, and delivered is then not checked.
  bool opens;       // the header is accepted; the data then fails
  // Includes the first sample, which is stored as a plain byte and needs no bits.
  size_t delivered; // samples before the failure
};

std::vector<Malformed> malformed_cases()
{
  // The word 0x40000000 starts with bits 0 and 1. The 0 leads to a good leaf and gives the second
  // sample; the 1 leads to child 7 of a tree with three nodes, so 2 samples are delivered.
  std::vector<Node> const out_of_range = {{1, 7}, {-1, 0}, {-1, 1}};
  std::vector<Node> const negative = {{1, -2}, {-1, 0}, {-1, 1}};
  // Both children of the root are the root itself, so no leaf is ever reached. The reader has to
  // give up and not loop, with only the first sample delivered.
  std::vector<Node> const cycle = {{0, 0}};
  auto truncated = hcom_file(70, 0, 1, 1, two_leaves, 9, {0, 0});
  // Cuts the second word in half. The first gives 32 samples of one bit each, so with the plain
  // first sample 33 are delivered, and the partial word gives none.
  truncated.resize(truncated.size() - 2);
  return {
      {"NoNodes", hcom_file(3, 0, 1, 1, {}, 9, {0}), false, 0},
      {"TooManyNodes", hcom_file(3, 0, 1, 1, {}, 9, {0}, 512), false, 0},
      {"MoreNodesThanTheFile", hcom_file(3, 0, 1, 1, two_leaves, 9, {}, 300), false, 0},
      // Bits 1 0 ...: the second sample needs the bad right child.
      {"ChildOutOfRange", hcom_file(4, 0, 1, 1, out_of_range, 9, {0x40000000u}), true, 2},
      {"NegativeChild", hcom_file(4, 0, 1, 1, negative, 9, {0x40000000u}), true, 2},
      {"Cycle", hcom_file(4, 0, 1, 1, cycle, 9, {0, 0}), true, 1},
      {"TruncatedWords", truncated, true, 33},
      {"BadCompression", hcom_file(3, 0, 2, 1, two_leaves, 9, {0}), false, 0},
      {"BadDivisor", hcom_file(3, 0, 1, 5, two_leaves, 9, {0}), false, 0},
      {"ZeroDivisor", hcom_file(3, 0, 1, 0, two_leaves, 9, {0}), false, 0},
  };
}

class HcomMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(HcomMalformed, FailsCleanly)
{
  Malformed const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path("bad.hcom");
  wyntest::write_file(path, c.bytes);
  MessageCapture quiet;
  HandlerStream r(hcom(), path, 'r');
  int const rc = r.start_read();
  if (!c.opens) {
    EXPECT_EQ(rc, -1);
    EXPECT_NE(r->error_text[0], 0);
    return;
  }
  ASSERT_EQ(rc, 0) << r->error_text;
  Samples buf(100);
  // The buffer is larger than any sample count in the table, so one call has to run into the
  // damage and return what it had before it.
  EXPECT_EQ(r->handler.read(r.get(), buf.data(), buf.size()), c.delivered);
  EXPECT_NE(r->error_text[0], 0);
  // Stopping has to fail too, so that a caller who looks only at the close still learns of the
  // error.
  EXPECT_EQ(r->handler.stop_read(r.get()), -1);
}

INSTANTIATE_TEST_SUITE_P(Hcom, HcomMalformed, ::testing::ValuesIn(malformed_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

TEST(Hcom, BadTypes)
{
  TempDir dir;
  auto bytes = hcom_file(3, 0, 1, 1, two_leaves, 9, {0});
  // Byte 65 is the first letter of "FSSD" and byte 128 that of "HCOM". The file is built anew for
  // the second check, so that each has only one thing wrong.
  bytes[65] = 'X';
  auto r = wyntest::read_bytes_with(hcom(), dir, bytes);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "Mac header type is not FSSD");
  bytes = hcom_file(3, 0, 1, 1, two_leaves, 9, {0});
  bytes[128] = 'X';
  r = wyntest::read_bytes_with(hcom(), dir, bytes);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "Mac data fork is not HCOM");
}

TEST(Hcom, DetectedAndReadThroughTheLibrary)
{
  TempDir dir;
  // The name says nothing about the format, so the library has to recognise it from the contents.
  // The divisor of 3 gives 22050 / 3 = 7350.
  std::string const path = dir.path("lib.bin");
  wyntest::write_file(path, hcom_file(5, 0xD0000000u, 1, 3, two_leaves, 100, {0xD0000000u}));
  auto const r = wyntest::read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.sample_rate, 7350);
  EXPECT_EQ(r.signal.channels, 1u);
  EXPECT_EQ(r.samples, from_bytes({100, 101, 102, 102, 103}));
}

} // namespace
