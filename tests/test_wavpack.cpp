// The wv format over the WavPack library: round trips of every written
// width, the 24-bit edge, the first block patched with the true length,
// channel masks, rejected files, seeking and files of the peer's tools.
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <wavpack/wavpack.h>

#include <cstring>

using wyntest::HandlerStream;
using wyntest::have;
using wyntest::MessageCapture;
using wyntest::read_stream;
using wyntest::ReadResult;
using wyntest::run;
using wyntest::TempDir;
using wyntest::tone;
using wyntest::write_all;

namespace {

// A tone quantised to the width, so that a lossless trip returns it exactly.
std::vector<wyn_sample_t> quantised(unsigned chans, size_t frames, unsigned bits)
{
  auto v = tone(frames, chans);
  uint32_t const keep = bits >= 32 ? ~0u : ~0u << (32 - bits);
  for (auto &s : v) s = wyn_sample_t(uint32_t(s) & keep);
  return v;
}

struct trip_case {
  char const *name;
  wyn_encoding_t encoding;
  unsigned bits, channels;
};

class WavpackRoundTrip : public testing::TestWithParam<trip_case> {};

TEST_P(WavpackRoundTrip, Lossless)
{
  trip_case const &t = GetParam();
  TempDir dir;
  // Float data holds 24 bits of mantissa.
  auto in = quantised(t.channels, 3001, t.encoding == WYN_ENCODING_WAVPACK_FLOAT ? 24 : t.bits);
  ASSERT_TRUE(write_all(dir.path("t.wv"), t.encoding, t.bits, t.channels, 44100, in, in.size(), "wv"));
  ReadResult r = read_stream(dir.path("t.wv"));
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.encoding.encoding, t.encoding);
  EXPECT_EQ(r.encoding.sample_bits, t.bits);
  EXPECT_EQ(r.signal.channels, t.channels);
  EXPECT_EQ(r.signal.sample_rate, 44100);
  EXPECT_EQ(r.signal.total_samples, in.size());
  EXPECT_EQ(r.samples, in);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, WavpackRoundTrip,
    testing::Values(trip_case{"i8_mono", WYN_ENCODING_WAVPACK, 8, 1},
                    trip_case{"i16_stereo", WYN_ENCODING_WAVPACK, 16, 2},
                    trip_case{"i24_stereo", WYN_ENCODING_WAVPACK, 24, 2},
                    trip_case{"i32_mono", WYN_ENCODING_WAVPACK, 32, 1},
                    trip_case{"i16_six", WYN_ENCODING_WAVPACK, 16, 6},
                    trip_case{"f32_stereo", WYN_ENCODING_WAVPACK_FLOAT, 32, 2}),
    [](auto const &info) { return std::string(info.param.name); });

TEST(Wavpack, TwentyFourBitEdges)
{
  TempDir dir;
  std::string const path = dir.path("e.wv");
  {
    HandlerStream w(vek_wv_format_fn(), path, 'w');
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_WAVPACK, 24, 3), 0);
    EXPECT_EQ(w.write({0x7FFFFF * 256 + 127, 0x7FFFFF * 256 + 128, -0x7FFFFFFF - 1}), 3u);
    EXPECT_EQ(w->clip_count, 1u);
    ASSERT_EQ(w.finish_write(), 0);
  }
  HandlerStream r(vek_wv_format_fn(), path, 'r');
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r.read_rest(),
            (std::vector<wyn_sample_t>{0x7FFFFF * 256, 0x7FFFFF * 256, -0x7FFFFFFF - 1}));
  r->handler.stop_read(r.get());
}

TEST(Wavpack, FloatBeyondFullScaleClips)
{
  TempDir dir;
  std::string const path = dir.path("f.wv");
  // Floats of the peer's own making, beyond +-1.0.
  WavpackConfig config{};
  config.bits_per_sample = 32;
  config.bytes_per_sample = 4;
  config.float_norm_exp = 127;
  config.num_channels = 1;
  config.channel_mask = 4;
  config.sample_rate = 8000;
  FILE *f = std::fopen(path.c_str(), "wb");
  auto out = [](void *id, void *data, int32_t n) {
    return int(std::fwrite(data, 1, size_t(n), static_cast<FILE *>(id)) == size_t(n));
  };
  WavpackContext *wpc = WavpackOpenFileOutput(out, f, nullptr);
  ASSERT_TRUE(WavpackSetConfiguration(wpc, &config, 4));
  WavpackPackInit(wpc);
  float const values[] = {1.5f, 1.0f, -1.0f, -2.0f};
  int32_t raw[4];
  std::memcpy(raw, values, sizeof raw);
  ASSERT_TRUE(WavpackPackSamples(wpc, raw, 4));
  WavpackFlushSamples(wpc);
  WavpackCloseFile(wpc);
  std::fclose(f);

  HandlerStream r(vek_wv_format_fn(), path, 'r');
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r->encoding.encoding, WYN_ENCODING_WAVPACK_FLOAT);
  EXPECT_EQ(r.read_rest(), (std::vector<wyn_sample_t>{WYN_SAMPLE_MAX, WYN_SAMPLE_MAX,
                                                      WYN_SAMPLE_MIN, WYN_SAMPLE_MIN}));
  // 1.0 is the top without being a clip; 1.5 and -2.0 are clips.
  EXPECT_EQ(r->clip_count, 2u);
  r->handler.stop_read(r.get());
}

uint32_t header_total(std::string const &path)
{
  auto const b = wyntest::read_file(path);
  return b.size() < 16 ? 0 : uint32_t(b[12]) | uint32_t(b[13]) << 8 | uint32_t(b[14]) << 16 | uint32_t(b[15]) << 24;
}

class WavpackUnknownLength : public testing::TestWithParam<bool> {};

// A length unknown at the start is patched into the first block at the
// close of a seekable file, and only there.
TEST_P(WavpackUnknownLength, PatchedOnlyWhenSeekable)
{
  bool const seekable = GetParam();
  TempDir dir;
  std::string const path = dir.path("u.wv");
  auto in = quantised(2, 5000, 16);
  {
    HandlerStream w(vek_wv_format_fn(), path, 'w', seekable);
    ASSERT_EQ(w.start_write(22050, 2, WYN_ENCODING_WAVPACK, 16, 0), 0);
    EXPECT_EQ(w.write(in), in.size());
    ASSERT_EQ(w.finish_write(), 0);
  }
  EXPECT_EQ(header_total(path), seekable ? 5000u : 0xFFFFFFFFu);
  // Read as a pipe, the library cannot look for the last block: the count
  // is the first block's, or unknown.
  HandlerStream r(vek_wv_format_fn(), path, 'r', false);
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r->signal.total_samples, seekable ? 10000u : WYN_LENGTH_UNKNOWN);
  EXPECT_EQ(r.read_rest(), in);
  r->handler.stop_read(r.get());
}

INSTANTIATE_TEST_SUITE_P(Outputs, WavpackUnknownLength, testing::Bool());

struct mask_case {
  unsigned channels;
  int mask;
};

class WavpackMask : public testing::TestWithParam<mask_case> {};

TEST_P(WavpackMask, ByChannelCount)
{
  TempDir dir;
  std::string const path = dir.path("m.wv");
  auto in = quantised(GetParam().channels, 100, 16);
  ASSERT_TRUE(write_all(path, WYN_ENCODING_WAVPACK, 16, GetParam().channels, 8000, in, in.size(), "wv"));
  char error[80];
  WavpackContext *wpc = WavpackOpenFileInput(path.c_str(), error, 0, 0);
  ASSERT_NE(wpc, nullptr) << error;
  EXPECT_EQ(WavpackGetChannelMask(wpc), GetParam().mask);
  WavpackCloseFile(wpc);
}

INSTANTIATE_TEST_SUITE_P(Channels, WavpackMask,
                         testing::Values(mask_case{1, 4}, mask_case{2, 3}, mask_case{3, 7},
                                         mask_case{6, 0x3F}));

TEST(Wavpack, RejectedFileFailsWithTheLibrarysText)
{
  TempDir dir;
  std::string const path = dir.path("bad.wv");
  wyntest::Bytes b;
  b.text("wvpk").le32(0x7FFFFFF0).zeros(24).text("garbage that is no block");
  wyntest::write_file(path, b.v);
  HandlerStream r(vek_wv_format_fn(), path, 'r');
  EXPECT_EQ(r.start_read(), WYN_FAILURE);
  EXPECT_EQ(r->error_code, WYN_ERROR_INVALID_HEADER);
  EXPECT_GT(std::strlen(r->error_text), 0u);
}

// Writes 16-bit samples to path and opens the file again for reading.
wyn_stream_t *write_and_open(std::string const &path, std::vector<wyn_sample_t> const &in, unsigned chans)
{
  if (!write_all(path, WYN_ENCODING_WAVPACK, 16, chans, 8000, in, in.size(), "wv")) return nullptr;
  return wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
}

TEST(Wavpack, SeekToAFrame)
{
  TempDir dir;
  auto in = quantised(2, 30000, 16);
  wyn_stream_t *ft = write_and_open(dir.path("s.wv"), in, 2);
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(wyn_seek(ft, 2 * 21234, SEEK_SET), 0);
  std::vector<wyn_sample_t> got(200);
  ASSERT_EQ(wyn_read(ft, got.data(), got.size()), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), in.begin() + 2 * 21234));
  wyn_close(ft);
}

// Reads of fewer samples than a frame gave 0, which looks like the end.
TEST(Wavpack, ReadsSmallerThanAFrameGetEverySample)
{
  TempDir dir;
  auto in = quantised(3, 500, 16);
  wyn_stream_t *ft = write_and_open(dir.path("p.wv"), in, 3);
  ASSERT_NE(ft, nullptr);
  wyn_sample_t buf[7];
  // A seek drops the rest of a split frame: what follows is the straight decode.
  ASSERT_EQ(wyn_seek(ft, 3 * 100, SEEK_SET), 0);
  ASSERT_EQ(wyn_read(ft, buf, 1), 1u);
  EXPECT_EQ(buf[0], in[3 * 100]);
  ASSERT_EQ(wyn_seek(ft, 3 * 200, SEEK_SET), 0);
  ASSERT_EQ(wyn_read(ft, buf, 7), 6u);
  EXPECT_TRUE(std::equal(buf, buf + 6, in.begin() + 3 * 200));
  wyn_close(ft);

  ft = wyn_open_read(dir.path("p.wv").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> got;
  size_t const steps[] = {1, 2, 7, 1, 5};
  for (size_t k = 0, n; (n = wyn_read(ft, buf, steps[k % 5])) > 0; ++k) got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got, in);
  wyn_close(ft);
}

// The first block patched at the close: a failed write of it fails the close.
TEST(Wavpack, FailedPatchOfTheFirstBlockFailsTheClose)
{
  TempDir dir;
  wyntest::FailingFile disk;
  HandlerStream w(vek_wv_format_fn(), dir.path("x.wv"), 'w');
  w.use_file(disk.open());
  ASSERT_EQ(w.start_write(8000, 2, WYN_ENCODING_WAVPACK, 16, 0), 0);
  // Long enough that the first block is out before the close.
  auto in = quantised(2, 40000, 16);
  ASSERT_EQ(w.write(in), in.size());
  ASSERT_GT(disk.data.size(), 0u);
  disk.protect_below = 1;
  EXPECT_EQ(w.finish_write(), WYN_FAILURE);
  EXPECT_STREQ(w->error_text, "can't rewrite the first block with the sample count");
}

TEST(Wavpack, RateGivenByTheCallerWins)
{
  TempDir dir;
  auto in = quantised(1, 100, 16);
  ASSERT_TRUE(write_all(dir.path("r.wv"), WYN_ENCODING_WAVPACK, 16, 1, 8000, in, in.size(), "wv"));
  MessageCapture capture;
  wyn_signal_info_t want{};
  want.sample_rate = 11025;
  ReadResult r = read_stream(dir.path("r.wv"), &want);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.sample_rate, 11025);
  EXPECT_TRUE(capture.contains("overriding sample rate"));
}

// The peer's tools: its compressor's file read by us, ours unpacked by it.
TEST(WavpackPeers, BothWaysWithTheCommandLineTools)
{
  if (!have("wavpack") || !have("wvunpack")) GTEST_SKIP() << "wavpack tools not installed";
  TempDir dir;
  auto in = quantised(2, 4000, 24);
  ASSERT_TRUE(write_all(dir.path("src.wav"), WYN_ENCODING_SIGNED_PCM, 24, 2, 48000, in, 0));
  ASSERT_EQ(run("wavpack -q -y " + dir.path("src.wav") + " -o " + dir.path("peer.wv") + " >/dev/null 2>&1"), 0);
  ReadResult theirs = read_stream(dir.path("peer.wv"));
  ASSERT_TRUE(theirs.opened);
  EXPECT_EQ(theirs.signal.sample_rate, 48000);
  EXPECT_EQ(theirs.encoding.sample_bits, 24u);
  EXPECT_EQ(theirs.samples, in);

  ASSERT_TRUE(write_all(dir.path("mine.wv"), WYN_ENCODING_WAVPACK, 24, 2, 48000, in, 0, "wv"));
  ASSERT_EQ(run("wvunpack -q -y " + dir.path("mine.wv") + " -o " + dir.path("mine.wav") + " >/dev/null 2>&1"), 0);
  ReadResult back = read_stream(dir.path("mine.wav"));
  ASSERT_TRUE(back.opened);
  EXPECT_EQ(back.signal.channels, 2u);
  EXPECT_EQ(back.samples, in);
}

} // namespace
