// MP3: files of the encoder's own tool read and compared with its decoder
// (aligned, SNR), lengths from TLEN, Xing counts and scans against the
// frames in the file, tags against the tool's inputs, reads in odd counts,
// seeks against a straight decode, the library's files in each compression
// mode to a file and to a pipe, the tag rewrite at close, and the codec
// libraries missing.
#include "handler_stream.h"
#include "mp3_fixtures.h"

#include "core/getters.h"

#include <gtest/gtest.h>

#include <id3tag.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wyntest;

extern "C" {
// The pointers themselves are not const, so a test can swap in another null-terminated list of
// names and put the old one back.
extern char const *const *vek_mp3_mad_library_names;
extern char const *const *vek_mp3_lame_library_names;
// Gives the whole length of a tag that starts at p, with c bytes at hand, or 0 when there is none
// or its header is cut short or malformed.
size_t vek_mp3_tag_size(unsigned char const *p, size_t c);
wyn_sample_t vek_mp3_fixed_to_sample(int32_t v);
float vek_mp3_sample_to_float(wyn_sample_t s);
}

namespace {

// A loud two-tone stereo (or mono) signal as 16-bit values, left-justified.
Samples tones(size_t frames, unsigned channels, double rate, double level = 0.5)
{
  Samples s(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c) {
      double const t = double(f) / rate;
      // Channel 0 carries 440 Hz and channel 1 carries 660 Hz, so swapped channels would show in a
      // comparison. The weights 0.6 and 0.4 add up to 1, which keeps the peak within level.
      double const x = level * (0.6 * std::sin(2 * M_PI * (440.0 + 220.0 * c) * t) +
                                0.4 * std::sin(2 * M_PI * 1234.5 * t));
      // The shift is done unsigned because shifting a negative signed value left is undefined
      // before C++20. A value of -16384 becomes 0xFFFFC000 and then 0xC0000000, which is -0.5 of
      // full scale.
      s[f * channels + c] = wyn_sample_t(uint32_t(int32_t(std::lround(x * 32767))) << 16);
    }
  return s;
}

std::string make_wav(TempDir const &dir, std::string const &name, Samples const &s, double rate,
                     unsigned channels)
{
  std::string const path = dir.path(name);
  // This has to be EXPECT: the ASSERT macros return without a value, which a function returning a
  // string can't do. After a failed write the caller still gets the path.
  EXPECT_TRUE(write_stream(path, "wav", s, rate, channels,
                           encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  return path;
}

// The tool's decoder output of an MP3 file.
Samples lame_decode(TempDir const &dir, std::string const &mp3)
{
  // The name is fixed, so each call in the same directory overwrites the last result; the samples
  // are in memory by then.
  std::string const wav = dir.path("lame-decoded.wav");
  // A failed tool run gives an empty result. Callers check for that, or let align report it as
  // -1e9, which no threshold accepts.
  if (run("lame --quiet --decode " + quote(mp3) + " " + quote(wav)) != 0) return {};
  return read_samples(wav, nullptr);
}

struct Alignment {
  long lag = 0; // b[i] lines up with a[i + lag] (frames)
  double snr = -1e9;
};

// The lag (in frames, within ±max_lag) at which b matches a best, and the
// signal-to-noise ratio of b against a there, over their overlap less a
// margin at both ends.
Alignment align(Samples const &a, Samples const &b, unsigned channels, long max_lag,
                size_t margin = 2048)
{
  // Lags and bounds are signed because a lag can be negative; with size_t, fa - lag and -lag would
  // wrap.
  long const fa = long(a.size() / channels), fb = long(b.size() / channels);
  Alignment best;
  auto snr_at = [&](long lag, long step) {
    double sig = 0, err = 0;
    // These bounds keep both i and i + lag at least margin frames away from the ends. With 10000
    // frames on each side, a lag of 1000 and a margin of 2048, i runs from 2048 up to 6952; with a
    // lag of -1000 it runs from 3048 up to 7952.
    long const from = std::max<long>(long(margin), -lag + long(margin));
    long const to = std::min<long>(fb, fa - lag) - long(margin);
    for (long i = from; i < to; i += step)
      for (unsigned c = 0; c < channels; ++c) {
        double const x = double(a[size_t(i + lag) * channels + c]),
                     y = double(b[size_t(i) * channels + c]);
        sig += x * x;
        err += (x - y) * (x - y);
      }
    // Too short an overlap or a silent reference has no meaningful ratio, so it gets a value that
    // loses to real matches.
    if (to <= from || sig == 0) return -1e9;
    // A perfect match would divide by zero; 400 is a finite value in place of infinity.
    return err == 0 ? 400.0 : 10 * std::log10(sig / err);
  };
  long coarse = 0;
  double coarse_snr = -1e9;
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    // The search looks at every 37th frame to keep thousands of lags affordable. It only picks the
    // lag; the ratio that is returned comes from a second pass over each frame at that lag.
    double const v = snr_at(lag, 37);
    if (v > coarse_snr) {
      coarse_snr = v;
      coarse = lag;
    }
  }
  best.lag = coarse;
  best.snr = snr_at(coarse, 1);
  return best;
}

// Frames of an MPEG audio layer III stream: count, samples per frame and the
// bit rate of the first one.
struct FrameWalk {
  size_t frames = 0;
  unsigned samples_per_frame = 0;
  unsigned first_kbps = 0;
  // Cleared by a frame from the third on whose bit rate differs from that of the first.
  bool constant = true;
};

FrameWalk walk_frames(std::vector<unsigned char> const &d)
{
  // Layer III bit rates in kbit/s, indexed by the header's four-bit field. Both tables stop at
  // index 14, so 15 must be refused before the lookup.
  static unsigned const v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static unsigned const v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static unsigned const rates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  FrameWalk w;
  size_t p = 0;
  // The size is stored with seven bits to a byte and leaves out the ten header bytes. The bytes 0,
  // 0, 2, 1 mean 2 * 128 + 1 = 257, so the first frame is looked for at 267.
  if (d.size() >= 10 && !std::memcmp(d.data(), "ID3", 3))
    p = 10 + (size_t(d[6]) << 21 | size_t(d[7]) << 14 | size_t(d[8]) << 7 | d[9]);
  // The walk ends at the first place without the eleven sync bits, such as an ID3v1 tag, whose
  // first byte is 'T'. Four bytes are enough to go on, so a last frame cut short is still counted.
  while (p + 4 <= d.size() && d[p] == 0xFF && (d[p + 1] & 0xE0) == 0xE0) {
    unsigned const version = (d[p + 1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    unsigned const v = version == 3 ? 0 : version == 2 ? 1 : 2;
    unsigned const index = d[p + 2] >> 4, sr = (d[p + 2] >> 2) & 3, pad = (d[p + 2] >> 1) & 1;
    // This must come before the lookups: 15 and 3 lie outside the tables, and index 0 would give a
    // frame length of zero and could keep the loop in place forever.
    if (index == 0 || index == 15 || sr == 3) break;
    unsigned const kbps = v == 0 ? v1[index] : v2[index];
    unsigned const rate = rates[v][sr];
    unsigned const spf = v == 0 ? 1152 : 576;
    if (w.frames == 0) {
      w.first_kbps = kbps;
      w.samples_per_frame = spf;
    } else if (w.frames > 1 && kbps != w.first_kbps) {
      w.constant = false;
    }
    // The order matters in integer arithmetic: multiply first, divide last. At 128 kbit/s and
    // 44100 Hz this is 144 * 128 * 1000 / 44100 = 417, plus one byte when the padding bit is set.
    p += spf / 8 * kbps * 1000 / rate + pad;
    ++w.frames;
  }
  return w;
}

// The frame count of a Xing header in the file, or 0.
uint32_t xing_count(std::vector<unsigned char> const &d)
{
  // Twelve bytes hold the name, the flags and the count, and the lowest flag bit says that the
  // count is present. The tool marks constant bit rate files with "Info" instead, so those give 0.
  for (size_t i = 0; i + 12 <= d.size() && i < 8192; ++i)
    if (!std::memcmp(&d[i], "Xing", 4) && (be32_at(d, i + 4) & 1)) return be32_at(d, i + 8);
  return 0;
}

std::vector<std::string> comments_of(wyn_stream_t *ft)
{
  // The strings are copied, so the result stays usable after wyn_close. A stream without comments
  // gives an empty vector.
  std::vector<std::string> v;
  for (char **c = ft->out_of_band.comments; c && *c; ++c) v.push_back(*c);
  return v;
}

bool has(std::vector<std::string> const &v, std::string const &text)
{
  return std::find(v.begin(), v.end(), text) != v.end();
}

// ------------------------------------------------------------------ rules

TEST(Mp3Rules, TagSizes)
{
  struct Case {
    std::vector<unsigned char> bytes;
    size_t size;
  };
  // A header, then 300 bytes in all of something other than zeros.
  auto v2 = [](unsigned flags, std::vector<unsigned char> size) {
    std::vector<unsigned char> b = {'I', 'D', '3', 4, 0, static_cast<unsigned char>(flags)};
    b.insert(b.end(), size.begin(), size.end());
    // The filler must not be zero, because zeros after a tag count as its padding and would change
    // the expected size.
    b.resize(300, 0xAA);
    return b;
  };
  std::vector<unsigned char> padded = v2(0, {0, 0, 2, 1});
  // Thirteen zeros directly after the 267 bytes of the tag move its end to 280.
  std::fill(padded.begin() + 267, padded.begin() + 280, 0);
  // The three bytes of TAG give 128, so the size may exceed the bytes at hand. The footer flag
  // 0x10 adds ten bytes to 267, and 0x80 has its top bit set, which a size byte may not have.
  Case const cases[] = {
      {v2(0, {0, 0, 2, 1}), 267},    // 257 + 10
      {padded, 280},                 // and the zeros after it
      {v2(0x10, {0, 0, 2, 1}), 277}, // a footer follows
      {v2(0, {0, 0, 2, 0x80}), 0},   // not syncsafe
      {{'T', 'A', 'G'}, 128},
      {{'T', 'A'}, 0},
      {{'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 1}, 0},
      {{'I', 'D', '3', 4, 0, 0, 0, 0, 0}, 0},   // 9 bytes at hand
  };
  for (Case const &c : cases) EXPECT_EQ(vek_mp3_tag_size(c.bytes.data(), c.bytes.size()), c.size);
}

TEST(Mp3Rules, SampleConversions)
{
  // The decoder's fixed-point format has 28 fraction bits, so 0x10000000 is 1.0 and a conversion
  // shifts left by three. 1.0 itself doesn't fit and is held at 0x0FFFFFFF << 3 = 0x7FFFFFF8,
  // while -1.0 lands exactly on INT32_MIN.
  EXPECT_EQ(vek_mp3_fixed_to_sample(0x10000000), 0x7FFFFFF8);
  EXPECT_EQ(vek_mp3_fixed_to_sample(0x7FFFFFFF), 0x7FFFFFF8);
  EXPECT_EQ(vek_mp3_fixed_to_sample(-0x10000000), INT32_MIN);
  EXPECT_EQ(vek_mp3_fixed_to_sample(INT32_MIN), INT32_MIN);
  EXPECT_EQ(vek_mp3_fixed_to_sample(0x08000000), 0x40000000);
  EXPECT_EQ(vek_mp3_fixed_to_sample(-1), -8);
  // Samples become floats on a scale of ±32768 after rounding to a multiple of 128, the spacing of
  // floats just below 2^31. So 63 goes to 0, 64 goes to 128 and -65 to -128, and INT32_MAX rounds
  // up to a full 32768.
  EXPECT_EQ(vek_mp3_sample_to_float(INT32_MAX), 32768.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(INT32_MIN), -32768.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(0x7FFFFFBF), 32768.0f * float(0x7FFFFF80) / 2147483648.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(0x40000000), 16384.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(63), 0.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(64), 128 * 32768.0f / 2147483648.0f);
  EXPECT_EQ(vek_mp3_sample_to_float(-65), -128 * 32768.0f / 2147483648.0f);
}

// ------------------------------------------------------------------ the tool's files

enum class Length { tlen, xing, scan, extrapolated };

struct PeerCase {
  // Also used as the test's name suffix, so it may hold only letters, digits and underscores.
  char const *name;
  char const *options;
  double rate;
  unsigned channels;
  // The way the reader is expected to find the length. The test checks it by the log message and
  // then holds the total to the precision of that method.
  Length length;
  bool tagged; // Title, Artist, Album, Year, Comment, Tracknumber from the options below
};

// The test framework finds this overload by argument lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(PeerCase const &c, std::ostream *os) { *os << c.name; }

// The leading space is needed, as the text is appended directly to the options of a case.
char const tag_options[] =
    " --tt 'A Title' --ta 'Some Artist' --tl 'An Album' --ty 2021 --tc 'a comment here' --tn 7";

class Mp3Peer : public ::testing::TestWithParam<PeerCase> {};

// Three independent readings of one file are held against each other: the header walk gives the
// number of frames, the library gives signal, tags and samples, and the tool's own decoder gives
// the reference waveform.
TEST_P(Mp3Peer, ReadsLikeTheToolsDecoder)
{
  PeerCase const c = GetParam();
  TempDir dir;
  // Exactly three seconds, which makes the TLEN value 3000 in the length check below.
  size_t const frames = size_t(c.rate * 3);
  Samples const src = tones(frames, c.channels, c.rate);
  std::string const wav = make_wav(dir, "in.wav", src, c.rate, c.channels);
  std::string const mp3 = dir.path("in.mp3");
  std::string options = c.options;
  if (c.tagged) options += tag_options;
  if (std::strstr(c.options, "--ti")) {
    // A picture larger than the read buffer: a JPEG marker, then noise
    // (the tool looks at the first bytes only).
    std::string const picture_path = dir.path("pic.jpg");
    std::vector<unsigned char> picture = {0xFF, 0xD8, 0xFF, 0xE0};
    uint32_t r = 1;
    while (picture.size() < 100000) {
      r = r * 1664525u + 1013904223u;
      picture.push_back(static_cast<unsigned char>(r >> 24));
    }
    write_file(picture_path, picture);
    options += " --ti " + quote(picture_path);
  }
  ASSERT_EQ(run("lame --quiet " + options + " " + quote(wav) + " " + quote(mp3)), 0);
  std::vector<unsigned char> const bytes = read_file(mp3);
  FrameWalk const walk = walk_frames(bytes);
  // Stops here if the walk lost its way; the expected lengths below are built on its count.
  ASSERT_GT(walk.frames, 10u);

  MessageCapture messages;
  // Set before the open, because the message that names the source of the length is logged while
  // the header is read.
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
  wyn_stream_t *ft = wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_MPEG);
  EXPECT_EQ(ft->signal.sample_rate, c.rate);
  EXPECT_EQ(ft->signal.channels, c.channels);
  EXPECT_EQ(ft->signal.precision_bits, 16u);
  uint64_t const total = ft->signal.total_samples;
  std::vector<std::string> const tags = comments_of(ft);
  Samples const got = read_rest(ft);
  wyn_close(ft);

  uint64_t const spf = walk.samples_per_frame;
  switch (c.length) {
  case Length::tlen:
    EXPECT_TRUE(messages.contains("got exact duration from ID3 TLEN"));
    // Milliseconds are turned into frames, rounded, and only then multiplied by the channels: 3 s
    // at 44100 Hz are 132300 frames, or 264600 samples in stereo.
    EXPECT_EQ(total, uint64_t(3000 * 0.001 * c.rate + 0.5) * c.channels);
    break;
  case Length::xing:
    EXPECT_TRUE(messages.contains("got exact duration from XING frame count"));
    // The tag frame is not audio: the count is of the frames after it.
    EXPECT_EQ(total, uint64_t(xing_count(bytes)) * spf * c.channels);
    // The walk also counts the frame that carries the header, so it finds one more than the header
    // states.
    EXPECT_EQ(xing_count(bytes) + 1, walk.frames);
    EXPECT_EQ(got.size(), total);
    break;
  case Length::scan:
    EXPECT_TRUE(messages.contains("got exact duration by scan to EOF"));
    EXPECT_EQ(total, walk.frames * spf * c.channels);
    // The last frame is decoded too.
    EXPECT_EQ(got.size(), total);
    break;
  case Length::extrapolated:
    EXPECT_TRUE(messages.contains("got approx. duration by CBR extrapolation"));
    // A length worked out from bit rate and file size can't be exact, so one MPEG frame of
    // difference is allowed either way.
    EXPECT_NEAR(double(total), double(walk.frames * spf * c.channels), double(spf * c.channels));
    break;
  }
  if (c.length != Length::extrapolated) {
    EXPECT_FALSE(messages.contains("MAD lost sync"));
  }

  if (c.tagged) {
    for (char const *t : {"Title=A Title", "Artist=Some Artist", "Album=An Album", "Year=2021",
                          "Comment=a comment here", "Tracknumber=7"})
      EXPECT_TRUE(has(tags, t)) << t;
  }

  Samples const ref = lame_decode(dir, mp3);
  ASSERT_FALSE(ref.empty());
  // The two decoders may not start at the same sample, so the lag is searched for rather than
  // assumed.
  Alignment const a = align(got, ref, c.channels, 3000);
  // Both sides decode the same bits, so little more than rounding should part them. The limit is
  // therefore much stricter than the 25 dB asked of a comparison with the signal before encoding.
  EXPECT_GE(a.snr, 60.0) << "lag " << a.lag;
}

// The options steer the expected length source. A variable rate file normally carries a frame
// count; -t leaves that frame out and forces a scan. An ID3v2 tag brings TLEN, which wins over
// extrapolation, and a plain constant rate file is left with the extrapolation.
INSTANTIATE_TEST_SUITE_P(
    Files, Mp3Peer,
    ::testing::Values(PeerCase{"cbr128", "-b 128", 44100, 2, Length::extrapolated, false},
                      PeerCase{"vbr2", "-V 2", 44100, 2, Length::xing, false},
                      PeerCase{"vbr2_no_tag_frame", "-V 2 -t", 44100, 2, Length::scan, false},
                      PeerCase{"mono_vbr", "-V 5 -t", 32000, 1, Length::scan, false},
                      PeerCase{"tagged", "-b 128 --add-id3v2", 44100, 2, Length::tlen, true},
                      PeerCase{"mpeg2_22k", "-V 4", 22050, 2, Length::xing, false},
                      PeerCase{"mpeg2_22k_scan", "-V 6 -t", 22050, 1, Length::scan, false},
                      PeerCase{"picture", "-b 128 --add-id3v2 --tt Pic", 44100, 2, Length::tlen,
                               false},
                      PeerCase{"id3v1_only", "-b 128 --id3v1-only", 44100, 2,
                               Length::extrapolated, true}),
    [](::testing::TestParamInfo<PeerCase> const &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ reads and seeks

class Mp3File : public ::testing::Test {
protected:
  // Encodes twelve seconds once for the whole suite. The tests share these two files, so none of
  // them may change or remove one.
  static void SetUpTestSuite()
  {
    dir_ = new TempDir;
    Samples const src = tones(44100 * 12, 2, 44100);
    std::string const wav = make_wav(*dir_, "in.wav", src, 44100, 2);
    ASSERT_EQ(run("lame --quiet -V 2 " + quote(wav) + " " + quote(dir_->path("vbr.mp3"))), 0);
    ASSERT_EQ(run("lame --quiet -b 128 " + quote(wav) + " " + quote(dir_->path("cbr.mp3"))), 0);
  }
  static void TearDownTestSuite()
  {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(char const *name) { return dir_->path(name); }
  static TempDir *dir_;
};
TempDir *Mp3File::dir_ = nullptr;

TEST_F(Mp3File, OddReadCountsGiveTheSameSamples)
{
  Samples const whole = read_samples(path("vbr.mp3"), nullptr, 1 << 20);
  // Guards the comparison below, which two empty results would pass.
  ASSERT_GT(whole.size(), 44100u * 2 * 11);
  // Odd counts split stereo pairs between two reads, so the reader has to keep the other half and
  // its place in the decoded frame.
  for (size_t chunk : {1u, 3u, 7u, 8191u}) {
    Samples const pieces = read_samples(path("vbr.mp3"), nullptr, chunk);
    ASSERT_EQ(pieces.size(), whole.size()) << chunk;
    EXPECT_TRUE(pieces == whole) << chunk;
  }
}

// The offset counts samples over all channels, so callers pass frame * 2 for stereo. A failed
// open, a failed seek and a read that gives nothing all come back as an empty result.
Samples read_after_seek(std::string const &mp3, uint64_t offset, size_t count)
{
  wyn_stream_t *ft = wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  if (!ft) return {};
  Samples out;
  if (wyn_seek(ft, offset, 0) == 0) {
    out.resize(count);
    // Cut to what was really read, so that a short read shows up in the size.
    out.resize(wyn_read(ft, out.data(), count));
  }
  wyn_close(ft);
  return out;
}

TEST_F(Mp3File, SeekInAVariableBitRateFileIsExact)
{
  std::string const mp3 = path("vbr.mp3");
  Samples const whole = read_samples(mp3, nullptr);
  // 1151 and 1152 lie on either side of the first MPEG-1 frame border. The last target leaves
  // about one second, enough for the 3000 stereo frames that are read.
  for (uint64_t frame : {0ull, 1ull, 1151ull, 1152ull, 5000ull, 44100ull * 5 + 17, 44100ull * 11}) {
    Samples const got = read_after_seek(mp3, frame * 2, 6000);
    ASSERT_EQ(got.size(), 6000u) << frame;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + long(frame * 2))) << frame;
  }
  // The end is a place to seek to; past it is not.
  EXPECT_TRUE(read_after_seek(mp3, whole.size(), 10).empty());
  wyn_stream_t *ft = wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  // The target lies three MPEG frames, 6912 samples, past the end.
  EXPECT_NE(wyn_seek(ft, whole.size() + 2 * 1152 * 3, 0), 0);
  wyn_close(ft);
}

TEST_F(Mp3File, SeekInAConstantBitRateFileJumpsWithinAFrame)
{
  std::string const mp3 = path("cbr.mp3");
  Samples const whole = read_samples(mp3, nullptr);
  MessageCapture quiet;
  for (uint64_t frame : {44100ull * 1, 44100ull * 8, 44100ull * 10 + 333}) {
    Samples const got = read_after_seek(mp3, frame * 2, 20000);
    ASSERT_EQ(got.size(), 20000u) << frame;
    // The reference slice reaches 2048 frames past the wanted range on both sides, so a seek that
    // lands early or late is still found in it. A lag of exactly 2048 means that the seek hit its
    // target.
    long const early = 2048;
    Samples const there(whole.begin() + long(frame * 2) - 2 * early,
                        whole.begin() + long(frame * 2) + 20000 + 2 * early);
    // The margin is 0 so that the first samples after the seek count too; a decoder that had not
    // settled by then would spoil the ratio. The lag may go up to 2048 + 1152 = 3200, which still
    // leaves all 10000 frames read inside the slice of 14096.
    Alignment const a = align(there, got, 2, early + 1152, 0);
    // `there` starts `early` frames before the target.
    EXPECT_LE(std::labs(a.lag - early), 1152) << frame << " lag " << a.lag;
    EXPECT_GE(a.snr, 100.0) << frame;
  }
}

// ------------------------------------------------------------------ the library's files

struct WriteCase {
  char const *name;
  // The library's compression setting: the sign and the whole part choose mode and rate, the
  // decimal the encoder quality.
  double compression;
  bool vbr;
  unsigned kbps;       // constant rate expected, 0 for variable
  char const *report;  // what the set-up reports
};

void PrintTo(WriteCase const &c, std::ostream *os) { *os << c.name; }

// The bool is true when the output goes through a pipe, where the library can't seek back.
class Mp3Write : public ::testing::TestWithParam<std::tuple<WriteCase, bool>> {};

// Writes through a named pipe, the way a host writes to another program.
bool write_to_pipe(TempDir const &dir, std::string const &out, Samples const &s,
                   wyn_encoding_info_t const &enc, MessageCapture &messages)
{
  std::string const fifo = dir.path("fifo");
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  // The reader has to be started first: opening a pipe for writing blocks until the other end is
  // open.
  FILE *reader = popen(("cat " + quote(fifo) + " > " + quote(out)).c_str(), "r");
  if (!reader) return false;
  bool const ok = write_stream(fifo, "mp3", s, 44100, 2, enc);
  // pclose waits for cat to finish, so the output file is complete when the caller reads it.
  pclose(reader);
  return ok;
}

TEST_P(Mp3Write, ToolAndLibraryReadItBack)
{
  auto const [c, to_pipe] = GetParam();
  TempDir dir;
  // 89434 frames are about 77.6 MPEG frames, so the encoder has to pad the last one and an exact
  // length can only come from the padding being known.
  size_t const frames = 44100 * 2 + 1234;
  Samples const src = tones(frames, 2, 44100);
  std::string const mp3 = dir.path("out.mp3");
  wyn_encoding_info_t const enc = encoding_of(WYN_ENCODING_MPEG, 0, c.compression);
  MessageCapture messages;
  wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
  if (to_pipe)
    ASSERT_TRUE(write_to_pipe(dir, mp3, src, enc, messages));
  else
    ASSERT_TRUE(write_stream(mp3, "mp3", src, 44100, 2, enc));
  EXPECT_TRUE(messages.contains(c.report)) << c.report;
  // The final variable rate header is written by seeking back at the close. The message must
  // appear when that is impossible, and in no other combination.
  EXPECT_EQ(messages.contains("unable to write VBR tag because we can't seek"), c.vbr && to_pipe);

  std::vector<unsigned char> const bytes = read_file(mp3);
  FrameWalk const walk = walk_frames(bytes);
  ASSERT_GT(walk.frames, 50u);
  if (c.kbps) {
    EXPECT_EQ(walk.first_kbps, c.kbps);
    EXPECT_TRUE(walk.constant);
  } else {
    EXPECT_FALSE(walk.constant);
  }
  // The same condition seen from the file: just a variable rate file that could be rewritten has a
  // frame count under the Xing name.
  EXPECT_EQ(xing_count(bytes) != 0, c.vbr && !to_pipe);

  Samples const ref = lame_decode(dir, mp3);
  ASSERT_FALSE(ref.empty());
  // The tag frame tells the tool the encoder's delay and padding.
  if (c.vbr && !to_pipe) {
    EXPECT_EQ(ref.size(), src.size());
  }
  Alignment const tool = align(src, ref, 2, 3000);
  // Encoding is lossy, so 25 dB shows that the signal is the right one, not that it is unchanged.
  EXPECT_GE(tool.snr, 25.0);

  Samples const ours = read_samples(mp3, nullptr);
  Alignment const lib = align(src, ours, 2, 3000);
  EXPECT_GE(lib.snr, 25.0);
}

// 192.2 reads as 192 kbit/s with quality 2. A negative value or a whole part of 0 means variable
// rate: -4.2 is level 4 and 0.2 is level 0, both with quality 2. HUGE_VAL stands for a setting
// nobody made and has to give 128 kbit/s.
WriteCase const write_cases[] = {
    {"unset", HUGE_VAL, false, 128, "using MP3 encoding defaults"},
    {"cbr128", 128, false, 128, "using MP3 default quality"},
    {"cbr192_q2", 192.2, false, 192, "lame_set_quality(2)"},
    {"vbr4_q2", -4.2, true, 0, "lame_set_VBR_q(4)"},
    {"vbr0_q2", 0.2, true, 0, "lame_set_VBR_q(0)"},
};

INSTANTIATE_TEST_SUITE_P(Compression, Mp3Write,
                         ::testing::Combine(::testing::ValuesIn(write_cases), ::testing::Bool()),
                         [](::testing::TestParamInfo<std::tuple<WriteCase, bool>> const &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_pipe" : "_file");
                         });

TEST(Mp3WriteSetup, RefusalsAndReports)
{
  TempDir dir;
  Samples const src = tones(4000, 2, 44100);
  {
    MessageCapture messages;
    EXPECT_FALSE(write_stream(dir.path("a.mp2"), "mp2", src, 44100, 2,
                              encoding_of(WYN_ENCODING_MPEG, 0)));
    EXPECT_TRUE(messages.contains("Wyn was compiled without MP2 encoding support"));
  }
  {
    MessageCapture messages;
    EXPECT_FALSE(write_stream(dir.path("q.mp3"), "mp3", src, 44100, 2,
                              encoding_of(WYN_ENCODING_MPEG, 0, -12)));
    EXPECT_TRUE(messages.contains("lame_set_VBR_q(12) failed (should be between 0 and 9)"));
  }
  {
    MessageCapture messages;
    // NaN is neither above nor below a limit, so range comparisons alone would not give a reliable
    // refusal.
    EXPECT_FALSE(write_stream(dir.path("n.mp3"), "mp3", src, 44100, 2,
                              encoding_of(WYN_ENCODING_MPEG, 0, NAN)));
    EXPECT_TRUE(messages.contains("MP3 compression must be a number"));
  }
  {
    // The open functions negotiate the encoding first; the handler alone
    // says what it does with another one.
    MessageCapture messages;
    wyn_get_globals()->max_log_level = WYN_LOG_REPORT;
    // Drives the handler without the library's open function, so the test has to fill in type_name
    // and call start, write and finish in this order.
    HandlerStream w(vek_mp3_format_fn(), dir.path("f.mp3"), 'w');
    w->type_name = vek_strdup("mp3");
    ASSERT_EQ(w.start_write(44100, 2, WYN_ENCODING_SIGNED_PCM, 16, src.size()), 0);
    EXPECT_TRUE(messages.contains("Encoding forced to MP2/MP3"));
    EXPECT_EQ(w->encoding.encoding, WYN_ENCODING_MPEG);
    EXPECT_EQ(w.write(src), src.size());
    EXPECT_EQ(w.finish_write(), 0);
    // The test owns the copy made by vek_strdup: it gives the block back with a size of 0 and
    // clears the pointer, so that no freed block stays reachable through the stream.
    vek_realloc(w->type_name, 0);
    w->type_name = nullptr;
  }
  {
    // Three channels are more than the encoder takes.
    MessageCapture messages;
    EXPECT_FALSE(write_stream(dir.path("c.mp3"), "mp3", tones(4000, 3, 44100), 44100, 3,
                              encoding_of(WYN_ENCODING_MPEG, 0)));
    EXPECT_TRUE(messages.contains("Unsupported number of channels"));
  }
}

// The stream's comments go into the tags and come back; a length unknown at
// the start is put right in the tag at the close, which keeps its size.
TEST(Mp3Tags, CommentsRoundTripAndTheLengthIsCorrectedAtClose)
{
  TempDir dir;
  // 88977 frames last 2017.6 ms, which whole milliseconds can't hold. The length check below
  // therefore allows one millisecond, 88.2 stereo samples, and one sample more.
  size_t const frames = 44100 * 2 + 777;
  Samples const src = tones(frames, 2, 44100);
  wyn_comments_t comments = nullptr;
  for (char const *t : {"Title=Round trip", "Artist=Somebody", "Album=Samples", "Year=1999",
                        "Comment=made here", "Tracknumber=3", "Discnumber=2", "Genre=Rock"})
    wyn_append_comment(&comments, t);
  for (bool vbr : {false, true}) {
    std::string const mp3 = dir.path(vbr ? "v.mp3" : "c.mp3");
    MessageCapture messages;
    wyn_get_globals()->max_log_level = WYN_LOG_DEBUG;
    // -3 selects variable rate level 3 and 128 a constant rate. The last argument withholds the
    // length, so the tag written at the start can't hold the right one yet.
    ASSERT_TRUE(write_stream(mp3, "mp3", src, 44100, 2,
                             encoding_of(WYN_ENCODING_MPEG, 0, vbr ? -3 : 128), comments, false));
    EXPECT_TRUE(messages.contains("Rewrote Id3v2 tag"));
    EXPECT_EQ(messages.contains("rewrote VBR tag"), vbr);

    // Cleared so that only messages of the following open can satisfy the TLEN check.
    messages.clear();
    wyn_stream_t *ft = wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(messages.contains("got exact duration from ID3 TLEN"));
    std::vector<std::string> const tags = comments_of(ft);
    for (char const *t : {"Title=Round trip", "Artist=Somebody", "Album=Samples", "Year=1999",
                          "Comment=made here", "Tracknumber=3", "Discnumber=2", "Genre=Rock"})
      EXPECT_TRUE(has(tags, t)) << t;
    // TLEN holds whole milliseconds.
    EXPECT_NEAR(double(ft->signal.total_samples), double(src.size()), 2 * 44.1 + 1);
    wyn_close(ft);
    // The tool still finds every frame after the regenerated tag.
    Samples const ref = lame_decode(dir, mp3);
    // A failed decode gives an empty reference, for which align returns -1e9, so it fails here as
    // well.
    EXPECT_GE(align(src, ref, 2, 3000).snr, 25.0);
    if (vbr) {
      EXPECT_EQ(ref.size(), src.size());
    }
  }
  // The list is used for both files and therefore freed after the loop.
  wyn_delete_comments(&comments);

  wyn_comments_t odd = nullptr;
  wyn_append_comment(&odd, "Genre=999");
  MessageCapture messages;
  // An unknown genre is reported, but the file must still be written.
  EXPECT_TRUE(write_stream(dir.path("g.mp3"), "mp3", src, 44100, 2,
                           encoding_of(WYN_ENCODING_MPEG, 0), odd));
  EXPECT_TRUE(messages.contains("\"999\" is not a recognized ID3v1 genre."));
  wyn_delete_comments(&odd);
}

// ------------------------------------------------------------------ hand-made files

std::vector<unsigned char> silent_frames(int layer, size_t count)
{
  return wyntest::mp3_silent_frames(layer, count);
}

TEST(Mp3Layers, LayerOneAndTwoFramesAreRead)
{
  TempDir dir;
  for (int layer : {1, 2}) {
    std::string const path = dir.path(layer == 1 ? "l1.mp3" : "l2.mp2");
    write_file(path, silent_frames(layer, 40));
    wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << layer;
    unsigned const channels = layer == 1 ? 1 : 2, spf = layer == 1 ? 384 : 1152;
    EXPECT_EQ(ft->signal.channels, channels);
    EXPECT_EQ(ft->signal.sample_rate, layer == 1 ? 32000 : 48000);
    EXPECT_EQ(ft->signal.total_samples, 40u * spf * channels);
    Samples const got = read_rest(ft);
    wyn_close(ft);
    EXPECT_EQ(got.size(), 40u * spf * channels);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](wyn_sample_t s) { return s == 0; }));
  }
}

// An ID3v2.4 tag: frames of (identifier, text), optionally an extended
// header (with or without the update flag) and a footer.
std::vector<unsigned char> id3v24(std::vector<std::pair<char const *, std::string>> const &frames,
                                  bool extended, bool update, bool footer)
{
  Bytes body;
  if (extended) {
    // The size of an extended header includes its own four bytes: six with one empty flag byte,
    // seven when the update flag adds its zero data length.
    if (update)
      body.be32(7).u8(1).u8(0x40).u8(0);
    else
      body.be32(6).u8(1).u8(0);
  }
  // The frame size counts the text and the encoding byte before it, where 3 means UTF-8. ID3v2.4
  // wants seven bits to a byte here; a plain 32-bit number looks the same below 128, so the texts
  // have to stay short.
  for (auto const &[id, text] : frames)
    body.text(id).be32(uint32_t(text.size() + 1)).be16(0).u8(3).text(text);
  uint32_t const n = uint32_t(body.v.size());
  // Seven bits go into each byte, highest first: 300 becomes 0, 0, 2, 44.
  auto syncsafe = [](Bytes &b, uint32_t x) {
    b.u8((x >> 21) & 0x7F).u8((x >> 14) & 0x7F).u8((x >> 7) & 0x7F).u8(x & 0x7F);
  };
  unsigned const flags = (extended ? 0x40 : 0) | (footer ? 0x10 : 0);
  Bytes tag;
  tag.text("ID3").u8(4).u8(0).u8(flags);
  syncsafe(tag, n);
  tag.raw(body.v);
  if (footer) {
    // The footer repeats the header under a reversed name, so a reader coming from the end of the
    // file can find the tag and step back over it. The stored size counts neither header nor
    // footer.
    tag.text("3DI").u8(4).u8(0).u8(flags);
    syncsafe(tag, n);
  }
  return tag.v;
}

// A tag at the start and one at the end found by its footer: the later one
// takes the place of the first, unless the first says it is an update.
TEST(Mp3Tags, TagFoundByItsFooterReplacesOrUpdatesTheFirst)
{
  TempDir dir;
  std::vector<unsigned char> const audio = silent_frames(2, 30);
  struct Case {
    bool extended, update;
    char const *title;
    bool has_artist;
  };
  // In the update case the first title is kept, but the artist, which the first tag lacks, still
  // has to arrive.
  for (Case const c :
       {Case{false, false, "Title=Last", true}, Case{true, false, "Title=Last", true},
        Case{true, true, "Title=First", true}}) {
    Bytes file;
    file.raw(id3v24({{"TIT2", "First"}}, c.extended, c.update, false));
    file.raw(audio);
    file.raw(id3v24({{"TIT2", "Last"}, {"TPE1", "Later"}}, false, false, true));
    std::string const path = dir.path("tags.mp3");
    write_file(path, file.v);
    wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<std::string> const tags = comments_of(ft);
    EXPECT_TRUE(has(tags, c.title)) << c.extended << c.update;
    EXPECT_EQ(has(tags, "Artist=Later"), c.has_artist) << c.extended << c.update;
    // The audio must be the same 69120 samples in each case: neither tag may be taken for sound or
    // cost a frame.
    EXPECT_EQ(read_rest(ft).size(), 30u * 1152 * 2);
    wyn_close(ft);
  }
}

// A tag size of 256 MB on a small file is not allocated: the tag is passed
// over (and with it what it claims to hold).
TEST(Mp3Tags, ATagLargerThanTheFileIsNotAllocated)
{
  TempDir dir;
  Bytes file;
  // Four bytes of 0x7F are the largest size the header can express, 2^28 - 1 bytes.
  file.text("ID3").u8(3).u8(0).u8(0).u8(0x7F).u8(0x7F).u8(0x7F).u8(0x7F);
  file.zeros(100);
  file.raw(silent_frames(2, 20));
  file.raw(id3v24({{"TIT2", "Kept"}}, false, false, false));
  std::string const path = dir.path("huge.mp3");
  write_file(path, file.v);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves a huge address range of its own, so the limit used in the other
  // branch can't work with it; here just the result of the open is checked.
  MessageCapture quiet;
  EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
#else
  // In a child with 64 MB of address space to spare, an allocation of the
  // tag's size ends the process (out of memory).
  long pages = 0;
  // The first number in statm is the size of the address space in pages, from which the limit is
  // worked out.
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  ASSERT_GT(pages, 0);
  // The limit would hold for the rest of the test program, so it is set in a child. The child
  // leaves through _exit, which skips the exit handlers inherited from the parent, and reports 0
  // when the open was refused.
  pid_t const pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (64u << 20);
    setrlimit(RLIMIT_AS, &limit);
    wyn_get_globals()->max_log_level = 0;
    wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
    // Everything after the tag's start lies inside what it claims.
    _exit(ft ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal or an abort has no normal exit status, so a failed allocation that
  // kills it fails the test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST(Mp3Read, NoFrameAtAllFailsWithAMessage)
{
  TempDir dir;
  std::string const path = dir.path("none.mp3");
  Bytes junk;
  junk.zeros(3000).text("not audio at all").zeros(20);
  write_file(path, junk.v);
  MessageCapture messages;
  EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(messages.contains("No valid MP3 frame found"));
}

TEST(Mp3Read, PipeAndIgnoredLengthTellNoLength)
{
  TempDir dir;
  std::string const path = dir.path("p.mp3");
  write_file(path, silent_frames(2, 30));
  wyn_stream_t *ft = wyn_open_read(("|cat " + quote(path)).c_str(), nullptr, nullptr, "mp3");
  ASSERT_NE(ft, nullptr);
  // 0 means an unknown length. It must not be taken for an empty stream, so the reads have to
  // deliver all 30 frames.
  EXPECT_EQ(ft->signal.total_samples, 0u);
  EXPECT_EQ(read_rest(ft).size(), 30u * 1152 * 2);
  wyn_close(ft);
  wyn_signal_info_t ignore{};
  // The file could be scanned for its length; the request to ignore it has to win.
  ignore.total_samples = WYN_LENGTH_IGNORE;
  ft = wyn_open_read(path.c_str(), &ignore, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.total_samples, 0u);
  EXPECT_EQ(read_rest(ft).size(), 30u * 1152 * 2);
  wyn_close(ft);
}

// ------------------------------------------------------------------ libraries missing

TEST(Mp3Libraries, MissingOnesFailTheTypeOnly)
{
  TempDir dir;
  std::string const mp3 = dir.path("x.mp3");
  write_file(mp3, silent_frames(2, 10));
  Samples const src = tones(2000, 1, 8000);
  std::string const wav = make_wav(dir, "x.wav", src, 8000, 1);
  // Static and null-terminated, because the library's globals point at it while the names are
  // swapped.
  static char const *const absent[] = {"libwyn-absent-codec", nullptr};
  char const *const *const mad = vek_mp3_mad_library_names;
  char const *const *const lame = vek_mp3_lame_library_names;
  vek_mp3_mad_library_names = absent;
  vek_mp3_lame_library_names = absent;
  {
    MessageCapture messages;
    EXPECT_EQ(wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(messages.contains("Unable to load MAD decoder library (libwyn-absent-codec)."));
    EXPECT_FALSE(write_stream(dir.path("y.mp3"), "mp3", src, 8000, 1,
                              encoding_of(WYN_ENCODING_MPEG, 0)));
    EXPECT_TRUE(messages.contains("Unable to load LAME encoder library (libwyn-absent-codec)."));
    // A WAV file needs neither codec and has to read as before.
    EXPECT_TRUE(read_samples(wav, nullptr) == src);
  }
  // Restored for the tests that follow. The checks since the swap are EXPECT, so a failure among
  // them doesn't leave the test before this line.
  vek_mp3_mad_library_names = mad;
  vek_mp3_lame_library_names = lame;
  // The failed load must not be remembered: with the real names back, the same file has to open.
  wyn_stream_t *ft = wyn_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
  EXPECT_NE(ft, nullptr);
  if (ft) wyn_close(ft);
}

} // namespace
