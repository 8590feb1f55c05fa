// spectrogram through a real chain: the image's size and layout as an
// independent PNG reader sees it, where a tone lands, the palettes, the tick
// rule, standard output, the options, and odd inputs that must neither crash
// nor leak.
#include "chain.h"
#include "effects/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <unistd.h>

using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

// Makes interleaved sine waves. Channel c takes freqs[c % freqs.size()], so a single frequency
// serves every channel, and three frequencies over nine channels repeat as 0, 1, 2, 0 and so on.
// The list must not be empty. The peak is amp times 2147483647, which stays inside 32 bits for amp
// up to 1.
std::vector<wyn_sample_t> tones_of(double rate, unsigned channels, double seconds,
                                   std::vector<double> const &freqs, double amp = 0.5)
{
  // The count is truncated to whole frames. At 4000 Hz, 0.1 s makes 400 of them, and zero seconds
  // make an empty vector, which the cases without audio rely on.
  size_t const frames = size_t(rate * seconds);
  std::vector<wyn_sample_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c)
      v[i * channels + c] = wyn_sample_t(amp * 2147483647.0 *
                                         std::sin(2 * M_PI * freqs.at(c % freqs.size()) * i / rate));
  return v;
}

// What an independent reader sees in a PNG file: width, height, mode, the
// palette's size, and for the given column the picture row (0 at the top)
// of the highest palette index in each of the given row ranges (top, bottom,
// both counted from the top).
struct PngView {
  int width = 0, height = 0;
  std::string mode;
  int palette = 0;
  // One row per requested range, in the order the ranges were given, and empty when none were.
  std::vector<int> brightest;
  std::vector<int> colours; // the palette, r g b ...
};

// Writes a Python script beside the image, runs it and parses what it prints in a fixed order:
// size, mode and palette count, then the palette, then one row for each band. The column is used
// only when bands are given, so a caller interested in size or colours can leave both out.
PngView view(std::string const &path, int column = -1, std::vector<std::pair<int, int>> const &bands = {})
{
  std::ostringstream script;
  script << "from PIL import Image\n"
         << "im = Image.open('" << path << "')\n"
         << "im.load()\n"
         << "pal = im.getpalette() or []\n"
         << "print(im.size[0], im.size[1], im.mode, len(pal) // 3)\n"
         << "print(' '.join(str(v) for v in pal))\n"
         << "px = im.load()\n";
  // A range is half open: {0, 591} reads rows 0 to 590. The four fixed colours come before the
  // levels in the palette and the levels run from low to high, so the largest index marks the
  // loudest point. On a tie, index() gives the topmost row.
  for (auto const &b : bands)
    script << "col = [px[" << column << ", y] for y in range(" << b.first << ", " << b.second << ")]\n"
           << "print(" << b.first << " + col.index(max(col)))\n";
  std::string const file = path + ".py";
  {
    FILE *f = std::fopen(file.c_str(), "w");
    std::fputs(script.str().c_str(), f);
    // Closing the file flushes the script, which has to be complete before Python is started on
    // it.
    std::fclose(f);
  }
  std::string out;
  // EXPECT is used because a fatal assertion cannot stand in a function that returns a value. If
  // the reader fails, its output is shown and the fields that were not parsed keep their zeros, so
  // the callers' size checks fail too.
  EXPECT_EQ(wyntest::run(std::string(WYN_TEST_PYTHON) + " " + file, &out), 0) << out;
  std::istringstream in(out);
  PngView v;
  in >> v.width >> v.height >> v.mode >> v.palette;
  // Exactly three numbers per palette entry are taken here. What is left in the stream is then the
  // band rows, which the last loop reads to the end.
  for (int i = 0; i < 3 * v.palette; ++i) {
    int c = 0;
    in >> c;
    v.colours.push_back(c);
  }
  for (int y; in >> y;) v.brightest.push_back(y);
  return v;
}

// The picture row (from the top) of bin k of the band whose lowest row is
// `bottom' (from the bottom), in an image of the given height.
int row_of_bin(int height, int bottom, int k) { return height - 1 - (bottom + k); }

// Remembers who holds standard output and puts that back when the test's scope ends, also after a
// fatal assertion. Without it the claim made in one test would still stand in the next, and a
// later "-o -" would be refused.
class StdoutClaim {
public:
  StdoutClaim() : saved_(wyn_get_globals()->stdout_user) {}
  ~StdoutClaim() { wyn_get_globals()->stdout_user = saved_; }

private:
  char const *saved_;
};

} // namespace

// Ten seconds with the defaults. With the length unknown, 800 columns at 100
// per second: the image is full after eight seconds. With the length known,
// 800 columns are asked for over the ten seconds, and the hop arithmetic
// (551 samples per column become two hops of 276) makes 799.
TEST(Spectrogram, DefaultImageOfAToneAndWhereItLands)
{
  for (bool known : {false, true}) {
    TempDir dir;
    std::string const png = dir.path("tone.png");
    auto in = tones_of(44100, 1, 10, {1000});
    MessageCapture cap;
    wyntest::ChainResult r = wyntest::run_chain(
        {"spectrogram", "-o", png}, in,
        {.rate = 44100, .channels = 1, .length = known ? in.size() : WYN_LENGTH_UNKNOWN});
    ASSERT_TRUE(r.joined);
    EXPECT_EQ(r.out, in); // the audio passes unchanged
    // The message belongs to the unknown length alone: 800 columns at 100 per second hold 8 of the
    // 10 seconds. With the length known, the columns are spread over the whole input and nothing
    // is cut off.
    EXPECT_EQ(cap.contains("PNG truncated at 8 seconds"), !known);
    // 1 kHz is bin 1000 / (44100 / 1024) = 23.2 of the 513 rows.
    PngView v = view(png, 58 + 400, {{0, 591}});
    // The axes add 144 columns and 78 rows to the bare picture: 800 + 144 = 944, 799 + 144 = 943,
    // and 513 + 78 = 591. Column 58 + 400 = 458 therefore lies inside the picture in both runs.
    EXPECT_EQ(v.width, known ? 943 : 944);
    EXPECT_EQ(v.height, 591);
    EXPECT_EQ(v.mode, "P");
    EXPECT_EQ(v.palette, 255);
    ASSERT_EQ(v.brightest.size(), 1u);
    // The lowest picture row is 48 rows above the bottom edge, so bin 23 is expected at 591 - 1 -
    // (48 + 23) = 519 from the top.
    EXPECT_EQ(v.brightest[0], row_of_bin(591, 48, 23));
  }
}

// The words are added after "-o" and the path, and width and height are those of the whole file,
// with axes and title where the case has them.
struct SizeCase {
  std::vector<std::string> words;
  unsigned channels;
  int width, height;
};

class SpectrogramSize : public testing::TestWithParam<SizeCase> {};

TEST_P(SpectrogramSize, ImageHasTheLayoutsSize)
{
  SizeCase const &c = GetParam();
  TempDir dir;
  std::string const png = dir.path("s.png");
  auto in = tones_of(8000, c.channels, 2, {1000});
  std::vector<std::string> words{"spectrogram", "-o", png};
  words.insert(words.end(), c.words.begin(), c.words.end());
  wyntest::ChainResult r =
      wyntest::run_chain(words, in, {.channels = c.channels, .length = in.size()});
  ASSERT_TRUE(r.joined);
  PngView v = view(png);
  EXPECT_EQ(v.width, c.width);
  EXPECT_EQ(v.height, c.height);
  EXPECT_EQ(v.mode, "P");
}

// One channel gives 513 rows and 78 for the axes, and a title adds 20 more, hence 611. Several
// channels are stacked with one separating row between bands: two bands of 257 rows make 257 + 1 +
// 257 = 515, and nine bands of 65 rows with eight separators make 593. With -r only the bands
// remain, so the axes' 144 columns and 78 rows drop out.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SpectrogramSize,
    testing::Values(SizeCase{{}, 1, 944, 591}, SizeCase{{"-t", "A title"}, 1, 944, 611},
                    SizeCase{{"-r"}, 1, 800, 513},
                    // Two channels: dft_size 512, B = 2 * 258 - 1.
                    SizeCase{{}, 2, 944, 515 + 78}, SizeCase{{"-r"}, 2, 800, 515},
                    SizeCase{{"-x", "1000", "-y", "129", "-r"}, 1, 1000, 129},
                    // A title of non-ASCII bytes takes the stand-in glyph.
                    SizeCase{{"-t", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83"}, 1, 944, 611},
                    // Nine channels: dft_size 128, B = 9 * 66 - 1.
                    SizeCase{{"-l", "-m"}, 9, 944, 593 + 78}));

// Uses a different tone in each channel, so that bands in the wrong order put both peaks in the
// wrong rows.
TEST(Spectrogram, ChannelOneIsTheTopBand)
{
  TempDir dir;
  std::string const png = dir.path("two.png");
  // 500 Hz in channel 1, 3 kHz in channel 2, at 8 kHz: dft_size 512, so
  // bins 32 and 192 of 257 rows.
  auto in = tones_of(8000, 2, 4, {500, 3000});
  wyntest::ChainResult r =
      wyntest::run_chain({"spectrogram", "-o", png}, in, {.channels = 2, .length = in.size()});
  ASSERT_TRUE(r.joined);
  int const H = 515 + 78;
  int const top_bottom = 258 + 48; // the upper band's lowest row
  // Each range covers just the 257 rows of one band, so a peak in one channel cannot be taken for
  // the other's. With H = 593 the upper band is rows 30 to 286 and the lower one rows 288 to 544;
  // row 287 separates them. The expected peaks are 592 - (306 + 32) = 254 and 592 - (48 + 192) =
  // 352.
  PngView v = view(png, 58 + 400, {{H - 1 - (top_bottom + 256), H - top_bottom}, {H - 1 - (48 + 256), H - 48}});
  ASSERT_EQ(v.brightest.size(), 2u);
  EXPECT_EQ(v.brightest[0], row_of_bin(H, top_bottom, 32));
  EXPECT_EQ(v.brightest[1], row_of_bin(H, 48, 192));
}

// The bin is counted from the bottom row, starting at 0, and rows is the height the image must
// have.
struct BinCase {
  std::vector<std::string> words;
  int rows;
  int bin;
};

class SpectrogramBins : public testing::TestWithParam<BinCase> {};

// A raw image holds the levels alone: the tone's row is its bin, whichever
// DFT (fast or slow) and window made it.
TEST_P(SpectrogramBins, ToneLandsInItsBin)
{
  BinCase const &c = GetParam();
  TempDir dir;
  std::string const png = dir.path("b.png");
  auto in = tones_of(8000, 1, 3, {1000});
  std::vector<std::string> words{"spectrogram", "-r", "-o", png};
  words.insert(words.end(), c.words.begin(), c.words.end());
  // The rate is left to the setup's default, which has to be the 8000 Hz the tone was made at.
  // Otherwise the tone would fall in another bin.
  wyntest::ChainResult r = wyntest::run_chain(words, in, {.length = in.size()});
  ASSERT_TRUE(r.joined);
  PngView v = view(png, 400, {{0, c.rows}});
  EXPECT_EQ(v.height, c.rows);
  ASSERT_EQ(v.brightest.size(), 1u);
  // There is no margin below a raw picture, so the row follows from the height alone: for 513 rows
  // and bin 128 it is 384.
  EXPECT_EQ(v.brightest[0], c.rows - 1 - c.bin);
}

// The transform has 2 * (rows - 1) points. For 513 rows that is 1024 points, bins are 7.8125 Hz
// apart, and 1 kHz is bin 128. For 257 rows it is 512 points and bin 64. The 49.75 of the slow
// transform peaks in the nearest bin, 50. The cases that change the window or the colours must
// leave the row where it is.
INSTANTIATE_TEST_SUITE_P(
    Windows, SpectrogramBins,
    testing::Values(BinCase{{}, 513, 128}, BinCase{{"-y", "257"}, 257, 64},
                    // 398 points: the slow DFT; 1 kHz is bin 49.75.
                    BinCase{{"-y", "200"}, 200, 50}, BinCase{{"-w", "Hamming"}, 513, 128},
                    BinCase{{"-w", "Bartlett"}, 513, 128}, BinCase{{"-w", "Rect"}, 513, 128},
                    BinCase{{"-w", "Kaiser", "-W", "3"}, 513, 128},
                    BinCase{{"-w", "Dolph"}, 513, 128},
                    BinCase{{"-s", "-h"}, 513, 128}, BinCase{{"-A", "-p", "4"}, 513, 128}));

TEST(Spectrogram, AlternativePaletteRunsThroughItsKnotsInSmallSteps)
{
  TempDir dir;
  std::string const png = dir.path("alt.png");
  auto in = tones_of(8000, 1, 1, {1000});
  ASSERT_TRUE(
      wyntest::run_chain({"spectrogram", "-A", "-r", "-o", png}, in, {.length = in.size()}).joined);
  PngView v = view(png);
  ASSERT_EQ(v.palette, 169 + 4);
  // Component k of level i. The levels start after the four fixed colours, so level 0 is palette
  // entry 4.
  auto entry = [&](int i, int k) { return v.colours[size_t(3 * (4 + i) + k)]; };
  // Each knot is a level followed by its red, green and blue. The first and last knots are the
  // ends of the scale, levels 0 and 168.
  int const knots[][4] = {{0, 0, 0, 0},       {5, 0, 1, 11},       {12, 1, 3, 27},
                          {60, 99, 2, 117},   {108, 245, 52, 35},  {144, 250, 247, 156},
                          {165, 241, 255, 228}, {168, 242, 255, 235}};
  for (auto const &k : knots)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(entry(k[0], i), k[1 + i]) << k[0];
  // The knots alone would not show a jump between two of them. The steepest stretch is green from
  // level 108 to 144, rising 195 in 36 levels or about 5.4 a level, so a limit of 8 leaves room
  // for rounding and curvature.
  for (int e = 1; e < 169; ++e)
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(entry(e, i) - entry(e - 1, i)), 8) << e;
}

TEST(Spectrogram, DefaultPaletteBackgroundAndLevelsFromLowToHigh)
{
  TempDir dir;
  std::string const dark = dir.path("d.png"), light = dir.path("l.png");
  auto in = tones_of(8000, 1, 1, {1000});
  ASSERT_TRUE(wyntest::run_chain({"spectrogram", "-o", dark}, in, {.length = in.size()}).joined);
  ASSERT_TRUE(
      wyntest::run_chain({"spectrogram", "-l", "-o", light}, in, {.length = in.size()}).joined);
  PngView d = view(dark), l = view(light);
  // Twelve numbers are the four fixed colours. They differ between the two styles and are compared
  // apart from the levels that follow.
  std::vector<int> const d0(d.colours.begin(), d.colours.begin() + 12);
  std::vector<int> const l0(l.colours.begin(), l.colours.begin() + 12);
  EXPECT_EQ(d0, (std::vector<int>{0, 0, 0, 255, 255, 255, 191, 191, 191, 127, 127, 127}));
  EXPECT_EQ(l0, (std::vector<int>{221, 216, 208, 0, 0, 0, 63, 63, 63, 63, 63, 63}));
  // The lowest level is black, the highest white; -l reverses the order.
  for (int k = 0; k < 3; ++k) {
    // Offset 12 is entry 4, the lowest level, and offset 3 * 254 is the last of the 255 entries.
    EXPECT_EQ(d.colours[size_t(12 + k)], 0);
    EXPECT_EQ(d.colours[size_t(3 * 254 + k)], 255);
    EXPECT_EQ(l.colours[size_t(12 + k)], 255);
    EXPECT_EQ(l.colours[size_t(3 * 254 + k)], 0);
  }
}

// An axis value and a count n go in; step, span and prefix are expected back. A prefix of 0 means
// none.
struct TickCase {
  double value;
  int n;
  int step;
  double span;
  char prefix;
};

class SpectrogramTicks : public testing::TestWithParam<TickCase> {};

TEST_P(SpectrogramTicks, StepSpanAndPrefix)
{
  TickCase const &c = GetParam();
  vek_spectrogram_ticks_t t = vek_spectrogram_axis_ticks(c.value, c.n);
  EXPECT_EQ(t.step, c.step);
  // The tolerance is relative to the span, as the spans here run from 0.5 to 1000 and a value such
  // as 220.5 is reached through rounded arithmetic.
  EXPECT_NEAR(t.span, c.span, 1e-9 * c.span);
  EXPECT_EQ(t.prefix, c.prefix);
}

// Where n is above zero, the span is the value in tenths of the prefixed unit, and the step is the
// smallest of 1, 2, 5, 10, 20, 50 that keeps span / step within n. For 3 and 29 the span is 30:
// step 1 would give 30, too many, so the step is 2. For 4000 and 14 the span is 40: step 2 would
// give 20, so it is 5. With n = 0 the value comes back unscaled with step 5.
INSTANTIATE_TEST_SUITE_P(
    Rule, SpectrogramTicks,
    testing::Values(TickCase{3, 29, 2, 30, 0},        // labels every 0.2 s
                    TickCase{0.1, 29, 50, 1000, 'm'}, // a 100 ms image labels in ms
                    TickCase{22050, 28, 10, 22.05 * 10, 'k'}, TickCase{4000, 14, 5, 40, 'k'},
                    TickCase{10, 29, 5, 100, 0}, TickCase{0.5, 0, 5, 0.5, 0}));

TEST(Spectrogram, StandardOutputGetsThePngAndNothingElse)
{
  TempDir dir;
  StdoutClaim claim;
  std::string const png = dir.path("stdout.png");
  auto in = tones_of(8000, 1, 1, {1000});
  // Text still buffered for the real standard output has to leave before descriptor 1 is
  // redirected, or it would end up in front of the PNG signature.
  std::fflush(stdout);
  int const saved = dup(1);
  int const fd = open(png.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  wyntest::ChainResult r =
      wyntest::run_chain({"spectrogram", "-o", "-"}, in, {.length = in.size()});
  // This flush has to come before descriptor 1 is restored, so that image bytes still in the stdio
  // buffer reach the file and not the test's own output.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // The checks wait until standard output is back. A failure message printed earlier would go into
  // the image file, and a fatal assertion would leave the redirection in place for later tests.
  ASSERT_TRUE(r.joined);
  EXPECT_STREQ(wyn_get_globals()->stdout_user, "spectrogram");
  auto bytes = wyntest::read_file(png);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "\x89PNG\r\n\x1a\n");
  PngView v = view(png);
  EXPECT_EQ(v.width, 944);
  EXPECT_EQ(v.height, 591);
}

TEST(Spectrogram, StandardOutputTakenFailsTheOptions)
{
  StdoutClaim claim;
  // With another owner already recorded, "-o -" must be refused while the options are read, and
  // the message must name that owner.
  wyn_get_globals()->stdout_user = "another";
  wyntest::expect_refused({{"spectrogram", "-o", "-"}, "stdout already in use by `another'"});
}

TEST(Spectrogram, MissingDirectoryIsReportedAndTheChainGoesOn)
{
  TempDir dir;
  MessageCapture cap;
  auto in = tones_of(8000, 1, 1, {1000});
  // The parent directories are not created, so opening the file fails. The effect reports it, and
  // the audio must still come through whole.
  std::string const png = dir.path("no/such/dir.png");
  wyntest::ChainResult r =
      wyntest::run_chain({"spectrogram", "-o", png}, in, {.length = in.size()});
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.out, in);
  EXPECT_TRUE(cap.contains("failed to create `" + png + "'"));
}

TEST(Spectrogram, WriteFailureIsReportedAndNothingIsLeft)
{
  // This device can be opened but refuses data with "no space left", which reaches the write error
  // and not the create error tested above.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  MessageCapture cap;
  auto in = tones_of(8000, 1, 1, {1000});
  wyntest::ChainResult r =
      wyntest::run_chain({"spectrogram", "-o", "/dev/full"}, in, {.length = in.size()});
  ASSERT_TRUE(r.joined);
  EXPECT_TRUE(cap.contains("failed to write `/dev/full'"));
  EXPECT_TRUE(std::filesystem::exists("/dev/full")); // a device is never removed
}

// When length_known is false the chain is told that the length is unknown, although the input
// itself is the same.
struct OddCase {
  std::vector<std::string> words;
  double rate;
  unsigned channels;
  double seconds;
  bool length_known;
};

class SpectrogramOdd : public testing::TestWithParam<OddCase> {};

// Inputs at the edges: each makes a valid image (or, for none at all in raw
// mode, none) and passes the audio through.
TEST_P(SpectrogramOdd, NeitherCrashesNorLeaks)
{
  OddCase const &c = GetParam();
  TempDir dir;
  std::string const png = dir.path("odd.png");
  MessageCapture cap;
  auto in = tones_of(c.rate, c.channels, c.seconds, {440, 1000, 1500});
  std::vector<std::string> words{"spectrogram", "-o", png};
  words.insert(words.end(), c.words.begin(), c.words.end());
  wyntest::ChainResult r =
      wyntest::run_chain(words, in,
                         {.rate = c.rate,
                          .channels = c.channels,
                          .length = c.length_known ? in.size() : WYN_LENGTH_UNKNOWN,
                          .buffer = 64});
  ASSERT_TRUE(r.joined);
  EXPECT_EQ(r.out, in);
  // An empty input gives a raw image no levels and no axes to hold, so no file may appear. The
  // test returns here because the reader would fail on the missing file. Without -r the axes still
  // make an image, and the checks below apply.
  if (in.empty() && std::find(c.words.begin(), c.words.end(), "-r") != c.words.end()) {
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_TRUE(cap.contains("is not written"));
    return;
  }
  PngView v = view(png);
  EXPECT_EQ(v.mode, "P");
  EXPECT_GT(v.width, 0);
}

// Among the edges are a start of 5 s in 1 s of audio, which skips the whole input, and a duration
// of 0.01 s, which covers a hundredth of it. The nine-channel case shares a small total height
// among its bands.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SpectrogramOdd,
    testing::Values(OddCase{{}, 8000, 1, 0.1, true},          // 100 ms: labels in ms
                    OddCase{{}, 4000, 1, 0.1, true},          // fewer samples than a column
                    OddCase{{"-X", "5000"}, 4000, 1, 0.1, true}, // pixels/s above the rate
                    OddCase{{}, 8000, 1, 0, true}, OddCase{{"-r"}, 8000, 1, 0, true},
                    OddCase{{"-y", "64", "-t", "Frequency (kHz) Frequency (kHz)"}, 8000, 1, 0.5, true},
                    OddCase{{"-d", "0.01"}, 8000, 1, 1, true}, OddCase{{"-S", "0.5"}, 8000, 2, 1, true},
                    OddCase{{"-S", "5"}, 8000, 1, 1, true}, OddCase{{}, 8000, 1, 1, false},
                    OddCase{{"-x", "100", "-X", "1", "-y", "1200"}, 44100, 1, 0.2, true},
                    OddCase{{"-Y", "130"}, 8000, 9, 0.3, true},
                    OddCase{{"-w", "Kaiser", "-s"}, 8000, 3, 0.3, true},
                    // A span below zero dB: the Dolph window keeps its least attenuation.
                    OddCase{{"-w", "Dolph", "-z", "20", "-Z", "100"}, 8000, 1, 0.5, true},
                    OddCase{{"-w", "Kaiser", "-z", "20", "-Z", "100"}, 8000, 1, 0.5, true}));

TEST(Spectrogram, FullImageStopsTheChainOnlyWithT)
{
  TempDir dir;
  auto in = tones_of(8000, 1, 4, {1000});
  // 100 columns at 100 per second hold one second of the four.
  wyntest::ChainResult on =
      wyntest::run_chain({"spectrogram", "-x", "100", "-X", "100", "-o", dir.path("a.png")}, in,
                         {.length = in.size()});
  // Without -T the effect goes on passing audio after its image is full, so the three seconds
  // beyond it must arrive as well.
  EXPECT_EQ(on.out, in);
  wyntest::ChainResult stopped =
      wyntest::run_chain({"spectrogram", "-x", "100", "-X", "100", "-T", "-o", dir.path("b.png")},
                         in, {.length = in.size()});
  // How much audio has passed when the chain stops depends on its buffering, so the test asks only
  // for less than the input. Both images are complete: 100 columns and 144 for the axes.
  EXPECT_LT(stopped.out.size(), in.size());
  EXPECT_EQ(view(dir.path("a.png")).width, 244);
  EXPECT_EQ(view(dir.path("b.png")).width, 244);
}

TEST(Spectrogram, StartBeyondAnUnknownEndFails)
{
  MessageCapture cap;
  auto in = tones_of(8000, 1, 1, {1000});
  // A negative start can be placed only when the length is known. The failure is expected when the
  // effect is added to the chain, before audio flows.
  wyntest::ChainResult r =
      wyntest::run_chain({"spectrogram", "-S", "-1"}, in, {.length = WYN_LENGTH_UNKNOWN});
  EXPECT_NE(r.add, 0);
  EXPECT_TRUE(cap.contains("-S option: audio length is unknown"));
}

class SpectrogramOptions : public testing::TestWithParam<wyntest::OptionCase>
{
};

TEST_P(SpectrogramOptions, Refused) { wyntest::expect_refused(GetParam()); }

// Most numeric cases lie just outside a limit; "nan", "inf" and "100x" check values that are not
// plain finite numbers. Giving -q twice, first with the permitted 100 and then with 101, shows
// that a repeated option is checked again. Two of -x, -X and -d fix the third, so giving all three
// is refused even where the numbers might agree.
INSTANTIATE_TEST_SUITE_P(
    Words, SpectrogramOptions,
    testing::Values(wyntest::OptionCase{{"spectrogram", "-x", "50"},
                                        "parameter `p->x_size0' must be between 100 and 200000"},
                    wyntest::OptionCase{{"spectrogram", "-X", "nan"},
                                        "parameter `p->pixels_per_sec' must be between 1 and 5000"},
                    wyntest::OptionCase{{"spectrogram", "-y", "1201"},
                                        "parameter `p->y_size' must be between 64 and 1200"},
                    wyntest::OptionCase{{"spectrogram", "-Y", "100x"},
                                        "parameter `p->Y_size' must be between 130 and 2050"},
                    wyntest::OptionCase{{"spectrogram", "-z", "inf"},
                                        "parameter `p->dB_range' must be between 20 and 180"},
                    wyntest::OptionCase{{"spectrogram", "-Z", "-101"},
                                        "parameter `p->gain' must be between -100 and 100"},
                    wyntest::OptionCase{{"spectrogram", "-q", "100", "-q", "101"},
                                        "parameter `p->spectrum_points' must be between 0 and 100"},
                    wyntest::OptionCase{{"spectrogram", "-p", "0"},
                                        "parameter `p->perm' must be between 1 and 6"},
                    wyntest::OptionCase{{"spectrogram", "-W", "11"},
                                        "parameter `p->window_adjust' must be between -10 and 10"},
                    wyntest::OptionCase{{"spectrogram", "-x", "200", "-X", "10", "-d", "5"},
                                        "only two of -x, -X, -d may be given"},
                    wyntest::OptionCase{{"spectrogram", "-y", "129", "-Y", "400"},
                                        "only one of -y, -Y may be given"},
                    wyntest::OptionCase{{"spectrogram", "-w", "Triangle"}, "usage:"},
                    wyntest::OptionCase{{"spectrogram", "-k"}, "invalid option `-k'"},
                    wyntest::OptionCase{{"spectrogram", "-d", "1:x"}, "usage:"},
                    wyntest::OptionCase{{"spectrogram", "-S", "=q"}, "usage:"},
                    wyntest::OptionCase{{"spectrogram", "left", "over"}, "usage:"}));

TEST(Spectrogram, UsageListsEveryOption)
{
  wyn_effect_handler_t const *h = wyn_find_effect("spectrogram");
  ASSERT_NE(h, nullptr);
  std::string const usage = h->usage_text;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(usage.rfind("[options]\n\t-x num\t", 0), 0u);
  EXPECT_NE(usage.find("\t-S position\tStart the spectrogram at the given input position"), std::string::npos);
  // The exact count catches an option added to or dropped from the text; it has to be changed
  // along with the usage.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 22);
}
