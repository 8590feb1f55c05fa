// The truncation and corruption sweep: every fixture (a round trip through
// each writable format and encoding, and the hand-made files) is read after
// cutting it at every byte offset and after inverting each byte of its header.
// Each read is bounded by a sample budget; the outcome must be samples or a
// failed open with its message, never a crash, a leak or a hang.
#include "handler_stream.h"
#include "amr_fixtures.h"
#include "mp3_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>

using wyntest::Fixture;
using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

TempDir &work()
{
  static TempDir dir;
  return dir;
}

// The file each sweep read opens. Rewriting one file many thousand times on a
// journalled disk waits for the disk at every close, so memory-backed storage
// is used where the host has it.
struct SweepDir {
  std::string path;
  bool own = false;
  SweepDir()
  {
    char name[] = "/dev/shm/wyn-sweep-XXXXXX";
    own = mkdtemp(name) != nullptr;
    path = own ? std::string(name) : work().dir();
  }
  ~SweepDir()
  {
    std::error_code ignored;
    if (own) std::filesystem::remove_all(path, ignored);
  }
};

std::string const &sweep_dir()
{
  static SweepDir const dir;
  return dir.path;
}

std::vector<Fixture> const &fixtures()
{
  static std::vector<Fixture> const all = [] {
    MessageCapture quiet;
    // Two whole 180-sample frames, so that a format which keeps only whole
    // frames gives back everything written.
    std::vector<Fixture> v = wyntest::round_trip_fixtures(work().dir(), 360);
    for (Fixture &f : wyntest::hand_made_fixtures())
      v.push_back(std::move(f));
    return v;
  }();
  return all;
}

struct Outcome {
  bool opened = false;
  bool fail_message = false; // a failure-level message was issued
  std::string messages;
  uint64_t samples = 0;
  uint64_t data_offset = 0;
};

// Opens bytes as a file of the fixture's type (or by detection when type is
// null) and reads at most budget samples, then seeks back and reads again.
Outcome read_bounded(Fixture const &f, std::vector<unsigned char> const &bytes, char const *type,
                     uint64_t budget)
{
  std::string const path = sweep_dir() + "/sweep." + f.type;
  wyntest::write_file(path, bytes);
  MessageCapture capture;
  wyn_get_globals()->max_log_level = WYN_LOG_WARN;
  Outcome o;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), f.has_info ? &f.signal : nullptr,
                                   f.has_info ? &f.encoding : nullptr, type);
  if (ft) {
    o.opened = true;
    o.data_offset = ft->data_offset;
    std::vector<wyn_sample_t> buf(4096);
    while (o.samples < budget) {
      size_t const want = size_t(std::min<uint64_t>(buf.size(), budget - o.samples));
      size_t const got = wyn_read(ft, buf.data(), want);
      o.samples += got;
      if (got == 0) break;
    }
    if (wyn_seek(ft, 0, 0) == WYN_OK) wyn_read(ft, buf.data(), buf.size());
    wyn_close(ft);
  }
  for (auto const &m : capture.messages())
  {
    if (m.level == WYN_LOG_FAIL) o.fail_message = true;
    o.messages += m.text + "\n";
  }
  return o;
}

uint64_t budget_for(Fixture const &f, size_t size)
{
  // Generous for any codec's expansion, small enough that a runaway reader
  // stops quickly.
  return std::max<uint64_t>(f.samples * 4, uint64_t(size) * 16 + 65536);
}

class Sweep : public ::testing::TestWithParam<size_t> {
protected:
  Fixture const &fixture() const { return fixtures()[GetParam()]; }
};

std::string fixture_name(::testing::TestParamInfo<size_t> const &info)
{
  std::string n = fixtures()[info.param].name;
  for (char &c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

TEST_P(Sweep, IntactFileReads)
{
  Fixture const &f = fixture();
  Outcome const o = read_bounded(f, f.bytes, f.type.c_str(), budget_for(f, f.bytes.size()));
  ASSERT_TRUE(o.opened) << f.name << "\n" << o.messages;
  EXPECT_GT(o.samples, 0u) << f.name;
  if (f.samples) {
    EXPECT_GE(o.samples, f.samples * 9 / 10) << f.name;
  }
}

TEST_P(Sweep, TruncatedAtEveryOffset)
{
  Fixture const &f = fixture();
  for (size_t cut = 0; cut < f.bytes.size(); ++cut) {
    std::vector<unsigned char> const part(f.bytes.begin(), f.bytes.begin() + long(cut));
    Outcome const o = read_bounded(f, part, f.type.c_str(), budget_for(f, cut));
    ASSERT_TRUE(o.opened || o.fail_message) << f.name << " cut at " << cut;
    ASSERT_LE(o.samples, budget_for(f, cut)) << f.name << " cut at " << cut;
  }
}

TEST_P(Sweep, EachHeaderByteInverted)
{
  Fixture const &f = fixture();
  Outcome const intact = read_bounded(f, f.bytes, f.type.c_str(), budget_for(f, f.bytes.size()));
  // The header is what precedes the audio; without one, the first bytes.
  size_t header = size_t(std::min<uint64_t>(intact.data_offset, 1024));
  if (header == 0) header = std::min<size_t>(f.bytes.size(), 64);
  std::vector<unsigned char> bytes = f.bytes;
  for (size_t at = 0; at < header; ++at) {
    bytes[at] = static_cast<unsigned char>(~bytes[at]);
    for (char const *type : {f.type.c_str(), static_cast<char const *>(nullptr)}) {
      Outcome const o = read_bounded(f, bytes, type, budget_for(f, bytes.size()));
      ASSERT_TRUE(o.opened || o.fail_message)
          << f.name << " byte " << at << (type ? " by type" : " by detection");
    }
    bytes[at] = f.bytes[at];
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Sweep, ::testing::Range<size_t>(0, fixtures().size()),
                         fixture_name);

// A host passes the signal its user asked for, whatever the file says.
TEST_P(Sweep, CallerSignalIsHonouredOrRefused)
{
  Fixture const &f = fixture();
  for (wyntest::CallerSignal const &c : wyntest::caller_signals) {
    std::string const path = sweep_dir() + "/caller." + f.type;
    wyntest::write_file(path, f.bytes);
    MessageCapture capture;
    wyn_get_globals()->max_log_level = WYN_LOG_WARN;
    wyn_signal_info_t signal = f.has_info ? f.signal : wyn_signal_info_t{};
    signal.channels = c.channels;
    signal.sample_rate = c.rate;
    wyn_encoding_info_t encoding{};
    wyn_init_encodinginfo(&encoding);
    if (f.has_info) encoding = f.encoding;
    if (c.encoding) {
      encoding.encoding = c.encoding;
      encoding.sample_bits = c.bits;
    }
    wyn_stream_t *ft = wyn_open_read(path.c_str(), &signal, &encoding, f.type.c_str());
    bool failed = false;
    for (auto const &m : capture.messages()) failed |= m.level == WYN_LOG_FAIL;
    if (!ft) {
      EXPECT_TRUE(failed) << f.name << " with " << c.channels << " channels at " << c.rate
                          << " in encoding " << c.encoding << " of " << c.bits << " bits";
      continue;
    }
    uint64_t const budget = budget_for(f, f.bytes.size());
    uint64_t done = 0;
    std::vector<wyn_sample_t> buf(4093);
    while (done < budget) {
      size_t const got = wyn_read(ft, buf.data(), size_t(std::min<uint64_t>(buf.size(), budget - done)));
      if (got == 0) break;
      done += got;
    }
    if (wyn_seek(ft, 0, 0) == WYN_OK) wyn_read(ft, buf.data(), 7);
    wyn_close(ft);
    EXPECT_LE(done, budget) << f.name;
  }
}

// Every sample of a fixture read in requests of `step` samples.
std::vector<wyn_sample_t> read_in_steps(Fixture const &f, size_t step)
{
  std::string const path = sweep_dir() + "/steps." + f.type;
  wyntest::write_file(path, f.bytes);
  MessageCapture quiet;
  std::vector<wyn_sample_t> out;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), f.has_info ? &f.signal : nullptr,
                                   f.has_info ? &f.encoding : nullptr, f.type.c_str());
  if (!ft) return out;
  uint64_t const budget = budget_for(f, f.bytes.size());
  std::vector<wyn_sample_t> buf(step);
  while (out.size() < budget) {
    size_t const got = wyn_read(ft, buf.data(), step);
    if (got == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + long(got));
  }
  wyn_close(ft);
  return out;
}

class SmallReads : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

// A host that reads a few samples at a time gets what one large read gives,
// split frames included.
TEST_P(SmallReads, EqualOneLargeRead)
{
  auto const [index, step] = GetParam();
  Fixture const &f = fixtures()[index];
  std::vector<wyn_sample_t> const whole = read_in_steps(f, 1 << 16);
  ASSERT_FALSE(whole.empty()) << f.name;
  std::vector<wyn_sample_t> const pieces = read_in_steps(f, step);
  ASSERT_EQ(pieces.size(), whole.size()) << f.name << " in reads of " << step;
  EXPECT_TRUE(pieces == whole) << f.name << " in reads of " << step;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SmallReads,
                         ::testing::Combine(::testing::Range<size_t>(0, fixtures().size()),
                                            ::testing::Values<size_t>(1, 3, 7)),
                         [](::testing::TestParamInfo<std::tuple<size_t, size_t>> const &info) {
                           return fixture_name({std::get<0>(info.param), info.index}) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------- round trips

// Every format in every encoding and size it lists, with a caller's signal of
// 1, 2, 3 or 8 channels at a rate of its own: what is read back is what was
// written, exactly for a lossless encoding, above a floor for a lossy one.
struct RoundTrip {
  std::string type;
  wyn_encoding_t encoding;
  unsigned bits;
  unsigned channels;
};

// Whether a handler writes this channel count: one that names the counts it
// writes writes only those.
bool takes_channels(wyn_format_handler_t const *h, unsigned channels)
{
  uint32_t const named = h->flags & (WYN_FORMAT_MONO | WYN_FORMAT_STEREO | WYN_FORMAT_QUAD);
  if (!named)
    return true;
  return (channels == 1 && (named & WYN_FORMAT_MONO)) ||
         (channels == 2 && (named & WYN_FORMAT_STEREO)) ||
         (channels == 4 && (named & WYN_FORMAT_QUAD));
}

std::vector<RoundTrip> round_trips()
{
  std::vector<RoundTrip> out;
  for (wyn_format_handler_t const *h : wyntest::file_writers())
    for (auto const &[encoding, bits] : wyntest::write_encodings(h))
      for (unsigned channels : {1u, 2u, 3u, 4u, 8u})
        out.push_back({h->names[0], encoding, bits, channels});
  return out;
}

// The lowest signal to noise ratio each lossy encoding must keep on
// test_signal, in dB, after the codec's delay (delay_frames). GSM's band
// ends at 4 kHz, which the chirps of the higher channels leave; a delta
// modulator of one bit per sample follows the chirps only roughly at these
// rates.
double snr_floor(wyn_encoding_t e, unsigned channels)
{
  switch (e) {
  case WYN_ENCODING_ULAW:
  case WYN_ENCODING_ALAW:
    return 30;
  case WYN_ENCODING_GSM:
    return channels > 4 ? 5 : 12;
  case WYN_ENCODING_CVSD:
    return 0.5;
  case WYN_ENCODING_AMR_NB:
  case WYN_ENCODING_AMR_WB:
    // Speech coders at their lowest mode keep the sound more than the
    // waveform.
    return 6;
  default:
    return 15;
  }
}

// The frames a codec needs beyond the first thousand: its delay (look-ahead
// and overlap), up to which the comparison takes the best alignment, or, for
// the vocoder, the frames it takes to settle.
size_t delay_frames(wyn_encoding_t e)
{
  return e == WYN_ENCODING_MPEG    ? 2400
         : e == WYN_ENCODING_CVSD  ? 64
         : e == WYN_ENCODING_AMR_NB || e == WYN_ENCODING_AMR_WB ? 400
         : e == WYN_ENCODING_LPC10 ? 3600
                                   : 0;
}

// The signal to noise ratio of got against in at the best lag of up to
// max_lag frames.
double aligned_snr_db(wyntest::Samples const &in, wyntest::Samples const &got, unsigned channels,
                      size_t max_lag)
{
  double best = wyntest::snr_db(in, got);
  for (size_t lag = 1; lag <= max_lag && lag * channels < got.size(); ++lag)
    best = std::max(
        best, wyntest::snr_db(in, wyntest::Samples(got.begin() + long(lag * channels), got.end())));
  return best;
}

// A vocoder keeps no waveform: its output must carry the input's level
// (RMS within this many dB).
constexpr double vocoder_level_db = 10;

double rms(wyntest::Samples const &x)
{
  double e = 0;
  for (wyn_sample_t v : x)
    e += (v / 2147483648.0) * (v / 2147483648.0);
  return x.empty() ? 0 : std::sqrt(e / double(x.size()));
}

class RoundTrips : public ::testing::TestWithParam<RoundTrip>
{
};

TEST_P(RoundTrips, ReadBackWhatWasWritten)
{
  RoundTrip const &c = GetParam();
  wyn_format_handler_t const *h = wyn_find_format(c.type.c_str(), wyn_false);
  ASSERT_NE(h, nullptr);
  double const rate = h->write_rates && h->write_rates[0] > 0 ? h->write_rates[0] : 11025;
  std::string const path = work().path("round." + c.type);
  MessageCapture quiet;
  wyn_signal_info_t signal{rate, c.channels, 32, 0, nullptr};
  wyn_encoding_info_t encoding{};
  wyn_init_encodinginfo(&encoding);
  encoding.encoding = c.encoding;
  encoding.sample_bits = c.bits;
  wyn_stream_t *ft =
      wyn_open_write(path.c_str(), &signal, &encoding, c.type.c_str(), nullptr, nullptr);
  // A format that cannot hold this signal refuses it, saying so, or writes a
  // channel count of its own that it can hold; what it writes is what it
  // reads back.
  if (!ft) {
    bool said = false;
    for (auto const &m : quiet.messages()) said |= m.level == WYN_LOG_FAIL;
    EXPECT_TRUE(said) << "refused without a message";
    return;
  }
  unsigned const channels = ft->signal.channels;
  EXPECT_TRUE(takes_channels(h, channels)) << channels << " channels written for " << c.channels;
  wyn_signal_info_t const written = ft->signal;
  wyn_encoding_info_t const used = ft->encoding;
  unsigned const precision = wyn_precision(used.encoding, used.sample_bits);
  size_t const frames = 1000 + delay_frames(used.encoding);
  wyntest::Samples const in =
      wyntest::test_signal(frames, channels, precision && precision < 32 ? precision : 32);
  ASSERT_EQ(wyn_write(ft, in.data(), in.size()), in.size());
  ASSERT_EQ(wyn_close(ft), WYN_OK);

  // A file with no header (audio from its first byte) is read with what was
  // written; any other must say it itself.
  wyn_stream_t *rd = wyn_open_read(path.c_str(), nullptr, nullptr, c.type.c_str());
  if (!rd || rd->data_offset == 0) {
    if (rd)
      wyn_close(rd);
    wyn_signal_info_t told = written;
    told.total_samples = 0;
    rd = wyn_open_read(path.c_str(), &told, &used, c.type.c_str());
  }
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->signal.channels, channels);
  // Some headers hold the sample period, not the rate: in whole
  // microseconds.
  double const period_rate = 1e6 / std::round(1e6 / written.sample_rate);
  EXPECT_TRUE(std::fabs(rd->signal.sample_rate - written.sample_rate) <=
                  written.sample_rate * 1e-3 ||
              std::fabs(rd->signal.sample_rate - period_rate) <= period_rate * 1e-4)
      << rd->signal.sample_rate << " for " << written.sample_rate;
  wyntest::Samples const got = wyntest::read_rest(rd);
  wyn_close(rd);
  wyn_encodings_info_t const &info = wyn_get_encodings_info()[used.encoding];
  if (info.flags == 0) {
    ASSERT_GE(got.size(), in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin())) << precision << " bits";
  } else {
    EXPECT_GE(got.size(), in.size() * 9 / 10);
    if (used.encoding == WYN_ENCODING_LPC10) {
      EXPECT_LT(std::fabs(wyntest::db(rms(got) / rms(in))), vocoder_level_db)
          << info.short_name << ": " << rms(got) << " against " << rms(in);
    } else {
      EXPECT_GT(aligned_snr_db(in, got, channels, delay_frames(used.encoding)),
                snr_floor(used.encoding, channels))
          << info.short_name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrips, ::testing::ValuesIn(round_trips()),
                         [](::testing::TestParamInfo<RoundTrip> const &info) {
                           std::string n = info.param.type + "_" +
                                           std::to_string(int(info.param.encoding)) + "_" +
                                           std::to_string(info.param.bits) + "_" +
                                           std::to_string(info.param.channels) + "ch";
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

// The fixtures must cover every writable format of the table, so that a new
// handler joins the sweep without anyone editing it.
TEST(SweepFixtures, EveryWritableFormatIsSwept)
{
  for (wyn_format_table_entry_t *t = wyn_get_format_fns(); t->getter; ++t) {
    wyn_format_handler_t const *h = t->getter();
    if (!h || !h->start_write || (h->flags & (WYN_FORMAT_DEVICE | WYN_FORMAT_PSEUDO))) continue;
    // The sound-file library keeps part of a Sound Designer II file in a
    // resource fork, which it cannot reach through a stream: writing sd2 is
    // refused.
    if (!std::strcmp(h->names[0], "sd2")) continue;
    bool found = std::any_of(fixtures().begin(), fixtures().end(),
                             [&](Fixture const &f) { return f.type == h->names[0]; });
    EXPECT_TRUE(found) << h->names[0] << " wrote no fixture";
  }
}

// A file cut at every offset opens and reads within its budget or fails
// with its message.
void cut_at_every_offset(Fixture const &f)
{
  for (size_t cut = 0; cut < f.bytes.size(); ++cut) {
    std::vector<unsigned char> const part(f.bytes.begin(), f.bytes.begin() + long(cut));
    Outcome const o = read_bounded(f, part, f.type.c_str(), budget_for(f, cut));
    ASSERT_TRUE(o.opened || o.fail_message) << f.name << " cut at " << cut;
    ASSERT_LE(o.samples, budget_for(f, cut)) << f.name << " cut at " << cut;
  }
}

// Files beyond the plain round trips: each read intact, then cut.
void sweep_cuts(std::vector<Fixture> const &files)
{
  for (Fixture const &f : files) {
    Outcome const intact = read_bounded(f, f.bytes, f.type.c_str(), budget_for(f, f.bytes.size()));
    ASSERT_TRUE(intact.opened) << f.name << "\n" << intact.messages;
    EXPECT_GE(intact.samples, f.samples * 9 / 10) << f.name;
    cut_at_every_offset(f);
  }
}

// MP3 files with tags and tag frames.
TEST(SweepMp3, TaggedFilesTruncatedAtEveryOffset)
{
  std::vector<Fixture> const files = [] {
    MessageCapture quiet;
    return wyntest::mp3_fixtures(work().dir());
  }();
  ASSERT_EQ(files.size(), 3u);
  sweep_cuts(files);
}

// AMR files of both bands with comfort-noise, no-data and reserved frames.
TEST(SweepAmr, FrameTypesTruncatedAtEveryOffset)
{
  for (char const *lib : {"libopencore-amrnb.so.0", "libopencore-amrwb.so.0",
                          "libvo-amrwbenc.so.0"}) {
    void *h = dlopen(lib, RTLD_NOW);
    if (!h) GTEST_SKIP() << lib << " is not installed for this build";
    dlclose(h);
  }
  std::vector<Fixture> const files = [] {
    MessageCapture quiet;
    return wyntest::amr_fixtures(work().dir());
  }();
  ASSERT_EQ(files.size(), 4u);
  sweep_cuts(files);
}

// Files of the sound-file library's own converter, in types and codecs that
// only that library reads here, cut at every offset.
TEST(SweepSndfile, PeerFilesTruncatedAtEveryOffset)
{
  void *lib = dlopen("libsndfile.so.1", RTLD_NOW);
  if (!lib) GTEST_SKIP() << "libsndfile.so.1 is not installed for this build";
  dlclose(lib);
  std::string const source = work().path("peer-source.wav");
  {
    MessageCapture quiet;
    uint64_t written = 0;
    unsigned used = 0;
    ASSERT_TRUE(wyntest::write_one(source, "wav", 8000, 2, WYN_ENCODING_SIGNED_PCM, 16, 300,
                                  &written, &used));
  }
  static constexpr struct {
    char const *option, *type;
  } kinds[] = {{"-ima-adpcm", "w64"}, {"-float32", "caf"}, {"-pcm24", "paf"}, {"-pcm16", "mat5"}};
  for (auto const &k : kinds) {
    std::string const file = work().path(std::string("peer.") + k.type);
    ASSERT_EQ(wyntest::run(std::string("sndfile-convert ") + k.option + " '" + source + "' '" +
                           file + "' >/dev/null 2>&1"),
              0);
    Fixture f;
    f.name = std::string("peer-") + k.type;
    f.type = k.type;
    f.bytes = wyntest::read_file(file);
    f.samples = 600;
    Outcome const intact = read_bounded(f, f.bytes, f.type.c_str(), budget_for(f, f.bytes.size()));
    ASSERT_TRUE(intact.opened) << f.name << "\n" << intact.messages;
    // ADPCM fills its last block.
    EXPECT_GE(intact.samples, f.samples) << f.name;
    cut_at_every_offset(f);
  }
}

} // namespace
