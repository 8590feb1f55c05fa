// The file types over the run-time-bound sound-file library: the peer
// converter's files in every encoding the records list, read bit-exactly
// against the peer's own conversion to WAV; the library's files in every
// listed encoding checked by the peer's info tool and converted back; the
// encoding, subtype and extension tables; the log relay; the length rule;
// seeks and odd-sized reads; and a library that cannot be found.
#include "handler_stream.h"

#include "core/getters.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

using namespace wyntest;

extern "C" {
// A list of names ended by a null pointer. The pointer itself can be changed, which lets the last
// test put in names that do not exist.
extern char const *const *vek_sndfile_library_names;
// Returns the library's subtype code, or 0 when the encoding has none at this size.
int vek_sndfile_subtype(unsigned size, wyn_encoding_t encoding);
wyn_encoding_t vek_sndfile_encoding(int format, unsigned *size);
// Accepts a path or a bare type name and returns 0 when it knows neither.
int vek_sndfile_major_format(char const *name);
uint64_t vek_sndfile_length(int64_t frames, unsigned channels);
// Relays the lines in [from, end) and returns where it stopped, which is the starting point for
// the next call.
char const *vek_sndfile_relay_lines(char const *path, char const *from, char const *end);
}

namespace {

// The tests need the library itself; a build without its runtime skips them.
bool library_present()
{
  // Only a probe: the handle is closed at once. RTLD_NOW resolves all symbols here, so a library
  // that cannot be fully linked counts as absent.
  void *h = dlopen("libsndfile.so.1", RTLD_NOW);
  if (h) dlclose(h);
  return h != nullptr;
}
// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on. Use it directly in a test body.
#define NEED_LIBRARY()                                                                           \
  if (!library_present()) GTEST_SKIP() << "libsndfile.so.1 is not installed for this build"

constexpr unsigned frames = 3000;

// The channel count is part of the name, so a mono and a stereo source can share a directory.
// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns a string.
std::string write_source(TempDir const &dir, unsigned channels)
{
  std::string const path = dir.path("source" + std::to_string(channels) + ".wav");
  EXPECT_TRUE(write_stream(path, "wav", test_signal(frames, channels, 16), 8000, channels,
                           encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  return path;
}

// The largest difference between two sample runs of equal length, or -1.
int64_t largest_difference(Samples const &a, Samples const &b)
{
  if (a.size() != b.size()) return -1;
  int64_t d = 0;
  // Widened to 64 bits before subtracting, since samples of opposite sign can differ by more than
  // 32 bits hold.
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int64_t(a[i]) - int64_t(b[i])));
  return d;
}

bool floating(wyn_encoding_t e) { return e == WYN_ENCODING_FLOAT_PCM; }

// Channels of a test file: the GSM and instrument types are mono.
unsigned channels_for(std::string const &type, wyn_encoding_t e)
{
  // The type is compared in lower case, so callers with a type such as CAF pass the lowered
  // extension.
  return e == WYN_ENCODING_GSM || type == "xi" ? 1 : 2;
}

// ------------------------------------------------------------------ the peer's files

struct PeerCase {
  char const *extension;
  char const *option; // the peer's encoding flag
  // What the reader must report for the file, as does bits: 4 for the ADPCM codecs and 0 for GSM,
  // which has no fixed size per sample.
  wyn_encoding_t encoding;
  unsigned bits;
};

class PeerFiles : public ::testing::TestWithParam<PeerCase> {};

// The peer encodes a WAV source and then decodes its own result to a second WAV. Reading the
// encoded file directly must give the same samples as reading that second WAV, so the codec's loss
// is on both sides and drops out of the comparison.
TEST_P(PeerFiles, ReadBitExactlyAgainstThePeersConversion)
{
  NEED_LIBRARY();
  PeerCase const c = GetParam();
  TempDir dir;
  unsigned const channels = channels_for(c.extension, c.encoding);
  std::string const source = write_source(dir, channels);
  std::string const file = dir.path(std::string("peer.") + c.extension);
  std::string const back = dir.path("back.wav");
  ASSERT_EQ(sndfile_convert(std::string("-") + c.option, source, file), 0);
  // 32-bit output keeps every bit of the widest integer encoding in the table.
  ASSERT_EQ(sndfile_convert("-pcm32", file, back), 0);

  wyn_stream_t *ft = wyn_open_read(file.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->encoding.encoding, c.encoding);
  EXPECT_EQ(ft->encoding.sample_bits, c.bits);
  EXPECT_EQ(ft->signal.channels, channels);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  Samples const got = read_rest(ft);
  wyn_close(ft);
  Samples const expected = read_samples(back);
  // Without this, two failed reads would compare as equal empty runs.
  ASSERT_FALSE(expected.empty());
  // Checked apart from the values because largest_difference returns -1 for unequal lengths, which
  // would satisfy the limit of 1 below.
  EXPECT_EQ(got.size(), expected.size());
  // Floating-point data keep their level; the peer's conversion to
  // integers may round the other way.
  if (floating(c.encoding))
    EXPECT_LE(largest_difference(got, expected), 1) << c.extension << " " << c.option;
  else
    EXPECT_TRUE(got == expected) << c.extension << " " << c.option;
}

// The flag and the expected encoding must describe the same format. Eight-bit PCM is unsigned in
// w64 and signed in the other types listed.
PeerCase const peer_cases[] = {
    {"caf", "pcms8", WYN_ENCODING_SIGNED_PCM, 8},
    {"caf", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"caf", "pcm24", WYN_ENCODING_SIGNED_PCM, 24},
    {"caf", "pcm32", WYN_ENCODING_SIGNED_PCM, 32},
    {"caf", "float32", WYN_ENCODING_FLOAT_PCM, 32},
    {"caf", "float64", WYN_ENCODING_FLOAT_PCM, 64},
    {"caf", "ulaw", WYN_ENCODING_ULAW, 8},
    {"caf", "alaw", WYN_ENCODING_ALAW, 8},
    {"w64", "pcmu8", WYN_ENCODING_UNSIGNED_PCM, 8},
    {"w64", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"w64", "pcm24", WYN_ENCODING_SIGNED_PCM, 24},
    {"w64", "pcm32", WYN_ENCODING_SIGNED_PCM, 32},
    {"w64", "float32", WYN_ENCODING_FLOAT_PCM, 32},
    {"w64", "float64", WYN_ENCODING_FLOAT_PCM, 64},
    {"w64", "ulaw", WYN_ENCODING_ULAW, 8},
    {"w64", "alaw", WYN_ENCODING_ALAW, 8},
    {"w64", "ima-adpcm", WYN_ENCODING_IMA_ADPCM, 4},
    {"w64", "ms-adpcm", WYN_ENCODING_MS_ADPCM, 4},
    {"w64", "gsm610", WYN_ENCODING_GSM, 0},
    {"paf", "pcms8", WYN_ENCODING_SIGNED_PCM, 8},
    {"paf", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"paf", "pcm24", WYN_ENCODING_SIGNED_PCM, 24},
    {"fap", "pcms8", WYN_ENCODING_SIGNED_PCM, 8},
    {"fap", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"fap", "pcm24", WYN_ENCODING_SIGNED_PCM, 24},
    {"mat4", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"mat4", "pcm32", WYN_ENCODING_SIGNED_PCM, 32},
    {"mat4", "float32", WYN_ENCODING_FLOAT_PCM, 32},
    {"mat4", "float64", WYN_ENCODING_FLOAT_PCM, 64},
    {"mat5", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"mat5", "pcm32", WYN_ENCODING_SIGNED_PCM, 32},
    {"mat5", "float32", WYN_ENCODING_FLOAT_PCM, 32},
    {"mat5", "float64", WYN_ENCODING_FLOAT_PCM, 64},
    {"pvf", "pcms8", WYN_ENCODING_SIGNED_PCM, 8},
    {"pvf", "pcm16", WYN_ENCODING_SIGNED_PCM, 16},
    {"pvf", "pcm32", WYN_ENCODING_SIGNED_PCM, 32},
};

std::string case_name(::testing::TestParamInfo<PeerCase> const &info)
{
  std::string n = std::string(info.param.extension) + "_" + info.param.option;
  // Test names may hold only letters, digits and underscores, so ima-adpcm becomes ima_adpcm.
  for (char &ch : n)
    if (ch == '-') ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Sndfile, PeerFiles, ::testing::ValuesIn(peer_cases), case_name);

// ------------------------------------------------------------------ the library's files

struct WriteCase {
  char const *type; // as given to the open; the file's extension is its lower case
  wyn_encoding_t encoding;
  unsigned bits;
};

class LibraryFiles : public ::testing::TestWithParam<WriteCase> {};

// The opposite direction: files written here must be accepted by the peer's info tool, and the
// peer's decoding must agree with ours. Where the encoding can hold the signal exactly, the
// samples must also equal what was written.
TEST_P(LibraryFiles, PassThePeersInfoToolAndConvertBack)
{
  NEED_LIBRARY();
  WriteCase const c = GetParam();
  TempDir dir;
  std::string extension = c.type;
  // The cast keeps a negative char away from tolower, for which it is undefined.
  for (char &ch : extension) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string const file = dir.path("out." + extension);
  std::string const back = dir.path("back.wav");
  // The test signal has 16 significant bits, so signed PCM of 16 bits or more holds it without
  // loss.
  bool const lossless = c.encoding == WYN_ENCODING_SIGNED_PCM && c.bits >= 16;
  unsigned const channels = channels_for(extension, c.encoding);
  Samples const signal = test_signal(frames, channels, 16);
  ASSERT_TRUE(write_stream(file, c.type, signal, 8000, channels, encoding_of(c.encoding, c.bits)))
      << c.type;
  ASSERT_EQ(run("sndfile-info " + quote(file) + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(sndfile_convert("-pcm32", file, back), 0);
  // Both runs come from this project's reader: one from the file itself, one from the peer's WAV
  // made from it.
  Samples const ours = read_samples(file);
  Samples const peer = read_samples(back);
  ASSERT_FALSE(peer.empty());
  if (floating(c.encoding))
    EXPECT_LE(largest_difference(ours, peer), 1);
  else
    EXPECT_TRUE(ours == peer);
  // Floating point belongs here too: a 32-bit float carries 24 significant bits, more than the
  // signal's 16.
  if (lossless || floating(c.encoding)) {
    EXPECT_TRUE(ours == signal);
  }
  // A lossy codec may pad to whole blocks but keeps the signal's length.
  EXPECT_GE(peer.size(), signal.size());
}

// CAF in capitals checks that the type name is matched in any case, and mat is listed beside mat4
// and mat5 as a name of its own.
WriteCase const write_cases[] = {
    {"caf", WYN_ENCODING_SIGNED_PCM, 16},  {"CAF", WYN_ENCODING_SIGNED_PCM, 16},
    {"caf", WYN_ENCODING_SIGNED_PCM, 24},  {"caf", WYN_ENCODING_SIGNED_PCM, 32},
    {"caf", WYN_ENCODING_SIGNED_PCM, 8},   {"caf", WYN_ENCODING_FLOAT_PCM, 32},
    {"caf", WYN_ENCODING_FLOAT_PCM, 64},   {"caf", WYN_ENCODING_ALAW, 8},
    {"caf", WYN_ENCODING_ULAW, 8},         {"fap", WYN_ENCODING_SIGNED_PCM, 24},
    {"fap", WYN_ENCODING_SIGNED_PCM, 16},  {"fap", WYN_ENCODING_SIGNED_PCM, 8},
    {"mat4", WYN_ENCODING_SIGNED_PCM, 16}, {"mat4", WYN_ENCODING_SIGNED_PCM, 32},
    {"mat4", WYN_ENCODING_FLOAT_PCM, 32},  {"mat4", WYN_ENCODING_FLOAT_PCM, 64},
    {"mat", WYN_ENCODING_SIGNED_PCM, 16},  {"mat5", WYN_ENCODING_SIGNED_PCM, 16},
    {"mat5", WYN_ENCODING_SIGNED_PCM, 32}, {"mat5", WYN_ENCODING_FLOAT_PCM, 32},
    {"mat5", WYN_ENCODING_FLOAT_PCM, 64},  {"paf", WYN_ENCODING_SIGNED_PCM, 24},
    {"paf", WYN_ENCODING_SIGNED_PCM, 16},  {"paf", WYN_ENCODING_SIGNED_PCM, 8},
    {"pvf", WYN_ENCODING_SIGNED_PCM, 32},  {"pvf", WYN_ENCODING_SIGNED_PCM, 16},
    {"w64", WYN_ENCODING_SIGNED_PCM, 16},  {"w64", WYN_ENCODING_SIGNED_PCM, 24},
    {"w64", WYN_ENCODING_SIGNED_PCM, 32},  {"w64", WYN_ENCODING_UNSIGNED_PCM, 8},
    {"w64", WYN_ENCODING_FLOAT_PCM, 32},   {"w64", WYN_ENCODING_FLOAT_PCM, 64},
    {"w64", WYN_ENCODING_ALAW, 8},         {"w64", WYN_ENCODING_ULAW, 8},
    {"w64", WYN_ENCODING_IMA_ADPCM, 4},    {"w64", WYN_ENCODING_MS_ADPCM, 4},
    {"w64", WYN_ENCODING_GSM, 0},          {"xi", WYN_ENCODING_DPCM, 16},
    {"xi", WYN_ENCODING_DPCM, 8},
};

// The encoding appears as its enum number. The index at the end keeps names unique even if a row
// is repeated.
std::string write_name(::testing::TestParamInfo<WriteCase> const &info)
{
  return std::string(info.param.type) + "_" + std::to_string(int(info.param.encoding)) + "_" +
         std::to_string(info.param.bits) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Sndfile, LibraryFiles, ::testing::ValuesIn(write_cases), write_name);

// The library codes -2^31 in the laws as the positive peak: a negative peak
// must stay negative.
TEST(SndfileWrite, LawsKeepTheNegativePeak)
{
  NEED_LIBRARY();
  TempDir dir;
  for (char const *type : {"caf", "w64"})
    for (wyn_encoding_t e : {WYN_ENCODING_ULAW, WYN_ENCODING_ALAW}) {
      std::string const file = dir.path(std::string("peak.") + type);
      std::string const back = dir.path("peak.wav");
      // The negative peak, the positive peak, the negative peak's neighbour and silence. The first
      // and third must fall on the same code.
      Samples const peaks = {INT32_MIN, INT32_MAX, INT32_MIN + 1, 0};
      ASSERT_TRUE(write_stream(file, type, peaks, 8000, 1, encoding_of(e, 8)));
      ASSERT_EQ(sndfile_convert("-pcm16", file, back), 0);
      // Decoded both by our reader and by the peer, so a sign error in the file cannot be hidden
      // by our own reading.
      for (Samples const &got : {read_samples(file), read_samples(back)}) {
        ASSERT_EQ(got.size(), peaks.size());
        // Beyond half scale on the negative side; a peak that changed sign would be large and
        // positive.
        EXPECT_LT(got[0], -(1 << 30)) << type << " " << e;
        EXPECT_EQ(got[0], -got[1]) << type << " " << e;
        EXPECT_EQ(got[0], got[2]) << type << " " << e;
      }
    }
}

// Through the pseudo-format the major format comes from the path, in any case.
TEST(SndfileWrite, PseudoFormatTakesTheTypeFromTheExtension)
{
  NEED_LIBRARY();
  TempDir dir;
  Samples const signal = test_signal(frames, 1, 16);
  std::string const file = dir.path("OUT.W64");
  ASSERT_TRUE(write_stream(file, "sndfile", signal, 8000, 1,
                           encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  std::string info;
  // The tool's report, with both output streams joined, shows which format was really written. The
  // readback below names w64 explicitly and so does not prove it.
  ASSERT_EQ(run("sndfile-info " + quote(file) + " 2>&1", &info), 0);
  EXPECT_NE(info.find("W64"), std::string::npos) << info;
  EXPECT_TRUE(read_samples(file, "w64") == signal);
}

// A Sound Designer II file needs a resource fork that the library cannot
// reach through a stream: the write is refused and leaves no stray file.
TEST(SndfileWrite, SoundDesignerIsRefusedWithoutAStrayFile)
{
  NEED_LIBRARY();
  TempDir dir;
  // The stray file would appear in the working directory, not in the temporary one. Removing a
  // leftover first means that one found afterwards comes from this write.
  std::remove("._");
  MessageCapture capture;
  EXPECT_FALSE(write_stream(dir.path("out.sd2"), "sd2", test_signal(100, 1, 16), 8000, 1,
                            encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  EXPECT_TRUE(capture.contains("cannot be written through a stream"));
  FILE *stray = std::fopen("._", "rb");
  EXPECT_EQ(stray, nullptr);
  if (stray) std::fclose(stray);
}

// ------------------------------------------------------------------ reading rules

TEST(SndfileRead, RawWithoutARateTriesEightKilohertz)
{
  // Raw data has no header, so encoding and channels come from the caller; the rate is left at 0
  // to trigger the fallback. 400 bytes of 16-bit mono make 200 samples.
  NEED_LIBRARY();
  TempDir dir;
  std::string const file = dir.path("x.raw");
  write_file(file, std::vector<unsigned char>(400, 0x10));
  wyn_encoding_info_t enc = encoding_of(WYN_ENCODING_SIGNED_PCM, 16);
  wyn_signal_info_t sig = signal_of(0, 1, 16, 0);
  MessageCapture capture;
  wyn_stream_t *ft = wyn_open_read(file.c_str(), &sig, &enc, "sndfile");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.total_samples, 200u);
  EXPECT_TRUE(capture.contains("sample rate not specified; trying 8kHz"));
  wyn_close(ft);
}

TEST(SndfileRead, OddSizedReadsEqualOneLargeRead)
{
  NEED_LIBRARY();
  TempDir dir;
  ASSERT_EQ(sndfile_convert("-ima-adpcm", write_source(dir, 2), dir.path("x.w64")), 0);
  Samples const whole = read_samples(dir.path("x.w64"));
  ASSERT_FALSE(whole.empty());
  // None of these sizes is a multiple of the two channels, so requests end in the middle of a
  // frame. Nothing may be lost or repeated at the joins.
  for (size_t chunk : {1, 3, 7}) EXPECT_TRUE(read_samples(dir.path("x.w64"), nullptr, chunk) == whole);
}

// MS ADPCM is coded in blocks, so a seek to a frame within a block must still give the samples a
// decode from the start gives.
TEST(SndfileRead, SeekMatchesAStraightDecode)
{
  NEED_LIBRARY();
  TempDir dir;
  std::string const file = dir.path("x.w64");
  ASSERT_EQ(sndfile_convert("-ms-adpcm", write_source(dir, 2), file), 0);
  Samples const whole = read_samples(file);
  // Keeps the middle position, sample 2468, well inside the data.
  ASSERT_GT(whole.size(), 4000u);
  // Positions count samples over both channels and are therefore even: the start, the second
  // frame, frame 1234 and the last frame. Each uses a newly opened stream, so no earlier seek can
  // influence it.
  for (uint64_t at : {uint64_t(0), uint64_t(2), uint64_t(1234 * 2), uint64_t(whole.size() - 2)}) {
    wyn_stream_t *ft = wyn_open_read(file.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(wyn_seek(ft, at, 0), 0);
    Samples const rest = read_rest(ft, 100);
    wyn_close(ft);
    EXPECT_TRUE(Samples(whole.begin() + long(at), whole.end()) == rest) << at;
  }
}

// ------------------------------------------------------------------ tables

TEST(SndfileTables, SubtypesOfEncodings)
{
  // Major format and subtype occupy separate bits of the format word and are joined by OR: 0xB0000
  // for W64 and 2 for 16-bit PCM.
  EXPECT_EQ(vek_sndfile_subtype(16, WYN_ENCODING_SIGNED_PCM) | vek_sndfile_major_format("out.w64"),
            0xB0002);
  // A size-less encoding maps whatever precision stands in for its size.
  EXPECT_EQ(vek_sndfile_subtype(16, WYN_ENCODING_GSM), 0x20);
  EXPECT_EQ(vek_sndfile_subtype(0, WYN_ENCODING_GSM), 0x20);
  EXPECT_EQ(vek_sndfile_subtype(16, WYN_ENCODING_DWVWN), 0x43);
  // 12-bit PCM has no subtype, hence 0. For G.723 the size selects the variant: 5 bits give 0x32.
  EXPECT_EQ(vek_sndfile_subtype(12, WYN_ENCODING_SIGNED_PCM), 0);
  EXPECT_EQ(vek_sndfile_subtype(5, WYN_ENCODING_G723), 0x32);
  EXPECT_EQ(vek_sndfile_subtype(8, WYN_ENCODING_VORBIS), 0);
}

TEST(SndfileTables, EncodingsOfFormatWords)
{
  // A start value that no case expects shows whether the call really stores a size.
  unsigned size = 99;
  // Under the FLAC major format the PCM subtype supplies only the size. 32-bit PCM is unknown
  // there, while the same subtype 4 under WAV, 0x10000, is ordinary 32-bit PCM.
  EXPECT_EQ(vek_sndfile_encoding(0x170002, &size), WYN_ENCODING_FLAC);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(vek_sndfile_encoding(0x170004, &size), WYN_ENCODING_UNKNOWN);
  EXPECT_EQ(vek_sndfile_encoding(0x10004, &size), WYN_ENCODING_SIGNED_PCM);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(vek_sndfile_encoding(0x10020, &size), WYN_ENCODING_GSM);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(vek_sndfile_encoding(0x10060, &size), WYN_ENCODING_UNKNOWN);
}

TEST(SndfileTables, MajorFormatsOfNames)
{
  EXPECT_EQ(vek_sndfile_major_format("a/b.FLAC"), 0x170000);
  EXPECT_EQ(vek_sndfile_major_format("CAF"), 0x180000);
  // fap and paf share the major format 0x50000 and differ in the byte-order bits: 0x10000000 is
  // little-endian, 0x20000000 big-endian.
  EXPECT_EQ(vek_sndfile_major_format("x.fap"), 0x10050000);
  EXPECT_EQ(vek_sndfile_major_format("x.paf"), 0x20050000);
  EXPECT_EQ(vek_sndfile_major_format("x.mat"), 0xC0000);
  // vox is headerless, so the result is raw, 0x40000, already joined with its ADPCM subtype 0x21.
  EXPECT_EQ(vek_sndfile_major_format("x.vox"), 0x40021);
  EXPECT_EQ(vek_sndfile_major_format("x.mp3"), 0);
  // An empty extension and an overlong one are both unknown, not errors.
  EXPECT_EQ(vek_sndfile_major_format("x."), 0);
  EXPECT_EQ(vek_sndfile_major_format("x.aiffaiffaiffaiffaiff"), 0);
}

// Length is frames times channels, and 0 stands for unknown. Negative counts and implausibly large
// ones give 0; INT64_MAX with two channels would not even fit a signed 64-bit product.
TEST(SndfileTables, LengthFromAFrameCount)
{
  EXPECT_EQ(vek_sndfile_length(100, 2), 200u);
  EXPECT_EQ(vek_sndfile_length(0, 2), 0u);
  EXPECT_EQ(vek_sndfile_length(-1, 2), 0u);
  // What the library reports for a pipe.
  EXPECT_EQ(vek_sndfile_length(INT64_MAX / 4, 1), 0u);
  EXPECT_EQ(vek_sndfile_length(INT64_MAX, 2), 0u);
}

// ------------------------------------------------------------------ log relay

TEST(SndfileLog, RelaysEachLineOnceAndStopsAtTheText)
{
  MessageCapture capture;
  // Plain lines are relayed at debug level, so the limit is raised to let them through.
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
  // The last line has no newline: nothing past the text is read.
  std::string const text = "first\n*** Warning : odd chunk\nlast";
  // Copied to a vector because a string keeps a zero byte after its text, which could hide a read
  // past the end.
  std::vector<char> buf(text.begin(), text.end());
  char const *end = buf.data() + buf.size();
  char const *at = vek_sndfile_relay_lines("f.caf", buf.data(), end);
  EXPECT_EQ(at, end);
  ASSERT_EQ(capture.messages().size(), 3u);
  EXPECT_EQ(capture.messages()[0].text, "`f.caf': first");
  EXPECT_EQ(capture.messages()[0].level, unsigned(WYN_LOG_DEBUG));
  // The warning marker is stripped from the text and turned into the message's level.
  EXPECT_EQ(capture.messages()[1].text, "`f.caf': odd chunk");
  EXPECT_EQ(capture.messages()[1].level, unsigned(WYN_LOG_WARN));
  EXPECT_EQ(capture.messages()[2].text, "`f.caf': last");
  capture.clear();
  // Starting from the returned position with no new text relays nothing, so repeated calls do not
  // repeat lines.
  EXPECT_EQ(vek_sndfile_relay_lines("f.caf", at, end), end);
  EXPECT_TRUE(capture.messages().empty());
}

// ------------------------------------------------------------------ no library

TEST(SndfileBinding, MissingLibraryFailsWithTheMessage)
{
  // Needs no NEED_LIBRARY: these names fail to load whether or not the library is installed.
  static char const *const none[] = {"libwyn-no-such-library-a", "libwyn-no-such-library-b",
                                     nullptr};
  // Restored at the end of the test for the tests that may run after it. The checks in between are
  // EXPECTs, which do not return early and skip the restoring.
  char const *const *saved = vek_sndfile_library_names;
  vek_sndfile_library_names = none;
  TempDir dir;
  // WAV does not go through the library, so the source can be written while the names are
  // replaced. Opening it as caf then forces the library to be loaded.
  std::string const source = write_source(dir, 1);
  MessageCapture capture;
  EXPECT_EQ(wyn_open_read(source.c_str(), nullptr, nullptr, "caf"), nullptr);
  EXPECT_TRUE(capture.contains("Unable to load libsndfile library"));
  // Cleared so that the second message must come from the write.
  capture.clear();
  EXPECT_FALSE(write_stream(dir.path("o.w64"), "w64", test_signal(100, 1, 16), 8000, 1,
                            encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  EXPECT_TRUE(capture.contains("Unable to load libsndfile library"));
  vek_sndfile_library_names = saved;
}

} // namespace
