// Psion WVE and Grandstream ring tones: round trips, the header bytes and
// checksums written, files of an independent converter, and malformed headers.
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

using wyntest::be32_at;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::Samples;
using wyntest::TempDir;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::write_with;

namespace {

// Eighteen bytes: 15 characters and then 0x00, 0x0F, 0x10. The sample count therefore starts at
// offset 18, where the tests below look for it.
std::vector<unsigned char> const wve_id = {'A', 'L', 'a', 'w', 'S', 'o', 'u', 'n', 'd',
                                           'F', 'i', 'l', 'e', '*', '*', 0x00, 0x0F, 0x10};

// The length is 18 + 4 + 4 + 6 = 32 bytes, with the count in big-endian order. The identifier is a
// parameter so that BadHeaders can pass a damaged one.
Bytes wve_header(std::vector<unsigned char> const &id, uint32_t count)
{
  return Bytes().raw(id).be32(count).be32(1).zeros(6);
}

// Every code byte once, as the reader decodes it: re-encoding gives it back.
Samples every_code(wyn_format_handler_t const *handler, Bytes header)
{
  // The header comes in by value, so the 256 codes are appended to a private copy. A header that
  // states a length must be built for 256 one-byte samples.
  TempDir dir;
  for (unsigned i = 0; i < 256; ++i) header.u8(i);
  return read_bytes_with(handler, dir, header.v).samples;
}

TEST(Wve, RoundTripAndHeaderBytes)
{
  TempDir dir;
  // The signal consists of levels the decoder itself produced. Each one encodes without loss,
  // which lets the samples be compared for equality below instead of within a tolerance.
  auto const signal = every_code(vek_wve_format_fn(), wve_header(wve_id, 256));
  ASSERT_EQ(signal.size(), 256u);
  std::string const path = dir.path("rt.wve");
  ASSERT_EQ(write_with(vek_wve_format_fn(), path, signal, 8000, 1, WYN_ENCODING_ALAW, 8, signal.size()), 0);
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 32u + 256);
  // Comparing all 32 bytes also pins the fields after the count: the 1 and the six zeros.
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 32), wve_header(wve_id, 256).v);
  auto const r = read_with(vek_wve_format_fn(), path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 8000);
  EXPECT_EQ(r.encoding, WYN_ENCODING_ALAW);
  EXPECT_EQ(r.length, 256u);
  EXPECT_EQ(r.samples, signal);
}

// With no length given at the start, the count field holds 0 until finish_write puts in the number
// of samples written.
TEST(Wve, UnknownLengthRewrittenAtTheClose)
{
  TempDir dir;
  std::string const path = dir.path("open.wve");
  HandlerStream w(vek_wve_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_ALAW, 8, WYN_LENGTH_UNKNOWN), 0);
  // The header may still sit in the stdio buffer. Without the flush, reading the file by its path
  // could find it empty or short.
  std::fflush(w->file);
  EXPECT_EQ(be32_at(wyntest::read_file(path), 18), 0u);
  w.write(Samples(7, 0));
  ASSERT_EQ(w.finish_write(), 0);
  EXPECT_EQ(be32_at(wyntest::read_file(path), 18), 7u);
}

// Two faults: an identifier wrong in its last byte, which shows that all 18 bytes matter, and a
// header that ends too early.
TEST(Wve, BadHeaders)
{
  TempDir dir;
  auto id = wve_id;
  id.back() = 0x11;
  auto r = read_bytes_with(vek_wve_format_fn(), dir, wve_header(id, 1).u8(0).v);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "wve: can't find Psion identifier");
  // 18 + 4 + 3 = 25 bytes, so the file ends 7 bytes before the header does.
  r = read_bytes_with(vek_wve_format_fn(), dir, Bytes().raw(wve_id).be32(1).zeros(3).v);
  EXPECT_EQ(r.rc, -1);
}

// A-law loses precision, so the original signal can't be the reference. The converter's own
// decoding of its file is, first for our reader and then for our writer.
TEST(Wve, ConverterBothWays)
{
  TempDir dir;
  auto const signal = wyntest::test_signal(500, 1, 16);
  std::string const wav = dir.path("in.wav"), theirs = dir.path("theirs.wve"), back = dir.path("back.wav"),
                    ours = dir.path("ours.wve"), ours_back = dir.path("ours.wav");
  ASSERT_TRUE(wyntest::write_stream(wav, "wav", signal, 8000, 1, wyntest::encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  ASSERT_EQ(wyntest::sndfile_convert("-alaw", wav, theirs), 0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", theirs, back), 0);
  auto const expected = wyntest::read_samples(back);
  ASSERT_EQ(expected.size(), signal.size());
  auto const r = read_with(vek_wve_format_fn(), theirs);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.length, 500u);
  EXPECT_EQ(r.samples, expected);
  // These samples are already A-law levels, so encoding them again must not change them. Any
  // difference after the converter reads the file back comes from the header or the coding.
  ASSERT_EQ(write_with(vek_wve_format_fn(), ours, r.samples, 8000, 1, WYN_ENCODING_ALAW, 8, 500), 0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", ours, ours_back), 0);
  EXPECT_EQ(wyntest::read_samples(ours_back), expected);
}

// ------------------------------------------------------------------ Grandstream

unsigned word_sum(std::vector<unsigned char> const &b)
{
  // Adds big-endian 16-bit words modulo 65536. A last unpaired byte is left out: 01 02 03 gives
  // 0x0102. The sum may wrap at 32 bits without harm, since 2^32 is a multiple of 65536.
  unsigned s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += unsigned(b[i]) << 8 | b[i + 1];
  return s & 0xFFFF;
}

// The fields before the name take 16 bytes, the name 16, the code 2 and the zeros 478: 512 bytes
// or 256 words. The words argument counts the header too, so 256 data bytes need 256 + 128. The
// checksum word at offset 4 is left 0 for with_checksum to fill.
Bytes gsrt_header(uint32_t words, unsigned code, char const *name = "ring.bin")
{
  Bytes b;
  b.be32(words).be16(0).be32(0x01000000).be16(2001).u8(2).u8(3).u8(4).u8(5);
  std::string n(name);
  // Pads or cuts the name to exactly 16 bytes, which keeps the code at offset 32 for every name.
  n.resize(16, '\0');
  b.text(n).be16(code).zeros(478);
  return b;
}

// Sets the checksum word so that the file's words sum to 0.
std::vector<unsigned char> with_checksum(std::vector<unsigned char> b)
{
  // The checksum word must be 0 on entry, because it is part of the sum. A sum of 0x1234 gives
  // 0xEDCC; a sum of 0 gives 0x10000, which the mask turns back into 0.
  unsigned const c = (0x10000 - word_sum(b)) & 0xFFFF;
  b[4] = static_cast<unsigned char>(c >> 8);
  b[5] = static_cast<unsigned char>(c);
  return b;
}

// Sets the global reproducible flag for one scope. The destructor puts the old value back even
// when a failed ASSERT leaves the test early, so later tests in the process don't inherit it.
class ReproducibleOn {
public:
  ReproducibleOn() : saved_(wyn_get_globals()->reproducible) { wyn_get_globals()->reproducible = wyn_true; }
  ~ReproducibleOn() { wyn_get_globals()->reproducible = saved_; }

private:
  wyn_bool_t saved_;
};

// Code 8 stands for A-law and 0 for u-law in the header. Both laws go through the same steps:
// decode all codes, write one sample fewer, check the bytes, read back.
TEST(Gsrt, RoundTripsWithTheChecksumComplete)
{
  for (auto [e, code] : {std::pair{WYN_ENCODING_ALAW, 8u}, std::pair{WYN_ENCODING_ULAW, 0u}}) {
    TempDir dir;
    auto const signal = every_code(vek_gsrt_format_fn(), gsrt_header(256 + 128, code));
    ASSERT_EQ(signal.size(), 256u);
    // 255 one-byte samples leave the last 16-bit word half full, which forces the writer to add a
    // byte.
    Samples odd(signal.begin(), signal.end() - 1);
    std::string const path = dir.path("rt.gsrt");
    // Capturing starts after every_code on purpose: its header carries a zero checksum word that
    // was not computed, so reading it could give the very warning that must be absent below.
    MessageCapture cap;
    ASSERT_EQ(write_with(vek_gsrt_format_fn(), path, odd, 8000, 1, e, 8), 0);
    auto const b = wyntest::read_file(path);
    // The odd count gets one byte of the law's silence; then every word sums to 0.
    ASSERT_EQ(b.size(), 512u + 256);
    EXPECT_EQ(b.back(), e == WYN_ENCODING_ULAW ? 0xFF : 0xD5);
    // The length counts words and includes the header and the pad byte: (512 + 256) / 2 = 384.
    EXPECT_EQ(be32_at(b, 0), 384u);
    EXPECT_EQ(word_sum(b), 0u);
    EXPECT_EQ(unsigned(b[32]) << 8 | b[33], code);
    auto const r = read_with(vek_gsrt_format_fn(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_FALSE(cap.contains("invalid checksum"));
    EXPECT_EQ(r.encoding, e);
    // The pad byte can't be told from audio, so the reader returns 256 samples for the 255
    // written. The next check leaves the last one out.
    EXPECT_EQ(r.length, 256u);
    EXPECT_EQ(Samples(r.samples.begin(), r.samples.end() - 1), odd);
  }
}

// A zero pad byte decodes as -32124 in u-law and -5504 in A-law: a click at
// the end of every ring tone of odd length.
TEST(Gsrt, OddLengthIsPaddedWithSilence)
{
  for (auto e : {WYN_ENCODING_ALAW, WYN_ENCODING_ULAW}) {
    TempDir dir;
    std::string const path = dir.path("odd.gsrt");
    ASSERT_EQ(write_with(vek_gsrt_format_fn(), path, Samples(3, 0), 8000, 1, e, 8), 0);
    auto const r = read_with(vek_gsrt_format_fn(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    ASSERT_EQ(r.samples.size(), 4u);
    // The limit is 8 on the 16-bit scale. A-law has no code for zero and its smallest level is 8,
    // so a check for exactly 0 would fail there; u-law silence decodes to 0.
    EXPECT_LE(std::abs(r.samples[3]), 8 << 16) << (e == WYN_ENCODING_ULAW ? "u-law" : "A-law");
  }
}

TEST(Gsrt, ReproducibleOutputsAreIdenticalAndDatedAtTheEpoch)
{
  // Must exist before the first write, since the date goes into the header.
  ReproducibleOn on;
  TempDir dir;
  auto const signal = wyntest::test_signal(1000, 1, 16);
  std::string const a = dir.path("a.gsrt"), b = dir.path("b.gsrt");
  ASSERT_EQ(write_with(vek_gsrt_format_fn(), a, signal, 8000, 1, WYN_ENCODING_ULAW, 8), 0);
  ASSERT_EQ(write_with(vek_gsrt_format_fn(), b, signal, 8000, 1, WYN_ENCODING_ULAW, 8), 0);
  auto const bytes = wyntest::read_file(a);
  EXPECT_EQ(bytes, wyntest::read_file(b));
  // Bytes 6 to 31 are compared, after the length and the checksum. 0x07, 0xB2 is the year 1970,
  // followed by 1, 1 for the first of January and a time of 0, 0. The name is filled up with zeros
  // to 16 bytes.
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 6, bytes.begin() + 32),
            (std::vector<unsigned char>{1, 0, 0, 0, 0x07, 0xB2, 1, 1, 0, 0, 'r', 'i', 'n', 'g', '.', 'b',
                                        'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(word_sum(bytes), 0u);
}

// The reproducible flag is not set here, so the header bytes can differ between runs. The test
// checks their sum instead of their values.
TEST(Gsrt, ALocalTimeHeaderSumsToZeroBeforeTheData)
{
  TempDir dir;
  std::string const path = dir.path("now.gsrt");
  HandlerStream w(vek_gsrt_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_ALAW, 8), 0);
  std::fflush(w->file);
  EXPECT_EQ(word_sum(wyntest::read_file(path)), 0u);
}

// The samples past the limit are taken and dropped with one warning: a short
// count would fail the conversion.
TEST(Gsrt, AFileHoldsAtMost65536Bytes)
{
  TempDir dir;
  std::string const path = dir.path("long.gsrt");
  MessageCapture cap;
  HandlerStream w(vek_gsrt_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_ALAW, 8), 0);
  // After the 512 header bytes there is room for 65536 - 512 = 65024 one-byte samples, so this
  // single call crosses the limit.
  EXPECT_EQ(w.write(Samples(70000, 0x01000000)), 70000u);
  // Nothing fits any more, yet the call still reports all 10 samples as taken and must not warn a
  // second time.
  EXPECT_EQ(w.write(Samples(10, 0)), 10u);
  size_t warned = 0;
  for (auto const &m : cap.messages()) warned += m.text == "audio truncated";
  EXPECT_EQ(warned, 1u);
  ASSERT_EQ(w.finish_write(), 0);
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 65536u);
  // The length word describes what was kept, 65536 / 2 words, and not the 70010 samples offered.
  EXPECT_EQ(be32_at(b, 0), 32768u);
  EXPECT_EQ(word_sum(b), 0u);
}

// Through the open functions, as a conversion runs: the close succeeds.
TEST(Gsrt, ConversionPastTheLimitSucceeds)
{
  TempDir dir;
  std::string const path = dir.path("long.gsrt");
  MessageCapture cap;
  // Starts as a failure, so the check below also catches a call that never sets it.
  int rc = -1;
  EXPECT_TRUE(wyntest::write_all(path, WYN_ENCODING_ULAW, 8, 1, 8000, Samples(66000, 0), 0, "gsrt", false, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wyntest::read_file(path).size(), 65536u);
}

// The length can't be filled in afterwards without seeking. Writing must still succeed, with a
// warning and a length word of 0.
TEST(Gsrt, UnseekableOutputWarnsAndKeepsTheLengthUnset)
{
  TempDir dir;
  std::string const path = dir.path("pipe.gsrt");
  MessageCapture cap;
  HandlerStream w(vek_gsrt_format_fn(), path, 'w', false);
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_ALAW, 8), 0);
  w.write(Samples(4, 0));
  EXPECT_EQ(w.finish_write(), 0);
  EXPECT_TRUE(cap.contains("can't seek in output file `" + path +
                           "'; length in file header will be unspecified"));
  EXPECT_EQ(be32_at(wyntest::read_file(path), 0), 0u);
}

TEST(Gsrt, OtherCodings)
{
  TempDir dir;
  {
    // GSM opens with its encoding but gives nothing.
    auto const r = read_bytes_with(vek_gsrt_format_fn(), dir, with_checksum(gsrt_header(260, 3).zeros(8).v));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.encoding, WYN_ENCODING_GSM);
    EXPECT_FALSE(r.can_read);
  }
  // A null report marks a code for which the test asks for the failure alone and no particular
  // message.
  struct Row {
    unsigned code;
    char const *report;
  } const rows[] = {{9, "unsupported encoding: G722"}, {2, "unsupported encoding: G726"},
                    {15, "unsupported encoding: G728"}, {98, "unsupported encoding: iLBC"},
                    {4, nullptr}, {77, nullptr}};
  for (auto const &row : rows) {
    // A new capture for each row, so that a message from an earlier code can't satisfy the check.
    MessageCapture cap;
    auto const r = read_bytes_with(vek_gsrt_format_fn(), dir, with_checksum(gsrt_header(260, row.code).zeros(8).v));
    EXPECT_EQ(r.rc, -1) << row.code;
    if (row.report) {
      EXPECT_TRUE(cap.contains(row.report)) << row.code;
    }
  }
}

TEST(Gsrt, HeaderFaults)
{
  TempDir dir;
  {
    MessageCapture cap;
    auto bytes = with_checksum(gsrt_header(257, 8).u8(1).u8(2).v);
    // Flipping the lowest bit moves the sum by one, up or down, so it can't be 0. The fault costs
    // a warning; both samples are still read.
    bytes[5] ^= 1;
    std::string const path = dir.path("bad_sum.gsrt");
    wyntest::write_file(path, bytes);
    auto const r = read_with(vek_gsrt_format_fn(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_TRUE(cap.contains("invalid checksum in input file " + path));
    EXPECT_EQ(r.samples.size(), 2u);
  }
  {
    // A count that does not cover the header, or more words than the file
    // holds: no length from it, and the checksum fails without running off.
    for (uint32_t words : {100u, 0xFFFFFFFFu}) {
      // 100 words is less than the 256 of the header, and 0xFFFFFFFF words would be more bytes
      // than 32 bits can count. Both files still give their two samples.
      MessageCapture cap;
      auto const r = read_bytes_with(vek_gsrt_format_fn(), dir, gsrt_header(words, 8).u8(1).u8(2).v);
      ASSERT_EQ(r.rc, 0) << r.error;
      EXPECT_TRUE(cap.contains("invalid checksum")) << words;
      EXPECT_EQ(r.samples.size(), 2u) << words;
    }
  }
  // The checksum is right and the name differs in its last letter, so the name is the reason for
  // the refusal.
  auto r = read_bytes_with(vek_gsrt_format_fn(), dir, with_checksum(gsrt_header(256, 8, "ring.bim").v));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "gsrt: invalid file name in header");
  // 44 bytes in all, far short of the 512-byte header.
  r = read_bytes_with(vek_gsrt_format_fn(), dir, Bytes().be32(0).zeros(40).v);
  EXPECT_EQ(r.rc, -1);
}

} // namespace
