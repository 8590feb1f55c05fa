// Ogg Vorbis: the encoder tool's files read at the exact length and within
// one step of its decoder, the library's files checked by the tools, serial
// numbers, qualities, comments, odd read counts, seeking, pipes and chains.
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace wyntest;

namespace {

// Compares the library's Ogg Vorbis reading and writing with the command-line tools oggenc,
// oggdec, ogginfo and vorbiscomment. Input comes from test_signal and becomes a file through
// library_ogg or tool_ogg, and tool_decode gives the tools' view of a file as 16-bit samples. As
// the codec is lossy, tests compare two decodings of one file, or lengths, and not the decoded
// samples with the source. The helpers return values and so check with EXPECT: a failed step is
// recorded, but the test goes on with the path or samples it got.
std::string library_ogg(TempDir const &dir, std::string const &name, Samples const &s,
                        unsigned channels, double rate = 8000, wyn_comments_t comments = nullptr)
{
  std::string const path = dir.path(name);
  EXPECT_TRUE(write_stream(path, "ogg", s, rate, channels,
                           encoding_of(WYN_ENCODING_VORBIS, 0), comments));
  return path;
}

// Raw input has no header, so the channels, rate, width and byte order on the command line must
// match what write_raw stored. The raw file takes the Ogg file's name plus ".raw", which keeps
// several encodings in one directory apart.
std::string tool_ogg(TempDir const &dir, std::string const &name, Samples const &s,
                     unsigned channels, unsigned rate)
{
  std::string const raw = dir.path(name + ".raw"), ogg = dir.path(name);
  EXPECT_TRUE(write_raw(raw, s, channels, 16, rate));
  EXPECT_EQ(run("oggenc -Q -q3 -r -B 16 -C " + std::to_string(channels) + " -R " +
                std::to_string(rate) + " --raw-endianness 0 -o " + quote(ogg) + " " + quote(raw)),
            0);
  return ogg;
}

// Asks for headerless signed 16-bit little-endian samples. The output name is fixed, so a second
// call in the same directory replaces the first result, which is already in memory by then.
std::vector<int16_t> tool_decode(TempDir const &dir, std::string const &ogg)
{
  std::string const raw = dir.path("decoded.raw");
  EXPECT_EQ(run("oggdec -Q -b 16 -R -e 0 -s 1 -o " + quote(raw) + " " + quote(ogg)), 0);
  return read_raw16(raw);
}

// An Ogg page header holds the stream's serial number in bytes 14 to 17, lowest byte first. A file
// shorter than 18 bytes gives 0, so two such files would compare as equal.
uint32_t serial_of(std::string const &path)
{
  std::vector<unsigned char> const b = read_file(path);
  if (b.size() < 18) return 0;
  return uint32_t(b[14]) | uint32_t(b[15]) << 8 | uint32_t(b[16]) << 16 | uint32_t(b[17]) << 24;
}

TEST(VorbisRead, ToolFileHasTheExactLengthAndMatchesTheToolsDecoder)
{
  TempDir dir;
  for (unsigned channels : {1u, 2u}) {
    // The odd 123 frames keep the length from falling on a block boundary, so the decoder must cut
    // the last block to the length stored in the stream.
    Samples const src = test_signal(22050 + 123, channels, 16);
    std::string const ogg = tool_ogg(dir, "t" + std::to_string(channels) + ".ogg", src, channels,
                                     22050);
    std::vector<int16_t> const expect = tool_decode(dir, ogg);
    ASSERT_EQ(expect.size(), src.size());

    wyn_stream_t *ft = wyn_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_STREQ(ft->handler.names[0], "vorbis");
    EXPECT_EQ(ft->signal.sample_rate, 22050);
    EXPECT_EQ(ft->signal.channels, channels);
    EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_VORBIS);
    EXPECT_EQ(ft->signal.total_samples, src.size());
    Samples const got = read_rest(ft);
    wyn_close(ft);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The reader delivers 16-bit values in the upper half, so the lower half must be zero. The
      // two decoders may round differently, which is why a difference of one step is allowed.
      ASSERT_EQ(got[i] & 0xFFFF, 0) << i;
      ASSERT_LE(std::abs((got[i] >> 16) - expect[i]), 1) << i;
    }
  }
}

TEST(VorbisWrite, ToolsAcceptTheFileWithItsLengthAndComments)
{
  TempDir dir;
  Samples const src = test_signal(16000 + 77, 2, 16);
  wyn_comments_t comments = nullptr;
  wyn_append_comment(&comments, "TITLE=A title");
  // A comment without an equals sign has no field name, and the listing below expects it under the
  // name "Comment".
  wyn_append_comment(&comments, "free text");
  std::string const ogg = library_ogg(dir, "out.ogg", src, 2, 16000, comments);
  wyn_delete_comments(&comments);

  EXPECT_EQ(run("ogginfo -q " + quote(ogg) + " >/dev/null"), 0);
  EXPECT_EQ(tool_decode(dir, ogg).size(), src.size());
  std::string list;
  ASSERT_EQ(run("vorbiscomment -l " + quote(ogg), &list), 0);
  EXPECT_EQ(list, "TITLE=A title\nComment=free text\n");

  // And the library reads its own file back at the same length.
  wyn_stream_t *ft = wyn_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.total_samples, src.size());
  // The lookup uses lower case while the tag was written as TITLE, so it also checks that case
  // does not matter.
  EXPECT_STREQ(wyn_find_comment(ft->out_of_band.comments, "title"), "A title");
  EXPECT_EQ(read_rest(ft).size(), src.size());
  wyn_close(ft);
}

TEST(VorbisWrite, TwoFilesGetDifferentSerialNumbers)
{
  TempDir dir;
  Samples const src = test_signal(4000, 1, 16);
  std::string const a = library_ogg(dir, "a.ogg", src, 1), b = library_ogg(dir, "b.ogg", src, 1);
  EXPECT_NE(serial_of(a), serial_of(b));
  // The top bit must be clear, which keeps the serial number non-negative as the signed int that
  // libogg takes.
  EXPECT_EQ(serial_of(a) & 0x80000000u, 0u);
}

// Writes of no frames in the middle do not end the stream.
TEST(VorbisWrite, AnEmptyWriteDoesNotEndTheStream)
{
  TempDir dir;
  Samples const src = test_signal(12000, 2, 16);
  std::string const path = dir.path("gaps.ogg");
  wyn_signal_info_t sig = signal_of(8000, 2, 16, 0);
  wyn_encoding_info_t enc = encoding_of(WYN_ENCODING_VORBIS, 0);
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  size_t const half = src.size() / 2;
  EXPECT_EQ(wyn_write(ft, src.data(), half), half);
  // In libvorbis, submitting zero frames marks the end of the stream, so an empty write must not
  // be passed on to it.
  EXPECT_EQ(wyn_write(ft, src.data() + half, 0), 0u);
  EXPECT_EQ(wyn_write(ft, src.data() + half, 1), 0u); // less than a frame
  // The stereo write of one sample returned 0, so that sample was not taken and is offered again
  // here. Half of the 24000 samples is a frame boundary, so the two parts join without a split
  // frame.
  EXPECT_EQ(wyn_write(ft, src.data() + half, src.size() - half), src.size() - half);
  ASSERT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(run("ogginfo -q " + quote(path) + " >/dev/null"), 0);
  EXPECT_EQ(tool_decode(dir, path).size(), src.size());
}

TEST(VorbisWrite, Qualities)
{
  struct Case {
    double compression;
    bool ok;
  };
  // Infinity is accepted although it lies outside the range, and both ends, -1 and 10, are
  // allowed. NAN compares false with every number, so a range check written as "below -1 or above
  // 10" would let it through.
  Case const cases[] = {{HUGE_VAL, true}, {-1, true},    {0, true},  {10, true},
                        {-1.5, false},    {10.5, false}, {NAN, false}};
  TempDir dir;
  Samples const src = test_signal(2000, 1, 16);
  for (Case const &c : cases) {
    MessageCapture messages;
    std::string const path = dir.path("q.ogg");
    bool const ok = write_stream(path, "vorbis", src, 8000, 1,
                                 encoding_of(WYN_ENCODING_VORBIS, 0, c.compression));
    EXPECT_EQ(ok, c.ok) << c.compression;
    EXPECT_EQ(messages.contains("Vorbis compression quality nust be between -1 and 10"), !c.ok)
        << c.compression;
  }
  // Rates beyond what the encoder takes, those beyond its 32-bit argument
  // too, are refused.
  for (double rate : {1e6, 3e9, 1e12}) {
    MessageCapture messages;
    EXPECT_FALSE(write_stream(dir.path("r.ogg"), "vorbis", src, rate, 1,
                              encoding_of(WYN_ENCODING_VORBIS, 0)));
    EXPECT_TRUE(messages.contains("libVorbis cannot encode this sample-rate or # of channels"))
        << rate;
  }
}

TEST(VorbisRead, SixteenBitExtremes)
{
  // The reader widens 16-bit values exactly; loud input reaches both ends.
  TempDir dir;
  Samples src(8000);
  // A full-scale square wave with 20 samples at each level. Lossy coding overshoots at its edges,
  // which drives the decoder into clipping at both ends.
  for (size_t i = 0; i < src.size(); ++i) src[i] = (i / 20) % 2 ? WYN_SAMPLE_MAX : WYN_SAMPLE_MIN;
  Samples const got = read_samples(library_ogg(dir, "loud.ogg", src, 1));
  ASSERT_EQ(got.size(), src.size());
  bool top = false, bottom = false;
  for (wyn_sample_t v : got) {
    // The largest 16-bit value, 0x7FFF, widens to 0x7FFF0000 and not to WYN_SAMPLE_MAX, since the
    // lower half stays zero. The smallest widens exactly to WYN_SAMPLE_MIN.
    top |= v == 0x7FFF0000;
    bottom |= v == WYN_SAMPLE_MIN;
  }
  EXPECT_TRUE(top && bottom);
}

class VorbisReadCounts : public ::testing::TestWithParam<size_t> {};

TEST_P(VorbisReadCounts, GiveTheSamplesOfOneLargeRead)
{
  TempDir dir;
  Samples const src = test_signal(9000, 2, 16);
  std::string const ogg = library_ogg(dir, "c.ogg", src, 2);
  Samples const whole = read_samples(ogg);
  ASSERT_EQ(whole.size(), src.size());
  // The file is stereo, so odd counts end inside a frame, and the other channel's sample has to be
  // kept for the next call.
  EXPECT_TRUE(read_samples(ogg, nullptr, GetParam()) == whole);
}

INSTANTIATE_TEST_SUITE_P(Counts, VorbisReadCounts, ::testing::Values(1, 3, 7, 8191));

TEST(VorbisRead, SeekLandsOnTheTargetSample)
{
  TempDir dir;
  unsigned const channels = 2;
  Samples const src = test_signal(24000, channels, 16);
  std::string const ogg = library_ogg(dir, "s.ogg", src, channels);
  Samples const whole = read_samples(ogg);
  wyn_stream_t *ft = wyn_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // Reading to the end first makes the first seek start from a finished stream, so seeking must
  // also clear the end state.
  read_rest(ft);
  Samples buf(1000);
  for (uint64_t k : {0ull, 1ull, 5000ull, 12345ull, 23000ull}) {
    ASSERT_EQ(wyn_seek(ft, k * channels, 0), 0) << k;
    // The targets are frames while wyn_seek counts samples over all channels, hence the factor.
    // The stream's own count of samples delivered is set to match the new position before reading
    // again.
    ft->samples_done = k * channels;
    size_t const n = wyn_read(ft, buf.data(), buf.size());
    ASSERT_EQ(n, std::min<size_t>(buf.size(), whole.size() - k * channels)) << k;
    for (size_t i = 0; i < n; ++i)
      ASSERT_LE(std::abs((buf[i] >> 16) - (whole[k * channels + i] >> 16)), 1) << k << " " << i;
  }
  EXPECT_EQ(wyn_seek(ft, uint64_t(1) << 40, 0), WYN_FAILURE);
  wyn_close(ft);
}

TEST(VorbisRead, PipeHasNoLength)
{
  TempDir dir;
  Samples const src = test_signal(6000, 1, 16);
  std::string const ogg = library_ogg(dir, "p.ogg", src, 1);
  std::string const command = "|cat " + quote(ogg);
  wyn_stream_t *ft = wyn_open_read(command.c_str(), nullptr, nullptr, "vorbis");
  ASSERT_NE(ft, nullptr);
  // Zero stands for an unknown length, as a pipe cannot be searched for its last page. The samples
  // must still equal those read from the file.
  EXPECT_EQ(ft->signal.total_samples, 0u);
  EXPECT_TRUE(read_rest(ft) == read_samples(ogg));
  wyn_close(ft);
}

// A chain whose second link changes the channels stops after the first link.
TEST(VorbisRead, ChainChangingChannelsStopsWithAWarning)
{
  TempDir dir;
  Samples const mono = test_signal(5000, 1, 16), stereo = test_signal(5000, 2, 16);
  std::string const a = library_ogg(dir, "a.ogg", mono, 1), b = library_ogg(dir, "b.ogg", stereo, 2);
  std::vector<unsigned char> chain = read_file(a), second = read_file(b);
  chain.insert(chain.end(), second.begin(), second.end());
  std::string const path = dir.path("chain.ogg");
  write_file(path, chain);

  MessageCapture messages;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.channels, 1u);
  EXPECT_EQ(ft->signal.total_samples, mono.size());
  // A chain is two files joined end to end. Reads of 333 do not divide the first link's 5000
  // samples, so the boundary falls inside a request, which must return what the first link still
  // has.
  EXPECT_TRUE(read_rest(ft, 333) == read_samples(a));
  EXPECT_TRUE(messages.contains("chained stream changes channels or rate"));
  wyn_close(ft);

  // Links of one layout read on, from the first link.
  std::string const c = library_ogg(dir, "c.ogg", mono, 1);
  chain = read_file(a);
  second = read_file(c);
  chain.insert(chain.end(), second.begin(), second.end());
  write_file(path, chain);
  ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // With equal layouts the length covers both links, 5000 + 5000 samples, in contrast to the mixed
  // chain above, where it stops at the first.
  EXPECT_EQ(ft->signal.total_samples, 2 * mono.size());
  Samples expect = read_samples(a), tail = read_samples(c);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_TRUE(read_rest(ft) == expect);
  wyn_close(ft);
}

TEST(VorbisRead, MalformedInputFailsCleanly)
{
  TempDir dir;
  Samples const src = test_signal(8000, 2, 16);
  std::vector<unsigned char> const bytes = read_file(library_ogg(dir, "g.ogg", src, 2));
  std::vector<unsigned char> damaged = bytes;
  // Inverting bits in 300 bytes from the middle leaves the headers whole, so the file opens, but
  // the Ogg page checksums there no longer match.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) damaged[i] ^= 0xA5;
  struct Case {
    char const *name;
    std::vector<unsigned char> bytes;
    bool opens;
  };
  Case const cases[] = {
      {"head.ogg", std::vector<unsigned char>(bytes.begin(), bytes.begin() + 60), false},
      {"cut.ogg", std::vector<unsigned char>(bytes.begin(), bytes.begin() + long(bytes.size() / 2)),
       true},
      {"damaged.ogg", damaged, true},
  };
  for (Case const &c : cases) {
    MessageCapture messages;
    std::string const path = dir.path(c.name);
    write_file(path, c.bytes);
    wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, "vorbis");
    // Opening needs all three Vorbis header packets. Sixty bytes hold little more than the first,
    // so that case must fail, while the other two keep their headers and must open.
    ASSERT_EQ(ft != nullptr, c.opens) << c.name;
    if (!ft) {
      EXPECT_TRUE(messages.contains("Input not an Ogg Vorbis audio stream")) << c.name;
      continue;
    }
    // Lost pages may shorten the output, so an upper bound is all that is checked. The loop inside
    // read_rest must also come to an end.
    EXPECT_LE(read_rest(ft).size(), src.size()) << c.name;
    wyn_close(ft);
  }
}

} // namespace
