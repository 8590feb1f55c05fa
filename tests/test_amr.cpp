// AMR narrow and wide band: files of the codec libraries' own encoders read
// and compared with their own decoders; the library's files parsed frame by
// frame, decoded by those decoders to exactly one frame of samples per frame
// and compared with the library's reading and with the input; silence coded
// as comfort-noise and no-data frames; hand-made frames (no data, types the
// format does not carry, 50 frames for the length, a truncated frame); the
// compression range; the padded last frame; a caller's signal; reads in odd
// counts; failed writes; and codec libraries that cannot be found.
#include "handler_stream.h"

#include "base/sample_convert.h"
#include "core/getters.h"

#include <gtest/gtest.h>

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <dlfcn.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

using namespace wyntest;

extern "C" {
extern char const *const *vek_amr_nb_opencore_names;
extern char const *const *vek_amr_nb_reference_names;
extern char const *const *vek_amr_wb_opencore_names;
extern char const *const *vek_amr_wb_reference_names;
extern char const *const *vek_amr_wb_encoder_names;
}

namespace {

using Bytes8 = std::vector<unsigned char>;

// ------------------------------------------------------------------ the peer

// The codec libraries as a program linked to them uses them: the narrow-band
// encoder and decoder, the wide-band decoder, the wide-band encoder. Bound
// here by their shared objects, so that a build with the runtimes alone (the
// i386 one) runs the tests too.
struct Peer {
  std::string missing; // why the tests cannot run, empty when they can
  decltype(&::Encoder_Interface_init) nb_encoder_init = nullptr;
  decltype(&::Encoder_Interface_Encode) nb_encode = nullptr;
  decltype(&::Encoder_Interface_exit) nb_encoder_exit = nullptr;
  decltype(&::Decoder_Interface_init) nb_decoder_init = nullptr;
  decltype(&::Decoder_Interface_Decode) nb_decode = nullptr;
  decltype(&::Decoder_Interface_exit) nb_decoder_exit = nullptr;
  decltype(&::D_IF_init) wb_decoder_init = nullptr;
  decltype(&::D_IF_decode) wb_decode = nullptr;
  decltype(&::D_IF_exit) wb_decoder_exit = nullptr;
  decltype(&::E_IF_init) wb_encoder_init = nullptr;
  decltype(&::E_IF_encode) wb_encode = nullptr;
  decltype(&::E_IF_exit) wb_encoder_exit = nullptr;

  Peer()
  {
    void *nb = open("libopencore-amrnb.so.0");
    void *wb = open("libopencore-amrwb.so.0");
    void *enc = open("libvo-amrwbenc.so.0");
    if (!missing.empty()) return;
    take(nb, "Encoder_Interface_init", nb_encoder_init);
    take(nb, "Encoder_Interface_Encode", nb_encode);
    take(nb, "Encoder_Interface_exit", nb_encoder_exit);
    take(nb, "Decoder_Interface_init", nb_decoder_init);
    take(nb, "Decoder_Interface_Decode", nb_decode);
    take(nb, "Decoder_Interface_exit", nb_decoder_exit);
    take(wb, "D_IF_init", wb_decoder_init);
    take(wb, "D_IF_decode", wb_decode);
    take(wb, "D_IF_exit", wb_decoder_exit);
    take(enc, "E_IF_init", wb_encoder_init);
    take(enc, "E_IF_encode", wb_encode);
    take(enc, "E_IF_exit", wb_encoder_exit);
  }
  void *open(char const *name)
  {
    // Kept for the life of the process.
    void *h = dlopen(name, RTLD_NOW);
    if (!h && missing.empty()) missing = std::string(name) + " is not installed for this build";
    return h;
  }
  template <class F>
  void take(void *lib, char const *name, F &f)
  {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f && missing.empty()) missing = std::string(name) + " is missing from its library";
  }
};

Peer const &peer()
{
  static Peer const p;
  return p;
}

#define NEED_PEER()                                                                              \
  if (!peer().missing.empty()) GTEST_SKIP() << peer().missing

// ------------------------------------------------------------------ the bands

struct Band {
  char const *type;
  wyn_encoding_t encoding;
  double rate;
  size_t frame; // samples per frame
  std::string magic;
  unsigned highest_mode;
  unsigned sid_type;    // comfort noise
  unsigned absent_type; // a type the format does not carry
  unsigned char sizes[16];
};

Band const narrow = {"amr-nb", WYN_ENCODING_AMR_NB, 8000, 160, "#!AMR\n", 7, 8, 9,
                     {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1}};
Band const wide = {"amr-wb", WYN_ENCODING_AMR_WB, 16000, 320, "#!AMR-WB\n", 8, 9, 12,
                   {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 6, 0, 0, 0, 1, 1}};

bool is_narrow(Band const &b) { return b.frame == 160; }

void PrintTo(Band const &b, std::ostream *os) { *os << b.type; }

std::vector<int16_t> to_16(Samples const &s)
{
  std::vector<int16_t> v(s.size());
  size_t clips = 0;
  for (size_t i = 0; i < s.size(); ++i) v[i] = vek_sample_to_16(s[i], clips);
  return v;
}

// The frame header byte of a type with the quality bit set.
unsigned char header(unsigned type) { return static_cast<unsigned char>(type << 3 | 4); }

// The peer's file of the samples (16-bit values in the top half; the last
// frame padded with zeros), discontinuous transmission as given.
Bytes8 peer_encode(Band const &b, Samples const &s, unsigned mode, bool dtx = true)
{
  Peer const &p = peer();
  Bytes8 out(b.magic.begin(), b.magic.end());
  void *state = is_narrow(b) ? p.nb_encoder_init(dtx) : p.wb_encoder_init();
  std::vector<int16_t> pcm = to_16(s);
  pcm.resize((pcm.size() + b.frame - 1) / b.frame * b.frame, 0);
  for (size_t at = 0; at < pcm.size(); at += b.frame) {
    unsigned char frame[64];
    int const n = is_narrow(b) ? p.nb_encode(state, Mode(mode), &pcm[at], frame, 1)
                               : p.wb_encode(state, int(mode), &pcm[at], frame, dtx);
    out.insert(out.end(), frame, frame + n);
  }
  if (is_narrow(b))
    p.nb_encoder_exit(state);
  else
    p.wb_encoder_exit(state);
  return out;
}

// The frame types of a file, parsed by the size table; false when a frame
// is of a type the format does not carry or runs past the end.
bool frame_types(Band const &b, Bytes8 const &file, std::vector<unsigned> *types)
{
  if (file.size() < b.magic.size() || !std::equal(b.magic.begin(), b.magic.end(), file.begin()))
    return false;
  for (size_t at = b.magic.size(); at < file.size();) {
    unsigned const type = (file[at] >> 3) & 0xF;
    size_t const size = b.sizes[type];
    if (size == 0 || at + size > file.size()) return false;
    types->push_back(type);
    at += size;
  }
  return true;
}

// The peer decoder's samples of every frame of a well-formed file.
Samples peer_decode(Band const &b, Bytes8 const &file)
{
  Peer const &p = peer();
  Samples out;
  void *state = is_narrow(b) ? p.nb_decoder_init() : p.wb_decoder_init();
  for (size_t at = b.magic.size(); at < file.size();) {
    size_t const size = b.sizes[(file[at] >> 3) & 0xF];
    if (size == 0 || at + size > file.size()) break;
    unsigned char frame[64] = {};
    std::memcpy(frame, &file[at], size);
    int16_t pcm[320];
    if (is_narrow(b))
      p.nb_decode(state, frame, pcm, 0);
    else
      p.wb_decode(state, frame, pcm, 0);
    for (size_t i = 0; i < b.frame; ++i) out.push_back(vek_sample_from_16(pcm[i]));
    at += size;
  }
  if (is_narrow(b))
    p.nb_decoder_exit(state);
  else
    p.wb_decoder_exit(state);
  return out;
}

// A speech-band signal: two tones and a slow glide, at the band's rate.
Samples speech_like(Band const &b, size_t samples)
{
  Samples s(samples);
  for (size_t i = 0; i < samples; ++i) {
    double const t = double(i) / b.rate;
    double const x = 0.3 * std::sin(2 * M_PI * 330 * t) + 0.2 * std::sin(2 * M_PI * 770 * t) +
                     0.1 * std::sin(2 * M_PI * (500 + 400 * t) * t);
    s[i] = wyn_sample_t(uint32_t(int32_t(std::lround(x * 32767))) << 16);
  }
  return s;
}

// The best signal to noise ratio of got against in over lags up to
// max_lag, past the codec's first frames.
double best_snr(Samples const &in, Samples const &got, size_t skip, size_t max_lag)
{
  double best = -300;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    if (got.size() < skip + lag) break;
    Samples const a(in.begin() + long(skip), in.end());
    Samples const g(got.begin() + long(skip + lag), got.end());
    best = std::max(best, snr_db(a, g));
  }
  return best;
}

wyn_format_handler_t const *handler(Band const &b)
{
  return is_narrow(b) ? vek_amr_nb_format_fn() : vek_amr_wb_format_fn();
}

std::string file_name(TempDir const &dir, Band const &b, std::string const &stem)
{
  return dir.path(stem + (is_narrow(b) ? ".amr" : ".awb"));
}

// ------------------------------------------------------------------ peer files

class AmrBand : public ::testing::TestWithParam<Band> {};

std::string band_name(::testing::TestParamInfo<Band> const &info)
{
  return is_narrow(info.param) ? "narrow" : "wide";
}

// The peer encoder's file reads as the peer decoder decodes it, with the
// length from its frames.
TEST_P(AmrBand, PeerFileReadsAsThePeerDecodesIt)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  std::string const path = file_name(dir, b, "peer");
  Bytes8 const file = peer_encode(b, speech_like(b, 30 * b.frame + 17), b.highest_mode);
  write_file(path, file);
  Samples const expected = peer_decode(b, file);
  ASSERT_EQ(expected.size(), 31 * b.frame);
  ReadResult const r = read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.sample_rate, b.rate);
  EXPECT_EQ(r.signal.channels, 1u);
  EXPECT_EQ(r.encoding.encoding, b.encoding);
  EXPECT_EQ(r.signal.total_samples, expected.size());
  EXPECT_TRUE(r.samples == expected);
}

// Reads of 1, 3 and 7 samples give what one large read gives.
TEST_P(AmrBand, SmallReadsEqualOneLargeRead)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  std::string const path = file_name(dir, b, "steps");
  write_file(path, peer_encode(b, speech_like(b, 7 * b.frame), 4));
  Samples const whole = read_samples(path, nullptr);
  ASSERT_EQ(whole.size(), 7 * b.frame);
  for (size_t step : {1u, 3u, 7u}) {
    HandlerStream r(handler(b), path, 'r');
    ASSERT_EQ(r.start_read(), 0);
    EXPECT_TRUE(r.read_in_steps(step) == whole) << "reads of " << step;
    r->handler.stop_read(r.get());
  }
}

// A file read as a pipe has no length but every sample; so has one whose
// caller asks to ignore the length.
TEST_P(AmrBand, NoLengthWithoutSeeking)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  std::string const path = file_name(dir, b, "pipe");
  write_file(path, peer_encode(b, speech_like(b, 5 * b.frame), 2));
  for (bool const pipe : {true, false}) {
    HandlerStream r(handler(b), path, 'r', !pipe);
    if (!pipe) r->signal.total_samples = WYN_LENGTH_IGNORE;
    ASSERT_EQ(r.start_read(), 0);
    EXPECT_EQ(r->signal.total_samples, 0u);
    EXPECT_EQ(r.read_in_steps(1000).size(), 5 * b.frame);
    r->handler.stop_read(r.get());
  }
}

// ------------------------------------------------------------------ hand-made frames

// No-data frames (type 15, the header byte alone) decode to a frame each and
// reading goes on past them.
TEST_P(AmrBand, NoDataFramesDecodeAndReadOn)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  Bytes8 const speech = peer_encode(b, speech_like(b, 3 * b.frame), 1);
  Bytes8 file(b.magic.begin(), b.magic.end());
  file.push_back(header(15));
  file.push_back(header(15));
  file.insert(file.end(), speech.begin() + long(b.magic.size()), speech.end());
  std::string const path = file_name(dir, b, "nodata");
  write_file(path, file);
  ReadResult const r = read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.total_samples, 5 * b.frame);
  EXPECT_TRUE(r.samples == peer_decode(b, file));
  EXPECT_EQ(r.samples.size(), 5 * b.frame);
}

// A frame of a type the format does not carry ends reading and the length
// there: later reads find nothing, not the bytes after it taken as frames.
TEST_P(AmrBand, AbsentFrameTypeEndsReadingAndLength)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  Bytes8 const speech = peer_encode(b, speech_like(b, 4 * b.frame), 3);
  Bytes8 file = speech;
  file.push_back(header(b.absent_type));
  file.insert(file.end(), speech.begin() + long(b.magic.size()), speech.end());
  std::string const path = file_name(dir, b, "absent");
  write_file(path, file);
  HandlerStream r(handler(b), path, 'r');
  ASSERT_EQ(r.start_read(), 0);
  EXPECT_EQ(r->signal.total_samples, 4 * b.frame);
  std::vector<wyn_sample_t> buf(10 * b.frame);
  EXPECT_EQ(r->handler.read(r.get(), buf.data(), buf.size()), 4 * b.frame);
  EXPECT_EQ(r->handler.read(r.get(), buf.data(), buf.size()), 0u);
  r->handler.stop_read(r.get());
}

// A last frame that the file cuts short is neither read nor counted.
TEST_P(AmrBand, TruncatedFrameIsNotCounted)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  Bytes8 file = peer_encode(b, speech_like(b, 6 * b.frame), b.highest_mode, false);
  file.pop_back();
  std::string const path = file_name(dir, b, "cut");
  write_file(path, file);
  ReadResult const r = read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.total_samples, 5 * b.frame);
  EXPECT_EQ(r.samples.size(), 5 * b.frame);
}

// A caller's encoding that the file cannot be fails the start, which then
// leaves no decoder or library behind.
TEST_P(AmrBand, CallerEncodingThatCannotBeFailsCleanly)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  std::string const path = file_name(dir, b, "told");
  write_file(path, peer_encode(b, speech_like(b, 2 * b.frame), 1));
  HandlerStream r(handler(b), path, 'r');
  r->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  EXPECT_EQ(r.start_read(), WYN_FAILURE);
  EXPECT_STREQ(r->error_text, "invalid format for this file type");
}

TEST_P(AmrBand, WrongMagicIsRefused)
{
  Band const &b = GetParam();
  TempDir dir;
  Bytes8 file(b.magic.begin(), b.magic.end());
  file[2] = 'a';
  file.push_back(header(15));
  HeaderRead const r = read_bytes_with(handler(b), dir, file);
  EXPECT_EQ(r.rc, WYN_FAILURE);
  EXPECT_EQ(r.error, "invalid magic number");
  EXPECT_EQ(r.error_code, WYN_ERROR_INVALID_HEADER);
  file.resize(b.magic.size() - 1);
  EXPECT_EQ(read_bytes_with(handler(b), dir, file).rc, WYN_FAILURE);
}

// 50 frames of the largest narrow-band type are one second.
TEST(AmrNarrow, FiftyFramesAreOneSecond)
{
  NEED_PEER();
  TempDir dir;
  Bytes8 file(narrow.magic.begin(), narrow.magic.end());
  for (int i = 0; i < 50; ++i) {
    file.push_back(header(7));
    file.insert(file.end(), 31, static_cast<unsigned char>(i * 7));
  }
  std::string const path = dir.path("second.amr");
  write_file(path, file);
  ReadResult const r = read_stream(path);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.signal.total_samples, 8000u);
  EXPECT_EQ(r.samples.size(), 8000u);
}

// ------------------------------------------------------------------ the library's files

struct ModeCase {
  Band band;
  unsigned mode;
  double floor_db; // against the input
};

void PrintTo(ModeCase const &c, std::ostream *os) { *os << c.band.type << " mode " << c.mode; }

class AmrMode : public ::testing::TestWithParam<ModeCase> {};

// The library's file in each mode: whole frames of that mode, decoded by the
// peer to one frame of samples each, exactly as the library reads it, and
// near the input.
TEST_P(AmrMode, LibraryFileDecodesByThePeer)
{
  NEED_PEER();
  ModeCase const &c = GetParam();
  Band const &b = c.band;
  TempDir dir;
  MessageCapture quiet;
  std::string const path = file_name(dir, b, "lib");
  Samples const in = speech_like(b, 25 * b.frame + 3);
  ASSERT_TRUE(write_stream(path, b.type, in, b.rate, 1, encoding_of(b.encoding, 0, c.mode)));
  Bytes8 const file = read_file(path);
  std::vector<unsigned> types;
  ASSERT_TRUE(frame_types(b, file, &types));
  ASSERT_EQ(types.size(), 26u);
  for (unsigned t : types) EXPECT_EQ(t, c.mode);
  Samples const peer_samples = peer_decode(b, file);
  EXPECT_EQ(peer_samples.size(), 26 * b.frame);
  Samples const own = read_samples(path, b.type);
  EXPECT_TRUE(own == peer_samples);
  EXPECT_GT(best_snr(in, own, 4 * b.frame, b.frame), c.floor_db) << "mode " << c.mode;
}

std::vector<ModeCase> mode_cases()
{
  // A speech coder keeps the sound more than the waveform: a few dB, more
  // in the wide band above its lowest mode. A wrong sample scale or a lost
  // frame gives none.
  std::vector<ModeCase> v;
  for (unsigned m = 0; m <= 7; ++m) v.push_back({narrow, m, 5});
  for (unsigned m = 0; m <= 8; ++m) v.push_back({wide, m, m ? 10.0 : 8.0});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, AmrMode, ::testing::ValuesIn(mode_cases()),
                         [](::testing::TestParamInfo<ModeCase> const &info) {
                           return std::string(is_narrow(info.param.band) ? "narrow" : "wide") +
                                  "_mode" + std::to_string(info.param.mode);
                         });

// Silence is sent as comfort-noise frames between no-data frames.
TEST_P(AmrBand, SilenceGivesComfortNoiseAndNoData)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  std::string const path = file_name(dir, b, "silence");
  ASSERT_TRUE(write_stream(path, b.type, Samples(40 * b.frame, 0), b.rate, 1,
                           encoding_of(b.encoding, 0, b.highest_mode)));
  std::vector<unsigned> types;
  ASSERT_TRUE(frame_types(b, read_file(path), &types));
  ASSERT_EQ(types.size(), 40u);
  EXPECT_NE(std::count(types.begin(), types.end(), b.sid_type), 0);
  EXPECT_GT(std::count(types.begin(), types.end(), 15u), 20);
  EXPECT_EQ(read_samples(path, b.type).size(), 40 * b.frame);
}

// One sample past a frame makes a second frame of that sample and zeros:
// the bytes the peer's encoder makes of the same blocks.
TEST_P(AmrBand, PartialLastFrameIsPaddedWithZeros)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  std::string const path = file_name(dir, b, "pad");
  Samples const in = speech_like(b, b.frame + 1);
  ASSERT_TRUE(write_stream(path, b.type, in, b.rate, 1, encoding_of(b.encoding, 0, 5)));
  Bytes8 const file = read_file(path);
  std::vector<unsigned> types;
  ASSERT_TRUE(frame_types(b, file, &types));
  EXPECT_EQ(types.size(), 2u);
  EXPECT_TRUE(file == peer_encode(b, in, 5));
}

TEST(AmrNarrow, WritingDoesNotTryTheWideBandMessage)
{
  NEED_PEER();
  TempDir dir;
  MessageCapture capture;
  ASSERT_TRUE(write_stream(dir.path("x.amr"), "amr-nb", speech_like(narrow, 400), 8000, 1,
                           encoding_of(WYN_ENCODING_AMR_NB, 0)));
  EXPECT_FALSE(capture.contains("does not support encoding"));
}

// Wide band is written through the separate encoder library, after saying
// why the decoder library is not tried; the peer decoder reads it back.
TEST(AmrWide, WritingSkipsTheDecoderLibrary)
{
  NEED_PEER();
  TempDir dir;
  MessageCapture capture;
  std::string const path = dir.path("x.awb");
  Samples const in = speech_like(wide, 4000);
  ASSERT_TRUE(write_stream(path, "amr-wb", in, 16000, 1, encoding_of(WYN_ENCODING_AMR_WB, 0)));
  EXPECT_TRUE(capture.contains(
      "Not attempting to load amr-wb OpenCore library because it does not support encoding."));
  Bytes8 const file = read_file(path);
  EXPECT_TRUE(file == peer_encode(wide, in, 0));
  EXPECT_EQ(peer_decode(wide, file).size(), 13 * 320u);
}

// ------------------------------------------------------------------ writing edges

struct CompressionCase {
  Band band;
  double compression;
  bool accepted;
};

void PrintTo(CompressionCase const &c, std::ostream *os)
{
  *os << c.band.type << " compression " << c.compression;
}

class AmrCompression : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(AmrCompression, WholeModesOfTheBandOnly)
{
  NEED_PEER();
  CompressionCase const &c = GetParam();
  TempDir dir;
  MessageCapture quiet;
  HandlerStream w(handler(c.band), file_name(dir, c.band, "c"), 'w');
  w->encoding.compression = c.compression;
  int const rc = w.start_write(c.band.rate, 1, c.band.encoding, 0);
  if (c.accepted) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(w.finish_write(), 0);
    return;
  }
  EXPECT_EQ(rc, WYN_FAILURE);
  EXPECT_EQ(w->error_code, WYN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(w->error_text),
            "compression level must be a whole number from 0 to " +
                std::to_string(c.band.highest_mode));
}

INSTANTIATE_TEST_SUITE_P(Levels, AmrCompression,
                         ::testing::Values(CompressionCase{narrow, 7.5, false},
                                           CompressionCase{narrow, 8, false},
                                           CompressionCase{narrow, -1, false},
                                           CompressionCase{narrow, NAN, false},
                                           CompressionCase{narrow, 7, true},
                                           CompressionCase{narrow, 0, true},
                                           CompressionCase{wide, 8, true},
                                           CompressionCase{wide, 8.5, false},
                                           CompressionCase{wide, 9, false}));

// A caller's channel count or rate that the codec cannot take becomes one
// channel at the codec's rate; every sample written is coded as mono.
TEST_P(AmrBand, CallerSignalBecomesMonoAtTheCodecRate)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  for (unsigned channels : {2u, 3u, 8u}) {
    std::string const path = file_name(dir, b, "caller");
    wyn_signal_info_t signal = signal_of(44100, channels, 16, 0);
    wyn_encoding_info_t const enc = encoding_of(b.encoding, 0);
    wyn_stream_t *ft = wyn_open_write(path.c_str(), &signal, &enc, b.type, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.channels, 1u) << channels;
    EXPECT_EQ(ft->signal.sample_rate, b.rate);
    Samples const in = speech_like(b, 3 * b.frame);
    EXPECT_EQ(wyn_write(ft, in.data(), in.size()), in.size());
    EXPECT_EQ(wyn_close(ft), WYN_OK);
    EXPECT_EQ(read_samples(path).size(), 3 * b.frame);
  }
  // Straight to the handler, past the core's negotiation.
  HandlerStream w(handler(b), file_name(dir, b, "direct"), 'w');
  ASSERT_EQ(w.start_write(11025, 5, b.encoding, 0), 0);
  EXPECT_EQ(w->signal.channels, 1u);
  EXPECT_EQ(w->signal.sample_rate, b.rate);
  EXPECT_EQ(w.write(speech_like(b, 2 * b.frame + 9)), 2 * b.frame + 9);
  EXPECT_EQ(w.finish_write(), 0);
}

// Full scale at the top clips to the largest 16-bit value, counted.
TEST_P(AmrBand, TopOfFullScaleClips)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  HandlerStream w(handler(b), file_name(dir, b, "clip"), 'w');
  ASSERT_EQ(w.start_write(b.rate, 1, b.encoding, 0), 0);
  Samples s(b.frame, 0x10000);
  s[3] = 0x7FFF8000;
  s[4] = 0x7FFFFFFF;
  s[5] = 0x7FFF7FFF;
  EXPECT_EQ(w.write(s), s.size());
  EXPECT_EQ(w->clip_count, 2u);
  EXPECT_EQ(w.finish_write(), 0);
}

// A disk that takes no more: the write fails with the system's error number,
// and a file that cannot take even the magic fails at the start.
TEST_P(AmrBand, FailedWritesSetTheStreamError)
{
  NEED_PEER();
  Band const &b = GetParam();
  TempDir dir;
  MessageCapture quiet;
  {
    FailingFile disk;
    disk.limit = b.magic.size() + 2 * b.sizes[7];
    HandlerStream w(handler(b), file_name(dir, b, "full"), 'w');
    w.use_file(disk.open());
    w->encoding.compression = 7;
    ASSERT_EQ(w.start_write(b.rate, 1, b.encoding, 0), 0);
    Samples const in = speech_like(b, 10 * b.frame);
    EXPECT_EQ(w->handler.write(w.get(), in.data(), in.size()), 0u);
    EXPECT_EQ(w->error_code, ENOSPC);
    EXPECT_STREQ(w->error_text, "write error");
    // Later writes fail at each frame, never running past the frame block;
    // a part frame held at the close fails there.
    EXPECT_EQ(w->handler.write(w.get(), in.data(), 2 * b.frame), 0u);
    EXPECT_EQ(w->handler.write(w.get(), in.data(), 7), 7u);
    EXPECT_EQ(w.finish_write(), WYN_FAILURE);
  }
  {
    FailingFile disk;
    disk.limit = 3;
    HandlerStream w(handler(b), file_name(dir, b, "none"), 'w');
    w.use_file(disk.open());
    EXPECT_EQ(w.start_write(b.rate, 1, b.encoding, 0), WYN_FAILURE);
    EXPECT_EQ(w->error_code, ENOSPC);
    EXPECT_STREQ(w->error_text, "write error");
  }
}

INSTANTIATE_TEST_SUITE_P(Bands, AmrBand, ::testing::Values(narrow, wide), band_name);

// ------------------------------------------------------------------ libraries missing

// Points every library list of the handlers at names that do not exist, and
// back at the end.
struct AbsentLibraries {
  static constexpr char const *absent[] = {"libwyn-absent-codec-a", "libwyn-absent-codec-b",
                                           nullptr};
  char const *const *saved[5] = {vek_amr_nb_opencore_names, vek_amr_nb_reference_names,
                                 vek_amr_wb_opencore_names, vek_amr_wb_reference_names,
                                 vek_amr_wb_encoder_names};
  AbsentLibraries()
  {
    vek_amr_nb_opencore_names = vek_amr_nb_reference_names = vek_amr_wb_opencore_names =
        vek_amr_wb_reference_names = vek_amr_wb_encoder_names = absent;
  }
  ~AbsentLibraries()
  {
    vek_amr_nb_opencore_names = saved[0];
    vek_amr_nb_reference_names = saved[1];
    vek_amr_wb_opencore_names = saved[2];
    vek_amr_wb_reference_names = saved[3];
    vek_amr_wb_encoder_names = saved[4];
  }
};

// Without its libraries a band fails to start in either direction with the
// message naming them, and leaves nothing behind; other types still work.
TEST_P(AmrBand, MissingLibrariesFailTheStart)
{
  Band const &b = GetParam();
  TempDir dir;
  Bytes8 file(b.magic.begin(), b.magic.end());
  file.push_back(header(15));
  std::string const path = file_name(dir, b, "x");
  write_file(path, file);
  std::string const message = is_narrow(b) ? "Unable to open amr-nb OpenCore library or amr-nb "
                                             "3GPP reference library."
                                           : "Unable to open amr-wb OpenCore library or amr-wb "
                                             "3GPP reference library.";
  {
    AbsentLibraries none;
    MessageCapture capture;
    EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.contains(message));
    capture.clear();
    EXPECT_FALSE(write_stream(file_name(dir, b, "y"), b.type, Samples(500, 0), b.rate, 1,
                              encoding_of(b.encoding, 0)));
    EXPECT_TRUE(capture.contains(message));
    EXPECT_TRUE(write_stream(dir.path("z.wav"), "wav", Samples(500, 0), 8000, 1,
                             encoding_of(WYN_ENCODING_SIGNED_PCM, 16)));
  }
  if (!peer().missing.empty()) return;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(read_rest(ft).size(), b.frame);
  wyn_close(ft);
}

// A library that opens but lacks the functions is closed again and the next
// name is tried: here the wide-band decoder before the narrow-band library.
TEST(AmrBinding, LibraryWithoutTheFunctionsIsPassedOver)
{
  NEED_PEER();
  static char const *const names[] = {"libopencore-amrwb-0", "libopencore-amrnb-0", nullptr};
  char const *const *const saved = vek_amr_nb_opencore_names;
  vek_amr_nb_opencore_names = names;
  TempDir dir;
  std::string const path = dir.path("x.amr");
  Samples const in = speech_like(narrow, 800);
  MessageCapture capture;
  EXPECT_TRUE(write_stream(path, "amr-nb", in, 8000, 1, encoding_of(WYN_ENCODING_AMR_NB, 0)));
  vek_amr_nb_opencore_names = saved;
  EXPECT_TRUE(capture.contains("Cannot use amr-nb OpenCore library (libopencore-amrwb-0) - "
                               "missing function \"Encoder_Interface_init\"."));
  EXPECT_TRUE(read_file(path) == peer_encode(narrow, in, 0));
}

// Wide-band writing finds the encoder library when the reference one is
// missing, and fails with the message when that is missing too.
TEST(AmrBinding, WideBandEncoderLibraryIsTheLastResort)
{
  NEED_PEER();
  static char const *const absent[] = {"libwyn-absent-codec", nullptr};
  char const *const *const saved = vek_amr_wb_encoder_names;
  TempDir dir;
  MessageCapture capture;
  vek_amr_wb_encoder_names = absent;
  EXPECT_FALSE(write_stream(dir.path("x.awb"), "amr-wb", Samples(640, 0), 16000, 1,
                            encoding_of(WYN_ENCODING_AMR_WB, 0)));
  EXPECT_TRUE(capture.contains(
      "Unable to open amr-wb OpenCore library or amr-wb 3GPP reference library."));
  vek_amr_wb_encoder_names = saved;
  // Reading never needs it.
  vek_amr_wb_encoder_names = absent;
  Bytes8 const file = peer_encode(wide, speech_like(wide, 640), 2);
  write_file(dir.path("y.awb"), file);
  EXPECT_EQ(read_samples(dir.path("y.awb")).size(), 640u);
  vek_amr_wb_encoder_names = saved;
}

// Files are found by their magic.
TEST(AmrDetection, MagicNamesTheBand)
{
  NEED_PEER();
  TempDir dir;
  for (Band const *b : {&narrow, &wide}) {
    std::string const path = dir.path(std::string("noext-") + b->type);
    write_file(path, peer_encode(*b, speech_like(*b, 2 * b->frame), 1));
    ReadResult const r = read_stream(path);
    ASSERT_TRUE(r.opened) << b->type;
    EXPECT_EQ(r.encoding.encoding, b->encoding);
    EXPECT_EQ(r.samples.size(), 2 * b->frame);
  }
}

} // namespace
