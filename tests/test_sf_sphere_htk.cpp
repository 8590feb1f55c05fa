// IRCAM, SPHERE and HTK: round trips of every written encoding, files of an
// independent converter both ways, the exact header bytes, and malformed headers.
#include "bad_headers.h"
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using wyntest::BadHeader;
using wyntest::BadHeaders;
using wyntest::Bytes;
using wyntest::HeaderRead;
using wyntest::MessageCapture;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::Samples;
using wyntest::TempDir;
using wyntest::write_with;

namespace {

using handler_fn = wyn_format_handler_t const *(*)(void);

// The result keeps embedded zero bytes, which the header checks compare. Nothing is bounds-checked
// here: the caller must know that from + n lies within the file, hence the size assertions before
// most uses.
std::string text_of(std::vector<unsigned char> const &b, size_t from, size_t n)
{
  return std::string(b.begin() + long(from), b.begin() + long(from + n));
}

// A signal the encoding keeps exactly: PCM at its width, float at its
// mantissa; companded data is the decoding of an earlier pass.
Samples exact_signal(handler_fn handler, TempDir const &dir, wyn_encoding_t e, unsigned bits,
                     unsigned channels)
{
  size_t const frames = 300;
  // A 32-bit float has 24 bits of mantissa, so the signal is limited to that. A 64-bit float could
  // hold more, but a sample has just 32 bits.
  if (e == WYN_ENCODING_FLOAT_PCM) return wyntest::test_signal(frames, channels, bits == 32 ? 24 : 32);
  if (e != WYN_ENCODING_ULAW && e != WYN_ENCODING_ALAW)
    return wyntest::test_signal(frames, channels, bits);
  // The 16-bit signal is written and read once, which moves each value onto a level the companding
  // can represent. The second pass in the test then has nothing left to round.
  std::string const path = dir.path("first.bin");
  auto const s = wyntest::test_signal(frames, channels, 16);
  // An ASSERT cannot be used in a function that returns a value, so a failed write is recorded
  // here and the caller stops if the signal comes back empty.
  EXPECT_EQ(write_with(handler(), path, s, 8000, channels, e, bits), 0);
  return read_with(handler(), path).samples;
}

// The handler is kept as a function and called when the test runs. The name becomes part of the
// test name, so it must be unique and made of letters, digits and underscores.
struct RoundTripCase {
  char const *name;
  handler_fn handler;
  wyn_encoding_t encoding;
  unsigned bits;
  unsigned channels;
  wyn_option_t big_endian;
};

class HeaderRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(HeaderRoundTrip, SamplesAndSignal)
{
  auto const &c = GetParam();
  TempDir dir;
  auto const signal = exact_signal(c.handler, dir, c.encoding, c.bits, c.channels);
  ASSERT_FALSE(signal.empty());
  std::string const path = dir.path("rt.bin");
  // The length counts samples over all channels, not frames: 300 frames in 3 channels are 900, and
  // the reader must report the same 900.
  ASSERT_EQ(write_with(c.handler(), path, signal, 16000, c.channels, c.encoding, c.bits,
                       signal.size(), c.big_endian),
            0);
  auto const r = read_with(c.handler(), path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.rate, 16000);
  EXPECT_EQ(r.encoding, c.encoding);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.byte_order_swap, c.big_endian);
  EXPECT_EQ(r.length, signal.size());
  EXPECT_EQ(r.samples, signal);
}

// The option says whether bytes are swapped, which equals the file's byte order just because the
// tests assume a little-endian machine: no swap is little-endian, a swap is big-endian.
constexpr wyn_option_t LE = WYN_OPTION_NO, BE = WYN_OPTION_YES;

INSTANTIATE_TEST_SUITE_P(
    Encodings, HeaderRoundTrip,
    testing::Values(
        RoundTripCase{"sf_ulaw", vek_sf_format_fn, WYN_ENCODING_ULAW, 8, 1, BE},
        RoundTripCase{"sf_alaw", vek_sf_format_fn, WYN_ENCODING_ALAW, 8, 2, LE},
        RoundTripCase{"sf_s8", vek_sf_format_fn, WYN_ENCODING_SIGNED_PCM, 8, 1, LE},
        RoundTripCase{"sf_s16_le", vek_sf_format_fn, WYN_ENCODING_SIGNED_PCM, 16, 2, LE},
        RoundTripCase{"sf_s16_be", vek_sf_format_fn, WYN_ENCODING_SIGNED_PCM, 16, 2, BE},
        RoundTripCase{"sf_s24", vek_sf_format_fn, WYN_ENCODING_SIGNED_PCM, 24, 3, BE},
        RoundTripCase{"sf_s32", vek_sf_format_fn, WYN_ENCODING_SIGNED_PCM, 32, 1, LE},
        RoundTripCase{"sf_f32", vek_sf_format_fn, WYN_ENCODING_FLOAT_PCM, 32, 2, BE},
        RoundTripCase{"sf_f64", vek_sf_format_fn, WYN_ENCODING_FLOAT_PCM, 64, 1, LE},
        RoundTripCase{"sph_s8", vek_sph_format_fn, WYN_ENCODING_SIGNED_PCM, 8, 1, LE},
        RoundTripCase{"sph_s16_le", vek_sph_format_fn, WYN_ENCODING_SIGNED_PCM, 16, 2, LE},
        RoundTripCase{"sph_s16_be", vek_sph_format_fn, WYN_ENCODING_SIGNED_PCM, 16, 2, BE},
        RoundTripCase{"sph_s24", vek_sph_format_fn, WYN_ENCODING_SIGNED_PCM, 24, 1, BE},
        RoundTripCase{"sph_s32", vek_sph_format_fn, WYN_ENCODING_SIGNED_PCM, 32, 3, LE},
        RoundTripCase{"sph_ulaw", vek_sph_format_fn, WYN_ENCODING_ULAW, 8, 1, LE},
        RoundTripCase{"htk_s16", vek_htk_format_fn, WYN_ENCODING_SIGNED_PCM, 16, 1, BE}),
    [](testing::TestParamInfo<RoundTripCase> const &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ peers

struct PeerCase {
  char const *name;
  handler_fn handler;
  // The options name encoding and byte order but no container, so the converter has to take the
  // file type from this extension.
  char const *ext;
  char const *options; // the converter's encoding and byte order
  wyn_encoding_t encoding;
  unsigned bits;
  wyn_option_t big_endian;
  bool reads_ours = true; // the converter refuses 24-bit headers that declare "-s2 01"
};

class HeaderPeer : public testing::TestWithParam<PeerCase> {};

// The converter's file read here gives what the converter itself decodes
// from it; ours, decoded by the converter, gives what we wrote.
TEST_P(HeaderPeer, BothWays)
{
  auto const &c = GetParam();
  TempDir dir;
  // The HTK cases use a mono signal, as the header built by htk_header has no field for a channel
  // count.
  unsigned const channels = c.handler == vek_htk_format_fn ? 1 : 2;
  auto const signal = wyntest::test_signal(400, channels, 16);
  std::string const wav = dir.path("in.wav"), theirs = dir.path(std::string("theirs.") + c.ext),
                    back = dir.path("back.wav"), ours = dir.path(std::string("ours.") + c.ext),
                    ours_back = dir.path("ours_back.wav");
  // The chain starts from a 16-bit WAV: the converter turns it into the tested type, then decodes
  // its own file back to 16 bits. That second result, not the input, is the reference, so
  // companding loss is already in it.
  ASSERT_TRUE(wyntest::write_stream(wav, "wav", signal, 16000, channels,
                                    wyntest::encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  ASSERT_EQ(wyntest::sndfile_convert(c.options, wav, theirs), 0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", theirs, back), 0);
  auto const expected = wyntest::read_samples(back);
  ASSERT_EQ(expected.size(), signal.size());

  auto const r = read_with(c.handler(), theirs);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.channels, channels);
  EXPECT_EQ(r.rate, 16000);
  EXPECT_EQ(r.encoding, c.encoding);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.byte_order_swap, c.big_endian);
  // The reference has 16 significant bits, so the lower half of each sample is cleared before
  // comparing: 0x12345678 becomes 0x12340000. The cast to unsigned keeps the mask well defined for
  // negative samples.
  std::vector<wyn_sample_t> top(r.samples);
  for (auto &s : top) s = wyn_sample_t(uint32_t(s) & 0xFFFF0000u);
  // Its integer view of float data is scaled by one step less; ours is the
  // original signal.
  EXPECT_EQ(top, c.encoding == WYN_ENCODING_FLOAT_PCM ? signal : expected);

  if (!c.reads_ours) return;
  // The full samples are written, not the masked copy, so data of 24 or 32 bits goes out as it was
  // read.
  ASSERT_EQ(write_with(c.handler(), ours, r.samples, 16000, channels, c.encoding, c.bits,
                       r.samples.size(), c.big_endian),
            0);
  ASSERT_EQ(wyntest::sndfile_convert("-pcm16", ours, ours_back), 0);
  EXPECT_EQ(wyntest::read_samples(ours_back), expected);
}

// Where the options give no byte order, the expected one is what the converter's file turns out to
// have: LE for sf_ulaw and sph_s8, BE for htk_s16.
INSTANTIATE_TEST_SUITE_P(
    Converter, HeaderPeer,
    testing::Values(
        PeerCase{"sf_s16_le", vek_sf_format_fn, "sf", "-pcm16 -endian=little", WYN_ENCODING_SIGNED_PCM, 16, LE},
        PeerCase{"sf_s16_be", vek_sf_format_fn, "sf", "-pcm16 -endian=big", WYN_ENCODING_SIGNED_PCM, 16, BE},
        PeerCase{"sf_f32", vek_sf_format_fn, "ircam", "-float32 -endian=big", WYN_ENCODING_FLOAT_PCM, 32, BE},
        PeerCase{"sf_ulaw", vek_sf_format_fn, "sf", "-ulaw", WYN_ENCODING_ULAW, 8, LE},
        PeerCase{"sf_alaw", vek_sf_format_fn, "sf", "-alaw -endian=little", WYN_ENCODING_ALAW, 8, LE},
        PeerCase{"sph_s16_le", vek_sph_format_fn, "sph", "-pcm16 -endian=little", WYN_ENCODING_SIGNED_PCM, 16, LE},
        PeerCase{"sph_s16_be", vek_sph_format_fn, "nist", "-pcm16 -endian=big", WYN_ENCODING_SIGNED_PCM, 16, BE},
        PeerCase{"sph_s24", vek_sph_format_fn, "sph", "-pcm24 -endian=little", WYN_ENCODING_SIGNED_PCM, 24, LE, false},
        PeerCase{"sph_s8", vek_sph_format_fn, "sph", "-pcms8", WYN_ENCODING_SIGNED_PCM, 8, LE},
        PeerCase{"htk_s16", vek_htk_format_fn, "htk", "-pcm16", WYN_ENCODING_SIGNED_PCM, 16, BE}),
    [](testing::TestParamInfo<PeerCase> const &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ IRCAM

Bytes sf_header(std::vector<unsigned char> const &magic, bool big, float rate, uint32_t channels,
                uint32_t code)
{
  // The fixed part is 16 bytes: magic, rate, channel count and encoding code, four bytes each.
  // Tests that need a complete header therefore add 1008 bytes to reach 1024.
  Bytes b;
  b.raw(magic);
  uint32_t r;
  // The rate is stored as the bits of a float, so they are copied into an integer that the
  // byte-order writers can take; converting the value would lose the float format.
  std::memcpy(&r, &rate, 4);
  if (big) b.be32(r).be32(channels).be32(code);
  else b.le32(r).le32(channels).le32(code);
  return b;
}

TEST(Ircam, EveryMagicSetsItsByteOrder)
{
  struct Row {
    std::vector<unsigned char> magic;
    bool big;
    char const *description;
  } const rows[] = {
      {{0x64, 0xA3, 0x01, 0x00}, false, "little-endian VAX (native)"},
      {{0x00, 0x01, 0xA3, 0x64}, true, "big-endian VAX"},
      {{0x64, 0xA3, 0x02, 0x00}, true, "big-endian Sun (native)"},
      {{0x00, 0x02, 0xA3, 0x64}, false, "little-endian Sun"},
      {{0x64, 0xA3, 0x03, 0x00}, false, "little-endian MIPS (DEC)"},
      {{0x00, 0x03, 0xA3, 0x64}, true, "big-endian MIPS (SGI)"},
  };
  TempDir dir;
  for (auto const &row : rows) {
    // Code 2 is 16-bit PCM, and the zero padding doubles as the end block. The two audio bytes 12
    // 34 make one sample whose value tells the order: 0x1234 if big-endian, 0x3412 if
    // little-endian.
    Bytes b = sf_header(row.magic, row.big, 22050, 1, 2);
    b.zeros(1024 - b.v.size()).u8(0x12).u8(0x34);
    // The description of the magic shows up in a message and nowhere in the read result, so the
    // capture must be in place before the file is opened.
    MessageCapture cap;
    auto const r = read_bytes_with(vek_sf_format_fn(), dir, b.v);
    ASSERT_EQ(r.rc, 0) << row.description << ": " << r.error;
    EXPECT_TRUE(cap.contains(std::string("found ") + row.description + " identifier"));
    EXPECT_EQ(r.rate, 22050);
    EXPECT_EQ(r.byte_order_swap, row.big ? BE : LE) << row.description;
    EXPECT_EQ(r.samples, Samples{row.big ? 0x12340000 : 0x34120000}) << row.description;
  }
}

TEST(Ircam, CommentBlocksAndPadding)
{
  TempDir dir;
  // An unknown block is skipped, a comment block's lines become comments.
  Bytes b = sf_header({0x64, 0xA3, 0x02, 0x00}, true, 8000, 1, 1);
  // A block is a 16-bit code, a 16-bit size and its data. Block 7 with 3 bytes is skipped, block 2
  // with 8 bytes carries two comment lines, and the block of code 0 ends the list.
  b.be16(7).be16(3).text("xyz").be16(2).be16(8).text("a=1\nb=2\0").be16(0).be16(0);
  b.zeros(1024 - b.v.size()).u8(0x40);
  auto const r = read_bytes_with(vek_sf_format_fn(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.samples, Samples{0x40000000});
}

// Blocks that fill the header without an end block: the audio after byte
// 1024 is audio, even where its bytes look like a comment block.
TEST(Ircam, BlocksEndWithTheHeader)
{
  TempDir dir;
  Bytes b = sf_header({0x64, 0xA3, 0x01, 0x00}, false, 8000, 1, 1);
  // The block starts at byte 16 and its own head takes 4 bytes, so a size of 1024 - 20 = 1004 ends
  // it exactly at byte 1024 and leaves no room for an end block.
  b.le16(2).le16(uint16_t(1024 - 20)).text("k=v");
  b.zeros(1024 - b.v.size());
  // These 8 bytes would parse as a comment block holding a=bc. Read as 8-bit audio they are 8
  // samples, the first being the low byte of the code, 0x02.
  b.le16(2).le16(4).text("a=bc");
  auto const r = read_bytes_with(vek_sf_format_fn(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, std::vector<std::string>{"k=v"});
  EXPECT_EQ(r.samples.size(), 8u);
  EXPECT_EQ(r.samples.front(), 0x02000000);
}

TEST(Ircam, WrittenHeaderFillsExactly1024Bytes)
{
  // The block size is the text plus its terminator, rounded up to a multiple of 4: abc needs 4,
  // abcd needs 8. It stops at 1000, since 16 + 4 + 1000 leaves just the 4 bytes of an end block
  // before 1024.
  struct Row {
    std::string comment;
    size_t block, text;
  } const rows[] = {{"", 4, 0}, {"abc", 4, 3}, {"abcd", 8, 4}, {std::string(998, 'x'), 1000, 998},
                    {std::string(1500, 'y'), 1000, 998}};
  TempDir dir;
  for (auto const &row : rows) {
    std::string const path = dir.path("c.sf");
    {
      // The inner scope closes the stream before the file is read back. Byte order and comment are
      // set ahead of start_write so that they are known when the header is produced.
      wyntest::HandlerStream w(vek_sf_format_fn(), path, 'w');
      w->encoding.byte_order_swap = BE;
      if (!row.comment.empty()) wyn_append_comment(&w->out_of_band.comments, row.comment.c_str());
      ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
      w.write({0x01020000});
      ASSERT_EQ(w.finish_write(), 0);
    }
    auto const bytes = wyntest::read_file(path);
    // The header is 1024 bytes whatever the comment, and one 16-bit sample adds 2.
    ASSERT_EQ(bytes.size(), 1026u) << row.text;
    EXPECT_EQ(text_of(bytes, 0, 4), std::string("\x64\xA3\x02\x00", 4));
    EXPECT_EQ(wyntest::be32_at(bytes, 12), 2u);
    EXPECT_EQ(text_of(bytes, 16, 4), std::string("\0\2", 2) + char(row.block >> 8) + char(row.block & 255));
    EXPECT_EQ(text_of(bytes, 20, row.text), row.comment.substr(0, row.text));
    // A text that fits is terminated; a cut one gives one more character.
    EXPECT_EQ(bytes[20 + row.text], row.comment.size() > 998 ? 'y' : 0);
    // From behind the text's last byte to the end of the header there are 1024 - 21 - text bytes,
    // and all of them, end block included, must be zero.
    EXPECT_EQ(text_of(bytes, 21 + row.text, 1003 - row.text), std::string(1003 - row.text, '\0'));
    auto const r = read_with(vek_sf_format_fn(), path);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.samples, Samples{0x01020000});
    if (row.text) {
      EXPECT_EQ(r.comments.at(0).size(), row.comment.size() > 998 ? 999 : row.text);
    }
  }
}

std::vector<unsigned char> const sun = {0x64, 0xA3, 0x02, 0x00};

// Headers whose fault lies in the fixed fields are padded to full length, so that truncation
// cannot be what makes them fail. In blocks_past_header the list is properly ended and the file is
// long enough; it fails because its blocks pass byte 1024.
INSTANTIATE_TEST_SUITE_P(
    Ircam, BadHeaders,
    testing::Values(
        BadHeader{"sf", "magic", Bytes().id(".snd").zeros(1020).v,
                  "sf: can't find IRCAM identifier"},
        BadHeader{"sf", "code_5", sf_header(sun, true, 8000, 1, 5).zeros(1008).v,
                  "sf: unsupported encoding 0x5)"},
        BadHeader{"sf", "rate_nan", sf_header(sun, true, NAN, 1, 2).zeros(1008).v,
                  "sf: invalid sample rate nan"},
        BadHeader{"sf", "rate_negative", sf_header(sun, true, -8000, 1, 2).zeros(1008).v,
                  "sf: invalid sample rate -8000"},
        BadHeader{"sf", "channels_0", sf_header(sun, true, 8000, 0, 2).zeros(1008).v,
                  "sf: invalid number of channels 0"},
        BadHeader{"sf", "channels_huge", sf_header(sun, true, 8000, 0xFFFFFFFFu, 2).zeros(1008).v,
                  "sf: invalid number of channels 4294967295"},
        BadHeader{"sf", "comment_past_end",
                  sf_header(sun, true, 8000, 1, 2).be16(2).be16(0xFFFF).text("short").v, nullptr},
        BadHeader{"sf", "skip_past_end",
                  sf_header(sun, true, 8000, 1, 2).be16(9).be16(0xFFFF).zeros(100).v, nullptr},
        BadHeader{"sf", "no_end_block", sf_header(sun, true, 8000, 1, 2).be16(9).be16(4).zeros(4).v,
                  nullptr},
        BadHeader{"sf", "blocks_past_header",
                  sf_header(sun, true, 8000, 1, 2)
                      .be16(9)
                      .be16(2000)
                      .zeros(2000)
                      .be16(0)
                      .be16(0)
                      .zeros(8)
                      .v,
                  "sf: header blocks run past byte 1024"}),
    wyntest::bad_header_name);

TEST(IrcamBadHeader, TruncatedAtEveryOffsetFails)
{
  Bytes full = sf_header(sun, true, 8000, 1, 2);
  full.be16(2).be16(4).text("abc").u8(0);
  full.zeros(1024 - full.v.size());
  TempDir dir;
  // The fixed fields, the comment block and the end block lie in the first 28 bytes, so each
  // length up to 40 is tried. The padding behind them is sampled in steps of 97, from 40 to 1010.
  for (size_t n = 0; n < 1024; n += n < 40 ? 1 : 97) {
    auto const r = read_bytes_with(vek_sf_format_fn(), dir,
                                   std::vector<unsigned char>(full.v.begin(), full.v.begin() + long(n)));
    EXPECT_EQ(r.rc, -1) << n;
  }
}

// ------------------------------------------------------------------ SPHERE

std::vector<unsigned char> sphere(std::string const &fields, size_t size = 1024,
                                  std::vector<unsigned char> const &data = {})
{
  // The magic line and the size line, a number padded to 7 places plus a newline, take 8 bytes
  // each, so the fields start at byte 16.
  Bytes b;
  b.text("NIST_1A\n");
  char line[16];
  snprintf(line, sizeof line, "%7zu\n", size);
  b.text(line).text(fields);
  // A size smaller than the text is left as it is, because the subtraction would wrap. Bad-header
  // cases use this to declare a header that ends before its fields do.
  if (b.v.size() < size) b.zeros(size - b.v.size());
  return b.raw(data).v;
}

TEST(Sphere, FieldsDefaultsAndEarlyEnd)
{
  TempDir dir;
  struct Row {
    char const *name;
    std::string fields;
    std::vector<unsigned char> data;
    unsigned channels, bits, rate;
    wyn_encoding_t encoding;
    wyn_option_t order;
    Samples samples;
  } const rows[] = {
      {"defaults", "end_head\n", {1, 2}, 1, 16, 16000, WYN_ENCODING_SIGNED_PCM, LE, {0x02010000}},
      {"big_endian", "sample_byte_format -s2 10\nend_head\n", {1, 2}, 1, 16, 16000,
       WYN_ENCODING_SIGNED_PCM, BE, {0x01020000}},
      {"ulaw_one_byte", "sample_coding -s6 mu-law\nsample_rate -i 8000\nend_head\n", {0xFF}, 1, 8,
       8000, WYN_ENCODING_ULAW, LE, {0}},
      {"stereo_counted",
       "sample_count -i 1\nchannel_count -i 2\nsample_n_bytes -i 1\nsample_byte_format -s1 1\n"
       "sample_coding -s3 pcm\nend_head\n",
       {0x10, 0x20, 0x30}, 2, 8, 16000, WYN_ENCODING_SIGNED_PCM, LE, {0x10000000, 0x20000000}},
      {"unknown_fields", "database_id -s5 hello\nsample_rate -i 11025\nend_head\n", {0, 1}, 1, 16,
       11025, WYN_ENCODING_SIGNED_PCM, LE, {0x01000000}},
  };
  for (auto const &row : rows) {
    auto const r = read_bytes_with(vek_sph_format_fn(), dir, sphere(row.fields, 1024, row.data));
    ASSERT_EQ(r.rc, 0) << row.name << ": " << r.error;
    EXPECT_EQ(r.channels, row.channels) << row.name;
    EXPECT_EQ(r.bits, row.bits) << row.name;
    EXPECT_EQ(r.rate, row.rate) << row.name;
    EXPECT_EQ(r.encoding, row.encoding) << row.name;
    EXPECT_EQ(r.byte_order_swap, row.order) << row.name;
    EXPECT_EQ(r.samples, row.samples) << row.name;
  }
}

// The size line without its leading blanks: the field lines start 3 bytes
// earlier, and the audio must still start at the declared size.
TEST(Sphere, ShortSizeLineStillFindsTheAudio)
{
  TempDir dir;
  Bytes b;
  b.text("NIST_1A\n1024\nsample_rate -i 8000\nsample_n_bytes -i 1\nsample_byte_format -s1 1\nend_head\n");
  // The three audio bytes differ from each other and from the padding, so a start that is off by
  // even one byte changes the result.
  b.zeros(1024 - b.v.size()).u8(0x11).u8(0x22).u8(0x33);
  auto const r = read_bytes_with(vek_sph_format_fn(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 8000);
  EXPECT_EQ(r.samples, (Samples{0x11000000, 0x22000000, 0x33000000}));
}

char const header_error[] = "Error reading Sphere header";

// The bytes_wrap case guards the conversion to bits: 536870914 is 2^29 + 2, and times 8 it wraps
// in 32 bits to 16, which would pass for ordinary 16-bit data. The shorten_data case has a valid
// header; the four letters where the audio starts give the compression away.
INSTANTIATE_TEST_SUITE_P(
    Sphere, BadHeaders,
    testing::Values(
        BadHeader{"sph", "magic", Bytes().text("NIST_1B\n   1024\n").zeros(1008).v,
                  "Sphere header does not begin with magic word `NIST_1A'"},
        BadHeader{"sph", "size_15", sphere("end_head\n", 15), header_error},
        BadHeader{"sph", "size_text", Bytes().text("NIST_1A\nabc\n").zeros(100).v, header_error},
        BadHeader{"sph", "size_line_missing", Bytes().text("NIST_1A\n").v, header_error},
        BadHeader{"sph", "fields_past_size",
                  sphere("sample_rate -i 8000\nchannel_count -i 1\nend_head\n", 40), header_error},
        BadHeader{"sph", "no_end_head", sphere("sample_rate -i 8000\n", 64), header_error},
        BadHeader{"sph", "huge_size_short_file",
                  Bytes().text("NIST_1A\n99999999\nsample_rate -i 8000\n").v, header_error},
        BadHeader{"sph", "alaw", sphere("sample_coding -s4 alaw\nend_head\n"),
                  "sph: unsupported coding `alaw'"},
        BadHeader{"sph", "shorten_coding",
                  sphere("sample_coding -s26 pcm,embedded-shorten-v2.00\nend_head\n"),
                  "sph: unsupported coding `pcm,embedded-shorten-v2.00'"},
        BadHeader{"sph", "byte_format", sphere("sample_byte_format -s4 0123\nend_head\n"),
                  "sph: unsupported coding `0123'"},
        BadHeader{"sph", "shorten_data", sphere("end_head\n", 1024, {'a', 'j', 'k', 'g', 0, 0}),
                  "File uses shorten compression, cannot handle this."},
        BadHeader{"sph", "channels_0", sphere("channel_count -i 0\nend_head\n"),
                  "sph: invalid number of channels 0"},
        BadHeader{"sph", "bytes_wrap", sphere("sample_n_bytes -i 536870914\nend_head\n"),
                  "invalid format for this file type"},
        BadHeader{"sph", "header_past_end",
                  Bytes().text("NIST_1A\n   1024\nend_head\n").zeros(10).v, nullptr}),
    wyntest::bad_header_name);

TEST(Sphere, HeaderTextAndTheRewriteAtTheClose)
{
  TempDir dir;
  std::string const path = dir.path("out.sph");
  wyntest::HandlerStream w(vek_sph_format_fn(), path, 'w');
  w->encoding.byte_order_swap = BE;
  // With the length unknown, the first header has no sample_count line. The rate of 22050.5 is
  // written as the integer 22051.
  ASSERT_EQ(w.start_write(22050.5, 2, WYN_ENCODING_SIGNED_PCM, 16, WYN_LENGTH_UNKNOWN), 0);
  // The stream stays open for the audio, so the buffered header must be flushed before the file
  // can be read from disk.
  std::fflush(w->file);
  std::string const first = "NIST_1A\n   1024\nsample_n_bytes -i 2\nchannel_count -i 2\n"
                            "sample_byte_format -s2 10\nsample_rate -i 22051\n"
                            "sample_coding -s3 pcm\nend_head\n";
  auto bytes = wyntest::read_file(path);
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(text_of(bytes, 0, first.size()), first);
  EXPECT_EQ(text_of(bytes, first.size(), 1024 - first.size()), std::string(1024 - first.size(), '\0'));

  // Six samples in 2 channels are 3 frames, which is what sample_count states after the close.
  // They add 12 bytes, 1024 + 12 = 1036: the rewrite puts the new line at byte 16 inside the
  // header without moving the audio.
  w.write(Samples(6, 0x00010000));
  ASSERT_EQ(w.finish_write(), 0);
  bytes = wyntest::read_file(path);
  ASSERT_EQ(bytes.size(), 1036u);
  EXPECT_EQ(text_of(bytes, 16, 18), "sample_count -i 3\n");
  auto const r = read_with(vek_sph_format_fn(), path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.length, 6u);
  EXPECT_EQ(r.samples, Samples(6, 0x00010000));
}

TEST(Sphere, EightBitAndUlawFieldLines)
{
  TempDir dir;
  for (auto e : {WYN_ENCODING_SIGNED_PCM, WYN_ENCODING_ULAW}) {
    std::string const path = dir.path("8.sph");
    // The length of 4 is declared up front here, so sample_count is among the lines checked below,
    // and samples of one byte give the byte format 1.
    ASSERT_EQ(write_with(vek_sph_format_fn(), path, Samples(4, 0), 8000, 1, e, 8, 4), 0);
    std::string const text = text_of(wyntest::read_file(path), 0, 1024);
    EXPECT_NE(text.find("sample_count -i 4\nsample_n_bytes -i 1\nchannel_count -i 1\n"
                        "sample_byte_format -s1 1\nsample_rate -i 8000\n"),
              std::string::npos);
    EXPECT_NE(text.find(e == WYN_ENCODING_ULAW ? "sample_coding -s4 ulaw\nend_head\n"
                                               : "sample_coding -s3 pcm\nend_head\n"),
              std::string::npos);
  }
}

// A header rewritten at the close states what was written: an output
// declared with a length that got no audio claims none.
class RewrittenHeader : public testing::TestWithParam<char const *> {};

TEST_P(RewrittenHeader, StatesTheCountWritten)
{
  TempDir dir;
  std::string const path = dir.path(std::string("empty.") + GetParam());
  MessageCapture quiet;
  // Starting from -1 makes the later check fail if write_all does not set the result.
  int rc = -1;
  ASSERT_TRUE(wyntest::write_all(path, WYN_ENCODING_UNKNOWN, 0, 1, 8000, {}, 4000, GetParam(), false, &rc));
  ASSERT_EQ(rc, 0);
  // Messages from writing are dropped, so the last check sees what reading the file reports.
  quiet.clear();
  wyntest::ReadResult const r = wyntest::read_stream(path);
  ASSERT_TRUE(r.opened);
  // The output was declared with 4000 samples and given none; a header not corrected at the close
  // would show the 4000 here.
  EXPECT_EQ(r.signal.total_samples, 0u);
  EXPECT_TRUE(r.samples.empty());
  EXPECT_FALSE(quiet.contains("file header gives the total number of samples"));
}

INSTANTIATE_TEST_SUITE_P(Types, RewrittenHeader, testing::Values("sph", "htk", "wve", "sndt"));

// ------------------------------------------------------------------ HTK

Bytes htk_header(uint32_t samples, uint32_t period, unsigned bytes, unsigned kind)
{
  // The HTK header is 12 big-endian bytes: sample count, period, bytes per sample and kind.
  return Bytes().be32(samples).be32(period).be16(bytes).be16(kind);
}

TEST(Htk, ReadsRateFromThePeriod)
{
  TempDir dir;
  // The period counts units of 100 ns, so the rate is 10000000 / 625 = 16000. The 16-bit values
  // land in the top half of the samples: 0x8000 becomes INT32_MIN and 1 becomes 0x00010000.
  auto const r = read_bytes_with(vek_htk_format_fn(), dir, htk_header(2, 625, 2, 0).be16(0x8000).be16(1).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 16000);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(r.samples, (Samples{INT32_MIN, 0x00010000}));
}

// The kind is printed in octal, so 40 appears as 050. Octal 0106 is 64 + 6 and gets the same name
// as 6: the type comes from the low bits, while the message shows the whole value.
INSTANTIATE_TEST_SUITE_P(
    Htk, BadHeaders,
    testing::Values(BadHeader{"htk", "mfcc", htk_header(1, 625, 2, 6).v,
                              "unsupported HTK type `Mel-frequency cepstral' (06)"},
                    BadHeader{"htk", "qualified_kind", htk_header(1, 625, 2, 0106).v,
                              "unsupported HTK type `Mel-frequency cepstral' (0106)"},
                    BadHeader{"htk", "kind_beyond_table", htk_header(1, 625, 2, 40).v,
                              "unsupported HTK type `Unknown' (050)"},
                    BadHeader{"htk", "period_0", htk_header(1, 0, 2, 0).v,
                              "htk: sample period is 0"},
                    BadHeader{"htk", "bytes_3", htk_header(1, 625, 5, 0).v,
                              "invalid format for this file type"},
                    BadHeader{"htk", "truncated", Bytes().be32(1).be32(625).u8(0).v, nullptr}),
    wyntest::bad_header_name);

TEST(Htk, RoundedPeriodWarnedOnceAndLongLengthsCapped)
{
  TempDir dir;
  std::string const path = dir.path("o.htk");
  {
    MessageCapture cap;
    // 10000000 / 44100 is 226.757370, which the header can hold only as 227. Counting the matching
    // messages, instead of looking for one, catches a warning repeated over the life of the file.
    ASSERT_EQ(write_with(vek_htk_format_fn(), path, Samples(3, 0), 44100, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    size_t warned = 0;
    for (auto const &m : cap.messages())
      warned += m.text == "rounding sample period 226.757370 (x 100ns) to nearest integer";
    EXPECT_EQ(warned, 1u);
  }
  auto const bytes = wyntest::read_file(path);
  EXPECT_EQ(wyntest::be32_at(bytes, 0), 3u);
  EXPECT_EQ(wyntest::be32_at(bytes, 4), 227u);
  // Bytes per sample is 2 and the kind is 0, each in two big-endian bytes.
  EXPECT_EQ(text_of(bytes, 8, 4), std::string("\0\2\0\0", 4));

  MessageCapture cap;
  wyntest::HandlerStream w(vek_htk_format_fn(), dir.path("long.htk"), 'w');
  // 2^32 is one more than the count field can hold. Plain truncation would store 0; the header
  // must hold the largest value, 0xFFFFFFFF, instead.
  ASSERT_EQ(w.start_write(16000, 1, WYN_ENCODING_SIGNED_PCM, 16, uint64_t(1) << 32), 0);
  std::fflush(w->file);
  EXPECT_TRUE(cap.contains("length greater than 32 bits - cannot fit actual length in header"));
  EXPECT_EQ(wyntest::be32_at(wyntest::read_file(dir.path("long.htk")), 0), 0xFFFFFFFFu);
  // 16000 gives a period of exactly 625, so no rounding is reported.
  EXPECT_FALSE(cap.contains("rounding sample period"));
}

} // namespace
