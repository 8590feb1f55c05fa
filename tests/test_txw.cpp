// TX-16W: 12-bit packing both ways, the rate from the code or the length
// marks, padding and lengths at the close, the sampler's limit, and malformed headers.
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::Samples;
using wyntest::TempDir;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::write_with;

namespace {

// Builds a complete 32-byte header: the ID must be six characters long for the later bytes to land
// in place. The code is byte 23, and the two three-byte lengths start at bytes 24 and 27, each
// with a low byte of 64. Bit 0 of attack3 and repeat3 is the top bit of a 17-bit length; their
// other bits are the rate mark.
Bytes txw_header(unsigned code, unsigned attack3, unsigned repeat3, char const *id = "LM8953")
{
  Bytes b;
  b.text(id).zeros(10).u8(0).u8(0).u8(0x7F).u8(0x7F).u8(0x7F).u8(0x7F).u8(0xC9).u8(code);
  return b.u8(64).u8(0).u8(attack3).u8(64).u8(0).u8(repeat3).zeros(2);
}

// The rate checks compare doubles exactly, so the handler has to arrive at these same quotients,
// not at rounded values such as 33333.
double const third = 100000.0 / 3, sixth = 100000.0 / 6;

TEST(Txw, RateFromTheCodeOrTheLengthMarks)
{
  struct Row {
    // A known code wins over the marks, as in the first three rows. With code 0 or 9 the marks
    // decide, with bit 0 ignored: 0x07 and 0x53 count as 0x06 and 0x52.
    unsigned code, attack3, repeat3;
    double rate;
    // True only for the row where neither code nor marks fit (0x10 with 0x02); the rate then falls
    // back to a third of 100000.
    bool message;
  } const rows[] = {
      {1, 0, 0, third, false},      {2, 0, 0, 50000, false},     {3, 0, 0, sixth, false},
      {0, 0x06, 0x52, third, false}, {0, 0x07, 0x53, third, false}, {0, 0x10, 0x00, 50000, false},
      {0, 0xF7, 0x52, sixth, false}, {0, 0x10, 0x02, third, true},  {9, 0xF6, 0x52, sixth, false},
  };
  TempDir dir;
  for (auto const &row : rows) {
    MessageCapture cap;
    wyn_get_globals()->max_log_level = 4;
    // The file is a bare header with no audio, which still has to open and read without error.
    auto const r = read_bytes_with(vek_txw_format_fn(), dir, txw_header(row.code, row.attack3, row.repeat3).v);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.rate, row.rate) << row.code << " " << row.attack3;
    // Compared with the flag rather than just expected, so a needless message in the other rows
    // fails too.
    EXPECT_EQ(cap.contains("Invalid sample rate identifier found " + std::to_string(row.code)), row.message)
        << row.code << " " << row.attack3;
    EXPECT_TRUE(cap.contains("Found header filetype LM8953"));
    EXPECT_EQ(r.bits, 12u);
    EXPECT_EQ(r.channels, 1u);
  }
}

TEST(Txw, UnpacksPairsAndSplitsAPairForAnOddRequest)
{
  TempDir dir;
  std::string const path = dir.path("p.txw");
  // Two groups of three bytes and one stray byte. In a group the middle byte gives its high nibble
  // to the first sample and its low nibble to the second: 12 34 56 holds 0x123 and 0x564.
  wyntest::write_file(path, txw_header(1, 0x06, 0x52).u8(0x7F).u8(0xF0).u8(0x80).u8(0x12).u8(0x34).u8(0x56).u8(0x99).v);
  HandlerStream s(vek_txw_format_fn(), path, 'r');
  ASSERT_EQ(s.start_read(), 0);
  wyn_sample_t buf[5] = {7, 7, 7, 7, 7};
  // Three samples are one pair and a half, so the fourth must be kept for the next call.
  EXPECT_EQ(s->handler.read(s.get(), buf, 3), 3u);
  // The 12 bits sit at the top of the 32-bit sample, hence the shift by 20.
  EXPECT_EQ(buf[0], 0x7FF << 20);
  // Bytes 0x80 and the low nibble 0 make 0x800, the most negative 12-bit value.
  EXPECT_EQ(buf[1], INT32_MIN);
  EXPECT_EQ(buf[2], wyn_sample_t(0x123u << 20));
  EXPECT_EQ(s->handler.read(s.get(), buf, 5), 1u); // the trailing byte is no pair
  EXPECT_EQ(buf[0], wyn_sample_t(0x564u << 20));
}

// A host reading sample by sample gets every sample, not an early end.
TEST(Txw, ReadsOfOneSampleGetEverySample)
{
  TempDir dir;
  std::string const path = dir.path("one.txw");
  wyntest::write_file(path, txw_header(1, 0x06, 0x52).u8(0x7F).u8(0xF0).u8(0x80).u8(0x12).u8(0x34).u8(0x56).v);
  HandlerStream s(vek_txw_format_fn(), path, 'r');
  ASSERT_EQ(s.start_read(), 0);
  Samples got;
  wyn_sample_t one;
  while (s->handler.read(s.get(), &one, 1) == 1) got.push_back(one);
  EXPECT_EQ(got, (Samples{0x7FF << 20, INT32_MIN, wyn_sample_t(0x123u << 20), wyn_sample_t(0x564u << 20)}));
}

TEST(Txw, RoundTripPadsAndSetsLengths)
{
  struct Row {
    size_t samples;
    double rate;
    // attack and repeat add up to the padded sample count, for example 936 + 64 = 1000. In these
    // rows repeat is never below 64 and attack never above 0x1FFC0.
    unsigned code, attack, repeat;
  } const rows[] = {
      {100, 50000, 2, 64, 64},               // short: padded to 128 samples
      {3, sixth, 3, 64, 64},                 // the third waits for a zero partner
      {1000, third, 1, 936, 64},
      {0x1FFC0 + 10, third, 1, 0x1FF80, 74}, // a short repeat borrows from the attack
      {0x1FFC0 + 1000, sixth, 3, 0x1FFC0, 1000},
  };
  TempDir dir;
  for (auto const &row : rows) {
    // A 12-bit signal fits the format exactly, so it can be compared bit for bit after reading.
    auto signal = wyntest::test_signal(row.samples, 1, 12);
    std::string const path = dir.path("rt.txw");
    ASSERT_EQ(write_with(vek_txw_format_fn(), path, signal, row.rate, 1, WYN_ENCODING_SIGNED_PCM, 12), 0);
    auto const b = wyntest::read_file(path);
    size_t const pairs = (row.samples + 1) / 2;
    // Under 128 samples, one group of three zero bytes per missing sample.
    size_t const data = 3 * pairs + (pairs * 2 < 128 ? 3 * (128 - pairs * 2) : 0);
    // Header and data are rounded up to whole 256-byte blocks. For 3 samples: 2 pairs give 6
    // bytes, padding adds 3 * 124 = 372, and 32 + 378 = 410 becomes 512.
    EXPECT_EQ(b.size(), (32 + data + 255) / 256 * 256) << row.samples;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "LM8953");
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 6, b.begin() + 23),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 0xC9}));
    EXPECT_EQ(b[23], row.code) << row.samples;
    // Indexed by the rate code 1 to 3; entry 0 is only a filler.
    unsigned const attack_mark[] = {0, 0x06, 0x10, 0xF6}, repeat_mark[] = {0, 0x52, 0x00, 0x52};
    // The length is little-endian with its 17th bit in bit 0 of the third byte: 0x1FFC0 is stored
    // as C0, FF and a set bit 0.
    EXPECT_EQ(b[24] | b[25] << 8 | (b[26] & 1) << 16, row.attack) << row.samples;
    EXPECT_EQ(b[26] & 0xFE, attack_mark[row.code]) << row.samples;
    EXPECT_EQ(b[27] | b[28] << 8 | (b[29] & 1) << 16, row.repeat) << row.samples;
    EXPECT_EQ(b[29] & 0xFE, repeat_mark[row.code]) << row.samples;

    auto r = read_with(vek_txw_format_fn(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.rate, row.rate);
    // An odd count was completed with a zero partner, which comes back as a real sample.
    if (row.samples % 2) signal.push_back(0);
    // Padding is read back as audio, so the result may be longer than the signal; the loop below
    // requires the excess to be zero.
    ASSERT_GE(r.samples.size(), signal.size());
    EXPECT_EQ(Samples(r.samples.begin(), r.samples.begin() + long(signal.size())), signal) << row.samples;
    for (size_t i = signal.size(); i < r.samples.size(); ++i) ASSERT_EQ(r.samples[i], 0) << i;
  }
}

TEST(Txw, KeepsWhatTheSamplerHolds)
{
  TempDir dir;
  std::string const path = dir.path("big.txw");
  MessageCapture cap;
  {
    HandlerStream w(vek_txw_format_fn(), path, 'w');
    ASSERT_EQ(w.start_write(50000, 1, WYN_ENCODING_SIGNED_PCM, 12), 0);
    // A lone sample is reported as taken although it cannot be packed until its partner arrives.
    EXPECT_EQ(w.write(Samples(1, 0x10000000)), 1u); // waits
    // The limit is two lengths of 0x1FFC0, 262016 samples. One is already waiting, so 262015 of
    // these fit.
    EXPECT_EQ(w.write(Samples(300000, 0x10000000)), 262015u);
    EXPECT_EQ(w.write(Samples(10, 0)), 0u);
    // Reaching the limit is no failure at the close; the file is still finished with valid
    // lengths. The block then ends the writer before the file is read.
    ASSERT_EQ(w.finish_write(), 0);
  }
  EXPECT_TRUE(cap.contains("Sound too large for TX16W. Truncating, Loop Off"));
  auto const b = wyntest::read_file(path);
  EXPECT_EQ(b.size(), (32 + 262016 / 2 * 3 + 255) / 256 * 256);
  EXPECT_EQ(b[24] | b[25] << 8 | (b[26] & 1) << 16, 0x1FFC0);
  EXPECT_EQ(b[27] | b[28] << 8 | (b[29] & 1) << 16, 0x1FFC0);
}

TEST(Txw, RefusalsAndBadHeaders)
{
  TempDir dir;
  auto r = read_bytes_with(vek_txw_format_fn(), dir, txw_header(1, 0, 0, "LM8954").v);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "Invalid filetype ID in input file header, != LM8953");
  // Cuts an otherwise valid header: nothing at all, inside the ID, inside the fixed bytes, and one
  // byte short of the full 32.
  for (size_t n : {0, 5, 20, 31}) {
    auto const full = txw_header(1, 0, 0).v;
    r = read_bytes_with(vek_txw_format_fn(), dir, std::vector<unsigned char>(full.begin(), full.begin() + long(n)));
    EXPECT_EQ(r.rc, -1) << n;
  }
  std::string const path = dir.path("pipe.txw");
  // The header is valid, so the refusal can only come from the false passed below, which presents
  // the input as a pipe.
  wyntest::write_file(path, txw_header(1, 0, 0).v);
  r = read_with(vek_txw_format_fn(), path, false);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "txw input file must be a file, not a pipe");
  HandlerStream w(vek_txw_format_fn(), dir.path("w.txw"), 'w', false);
  // The output is refused when writing starts, not when the stream is set up.
  EXPECT_EQ(w.start_write(50000, 1, WYN_ENCODING_SIGNED_PCM, 12), -1);
  EXPECT_STREQ(w->error_text, "Output .txw file must be a file, not a pipe");
}

} // namespace
