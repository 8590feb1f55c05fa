// FLAC: files of the codec's own tools read bit-exact, the library's files
// checked by those tools, seeking against the tool's skip, leftovers across
// odd read counts, the writer's level, rate and length rules, comments and
// malformed input.
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace wyntest;

// Declared by hand with C linkage, so the linker matches it by name alone. If the definition's
// parameters change, this line must change with it, as nothing here would report the mismatch.
extern "C" uint64_t vek_flac_known_frames(uint64_t total_samples, unsigned channels,
                                          unsigned rate);

namespace {

// Raw files carry no header, so the tool has to be told the whole sample layout. The string starts
// with a space because callers append it straight to the level digit of the command line.
std::string raw_options(unsigned channels, unsigned bits, unsigned rate)
{
  return " --force-raw-format --endian=little --sign=signed --channels=" +
         std::to_string(channels) + " --bps=" + std::to_string(bits) +
         " --sample-rate=" + std::to_string(rate);
}

// Encodes the samples with the library and returns the path.
std::string library_flac(TempDir const &dir, std::string const &name, Samples const &s,
                         unsigned channels, unsigned bits, double rate = 8000,
                         wyn_comments_t comments = nullptr, bool known = true)
{
  std::string const path = dir.path(name);
  EXPECT_TRUE(write_stream(path, "flac", s, rate, channels, encoding_of(WYN_ENCODING_FLAC, bits),
                           comments, known));
  return path;
}

// ------------------------------------------------------------------ the tool's files

struct PeerCase {
  int level;
  unsigned bits;
  unsigned channels;
};

class FlacPeer : public ::testing::TestWithParam<PeerCase> {};

// The tool encodes a known signal and the library decodes it, so an encoder error in the library
// cannot hide a decoder error here.
TEST_P(FlacPeer, ReadsBitExact)
{
  PeerCase const c = GetParam();
  TempDir dir;
  // The first argument counts samples per channel, so src holds 12000 x channels interleaved
  // values. That is the unit total_samples is compared in further down.
  Samples const src = test_signal(12000, c.channels, c.bits);
  std::string const raw = dir.path("in.raw"), flac = dir.path("in.flac");
  ASSERT_TRUE(write_raw(raw, src, c.channels, c.bits));
  ASSERT_EQ(run("flac -s -f -" + std::to_string(c.level) + raw_options(c.channels, c.bits, 8000) +
                " -o " + quote(flac) + " " + quote(raw)),
            0);

  wyn_stream_t *ft = wyn_open_read(flac.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->handler.names[0], "flac");
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.channels, c.channels);
  EXPECT_EQ(ft->signal.precision_bits, c.bits);
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_FLAC);
  EXPECT_EQ(ft->signal.total_samples, src.size());
  Samples const got = read_rest(ft);
  wyn_close(ft);
  // The sizes are compared first and fatally, so a short read is reported as two numbers and not
  // just as unequal vectors.
  ASSERT_EQ(got.size(), src.size());
  EXPECT_TRUE(got == src);
}

// Each depth of 8, 16 and 24 bits is met at levels 0, 5 and 8, with mono, stereo and one
// three-channel file spread among them.
INSTANTIATE_TEST_SUITE_P(Levels, FlacPeer,
                         ::testing::Values(PeerCase{0, 8, 1}, PeerCase{5, 8, 2},
                                           PeerCase{8, 8, 2}, PeerCase{0, 16, 2},
                                           PeerCase{5, 16, 2}, PeerCase{8, 16, 1},
                                           PeerCase{0, 24, 2}, PeerCase{5, 24, 3},
                                           PeerCase{8, 24, 2}));

// ------------------------------------------------------------------ the library's files

TEST(FlacWrite, ToolsAcceptTheFileAndDecodeItBitExact)
{
  TempDir dir;
  // 25 s at 8000 Hz, which gives 200000 samples per channel and 400000 values in src.
  Samples const src = test_signal(8000 * 25, 2, 16);
  wyn_comments_t comments = nullptr;
  wyn_append_comment(&comments, "ARTIST=Somebody");
  wyn_append_comment(&comments, "no equals sign");
  std::string const flac = library_flac(dir, "out.flac", src, 2, 16, 8000, comments);
  wyn_delete_comments(&comments);

  // The -t option makes the tool decode the whole file without writing output, so a damaged frame
  // shows up as a non-zero exit status.
  EXPECT_EQ(run("flac -s -t " + quote(flac)), 0);
  std::string const raw_in = dir.path("in.raw"), raw_out = dir.path("out.raw");
  ASSERT_TRUE(write_raw(raw_in, src, 2, 16));
  // The byte order and sign given here must be those write_raw uses, because the two raw files are
  // compared byte for byte.
  ASSERT_EQ(run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o " +
                quote(raw_out) + " " + quote(flac)),
            0);
  EXPECT_TRUE(read_file(raw_out) == read_file(raw_in));

  std::string list;
  ASSERT_EQ(run("metaflac --list " + quote(flac), &list), 0);
  // 25 s with a point every 10 s: points at 0, 10 and 20 s.
  EXPECT_NE(list.find("type: 3 (SEEKTABLE)"), std::string::npos) << list;
  // Point 1 aims at 10 s, sample 80000. With blocks of 4096 samples, frame 19 starts at 19 x 4096
  // = 77824 and frame 20 at 81920, which is already past the target.
  EXPECT_NE(list.find("seek points: 3"), std::string::npos) << list;
  // Each point is the first frame at or before its target.
  EXPECT_NE(list.find("point 1: sample_number=77824"), std::string::npos) << list;
  EXPECT_NE(list.find("comment[0]: ARTIST=Somebody"), std::string::npos) << list;
  // An entry without an equals sign is not a valid Vorbis comment, so the writer is expected to
  // file it under the name Comment.
  EXPECT_NE(list.find("comment[1]: Comment=no equals sign"), std::string::npos) << list;
  // STREAMINFO counts samples per channel, hence 200000 and not the 400000 values that were
  // written.
  EXPECT_NE(list.find("total samples: 200000"), std::string::npos) << list;

  // And the library reads its own comments back.
  wyn_stream_t *ft = wyn_open_read(flac.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The lookup is done in lower case against a name stored as ARTIST, so this also pins that names
  // match without regard to case.
  EXPECT_STREQ(wyn_find_comment(ft->out_of_band.comments, "artist"), "Somebody");
  wyn_close(ft);
}

TEST(FlacWrite, EightAndTwentyFourBitsRoundTrip)
{
  TempDir dir;
  // Both depths go through the writer and the reader of the library, with the tool's test in
  // between to confirm that the file itself is valid.
  for (unsigned bits : {8u, 24u}) {
    Samples const src = test_signal(5000, 2, bits);
    std::string const flac = library_flac(dir, "rt" + std::to_string(bits) + ".flac", src, 2, bits);
    EXPECT_EQ(run("flac -s -t " + quote(flac)), 0);
    EXPECT_TRUE(read_samples(flac) == src) << bits << " bits";
  }
}

// Unknown, reserved and implausible lengths give no estimate and no seek table.
TEST(FlacWrite, OnlyAPlausibleLengthGetsASeekTable)
{
  // total counts values over all channels, as the library does, while frames is the expected count
  // per channel. Zero frames stands for no estimate.
  struct Case {
    uint64_t total;
    unsigned channels, rate;
    uint64_t frames;
  };
  // The 5 s stereo case has 441000 values and gives 220500 frames. Three values in two channels
  // give 3 / 2 = 1, the incomplete frame being dropped. Zero channels must yield 0 without a
  // division by zero.
  Case const cases[] = {
      {0, 2, 44100, 0},
      {WYN_LENGTH_UNKNOWN, 2, 44100, 0},
      {WYN_LENGTH_IGNORE, 2, 44100, 0},
      {uint64_t(1) << 40, 2, 44100, 0},   // beyond STREAMINFO's 36 bits
      {uint64_t(0x7FFFF000) * 8, 1, 8000, 0}, // about 2300 hours
      {5 * 44100 * 2, 2, 44100, 5 * 44100},
      {3, 2, 44100, 1},
      {100, 0, 44100, 0},
  };
  for (Case const &c : cases)
    EXPECT_EQ(vek_flac_known_frames(c.total, c.channels, c.rate), c.frames) << c.total;

  TempDir dir;
  // 12 s at 8000 Hz in mono, so the 96000 samples per channel equal the number of values.
  Samples const src = test_signal(8000 * 12, 1, 16);
  for (bool known : {false, true}) {
    std::string const flac = library_flac(dir, known ? "k.flac" : "u.flac", src, 1, 16, 8000,
                                          nullptr, known);
    std::string list;
    ASSERT_EQ(run("metaflac --list " + quote(flac), &list), 0);
    // Comparing with known checks both directions: the table has to be there for a declared length
    // and absent for an undeclared one.
    EXPECT_EQ(list.find("SEEKTABLE") != std::string::npos, known) << list;
    // The library completes STREAMINFO at the end either way.
    EXPECT_NE(list.find("total samples: 96000"), std::string::npos) << list;
  }
}

TEST(FlacWrite, CompressionLevels)
{
  struct Case {
    double compression;
    bool ok;
  };
  // HUGE_VAL is accepted although it is no level from 0 to 8. The refused values cover a fraction,
  // both sides of the range, and NaN, which fails any ordered comparison and so needs a check that
  // does not let it slip through.
  Case const cases[] = {{HUGE_VAL, true}, {0, true}, {5, true}, {8, true},
                        {8.5, false},     {-1, false}, {9, false}, {NAN, false}};
  TempDir dir;
  Samples const src = test_signal(1000, 1, 16);
  for (Case const &c : cases) {
    // A new capture for each case keeps a message from an earlier refusal from satisfying the
    // check of a later one.
    MessageCapture messages;
    std::string const path = dir.path("level.flac");
    bool const ok = write_stream(path, "flac", src, 8000, 1,
                                 encoding_of(WYN_ENCODING_FLAC, 16, c.compression));
    EXPECT_EQ(ok, c.ok) << c.compression;
    EXPECT_EQ(messages.contains("FLAC compression level must be a whole number from 0 to 8"),
              !c.ok)
        << c.compression;
  }
}

// The odd rates are reported but not refused: writing has to succeed for all four, and the tool
// must accept each file.
TEST(FlacWrite, NonStandardRateIsReported)
{
  TempDir dir;
  Samples const src = test_signal(2000, 1, 16);
  for (double rate : {11025.0, 44100.0, 8000.0, 12345.0}) {
    MessageCapture messages;
    wyn_get_globals()->max_log_level = WYN_LOG_REPORT;
    std::string const path = dir.path("rate.flac");
    ASSERT_TRUE(write_stream(path, "flac", src, rate, 1, encoding_of(WYN_ENCODING_FLAC, 16)));
    bool const standard = rate == 44100.0 || rate == 8000.0;
    EXPECT_EQ(messages.contains("non-standard rate; output may not be streamable"), !standard)
        << rate;
    EXPECT_EQ(run("flac -s -t " + quote(path)), 0);
  }
}

// Rates beyond what the encoder takes, those beyond its 32-bit field too,
// are refused when the encoder starts.
TEST(FlacWrite, RateBeyondTheFormatIsRefused)
{
  TempDir dir;
  Samples const src = test_signal(100, 1, 16);
  // 2e6 still fits a 32-bit integer, while 5e9 and 1e12 exceed its maximum of 4294967295. The
  // latter two must not be wrapped or cut into some rate that the encoder would take.
  for (double rate : {2e6, 5e9, 1e12}) {
    MessageCapture messages;
    EXPECT_FALSE(write_stream(dir.path("r.flac"), "flac", src, rate, 1,
                              encoding_of(WYN_ENCODING_FLAC, 16)));
    // The text is the encoder library's own name for the status, so the refusal has to come from
    // its initialisation and be passed on in the message.
    EXPECT_TRUE(messages.contains("FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE")) << rate;
  }
}

TEST(FlacWrite, ClipsAreCounted)
{
  TempDir dir;
  std::string const path = dir.path("clip.flac");
  wyn_signal_info_t sig = signal_of(8000, 1, 16, 4);
  wyn_encoding_info_t enc = encoding_of(WYN_ENCODING_FLAC, 16);
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // Reduction to 16 bits adds 0x8000 and keeps the upper half. 0x7FFF7FFF becomes 0x7FFFFFFF and
  // still fits, giving 0x7FFF0000 without a clip. WYN_SAMPLE_MAX would overflow and is held at
  // 0x7FFF0000, the single clip counted. 0x00008000 is exactly half a step and rounds up to
  // 0x00010000.
  wyn_sample_t const in[] = {WYN_SAMPLE_MAX, 0x7FFF7FFF, WYN_SAMPLE_MIN, 0x00008000};
  EXPECT_EQ(wyn_write(ft, in, 4), 4u);
  // The count has to be read before wyn_close, after which ft must not be used.
  EXPECT_EQ(ft->clip_count, 1u);
  EXPECT_EQ(wyn_close(ft), 0);
  Samples const expect = {0x7FFF0000, 0x7FFF0000, WYN_SAMPLE_MIN, 0x00010000};
  EXPECT_TRUE(read_samples(path) == expect);
}

// ------------------------------------------------------------------ reading

class FlacReadCounts : public ::testing::TestWithParam<size_t> {};

// Odd counts end in the middle of a stereo pair, and 8191 is one less than the 8192 values of a
// 4096-sample stereo block. The reader must keep what is left of a block and hand it out first on
// the next call.
TEST_P(FlacReadCounts, GiveTheSamplesOfOneLargeRead)
{
  TempDir dir;
  Samples const src = test_signal(9000, 2, 16);
  std::string const flac = library_flac(dir, "c.flac", src, 2, 16);
  EXPECT_TRUE(read_samples(flac, nullptr, GetParam()) == src);
}

INSTANTIATE_TEST_SUITE_P(Counts, FlacReadCounts, ::testing::Values(1, 3, 7, 8191));

TEST(FlacRead, SeekMatchesTheToolsSkip)
{
  TempDir dir;
  unsigned const channels = 2;
  Samples const src = test_signal(8000 * 23, channels, 16);
  std::string const flac = library_flac(dir, "s.flac", src, channels, 16);
  wyn_stream_t *ft = wyn_open_read(flac.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  Samples buf(5000);
  // Read to the end first: seeking back must still work.
  read_rest(ft);
  // Positions are per channel. 4095 and 4096 lie on either side of the first block boundary, 81234
  // falls inside the block from 77824 to 81919, and 183990 leaves only 10 of the 184000 samples.
  for (uint64_t k : {0ull, 1ull, 4095ull, 4096ull, 81234ull, 183990ull}) {
    std::string const raw = dir.path("skip.raw");
    ASSERT_EQ(run("flac -s -d -f --force-raw-format --endian=little --sign=signed --skip=" +
                  std::to_string(k) + " -o " + quote(raw) + " " + quote(flac)),
              0);
    std::vector<int16_t> const expect = read_raw16(raw);
    ASSERT_EQ(wyn_seek(ft, k * channels, 0), 0) << k;
    // A seek leaves the core's count alone; the host keeps it.
    ft->samples_done = k * channels;
    // The buffer holds 2500 samples per channel. After the seek to 183990 only 20 values remain,
    // so the expected count is the smaller of the two sizes.
    size_t const n = wyn_read(ft, buf.data(), buf.size());
    ASSERT_EQ(n, std::min<size_t>(buf.size(), expect.size())) << k;
    // The library holds samples left-justified in 32 bits, so a 16-bit value from the tool is
    // multiplied by 65536 before comparing.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], wyn_sample_t(expect[i]) * 65536) << k << " " << i;
  }
  // The very end: nothing more to read; beyond it: a failure with a message.
  EXPECT_EQ(wyn_seek(ft, src.size(), 0), 0);
  EXPECT_EQ(wyn_read(ft, buf.data(), buf.size()), 0u);
  // This is 4000 values, or 2000 samples per channel, past the end.
  EXPECT_EQ(wyn_seek(ft, src.size() + 2 * channels * 1000, 0), WYN_FAILURE);
  EXPECT_NE(ft->error_text[0], '\0');
  // And the decoder is usable again afterwards.
  ASSERT_EQ(wyn_seek(ft, 2 * channels, 0), 0);
  ft->samples_done = 2 * channels;
  ASSERT_EQ(wyn_read(ft, buf.data(), 4), 4u);
  // Seeking to sample 2 of each channel skips 2 x 2 = 4 values, so the four values read are src[4]
  // to src[7].
  EXPECT_TRUE(Samples(buf.begin(), buf.begin() + 4) == Samples(src.begin() + 4, src.begin() + 8));
  wyn_close(ft);
}

TEST(FlacRead, SeekOnAStreamOpenForWritingFails)
{
  TempDir dir;
  std::string const path = dir.path("w.flac");
  wyn_signal_info_t sig = signal_of(8000, 1, 16, 0);
  wyn_encoding_info_t enc = encoding_of(WYN_ENCODING_FLAC, 16);
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The handler's function is called directly, so the refusal tested is its own and not one made
  // earlier by wyn_seek. The failed seek must leave the stream in a state that still closes
  // without error.
  EXPECT_EQ(ft->handler.seek(ft, 0), WYN_FAILURE);
  EXPECT_EQ(wyn_close(ft), 0);
}

// A second comment block, put in by hand right after STREAMINFO.
TEST(FlacRead, SecondCommentBlockIsIgnoredWithOneWarning)
{
  TempDir dir;
  Samples const src = test_signal(3000, 1, 16);
  wyn_comments_t comments = nullptr;
  wyn_append_comment(&comments, "LATER=2");
  std::string const flac = library_flac(dir, "two.flac", src, 1, 16, 8000, comments);
  wyn_delete_comments(&comments);

  std::vector<unsigned char> bytes = read_file(flac);
  // 42 is the 4-byte marker, the 4-byte block header and the 34-byte STREAMINFO body, so it is the
  // offset where the next block begins.
  ASSERT_GT(bytes.size(), 42u);
  ASSERT_EQ(bytes[4] & 0x7F, 0); // STREAMINFO, 34 bytes, not last
  std::string const vendor = "v", entry = "FIRST=1";
  std::vector<unsigned char> body;
  // Lengths inside a Vorbis comment are little-endian, unlike the big-endian numbers of FLAC
  // itself.
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
  };
  le32(uint32_t(vendor.size()));
  body.insert(body.end(), vendor.begin(), vendor.end());
  le32(1);
  le32(uint32_t(entry.size()));
  body.insert(body.end(), entry.begin(), entry.end());
  // Type 4 is a Vorbis comment, and its clear top bit says that more blocks follow. The length is
  // 24 bits, big-endian. The body is 4 + 1 + 4 + 4 + 7 = 20 bytes, so the low byte is enough; a
  // body over 255 bytes would need the others too.
  std::vector<unsigned char> block = {4, 0, 0, uint8_t(body.size())};
  block.insert(block.end(), body.begin(), body.end());
  // Inserted ahead of the library's own block, this one is met first. FIRST must therefore be kept
  // and LATER ignored. Seek points count from the first audio frame, so the added bytes do not
  // upset them.
  bytes.insert(bytes.begin() + 42, block.begin(), block.end());
  write_file(flac, bytes);

  MessageCapture messages;
  wyn_stream_t *ft = wyn_open_read(flac.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(wyn_num_comments(ft->out_of_band.comments), 1u);
  EXPECT_STREQ(wyn_find_comment(ft->out_of_band.comments, "FIRST"), "1");
  size_t warnings = 0;
  // The messages are counted, not just searched for, so a warning given twice fails the test.
  for (Message const &m : messages.messages())
    if (m.text == "multiple Vorbis comment block ignored") ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(read_rest(ft) == src);
  wyn_close(ft);
}

TEST(FlacRead, MalformedInputFailsCleanly)
{
  TempDir dir;
  Samples const src = test_signal(20000, 2, 16);
  std::string const good = library_flac(dir, "good.flac", src, 2, 16);
  std::vector<unsigned char> const bytes = read_file(good);

  std::vector<unsigned char> junk = {'f', 'L', 'a', 'C'};
  uint32_t r = 7;
  // A linear congruential generator with a fixed start makes the same junk on each run. Unsigned
  // arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  for (int i = 0; i < 3000; ++i) junk.push_back(uint8_t((r = r * 1664525u + 1013904223u) >> 24));
  struct Case {
    char const *name;
    std::vector<unsigned char> bytes;
  };
  // The three inputs stop at different stages: nothing after the marker, noise where the metadata
  // should be, and a STREAMINFO cut at byte 30 of 42. Opening has to fail for each of them.
  Case const cases[] = {
      {"magic.flac", {'f', 'L', 'a', 'C'}},
      {"junk.flac", junk},
      {"header.flac", std::vector<unsigned char>(bytes.begin(), bytes.begin() + 30)},
  };
  for (Case const &c : cases) {
    MessageCapture messages;
    std::string const path = dir.path(c.name);
    write_file(path, c.bytes);
    EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr) << c.name;
    EXPECT_TRUE(messages.contains("FLAC ERROR")) << c.name;
  }

  // Cut in the audio or damaged in the middle: reads stop or go on, never crash.
  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
  std::vector<unsigned char> damaged = bytes;
  // XOR with a non-zero value changes each of the 200 bytes. The metadata in front stays whole, so
  // opening is expected to succeed and the trouble to appear only while reading.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 200; ++i) damaged[i] ^= 0x5A;
  for (auto const *b : {&cut, &damaged}) {
    MessageCapture messages;
    std::string const path = dir.path("part.flac");
    write_file(path, *b);
    wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    Samples const got = read_rest(ft, 777);
    // Only the amount is checked, because the content after a damaged frame is not defined here.
    // Errors may shorten the output but must not make it longer than the source.
    EXPECT_LE(got.size(), src.size());
    EXPECT_EQ(wyn_close(ft), 0);
  }
}

} // namespace
