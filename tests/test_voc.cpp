// VOC: files of an independent converter both ways, the bytes written,
// Creative ADPCM from hand-computed blocks, and the walker's corner cases
// (short blocks, silence at other rates, changes of rate, channels or pack
// type, long data continued in type-2 blocks).
#include "bad_headers.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>

// Checks the handler returned by vek_voc_format_fn against fixtures and against an outside
// program. Fixtures grow in a Bytes value: voc_header starts it, block and its wrappers sound and
// silence append to it, and a zero byte ends the chain. The bytes then reach the handler through a
// file in a TempDir, either opened by HandlerStream or wrapped by read_bytes_with, and the decoded
// samples are compared with ones that u8_samples or s16 widen to 32 bits. Writer tests go the
// other way and compare the finished file byte for byte. The peer tests use the general stream
// calls instead and are skipped when the program is not installed.
extern "C" wyn_format_handler_t const *vek_voc_format_fn(void);

using wyntest::BadHeaders;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::TempDir;
using wyntest::write_with;

namespace {

using Samples = std::vector<wyn_sample_t>;

wyn_format_handler_t const *voc() { return vek_voc_format_fn(); }

// The text takes 19 bytes, the 0x1A one and the three 16-bit values six, 26 in all, which is also
// the number stored in the first of them. Tests that look into written files rely on this: the
// first block starts at offset 26 and its payload at offset 30.
Bytes voc_header()
{
  return Bytes().text("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
}

// The type byte is followed by a 24-bit little-endian length that counts the payload alone, so a
// 7-byte payload gives 07 00 00. A payload above 0xFFFFFF bytes would lose its upper length bits
// here. The result is the same buffer, which lets callers chain the closing .u8(0).
Bytes &block(Bytes &b, unsigned type, Bytes const &payload)
{
  size_t const n = payload.v.size();
  return b.u8(type).u8(unsigned(n)).u8(unsigned(n >> 8)).u8(unsigned(n >> 16)).raw(payload.v);
}

// A type-1 block of unsigned bytes.
Bytes &sound(Bytes &b, unsigned code, unsigned pack, std::vector<unsigned char> const &data)
{
  // The code and pack bytes belong to the payload, so five data bytes make a block length of 7.
  return block(b, 1, Bytes().u8(code).u8(pack).raw(data));
}

// The period goes out as given, without an offset of one: the cases of VocSilence expect a period
// of 1000 to come back as 1000 samples at the block's own rate.
Bytes &silence(Bytes &b, unsigned period, unsigned code)
{
  return block(b, 3, Bytes().le16(period).u8(code));
}

// Flipping the top bit turns offset binary into two's complement, and the shift moves the byte to
// the top of a 32-bit sample: 0x80 becomes 0, 0xFF becomes 0x7F000000 and 0x00 the most negative
// value. The shift is done unsigned so that it cannot overflow a signed type.
Samples u8_samples(std::vector<unsigned char> const &bytes)
{
  Samples s;
  for (unsigned char x : bytes) s.push_back(wyn_sample_t(uint32_t(x ^ 0x80) << 24));
  return s;
}

// Puts a 16-bit value in the upper half of a sample. Converting to unsigned first keeps negative
// values well defined: -2 becomes 0xFFFE0000.
Samples s16(std::vector<int> const &v)
{
  Samples s;
  for (int x : v) s.push_back(wyn_sample_t(uint32_t(x) << 16));
  return s;
}

// Each call opens the file anew, so runs with different steps all begin at the first block. The
// start is checked with EXPECT because the ASSERT macros return without a value and cannot be used
// in a function that returns samples.
Samples read_in_steps(std::string const &path, size_t step)
{
  HandlerStream r(voc(), path, 'r');
  EXPECT_EQ(r.start_read(), 0) << r->error_text;
  return r.read_in_steps(step);
}

// ------------------------------------------------------------------ the peer

std::string const peer = "sndfile-convert";

// The name becomes the suffix of the generated test, so it has to be unique in its list and made
// of letters, digits and underscores. The option is stored without its dash, which the command
// line adds.
struct PeerCase {
  char const *name;
  char const *option; // the peer's encoding option
  unsigned channels;
};

class VocPeer : public ::testing::TestWithParam<PeerCase> {};

// The peer writes a VOC file from a WAV; we read it; the peer's own reading of
// it (as 16-bit WAV) must equal ours at 16 bits.
TEST_P(VocPeer, ReadsWhatThePeerWrites)
{
  if (!wyntest::have(peer.c_str())) GTEST_SKIP() << "no " << peer;
  PeerCase const c = GetParam();
  TempDir dir;
  MessageCapture quiet;
  // The peer's container is chosen by the file extension, so the names matter: in.wav is turned
  // into peer.voc and that into back.wav.
  std::string const wav = dir.path("in.wav"), out = dir.path("peer.voc"), back = dir.path("back.wav");
  Samples const in = wyntest::tone(700, c.channels);
  ASSERT_TRUE(wyntest::write_all(wav, WYN_ENCODING_SIGNED_PCM, 16, c.channels, 8000, in, 0));
  ASSERT_EQ(wyntest::run(peer + " -" + c.option + " " + wav + " " + out), 0);
  ASSERT_EQ(wyntest::run(peer + " -pcm16 " + out + " " + back), 0);
  auto const theirs = wyntest::read_stream(back);
  ASSERT_TRUE(theirs.opened);
  auto const ours = wyntest::read_stream(out, nullptr, "voc");
  ASSERT_TRUE(ours.opened);
  EXPECT_EQ(ours.signal.channels, c.channels);
  EXPECT_EQ(ours.signal.sample_rate, 8000);
  Samples top16;
  // The peer's decoding went through a 16-bit file, so its low halves are zero. Masking cuts ours
  // to the same width without rounding.
  for (wyn_sample_t s : ours.samples) top16.push_back(wyn_sample_t(uint32_t(s) & 0xFFFF0000u));
  EXPECT_EQ(top16, theirs.samples);
}

INSTANTIATE_TEST_SUITE_P(Voc, VocPeer,
                         ::testing::Values(PeerCase{"U8Mono", "pcmu8", 1},
                                           PeerCase{"U8Stereo", "pcmu8", 2},
                                           PeerCase{"S16Mono", "pcm16", 1},
                                           PeerCase{"S16Stereo", "pcm16", 2},
                                           PeerCase{"ULawMono", "ulaw", 1},
                                           PeerCase{"ULawStereo", "ulaw", 2},
                                           PeerCase{"ALawMono", "alaw", 1},
                                           PeerCase{"ALawStereo", "alaw", 2}),
                         [](auto const &info) { return std::string(info.param.name); });

class VocToPeer : public ::testing::TestWithParam<PeerCase> {};

// We write; the peer reads our file back to 16-bit WAV exactly.
TEST_P(VocToPeer, ThePeerReadsWhatWeWrite)
{
  if (!wyntest::have(peer.c_str())) GTEST_SKIP() << "no " << peer;
  PeerCase const c = GetParam();
  // The peer is always asked for 16-bit PCM here, so the option just selects what we write.
  // Whatever is not "pcm16" counts as 8-bit unsigned, and a case added with another option would
  // be written that way too.
  bool const eight = std::string(c.option) != "pcm16";
  TempDir dir;
  MessageCapture quiet;
  std::string const ours = dir.path("ours.voc"), back = dir.path("back.wav");
  Samples const in = wyntest::tone(700, c.channels);
  ASSERT_TRUE(wyntest::write_all(ours, eight ? WYN_ENCODING_UNSIGNED_PCM : WYN_ENCODING_SIGNED_PCM,
                                 eight ? 8 : 16, c.channels, 8000, in, 0, "voc"));
  ASSERT_EQ(wyntest::run(peer + " -pcm16 " + ours + " " + back), 0);
  auto const theirs = wyntest::read_stream(back);
  ASSERT_TRUE(theirs.opened);
  EXPECT_EQ(theirs.signal.channels, c.channels);
  // The peer is compared with our own second reading and not with the input, since writing 8 bits
  // drops the lower bits of the tone. The input still fixes the expected number of samples.
  auto const again = wyntest::read_stream(ours);
  ASSERT_TRUE(again.opened);
  Samples top16;
  for (wyn_sample_t s : again.samples) top16.push_back(wyn_sample_t(uint32_t(s) & 0xFFFF0000u));
  EXPECT_EQ(theirs.samples, top16);
  EXPECT_EQ(theirs.samples.size(), in.size());
}

INSTANTIATE_TEST_SUITE_P(Voc, VocToPeer,
                         ::testing::Values(PeerCase{"U8Mono", "pcmu8", 1},
                                           PeerCase{"U8Stereo", "pcmu8", 2},
                                           PeerCase{"S16Mono", "pcm16", 1},
                                           PeerCase{"S16Stereo", "pcm16", 2}),
                         [](auto const &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ writing

TEST(Voc, EightBitMonoBytes)
{
  TempDir dir;
  std::string const path = dir.path("m.voc");
  std::vector<unsigned char> const data = {0x80, 0x00, 0xFF, 0x81, 0x7F};
  ASSERT_EQ(write_with(voc(), path, u8_samples(data), 8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  Bytes expected = voc_header();
  // The rate code is 256 - 1000000 / rate, so 8000 Hz gives 256 - 125 = 131. The single zero byte
  // after the block is the terminator, which has no length field.
  sound(expected, 131, 0, data).u8(0);
  EXPECT_EQ(wyntest::read_file(path), expected.v);
}

TEST(Voc, StereoAndSixteenBitBlocks)
{
  TempDir dir;
  std::string const path = dir.path("s.voc");
  ASSERT_EQ(write_with(voc(), path, u8_samples({1, 2, 3, 4}), 8000, 2, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  Bytes expected = voc_header();
  // Stereo needs an extended block before the sound block. Its 16-bit value is 65536 - 256000000 /
  // (rate * channels): 256000000 / 16000 is 16000, and 65536 - 16000 is 0xC180. The final 1 marks
  // two channels.
  block(expected, 8, Bytes().le16(0xC180).u8(0).u8(1));
  sound(expected, 131, 0, {1, 2, 3, 4}).u8(0);
  EXPECT_EQ(wyntest::read_file(path), expected.v);
  auto const r = read_with(voc(), path);
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.rate, 8000);

  // Writing to the same path replaces the stereo file. Sixteen-bit data goes into a type-9 block,
  // which stores the rate in hertz, so 22050 needs no rate code and no rounding.
  ASSERT_EQ(write_with(voc(), path, s16({1, -2, 3}), 22050, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
  expected = voc_header();
  // Twelve bytes of fields come before the samples: rate, bits, channels, the 16-bit format number
  // 4 and four zero bytes. With three samples the block length is 18.
  block(expected, 9, Bytes().le32(22050).u8(16).u8(1).le16(4).le32(0).le16(1).le16(0xFFFE).le16(3)).u8(0);
  EXPECT_EQ(wyntest::read_file(path), expected.v);
}

// Without samples the sound block still goes out, and its length lands in it,
// not over the file's identification.
TEST(Voc, NoSamplesKeepsTheHeader)
{
  TempDir dir;
  std::string const path = dir.path("empty.voc");
  ASSERT_EQ(write_with(voc(), path, {}, 8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  Bytes expected = voc_header();
  // With no data the length is 2, for the code and pack bytes. Reading the file back must succeed
  // with zero samples, not report a file without sound.
  sound(expected, 131, 0, {}).u8(0);
  EXPECT_EQ(wyntest::read_file(path), expected.v);
  auto const r = read_with(voc(), path);
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(r.samples.empty());
}

TEST(Voc, RatesComeBackAsTheirCodesGive)
{
  TempDir dir;
  std::string const path = dir.path("r.voc");
  ASSERT_EQ(write_with(voc(), path, u8_samples({1}), 44100, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  // Offset 30 is the code byte, after 26 header bytes and 4 bytes of block head. 1000000 / 44100
  // is 22.68, rounded to 23, which gives 256 - 23 = 233. Reading turns that into 1000000 / 23 =
  // 43478, so the rate does not survive the trip exactly.
  EXPECT_EQ(wyntest::read_file(path)[30], 233u);
  EXPECT_EQ(read_with(voc(), path).rate, 43478);
}

TEST(Voc, APipeIsRefused)
{
  TempDir dir;
  HandlerStream w(voc(), dir.path("p.voc"), 'w', false);
  // The refusal has to come from starting the write, before samples are accepted, so the caller
  // learns of it at open time.
  EXPECT_EQ(w.start_write(8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), -1);
  EXPECT_STREQ(w->error_text, "Output .voc file must be a file, not a pipe");
}

// Data beyond what a 24-bit length holds goes on in a type-2 block.
TEST(Voc, LongDataContinuesInTypeTwoBlocks)
{
  TempDir dir;
  std::string const path = dir.path("long.voc");
  // The first block's length also counts its code and pack bytes, so it has room for 16777213
  // samples. The ten that follow carry the values 1 to 10 in their top byte, which tells them
  // apart from the zeros before them.
  size_t const first = 0xFFFFFF - 2, extra = 10;
  Samples in(first + extra, 0);
  for (size_t i = 0; i < extra; ++i) in[first + i] = wyn_sample_t(uint32_t(i + 1) << 24);
  ASSERT_EQ(write_with(voc(), path, in, 8000, 1, WYN_ENCODING_UNSIGNED_PCM, 8), 0);
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 26 + 4 + 0xFFFFFFu + 4 + extra + 1);
  EXPECT_EQ(b[26], 1u);
  // Reading 32 bits at the start of a block takes in the type as the lowest byte, and shifting by
  // 8 leaves the 24-bit length.
  EXPECT_EQ(wyntest::le32_at(b, 26) >> 8, 0xFFFFFFu);
  size_t const second = 26 + 4 + 0xFFFFFF;
  EXPECT_EQ(b[second], 2u);
  // A type-2 block has no code or pack byte, so its length equals the number of samples left over.
  EXPECT_EQ(wyntest::le32_at(b, second) >> 8, extra);
  HandlerStream r(voc(), path, 'r');
  ASSERT_EQ(r.start_read(), 0);
  Samples const got = r.read_rest();
  ASSERT_EQ(got.size(), in.size());
  EXPECT_EQ(Samples(got.end() - long(extra), got.end()), Samples(in.end() - long(extra), in.end()));
}

// ------------------------------------------------------------------ Creative ADPCM

struct AdpcmCase {
  char const *name;
  // Selects the width of the codes: 1 for 4-bit, 2 for 3-bit and 3 for 2-bit, which yield two,
  // three and four samples for each byte after the reference.
  unsigned pack;
  std::vector<unsigned char> data; // the reference byte first
  std::vector<int> expected;       // 16-bit
};

// Worked by hand from the Creative rows (steps from 256, differences masked to
// multiples of 256): d = (step * (2m + 1)) >> 1, the index moving by the row's
// change for m.
std::vector<AdpcmCase> const adpcm_cases = {
    // 4-bit: 7 -> 1920 masked 1792, index 1 (512); 0 -> +256, index 0.
    {"FourBit", 1, {0x80, 0x70}, {0, 1792, 2048}},
    // A reference of 0x90 starts at 16 * 256.
    {"FourBitReference", 1, {0x90, 0x70}, {4096, 4096 + 1792, 4096 + 2048}},
    // 3-bit: codes 011, 000 and 10 followed by a zero bit: 768, +256, -0.
    {"ThreeBit", 2, {0x80, 0x62}, {0, 768, 1024, 1024}},
    // 2-bit: codes 01 01 10 00: +256, +768, -512, +256.
    {"TwoBit", 3, {0x80, 0x58}, {0, 256, 1024, 512, 768}},
};

class VocAdpcm : public ::testing::TestWithParam<AdpcmCase> {};

TEST_P(VocAdpcm, DecodesAsWorkedOut)
{
  AdpcmCase const &c = GetParam();
  TempDir dir;
  Bytes b = voc_header();
  sound(b, 131, c.pack, c.data).u8(0);
  auto const r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.encoding, WYN_ENCODING_CL_ADPCM8);
  Samples expected = s16(c.expected);
  // The reference byte comes out as the first sample, converted like unsigned PCM: 0x90 ^ 0x80 is
  // 0x10, and shifted by 24 that equals 4096 in the upper half.
  expected[0] = wyn_sample_t(uint32_t(c.data[0] ^ 0x80) << 24);
  EXPECT_EQ(r.samples, expected);
}

INSTANTIATE_TEST_SUITE_P(Voc, VocAdpcm, ::testing::ValuesIn(adpcm_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// The reference byte comes once per stream; the codec goes on across blocks.
TEST(Voc, AdpcmReferenceOncePerStream)
{
  TempDir dir;
  Bytes b = voc_header();
  sound(b, 131, 1, {0x80, 0x70});
  // The second block repeats the code and pack bytes, but its 0x00 holds two 4-bit codes. Taken as
  // a new reference it would give one sample of -32768 in place of two of 2048.
  sound(b, 131, 1, {0x00}).u8(0);
  auto const r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  // After 2048 at index 0: code 0 twice, +128 masked to 0 each time.
  EXPECT_EQ(r.samples, s16({0, 1792, 2048, 2048, 2048}));
}

TEST(Voc, SplitReadsEqualOneLargeRead)
{
  TempDir dir;
  // Packs 1 to 3 make the reader hold decoded samples over from a partly used byte, while pack 0
  // is plain PCM and has nothing to hold. The silence and the type-2 block put two block changes
  // into each stream.
  for (unsigned pack : {1u, 2u, 3u, 0u}) {
    Bytes b = voc_header();
    std::vector<unsigned char> data(301);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 73 + 5);
    sound(b, 131, pack, data);
    silence(b, 5, 131);
    block(b, 2, Bytes().raw(data)).u8(0);
    std::string const path = dir.path("split.voc");
    wyntest::write_file(path, b.v);
    Samples const whole = read_in_steps(path, 100000);
    // The smallest total is that of pack 0, 301 + 5 + 301 = 607 samples, so the check shows that
    // both data blocks and the silence arrived before the step sizes are compared.
    ASSERT_GT(whole.size(), 600u);
    for (size_t step : {size_t(1), size_t(3), size_t(7)})
      EXPECT_EQ(read_in_steps(path, step), whole) << "pack " << pack << " reads of " << step;
  }
}

// ------------------------------------------------------------------ the walker

TEST(Voc, FirstBlockSetsRateAndChannels)
{
  TempDir dir;
  Bytes b = voc_header();
  sound(b, 131, 0, {1, 2}).u8(0);
  auto r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.rate, 8000);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.encoding, WYN_ENCODING_UNSIGNED_PCM);

  // An extended block sets stereo and the rate; the sound block's code is ignored.
  b = voc_header();
  block(b, 8, Bytes().le16(0xC180).u8(0).u8(1));
  sound(b, 200, 0, {1, 2, 3, 4}).u8(0);
  r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  // The extended value gives the rate over all channels: 256000000 / 16000 is 16000, halved to
  // 8000 Hz per channel. Code 200 taken from the sound block would have given about 17857.
  EXPECT_EQ(r.rate, 256000000.0 / (65536 - 0xC180) / 2);
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.samples.size(), 4u);
}

TEST(Voc, MarkersTextsRepeatsAndLongBlocksAreSkipped)
{
  TempDir dir;
  MessageCapture capture;
  Bytes b = voc_header();
  block(b, 4, Bytes().le16(7).u8(0xEE).u8(0xEE).u8(0xEE)); // a marker with trailing bytes
  block(b, 5, Bytes().text("hello"));
  // The repeat block asks for two repeats, yet the samples up to the type-7 block are expected
  // once.
  block(b, 6, Bytes().le16(2));
  sound(b, 131, 0, {1, 2});
  block(b, 7, Bytes());
  block(b, 3, Bytes().le16(3).u8(131).u8(0xEE)); // silence with a spare byte
  block(b, 0x42, Bytes().text("unknown"));
  sound(b, 131, 0, {3}).u8(0);
  auto const r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  // Two samples, three zeros from the silence and one more sample: the spare bytes of the marker
  // and silence blocks must be stepped over by the block length, or the walker would take 0xEE for
  // a type.
  EXPECT_EQ(r.samples, (Samples{u8_samples({1, 2})[0], u8_samples({1, 2})[1], 0, 0, 0,
                                u8_samples({3})[0]}));
  EXPECT_TRUE(capture.contains("VOC TEXT"));
}

struct SilenceCase {
  char const *name;
  Bytes first; // the block before the silence
  unsigned period, code;
  size_t zeros;
};

std::vector<SilenceCase> silence_cases()
{
  Bytes s131, s9_44100, stereo;
  // A sound block without data sets the rate and encoding but yields no samples, so the output of
  // these cases is the silence alone.
  sound(s131, 131, 0, {});
  block(s9_44100, 9, Bytes().le32(44100).u8(16).u8(1).le16(4).le32(0));
  block(stereo, 8, Bytes().le16(0xC180).u8(0).u8(1));
  sound(stereo, 131, 0, {});
  return {
      {"SameCode", s131, 1000, 131, 1000},
      // 10000 Hz silence in 8000 Hz data: 800 samples.
      {"OtherCode", s131, 1000, 156, 800},
      // A type-9 rate is a rate, not a code: 1000 at 10000 Hz in 44100 Hz data.
      {"AfterNewFormat", s9_44100, 1000, 156, 4410},
      // Whole frames: 10 silent frames are 20 stereo samples.
      {"Stereo", stereo, 10, 131, 20},
  };
}

class VocSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(VocSilence, DeliversTheRescaledZeros)
{
  SilenceCase const &c = GetParam();
  TempDir dir;
  Bytes b = voc_header();
  b.raw(c.first.v);
  silence(b, c.period, c.code).u8(0);
  auto const r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  // The silence is rescaled to the stream's rate. Code 156 means 1000000 / (256 - 156) = 10000 Hz,
  // so 1000 samples of it last 0.1 s, which is 800 samples at 8000 Hz and 4410 at 44100 Hz.
  EXPECT_EQ(r.samples, Samples(c.zeros, 0));
}

INSTANTIATE_TEST_SUITE_P(Voc, VocSilence, ::testing::ValuesIn(silence_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

struct EndCase {
  char const *name;
  Bytes later; // blocks after a first mono 8000 Hz unsigned block of 2 bytes
  char const *warning;
};

std::vector<EndCase> end_cases()
{
  Bytes rate, channels, pack;
  // Each buffer changes one property against the first block of code 131, pack 0 and one channel.
  // The value 9 would show up in the output if reading went on past the change.
  sound(rate, 156, 0, {9, 9});
  block(channels, 8, Bytes().le16(0xC180).u8(0).u8(1));
  sound(channels, 131, 0, {9, 9});
  sound(pack, 131, 4, {9, 9});
  return {{"RateChanges", rate, "sample rate codes differ: 131 != 156"},
          {"ChannelsChange", channels, "sample rate codes differ"},
          {"PackChanges", pack, "VOC pack type changes from 0 to 4"}};
}

class VocLaterChange : public ::testing::TestWithParam<EndCase> {};

TEST_P(VocLaterChange, EndsTheDataWithAWarning)
{
  EndCase const &c = GetParam();
  TempDir dir;
  Bytes b = voc_header();
  sound(b, 131, 0, {1, 2});
  b.raw(c.later.v).u8(0);
  std::string const path = dir.path("change.voc");
  wyntest::write_file(path, b.v);
  MessageCapture capture;
  HandlerStream r(voc(), path, 'r');
  // The start succeeds because the first block is valid. The differing block is met while reading
  // on, so it ends the data with a warning and does not fail the open.
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r.read_rest(), u8_samples({1, 2}));
  EXPECT_TRUE(capture.contains(c.warning));
  // The signal must still describe the samples already delivered, so the later block may not
  // overwrite the rate or channels.
  EXPECT_EQ(r->signal.sample_rate, 8000);
  EXPECT_EQ(r->signal.channels, 1u);
}

INSTANTIATE_TEST_SUITE_P(Voc, VocLaterChange, ::testing::ValuesIn(end_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

TEST(Voc, SixteenBitBlockEndingInsideASample)
{
  TempDir dir;
  Bytes b = voc_header();
  // The payload is the 12 bytes of fields, one whole sample and a lone byte 0x22. That byte is
  // dropped at the end of the block. Joined to the next block's first byte it would give 0x0322
  // and shift the samples after it.
  block(b, 9, Bytes().le32(8000).u8(16).u8(1).le16(4).le32(0).le16(1).u8(0x22));
  block(b, 2, Bytes().le16(3)).u8(0);
  auto const r = read_bytes_with(voc(), dir, b.v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, s16({1, 3}));
}

std::vector<wyntest::BadHeader> bad_cases()
{
  // Wraps a case's blocks in a valid header and terminator, so the fault lies in the blocks and
  // not around them.
  auto with = [](auto &&add) {
    Bytes b = voc_header();
    add(b);
    return b.u8(0).v;
  };
  return {
      {"voc", "ShortSound", with([](Bytes &b) { block(b, 1, Bytes().u8(131)); }),
       "VOC block of type 1 too short (1 bytes)"},
      {"voc", "ShortNewFormat", with([](Bytes &b) {
         // The fields add up to 4 + 1 + 1 + 2 + 3 = 11 bytes, one fewer than the 12 a type-9 block
         // needs.
         block(b, 9, Bytes().le32(8000).u8(16).u8(1).le16(4).u8(0).u8(0).u8(0));
       }),
       "VOC block of type 9 too short (11 bytes)"},
      {"voc", "ShortSilence", with([](Bytes &b) { block(b, 3, Bytes().le16(10)); }),
       "VOC block of type 3 too short (2 bytes)"},
      {"voc", "ShortMarker", with([](Bytes &b) { block(b, 4, Bytes().u8(1)); }),
       "VOC block of type 4 too short (1 bytes)"},
      {"voc", "ShortExtended", with([](Bytes &b) { block(b, 8, Bytes().le16(0xC180)); }),
       "VOC block of type 8 too short (2 bytes)"},
      {"voc", "RateCodeZero", with([](Bytes &b) { sound(b, 0, 0, {1}); }), "Sample rate is zero?"},
      {"voc", "SilenceCodeZero", with([](Bytes &b) { silence(b, 5, 0); }),
       "Silence sample rate is zero"},
      {"voc", "NewFormatRateZero",
       with([](Bytes &b) { block(b, 9, Bytes().le32(0).u8(16).u8(1).le16(4).le32(0)); }),
       "Sample rate is zero?"},
      {"voc", "NewFormatNoChannels",
       with([](Bytes &b) { block(b, 9, Bytes().le32(8000).u8(16).u8(0).le16(4).le32(0)); }),
       "VOC block with no channels"},
      {"voc", "UnknownPack", with([](Bytes &b) { sound(b, 131, 5, {1}); }), "Unknown VOC format 5"},
      {"voc", "SixteenBitAdpcm", with([](Bytes &b) {
         // The format number 0x200 is reported in decimal, hence 512 in the message.
         block(b, 9, Bytes().le32(8000).u8(4).u8(1).le16(0x200).le32(0).u8(1));
       }),
       "Unknown VOC format 512"},
      {"voc", "NoSound", with([](Bytes &b) { block(b, 5, Bytes().text("x")); }),
       "Input .voc file had no sound!"},
      {"voc", "Magic", Bytes().text("Creative Voice Filf").u8(0x1A).le16(26).le32(0).v,
       "VOC file header incorrect"},
      {"voc", "Truncated", Bytes().text("Creative Voice").v, "unexpected EOF in VOC header"},
  };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Voc, BadHeaders, ::testing::ValuesIn(bad_cases()),
                         wyntest::bad_header_name);
