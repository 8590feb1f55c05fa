// The WAV handler: round trips of every encoding it writes, the header
// bytes written, the fmt chunk parsed alone, reading hand-made fixtures
// (RIFX, RF64, extensible, the faults of malformed headers) and files
// written by independent peers.
#include "codecs/ms_adpcm.h"
#include "formats/wav.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using wyntest::have;
using wyntest::MessageCapture;
using wyntest::read_file;
using wyntest::read_stream;
using wyntest::ReadResult;
using wyntest::run;
using wyntest::snr_db;
using wyntest::TempDir;
using wyntest::tone;
using wyntest::write_all;
using wyntest::write_file;

namespace {

using Bytes = std::vector<unsigned char>;

// ------------------------------------------------------------------ fixture builders

void put16(Bytes &b, unsigned v, bool big = false)
{
  // Only the low 16 bits of v are stored. Callers with signed samples convert to uint16_t first,
  // so -2 is stored as 0xFFFE.
  if (big) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  } else {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
}

void put32(Bytes &b, uint32_t v, bool big = false)
{
  // The shift runs down from 24 for big-endian output and up from 0 for little-endian, so 16 is
  // stored as 00 00 00 10 or 10 00 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(big ? v >> (24 - 8 * i) : v >> (8 * i)));
}

void put64(Bytes &b, uint64_t v)
{
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Reads exactly four characters, so shorter identifiers need their trailing space, as in "fmt "
// and "cue ".
void put_id(Bytes &b, char const *id)
{
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(id[i]));
}

// The stored size leaves out the eight bytes of identifier and size and also the pad byte that
// brings odd bodies to an even length: a 201-byte body is stored with size 201 and takes up 202
// bytes.
void chunk(Bytes &b, char const *id, Bytes const &body, bool big = false)
{
  put_id(b, id);
  put32(b, uint32_t(body.size()), big);
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() & 1) b.push_back(0);
}

// The 16 bytes common to all formats. The byte rate is derived as rate * align, 32000 for 8000 Hz
// and 4-byte frames. Callers append the extension after it, and chunk takes the size from the
// finished body.
Bytes fmt_body(unsigned tag, unsigned chans, uint32_t rate, unsigned align, unsigned bits, bool big = false)
{
  Bytes f;
  put16(f, tag, big);
  put16(f, chans, big);
  put32(f, rate, big);
  put32(f, rate * align, big);
  put16(f, align, big);
  put16(f, bits, big);
  return f;
}

// A whole file: magic, the chunks given, the RIFF size filled in.
Bytes riff(Bytes const &chunks, char const *magic = "RIFF", bool big = false)
{
  Bytes b;
  put_id(b, magic);
  // The RIFF size counts what follows it, the four bytes of "WAVE" and the chunks, so it is 8 less
  // than the file's length.
  put32(b, uint32_t(4 + chunks.size()), big);
  put_id(b, "WAVE");
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

// The big flag has to reach each level: the RIFX magic, the chunk sizes, the fmt fields and the
// samples all change byte order together.
Bytes pcm16_file(unsigned chans, std::vector<int16_t> const &s, bool big = false)
{
  Bytes c, d;
  chunk(c, "fmt ", fmt_body(1, chans, 8000, 2 * chans, 16, big), big);
  for (int16_t v : s) put16(d, uint16_t(v), big);
  chunk(c, "data", d, big);
  return riff(c, big ? "RIFX" : "RIFF", big);
}

// ------------------------------------------------------------------ stream helpers

uint32_t le32(Bytes const &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
unsigned le16(Bytes const &b, size_t at) { return b[at] | b[at + 1] << 8; }
std::string id_at(Bytes const &b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// The text of the last failure message.
std::string last_fail(MessageCapture const &cap)
{
  // Each failure overwrites the one before, so the last remains. Without a failure the result is
  // empty, and the searches for a message in it then fail as they should.
  std::string t;
  for (auto const &m : cap.messages())
    if (m.level == WYN_LOG_FAIL) t = m.text;
  return t;
}

} // namespace

// ------------------------------------------------------------------ round trips

struct Trip {
  char const *name;
  wyn_encoding_t encoding;
  // Zero for GSM, which has no whole number of bits per sample to declare.
  unsigned bits;
  double min_snr; // 0: exact
};

class WavRoundTrip : public testing::TestWithParam<std::tuple<Trip, unsigned, bool>> {};

TEST_P(WavRoundTrip, ThroughFileAndPipe)
{
  auto const &[t, chans, pipe] = GetParam();
  TempDir dir;
  std::string path = dir.path("t.wav");
  size_t const frames = 1001;
  auto in = tone(frames, chans);
  // Samples the encoding holds exactly, so that the lossless ones compare equal.
  unsigned keep = t.encoding == WYN_ENCODING_FLOAT_PCM ? 24 : t.bits;
  // Clears the bits the encoding would drop: for 16 bits the mask is 0xFFFF, for floats, with 24
  // significant bits, 0xFF. The test for exact cases also keeps GSM out, whose zero bits would ask
  // for a shift by 32, which is undefined.
  if (t.min_snr == 0 && keep < 32)
    for (auto &s : in) s = wyn_sample_t(uint32_t(s) & ~((uint32_t(1) << (32 - keep)) - 1));
  // The length stays undeclared on one half, so the close rewrites the header.
  uint64_t declared = pipe ? 0 : in.size();
  ASSERT_TRUE(write_all(path, t.encoding, t.bits, chans, 8000, in, declared));
  std::string name = pipe ? "|cat " + path : path;
  // The pipe case names the type, since a command has no file extension to go by.
  ReadResult r = read_stream(name, nullptr, pipe ? "wav" : nullptr);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.channels, chans);
  EXPECT_EQ(r.signal.sample_rate, 8000);
  EXPECT_EQ(r.encoding.encoding, t.encoding);
  // This holds for the block codecs as well: their last block is filled up on disk, and the reader
  // must stop at the true length.
  ASSERT_EQ(r.samples.size(), in.size()) << "the length read back differs";
  if (t.min_snr == 0)
    EXPECT_EQ(r.samples, in);
  else
    EXPECT_GT(snr_db(in, r.samples), t.min_snr);
}

// Test names may hold letters, digits and underscores, so the parts are joined as in
// "s16_2ch_pipe". The encoding, channel count and route together make each name unique.
std::string trip_name(testing::TestParamInfo<std::tuple<Trip, unsigned, bool>> const &info)
{
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "ch_" +
         (std::get<2>(info.param) ? "pipe" : "file");
}

// Combine crosses the lists: ten encodings, three channel counts and two routes give 60 tests.
INSTANTIATE_TEST_SUITE_P(Encodings, WavRoundTrip,
                         testing::Combine(testing::Values(Trip{"s16", WYN_ENCODING_SIGNED_PCM, 16, 0},
                                                          Trip{"s24", WYN_ENCODING_SIGNED_PCM, 24, 0},
                                                          Trip{"s32", WYN_ENCODING_SIGNED_PCM, 32, 0},
                                                          Trip{"u8", WYN_ENCODING_UNSIGNED_PCM, 8, 0},
                                                          Trip{"ulaw", WYN_ENCODING_ULAW, 8, 30},
                                                          Trip{"alaw", WYN_ENCODING_ALAW, 8, 30},
                                                          Trip{"f32", WYN_ENCODING_FLOAT_PCM, 32, 0},
                                                          Trip{"f64", WYN_ENCODING_FLOAT_PCM, 64, 0},
                                                          Trip{"msadpcm", WYN_ENCODING_MS_ADPCM, 4, 18},
                                                          Trip{"imaadpcm", WYN_ENCODING_IMA_ADPCM, 4, 18}),
                                          testing::Values(1u, 2u, 6u), testing::Bool()),
                         trip_name);

// GSM in WAV is mono.
INSTANTIATE_TEST_SUITE_P(Gsm, WavRoundTrip,
                         testing::Combine(testing::Values(Trip{"gsm", WYN_ENCODING_GSM, 0, 5}), testing::Values(1u),
                                          testing::Bool()),
                         trip_name);

// ------------------------------------------------------------------ header bytes written

// A host reading one sample at a time from a stereo file got 0 at once,
// which looks like the end; a seek drops the rest of a split frame.
TEST(WavRead, ReadsSmallerThanAFrameGetEverySample)
{
  TempDir dir;
  std::string const path = dir.path("s.wav");
  auto const in = tone(50, 2);
  std::vector<wyn_sample_t> want(in);
  // Rounds to 16 bits before writing, by adding half a step and masking, so that the file can hold
  // the samples exactly.
  for (auto &v : want) v = wyn_sample_t(uint32_t(v + 0x8000) & 0xFFFF0000u);
  ASSERT_TRUE(write_all(path, WYN_ENCODING_SIGNED_PCM, 16, 2, 8000, want, want.size()));
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  wyn_sample_t one;
  std::vector<wyn_sample_t> got;
  while (wyn_read(ft, &one, 1) == 1) got.push_back(one);
  wyn_close(ft);
  EXPECT_EQ(got, want);

  ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(wyn_read(ft, &one, 1), 1u);
  // The single read took the left sample of frame 0, so the right one may still be held. If the
  // seek kept it, two[0] would be want[1] instead of want[20], the left sample of frame 10.
  ASSERT_EQ(wyn_seek(ft, 2 * 10, 0), 0);
  wyn_sample_t two[2];
  ASSERT_EQ(wyn_read(ft, two, 2), 2u);
  EXPECT_EQ(two[0], want[20]);
  EXPECT_EQ(two[1], want[21]);
  wyn_close(ft);
}

// A caller's sample size under one byte once divided the data length by zero.
TEST(WavRead, CallerSizeBelowOneByteIsRefused)
{
  TempDir dir;
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_SIGNED_PCM, 16, 1, 8000, tone(10, 1), 0));
  MessageCapture cap;
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = WYN_ENCODING_UNSIGNED_PCM;
  enc.sample_bits = 3;
  // The caller's encoding and size take the place of the header's. Three bits make no whole byte,
  // so the open must return null before a length is worked out from that size.
  EXPECT_EQ(wyn_open_read(dir.path("a.wav").c_str(), nullptr, &enc, nullptr), nullptr);
  EXPECT_TRUE(cap.contains("cannot read samples of 3 bits"));
}

TEST(WavWrite, PlainSixteenBitStereoHeader)
{
  TempDir dir;
  auto in = tone(11, 2);
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_SIGNED_PCM, 16, 2, 44100, in, in.size()));
  Bytes b = read_file(dir.path("a.wav"));
  // The header is 12 bytes of RIFF, 24 of fmt and 8 of data head, 44 in all, and 11 frames of 4
  // bytes are another 44. The RIFF size below is the total less 8, that is 36 + 44.
  ASSERT_EQ(b.size(), 44u + 44u);
  EXPECT_EQ(id_at(b, 0), "RIFF");
  EXPECT_EQ(le32(b, 4), 36u + 44u);
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 44100u * 4);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(id_at(b, 36), "data");
  EXPECT_EQ(le32(b, 40), 44u);
}

struct ExtCase {
  char const *type;
  unsigned chans, bits;
  // The mask is compared only for tag 0xFFFE, so a plain header leaves it at 0.
  unsigned tag, fmt_size, mask;
  bool amb_guid;
};

class WavExtensible : public testing::TestWithParam<ExtCase> {};

TEST_P(WavExtensible, TagMaskAndGuid)
{
  ExtCase const &p = GetParam();
  TempDir dir;
  auto in = tone(5, p.chans);
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_SIGNED_PCM, p.bits, p.chans, 8000, in, in.size(), p.type));
  Bytes b = read_file(dir.path("a.wav"));
  EXPECT_EQ(le32(b, 16), p.fmt_size);
  EXPECT_EQ(le16(b, 20), p.tag);
  // The extension starts at 20 + 16 = 36 with its own size, 22. Then come the valid bits, the
  // channel mask and the 16-byte GUID, whose first two bytes are the real format tag. That makes
  // fmt 40 bytes long, puts fact at 60 and data at 72.
  if (p.tag == 0xFFFE) {
    EXPECT_EQ(le16(b, 36), 22u);
    EXPECT_EQ(le16(b, 38), p.bits);
    EXPECT_EQ(le32(b, 40), p.mask);
    EXPECT_EQ(le16(b, 44), 1u);
    // The GUID is compared from its third byte on, because the first two were checked as the
    // format tag above.
    Bytes guid(b.begin() + 46, b.begin() + 60);
    Bytes pcm = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    Bytes amb = {0, 0, 0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0, 0, 0};
    EXPECT_EQ(guid, p.amb_guid ? amb : pcm);
    EXPECT_EQ(id_at(b, 60), "fact");
    EXPECT_EQ(le32(b, 68), 5u);
    EXPECT_EQ(id_at(b, 72), "data");
  } else {
    EXPECT_EQ(id_at(b, 36), "data");
  }
  ReadResult r = read_stream(dir.path("a.wav"));
  EXPECT_EQ(r.samples.size(), in.size());
}

// These rows fix when the writer turns to the extensible form: above 16 bits or above two
// channels, unless the type is "wavpcm". The mask is 3 for left and right, 4 for a single centre
// and 0x3F for six speakers, but 0 for three channels and for "amb".
INSTANTIATE_TEST_SUITE_P(Header, WavExtensible,
                         testing::Values(ExtCase{"wav", 2, 24, 0xFFFE, 40, 3, false},
                                         ExtCase{"wavpcm", 2, 24, 1, 16, 0, false},
                                         ExtCase{"amb", 4, 16, 0xFFFE, 40, 0, true},
                                         ExtCase{"wav", 3, 16, 0xFFFE, 40, 0, false},
                                         ExtCase{"wav", 6, 16, 0xFFFE, 40, 0x3F, false},
                                         ExtCase{"wav", 1, 32, 0xFFFE, 40, 4, false}));

TEST(WavWrite, OddEightBitDataEndsWithAnUncountedPadByte)
{
  TempDir dir;
  auto in = tone(7, 1);
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_UNSIGNED_PCM, 8, 1, 8000, in, in.size()));
  Bytes b = read_file(dir.path("a.wav"));
  ASSERT_EQ(b.size(), 44u + 8u);
  // The data size stays at the true 7 bytes, while the RIFF size counts the pad byte, 36 + 8. A
  // reader that trusted a data size of 8 would return an extra sample.
  EXPECT_EQ(le32(b, 40), 7u);
  EXPECT_EQ(le32(b, 4), 36u + 8u);
  EXPECT_EQ(b.back(), 0);
}

TEST(WavWrite, AdpcmBlockSizesAndFact)
{
  TempDir dir;
  auto in = tone(3000, 2, 44100);
  ASSERT_TRUE(write_all(dir.path("m.wav"), WYN_ENCODING_MS_ADPCM, 4, 2, 44100, in, 0));
  Bytes b = read_file(dir.path("m.wav"));
  EXPECT_EQ(le16(b, 20), 2u);
  EXPECT_EQ(le32(b, 16), 50u);
  EXPECT_EQ(le16(b, 32), 2048u);
  // A block has 7 header bytes per channel, which include two samples, and the rest holds 4-bit
  // codes: (2048 - 14) * 8 / (4 * 2) + 2 = 2036 frames.
  unsigned spb = le16(b, 38);
  EXPECT_EQ(spb, 2036u);
  EXPECT_EQ(le16(b, 40), 7u);
  // The coefficient pairs start at offset 42 with 4 bytes each, so this is the second value of
  // pair 5. A negative one shows that the sign is kept in 16 bits.
  EXPECT_EQ(int16_t(le16(b, 42 + 4 * 5 + 2)), -208);
  EXPECT_EQ(id_at(b, 70), "fact");
  // The fact chunk holds the real 3000 frames, while the data holds two whole blocks with room for
  // 2 * 2036 = 4072. Without fact the padding would be read as sound.
  EXPECT_EQ(le32(b, 78), 3000u);
  EXPECT_EQ(le32(b, 86), 2048u * 2);
  EXPECT_EQ(b.size(), 90u + 2048u * 2);

  // A mono block of 256 bytes has a 4-byte header with one sample and 252 bytes of two codes each,
  // 505 frames. The 506th frame therefore opens a second block, and the data size becomes 512.
  ASSERT_TRUE(write_all(dir.path("i.wav"), WYN_ENCODING_IMA_ADPCM, 4, 1, 8000, tone(506, 1), 0));
  b = read_file(dir.path("i.wav"));
  EXPECT_EQ(le16(b, 20), 17u);
  EXPECT_EQ(le32(b, 16), 20u);
  EXPECT_EQ(le16(b, 32), 256u);
  EXPECT_EQ(le16(b, 38), 505u);
  EXPECT_EQ(le32(b, 48), 506u);
  EXPECT_EQ(le32(b, 56), 512u);
}

TEST(WavWrite, GsmIsWrittenMono)
{
  TempDir dir;
  MessageCapture cap;
  // The message about the override is sent at a level that has to be let through for the capture
  // to see it.
  wyn_get_globals()->max_log_level = 3;
  auto in = tone(321, 1);
  ASSERT_TRUE(write_all(dir.path("g.wav"), WYN_ENCODING_GSM, 0, 2, 8000, in, 0));
  EXPECT_TRUE(cap.contains("Overriding GSM audio from 2 channel to 1"));
  Bytes b = read_file(dir.path("g.wav"));
  EXPECT_EQ(le16(b, 22), 1u);
  EXPECT_EQ(le16(b, 32), 65u);
  // All 321 samples count as mono frames, although two channels were asked for. A block holds 320
  // frames in 65 bytes, so the one extra frame needs a second block and the data takes 130 bytes.
  EXPECT_EQ(le32(b, 48), 321u);
  EXPECT_EQ(le32(b, 56), 130u);
  EXPECT_EQ(b.size(), 60u + 130u);
}

TEST(WavWrite, RifxHeaderIsBigEndian)
{
  TempDir dir;
  auto in = tone(9, 2);
  ASSERT_TRUE(write_all(dir.path("x.wav"), WYN_ENCODING_SIGNED_PCM, 16, 2, 8000, in, in.size(), "wav", true));
  Bytes b = read_file(dir.path("x.wav"));
  EXPECT_EQ(id_at(b, 0), "RIFX");
  // The fmt size 16 is stored highest byte first, so its first byte is 0 and its fourth is 16.
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(b[19], 16);
  ReadResult r = read_stream(dir.path("x.wav"));
  std::vector<wyn_sample_t> want(in);
  for (auto &s : want) s = wyn_sample_t(uint32_t(s + 0x8000) & 0xFFFF0000u);
  EXPECT_EQ(r.samples, want);
}

TEST(WavWrite, UnseekableOutputGetsThePlaceholder)
{
  TempDir dir;
  std::string out = dir.path("out.wav");
  wyn_signal_info_t sig{};
  sig.sample_rate = 8000;
  sig.channels = 1;
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = WYN_ENCODING_SIGNED_PCM;
  enc.sample_bits = 16;
  wyn_stream_t *ft = wyn_open_write(out.c_str(), &sig, &enc, "wav", nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  ft->is_seekable = wyn_false; // as on a pipe: the close cannot rewind
  auto in = tone(100, 1);
  ASSERT_EQ(wyn_write(ft, in.data(), in.size()), in.size());
  // The samples are all in the file, but the header could not be rewritten with the true length,
  // and the close reports that as an error.
  EXPECT_EQ(wyn_close(ft), -1);
  Bytes b = read_file(out);
  ASSERT_EQ(b.size(), 244u);
  // The division and multiplication round the placeholder down to whole 2-byte frames. 0x7FFFF000
  // is even, so here it stays as it is, and the reader can recognise it.
  EXPECT_EQ(le32(b, 40), 0x7FFFF000u / 2 * 2);
  ReadResult r = read_stream(out);
  EXPECT_EQ(r.signal.total_samples, 0u) << "the placeholder means length unknown";
  EXPECT_EQ(r.samples.size(), 100u);
}

TEST(WavWrite, ExactDeclaredLengthLeavesTheHeader)
{
  TempDir dir;
  auto in = tone(50, 2);
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_SIGNED_PCM, 16, 2, 8000, in, in.size()));
  Bytes exact = read_file(dir.path("a.wav"));
  // Declares 120 samples but writes 100. The close must correct each size field, which the
  // comparison with the first file shows byte for byte.
  ASSERT_TRUE(write_all(dir.path("b.wav"), WYN_ENCODING_SIGNED_PCM, 16, 2, 8000, in, in.size() + 20));
  Bytes fixed = read_file(dir.path("b.wav"));
  EXPECT_EQ(exact, fixed) << "a wrong declared length is rewritten at the close";
}

TEST(WavWrite, HeaderFieldsThatCannotHoldTheValueAreRefused)
{
  TempDir dir;
  MessageCapture cap;
  // 16 channels of MS ADPCM at 192 kHz need a block of 256 * 16 * 17 bytes.
  EXPECT_FALSE(write_all(dir.path("a.wav"), WYN_ENCODING_MS_ADPCM, 4, 16, 192000, tone(10, 16), 0));
  // The product is 69632, above the 65535 that the 16-bit block align field can hold. The capture
  // gathers messages from both writes, so looking at the last failure ties each check to its own
  // call.
  EXPECT_NE(last_fail(cap).find("WAVE header cannot hold the block align needed"), std::string::npos) << last_fail(cap);
  EXPECT_FALSE(write_all(dir.path("b.wav"), WYN_ENCODING_IMA_ADPCM, 4, 17, 8000, tone(10, 17), 0));
  EXPECT_NE(last_fail(cap).find("Channels(17) must be <= 16"), std::string::npos) << last_fail(cap);
}

// ------------------------------------------------------------------ reading fixtures

TEST(WavRead, RifxReadsLikeRiff)
{
  TempDir dir;
  std::vector<int16_t> s = {1, -2, 300, -32768, 32767, 0};
  write_file(dir.path("le.wav"), pcm16_file(2, s));
  write_file(dir.path("be.wav"), pcm16_file(2, s, true));
  ReadResult a = read_stream(dir.path("le.wav")), b = read_stream(dir.path("be.wav"));
  ASSERT_TRUE(a.opened && b.opened);
  EXPECT_EQ(a.samples.size(), 6u);
  EXPECT_EQ(a.samples, b.samples);
  // The lowest 16-bit value lands on the lowest 32-bit one, so widening adds no offset and does
  // not clip.
  EXPECT_EQ(a.samples[3], INT32_MIN);
}

TEST(WavRead, Rf64WithTheShortDs64Workaround)
{
  TempDir dir;
  std::vector<int16_t> s = {5, 6, 7, 8};
  for (bool broken : {false, true}) {
    Bytes c, ds, d;
    put64(ds, 0);
    put64(ds, 8); // the data size
    put64(ds, 0);
    put32(ds, 0); // table length: 28 bytes in all
    put_id(c, "ds64");
    // The chunk holds 28 bytes: three 64-bit values and a 32-bit table length. In the broken
    // variant it claims 32, and a reader that believed this would swallow the identifier of the
    // fmt chunk that follows.
    put32(c, broken ? 32 : 28);
    c.insert(c.end(), ds.begin(), ds.end());
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    put_id(c, "data");
    // All ones in the 32-bit size refer the reader to the size in ds64, which is 8 bytes or four
    // samples.
    put32(c, 0xFFFFFFFFu);
    for (int16_t v : s) put16(d, uint16_t(v));
    c.insert(c.end(), d.begin(), d.end());
    write_file(dir.path("a.wav"), riff(c, "RF64"));
    ReadResult r = read_stream(dir.path("a.wav"));
    ASSERT_TRUE(r.opened) << broken;
    EXPECT_EQ(r.samples.size(), 4u);
    EXPECT_EQ(r.samples[2], 7 << 16);
  }
}

TEST(WavRead, PipeLengthMeansUnknown)
{
  TempDir dir;
  Bytes c, d;
  chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
  put_id(c, "data");
  // This size is the placeholder of a writer that could not go back, so the reader must report the
  // length as unknown and read to the end of the file.
  put32(c, 0x7FFFF000u);
  for (int i = 0; i < 10; ++i) put16(d, uint16_t(i));
  c.insert(c.end(), d.begin(), d.end());
  write_file(dir.path("a.wav"), riff(c));
  ReadResult r = read_stream(dir.path("a.wav"));
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.total_samples, 0u);
  EXPECT_EQ(r.samples.size(), 10u);
}

// 12- and 20-bit samples travel in 16- and 24-bit containers.
TEST(WavRead, TwelveAndTwentyBitPcm)
{
  TempDir dir;
  for (unsigned bits : {12u, 20u}) {
    // Rounds up to whole bytes: 12 bits take 2 and 20 bits take 3.
    unsigned bytes = (bits + 7) / 8;
    Bytes c, d;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, bytes, bits));
    for (int i = 0; i < 4; ++i)
      for (unsigned k = 0; k < bytes; ++k) d.push_back(k == bytes - 1 ? uint8_t(0x10 * (i + 1)) : 0);
    chunk(c, "data", d);
    write_file(dir.path("a.wav"), riff(c));
    ReadResult r = read_stream(dir.path("a.wav"));
    ASSERT_TRUE(r.opened) << bits;
    EXPECT_EQ(r.encoding.sample_bits, bytes * 8);
    ASSERT_EQ(r.samples.size(), 4u) << bits;
    // The last byte of each little-endian sample is the highest and the others are zero, so the
    // second sample, 0x20, must appear in the top byte for both widths.
    EXPECT_EQ(r.samples[1], 0x20 << 24);
  }
}

TEST(WavRead, CallerChannelsStayAndCountFrames)
{
  TempDir dir;
  write_file(dir.path("a.wav"), pcm16_file(1, {1, 2, 3, 4, 5, 6}));
  wyn_signal_info_t want{};
  // Fields left at zero are taken from the file. Just the channels differ from its header.
  want.channels = 2;
  MessageCapture cap;
  wyn_get_globals()->max_log_level = 3;
  ReadResult r = read_stream(dir.path("a.wav"), &want);
  ASSERT_TRUE(r.opened);
  EXPECT_TRUE(cap.contains("User options overriding channels read in .wav header"));
  EXPECT_EQ(r.signal.channels, 2u);
  // The six mono samples are now counted as three stereo frames: the override changes how they are
  // grouped, not how many there are.
  EXPECT_EQ(r.samples.size(), 6u);
}

TEST(WavRead, CueAndLabelledLoopAfterTheData)
{
  TempDir dir;
  for (bool with_list : {false, true}) {
    Bytes c, d, cue, ltxt, list;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    for (int i = 0; i < 100; ++i) put16(d, 0);
    // The data is 201 bytes, 100 samples and a lone byte, followed by the pad. A reader that
    // skipped 201 bytes and not 202 would be one byte off when looking for the cue chunk.
    d.push_back(0); // odd: the pad byte follows
    chunk(c, "data", d);
    put32(cue, 1);
    // The identifier ties the cue point to the ltxt entry, which starts with the same 1. The cue
    // gives the loop's start, 40, and ltxt gives its length, 25.
    put32(cue, 1); // id
    put32(cue, 40); // position
    put_id(cue, "data");
    put32(cue, 0);
    put32(cue, 0);
    put32(cue, 40); // sample offset
    chunk(c, "cue ", cue);
    put32(ltxt, 1);
    put32(ltxt, 25); // sample length
    put_id(ltxt, "rgn ");
    put16(ltxt, 0);
    put16(ltxt, 0);
    put16(ltxt, 0);
    put16(ltxt, 0);
    if (with_list) {
      put_id(list, "adtl");
      chunk(list, "ltxt", ltxt);
      chunk(c, "LIST", list);
    }
    write_file(dir.path("a.wav"), riff(c));
    ReadResult r = read_stream(dir.path("a.wav"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.loop_start, 40u);
    if (with_list) {
      EXPECT_EQ(r.loop_length, 25u);
    }
    EXPECT_EQ(r.samples.size(), 100u);
  }
  write_file(dir.path("b.wav"), pcm16_file(1, {1, 2}));
  // Without a cue chunk the start has a value of its own for "not set", as 0 would be a valid
  // position.
  EXPECT_EQ(read_stream(dir.path("b.wav")).loop_start, WYN_LENGTH_IGNORE);
}

TEST(WavRead, CompressedLengthsComeFromTheFactChunk)
{
  TempDir dir;
  for (wyn_encoding_t e : {WYN_ENCODING_MS_ADPCM, WYN_ENCODING_IMA_ADPCM, WYN_ENCODING_GSM}) {
    // The 777 frames do not fill whole blocks. IMA uses two blocks of 505 and GSM three of 320, so
    // a length worked out from the data size would be 1010 or 960.
    auto in = tone(777, 1);
    ASSERT_TRUE(write_all(dir.path("a.wav"), e, e == WYN_ENCODING_GSM ? 0 : 4, 1, 8000, in, in.size()));
    ReadResult r = read_stream(dir.path("a.wav"));
    EXPECT_EQ(r.signal.total_samples, 777u) << e;
    EXPECT_EQ(r.samples.size(), 777u) << e;
  }
}

TEST(WavRead, ShortFinalAdpcmBlock)
{
  TempDir dir;
  auto in = tone(505 * 2, 1);
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_IMA_ADPCM, 4, 1, 8000, in, in.size()));
  Bytes b = read_file(dir.path("a.wav"));
  // Keep one whole block and 36 bytes of the next: 4 header bytes and 4 groups.
  b.resize(60 + 256 + 36);
  b[56] = 0xFF;
  b[57] = 0xFF; // data size: larger than the file, so the short block ends it
  b[58] = 0;
  b[59] = 0;
  // The fact count sits at offset 48 and is raised to its largest value, so it cannot shorten the
  // result. The data size at 56 becomes 65535, far more than the 292 bytes left, and so the end of
  // the file decides.
  b[48] = b[49] = b[50] = b[51] = 0xFF; // no cap from fact
  write_file(dir.path("b.wav"), b);
  MessageCapture cap;
  ReadResult r = read_stream(dir.path("b.wav"));
  ASSERT_TRUE(r.opened);
  // The whole block gives 505 samples. The short one has 36 - 4 = 32 bytes of two codes each and
  // the sample in its header, which makes 65.
  EXPECT_EQ(r.samples.size(), 505u + 65u);
}

TEST(WavRead, GsmSeekLandsOnTheRequestedSample)
{
  TempDir dir;
  auto in = tone(2000, 1);
  ASSERT_TRUE(write_all(dir.path("g.wav"), WYN_ENCODING_GSM, 0, 1, 8000, in, in.size()));
  ReadResult all = read_stream(dir.path("g.wav"));
  ASSERT_EQ(all.samples.size(), 2000u);
  // The targets lie on both sides of the first block boundary at 320, in a later block, at the
  // last sample, at the exact end and past it. Seeking past the end succeeds, and the read that
  // follows returns nothing.
  for (uint64_t target : {0u, 1u, 319u, 320u, 700u, 1999u, 2000u, 5000u}) {
    wyn_stream_t *ft = wyn_open_read(dir.path("g.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<wyn_sample_t> first(100);
    ASSERT_EQ(wyn_read(ft, first.data(), 100), 100u); // held samples must not leak past a seek
    ASSERT_EQ(wyn_seek(ft, target, 0), 0) << target;
    ft->samples_done = target;
    std::vector<wyn_sample_t> got(3000);
    size_t n = wyn_read(ft, got.data(), got.size());
    size_t expect = target < 2000 ? 2000 - target : 0;
    ASSERT_EQ(n, expect) << target;
    // The decoder restarts at the block: exact inside the first block,
    // converging on the continuous decoding elsewhere.
    if (target < 320) {
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], all.samples[target + i]) << target << " at " << i;
    } else if (n > 400) {
      // GSM decoding depends on earlier frames, which a restart at a block does not have. The
      // first 320 samples after the target are left out on both sides, and the rest must agree to
      // more than 15 dB.
      std::vector<wyn_sample_t> ref(all.samples.begin() + long(target) + 320, all.samples.end());
      got.resize(n);
      EXPECT_GT(snr_db(ref, std::vector<wyn_sample_t>(got.begin() + 320, got.end())), 15) << target;
    }
    wyn_close(ft);
  }
}

TEST(WavRead, PcmSeek)
{
  TempDir dir;
  std::vector<int16_t> s;
  for (int i = 0; i < 20; ++i) s.push_back(int16_t(i));
  write_file(dir.path("a.wav"), pcm16_file(2, s));
  wyn_stream_t *ft = wyn_open_read(dir.path("a.wav").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(wyn_seek(ft, 7, 0), 0); // rounded down to frame 3
  ft->samples_done = 6;
  wyn_sample_t buf[32];
  // Sample 7 is the right channel of frame 3, so the position becomes sample 6 and 20 - 6 = 14
  // samples remain.
  ASSERT_EQ(wyn_read(ft, buf, 32), 14u);
  EXPECT_EQ(buf[0], 6 << 16);
  wyn_close(ft);
}

TEST(WavRead, AdpcmSeekIsRefused)
{
  TempDir dir;
  ASSERT_TRUE(write_all(dir.path("a.wav"), WYN_ENCODING_IMA_ADPCM, 4, 1, 8000, tone(600, 1), 600));
  wyn_stream_t *ft = wyn_open_read(dir.path("a.wav").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The refusal leaves a text in the stream and returns its own code, so a caller can tell an
  // encoding that cannot seek from a seek that failed.
  EXPECT_EQ(wyn_seek(ft, 10, 0), WYN_ERROR_NOT_SUPPORTED);
  EXPECT_STREQ(ft->error_text, "seeking not supported with this encoding");
  wyn_close(ft);
}

// Malformed headers, each with the text it must fail with.
struct BadCase {
  char const *name;
  Bytes file;
  char const *message;
};

// Builds a file that is sound except for the fmt body handed in. The extra bytes go between fmt
// and data and must already be complete chunks.
Bytes with_fmt(Bytes const &fmt, Bytes const &extra = {}, uint32_t data_bytes = 8)
{
  Bytes c;
  chunk(c, "fmt ", fmt);
  c.insert(c.end(), extra.begin(), extra.end());
  chunk(c, "data", Bytes(data_bytes, 0));
  return riff(c);
}

// The words follow the 16 common bytes, the first being the extension's size: {2, 505} is two
// bytes holding 505 frames per block. The size is not checked against the words given, so a case
// can claim more or less than it has.
Bytes ext_fmt(unsigned tag, unsigned chans, unsigned align, unsigned bits, std::vector<unsigned> ext)
{
  Bytes f = fmt_body(tag, chans, 8000, align, bits);
  for (unsigned v : ext) put16(f, v);
  return f;
}

std::vector<BadCase> bad_cases()
{
  std::vector<BadCase> v;
  v.push_back({"zero_channels", with_fmt(fmt_body(1, 0, 8000, 2, 16)), "WAVE file fmt chunk gives 0 channels"});
  v.push_back({"not_riff", Bytes{'R', 'I', 'F', 'Z', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "WAVE: RIFF header not found"});
  {
    Bytes c;
    chunk(c, "fmt ", Bytes(14, 1));
    v.push_back({"short_fmt", riff(c), "WAVE file fmt chunk is too short"});
  }
  {
    // MS ADPCM with one frame per block: the header alone holds two.
    Bytes f = ext_fmt(2, 1, 256, 4, {32, 1, 7});
    // Fills in the 14 coefficients, so the extension has its full 32 bytes and the frames per
    // block remain as the one fault.
    for (int i = 0; i < 14; ++i) put16(f, 0);
    v.push_back({"ms_one_frame_per_block", with_fmt(f), "samplesPerBlock(1) incompatible with blockAlign(256)"});
  }
  {
    Bytes f = ext_fmt(2, 1, 256, 4, {32, 500, 300});
    // Again 28 bytes of room for coefficients. The count of 300 is printed in hexadecimal, hence
    // 012c in the message.
    f.resize(f.size() + 28);
    v.push_back({"ms_bad_coef_count", with_fmt(f), "ADPCM file nCoefs (012c) makes no sense"});
  }
  v.push_back({"ima_504", with_fmt(ext_fmt(17, 1, 256, 4, {2, 504})),
               "format[IMA ADPCM]: samplesPerBlock(504) incompatible with blockAlign(256)"});
  // For two channels 505 frames need 8 header bytes and 504 of codes, 512 in all, so a block of
  // 256 is too small. For mono the same pair of numbers would be valid.
  v.push_back({"ima_block_too_small", with_fmt(ext_fmt(17, 2, 256, 4, {2, 505})),
               "samplesPerBlock(505) incompatible with blockAlign(256)"});
  v.push_back({"gsm_stereo", with_fmt(ext_fmt(49, 2, 65, 0, {2, 320})), "format[GSM 6.10]: expects channels(2) = 1"});
  v.push_back({"gsm_align", with_fmt(ext_fmt(49, 1, 64, 0, {2, 320})), "format[GSM 6.10]: expects blockAlign(64) = 65"});
  {
    Bytes f = fmt_body(0xFFFE, 2, 8000, 8, 32);
    put16(f, 22);
    // Declares 24 valid bits inside the 32-bit container named above, which is the padding the
    // reader refuses.
    put16(f, 24);
    put32(f, 3);
    put16(f, 1);
    Bytes g = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), g.begin(), g.end());
    v.push_back({"padded_extensible", with_fmt(f), "WAVE file fmt with padded samples is not supported yet"});
    Bytes s = fmt_body(0xFFFE, 2, 8000, 4, 16);
    put16(s, 22);
    // The extension claims 22 bytes, but the chunk ends after this field, before the mask and the
    // GUID.
    put16(s, 16);
    v.push_back({"short_extensible", with_fmt(s), "WAVE file fmt chunk is too short"});
  }
  v.push_back({"mp3", with_fmt(ext_fmt(85, 1, 1, 0, {0})), "WAV file encoding `MP3' is not supported"});
  v.push_back({"unknown_tag", with_fmt(fmt_body(0x1234, 1, 8000, 2, 16)), "Unknown WAV file encoding (type 1234)"});
  v.push_back({"odd_size", with_fmt(fmt_body(1, 1, 8000, 5, 40)), "Sorry, don't understand .wav size"});
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    v.push_back({"no_data", riff(c), "Could not find data chunk."});
  }
  {
    Bytes c;
    put_id(c, "ds64");
    put32(c, 8);
    put64(c, 0);
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    chunk(c, "data", Bytes(4, 0));
    v.push_back({"short_ds64", riff(c, "RF64"), "WAVE file ds64 chunk is too short"});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 2, 16));
    put_id(c, "LIST");
    // The size reaches almost 4 GiB beyond a tiny file. The skip must end in the ordinary message
    // about missing data and not in a loop or a wrapped offset.
    put32(c, 0xFFFFFFF0u); // a skip far past the end
    v.push_back({"lying_chunk_size", riff(c), "Could not find data chunk."});
  }
  return v;
}

class WavBadHeader : public testing::TestWithParam<BadCase> {};

TEST_P(WavBadHeader, FailsWithAClearMessage)
{
  TempDir dir;
  write_file(dir.path("bad.wav"), GetParam().file);
  MessageCapture cap;
  wyn_stream_t *ft = wyn_open_read(dir.path("bad.wav").c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(ft, nullptr);
  // Closes a stream that opened against expectation, so that a failing case does not leave the
  // file open.
  if (ft) wyn_close(ft);
  EXPECT_NE(last_fail(cap).find(GetParam().message), std::string::npos) << last_fail(cap);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavBadHeader, testing::ValuesIn(bad_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

// The fmt chunk's bytes as values, alone: good bodies, bodies that end too
// soon and malformed ones, each with what parsing gives.
struct FmtCase {
  char const *name;
  Bytes body;
  uint64_t size;  // the declared size; 0: the body's
  // For a faulty body these are the values already taken over when parsing stopped, and fields not
  // reached are 0.
  unsigned tag, channels, block_align, bits, samples_per_block, coef_count;
  bool extensible, ext_missing;
  int fault_code; // 0: parsed whole
  bool fault_in_codec;
  char const *fault;
  // Stands last with a default so that the little-endian cases can leave it out.
  bool big_endian = false;
};

// Appends pairs from the codec's own table, so a valid body follows that table, and BytesToValues
// can compare what was parsed with the same source.
Bytes with_coefs(Bytes f, unsigned pairs)
{
  for (unsigned i = 0; i < pairs; ++i) {
    put16(f, uint16_t(vek_ms_adpcm_i_coefs[2 * i]));
    put16(f, uint16_t(vek_ms_adpcm_i_coefs[2 * i + 1]));
  }
  return f;
}

// Makes a 40-byte body: the 16 common bytes, the extension size and 22 bytes of extension. The
// valid bits are a separate argument, which lets one builder give both a plain and a padded case.
Bytes extensible_body(unsigned chans, unsigned align, unsigned bits, unsigned valid, unsigned sub_tag)
{
  Bytes f = fmt_body(0xFFFE, chans, 8000, align, bits);
  put16(f, 22);
  put16(f, valid);
  put32(f, 3);
  put16(f, sub_tag);
  Bytes g = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  f.insert(f.end(), g.begin(), g.end());
  return f;
}

std::vector<FmtCase> fmt_cases()
{
  int const bad = WYN_ERROR_INVALID_HEADER;
  char const *const too_short = "WAVE file fmt chunk is too short";
  // The extension is 32 bytes: frames per block, the coefficient count and 7 pairs of 4 bytes. A
  // mono block of 256 bytes holds (256 - 7) * 2 + 2 = 500 frames.
  Bytes const ms = with_coefs(ext_fmt(2, 1, 256, 4, {32, 500, 7}), 7);
  Bytes truncated_ms = ms;
  // Removes the last three coefficients. The case still declares the full size, so the shortage is
  // seen as the file ending and not as a small chunk.
  truncated_ms.resize(ms.size() - 6);
  // The tag shows how far parsing came: a good extensible body ends with the sub-format's tag 1, a
  // refused one keeps 0xFFFE. Ten bytes of value 1 make tag and channels 0x0101, while the later
  // fields stay 0.
  return {
      {"pcm", fmt_body(1, 2, 8000, 4, 16), 0, 1, 2, 4, 16, 0, 0, false, false, 0, false, ""},
      {"pcm_big_endian", fmt_body(1, 2, 8000, 4, 16, true), 0, 1, 2, 4, 16, 0, 0, false, false, 0, false, "", true},
      {"float", ext_fmt(3, 1, 4, 32, {0}), 0, 3, 1, 4, 32, 0, 0, false, false, 0, false, ""},
      {"float_without_extension", fmt_body(3, 1, 8000, 4, 32), 0, 3, 1, 4, 32, 0, 0, false, true, 0, false, ""},
      {"ms_adpcm", ms, 0, 2, 1, 256, 4, 500, 7, false, false, 0, false, ""},
      {"ima_adpcm", ext_fmt(17, 2, 512, 4, {2, 505}), 0, 17, 2, 512, 4, 505, 0, false, false, 0, false, ""},
      {"gsm", ext_fmt(49, 1, 65, 0, {2, 320}), 0, 49, 1, 65, 0, 320, 0, false, false, 0, false, ""},
      {"extensible", extensible_body(2, 6, 24, 24, 1), 0, 1, 2, 6, 24, 0, 0, true, false, 0, false, ""},
      {"refused_tag_is_left_to_the_reader", ext_fmt(85, 1, 1, 0, {0}), 0, 85, 1, 1, 0, 0, 0, false, false, 0, false, ""},
      {"short", Bytes(14, 1), 0, 0, 0, 0, 0, 0, 0, false, false, bad, false, too_short},
      {"file_ends_inside_the_fields", Bytes(10, 1), 16, 0x101, 0x101, 0, 0, 0, 0, false, false, bad, false, too_short},
      {"short_extensible", ext_fmt(0xFFFE, 2, 4, 16, {22, 16}), 0, 0xFFFE, 2, 4, 16, 0, 0, false, false, bad, false, too_short},
      {"ima_without_extension", fmt_body(17, 1, 8000, 256, 4), 0, 17, 1, 256, 4, 0, 0, false, true, -1, true,
       "format[IMA ADPCM]: expects wExtSize >= 2"},
      {"extension_past_the_chunk", ext_fmt(2, 1, 256, 4, {32, 500}), 0, 2, 1, 256, 4, 0, 0, false, false, -1, true,
       "wave header error: wExtSize inconsistent with wFmtLen"},
      {"file_ends_inside_the_coefficients", truncated_ms, ms.size(), 2, 1, 256, 4, 500, 7, false, false, bad, true,
       too_short},
      {"zero_channels", fmt_body(1, 0, 8000, 2, 16), 0, 1, 0, 2, 16, 0, 0, false, false, bad, false,
       "WAVE file fmt chunk gives 0 channels"},
      {"padded_extensible", extensible_body(2, 8, 32, 24, 1), 0, 0xFFFE, 2, 8, 32, 0, 0, false, false, bad, false,
       "WAVE file fmt with padded samples is not supported yet"},
      {"ms_three_bits", with_coefs(ext_fmt(2, 1, 256, 3, {32, 500, 7}), 7), 0, 2, 1, 256, 3, 0, 0, false, false, -1,
       true, "Can only handle 4-bit MS ADPCM in wav files"},
      {"ms_one_frame_per_block", with_coefs(ext_fmt(2, 1, 256, 4, {32, 1, 7}), 7), 0, 2, 1, 256, 4, 1, 0, false,
       false, -1, true, "format[Microsoft ADPCM]: samplesPerBlock(1) incompatible with blockAlign(256)"},
      {"ms_coefficient_count", with_coefs(ext_fmt(2, 1, 256, 4, {32, 500, 300}), 7), 0, 2, 1, 256, 4, 500, 300,
       false, false, -1, true, "ADPCM file nCoefs (012c) makes no sense"},
      {"ms_extension_too_small_for_the_count", with_coefs(ext_fmt(2, 1, 256, 4, {20, 500, 7}), 7), 0, 2, 1, 256, 4,
       500, 7, false, false, -1, true, "wave header error: wExtSize(20) too small for nCoefs(7)"},
      {"ima_504", ext_fmt(17, 1, 256, 4, {2, 504}), 0, 17, 1, 256, 4, 504, 0, false, false, -1, true,
       "format[IMA ADPCM]: samplesPerBlock(504) incompatible with blockAlign(256)"},
      {"gsm_align", ext_fmt(49, 1, 64, 0, {2, 320}), 0, 49, 1, 64, 0, 320, 0, false, false, -1, true,
       "format[GSM 6.10]: expects blockAlign(64) = 65"},
      {"gsm_block_frames", ext_fmt(49, 1, 65, 0, {2, 321}), 0, 49, 1, 65, 0, 321, 0, false, false, -1, true,
       "format[GSM 6.10]: expects samplesPerBlock(321) = 320"},
  };
}

class WavFmtParse : public testing::TestWithParam<FmtCase> {};

TEST_P(WavFmtParse, BytesToValues)
{
  FmtCase const &c = GetParam();
  // A case's size of 0 stands for the body's real length. A larger one plays a file that ends
  // before the chunk it declared.
  vek_wav_fmt_t const f = vek_wav_parse_fmt(c.body, c.size ? c.size : c.body.size(), c.big_endian);
  EXPECT_EQ(f.fault_code, c.fault_code);
  EXPECT_STREQ(f.fault, c.fault);
  // Which side found the fault has a meaning only when there is one, so good bodies skip this
  // check.
  if (c.fault_code) {
    EXPECT_EQ(bool(f.fault_in_codec), c.fault_in_codec);
  }
  EXPECT_EQ(f.tag, c.tag);
  EXPECT_EQ(f.channels, c.channels);
  EXPECT_EQ(f.block_align, c.block_align);
  EXPECT_EQ(f.bits, c.bits);
  EXPECT_EQ(f.samples_per_block, c.samples_per_block);
  EXPECT_EQ(f.coef_count, c.coef_count);
  EXPECT_EQ(bool(f.extensible), c.extensible);
  EXPECT_EQ(bool(f.ext_missing), c.ext_missing);
  if (c.fault_code == 0) {
    EXPECT_EQ(f.rate, 8000u);
  }
  if (c.fault_code == 0 && c.coef_count) {
    // The count is in pairs while coefs_read counts single values, so 7 pairs mean 14.
    EXPECT_EQ(f.coefs_read, 2 * c.coef_count);
    for (unsigned i = 0; i < 2u * c.coef_count; ++i) EXPECT_EQ(f.coefs[i], vek_ms_adpcm_i_coefs[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, WavFmtParse, testing::ValuesIn(fmt_cases()),
                         [](auto const &info) { return std::string(info.param.name); });

// Every prefix of small valid files of each kind opens cleanly or fails
// cleanly, and reading what opens ends.
TEST(WavRead, TruncatedAtEveryOffset)
{
  TempDir dir;
  std::vector<Bytes> files;
  files.push_back(pcm16_file(2, {1, 2, 3, 4}));
  for (wyn_encoding_t e : {WYN_ENCODING_MS_ADPCM, WYN_ENCODING_IMA_ADPCM, WYN_ENCODING_GSM}) {
    ASSERT_TRUE(
        write_all(dir.path("src.wav"), e, e == WYN_ENCODING_GSM ? 0 : 4, 1, 8000, tone(40, 1), 40));
    Bytes b = read_file(dir.path("src.wav"));
    // Each prefix is a separate file and a separate open. Cutting to 140 bytes keeps their number
    // small and still covers the headers and the first data bytes.
    b.resize(std::min<size_t>(b.size(), 140));
    files.push_back(b);
  }
  MessageCapture cap;
  for (Bytes const &f : files)
    for (size_t cut = 0; cut <= f.size(); ++cut) {
      write_file(dir.path("t.wav"), Bytes(f.begin(), f.begin() + long(cut)));
      ReadResult r = read_stream(dir.path("t.wav"), nullptr, "wav");
      if (r.opened) {
        // A prefix need not open, but one that does must stop. The sources hold at most 40 frames,
        // so 400 leaves ample room and still catches a runaway read.
        EXPECT_LE(r.samples.size(), 400u);
      }
    }
}

// ------------------------------------------------------------------ peers

namespace {

// The script is wrapped in single quotes for the shell, so it must not contain any itself. That is
// why the scripts below use double quotes.
std::string py(std::string const &script) { return std::string(WYN_TEST_PYTHON) + " -c '" + script + "'"; }

} // namespace

TEST(WavPeers, PythonWaveWritesAndReads)
{
  TempDir dir;
  for (unsigned width : {1u, 2u, 3u, 4u}) {
    std::string path = dir.path("p" + std::to_string(width) + ".wav");
    // Python writes frame i of channel c as byte pattern from a counter.
    std::string script =
        "import wave\n"
        "w = wave.open(\"" + path + "\", \"wb\")\n"
        "w.setnchannels(2); w.setsampwidth(" + std::to_string(width) + "); w.setframerate(11025)\n"
        "w.writeframes(bytes((i * 37 + 11) % 256 for i in range(" + std::to_string(width) + " * 2 * 301)))\n"
        "w.close()\n";
    ASSERT_EQ(run(py(script)), 0);
    Bytes raw = read_file(path);
    ReadResult r = read_stream(path);
    ASSERT_TRUE(r.opened) << width;
    EXPECT_EQ(r.signal.sample_rate, 11025);
    ASSERT_EQ(r.samples.size(), 2u * 301u);
    for (size_t i = 0; i < r.samples.size(); ++i) {
      uint32_t v = 0;
      for (unsigned k = 0; k < width; ++k) {
        size_t j = i * width + k;
        // Rebuilds the sample from the same byte formula and aligns it to the top: with 3 bytes
        // the shifts are 8, 16 and 24, with one byte just 24.
        v |= uint32_t((j * 37 + 11) % 256) << (8 * (k + 4 - width));
      }
      // WAV stores 8-bit samples unsigned and wider ones signed, so the top bit is flipped for
      // this width alone.
      if (width == 1) v ^= 0x80000000u;
      ASSERT_EQ(uint32_t(r.samples[i]), v) << width << " at " << i;
    }
  }
  // Python reads ours.
  auto in = tone(333, 2);
  // Clears the lower halves so that writing 16 bits loses nothing, which allows the exact sum to
  // be compared below.
  for (auto &s : in) s = wyn_sample_t(uint32_t(s) & 0xFFFF0000u);
  ASSERT_TRUE(write_all(dir.path("ours.wav"), WYN_ENCODING_SIGNED_PCM, 16, 2, 22050, in, 0));
  std::string out;
  ASSERT_EQ(run(py("import wave, struct\n"
                   "w = wave.open(\"" + dir.path("ours.wav") + "\")\n"
                   "d = w.readframes(w.getnframes())\n"
                   "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), sum(struct.unpack(\"<%dh\" % (len(d) // 2), d)))\n"),
                &out),
            0);
  // One sum over both channels stands for the sample data. The shift takes each value back to 16
  // bits, and the wide type leaves room for all 666 of them.
  long long sum = 0;
  for (auto s : in) sum += s >> 16;
  EXPECT_EQ(out, "2 2 22050 333 " + std::to_string(sum) + "\n");
}

struct PeerCase {
  char const *name;
  char const *option;
  bool big;
  wyn_encoding_t encoding;
};

class WavPeerConvert : public testing::TestWithParam<PeerCase> {};

// The peer writes the encoding from 16-bit PCM; its own decoding of that
// file to 16-bit PCM must equal ours. Then it decodes ours the same way.
TEST_P(WavPeerConvert, DecodesAsThePeerDoes)
{
  if (!have("sndfile-convert")) GTEST_SKIP() << "sndfile-convert not installed";
  PeerCase const &p = GetParam();
  TempDir dir;
  // GSM in WAV allows one channel, so the source is made mono for that case, and the checks on
  // length divide by this count.
  unsigned const chans = p.encoding == WYN_ENCODING_GSM ? 1 : 2;
  auto in = tone(2345, chans);
  ASSERT_TRUE(write_all(dir.path("src.wav"), WYN_ENCODING_SIGNED_PCM, 16, chans, 8000, in, 0));
  std::string endian = p.big ? "-endian=big " : "";
  ASSERT_EQ(run("sndfile-convert " + endian + p.option + " " + dir.path("src.wav") + " " + dir.path("peer.wav") +
                " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("peer.wav") + " " + dir.path("peer16.wav") + " >/dev/null 2>&1"), 0);
  ReadResult ours = read_stream(dir.path("peer.wav")), theirs = read_stream(dir.path("peer16.wav"));
  ASSERT_TRUE(ours.opened && theirs.opened);
  EXPECT_EQ(ours.encoding.encoding, p.encoding);
  EXPECT_EQ(ours.signal.channels, chans);
  // The peer decodes compressed data to whole blocks; ours stops at the true length.
  ASSERT_GE(theirs.samples.size(), ours.samples.size());
  EXPECT_GE(ours.samples.size() / chans, 2345u);
  // Drops the padding of the peer's last block, so that the two vectors can be compared element by
  // element.
  theirs.samples.resize(ours.samples.size());
  if (p.encoding == WYN_ENCODING_FLOAT_PCM) {
    // Ours keeps the float's full precision; theirs is rounded to 16 bits.
    EXPECT_GT(snr_db(theirs.samples, ours.samples), 80);
  } else {
    EXPECT_EQ(ours.samples, theirs.samples);
  }
  // The second half writes with the library's default byte order, so it has nothing to add for the
  // RIFX case.
  if (p.big) return;

  // The peer decodes the library's file.
  ASSERT_TRUE(write_all(dir.path("mine.wav"), p.encoding, p.encoding == WYN_ENCODING_GSM ? 0 :
                        p.encoding == WYN_ENCODING_FLOAT_PCM ? 32 : p.encoding == WYN_ENCODING_ULAW || p.encoding == WYN_ENCODING_ALAW ? 8 : 4,
                        chans, 8000, in, 0));
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("mine.wav") + " " + dir.path("mine16.wav") + " >/dev/null 2>&1"), 0);
  ReadResult a = read_stream(dir.path("mine.wav")), b = read_stream(dir.path("mine16.wav"));
  ASSERT_TRUE(a.opened && b.opened);
  ASSERT_GE(b.samples.size(), a.samples.size());
  b.samples.resize(a.samples.size());
  if (p.encoding == WYN_ENCODING_FLOAT_PCM)
    EXPECT_GT(snr_db(b.samples, a.samples), 80);
  else
    EXPECT_EQ(a.samples, b.samples);
}

INSTANTIATE_TEST_SUITE_P(Peers, WavPeerConvert,
                         testing::Values(PeerCase{"rifx16", "-pcm16", true, WYN_ENCODING_SIGNED_PCM},
                                         PeerCase{"float", "-float32", false, WYN_ENCODING_FLOAT_PCM},
                                         PeerCase{"ulaw", "-ulaw", false, WYN_ENCODING_ULAW},
                                         PeerCase{"alaw", "-alaw", false, WYN_ENCODING_ALAW},
                                         PeerCase{"msadpcm", "-ms-adpcm", false, WYN_ENCODING_MS_ADPCM},
                                         PeerCase{"imaadpcm", "-ima-adpcm", false, WYN_ENCODING_IMA_ADPCM},
                                         PeerCase{"gsm", "-gsm610", false, WYN_ENCODING_GSM}),
                         [](auto const &info) { return std::string(info.param.name); });
