// The ADPCM sample-stream codec and the vox and ima formats: single codes of
// every row, clamping with its grace, the nibble packing, round trips and
// files of an independent peer.
#include "core/getters.h"
#include "handler_stream.h"

#include "codecs/adpcm_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using wyntest::have;
using wyntest::MessageCapture;
using wyntest::read_stream;
using wyntest::ReadResult;
using wyntest::run;
using wyntest::snr_db;
using wyntest::TempDir;
using wyntest::tone;
using wyntest::write_all;

namespace {

// One decoding step: the table row, the step index and last output before it, the code, then the
// output and index expected after it. The cases fill the fields by position, so their order
// matters.
struct code_case {
  char const *name;
  int row, index, last;
  unsigned code;
  int output, next_index;
};

class AdpcmDecode : public testing::TestWithParam<code_case> {};

TEST_P(AdpcmDecode, OneCode)
{
  code_case const &c = GetParam();
  vek_adpcm_codec_t codec;
  vek_adpcm_init_codec(&codec, c.row, c.last);
  // Set after the init call, so that the case's index is the one in force when the code is
  // decoded.
  codec.step_index = c.index;
  EXPECT_EQ(vek_adpcm_decode_code(c.code, &codec), c.output);
  // The output is also the base of the next prediction, so the stored copy has to agree with the
  // returned value, clamping and masking included.
  EXPECT_EQ(codec.last_output, c.output);
  EXPECT_EQ(codec.step_index, c.next_index);
  EXPECT_EQ(codec.errors, 0u);
}

// The change is step * (2 * magnitude + 1), shifted right, then masked by the row; the top bit of
// the code is the sign. That bit is 8 in rows 0 to 2, 4 in row 3 and 2 in row 4. For cr4, 1408
// loses its low 8 bits and becomes 1280. IMA here multiplies before it shifts, so code 7 at step 7
// gives 105 >> 3 = 13, where the block codec's sum of shifted parts gives 11.
INSTANTIATE_TEST_SUITE_P(
    Rows, AdpcmDecode,
    testing::Values(
        // IMA step 7: d = 7 >> 3 = 0, the output stays.
        code_case{"ima_zero", 0, 0, 100, 0, 100, 0},
        code_case{"ima_max", 0, 0, 0, 7, 13, 8},          // 7 * 15 >> 3
        code_case{"ima_neg", 0, 10, 0, 0xC, -(19 * 9 >> 3), 12},
        code_case{"ima_top", 0, 88, 0, 3, 32767 * 7 >> 3, 87},
        code_case{"ima_high_bits_ignored", 0, 0, 0, 0xF7, 13, 8},
        // OKI step 256: d = 0xFFFFFFF0 AND (256 >> 3) = 32.
        code_case{"oki_zero", 1, 0, 0, 0, 32, 0},
        code_case{"oki_masked", 1, 0, 0, 1, 96, 0},       // 256 * 3 >> 3 = 96
        code_case{"oki_last", 1, 48, 0, 8, -((24832 >> 3) & ~15), 47},
        code_case{"cr4", 2, 0, 0, 5, 1280 & ~255, 1},     // 256 * 11 >> 1 = 1408
        code_case{"cr4_neg", 2, 3, 0, 0xF, -15360, 3},    // 2048 * 15 >> 1
        code_case{"cr3", 3, 4, 0, 3, 2560 * 7 / 2 & ~255, 4},
        code_case{"cr3_sign", 3, 1, 0, 4, -256, 0},
        code_case{"cr2", 4, 5, 0, 1, 8192 * 3 / 2, 5},
        code_case{"cr2_sign", 4, 0, 0, 2, 0, 0}), // d = 128, masked away
    [](auto const &info) { return std::string(info.param.name); });

// The factor is 16, which puts 12-bit steps on the 16-bit scale: 16, 17, 19 and 21 become 256,
// 272, 304 and 336, and the last, 1552, becomes 24832.
TEST(AdpcmTable, OkiStepsAreTheScaledTwelveBitSteps)
{
  auto const &oki = vek_adpcm_setup_table[VEK_ADPCM_ROW_OKI];
  EXPECT_EQ(oki.max_step_index, 48);
  EXPECT_EQ(oki.steps[0], 256);
  EXPECT_EQ(oki.steps[1], 272);
  EXPECT_EQ(oki.steps[2], 304);
  EXPECT_EQ(oki.steps[3], 336);
  EXPECT_EQ(oki.steps[48], 24832);
  EXPECT_EQ(vek_adpcm_setup_table[VEK_ADPCM_ROW_IMA].steps[88], 32767);
}

TEST(AdpcmDecodeRange, GraceClampsSilentlyBeyondItCounts)
{
  vek_adpcm_codec_t codec;
  MessageCapture capture;
  // The message checked at the end must pass the log level, so the level is raised before anything
  // is decoded.
  wyn_get_globals()->max_log_level = 6;
  // IMA at index 88: d for code 0 is 32767 >> 3 = 4095, which is the grace.
  vek_adpcm_init_codec(&codec, VEK_ADPCM_ROW_IMA, 32767);
  // Every decoded code moves the index, so it is put back to 88 before each of the three calls.
  codec.step_index = 88;
  // 32767 + 4095 is over the top by exactly the grace, so the output is clamped without an error
  // or a message.
  EXPECT_EQ(vek_adpcm_decode_code(0, &codec), 32767);
  EXPECT_EQ(codec.errors, 0u);
  EXPECT_FALSE(capture.contains("grace="));
  codec.step_index = 88;
  // The change is 32767 * 15 >> 3 = 61438, and 32767 - 61438 = -28671 is in range, so this call
  // adds no error either.
  EXPECT_EQ(vek_adpcm_decode_code(0xF, &codec), 32767 - 61438 < -32768 ? -32768 : 32767 - 61438);
  codec.last_output = -32768;
  codec.step_index = 88;
  // From the bottom the same code reaches -32768 - 61438 = -94206. That is 61438 too low, well
  // beyond the grace of 4095, so it is clamped, counted and logged.
  EXPECT_EQ(vek_adpcm_decode_code(0xF, &codec), -32768);
  EXPECT_EQ(codec.errors, 1u);
  EXPECT_TRUE(capture.contains("code=15 step=32767 grace=4095 s=-94206"));
}

// ------------------------------------------------------------ streams

std::vector<unsigned char> bytes_of(std::string const &path) { return wyntest::read_file(path); }

TEST(AdpcmStream, VoxLengthAndRateFromTheFile)
{
  TempDir dir;
  std::vector<unsigned char> data(1000);
  // 37 is odd, so the products run through all 256 byte values and each code appears in both
  // halves of a byte.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37);
  wyntest::write_file(dir.path("a.vox"), data);
  MessageCapture capture;
  // A vox file has no header. With no signal info passed in, the rate has to come from the
  // fallback, and the warning about it is expected.
  wyn_stream_t *ft = wyn_open_read(dir.path("a.vox").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(capture.contains("sample rate not specified; trying 8kHz"));
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.channels, 1u);
  // Two codes per byte: 1000 bytes are 2000 samples.
  EXPECT_EQ(ft->signal.total_samples, 2000u);
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_OKI_ADPCM);
  EXPECT_EQ(ft->encoding.sample_bits, 4u);
  // Asks for more than the file holds, so that the short count at the end is tested too.
  std::vector<wyn_sample_t> all(3000);
  EXPECT_EQ(wyn_read(ft, all.data(), all.size()), 2000u);
  wyn_close(ft);

  // One sample per call gives the same samples.
  ft = wyn_open_read(dir.path("a.vox").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // A read of one sample stops in the middle of a byte half of the time, so the second code must
  // be kept for the next call.
  for (size_t i = 0; i < 2000; ++i) {
    wyn_sample_t s;
    ASSERT_EQ(wyn_read(ft, &s, 1), 1u) << i;
    ASSERT_EQ(s, all[i]) << i;
  }
  wyn_sample_t s;
  EXPECT_EQ(wyn_read(ft, &s, 1), 0u);
  wyn_close(ft);
}

TEST(AdpcmStream, OddCountEndsInAHalfFilledByte)
{
  TempDir dir;
  // Samples are 32 bits wide with the 16-bit value in the upper half.
  std::vector<wyn_sample_t> in = {20000 << 16, -(20000 << 16), 20000 << 16};
  ASSERT_TRUE(write_all(dir.path("a.ima"), WYN_ENCODING_IMA_ADPCM, 4, 1, 8000, in, 0, "ima"));
  auto const b = bytes_of(dir.path("a.ima"));
  // Three codes need two bytes. The first code goes into the high nibble, so the third is in the
  // high half of the second byte and the unused low half is 0.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0] >> 4, 7);  // a large rise from 0 at the smallest step
  EXPECT_EQ(b[1] & 15, 0);
  EXPECT_EQ(b[1] >> 4, 7);  // still rising towards 20000
}

// A mono 8 kHz writer; the type follows the name when none is given.
wyn_stream_t *open_writer(std::string const &path, wyn_encoding_t encoding,
                          char const *type = nullptr)
{
  wyn_signal_info_t sig{};
  sig.sample_rate = 8000;
  sig.channels = 1;
  wyn_encoding_info_t enc{};
  // The encoding is set after this call, so that the init cannot replace it.
  wyn_init_encodinginfo(&enc);
  enc.encoding = encoding;
  return wyn_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
}

TEST(AdpcmStream, ClipAtTheTopIsCounted)
{
  TempDir dir;
  wyn_stream_t *ft = open_writer(dir.path("c.vox"), WYN_ENCODING_OKI_ADPCM);
  ASSERT_NE(ft, nullptr);
  // Samples are rounded to 16 bits. 0x7FFF7FFF still rounds down to 32767, while 0x7FFF8000 and
  // the maximum would round up to 32768 and are clipped: two clips.
  wyn_sample_t const in[] = {0x7FFF7FFF, 0x7FFF8000, WYN_SAMPLE_MAX, 0};
  EXPECT_EQ(wyn_write(ft, in, 4), 4u);
  // Read before the close, while the stream is still open.
  EXPECT_EQ(ft->clip_count, 2u);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(bytes_of(dir.path("c.vox")).size(), 2u);
}

struct trip_case {
  char const *type;
  wyn_encoding_t encoding;
  // The lowest SNR in dB, of the decoded tone against the original, that passes.
  double min_snr;
};

class AdpcmRoundTrip : public testing::TestWithParam<trip_case> {};

TEST_P(AdpcmRoundTrip, ToneComesBack)
{
  TempDir dir;
  std::string const path = dir.path(std::string("t.") + GetParam().type);
  auto in = tone(4001, 1);
  // A small buffer makes the writer flush many times.
  size_t const saved = wyn_get_globals()->buffer_size;
  wyn_get_globals()->buffer_size = 7;
  ASSERT_TRUE(write_all(path, GetParam().encoding, 4, 1, 8000, in, 0, GetParam().type));
  wyn_get_globals()->buffer_size = saved;
  // 4001 codes fill 2000 bytes and half of one more.
  EXPECT_EQ(bytes_of(path).size(), 2001u);
  wyn_signal_info_t want{};
  want.sample_rate = 8000;
  ReadResult r = read_stream(path, &want);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.encoding.encoding, GetParam().encoding);
  // The file cannot tell that its last nibble is padding, so the reader returns 4002 samples. The
  // extra one is cut off before the comparison.
  ASSERT_EQ(r.samples.size(), 4002u);
  r.samples.resize(in.size());
  EXPECT_GT(snr_db(in, r.samples), GetParam().min_snr);
}

INSTANTIATE_TEST_SUITE_P(Types, AdpcmRoundTrip,
                         testing::Values(trip_case{"vox", WYN_ENCODING_OKI_ADPCM, 15},
                                         trip_case{"ima", WYN_ENCODING_IMA_ADPCM, 15}),
                         [](auto const &info) { return std::string(info.param.type); });

struct seek_case {
  char const *type;
  wyn_encoding_t encoding;
  // The sample to seek to in a file of 2000, with 301 already read.
  uint64_t target;
};

class AdpcmSeek : public testing::TestWithParam<seek_case> {};

// The codec adapts across the whole stream, so the samples after a seek
// must be those of a straight decode, whatever was read before the seek.
TEST_P(AdpcmSeek, GivesTheSamplesOfAStraightDecode)
{
  seek_case const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path(std::string("s.") + c.type);
  // An even count leaves no padding nibble, so the file decodes to exactly 2000 samples.
  ASSERT_TRUE(write_all(path, c.encoding, 4, 1, 8000, tone(2000, 1, 8000, 0.7), 0, c.type));
  wyn_signal_info_t want{};
  want.sample_rate = 8000;
  // The reference: the whole file decoded once from its start, on a separate stream.
  ReadResult const straight = read_stream(path, &want);
  ASSERT_EQ(straight.samples.size(), 2000u);

  wyn_stream_t *ft = wyn_open_read(path.c_str(), &want, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // An odd count leaves the second code of a byte pending.
  std::vector<wyn_sample_t> got(301);
  ASSERT_EQ(wyn_read(ft, got.data(), got.size()), got.size());
  // A seek that moved only the file position would keep the predictor and step index of the old
  // place, and the pending code too. The comparison below would show any of these.
  ASSERT_EQ(wyn_seek(ft, c.target, SEEK_SET), 0) << ft->error_text;
  // Near the end fewer than 100 samples are left: target 1999 reads 1 and 1998 reads 2.
  size_t const n = size_t(std::min<uint64_t>(100, 2000 - c.target));
  got.assign(n, 0);
  ASSERT_EQ(wyn_read(ft, got.data(), n), n);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), straight.samples.begin() + long(c.target)));
  wyn_close(ft);
}

// The targets lie before, at and after position 301, on odd and even samples. An odd one starts at
// the second code of a byte; 301 is where the stream already stands, and 302 is one sample ahead.
INSTANTIATE_TEST_SUITE_P(
    Targets, AdpcmSeek,
    testing::Values(seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 0},
                    seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 1},
                    seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 200},
                    seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 301},
                    seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 1500},
                    seek_case{"vox", WYN_ENCODING_OKI_ADPCM, 1999},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 0},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 3},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 302},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 777},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 1024},
                    seek_case{"ima", WYN_ENCODING_IMA_ADPCM, 1998}),
    [](auto const &info) {
      // Joins type and target with an underscore, because test names may hold only letters, digits
      // and underscores and must be unique, as in vox_200.
      return std::string(info.param.type) + "_" + std::to_string(info.param.target);
    });

TEST(AdpcmStream, SeekPastTheEndFails)
{
  TempDir dir;
  wyntest::write_file(dir.path("e.ima"), std::vector<unsigned char>(50, 0x17));
  wyn_signal_info_t want{};
  want.sample_rate = 8000;
  wyn_stream_t *ft = wyn_open_read(dir.path("e.ima").c_str(), &want, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // 50 bytes are 100 samples. Position 100 is the end itself: seeking there succeeds and the next
  // read returns nothing. 101 is the first position that is refused.
  EXPECT_EQ(wyn_seek(ft, 100, SEEK_SET), 0);
  wyn_sample_t s;
  EXPECT_EQ(wyn_read(ft, &s, 1), 0u);
  EXPECT_NE(wyn_seek(ft, 101, SEEK_SET), 0);
  EXPECT_STREQ(ft->error_text, "offset past EOF");
  wyn_close(ft);
}

// A flush empties the buffer: a second one, and the one of the stop, add
// nothing.
TEST(AdpcmStream, SecondFlushWritesNothing)
{
  TempDir dir;
  std::vector<wyn_sample_t> const in = {20000 << 16, -(20000 << 16), 20000 << 16};
  ASSERT_TRUE(write_all(dir.path("once.ima"), WYN_ENCODING_IMA_ADPCM, 4, 1, 8000, in, 0, "ima"));
  wyn_stream_t *ft = open_writer(dir.path("twice.ima"), WYN_ENCODING_IMA_ADPCM, "ima");
  ASSERT_NE(ft, nullptr);
  // The test calls the flush directly, so it needs the codec state that the format keeps in
  // private_data.
  auto *state = static_cast<vek_adpcm_stream_t *>(ft->private_data);
  ASSERT_EQ(wyn_write(ft, in.data(), in.size()), in.size());
  // Three samples make one whole byte and a single code left over. Comparing with the file written
  // without extra flushes shows that no byte is repeated or lost and that the last code keeps its
  // half of the byte.
  EXPECT_EQ(vek_adpcm_flush(ft, state), 0);
  EXPECT_EQ(vek_adpcm_flush(ft, state), 0);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(bytes_of(dir.path("twice.ima")), bytes_of(dir.path("once.ima")));
}

TEST(AdpcmStream, StateErrorsAreReportedAtTheStop)
{
  TempDir dir;
  // Repeated largest rises run far past the top of the range.
  wyntest::write_file(dir.path("e.ima"), std::vector<unsigned char>(64, 0x77));
  MessageCapture capture;
  wyn_signal_info_t want{};
  want.sample_rate = 8000;
  ReadResult r = read_stream(dir.path("e.ima"), &want);
  ASSERT_TRUE(r.opened);
  // Despite the errors decoding goes on, with the output held at the 16-bit maximum.
  EXPECT_EQ(r.samples.back(), wyn_sample_t(32767 << 16));
  // The report starts with the file's path, so it can be matched to its file; the exact count is
  // not checked.
  EXPECT_TRUE(capture.contains(dir.path("e.ima") + ": ADPCM state errors: "));
}

// The peer writes headerless OKI ADPCM and decodes it; our decoding of its
// file must match its own, and it must decode ours to what we decode.
TEST(AdpcmPeers, VoxWithSndfile)
{
  if (!have("sndfile-convert")) GTEST_SKIP() << "sndfile-convert not installed";
  TempDir dir;
  // 3000 is even, so there is no padding nibble and both decoders can return the same number of
  // samples.
  auto in = tone(3000, 1, 8000, 0.4);
  // The peer gets its input as a 16-bit WAV file, written here from the same tone.
  ASSERT_TRUE(write_all(dir.path("src.wav"), WYN_ENCODING_SIGNED_PCM, 16, 1, 8000, in, 0));
  ASSERT_EQ(run("sndfile-convert " + dir.path("src.wav") + " " + dir.path("peer.vox") +
                " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("peer.vox") + " " + dir.path("peer.wav") +
                " >/dev/null 2>&1"),
            0);
  // The headerless vox file needs its rate from outside; the WAV file read next to it has its own.
  wyn_signal_info_t want{};
  want.sample_rate = 8000;
  ReadResult ours = read_stream(dir.path("peer.vox"), &want),
             theirs = read_stream(dir.path("peer.wav"));
  ASSERT_TRUE(ours.opened && theirs.opened);
  ASSERT_EQ(ours.samples.size(), theirs.samples.size());
  // Both decoders work on the same codes, so the samples must be equal, not merely close. The SNR
  // check then makes sure that they agree on the tone and not on the same wrong output.
  EXPECT_EQ(ours.samples, theirs.samples);
  EXPECT_GT(snr_db(in, ours.samples), 15);

  // The other direction: our encoder writes the file, and the two decoders must agree on it. Its
  // bytes are not compared with the peer's, since encoders may choose different codes.
  ASSERT_TRUE(write_all(dir.path("mine.vox"), WYN_ENCODING_OKI_ADPCM, 4, 1, 8000, in, 0, "vox"));
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("mine.vox") + " " + dir.path("mine.wav") +
                " >/dev/null 2>&1"),
            0);
  ReadResult a = read_stream(dir.path("mine.vox"), &want), b = read_stream(dir.path("mine.wav"));
  ASSERT_TRUE(a.opened && b.opened);
  EXPECT_EQ(a.samples, b.samples);
}

} // namespace
