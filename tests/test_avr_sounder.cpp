// AVR, Sounder and SoundTool: round trips, the header bytes written, files of
// an independent converter, and malformed headers.
#include "bad_headers.h"
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

using wyntest::BadHeader;
using wyntest::BadHeaders;
using wyntest::be16_at;
using wyntest::be32_at;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::le16_at;
using wyntest::le32_at;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::Samples;
using wyntest::TempDir;
using wyntest::write_with;

namespace {


// ------------------------------------------------------------------ AVR

struct AvrCase {
  char const *name;
  wyn_encoding_t encoding;
  unsigned bits, channels;
};

class AvrRoundTrip : public testing::TestWithParam<AvrCase> {};

// The header is checked byte by byte before the file is read back, so each field is pinned down
// independently of the reader.
TEST_P(AvrRoundTrip, HeaderAndSamples)
{
  auto const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path("rt.avr");
  auto const signal = wyntest::test_signal(301, c.channels, c.bits);
  // The fractional rate shows the rounding: 22050.5 is stored, and later read, as 22051.
  ASSERT_EQ(write_with(vek_avr_format_fn(), path, signal, 22050.5, c.channels, c.encoding, c.bits), 0);
  auto const b = wyntest::read_file(path);
  // The header always takes 128 bytes. In the 16-bit stereo case 602 samples add 1204 bytes, 1332
  // in all.
  ASSERT_EQ(b.size(), 128 + signal.size() * c.bits / 8);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 12), std::string("2BIT\0\0\0\0\0\0\0\0", 12));
  // The flags are whole 16-bit words, all ones for stereo or for signed data and zero otherwise.
  EXPECT_EQ(be16_at(b, 12), c.channels == 2 ? 0xFFFFu : 0u);
  EXPECT_EQ(be16_at(b, 14), c.bits);
  EXPECT_EQ(be16_at(b, 16), c.encoding == WYN_ENCODING_SIGNED_PCM ? 0xFFFFu : 0u);
  EXPECT_EQ(be16_at(b, 18), 0xFFFFu);
  EXPECT_EQ(be16_at(b, 20), 0xFFFFu);
  EXPECT_EQ(be32_at(b, 22), 22051u);
  // The same 301 is expected for mono and stereo, here and at offset 34, so these fields count
  // frames and not single samples.
  EXPECT_EQ(be32_at(b, 26), 301u);
  EXPECT_EQ(be32_at(b, 30), 0u);
  EXPECT_EQ(be32_at(b, 34), 301u);
  // The remaining 90 bytes must be zero; a vector built from a size alone is filled with zeros.
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 38, b.begin() + 128), std::vector<unsigned char>(90));

  auto const r = read_with(vek_avr_format_fn(), path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.rate, 22051);
  EXPECT_EQ(r.encoding, c.encoding);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.samples, signal);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, AvrRoundTrip,
    testing::Values(AvrCase{"s16_stereo", WYN_ENCODING_SIGNED_PCM, 16, 2},
                    AvrCase{"s8_mono", WYN_ENCODING_SIGNED_PCM, 8, 1},
                    AvrCase{"u16_mono", WYN_ENCODING_UNSIGNED_PCM, 16, 1},
                    AvrCase{"u8_stereo", WYN_ENCODING_UNSIGNED_PCM, 8, 2}),
    [](testing::TestParamInfo<AvrCase> const &info) { return std::string(info.param.name); });

// Builds a complete 128-byte header: 26 bytes up to the rate, three words, then 90 zeros. In mono,
// 0 stands for one channel and 0xFFFF for two. The frame count is fixed at 1 whatever audio the
// caller appends.
Bytes avr_header(char const *magic, unsigned mono, unsigned bits, unsigned sign, uint32_t rate)
{
  Bytes b;
  b.id(magic).zeros(8).be16(mono).be16(bits).be16(sign).be16(0xFFFF).be16(0xFFFF).be32(rate);
  return b.be32(1).be32(0).be32(1).zeros(6).zeros(84);
}

TEST(Avr, RateIsTheLowThreeBytes)
{
  TempDir dir;
  auto const r = read_bytes_with(vek_avr_format_fn(), dir,
                                 avr_header("2BIT", 0, 8, 0, 0xFF000000u | 44100).u8(0x80).u8(0x81).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 44100);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.encoding, WYN_ENCODING_UNSIGNED_PCM);
  EXPECT_EQ(r.samples, (Samples{0, 0x01000000}));
}

// The short magic has only three bytes, so the reader has to report an unknown header and not
// compare a fourth. The truncated row ends after 44 of the 128 bytes and names no message.
INSTANTIATE_TEST_SUITE_P(
    Avr, BadHeaders,
    testing::Values(BadHeader{"avr", "magic", avr_header("2BIX", 0, 8, 0, 8000).v,
                              "AVR: unknown header"},
                    BadHeader{"avr", "short_magic", Bytes().text("2B\n").v, "AVR: unknown header"},
                    BadHeader{"avr", "resolution_12", avr_header("2BIT", 0, 12, 0, 8000).v,
                              "AVR: unsupported sample resolution"},
                    BadHeader{"avr", "resolution_0", avr_header("2BIT", 0, 0, 0, 8000).v,
                              "AVR: unsupported sample resolution"},
                    BadHeader{"avr", "truncated", Bytes().id("2BIT").zeros(40).v, nullptr}),
    wyntest::bad_header_name);

// Each row departs from a writable format in one respect only, so the error text shows which check
// refused it.
TEST(Avr, WritingRefusals)
{
  struct Row {
    char const *name;
    bool seekable;
    unsigned channels, bits;
    wyn_encoding_t encoding;
    char const *error;
  } const rows[] = {
      {"pipe", false, 1, 16, WYN_ENCODING_SIGNED_PCM, "AVR: file is not seekable"},
      {"three_channels", true, 3, 16, WYN_ENCODING_SIGNED_PCM, "AVR: number of channels not supported"},
      {"24_bits", true, 1, 24, WYN_ENCODING_SIGNED_PCM, "AVR: unsupported sample resolution"},
      {"ulaw", true, 1, 8, WYN_ENCODING_ULAW, "AVR: unsupported encoding"},
  };
  TempDir dir;
  for (auto const &row : rows) {
    // A new stream for each row keeps the error text of one from reaching the next.
    HandlerStream w(vek_avr_format_fn(), dir.path("bad.avr"), 'w', row.seekable);
    EXPECT_EQ(w.start_write(8000, row.channels, row.encoding, row.bits), -1) << row.name;
    EXPECT_STREQ(w->error_text, row.error) << row.name;
  }
}

struct AvrPeerCase {
  char const *options;
  wyn_encoding_t encoding;
  unsigned bits;
};

class AvrPeer : public testing::TestWithParam<AvrPeerCase> {};

// The converter makes an AVR file and also decodes it back to WAV. That decoding, not the original
// signal, is the reference, because the 8-bit forms have already lost the low bits. The samples
// are then written here and the converter must read the same values.
TEST_P(AvrPeer, BothWays)
{
  auto const &c = GetParam();
  TempDir dir;
  auto const signal = wyntest::test_signal(500, 2, 16);
  std::string const wav = dir.path("in.wav"), theirs = dir.path("theirs.avr"),
                    back = dir.path("back.wav"), ours = dir.path("ours.avr"), ours_back = dir.path("ours.wav");
  ASSERT_TRUE(wyntest::write_stream(wav, "wav", signal, 11025, 2,
                                    wyntest::encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  ASSERT_EQ(wyntest::sndfile_convert(c.options, wav, theirs), 0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", theirs, back), 0);
  auto const expected = wyntest::read_samples(back);
  // Confirms that the converter kept every sample before its output is used as the reference.
  ASSERT_EQ(expected.size(), signal.size());
  auto const r = read_with(vek_avr_format_fn(), theirs);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.rate, 11025);
  EXPECT_EQ(r.encoding, c.encoding);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.samples, expected);

  ASSERT_EQ(write_with(vek_avr_format_fn(), ours, r.samples, 11025, 2, c.encoding, c.bits), 0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", ours, ours_back), 0);
  EXPECT_EQ(wyntest::read_samples(ours_back), expected);
}

// The option selects the converter's encoding, and the other two values say what the reader must
// recognise in the result.
INSTANTIATE_TEST_SUITE_P(Converter, AvrPeer,
                         testing::Values(AvrPeerCase{"-pcm16", WYN_ENCODING_SIGNED_PCM, 16},
                                         AvrPeerCase{"-pcms8", WYN_ENCODING_SIGNED_PCM, 8},
                                         AvrPeerCase{"-pcmu8", WYN_ENCODING_UNSIGNED_PCM, 8}));

// ------------------------------------------------------------------ Sounder and SoundTool

TEST(Sounder, RoundTripAndHeader)
{
  TempDir dir;
  auto const signal = wyntest::test_signal(200, 1, 8);
  using handler_fn = wyn_format_handler_t const *(*)(void);
  for (auto [handler, size] : {std::pair<handler_fn, size_t>{vek_sndr_format_fn, 8},
                               std::pair<handler_fn, size_t>{vek_sndt_format_fn, 124}}) {
    std::string const path = dir.path("rt.bin");
    // The length is passed in advance, so the header can be right from the start.
    ASSERT_EQ(write_with(handler(), path, signal, 11025, 1, WYN_ENCODING_UNSIGNED_PCM, 8, signal.size()), 0);
    auto const b = wyntest::read_file(path);
    ASSERT_EQ(b.size(), size + signal.size());
    auto const r = read_with(handler(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.rate, 11025);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.encoding, WYN_ENCODING_UNSIGNED_PCM);
    EXPECT_EQ(r.bits, 8u);
    EXPECT_EQ(r.samples, signal);
  }
}

// 96000 doesn't fit the 16-bit rate field, so 65535 must be stored; plain truncation would give
// 30464.
TEST(Sounder, HeaderFieldsAndRateCappedAt65535)
{
  TempDir dir;
  std::string const sndr = dir.path("a.sndr"), sndt = dir.path("a.sndt");
  ASSERT_EQ(write_with(vek_sndr_format_fn(), sndr, Samples(3), 96000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  // Four little-endian words come first: 0, the capped rate, 10 and 4. The three zero samples
  // follow as 0x80, the middle of the unsigned range.
  EXPECT_EQ(wyntest::read_file(sndr),
            (std::vector<unsigned char>{0, 0, 0xFF, 0xFF, 10, 0, 4, 0, 0x80, 0x80, 0x80}));

  ASSERT_EQ(write_with(vek_sndt_format_fn(), sndt, Samples(3), 96000, 1, WYN_ENCODING_UNSIGNED_PCM, 8, 3), 0);
  auto const b = wyntest::read_file(sndt);
  ASSERT_EQ(b.size(), 127u);
  // The explicit length keeps the two zero bytes in the comparison.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("SOUND\x1a\0\0", 8));
  EXPECT_EQ(le32_at(b, 8), 3u);
  EXPECT_EQ(le32_at(b, 12), 0u);
  EXPECT_EQ(le32_at(b, 16), 3u);
  EXPECT_EQ(le16_at(b, 20), 0xFFFFu);
  EXPECT_EQ(le16_at(b, 22), 0u);
  EXPECT_EQ(le16_at(b, 24), 10u);
  EXPECT_EQ(le16_at(b, 26), 4u);
  // No comment was set, so the 96-byte text field is all zeros.
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 28, b.begin() + 124), std::vector<unsigned char>(96));
}

// Builds a 124-byte header: 28 bytes of fields, with the count at offset 16 and the rate at 20,
// then a 96-byte comment field. The bytes from 6 to 15 stay zero.
Bytes sndt_header(char const *id6, uint32_t count, unsigned rate, std::string const &comment)
{
  Bytes b;
  b.chars(id6, 6).zeros(10).le32(count).le16(rate).zeros(6).text(comment.substr(0, 96));
  // Only a shorter comment is padded; for a longer one the unsigned subtraction would wrap round
  // to a huge count.
  if (comment.size() < 96) b.zeros(96 - comment.size());
  return b;
}

TEST(SoundTool, CommentsKeptWholeOnReadingAndCutTo95OnWriting)
{
  TempDir dir;
  std::string const full(96, 'c');
  // The comment fills its field with no closing zero, so the reader must stop at 96 characters and
  // leave the next byte as audio. Bytes 1 and 2 lie 127 and 126 steps below the middle, which
  // gives the two negative samples.
  auto r = read_bytes_with(vek_sndt_format_fn(), dir, sndt_header("SOUND\x1a", 2, 8000, full).u8(1).u8(2).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, std::vector<std::string>{full});
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(r.samples, (Samples{-0x7F000000, -0x7E000000}));

  r = read_bytes_with(vek_sndt_format_fn(), dir, sndt_header("SOUND\x1a", 0, 8000, "one\ntwo").v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, (std::vector<std::string>{"one", "two"}));

  std::string const path = dir.path("long.sndt");
  {
    HandlerStream w(vek_sndt_format_fn(), path, 'w');
    // Of the 120 characters 95 survive, which leaves the last byte of the 96-byte field for a
    // closing zero.
    wyn_append_comment(&w->out_of_band.comments, std::string(120, 'x').c_str());
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
    ASSERT_EQ(w.finish_write(), 0);
  }
  EXPECT_EQ(read_with(vek_sndt_format_fn(), path).comments, std::vector<std::string>{std::string(95, 'x')});
}

// The count can't be known when the header is first written, so both copies of it start as 0 and
// finish_write fills them in.
TEST(SoundTool, UnknownLengthRewrittenAtTheClose)
{
  TempDir dir;
  std::string const path = dir.path("open.sndt");
  HandlerStream w(vek_sndt_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8, WYN_LENGTH_UNKNOWN), 0);
  // Pushes the first header out of the stdio buffer so that the file can be examined while the
  // writer is still open.
  std::fflush(w->file);
  auto b = wyntest::read_file(path);
  EXPECT_EQ(le32_at(b, 8), 0u);
  EXPECT_EQ(le32_at(b, 16), 0u);
  w.write(Samples(5, 0));
  ASSERT_EQ(w.finish_write(), 0);
  b = wyntest::read_file(path);
  // The rewrite must change the header in place: 124 bytes and 5 samples, with nothing appended.
  ASSERT_EQ(b.size(), 129u);
  EXPECT_EQ(le32_at(b, 8), 5u);
  EXPECT_EQ(le32_at(b, 16), 5u);
}

// The Sounder rows spoil the leading word, which must be 0, and stop after 6 of the 8 header
// bytes. The SoundTool rows change the last byte of the identifier from 0x1a to 0x1b, and end the
// file 18 bytes into the comment field.
INSTANTIATE_TEST_SUITE_P(
    Sounder, BadHeaders,
    testing::Values(BadHeader{"sndr", "type_1", Bytes().le16(1).le16(8000).le16(10).le16(4).u8(0).v,
                              "invalid Sounder header"},
                    BadHeader{"sndr", "truncated", Bytes().le16(0).le16(8000).le16(10).v, nullptr},
                    BadHeader{"sndt", "id", sndt_header("SOUND\x1b", 1, 8000, "").u8(0).v,
                              "soundtool: can't find SoundTool identifier"},
                    BadHeader{"sndt", "truncated_comment", Bytes().text("SOUND\x1a").zeros(40).v,
                              nullptr}),
    wyntest::bad_header_name);

} // namespace
