// cvsd, dvms and cvu: the counts per byte, tones through the codecs, the DVMS
// header and its checksum, pipes, seeking against a straight decode, split
// reads and failed writes.
#include "codecs/cvsd.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

extern "C" {
// Each function returns a format's handler table. Calling them directly lets the tests drive
// start, read, write, seek and stop themselves; only the last cvsd test goes through the library
// by name.
wyn_format_handler_t const *vek_cvsd_format_fn(void);
wyn_format_handler_t const *vek_dvms_format_fn(void);
wyn_format_handler_t const *vek_cvu_format_fn(void);
}

using wyntest::HandlerStream;
using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

using Samples = std::vector<wyn_sample_t>;

// Reads a whole file through a handler; rate is what the caller asks for.
Samples read_file_with(wyn_format_handler_t const *h, std::string const &path, double rate,
                       size_t step = 4096, uint64_t *length = nullptr)
{
  // Opens the file, takes the length as soon as the header work is done, then decodes to the end
  // in blocks of step samples. A rate of 0 leaves the choice to the format, which the DVMS tests
  // rely on to prove that the header's own bit rate is used.
  HandlerStream r(h, path, 'r');
  r->signal.sample_rate = rate;
  // This cannot be an ASSERT, because fatal assertions need a function that returns void. After a
  // failed start the code goes on, so the caller's own comparison will usually fail as well.
  EXPECT_EQ(r.start_read(), 0) << r->error_text;
  if (length) *length = r->signal.total_samples;
  Samples const out = r.read_in_steps(step);
  if (r->handler.stop_read) r->handler.stop_read(r.get());
  return out;
}

int write_file_with(wyn_format_handler_t const *h, std::string const &path, Samples const &s,
                    double rate, double *declared = nullptr)
{
  // Returns the start's error code, -1 if a sample was not taken, or the result of the close, so 0
  // means that all three steps worked. The rate is picked up after the start because the handler
  // may replace the one asked for: cvsd turns 44100 into 8000.
  HandlerStream w(h, path, 'w');
  if (int rc = w.start_write(rate, 1, WYN_ENCODING_CVSD, 1)) return rc;
  if (declared) *declared = w->signal.sample_rate;
  if (w.write(s) != s.size()) return -1;
  return w.finish_write();
}

// The best normalised correlation of got with ref over small delays.
double best_correlation(Samples const &ref, Samples const &got, size_t skip = 200)
{
  // The codecs delay the signal, so got is compared at lags of 0 to 39 samples and the best match
  // wins. Dividing by both energies makes the result independent of gain: 1 is the same shape, 0
  // is unrelated. The first 200 samples are left out while the decoder settles. If either side is
  // silent or too short to overlap, -1 comes back and fails any floor used here.
  double best = -1;
  for (size_t lag = 0; lag < 40; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = skip; i + lag < got.size() && i < ref.size(); ++i) {
      double const x = ref[i], y = got[i + lag];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// The frequency, in 10 Hz steps from 100 to 3000 Hz, with the most energy.
double peak_frequency(Samples const &s, double rate)
{
  // Correlates the samples with a cosine and a sine at each candidate frequency; the sum of the
  // two squares does not depend on the phase of the tone. The strict comparison keeps the lowest
  // frequency on a tie, so silence or an empty buffer reports 100.
  double best_f = 0, best_p = -1;
  for (double f = 100; f <= 3000; f += 10) {
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      re += s[i] * std::cos(2 * M_PI * f * double(i) / rate);
      im += s[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    if (re * re + im * im > best_p) {
      best_p = re * re + im * im;
      best_f = f;
    }
  }
  return best_f;
}

// The rate asked for selects the bit rate, while the audio itself stays at 8000 Hz. At 16000 bit/s
// a sample takes 2 bits and a byte gives 4 samples; at 32000 bit/s it takes 4 bits and a byte
// gives 2.
struct CountCase {
  double rate;         // asked for when reading
  size_t per_byte;     // samples a byte gives
};

class CvsdCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(CvsdCount, BytesGiveTheirSamplesAndTheLengthSaysSo)
{
  CountCase const c = GetParam();
  TempDir dir;
  MessageCapture quiet;
  // The length announced at the start must agree with what the decoder then delivers. Ten bytes
  // give 40 samples at a rate of 8000 and 20 at 44100. Only counts are compared, so the value of
  // the filler byte does not matter.
  for (size_t bytes : {size_t(1), size_t(10)}) {
    std::string const path = dir.path("n.cvsd");
    wyntest::write_file(path, std::vector<unsigned char>(bytes, 0x5A));
    uint64_t length = 0;
    EXPECT_EQ(read_file_with(vek_cvsd_format_fn(), path, c.rate, 4096, &length).size(),
              bytes * c.per_byte);
    EXPECT_EQ(length, bytes * c.per_byte);
  }
}

INSTANTIATE_TEST_SUITE_P(Cvsd, CvsdCount,
                         ::testing::Values(CountCase{8000, 4}, CountCase{16000, 4},
                                           CountCase{32000, 2}, CountCase{44100, 2}));

TEST(Cvsd, OutputRateChoosesTheBitRate)
{
  TempDir dir;
  MessageCapture capture;
  // The bit rate message comes out during start_write, so the level has to be raised before the
  // loop.
  wyn_get_globals()->max_log_level = 3;
  for (double rate : {44100.0, 8000.0}) {
    HandlerStream w(vek_cvsd_format_fn(), dir.path("r.cvsd"), 'w');
    ASSERT_EQ(w.start_write(rate, 1, WYN_ENCODING_CVSD, 1), 0);
    EXPECT_EQ(w->signal.sample_rate, 8000);
    // One capture serves both passes. That works because the two texts differ, so the message of
    // the first pass cannot satisfy the check of the second.
    EXPECT_TRUE(capture.contains(rate > 24000 ? "cvsd: bit rate 32000bit/s, bits from lsb to msb"
                                              : "cvsd: bit rate 16000bit/s, bits from lsb to msb"));
    w.finish_write();
  }
}

TEST(Cvsd, ThreeSamplesWaitForTheCloseAsOneByte)
{
  TempDir dir;
  std::string const path = dir.path("three.cvsd");
  HandlerStream w(vek_cvsd_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_CVSD, 1), 0);
  EXPECT_EQ(w.write(Samples{INT32_MAX, INT32_MAX, INT32_MAX}), 3u);
  // The flush empties the stdio buffer, so a file that is still empty shows that the encoder
  // itself is holding the bits. Three samples at 2 bits each make 6, too few for a byte, and only
  // the close writes them out.
  std::fflush(w->file);
  EXPECT_TRUE(wyntest::read_file(path).empty());
  ASSERT_EQ(w.finish_write(), 0);
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0] & 0xC0, 0); // 6 bits, in the low positions
}

// The handler is kept as a function pointer and called inside the test. The floor is higher where
// the codec spends more bits on a sample: 0.995 at 4 bits against 0.98 at 2.
struct ToneCase {
  wyn_format_handler_t const *(*handler)(void);
  double rate;      // the output's rate (selects the bit rate of cvsd, dvms)
  double audio;     // the rate the audio is at
  double floor;     // correlation floor
};

class CvsdTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(CvsdTone, PeaksAt500HzAndFollowsTheInput)
{
  ToneCase const c = GetParam();
  TempDir dir;
  MessageCapture quiet;
  std::string const path = dir.path("tone.bin");
  Samples const in = wyntest::sine(4000, 1, 500, c.audio, 0.5);
  double declared = 0;
  // For cvsd and dvms the declared rate must be 8000 whatever was asked for, whereas cvu keeps the
  // rate it is given. Hence c.audio is used both to make the tone and to measure its frequency.
  ASSERT_EQ(write_file_with(c.handler(), path, in, c.rate, &declared), 0);
  EXPECT_EQ(declared, c.audio);
  Samples const out = read_file_with(c.handler(), path, c.rate);
  // Up to 8 samples may be missing at the end, since a format may drop an unfinished byte.
  ASSERT_GE(out.size(), in.size() - 8);
  EXPECT_EQ(peak_frequency(out, c.audio), 500);
  EXPECT_GT(best_correlation(in, out), c.floor);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CvsdTone,
                         ::testing::Values(ToneCase{vek_cvsd_format_fn, 8000, 8000, 0.98},
                                           ToneCase{vek_cvsd_format_fn, 44100, 8000, 0.995},
                                           ToneCase{vek_dvms_format_fn, 8000, 8000, 0.98},
                                           ToneCase{vek_dvms_format_fn, 32000, 8000, 0.995},
                                           ToneCase{vek_cvu_format_fn, 32000, 32000, 0.99}));

TEST(Dvms, HeaderBytesAndChecksum)
{
  TempDir dir;
  MessageCapture quiet;
  std::string const path = dir.path("hdr.dvms");
  // This is a process-wide setting that makes the time field zero. It is put back after the write
  // so that later tests see the usual behaviour.
  wyn_get_globals()->reproducible = wyn_true;
  ASSERT_EQ(
      write_file_with(vek_dvms_format_fn(), path, wyntest::sine(400, 1, 500, 8000, 0.5), 8000), 0);
  wyn_get_globals()->reproducible = wyn_false;
  auto b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 120u + 100); // 400 samples x 2 bits
  // The name field is read as a C string, so this also requires a zero byte right after the first
  // 13 characters of the path.
  EXPECT_EQ(std::string(reinterpret_cast<char const *>(b.data())),
            path.substr(0, 13));
  EXPECT_EQ(wyntest::le32_at(b, 18), 0u); // the time, reproducible
  // The data length in bytes, without the 120 of the header. The next field is the bit rate
  // divided by 100: 800 bits for 400 samples at 8000 Hz is 16000 bit/s, stored as 160.
  EXPECT_EQ(wyntest::le32_at(b, 26), 100u);
  EXPECT_EQ(wyntest::le16_at(b, 30), 160u);
  // Sums bytes 0 to 116. The end iterator is exclusive, so byte 117 stays out, and the sum itself
  // sits in bytes 118 and 119.
  unsigned const sum = std::accumulate(b.begin(), b.begin() + 117, 0u) & 0xFFFF;
  EXPECT_EQ(wyntest::le16_at(b, 118), sum);
  uint64_t length = 0;
  EXPECT_EQ(read_file_with(vek_dvms_format_fn(), path, 0, 4096, &length).size(), 400u);
  EXPECT_EQ(length, 400u);

  // The last info byte is outside the checksum; any other header byte is not.
  b[117] ^= 0xFF;
  wyntest::write_file(path, b);
  EXPECT_EQ(wyntest::read_with(vek_dvms_format_fn(), path).rc, 0);
  // Inverting a byte v changes the sum by 255 - 2v, which is odd and so never zero. The stored
  // checksum is therefore sure to disagree. Byte 117 is still inverted here, which has no effect
  // on the sum.
  b[5] ^= 0xFF;
  wyntest::write_file(path, b);
  auto const r = wyntest::read_with(vek_dvms_format_fn(), path);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "unable to read DVMS header");
}

TEST(Dvms, HeaderRateSelectsTheBitRate)
{
  TempDir dir;
  MessageCapture quiet;
  std::string const path = dir.path("r.dvms");
  ASSERT_EQ(
      write_file_with(vek_dvms_format_fn(), path, wyntest::sine(400, 1, 500, 8000, 0.5), 32000), 0);
  auto const b = wyntest::read_file(path);
  // 32000 bit/s divided by 100. The data is now 200 bytes, and the read below passes no rate: had
  // the header been ignored in favour of 16000 bit/s, those bytes would give 800 samples instead
  // of 400.
  EXPECT_EQ(wyntest::le16_at(b, 30), 320u);
  uint64_t length = 0;
  EXPECT_EQ(read_file_with(vek_dvms_format_fn(), path, 0, 4096, &length).size(), 400u);
  EXPECT_EQ(length, 400u);
}

TEST(Dvms, OnAPipeTheHeaderIsWrittenOnceAndTheCloseFails)
{
  TempDir dir;
  std::string const path = dir.path("pipe.dvms");
  MessageCapture capture;
  {
    // The last argument makes the stream unseekable. The inner block ends the stream's life before
    // the file is read back.
    HandlerStream w(vek_dvms_format_fn(), path, 'w', false);
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_CVSD, 1), 0);
    EXPECT_TRUE(capture.contains("Length in output .DVMS header will wrong since can't seek to fix it"));
    EXPECT_EQ(w.write(wyntest::sine(40, 1, 500, 8000, 0.5)), 40u);
    // The close still writes out the data but cannot go back to the header, so it reports failure.
    // The 40 samples arrive as 10 bytes, while the length field keeps the 0 it had at the start.
    EXPECT_EQ(w->handler.stop_write(w.get()), -1);
    EXPECT_TRUE(capture.contains("File not seekable"));
  }
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 120u + 10);
  EXPECT_EQ(wyntest::le32_at(b, 26), 0u);
}

struct SeekCase {
  wyn_format_handler_t const *(*handler)(void);
  double rate;
  uint64_t offset;
};

// A delta codec builds each sample on the bits before it, so a seek has to restore the decoder's
// state as well as the file position. Comparing with an uninterrupted decode catches a wrong state
// even when the position is right.
class CvsdSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(CvsdSeek, GivesTheSamplesOfAStraightDecode)
{
  SeekCase const c = GetParam();
  TempDir dir;
  MessageCapture quiet;
  std::string const path = dir.path("seek.bin");
  ASSERT_EQ(write_file_with(c.handler(), path, wyntest::sine(3000, 1, 700, 8000, 0.5), c.rate), 0);
  Samples const whole = read_file_with(c.handler(), path, c.rate);
  // Keeps the 100 samples compared below inside the reference, since the iterators are not
  // checked.
  ASSERT_GT(whole.size(), c.offset + 100);
  HandlerStream r(c.handler(), path, 'r');
  r->signal.sample_rate = c.rate;
  ASSERT_EQ(r.start_read(), 0);
  Samples buf(500);
  r->handler.read(r.get(), buf.data(), 333); // somewhere else first
  ASSERT_EQ(r->handler.seek(r.get(), c.offset), 0) << r->error_text;
  ASSERT_EQ(r->handler.read(r.get(), buf.data(), 100), 100u);
  EXPECT_EQ(Samples(buf.begin(), buf.begin() + 100),
            Samples(whole.begin() + long(c.offset), whole.begin() + long(c.offset) + 100));
  // 50 samples past the end must be refused, not clamped to the end.
  EXPECT_NE(r->handler.seek(r.get(), whole.size() + 50), 0);
}

// Most offsets fall inside a byte: 1001 is 250 bytes of 4 samples plus 1, 777 is 388 bytes of 2
// plus 1, and for cvu, with 8 samples to a byte, 1234 is 154 bytes plus 2. Offset 0 checks the way
// back to a fresh decoder.
INSTANTIATE_TEST_SUITE_P(Codecs, CvsdSeek,
                         ::testing::Values(SeekCase{vek_cvsd_format_fn, 8000, 0},
                                           SeekCase{vek_cvsd_format_fn, 8000, 1},
                                           SeekCase{vek_cvsd_format_fn, 8000, 1001},
                                           SeekCase{vek_cvsd_format_fn, 32000, 1},
                                           SeekCase{vek_cvsd_format_fn, 32000, 777},
                                           SeekCase{vek_cvu_format_fn, 8000, 3},
                                           SeekCase{vek_cvu_format_fn, 8000, 1234}));

TEST(Cvsd, SplitReadsEqualOneLargeRead)
{
  TempDir dir;
  MessageCapture quiet;
  for (auto h : {vek_cvsd_format_fn, vek_dvms_format_fn, vek_cvu_format_fn}) {
    std::string const path = dir.path("split.bin");
    ASSERT_EQ(write_file_with(h(), path, wyntest::sine(2000, 1, 300, 8000, 0.5), 8000), 0);
    Samples const whole = read_file_with(h(), path, 8000);
    // A byte holds 4 samples here, or 8 for cvu, so these steps end reads in the middle of a byte.
    // The bits left over must survive until the next call.
    for (size_t step : {size_t(1), size_t(3), size_t(7)})
      EXPECT_EQ(read_file_with(h(), path, 8000, step), whole) << h()->names[0] << " " << step;
  }
}

TEST(Cvu, LastPartialByteIsDropped)
{
  TempDir dir;
  std::string const path = dir.path("p.cvu");
  // 21 samples at one bit each are 2 bytes and 5 bits. Those 5 bits are lost without an error: the
  // helper still sees every sample accepted and a close that returns 0. cvsd differs, as it writes
  // its partial byte at the close.
  ASSERT_EQ(write_file_with(vek_cvu_format_fn(), path, wyntest::sine(21, 1, 300, 8000, 0.5), 8000),
            0);
  EXPECT_EQ(wyntest::read_file(path).size(), 2u);
}

// A byte the file refuses: the write stops short with the stream error set.
// Three bytes fit; the fourth is lost with the sample that completed it.
TEST(Cvsd, FailedWritesGiveAShortCount)
{
  MessageCapture quiet;
  struct Case {
    wyn_format_handler_t const *(*handler)(void);
    size_t expected;
  };
  // With 4 samples to a byte, cvsd stores 12 in three bytes, holds 13 to 15, and fails on the
  // 16th, so it reports 15. With 8 to a byte, cvu stores 24 and fails on the 32nd, so it reports
  // 31.
  for (Case const c : {Case{vek_cvsd_format_fn, 15}, Case{vek_cvu_format_fn, 31}}) {
    // Declared before the stream so that it is destroyed after it; the stream writes into it until
    // then.
    wyntest::FailingFile disk;
    disk.limit = 3;
    TempDir dir;
    HandlerStream w(c.handler(), dir.path("full.bin"), 'w');
    w.use_file(disk.open());
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_CVSD, 1), 0);
    Samples const s = wyntest::sine(100, 1, 300, 8000, 0.5);
    EXPECT_EQ(w->handler.write(w.get(), s.data(), s.size()), c.expected) << c.handler()->names[0];
    EXPECT_NE(w->error_code, 0) << c.handler()->names[0];
    EXPECT_EQ(disk.data.size(), 3u);
  }
}

TEST(Cvu, RefusesARateItCannotUse)
{
  TempDir dir;
  // The file has data in it, so the refusal comes from the negative rate and not from an empty
  // input.
  wyntest::write_file(dir.path("x.cvu"), {1, 2, 3});
  HandlerStream r(vek_cvu_format_fn(), dir.path("x.cvu"), 'r');
  r->signal.sample_rate = -8000;
  EXPECT_EQ(r.start_read(), -1);
}

TEST(Cvsd, ThroughTheLibraryByName)
{
  TempDir dir;
  MessageCapture quiet;
  std::string const path = dir.path("lib.cvs");
  Samples const in = wyntest::sine(1600, 1, 500, 8000, 0.5);
  // Written under the name cvs and read back as cvsd, so both names must lead to the same format.
  // At 2 bits a sample the 1600 samples take 400 bytes.
  ASSERT_TRUE(wyntest::write_all(path, WYN_ENCODING_CVSD, 1, 1, 8000, in, 0, "cvs"));
  EXPECT_EQ(wyntest::read_file(path).size(), 400u);
  auto const r = wyntest::read_stream(path, nullptr, "cvsd");
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.sample_rate, 8000);
  EXPECT_EQ(r.samples.size(), 1600u);
  EXPECT_GT(best_correlation(in, r.samples), 0.9);
}

} // namespace
