// AU: magic numbers and byte orders, round trips of every written encoding,
// peers, G.72x data through its own read slot, and malformed headers.
#include "bad_headers.h"
#include "codecs/g72x.h"
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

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

// Builds the fixed 24 bytes of an AU header: a four-byte magic and five big-endian words.
// header_size is written as given and not checked against what follows, so a caller that declares
// more than 24 must append the annotation bytes itself, and a malformed case can declare a size
// that is false.
Bytes au_header(uint32_t header_size, uint32_t data_size, uint32_t code, uint32_t rate,
                uint32_t channels)
{
  Bytes b;
  b.id(".snd").be32(header_size).be32(data_size).be32(code).be32(rate).be32(channels);
  return b;
}

// Passing seekable as false makes the same read go through a stream that can't seek.
wyntest::HeaderRead read_au(std::string const &path, bool seekable = true)
{
  return wyntest::read_with(vek_au_format_fn(), path, seekable);
}

// Samples that survive the encoding unchanged.
std::vector<wyn_sample_t> exact_signal(wyn_encoding_t encoding, unsigned bits, size_t n)
{
  // The seed is fixed, so each run compares the same samples and a failure can be repeated.
  std::mt19937 rng(17);
  std::vector<wyn_sample_t> s(n);
  if (encoding == WYN_ENCODING_ULAW || encoding == WYN_ENCODING_ALAW) {
    // Decode every byte once; re-encoding a decoded value gives it back.
    std::vector<unsigned char> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<unsigned char>(i);
    TempDir dir;
    std::string const path = dir.path("codes.au");
    // The 256 data bytes follow a 24-byte header directly, so the reader under test supplies the
    // decoded values. Code 1 selects u-law and 27 A-law.
    wyntest::write_file(path, au_header(24, 256, encoding == WYN_ENCODING_ULAW ? 1 : 27, 8000, 1).raw(codes).v);
    auto const decoded = read_au(path).samples;
    // The decoded table is repeated when n is larger than it, so a signal of 300 samples or more
    // covers every code byte.
    for (size_t i = 0; i < n; ++i) s[i] = decoded[i % decoded.size()];
    return s;
  }
  // The number of low bits to clear in a 32-bit sample. 24-bit PCM drops 8, which leaves the mask
  // 0xFFFFFF00. A 32-bit float has a 24-bit significand, so clearing 7 bits leaves a sign and 24
  // magnitude bits, which it holds exactly. A 64-bit float holds any 32-bit integer and drops
  // none.
  unsigned const drop = encoding == WYN_ENCODING_FLOAT_PCM ? (bits == 32 ? 7 : 0) : 32 - bits;
  for (auto &x : s) x = static_cast<wyn_sample_t>(drop ? rng() & ~((1u << drop) - 1) : rng());
  return s;
}

// One written form: the encoding and size asked of the writer, and the header code and byte order
// that must come out.
struct RoundTripCase {
  char const *name;
  wyn_encoding_t encoding;
  unsigned bits;
  uint32_t code;
  bool big_endian;
  unsigned channels;
};

class AuRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Writes a signal, checks the magic and the encoding code in the raw bytes, then reads the file
// back. The raw check matters because a writer and a reader that shared the same mistake would
// still agree with each other.
TEST_P(AuRoundTrip, SamplesAndHeader)
{
  auto const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path("rt.au");
  auto const signal = exact_signal(c.encoding, c.bits, 300 * c.channels);
  {
    // The inner block ends the writer's lifetime before the file is opened for reading.
    HandlerStream w(vek_au_format_fn(), path, 'w');
    // The byte order has to be chosen before start_write, because the header goes out there with
    // its magic and fields in that order.
    w->encoding.byte_order_swap = c.big_endian ? WYN_OPTION_YES : WYN_OPTION_NO;
    ASSERT_EQ(w.start_write(22050, c.channels, c.encoding, c.bits), 0);
    ASSERT_EQ(w.write(signal), signal.size());
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const bytes = wyntest::read_file(path);
  // The little-endian magic is not the big-endian one reversed: its bytes are a zero and then
  // "ds.", the DEC form, where a plain reversal would give "dns.".
  unsigned char const be_magic[4] = {0x2E, 0x73, 0x6E, 0x64}, le_magic[4] = {0x00, 0x64, 0x73, 0x2E};
  EXPECT_EQ(std::memcmp(bytes.data(), c.big_endian ? be_magic : le_magic, 4), 0);
  uint32_t code = be32_at(bytes, 12);
  // Header fields follow the order of the magic. Code 3 stored little-endian is 03 00 00 00, which
  // be32_at reads as 0x03000000, and the swap turns it back into 3.
  if (!c.big_endian) code = __builtin_bswap32(code);
  EXPECT_EQ(code, c.code);

  // The capture must exist before the read, since the message about the identifier is issued while
  // the header is parsed.
  MessageCapture cap;
  auto const r = read_au(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(cap.contains(c.big_endian ? "found big-endian `.snd' identifier"
                                        : "found little-endian `\\0ds.' (for DEC) identifier"));
  EXPECT_EQ(r.channels, c.channels);
  EXPECT_EQ(r.rate, 22050);
  EXPECT_EQ(r.encoding, c.encoding);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(r.samples, signal);
}

// The rows pair each encoding with a byte order and a channel count. The one-byte encodings need
// an order too, because it still governs the header words.
INSTANTIATE_TEST_SUITE_P(
    Encodings, AuRoundTrip,
    testing::Values(RoundTripCase{"ulaw_be", WYN_ENCODING_ULAW, 8, 1, true, 1},
                    RoundTripCase{"alaw_le", WYN_ENCODING_ALAW, 8, 27, false, 2},
                    RoundTripCase{"s8_be", WYN_ENCODING_SIGNED_PCM, 8, 2, true, 1},
                    RoundTripCase{"s16_le", WYN_ENCODING_SIGNED_PCM, 16, 3, false, 2},
                    RoundTripCase{"s16_be", WYN_ENCODING_SIGNED_PCM, 16, 3, true, 2},
                    RoundTripCase{"s24_be", WYN_ENCODING_SIGNED_PCM, 24, 4, true, 3},
                    RoundTripCase{"s32_le", WYN_ENCODING_SIGNED_PCM, 32, 5, false, 1},
                    RoundTripCase{"f32_be", WYN_ENCODING_FLOAT_PCM, 32, 6, true, 2},
                    RoundTripCase{"f64_le", WYN_ENCODING_FLOAT_PCM, 64, 7, false, 1}),
    [](testing::TestParamInfo<RoundTripCase> const &info) { return std::string(info.param.name); });

// The text "abc" and its closing zero take 4 bytes, so the header grows from 24 to 28 and the
// audio starts at offset 28.
TEST(AuWrite, CommentSizesTheHeader)
{
  TempDir dir;
  std::string const path = dir.path("c.au");
  {
    HandlerStream w(vek_au_format_fn(), path, 'w');
    // The comment is added before start_write, which is when the header size is settled.
    wyn_append_comment(&w->out_of_band.comments, "abc");
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_ULAW, 8), 0);
    w.write({0, 0});
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const bytes = wyntest::read_file(path);
  EXPECT_EQ(be32_at(bytes, 4), 28u);
  EXPECT_EQ(be32_at(bytes, 8), 2u);
  // The explicit length of 4 keeps the closing zero in the comparison; without it the string would
  // end after "abc".
  EXPECT_EQ(std::string(bytes.begin() + 24, bytes.begin() + 28), std::string("abc\0", 4));
  EXPECT_EQ(read_au(path).comments, (std::vector<std::string>{"abc"}));
}

// Follows the data size at offset 8 through three cases: an output that can't seek, a declared
// length that proves wrong, and a length unknown at the start.
TEST(AuWrite, DataSizeOfPipesAndOfEmptyRewrites)
{
  TempDir dir;
  {
    std::string const path = dir.path("pipe.au");
    // The last argument makes the output unseekable. The header can't be revisited once the
    // samples are known, so the size keeps the all-ones value that means unknown.
    HandlerStream w(vek_au_format_fn(), path, 'w', false);
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    w.write({1, 2, 3});
    ASSERT_EQ(w.finish_write(), 0);
    EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 0xFFFFFFFFu);
  }
  {
    // A declared length, then nothing written: the rewrite says 0 bytes.
    std::string const path = dir.path("empty.au");
    HandlerStream w(vek_au_format_fn(), path, 'w');
    // The declared length counts samples, and each takes 2 bytes, so 1000 appears in the header as
    // 2000 until finish_write corrects it.
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16, 1000), 0);
    // The header may still sit in the stdio buffer, and read_file opens the path separately, so it
    // has to be flushed first.
    std::fflush(w->file);
    EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 2000u);
    ASSERT_EQ(w.finish_write(), 0);
    EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 0u);
  }
  {
    std::string const path = dir.path("unknown.au");
    HandlerStream w(vek_au_format_fn(), path, 'w');
    ASSERT_EQ(w.start_write(8000, 2, WYN_ENCODING_SIGNED_PCM, 16, WYN_LENGTH_UNKNOWN), 0);
    std::fflush(w->file);
    EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 0xFFFFFFFFu);
    // Four 16-bit samples make 8 bytes. The two channels don't multiply this, because the samples
    // are already interleaved.
    w.write({1, 2, 3, 4});
    ASSERT_EQ(w.finish_write(), 0);
    EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 8u);
  }
}

// ------------------------------------------------------------------ reading

TEST(AuRead, SmallHeadersAndAnnotations)
{
  TempDir dir;
  // With a header of exactly 24 bytes there is no annotation. The 16-bit value lands in the upper
  // half of the 32-bit sample, so 0x1234 becomes 0x12340000.
  auto r = wyntest::read_bytes_with(vek_au_format_fn(), dir,
                                    au_header(24, 2, 3, 8000, 1).be16(0x1234).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(r.comments.empty());
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0x12340000}));

  MessageCapture cap;
  // A header of 26 bytes draws a message but is still accepted. Its two annotation bytes have no
  // closing zero, so the text must stop at the header's end and the byte 0x40 must be taken as
  // audio.
  r = wyntest::read_bytes_with(vek_au_format_fn(), dir,
                               au_header(26, 1, 2, 8000, 1).text("hi").u8(0x40).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(cap.contains("header size 26 is too small"));
  EXPECT_EQ(r.comments, (std::vector<std::string>{"hi"}));
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{0x40000000}));

  // The text ends at its first zero byte; lines become comments.
  r = wyntest::read_bytes_with(vek_au_format_fn(), dir,
                               au_header(32, 1, 2, 8000, 1).text("a=1\nb=2").u8(0).u8(0x01).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, (std::vector<std::string>{"a=1", "b=2"}));
}

// Here the file comes from Python's struct module, not from the writer under test, and its magic
// is the plain reversal "dns.". The declared 32 bytes are the fixed 24 plus "peer" and four zeros.
TEST(AuRead, LittleEndianMagicFromAnIndependentWriter)
{
  TempDir dir;
  std::string const path = dir.path("dns.au");
  std::string const script = "import struct; open('" + path +
                             "', 'wb').write(b'dns.' + struct.pack('<5I', 32, 6, 3, 11025, 2) + "
                             "b'peer' + bytes(4) + struct.pack('<3h', 1000, -2, 32767))";
  ASSERT_EQ(wyntest::run(py(script)), 0);
  MessageCapture cap;
  auto const r = read_au(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(cap.contains("found little-endian `.snd' identifier"));
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.rate, 11025);
  EXPECT_EQ(r.comments, (std::vector<std::string>{"peer"}));
  // Three samples in two channels leave the last frame half filled, and all three are still
  // expected. The negative value is written as a product because shifting a negative number left
  // is not portable.
  EXPECT_EQ(r.samples, (std::vector<wyn_sample_t>{1000 << 16, -2 * 65536, 32767 << 16}));
}

// Each row spoils one thing in an otherwise ordinary header, often right at a limit: 23 is one
// below the smallest header, 2147483648 is one above the largest signed 32-bit rate, and 65536
// channels exceed 16 bits. The last row declares an annotation of almost 4 GiB and supplies three
// bytes, so the reader has to meet the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Au, BadHeaders,
    testing::Values(
        BadHeader{"au", "bad_magic", Bytes().id("RIFF").zeros(20).v,
                  "au: can't find Sun/NeXT/DEC identifier"},
        BadHeader{"au", "header_23", au_header(23, 0, 3, 8000, 1).v, "header size 23 is too small"},
        BadHeader{"au", "g722", au_header(24, 0, 24, 8000, 1).v,
                  "unsupported encoding `G.722 ADPCM' (0x18)"},
        BadHeader{"au", "code_99", au_header(24, 0, 99, 8000, 1).v,
                  "unsupported encoding `Unknown' (0x63)"},
        BadHeader{"au", "rate_0", au_header(24, 0, 3, 0, 1).v, "au: invalid sample rate 0"},
        BadHeader{"au", "rate_2_31", au_header(24, 0, 3, 0x80000000u, 1).v,
                  "au: invalid sample rate 2147483648"},
        BadHeader{"au", "channels_0", au_header(24, 0, 3, 8000, 0).v,
                  "au: invalid number of channels 0"},
        BadHeader{"au", "channels_65536", au_header(24, 0, 3, 8000, 65536).v,
                  "au: invalid number of channels 65536"},
        BadHeader{"au", "g721_stereo", au_header(24, 0, 23, 8000, 2).v,
                  "au: 4-bit G.721 ADPCM data with 2 channels is not supported"},
        BadHeader{"au", "annotation_past_end", au_header(0xFFFFFFF0u, 0, 3, 8000, 1).text("abc").v,
                  "premature EOF"}),
    wyntest::bad_header_name);

// Cuts a valid 36-byte file at each length from 0 to 35. The header and annotation fill the first
// 32 bytes, so a shorter file must be refused. From 32 on only audio is lost, and the check is
// that no more samples come out than the two that were stored.
TEST(AuBadHeader, TruncatedAtEveryOffset)
{
  auto const full = au_header(32, 4, 3, 8000, 2).text("note").zeros(4).be16(1).be16(2).v;
  TempDir dir;
  for (size_t n = 0; n < full.size(); ++n) {
    auto const r = wyntest::read_bytes_with(
        vek_au_format_fn(), dir,
        std::vector<unsigned char>(full.begin(), full.begin() + static_cast<long>(n)));
    EXPECT_LE(r.samples.size(), 2u) << n;
    if (n < 32) {
      EXPECT_EQ(r.rc, -1) << n;
    }
  }
}

// ------------------------------------------------------------------ G.72x

TEST(AuG72x, FourBitDataGivesTwoSamplesPerByteAndNoSeek)
{
  TempDir dir;
  std::vector<unsigned char> data(100);
  // 29 is odd, so the products stay distinct modulo 256 and the 100 bytes carry varied nibbles.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 29);
  std::string const path = dir.path("g721.au");
  wyntest::write_file(path, au_header(24, 100, 23, 8000, 1).raw(data).v);
  auto const r = read_au(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  // Each code is decoded with the state left by the codes before it, so a position in the middle
  // of the data can't be entered directly.
  EXPECT_FALSE(r.can_seek);
  EXPECT_EQ(r.encoding, WYN_ENCODING_G721);
  ASSERT_EQ(r.samples.size(), 200u);
  // Low nibble first.
  vek_g72x_state_t s;
  // The comparison decoder starts from the reset state and takes the codes strictly in file order,
  // since one code skipped or swapped would change the values after it.
  vek_g72x_reset_state(&s);
  for (size_t i = 0; i < 200; ++i) {
    // Byte 1 is 29, or 0x1D, so sample 2 comes from code 13 and sample 3 from code 1.
    int const code = (data[i / 2] >> (i % 2 ? 4 : 0)) & 15;
    int v = vek_g72x_decode_4bit(code, &s);
    v = v > 32767 ? 32767 : v < -32768 ? -32768 : v; // arbitrary codes overshoot 16 bits
    // After the clamp the product fits in 32 bits, even at the lower end, where -32768 * 65536 is
    // the smallest int.
    ASSERT_EQ(r.samples[i], v * 65536) << i;
  }
}

// Ties an AU encoding code to its code width and to the decoder that takes one code at a time.
struct PackingCase {
  uint32_t code;
  unsigned bits;
  vek_g72x_decoder_fn decode;
};

class AuG72xPacking : public testing::TestWithParam<PackingCase> {};

TEST_P(AuG72xPacking, CodesLeastSignificantBitFirstAndClamped)
{
  auto const &c = GetParam();
  // The largest positive code over and over drives the output to its limit.
  std::vector<int> codes;
  // For 3-bit codes the pattern is 3, 3, 3, 3, 1, repeated 80 times. The odd code in each group of
  // five makes a wrong bit order or a slipped position visible, which a constant stream might
  // hide.
  for (int i = 0; i < 400; ++i) codes.push_back(i % 5 == 4 ? 1 : (1 << (c.bits - 1)) - 1);
  std::vector<unsigned char> data;
  uint32_t acc = 0;
  unsigned n = 0;
  for (int code : codes) {
    // Each new code goes above the bits still waiting, and full bytes leave from the bottom. Three
    // 3-bit codes of 3 give 9 bits with the value 0xDB; that byte is stored and one zero bit
    // waits. At most 7 bits are left over, so the accumulator never overflows.
    acc |= static_cast<uint32_t>(code) << n;
    n += c.bits;
    while (n >= 8) {
      data.push_back(static_cast<unsigned char>(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  // No final flush is needed: 400 codes of 3, 4 or 5 bits fill exactly 150, 200 or 250 bytes.
  TempDir dir;
  std::string const path = dir.path("g723.au");
  wyntest::write_file(path, au_header(24, static_cast<uint32_t>(data.size()), c.code, 8000, 1).raw(data).v);
  auto const r = read_au(path);
  ASSERT_EQ(r.rc, 0) << r.error;
  // An exact count also shows that the reader makes no extra sample from padding.
  ASSERT_EQ(r.samples.size(), codes.size());
  vek_g72x_state_t s;
  vek_g72x_reset_state(&s);
  for (size_t i = 0; i < codes.size(); ++i) {
    int v = c.decode(codes[i], &s);
    v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
    ASSERT_EQ(r.samples[i], v * 65536) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, AuG72xPacking,
                         testing::Values(PackingCase{25, 3, vek_g72x_decode_3bit},
                                         PackingCase{23, 4, vek_g72x_decode_4bit},
                                         PackingCase{26, 5, vek_g72x_decode_5bit}));

// ------------------------------------------------------------------ peers


// The peer prints the 16-bit values it reads from a file: linear frames come
// in the file's (big-endian) order, decoded u-law in the machine's.
std::string sunau_values(std::string const &path)
{
  std::string out;
  std::string const script = "import sunau, sys; f = sunau.open('" + path +
                             "', 'rb'); a = f.readframes(f.getnframes()); "
                             "print(f.getnchannels(), f.getframerate(), f.getnframes(), f.getcomptype()); "
                             "print(' '.join(str(int.from_bytes(a[i:i+2], sys.byteorder if f.getcomptype() == 'ULAW' else 'big', signed=True)) "
                             "for i in range(0, len(a), 2)))";
  // EXPECT is used because a fatal assertion can't appear in a function that returns a value. If
  // the script fails, the text returned won't match in the caller.
  EXPECT_EQ(wyntest::run(py(script), &out), 0) << script;
  return out;
}

// Formats samples as the second line of the peer's output. Dividing by 65536 recovers the 16-bit
// value, and the last space becomes the newline that Python's print adds. An empty vector is left
// alone, since back() needs a character.
std::string values_of(std::vector<wyn_sample_t> const &samples)
{
  std::string s;
  for (auto v : samples) s += std::to_string(v / 65536) + " ";
  if (!s.empty()) s.back() = '\n';
  return s;
}

// The peer writes a file that both sides read, then the samples are written here and read by the
// peer. Its reading of its own file is the reference for both directions. The 600 input bytes are
// 150 frames of two 16-bit channels.
TEST(AuPeers, PythonSunauBothWays)
{
  for (bool ulaw : {true, false}) {
    TempDir dir;
    std::string const theirs = dir.path("theirs.au");
    std::string const script =
        "import sunau; f = sunau.open('" + theirs + "', 'wb'); f.setnchannels(2); "
        "f.setsampwidth(2); f.setframerate(16000); f.setcomptype(" +
        (ulaw ? "'ULAW', 'CCITT G.711 u-law'" : "'NONE', 'not compressed'") +
        "); f.writeframes(bytes((i * 53 + 7) % 256 for i in range(600))); f.close()";
    ASSERT_EQ(wyntest::run(py(script)), 0) << script;
    std::string const header = std::string("2 16000 150 ") + (ulaw ? "ULAW" : "NONE") + "\n";
    std::string const expected = sunau_values(theirs);
    // The peer's description of its own file is checked first, so a problem there isn't mistaken
    // for a reader failure.
    ASSERT_EQ(expected.substr(0, header.size()), header);

    auto const r = read_au(theirs);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(header + values_of(r.samples), expected);

    std::string const ours = dir.path("ours.au");
    {
      HandlerStream w(vek_au_format_fn(), ours, 'w');
      ASSERT_EQ(w.start_write(16000, 2, ulaw ? WYN_ENCODING_ULAW : WYN_ENCODING_SIGNED_PCM,
                              ulaw ? 8 : 16), 0);
      // The samples came from a file in this same encoding, so encoding them again must lose
      // nothing and the peer's output must match to the last value.
      w.write(r.samples);
      ASSERT_EQ(w.finish_write(), 0);
    }
    EXPECT_EQ(sunau_values(ours), expected);
  }
}

TEST(AuPeers, SndfileAlaw)
{
  TempDir dir;
  std::string const wav = dir.path("in.wav");
  // The ramp starts at -32768 and climbs by 331, wrapping after 198 samples, so 500 samples cross
  // the whole 16-bit range more than twice.
  std::string const script = "import wave; f = wave.open('" + wav + "', 'wb'); f.setnchannels(1); "
                             "f.setsampwidth(2); f.setframerate(8000); "
                             "f.writeframes(b''.join(((i * 331) % 65536 - 32768).to_bytes(2, 'little', signed=True) "
                             "for i in range(500))); f.close()";
  ASSERT_EQ(wyntest::run(py(script)), 0);
  std::string const au = dir.path("peer.au");
  ASSERT_EQ(wyntest::run("sndfile-convert -alaw " + wav + " " + au + " >/dev/null 2>&1"), 0);
  auto const r = read_au(au);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.encoding, WYN_ENCODING_ALAW);
  ASSERT_EQ(r.samples.size(), 500u);
  // The same bytes decoded by an independent decoder.
  std::string out;
  ASSERT_EQ(wyntest::run(py("import audioop, sunau; f = sunau.open('" + au +
                            "', 'rb'); d = audioop.alaw2lin(f.readframes(500), 2); "
                            "print(' '.join(str(int.from_bytes(d[i:i+2], 'little', signed=True)) for i in range(0, len(d), 2)))"),
                         &out),
            0);
  std::string expected;
  for (auto s : r.samples) expected += std::to_string(s / 65536) + " ";
  // Replacing the last character is possible because 500 samples were asserted above.
  expected.back() = '\n';
  EXPECT_EQ(out, expected);
}

} // namespace

namespace {

// Goes through the public open, write and close calls instead of driving the handler directly.
TEST(AuStreams, HeaderRewrittenAtTheClose)
{
  TempDir dir;
  std::string const path = dir.path("open.au");
  wyn_signal_info_t signal{8000, 1, 16, 0, nullptr};
  wyn_encoding_info_t encoding{};
  wyn_init_encodinginfo(&encoding);
  encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  encoding.sample_bits = 16;
  wyn_stream_t *out = wyn_open_write(path.c_str(), &signal, &encoding, nullptr, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<wyn_sample_t> const samples = {1 << 16, -(1 << 16), 0x7FFF0000};
  EXPECT_EQ(wyn_write(out, samples.data(), samples.size()), samples.size());
  EXPECT_EQ(wyn_close(out), 0);
  // The size is checked after wyn_close, which is when the header gets its final value: three
  // 16-bit samples, 6 bytes.
  EXPECT_EQ(be32_at(wyntest::read_file(path), 8), 6u);

  wyn_stream_t *in = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->handler.names[0], "au");
  // The buffer is larger than the file's content, and resizing it to the returned count makes any
  // surplus sample show in the comparison.
  std::vector<wyn_sample_t> got(10);
  got.resize(wyn_read(in, got.data(), got.size()));
  EXPECT_EQ(got, samples);
  EXPECT_EQ(wyn_close(in), 0);
}

} // namespace
