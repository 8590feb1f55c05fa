// The gsm format: multi-channel framing over libgsm, padding of the last
// block, short files, clipping, the fixed rate and files of a peer.
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <gsm.h>

#include <cerrno>

using wyntest::HandlerStream;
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

// libgsm's own coding of 160-sample frames of one channel, for comparison.
std::vector<unsigned char> reference_frames(std::vector<int16_t> samples)
{
  // Rounds up to whole frames and fills with zeros: 100 samples become 160 and 400 become 480. An
  // empty input stays empty and gives no frames.
  samples.resize((samples.size() + 159) / 160 * 160, 0);
  // One coder serves all frames because the codec carries state from each frame to the next.
  // Callers pass one channel at a time, so each channel gets a coder of its own.
  gsm g = gsm_create();
  std::vector<unsigned char> out;
  for (size_t i = 0; i < samples.size(); i += 160) {
    gsm_byte frame[33];
    gsm_encode(g, samples.data() + i, frame);
    out.insert(out.end(), frame, frame + 33);
  }
  gsm_destroy(g);
  return out;
}

std::vector<int16_t> channel16(std::vector<wyn_sample_t> const &v, unsigned chans, unsigned c)
{
  std::vector<int16_t> out;
  // Adds half a step and drops the low 16 bits, which rounds to the nearest 16-bit value. Samples
  // have to stay below 0x7FFF8000, where the addition would overflow.
  for (size_t i = c; i < v.size(); i += chans) out.push_back(int16_t((v[i] + 0x8000) >> 16));
  return out;
}

TEST(Gsm, SeventeenChannelsAreRefused)
{
  TempDir dir;
  HandlerStream w(vek_gsm_format_fn(), dir.path("a.gsm"), 'w');
  // One more than the limit; the round trip below covers 16, the largest count accepted.
  EXPECT_EQ(w.start_write(8000, 17, WYN_ENCODING_GSM, 0), WYN_FAILURE);
  EXPECT_EQ(w->error_code, WYN_ERROR_UNSUPPORTED_FORMAT);
  EXPECT_STREQ(w->error_text, "gsm: channels(17) must be in 1-16");
}

TEST(Gsm, ShortWriteIsOneFramePaddedWithSilence)
{
  TempDir dir;
  auto in = tone(100, 1);
  {
    HandlerStream w(vek_gsm_format_fn(), dir.path("a.gsm"), 'w');
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_GSM, 0), 0);
    EXPECT_EQ(w.write(in), 100u);
    // The 100 samples do not fill a frame of 160, so it can only be completed here, with 60 zeros.
    // The scope then ends the writer before the file is read.
    EXPECT_EQ(w.finish_write(), 0);
  }
  EXPECT_EQ(wyntest::read_file(dir.path("a.gsm")), reference_frames(channel16(in, 1, 0)));
}

TEST(Gsm, ChannelsAreFramedOneAfterAnother)
{
  TempDir dir;
  unsigned const chans = 3;
  auto in = tone(400, chans);
  ASSERT_TRUE(write_all(dir.path("m.gsm"), WYN_ENCODING_GSM, 0, chans, 8000, in, 0, "gsm"));
  auto const file = wyntest::read_file(dir.path("m.gsm"));
  // 400 samples for each channel make 2.5 frames, rounded up to 3 blocks. A block holds one
  // 33-byte frame for each channel: 3 * 3 * 33 = 297 bytes.
  ASSERT_EQ(file.size(), 3u * chans * 33);
  for (unsigned c = 0; c < chans; ++c) {
    auto const ref = reference_frames(channel16(in, chans, c));
    // In the file the frames of a block follow each other by channel, but the reference holds one
    // channel only. Block 1 of channel 2 is thus frame 1 * 3 + 2 = 5 of the file, at byte 165.
    for (size_t block = 0; block < 3; ++block)
      EXPECT_TRUE(std::equal(ref.begin() + long(block * 33), ref.begin() + long(block * 33 + 33),
                             file.begin() + long((block * chans + c) * 33)))
          << "channel " << c << " block " << block;
  }
}

// samples counts all channels together. 66 bytes in two channels are one block of two frames, so
// 320. With 70 bytes the 4 left over are ignored, and 32 bytes are too short for even one frame.
struct length_case {
  size_t bytes;
  unsigned channels;
  size_t samples;
};

class GsmLength : public testing::TestWithParam<length_case> {};

TEST_P(GsmLength, WholeBlocksOnly)
{
  TempDir dir;
  std::vector<unsigned char> data(GetParam().bytes);
  // Every frame starts with the 0xD signature nibble.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i % 33 ? i * 11 : 0xD0 | (i & 15));
  wyntest::write_file(dir.path("x.gsm"), data);
  HandlerStream r(vek_gsm_format_fn(), dir.path("x.gsm"), 'r');
  // Has to be set before the start: the file is bare frames and does not say how many channels
  // they belong to.
  r->signal.channels = GetParam().channels;
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r->signal.sample_rate, 8000);
  EXPECT_EQ(r.read_rest().size(), GetParam().samples);
  EXPECT_EQ(r->handler.stop_read(r.get()), 0);
}

TEST(Gsm, FrameWithoutTheSignatureFailsTheRead)
{
  TempDir dir;
  // Room for two frames. The first gets a valid start and decodes to 160 samples; the second
  // starts with 0 and is refused.
  std::vector<unsigned char> data(66, 0);
  data[0] = 0xD3;
  wyntest::write_file(dir.path("bad.gsm"), data);
  HandlerStream r(vek_gsm_format_fn(), dir.path("bad.gsm"), 'r');
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r.read_rest().size(), 160u);
  EXPECT_STREQ(r->error_text, "error during GSM decode");
  // The decode error is kept in the stream's error text; stopping the reader still succeeds.
  EXPECT_EQ(r->handler.stop_read(r.get()), 0);
}

// With two channels the four frames form two blocks. If frame 3 is bad, the first block still
// gives 2 * 160 = 320 samples; if frame 1 is bad, the first block is incomplete and nothing is
// delivered, not even frame 0.
struct corrupt_case {
  unsigned channels;
  size_t bad_frame; // index of the refused frame among all the file's frames
  size_t samples;   // delivered before it: the whole blocks ahead of it
};

class GsmCorrupt : public testing::TestWithParam<corrupt_case> {};

// A refused frame is an error of the library's own, whatever errno holds,
// so that a reader does not take it for the end of the data; the samples
// before its block stay delivered and reading ends there.
TEST_P(GsmCorrupt, FrameEndsTheReadWithALibraryError)
{
  corrupt_case const &c = GetParam();
  TempDir dir;
  // Coded as one channel even for the two-channel cases, which simply take the frames in pairs.
  // Only the number of samples is checked, so their sound does not matter.
  std::vector<unsigned char> data = reference_frames(channel16(tone(4 * 160, 1), 1, 0));
  ASSERT_EQ(data.size(), 4u * 33);
  data[c.bad_frame * 33] = 0x00; // no 0xD signature nibble
  wyntest::write_file(dir.path("bad.gsm"), data);
  wyn_signal_info_t want{};
  want.channels = c.channels;
  wyn_stream_t *ft = wyn_open_read(dir.path("bad.gsm").c_str(), &want, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  errno = 0;
  std::vector<wyn_sample_t> got;
  // 7 does not divide 160, so reads do not line up with the frames, and the last samples of a good
  // block have to come out as a short read before the error ends the loop.
  wyn_sample_t buf[7];
  for (size_t n; (n = wyn_read(ft, buf, 7)) != 0;) got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got.size(), c.samples);
  EXPECT_EQ(ft->error_code, WYN_ERROR_INVALID_HEADER);
  EXPECT_STREQ(ft->error_text, "error during GSM decode");
  // The error has to last: another read must not skip the bad frame and go on with the next.
  EXPECT_EQ(wyn_read(ft, buf, 7), 0u);
  wyn_close(ft);
}

INSTANTIATE_TEST_SUITE_P(Files, GsmCorrupt,
                         testing::Values(corrupt_case{1, 0, 0}, corrupt_case{1, 2, 320},
                                         corrupt_case{2, 3, 320}, corrupt_case{2, 1, 0}),
                         [](auto const &info) {
                           return "channels" + std::to_string(info.param.channels) + "_frame" +
                                  std::to_string(info.param.bad_frame);
                         });

INSTANTIATE_TEST_SUITE_P(Files, GsmLength,
                         testing::Values(length_case{66, 2, 320}, length_case{70, 2, 320},
                                         length_case{32, 1, 0}, length_case{99, 1, 480},
                                         length_case{0, 1, 0}));

TEST(Gsm, TopSampleClipsOnce)
{
  TempDir dir;
  HandlerStream w(vek_gsm_format_fn(), dir.path("c.gsm"), 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_GSM, 0), 0);
  // Rounding adds 0x8000. 0x7FFF7FFF then reaches 0x7FFFFFFF and still fits, while 0x7FFF8000
  // would reach 0x80000000 and is clipped. The lowest sample fits without clipping.
  EXPECT_EQ(w.write({0x7FFF7FFF, 0x7FFF8000, -0x7FFFFFFF - 1}), 3u);
  EXPECT_EQ(w->clip_count, 1u);
  EXPECT_EQ(w.finish_write(), 0);
}

TEST(Gsm, OtherRatesAreNegotiatedTo8000)
{
  TempDir dir;
  wyn_signal_info_t sig{};
  sig.sample_rate = 44100;
  sig.channels = 2;
  // Only the path and the signal are given, so the format has to follow from the file name. The
  // rate of 44100 is replaced and does not make the open fail.
  wyn_stream_t *ft = wyn_open_write(dir.path("r.gsm").c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_GSM);
  wyn_close(ft);
}

class GsmRoundTrip : public testing::TestWithParam<unsigned> {};

TEST_P(GsmRoundTrip, ToneComesBack)
{
  TempDir dir;
  unsigned const chans = GetParam();
  // 1600 samples are exactly 10 frames for each channel, so no padding is added and the sizes can
  // be compared directly.
  auto in = tone(1600, chans);
  ASSERT_TRUE(write_all(dir.path("t.gsm"), WYN_ENCODING_GSM, 0, chans, 8000, in, 0, "gsm"));
  wyn_signal_info_t want{};
  want.channels = chans;
  ReadResult r = read_stream(dir.path("t.gsm"), &want);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.encoding.encoding, WYN_ENCODING_GSM);
  ASSERT_EQ(r.samples.size(), in.size());
  // The codec delays and shapes the signal; compare levels per channel.
  for (unsigned c = 0; c < chans; ++c) {
    double e_in = 0, e_out = 0;
    // Starts 800 samples into each channel, so that the codec's start does not count. The energies
    // may differ by 30 percent, since the coding is lossy.
    for (size_t i = 800 * chans + c; i < in.size(); i += chans) {
      e_in += double(in[i]) * in[i];
      e_out += double(r.samples[i]) * r.samples[i];
    }
    EXPECT_NEAR(e_out / e_in, 1.0, 0.3) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, GsmRoundTrip, testing::Values(1u, 2u, 16u));

// The peer writes a GSM 06.10 stream; we decode it as it does, and it
// decodes ours as we do.
TEST(GsmPeers, RawGsmWithSndfile)
{
  if (!have("sndfile-convert")) GTEST_SKIP() << "sndfile-convert not installed";
  TempDir dir;
  auto in = tone(2000, 1);
  ASSERT_TRUE(write_all(dir.path("src.wav"), WYN_ENCODING_SIGNED_PCM, 16, 1, 8000, in, 0));
  ASSERT_EQ(run("sndfile-convert " + dir.path("src.wav") + " " + dir.path("peer.gsm") + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("peer.gsm") + " " + dir.path("peer.wav") + " >/dev/null 2>&1"), 0);
  ReadResult ours = read_stream(dir.path("peer.gsm")), theirs = read_stream(dir.path("peer.wav"));
  ASSERT_TRUE(ours.opened && theirs.opened);
  // 2000 samples fill 12.5 frames and the file does not record where the sound ended, so our
  // reader may return the padding as well. Only the part both have is compared.
  ASSERT_GE(ours.samples.size(), theirs.samples.size());
  ours.samples.resize(theirs.samples.size());
  // Exact equality is fair here because GSM 06.10 defines its decoder bit for bit.
  EXPECT_EQ(ours.samples, theirs.samples);

  // The other direction: the frames are now ours, and both decoders have to agree on them.
  ASSERT_TRUE(write_all(dir.path("mine.gsm"), WYN_ENCODING_GSM, 0, 1, 8000, in, 0, "gsm"));
  ASSERT_EQ(run("sndfile-convert -pcm16 " + dir.path("mine.gsm") + " " + dir.path("mine.wav") + " >/dev/null 2>&1"), 0);
  ReadResult a = read_stream(dir.path("mine.gsm")), b = read_stream(dir.path("mine.wav"));
  ASSERT_TRUE(a.opened && b.opened);
  ASSERT_GE(a.samples.size(), b.samples.size());
  a.samples.resize(b.samples.size());
  EXPECT_EQ(a.samples, b.samples);
}

} // namespace
