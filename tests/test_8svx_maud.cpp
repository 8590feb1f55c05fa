// 8SVX and MAUD: channel layout of the BODY, the written headers, round
// trips of every written encoding, malformed headers with exact bytes and
// files of an independent peer.
#include "bad_headers.h"
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using wyntest::be32_at;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::have;
using wyntest::read_stream;
using wyntest::ReadResult;
using wyntest::run;
using wyntest::TempDir;
using wyntest::tone;
using wyntest::write_all;

using wyntest::BadHeader;
using wyntest::BadHeaders;

namespace {

// The size field states the body without its pad byte: a 3-byte body says 3 but the chunk takes 8
// + 3 + 1 = 12 bytes.
std::vector<unsigned char> chunk(char const *id, std::vector<unsigned char> const &body)
{
  Bytes b;
  b.id(id).be32(uint32_t(body.size())).raw(body);
  if (body.size() & 1) b.u8(0);
  return b.v;
}

// The outer size covers the type and the chunks with their padding, not the first 8 bytes. With no
// chunks it is 4.
std::vector<unsigned char> form(char const *type, std::vector<std::vector<unsigned char>> const &chunks)
{
  Bytes body;
  body.id(type);
  for (auto const &c : chunks) body.raw(c);
  Bytes b;
  b.id("FORM").be32(uint32_t(body.v.size())).raw(body.v);
  return b.v;
}

// The body adds up to 20 bytes. Its three leading long words stay zero, so the lengths the tests
// expect have to come from BODY.
std::vector<unsigned char> vhdr(unsigned rate, unsigned compression = 0)
{
  return chunk("VHDR", Bytes().be32(0).be32(0).be32(0).be16(rate).u8(1).u8(compression).be32(0x10000).v);
}

// The reading tests expect 6 to give two channels, 15 to give four and 0x30 to give none.
std::vector<unsigned char> chan(uint32_t bits) { return chunk("CHAN", Bytes().be32(bits).v); }

// What is left of a handler-level open once the stream is gone. The samples stay empty unless rc
// is 0, so check rc first.
struct Opened {
  int rc;
  std::string error;
  wyn_signal_info_t signal;
  wyn_encoding_info_t encoding;
  std::vector<wyn_sample_t> samples;
};

// Calls the handler's own start_read instead of wyn_open_read, so a test can see its return code
// and error text. The stream is declared after the directory and therefore goes first, before the
// file is deleted; everything a test needs is copied into the result by then.
Opened open_fixture(wyn_format_handler_t const *h, std::vector<unsigned char> const &bytes,
                    bool seekable = true)
{
  TempDir dir;
  wyntest::write_file(dir.path("f"), bytes);
  HandlerStream r(h, dir.path("f"), 'r', seekable);
  Opened o{};
  o.rc = r.start_read();
  o.error = r->error_text;
  o.signal = r->signal;
  o.encoding = r->encoding;
  if (o.rc == 0) {
    // Must come before read_rest, which moves the stream away from where start_read left it.
    if (h == vek_maud_format_fn()) r->data_offset = vek_tell_stream(r.get());
    o.samples = r.read_rest();
  }
  return o;
}

// ------------------------------------------------------------ 8SVX reading

TEST(EightSvx, StereoBodyHoldsTheChannelsOneAfterAnother)
{
  std::vector<unsigned char> body(2000);
  // The two halves differ by 0x80 at every frame, so swapped or interleaved channels show up at
  // once. Frame 300 has 300 mod 256 = 0x2C on the left and 0x80 + 0x2C = 0xAC on the right.
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i < 1000 ? i : 0x80 + (i - 1000));
  // The 3-byte NAME carries a pad byte; a reader that doesn't skip it would look for CHAN one byte
  // too early.
  Opened o = open_fixture(vek_8svx_format_fn(),
                          form("8SVX", {vhdr(11025), chunk("NAME", Bytes().text("odd").v), chan(6),
                                        chunk("BODY", body)}));
  ASSERT_EQ(o.rc, 0) << o.error;
  EXPECT_EQ(o.signal.channels, 2u);
  EXPECT_EQ(o.signal.sample_rate, 11025);
  // total_samples counts over all channels: 1000 frames of 2 channels.
  EXPECT_EQ(o.signal.total_samples, 2000u);
  EXPECT_EQ(o.encoding.encoding, WYN_ENCODING_SIGNED_PCM);
  // The last frames stop exactly at the end of each channel's data.
  ASSERT_EQ(o.samples.size(), 2000u);
  // Each body byte becomes the top byte of a 32-bit sample, so 0x80 is negative full scale.
  for (size_t f = 0; f < 1000; ++f) {
    ASSERT_EQ(o.samples[2 * f], wyn_sample_t(uint32_t(uint8_t(f)) << 24)) << f;
    ASSERT_EQ(o.samples[2 * f + 1], wyn_sample_t(uint32_t(uint8_t(0x80 + f)) << 24)) << f;
  }
}

// An even length, so the chunk has no pad byte and takes 12 bytes.
std::vector<unsigned char> body4 = chunk("BODY", {1, 2, 3, 4});

// The rows stop the parser at different points, and the message tells which check fired. The error
// code separates malformed files from well-formed ones that use something the reader doesn't
// handle, such as compression 1. The vhdr_size row has 18 bytes where vhdr() writes 20.
INSTANTIATE_TEST_SUITE_P(
    EightSvx, BadHeaders,
    testing::Values(
        BadHeader{"8svx", "not_form", Bytes().text("RIFF").be32(4).text("8SVX").v,
                  "Header did not begin with magic word `FORM'", WYN_ERROR_INVALID_HEADER},
        BadHeader{"8svx", "not_8svx", form("AIFF", {}),
                  "'FORM' chunk does not specify `8SVX' as type", WYN_ERROR_INVALID_HEADER},
        BadHeader{"8svx", "compressed", form("8SVX", {vhdr(8000, 1), body4}),
                  "Unsupported data compression", WYN_ERROR_UNSUPPORTED_FORMAT},
        BadHeader{"8svx", "vhdr_size",
                  form("8SVX", {chunk("VHDR", std::vector<unsigned char>(18)), body4}),
                  "VHDR chunk has bad size", WYN_ERROR_INVALID_HEADER},
        BadHeader{"8svx", "no_rate", form("8SVX", {vhdr(0), body4}), "Invalid sample rate",
                  WYN_ERROR_INVALID_HEADER},
        BadHeader{"8svx", "no_body", form("8SVX", {vhdr(8000)}), "BODY chunk not found",
                  WYN_ERROR_INVALID_HEADER},
        BadHeader{"8svx", "chan_size", form("8SVX", {vhdr(8000), chunk("CHAN", {0, 6}), body4}),
                  "Couldn't read all of header", WYN_ERROR_INVALID_HEADER},
        // No channel bit: the BODY would be divided by zero channels.
        BadHeader{"8svx", "chan_none", form("8SVX", {vhdr(8000), chan(0x30), body4}),
                  "CHAN chunk names no channel", WYN_ERROR_INVALID_HEADER},
        // A text chunk claiming more than the file holds.
        BadHeader{
            "8svx", "anno_past_end",
            Bytes().raw(form("8SVX", {vhdr(8000)})).text("ANNO").be32(0x7FFFFFF0).text("abc").v,
            "Couldn't read all of header", WYN_ERROR_INVALID_HEADER}),
    wyntest::bad_header_name);

// The BODY of a mono file read as 8 channels filled eight buffers of a state
// that has four: a heap overflow. Only the file's own count can be read.
TEST(EightSvx, CallerChannelCountOtherThanTheFilesIsRefused)
{
  TempDir dir;
  std::string const path = dir.path("mono.8svx");
  // There is no CHAN chunk here, and such a file counts as one channel.
  wyntest::write_file(path, form("8SVX", {vhdr(8000), chunk("BODY", std::vector<unsigned char>(2000, 0x11))}));
  // Two is a count the format can hold, while 8 and 300 lie beyond its four channels; the file's
  // own count wins in each case.
  for (unsigned channels : {8u, 2u, 300u}) {
    wyn_signal_info_t want{};
    want.channels = channels;
    // A new capture per pass empties the list, so a match can't come from the previous open.
    wyntest::MessageCapture capture;
    EXPECT_EQ(wyn_open_read(path.c_str(), &want, nullptr, nullptr), nullptr) << channels;
    EXPECT_TRUE(capture.contains("8svx file has 1 channel(s); it can't be read as " + std::to_string(channels)))
        << channels;
  }
  // Asking for the count the file has must still work, so the refusal is about the mismatch and
  // not about giving a count.
  wyn_signal_info_t want{};
  want.channels = 1;
  ReadResult r = read_stream(path, &want);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.samples, std::vector<wyn_sample_t>(2000, 0x11000000));
}

// A host reading sample by sample gets every sample of every channel.
TEST(EightSvx, ReadsSmallerThanAFrame)
{
  // With four channels of two bytes, channel c holds 1 + 2c and 2 + 2c. The frames are therefore
  // 1, 3, 5, 7 and 2, 4, 6, 8.
  std::vector<unsigned char> body(8);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i + 1);
  TempDir dir;
  std::string const path = dir.path("quad.8svx");
  wyntest::write_file(path, form("8SVX", {vhdr(8000), chan(15), chunk("BODY", body)}));
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> got;
  wyn_sample_t buf[3];
  // Asks for one sample at an even total and three at an odd one. Full reads give 1, 3, 1, 3
  // samples, so no call covers a whole four-sample frame and the reader has to keep its place
  // inside it. The loop ends on the first read of 0.
  for (size_t n; (n = wyn_read(ft, buf, got.size() % 2 ? 3 : 1)) > 0;) got.insert(got.end(), buf, buf + n);
  wyn_close(ft);
  std::vector<wyn_sample_t> want;
  // Walks the frames in output order: channel c's byte for frame f sits at c * 2 + f in the body
  // and holds that index plus 1.
  for (unsigned f = 0; f < 2; ++f)
    for (unsigned c = 0; c < 4; ++c) want.push_back(wyn_sample_t(uint32_t(1 + c * 2 + f) << 24));
  EXPECT_EQ(got, want);
}

TEST(EightSvx, PipeInputIsRefused)
{
  // The last argument makes the stream unseekable. Channels stored one after another can't be
  // interleaved without jumping between them, so start_read has to fail before any audio is read.
  Opened o = open_fixture(vek_8svx_format_fn(), form("8SVX", {vhdr(8000), body4}), false);
  EXPECT_EQ(o.rc, WYN_FAILURE);
  EXPECT_EQ(o.error, "8svx input file must be a file, not a pipe");
}

// ------------------------------------------------------------ 8SVX writing

TEST(EightSvx, OddMonoOutputIsPadded)
{
  TempDir dir;
  std::vector<wyn_sample_t> in(1001);
  // The values occupy the top byte alone, so they convert to 8 bits without rounding and can't add
  // to the clip count.
  for (size_t i = 0; i < in.size(); ++i) in[i] = wyn_sample_t(uint32_t(i * 5) << 24);
  // Rounding this one to 8 bits would give 128, so it is held at 127 and counted as the single
  // clip.
  in[7] = WYN_SAMPLE_MAX;
  std::string const path = dir.path("o.8svx");
  {
    // The inner scope closes the stream before the file is read back.
    HandlerStream w(vek_8svx_format_fn(), path, 'w');
    ASSERT_EQ(w.start_write(8000.4, 1, WYN_ENCODING_SIGNED_PCM, 8), 0);
    EXPECT_EQ(w.write(in), 1001u);
    EXPECT_EQ(w->clip_count, 1u);
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const b = wyntest::read_file(path);
  // The FORM size is 4 for the type, 28 for VHDR, 40 for ANNO, 12 for CHAN, 8 for the BODY header
  // and 1001 + 1 for the padded data, together 1094. The file adds the 8 bytes of the FORM header.
  ASSERT_EQ(b.size(), 8u + 1094);
  EXPECT_EQ(be32_at(b, 4), 1094u);
  Bytes head;
  // BODY states 1001, without the pad byte that the FORM size includes. The rate 8000.4 is stored
  // as the whole number 8000.
  head.text("FORM").be32(1094).text("8SVX").text("VHDR").be32(20).be32(1001).be32(0).be32(0)
      .be16(8000).u8(1).u8(0).be16(1).be16(0).text("ANNO").be32(32)
      .text("File created by Wyn Wavecrafts  ").text("CHAN").be32(4).be32(2).text("BODY").be32(1001);
  EXPECT_TRUE(std::equal(head.v.begin(), head.v.end(), b.begin()));
  // Sample 7 is the clipped one; the last byte of the file is the pad.
  EXPECT_EQ(b[head.v.size() + 7], 127);
  EXPECT_EQ(b.back(), 0);
}

// The parameter is the channel count.
class EightSvxRoundTrip : public testing::TestWithParam<unsigned> {};

TEST_P(EightSvxRoundTrip, ThroughTheOpenFunctions)
{
  TempDir dir;
  unsigned const chans = GetParam();
  // An odd frame count makes the mono BODY 1501 bytes, which needs a pad, while the stereo and
  // four-channel ones are even. The pad must not come back as a sample.
  auto in = tone(1501, chans);
  // Clearing the low 24 bits makes the input exact at 8 bits, so the samples can be compared for
  // equality.
  for (auto &s : in) s = wyn_sample_t(uint32_t(s) & 0xFF000000u);
  ASSERT_TRUE(write_all(dir.path("t.8svx"), WYN_ENCODING_SIGNED_PCM, 8, chans, 16000, in, 0, "8svx"));
  auto const b = wyntest::read_file(dir.path("t.8svx"));
  // The CHAN value follows 12 bytes of FORM header, 28 of VHDR, 40 of ANNO and the 8-byte CHAN
  // header: 12 + 28 + 40 + 8 = 88.
  EXPECT_EQ(be32_at(b, 88), chans == 2 ? 6u : chans == 4 ? 15u : 2u);
  ReadResult r = read_stream(dir.path("t.8svx"));
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.channels, chans);
  EXPECT_EQ(r.signal.sample_rate, 16000);
  EXPECT_EQ(r.samples, in);
}

INSTANTIATE_TEST_SUITE_P(Channels, EightSvxRoundTrip, testing::Values(1u, 2u, 4u));

// Writes 8SVX through a temporary-file directory on a disk that fills up.
class FullDisk {
public:
  // The limit holds for the whole process, so keep the object's scope tight.
  explicit FullDisk(rlim_t bytes)
  {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit fail with an
    // error the library can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one, since an unprivileged process could not raise
    // a hard limit again.
    rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FullDisk()
  {
    // The limit goes back up first, so the old signal action isn't in force while writes can still
    // hit the low limit.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// The channels wait in temporary files; a write or read of them that fails
// must fail the output, not end in a file that lacks its audio.
TEST(EightSvx, FailedTemporaryFileFailsTheOutput)
{
  std::vector<wyn_sample_t> const in(100000, 0x10000000);
  // The output is a device, which no file size limit touches; the
  // temporary files are regular files, which it does.
  HandlerStream w(vek_8svx_format_fn(), "/dev/null", 'w');
  // Both results live outside the scope so that the checks run with the limit restored; a test
  // report sent to a file could otherwise hit it too.
  size_t written = 0;
  int stop = 0;
  {
    FullDisk full(4096);
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 8), 0);
    written = w.write(in);
    stop = w.finish_write();
  }
  // Buffering decides where the error surfaces: as a short count from write, or at finish_write
  // when the data is flushed. Either one counts as failing the output.
  EXPECT_TRUE(written < in.size() || stop != 0) << written << " written, stop " << stop;
  // At one byte per sample the limit admits 4096 samples; the other 8192 allow for data accepted
  // into buffers before the error showed.
  EXPECT_LE(written, 4096u + 8192);
}

TEST(EightSvx, RateAbove65535IsWarnedAbout)
{
  TempDir dir;
  wyntest::MessageCapture capture;
  HandlerStream w(vek_8svx_format_fn(), dir.path("fast.8svx"), 'w');
  ASSERT_EQ(w.start_write(96000, 1, WYN_ENCODING_SIGNED_PCM, 8), 0);
  w.write(std::vector<wyn_sample_t>(4, 0));
  ASSERT_EQ(w.finish_write(), 0);
  EXPECT_TRUE(capture.contains("8svx can't store the rate 96000; the header says 65535"));
  // The rate sits at 12 + 8 + 12 = 32, after the FORM header, the VHDR header and three long
  // words. It must be held at the 16-bit maximum: wrapping would store 96000 - 65536 = 30464.
  EXPECT_EQ(wyntest::be16_at(wyntest::read_file(dir.path("fast.8svx")), 32), 65535u);
}

struct channels_case {
  char const *type;
  unsigned channels;
};

// Pairs a file type with a channel count that its header has no way to express.
class AmigaChannels : public testing::TestWithParam<channels_case> {};

// Negotiation leaves other counts alone; the header could not name them.
TEST_P(AmigaChannels, CountsTheHeaderCannotNameAreRefused)
{
  TempDir dir;
  wyn_signal_info_t sig{};
  sig.sample_rate = 8000;
  sig.channels = GetParam().channels;
  wyntest::MessageCapture capture;
  // No type is passed to the open call, so the extension has to select the handler.
  std::string const path = dir.path(std::string("n.") + GetParam().type);
  EXPECT_EQ(wyn_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(capture.contains("can write only"));
}

INSTANTIATE_TEST_SUITE_P(Types, AmigaChannels,
                         testing::Values(channels_case{"8svx", 3}, channels_case{"8svx", 6},
                                         channels_case{"maud", 3}));

// The peer writes mono 8SVX only.
TEST(EightSvxPeers, SndfileBothWays)
{
  if (!have("sndfile-convert")) GTEST_SKIP() << "sndfile-convert not installed";
  TempDir dir;
  auto in = tone(777, 1);
  for (auto &s : in) s = wyn_sample_t(uint32_t(s) & 0xFF000000u);
  // The 16-bit WAV holds the 8-bit values exactly, so the conversion by the peer loses nothing.
  ASSERT_TRUE(write_all(dir.path("src.wav"), WYN_ENCODING_SIGNED_PCM, 16, 1, 22050, in, 0));
  // sndfile-convert picks its output format from the extension, hence .svx; the read back names
  // the type explicitly.
  ASSERT_EQ(run("sndfile-convert -pcms8 " + dir.path("src.wav") + " " + dir.path("peer.svx") + " >/dev/null 2>&1"), 0);
  ReadResult r = read_stream(dir.path("peer.svx"), nullptr, "8svx");
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.channels, 1u);
  EXPECT_EQ(r.signal.sample_rate, 22050);
  EXPECT_EQ(r.samples, in);

  ASSERT_TRUE(write_all(dir.path("mine.8svx"), WYN_ENCODING_SIGNED_PCM, 8, 1, 22050, in, 0, "8svx"));
  ASSERT_EQ(run("cp " + dir.path("mine.8svx") + " " + dir.path("mine.svx") + " && sndfile-convert -pcm16 " +
                dir.path("mine.svx") + " " + dir.path("mine.wav") + " >/dev/null 2>&1"),
            0);
  ReadResult back = read_stream(dir.path("mine.wav"));
  ASSERT_TRUE(back.opened);
  // The peer takes the BODY's pad byte for one more sample.
  ASSERT_GE(back.samples.size(), in.size());
  EXPECT_LE(back.samples.size(), in.size() + 1);
  // The 777 samples are odd in number, so 778 may come back. The extra one is dropped before
  // comparing.
  back.samples.resize(in.size());
  EXPECT_EQ(back.samples, in);
}

// ------------------------------------------------------------ MAUD

std::vector<unsigned char> mhdr(uint32_t count, unsigned bits, uint32_t clock, unsigned divider,
                                unsigned info, unsigned channels, unsigned compression)
{
  // The body is 32 bytes. The width goes in twice, as stored and as decompressed size, so these
  // fixtures describe data whose two widths agree. The sample rate is clock / divider.
  return chunk("MHDR", Bytes().be32(count).be16(bits).be16(bits).be32(clock).be16(divider).be16(info)
                           .be16(channels).be16(compression).zeros(12).v);
}

TEST(Maud, ReadsSixteenBitStereo)
{
  Bytes data;
  // Eight values from -3000 to 4000 in steps of 1000, which make four stereo frames.
  for (int i = 0; i < 8; ++i) data.be16(uint16_t(i * 1000 - 3000));
  Opened o = open_fixture(vek_maud_format_fn(),
                          form("MAUD", {mhdr(8, 16, 44100, 2, 1, 2, 0), chunk("ANNO", Bytes().text("hi").v),
                                        chunk("MDAT", data.v)}));
  ASSERT_EQ(o.rc, 0) << o.error;
  // The header gives clock 44100 and divider 2, so the rate is 22050.
  EXPECT_EQ(o.signal.sample_rate, 22050);
  EXPECT_EQ(o.signal.channels, 2u);
  EXPECT_EQ(o.encoding.encoding, WYN_ENCODING_SIGNED_PCM);
  ASSERT_EQ(o.samples.size(), 8u);
  // A 16-bit value moves to the top half of the 32-bit sample, that is, times 65536.
  EXPECT_EQ(o.samples[0], -3000 * 65536);
  EXPECT_EQ(o.samples[7], 4000 * 65536);
}

std::vector<unsigned char> mdat4 = chunk("MDAT", {1, 2, 3, 4});

// The channels row claims stereo info with one channel, and the info row uses info 2 with three;
// both end in the same message. In anno_eof the chunk claims 100 bytes and one follows, which
// gives the general failure code, unlike the other rows.
INSTANTIATE_TEST_SUITE_P(
    Maud, BadHeaders,
    testing::Values(
        BadHeader{"maud", "not_form", Bytes().text("LIST").be32(4).text("MAUD").v,
                  "MAUD: header does not begin with magic word `FORM'", WYN_ERROR_INVALID_HEADER},
        BadHeader{"maud", "not_maud", form("8SVX", {}),
                  "MAUD: `FORM' chunk does not specify `MAUD' as type", WYN_ERROR_INVALID_HEADER},
        BadHeader{"maud", "mhdr_size",
                  form("MAUD", {chunk("MHDR", std::vector<unsigned char>(30)), mdat4}),
                  "MAUD: MHDR chunk has bad size", WYN_ERROR_INVALID_HEADER},
        BadHeader{"maud", "divider_zero", form("MAUD", {mhdr(4, 8, 22050, 0, 0, 1, 0), mdat4}),
                  "MAUD: frequency denominator == 0, failed", WYN_ERROR_INVALID_HEADER},
        BadHeader{"maud", "channels", form("MAUD", {mhdr(4, 8, 8000, 1, 1, 1, 0), mdat4}),
                  "MAUD: unsupported number of channels in file", WYN_ERROR_UNSUPPORTED_FORMAT},
        BadHeader{"maud", "info", form("MAUD", {mhdr(4, 8, 8000, 1, 2, 3, 0), mdat4}),
                  "MAUD: unsupported number of channels in file", WYN_ERROR_UNSUPPORTED_FORMAT},
        BadHeader{"maud", "compression", form("MAUD", {mhdr(4, 16, 8000, 1, 0, 1, 2), mdat4}),
                  "MAUD: unsupported compression type detected", WYN_ERROR_UNSUPPORTED_FORMAT},
        BadHeader{"maud", "anno_eof",
                  Bytes()
                      .raw(form("MAUD", {mhdr(4, 8, 8000, 1, 0, 1, 0)}))
                      .text("ANNO")
                      .be32(100)
                      .text("x")
                      .v,
                  "MAUD: Unexpected EOF in ANNO header", WYN_FAILURE},
        BadHeader{"maud", "no_mdat", form("MAUD", {mhdr(4, 8, 8000, 1, 0, 1, 0)}),
                  "MAUD: MDAT chunk not found", WYN_ERROR_UNSUPPORTED_FORMAT}),
    wyntest::bad_header_name);

// The header_bits and decompressed fields are the two widths expected in MHDR. They differ for the
// companded encodings, which store 8 bits and expand to 16.
struct maud_trip {
  char const *name;
  wyn_encoding_t encoding;
  unsigned bits, channels, header_bits, decompressed, compression;
};

class MaudRoundTrip : public testing::TestWithParam<maud_trip> {};

TEST_P(MaudRoundTrip, HeaderAndSamples)
{
  maud_trip const &t = GetParam();
  TempDir dir;
  std::string const path = dir.path("t.maud");
  auto in = tone(501, t.channels);
  ASSERT_TRUE(write_all(path, t.encoding, t.bits, t.channels, 11025, in, 0, "maud"));
  auto const b = wyntest::read_file(path);
  size_t const data = in.size() * (t.bits / 8);
  // The 80 bytes are 4 for the type, 40 for MHDR, 28 for the padded ANNO and 8 for the MDAT
  // header. For u8_mono the data is 501 bytes, so the size is 501 + 1 + 80 = 582 and the file 590.
  EXPECT_EQ(be32_at(b, 4), data + (data & 1) + 80);
  // The count covers all channels: 1002 for 501 stereo frames.
  EXPECT_EQ(be32_at(b, 20), in.size());
  EXPECT_EQ(be32_at(b, 24), t.header_bits << 16 | t.decompressed);
  EXPECT_EQ(be32_at(b, 28), 11025u);
  // The divider is 1, so the clock before it is the rate itself. The low half is 0 for mono and 1
  // for stereo.
  EXPECT_EQ(be32_at(b, 32), 1u << 16 | (t.channels - 1));
  EXPECT_EQ(be32_at(b, 36), t.channels << 16 | t.compression);
  // The text starts after 12 bytes of FORM header, 40 of MHDR and 8 of ANNO header. Its 19
  // characters are followed by a pad byte, which puts MDAT at 80, its size at 84 and the audio at
  // 88.
  EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 79), "file created by Wyn");
  EXPECT_EQ(be32_at(b, 84), data);
  EXPECT_EQ(b.size(), 88 + data + (data & 1));
  ReadResult r = read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.encoding.encoding, t.encoding);
  EXPECT_EQ(r.signal.channels, t.channels);
  EXPECT_EQ(r.signal.sample_rate, 11025);
  // The pad byte of odd 8-bit data is no sample.
  ASSERT_EQ(r.samples.size(), in.size());
  // Linear PCM may be off by one step of its width, 2^24 at 8 bits and 2^16 at 16 bits. The steps
  // of u-law and A-law grow with the level, so those are judged by signal to noise ratio instead.
  if (t.encoding == WYN_ENCODING_SIGNED_PCM || t.encoding == WYN_ENCODING_UNSIGNED_PCM) {
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_NEAR(double(r.samples[i]), double(in[i]), double(1u << (32 - t.bits))) << i;
  } else {
    EXPECT_GT(wyntest::snr_db(in, r.samples), 30);
  }
}

// The two mono rows store 501 bytes and so cover the pad byte; the stereo rows have even data.
INSTANTIATE_TEST_SUITE_P(
    Encodings, MaudRoundTrip,
    testing::Values(maud_trip{"s16_stereo", WYN_ENCODING_SIGNED_PCM, 16, 2, 16, 16, 0},
                    maud_trip{"u8_mono", WYN_ENCODING_UNSIGNED_PCM, 8, 1, 8, 8, 0},
                    maud_trip{"ulaw_mono", WYN_ENCODING_ULAW, 8, 1, 8, 16, 3},
                    maud_trip{"alaw_stereo", WYN_ENCODING_ALAW, 8, 2, 8, 16, 2}),
    [](auto const &info) { return std::string(info.param.name); });

// Chunks after MDAT (and its pad byte) are not audio: 4 samples read as 4.
TEST(Maud, AudioEndsWithTheMdatChunk)
{
  // Four bytes end right at the next chunk, while three leave a pad byte in between. Reading on in
  // either case would add samples.
  for (size_t count : {4u, 3u}) {
    std::vector<unsigned char> data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t(0x90 + i);
    Opened o = open_fixture(vek_maud_format_fn(),
                            form("MAUD", {mhdr(uint32_t(count), 8, 8000, 1, 0, 1, 0), chunk("MDAT", data),
                                          chunk("ANNO", Bytes().text("after the audio").v)}));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.signal.total_samples, count);
    ASSERT_EQ(o.samples.size(), count);
    // The data is unsigned, so 0x80 is the zero level. For count 4 the last byte is 0x93, which
    // gives 0x13 in the top byte.
    EXPECT_EQ(o.samples.back(), wyn_sample_t(uint32_t(0x90 + count - 1 - 0x80) << 24));
  }
}

// header_bytes is where the audio starts and count_offset where the header keeps its 32-bit sample
// count.
struct counted_case {
  char const *name;
  wyn_format_handler_t const *(*handler)(void);
  wyn_encoding_t encoding;
  size_t header_bytes, count_offset;
};

class CountWritten : public testing::TestWithParam<counted_case> {};

// The header states the samples that reached the file, not those offered.
TEST_P(CountWritten, HeaderCountsWhatReachedTheFile)
{
  counted_case const &c = GetParam();
  wyntest::FailingFile disk;
  // Room for the header and ten more bytes, far less than the 100 one-byte samples offered.
  disk.limit = c.header_bytes + 10;
  TempDir dir;
  HandlerStream w(c.handler(), dir.path("x"), 'w');
  w.use_file(disk.open());
  ASSERT_EQ(w.start_write(8000, 1, c.encoding, 8), 0);
  size_t const written = w.write(std::vector<wyn_sample_t>(100, 0x10000000));
  EXPECT_LT(written, 100u);
  // Lifted again so that finish_write can go back and store the count in the header.
  disk.limit = SIZE_MAX;
  w.finish_write();
  // Stops the test if the file is too short to hold the count, before be32_at reads it.
  ASSERT_GE(disk.data.size(), c.count_offset + 4);
  EXPECT_EQ(be32_at(disk.data, c.count_offset), written);
}

// The MAUD numbers match the layout checked in MaudRoundTrip: audio at 88 and the count at 20.
INSTANTIATE_TEST_SUITE_P(
    Handlers, CountWritten,
    testing::Values(counted_case{"maud", vek_maud_format_fn, WYN_ENCODING_UNSIGNED_PCM, 88, 20},
                    counted_case{"avr", vek_avr_format_fn, WYN_ENCODING_SIGNED_PCM, 128, 26}),
    [](auto const &info) { return std::string(info.param.name); });

// The header's count is known only once the audio is written, so the output must allow going back
// to it. start_write refuses a pipe up front.
TEST(Maud, PipeOutputIsRefused)
{
  TempDir dir;
  HandlerStream w(vek_maud_format_fn(), dir.path("p.maud"), 'w', false);
  EXPECT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), WYN_FAILURE);
  EXPECT_STREQ(w->error_text, "Output .maud file must be a file, not a pipe");
}

} // namespace
