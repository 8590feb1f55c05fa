// The audio device handler over simulated devices (exact data, faults) and
// over ALSA's "null" device (the real service with its worker threads).
#include "support.h"

#include "platform/platform.h"
#include "platform/wave_audio.h"
#include "platform/wave_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using wyntest::MessageCapture;

// Drives the "waveaudio" handler through the ordinary open, read, write and close calls and checks
// what reached the device underneath. Most tests register simulated devices through the
// `SimDevices` fixture; the service calls back into a `Device`, which feeds the recordings and
// logs format queries, buffer lengths and played bytes. A test adds its devices and sets faults or
// the buffer size first, then opens a stream, and compares the logs with a table row after the
// close, because the tail of a playback is only certain to be out by then. The tests on ALSA's
// null device have no such logs and check counts and return codes instead.
static_assert(sizeof(WAVEFORMATEX) == 18);
// The structures must have the packed layout of the Windows headers. WAVEFORMATEX holds 18 bytes
// of fields, which natural alignment would pad to 20; the extension then adds 2 + 4 + 16 bytes and
// gives 40.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

namespace {

// One simulated device: what it was asked, what it heard and what it played.
struct Device {
  // `add()` passes a pointer into this string to the simulation, so it must not change once the
  // device is registered.
  std::string name;
  bool input = false;
  unsigned max_bits = 32;                // widest valid bits it takes; 0 takes nothing
  std::vector<WAVEFORMATEXTENSIBLE> queries;
  std::vector<uint8_t> source;           // recording: bytes heard, then silence
  // Kept across buffers, so the next buffer goes on where the last one stopped.
  size_t source_pos = 0;
  std::vector<DWORD> records;            // recording: bytes filled per buffer, in turn
  size_t record_index = 0;
  std::vector<DWORD> buffer_lengths;     // every buffer finished
  std::vector<uint8_t> played;

  // Tells whether the device takes the format. Calls with `query` clear get the same answer but
  // are not logged, so `queries` shows the negotiation alone and not the real open.
  static int accept(void *c, WAVEFORMATEXTENSIBLE const *f, int query)
  {
    auto *d = static_cast<Device *>(c);
    if (query) d->queries.push_back(*f);
    return f->Samples.wValidBitsPerSample <= d->max_bits;
  }
  // Fills the whole request: source bytes first, then zeros once the source runs out.
  static void generate(void *c, BYTE *data, DWORD bytes)
  {
    auto *d = static_cast<Device *>(c);
    d->buffer_lengths.push_back(bytes);
    for (DWORD i = 0; i < bytes; ++i)
      data[i] = d->source_pos < d->source.size() ? d->source[d->source_pos++] : 0;
  }
  static void capture(void *c, BYTE const *data, DWORD bytes)
  {
    auto *d = static_cast<Device *>(c);
    d->buffer_lengths.push_back(bytes);
    d->played.insert(d->played.end(), data, data + bytes);
  }
  // Says how many bytes of a recording buffer get filled. An empty list means full buffers;
  // otherwise the list repeats, so {2, 4} gives 2, 4, 2 and so on. A value of 0 is allowed and
  // yields an empty buffer.
  static DWORD record(void *c, DWORD length)
  {
    auto *d = static_cast<Device *>(c);
    if (d->records.empty()) return length;
    return d->records[d->record_index++ % d->records.size()];
  }
};

class SimDevices : public testing::Test {
protected:
  void SetUp() override
  {
    wyn_format_init();
    vek_wave_sim_install();
    // Raised so that the informational messages some tests look for, such as the device
    // enumeration, are given at all.
    wyn_get_globals()->max_log_level = 6;
    saved_buffer_size = wyn_get_globals()->buffer_size;
  }
  void TearDown() override
  {
    // Leak check for every test on this fixture: a stream left open fails here. The count comes
    // from the simulation, so it is taken before the uninstall.
    EXPECT_EQ(vek_wave_sim_open_devices(), 0u);
    // The fixture's members are destroyed after this function, so the simulation is gone before
    // the `Device` objects its callbacks point to.
    vek_wave_sim_uninstall();
    wyn_get_globals()->buffer_size = saved_buffer_size;
  }

  // Devices live as long as the fixture, at stable addresses.
  Device &add(std::string name, bool input, unsigned max_bits = 32)
  {
    // Each `Device` has its own allocation, so growth of the vector moves pointers and not the
    // objects whose addresses the simulation holds.
    devices.emplace_back(new Device);
    Device &d = *devices.back();
    d.name = std::move(name);
    d.input = input;
    d.max_bits = max_bits;
    // The last member is the context that comes back as `c` in every callback. Devices are
    // numbered per direction in the order they are added.
    vek_wave_sim_device_t s = {d.name.c_str(), input,           Device::accept,
                               Device::generate, Device::capture, Device::record, &d};
    vek_wave_sim_add(&s);
    return d;
  }

  // Opens a signed PCM output stream whose signal precision and encoded width are both `bits`.
  // Returns whatever the open gives, so the caller must check for null and close the stream.
  static wyn_stream_t *play(char const *name, unsigned channels, unsigned bits,
                            double rate = 48000)
  {
    wyn_signal_info_t s{rate, channels, bits, 0, nullptr};
    wyn_encoding_info_t e{};
    wyn_init_encodinginfo(&e);
    e.encoding = WYN_ENCODING_SIGNED_PCM;
    e.sample_bits = bits;
    return wyn_open_write(name, &s, &e, "waveaudio", nullptr, nullptr);
  }

  static wyn_stream_t *record(char const *name, unsigned channels, unsigned bits)
  {
    wyn_signal_info_t s{48000, channels, bits, 0, nullptr};
    wyn_encoding_info_t e{};
    wyn_init_encodinginfo(&e);
    e.encoding = WYN_ENCODING_SIGNED_PCM;
    e.sample_bits = bits;
    return wyn_open_read(name, &s, &e, "waveaudio");
  }

  // Built with the fixture, before `SetUp` runs, so messages from the open calls are caught.
  MessageCapture messages;
  std::vector<std::unique_ptr<Device>> devices;
  size_t saved_buffer_size = 0;
};

// Reduces the logged queries to their widths, in the order they were asked.
std::vector<unsigned> valid_bits(std::vector<WAVEFORMATEXTENSIBLE> const &queries)
{
  std::vector<unsigned> v;
  for (auto const &q : queries) v.push_back(q.Samples.wValidBitsPerSample);
  return v;
}

// ------------------------------------------------------------------ negotiation

struct negotiation_case {
  unsigned requested, device_max;
  // The widths the handler must ask for, in this order, ending with the one taken or, on failure,
  // with the last one tried.
  std::vector<unsigned> queried;
  unsigned precision; // 0: no format is taken
};

class Negotiation : public SimDevices, public testing::WithParamInterface<negotiation_case> {};

TEST_P(Negotiation, NarrowsByBytesUntilTheDeviceTakesAFormat)
{
  auto const &c = GetParam();
  Device &d = add("Speakers", false, c.device_max);
  wyn_stream_t *ft = play("default", 2, c.requested);
  // Checked before the outcome is looked at, so the order of the queries is verified for the
  // failing row as well.
  EXPECT_EQ(valid_bits(d.queries), c.queried);
  if (!c.precision) {
    EXPECT_EQ(ft, nullptr);
    EXPECT_TRUE(messages.contains("WaveAudio sample format negotiation failed with code 32: "
                                  "The device does not take this wave format."));
    return;
  }
  ASSERT_NE(ft, nullptr);
  // The stream must report the width the device took, not the one requested: with 24 requested and
  // a limit of 16 it says 16, so callers can see the loss.
  EXPECT_EQ(ft->signal.precision_bits, c.precision);
  EXPECT_EQ(wyn_close(ft), 0);
}

// The width steps down one byte at a time and is never raised. A request for 24 on an 8-bit device
// asks 24, 16, 8, while a request for 8 asks just once even though the device could take 32. A
// limit of 0 refuses all four widths and makes the open fail.
INSTANTIATE_TEST_SUITE_P(Table, Negotiation,
                         testing::Values(negotiation_case{24, 16, {24, 16}, 16},
                                         negotiation_case{32, 32, {32}, 32},
                                         negotiation_case{24, 8, {24, 16, 8}, 8},
                                         negotiation_case{16, 16, {16}, 16},
                                         negotiation_case{8, 32, {8}, 8},
                                         negotiation_case{32, 0, {32, 24, 16, 8}, 0}));

// ------------------------------------------------------------------ device format

struct format_case {
  unsigned channels, bits;
  // `cb_size` counts the bytes that follow the 18-byte base format; `container` is the stored
  // width, which can exceed the valid bits.
  WORD tag, cb_size, container;
};

class DeviceFormat : public SimDevices, public testing::WithParamInterface<format_case> {};

TEST_P(DeviceFormat, UsesTheExtensibleFormAboveTwoChannelsOrSixteenBits)
{
  auto const &c = GetParam();
  Device &d = add("Speakers", false);
  wyn_stream_t *ft = play("default", c.channels, c.bits, 44100.7);
  ASSERT_NE(ft, nullptr);
  // The device takes up to 32 bits, so the first query is accepted and is the one examined below.
  ASSERT_EQ(d.queries.size(), 1u);
  WAVEFORMATEXTENSIBLE const &f = d.queries[0];
  EXPECT_EQ(f.Format.wFormatTag, c.tag);
  EXPECT_EQ(f.Format.cbSize, c.cb_size);
  EXPECT_EQ(f.Format.nChannels, c.channels);
  EXPECT_EQ(f.Format.nSamplesPerSec, 44100u); // truncated
  EXPECT_EQ(f.Format.wBitsPerSample, c.container);
  EXPECT_EQ(f.Format.nBlockAlign, c.channels * c.container / 8);
  // Derived from the truncated rate and the container width. Stereo at 24 bits uses 32-bit
  // containers: 8 bytes a frame, 352800 bytes a second.
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 44100u * c.channels * c.container / 8);
  // Expected in the plain PCM rows too, where `cbSize` is 0 and the field lies beyond the part
  // that the header declares.
  EXPECT_EQ(f.Samples.wValidBitsPerSample, c.bits);
  EXPECT_EQ(f.dwChannelMask, 0u);
  GUID const pcm = VEK_KSDATAFORMAT_SUBTYPE_PCM;
  EXPECT_EQ(std::memcmp(&f.SubFormat, &pcm, sizeof pcm), 0);
  EXPECT_EQ(wyn_close(ft), 0);
}

// Either condition alone is enough for the extensible tag 0xFFFE: three channels at 8 bits, or two
// channels at 24. Its 22 extra bytes are the 40 of the extensible structure less the 18 of the
// base. Up to two channels and 16 bits keep the plain tag 1.
INSTANTIATE_TEST_SUITE_P(Table, DeviceFormat,
                         testing::Values(format_case{6, 16, 0xFFFE, 22, 16},
                                         format_case{2, 16, 1, 0, 16},
                                         format_case{1, 8, 1, 0, 8},
                                         format_case{2, 24, 0xFFFE, 22, 32},
                                         format_case{3, 8, 0xFFFE, 22, 8},
                                         format_case{2, 32, 0xFFFE, 22, 32}));

// A rate of 1e12 does not fit the 32-bit rate field. Such signals must be refused with a message
// rather than wrapped into a smaller number that a device would accept.
TEST_F(SimDevices, RefusesASignalThatNoDeviceFormatCanDescribe)
{
  add("Speakers", false);
  for (auto [channels, rate] : {std::pair{20000u, 48000.0}, std::pair{2u, 1e12}}) {
    EXPECT_EQ(play("default", channels, 16, rate), nullptr);
    EXPECT_TRUE(messages.contains("WaveAudio cannot describe"));
  }
}

// ------------------------------------------------------------------ buffers

struct buffer_case {
  size_t buffer_size;
  unsigned channels, bits;
  // Expected length of the first buffer in device bytes, counted in containers and not in valid
  // bits.
  DWORD buffer_bytes;
};

class BufferSize : public SimDevices, public testing::WithParamInterface<buffer_case> {};

TEST_P(BufferSize, FollowsTheBufferSettingInWholeFrames)
{
  auto const &c = GetParam();
  wyn_get_globals()->buffer_size = c.buffer_size;
  Device &d = add("Speakers", false);
  wyn_stream_t *ft = play("default", c.channels, c.bits);
  ASSERT_NE(ft, nullptr);
  // Each sample takes at least one byte, so this many fill three buffers or more. The count is
  // also a whole number of frames, since `buffer_bytes` is a multiple of the channel count in each
  // row.
  std::vector<wyn_sample_t> samples(3 * c.buffer_bytes, 0);
  EXPECT_EQ(wyn_write(ft, samples.data(), samples.size()), samples.size());
  EXPECT_EQ(wyn_close(ft), 0);
  ASSERT_GE(d.buffer_lengths.size(), 2u);
  EXPECT_EQ(d.buffer_lengths[0], c.buffer_bytes);
  unsigned const frame = d.queries.back().Format.nBlockAlign;
  // Holds for the last, possibly shorter buffer as well; a split frame would shift the channels of
  // what follows.
  for (DWORD n : d.buffer_lengths) EXPECT_EQ(n % frame, 0u);
}

// Buffers are cut to multiples of 32 frames. Five channels at 8 bits make 160 bytes per 32 frames,
// and 51 of those give 8160 of the 8192 bytes. Seven channels at 24 bits occupy 4 bytes a sample:
// 2048 samples hold nine groups of 224, hence 2016 x 4.
INSTANTIATE_TEST_SUITE_P(Table, BufferSize,
                         testing::Values(buffer_case{8192, 1, 16, 8192},
                                         buffer_case{8192, 2, 16, 8192},
                                         buffer_case{8192, 1, 8, 8192},
                                         buffer_case{8192, 2, 32, 8192},
                                         // 4127 samples down to 21 frames of 32 x 6
                                         buffer_case{8192, 6, 16, 4032 * 2},
                                         buffer_case{8192, 5, 8, 8160},
                                         buffer_case{8192, 7, 24, 2016 * 4},
                                         // never less than 32 frames
                                         buffer_case{100, 3, 16, 96 * 2}));

// ------------------------------------------------------------------ recording

struct read_case {
  unsigned bits;
  std::vector<uint8_t> bytes;
  std::vector<wyn_sample_t> samples;
};

class ReadConversion : public SimDevices, public testing::WithParamInterface<read_case> {};

TEST_P(ReadConversion, WidensDeviceSamples)
{
  auto const &c = GetParam();
  Device &d = add("Microphone", true, c.bits);
  d.source = c.bytes;
  wyn_stream_t *ft = record("default", 1, c.bits);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> got(c.samples.size());
  // Reads just the samples listed; the zeros that follow in the device's buffer are not looked at.
  EXPECT_EQ(wyn_read(ft, got.data(), got.size()), got.size());
  EXPECT_EQ(got, c.samples);
  EXPECT_EQ(wyn_close(ft), 0);
}

// Samples are moved to the top of 32 bits. 8-bit data is unsigned around 0x80, so 0xFF becomes 127
// << 24 and 0x00 becomes INT32_MIN. Wider data is signed and little-endian: the bytes FF 7F are
// 0x7FFF and become 0x7FFF0000.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadConversion,
    testing::Values(read_case{8, {0x80, 0xFF, 0x00, 0x7F, 0x81},
                              {0, 127 << 24, INT32_MIN, -(1 << 24), 1 << 24}},
                    read_case{16, {0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF},
                              {0, 0x7FFF0000, INT32_MIN, -(1 << 16)}},
                    read_case{32, {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80},
                              {0x12345678, INT32_MIN}}));

// 16-bit samples 0, 1, 2 ... as the device hears them.
std::vector<uint8_t> counting_bytes(size_t samples)
{
  std::vector<uint8_t> b;
  for (size_t i = 0; i < samples; ++i) {
    // Low byte first: sample 258 is stored as 2, 1.
    b.push_back(uint8_t(i));
    b.push_back(uint8_t(i >> 8));
  }
  return b;
}

// Reads up to `total` samples in calls of at most `piece`. The result is cut to what arrived, so
// callers detect a short read by its size.
std::vector<wyn_sample_t> read_in_pieces(wyn_stream_t *ft, size_t total, size_t piece)
{
  std::vector<wyn_sample_t> out(total);
  size_t done = 0;
  while (done < total) {
    size_t const n = wyn_read(ft, out.data() + done, std::min(piece, total - done));
    // Zero means the end or an error; without this exit the loop would never finish.
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

class ReadPieces : public SimDevices, public testing::WithParamInterface<size_t> {};

TEST_P(ReadPieces, PartialBuffersComeBackInQueueOrder)
{
  wyn_get_globals()->buffer_size = 256; // 128 samples, 256 bytes a buffer
  Device &d = add("Microphone", true, 16);
  size_t const total = 3000;
  d.source = counting_bytes(total);
  // One round of six buffers brings 624 bytes, or 312 samples, so 3000 samples take more than nine
  // rounds. The empty buffer must not be taken for the end of the recording. All lengths are even,
  // so no 16-bit sample is split between buffers.
  d.records = {256, 10, 0, 256, 2, 100};
  wyn_stream_t *ft = record("0", 1, 16);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> got = read_in_pieces(ft, total, GetParam());
  EXPECT_EQ(wyn_close(ft), 0);
  ASSERT_EQ(got.size(), total);
  // Each value is its own index, so a lost, repeated or reordered buffer shows at the first sample
  // it affects.
  for (size_t i = 0; i < total; ++i)
    ASSERT_EQ(got[i], wyn_sample_t(uint32_t(uint16_t(i)) << 16)) << "sample " << i;
}

// The small sizes leave buffers partly read between calls; 3000 makes a single call run across
// many buffers.
INSTANTIATE_TEST_SUITE_P(Table, ReadPieces, testing::Values(1, 3, 7, 3000));

TEST_F(SimDevices, AFailedRequeueReportsAnErrorWithTheSamplesReadSoFar)
{
  wyn_get_globals()->buffer_size = 256;
  Device &d = add("Microphone", true, 16);
  d.source = counting_bytes(1000);
  wyn_stream_t *ft = record("default", 1, 16);
  ASSERT_NE(ft, nullptr);
  // Set after the open, so the buffers queued at the start are not affected. The first call to
  // fail is the one that gives the first emptied buffer back.
  vek_wave_sim_fail("waveInAddBuffer", 0, MMSYSERR_NODRIVER);
  std::vector<wyn_sample_t> got(1000);
  // The first buffer's 256 bytes are 128 samples. They have already been converted, so the count
  // includes them although the call ends in an error.
  EXPECT_EQ(wyn_read(ft, got.data(), got.size()), 128u);
  EXPECT_EQ(ft->error_code, EIO);
  EXPECT_STREQ(ft->error_text,
               "WaveAudio waveInAddBuffer failed with code 6: There is no driver for the device.");
  EXPECT_EQ(got[127], wyn_sample_t(127 << 16));
  EXPECT_EQ(wyn_close(ft), 0);
}

// ------------------------------------------------------------------ playback

wyn_sample_t test_sample(size_t i)
{
  // Full scale, both extremes, and values near every rounding edge.
  static constexpr wyn_sample_t edges[] = {INT32_MAX, INT32_MIN, 0x7FFF8000, 0x7FFF7FFF,
                                           0x7F800000, 0x7F7FFFFF, -0x8000, -0x8001, 0x8000};
  // Every fifth sample is an edge value: index 0 gives INT32_MAX, 5 gives INT32_MIN, and after
  // nine edges the list starts again at 45.
  if (i % 5 == 0) return edges[(i / 5) % std::size(edges)];
  // The product is taken in unsigned arithmetic, where wrapping is defined, and scatters the
  // values over the full range.
  return wyn_sample_t(uint32_t(i) * 2654435761u);
}

struct play_case {
  unsigned bits;
  // Samples per write call. Odd sizes split stereo frames between calls.
  size_t piece;
};

class Playback : public SimDevices, public testing::WithParamInterface<play_case> {};

TEST_P(Playback, TheDevicePlaysEveryConvertedSampleToTheLast)
{
  auto const &c = GetParam();
  wyn_get_globals()->buffer_size = 512;
  Device &d = add("Speakers", false);
  wyn_stream_t *ft = play("default", 2, c.bits);
  ASSERT_NE(ft, nullptr);
  // 2002 samples do not fill a whole number of 512-byte buffers at any tested width; at 16 bits
  // they make seven full buffers and 210 samples, which the close must still play.
  size_t const total = 2 * 1001;
  std::vector<wyn_sample_t> in(total);
  for (size_t i = 0; i < total; ++i) in[i] = test_sample(i);
  for (size_t done = 0; done < total;) {
    size_t const n = std::min(c.piece, total - done);
    ASSERT_EQ(wyn_write(ft, in.data() + done, n), n);
    done += n;
  }
  EXPECT_EQ(wyn_close(ft), 0);
  unsigned const width = c.bits == 8 ? 1 : c.bits == 16 ? 2 : 4;
  // An exact size: neither a dropped tail nor padding after the last sample would pass.
  ASSERT_EQ(d.played.size(), total * width);
  for (size_t i = 0; i < total; ++i) {
    // Widened to 64 bits so that adding the rounding half cannot overflow near full scale.
    int64_t const s = in[i];
    uint8_t const *b = d.played.data() + i * width;
    if (width == 1) {
      // Rounds to the nearest 8-bit step by adding half a step and dividing downwards. C++
      // division truncates toward zero, so 1 is taken off when the remainder is negative:
      // -0x800001 gives -1, not 0. From 0x7F800000 up the result would be 128 and is held at 127.
      int64_t const want = s >= 0x7F800000 ? 127 : (s + 0x800000) / (int64_t(1) << 24) -
                                                      ((s + 0x800000) % (int64_t(1) << 24) < 0);
      // The device's 8-bit samples are unsigned with silence at 128.
      ASSERT_EQ(int(b[0]) - 128, want) << "sample " << i;
    } else if (width == 2) {
      int64_t const v = s + 0x8000;
      // The same downward rounding at 16 bits, with the negative side written out: -0x8000 gives 0
      // and -0x8001 gives -1. 0x7FFF7FFF still rounds to 32767, while 0x7FFF8000 would reach 32768
      // and is held.
      int64_t const want = s >= 0x7FFF8000 ? 32767 : (v >= 0 ? v >> 16 : -((-v + 65535) >> 16));
      int16_t got;
      std::memcpy(&got, b, 2);
      ASSERT_EQ(got, want) << "sample " << i;
    } else {
      int32_t got;
      std::memcpy(&got, b, 4);
      ASSERT_EQ(got, s) << "sample " << i;
    }
  }
}

// A piece of 5000 exceeds the total, so everything goes in one write across several buffers.
INSTANTIATE_TEST_SUITE_P(Table, Playback,
                         testing::Values(play_case{16, 1}, play_case{16, 3}, play_case{16, 7},
                                         play_case{16, 5000}, play_case{8, 7},
                                         play_case{8, 5000}, play_case{32, 333}));

// ------------------------------------------------------------------ device choice

struct choice_case {
  char const *name;
  int device;          // index among the three output devices; -1: not found
  char const *message; // a message that must be given
};

class DeviceChoice : public SimDevices, public testing::WithParamInterface<choice_case> {};

TEST_P(DeviceChoice, ByNumberDefaultOrTheStartOfTheProductName)
{
  auto const &c = GetParam();
  // The order of these calls sets the numbers 0 to 2 that the table refers to.
  Device *d[] = {&add("Speakers (Built-in)", false), &add("USB Headset", false),
                 &add("usb dongle with a product name longer than", false)};
  add("USB Microphone", true); // another direction: never chosen for playback
  wyn_stream_t *ft = play(c.name, 1, 16);
  // Checked before the outcome, since the rows that find no device expect a message too.
  EXPECT_TRUE(messages.contains(c.message)) << c.message;
  if (c.device < 0) {
    EXPECT_EQ(ft, nullptr);
    return;
  }
  ASSERT_NE(ft, nullptr);
  wyn_sample_t s = 0;
  EXPECT_EQ(wyn_write(ft, &s, 1), 1u);
  EXPECT_EQ(wyn_close(ft), 0);
  // One 16-bit mono sample is 2 bytes; they must be on the chosen device and nothing on the
  // others.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i]->played.size(), i == c.device ? 2u : 0u) << i;
}

// Names match from their start without regard to case, and the first match wins: "usb" fits
// devices 1 and 2 and takes 1. A request longer than the device's own name still finds it. Numbers
// may be hexadecimal, -1 means the default, and 3 is one past the last output. A number too large
// for an integer must fail instead of wrapping to a valid index.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceChoice,
    testing::Values(
        choice_case{"default", 0, "Using default output device at 48000Hz 1Ch 16Prec 16Wide."},
        choice_case{"DeFault", 0, "Using default output device"},
        choice_case{"", 0, "Using default output device"},
        choice_case{"1", 1, "Using output device #1 at 48000Hz 1Ch 16Prec 16Wide."},
        choice_case{"0x2", 2, "Using output device #2"},
        choice_case{"-1", 0, "Using default output device"},
        choice_case{"usb", 1, "Requested name \"usb\" matched device 1: \"USB Headset\""},
        choice_case{"SPEAK", 0, "Requested name \"SPEAK\" matched device 0"},
        choice_case{"usb dongle with a product name longer than this", 2,
                    "Enumerating output device  1: \"USB Headset\""},
        choice_case{"3", -1, "WaveAudio device not found."},
        choice_case{"99999999999999999999", -1, "WaveAudio device not found."},
        choice_case{"microphone", -1, "The requested WaveAudio device was not found."}));

// ------------------------------------------------------------------ failures

struct fault_case {
  bool input;
  char const *device_name;
  char const *function;
  // Number of calls to `function` that succeed before the fault strikes.
  unsigned skip;
  MMRESULT code;
  char const *message;
};

class StartFault : public SimDevices, public testing::WithParamInterface<fault_case> {};

TEST_P(StartFault, ReportsTheCallAndReleasesEverything)
{
  auto const &c = GetParam();
  add("Speakers", false);
  add("Microphone", true);
  vek_wave_sim_fail(c.function, c.skip, c.code);
  wyn_stream_t *ft = c.input ? record(c.device_name, 2, 16) : play(c.device_name, 2, 16);
  EXPECT_EQ(ft, nullptr);
  EXPECT_TRUE(messages.contains(c.message)) << c.message;
  // Counted right after the failed open, so a device opened before the fault must already be
  // closed again.
  EXPECT_EQ(vek_wave_sim_open_devices(), 0u);
}

constexpr char nomem[] = "failed with code 7: Not enough memory for the device.";

// The skip counts place the fault midway through the start. `waveOutOpen` with 1 lets the format
// query pass and fails the real open; `waveOutPrepareHeader` with 3 fails on the fourth header,
// when three are already prepared and must be undone. Code 99 has no text in the service, so the
// message gives the bare number.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFault,
    testing::Values(
        fault_case{false, "speak", "waveOutGetDevCapsA", 1, MMSYSERR_NOMEM,
                   "WaveAudio waveOutGetDevCapsA failed with code 7"},
        fault_case{false, "default", "CreateEventA", 0, 8,
                   "WaveAudio CreateEventA failed with code 8: Not enough memory is available"},
        fault_case{false, "default", "waveOutOpen", 1, MMSYSERR_NOMEM,
                   "WaveAudio waveOutOpen failed with code 7"},
        fault_case{false, "default", "waveOutPrepareHeader", 0, MMSYSERR_NOMEM, nomem},
        fault_case{false, "default", "waveOutPrepareHeader", 3, 99,
                   "WaveAudio waveOutPrepareHeader failed with unrecognized MMSYSERR code: 99"},
        fault_case{true, "mic", "waveInGetDevCapsA", 0, MMSYSERR_NOMEM,
                   "WaveAudio waveInGetDevCapsA failed with code 7"},
        fault_case{true, "default", "CreateEventA", 0, 8, "WaveAudio CreateEventA failed"},
        fault_case{true, "default", "waveInOpen", 1, MMSYSERR_ALLOCATED,
                   "WaveAudio waveInOpen failed with code 4: The device is already in use."},
        fault_case{true, "default", "waveInPrepareHeader", 2, MMSYSERR_NOMEM, nomem},
        fault_case{true, "default", "waveInAddBuffer", 0, MMSYSERR_NOMEM, nomem},
        fault_case{true, "default", "waveInAddBuffer", 3, MMSYSERR_NOMEM, nomem},
        fault_case{true, "default", "waveInStart", 0, MMSYSERR_NOMEM,
                   "WaveAudio waveInStart failed with code 7"}));

TEST_F(SimDevices, TheRecordIsADeviceWithItsOwnIo)
{
  wyn_format_handler_t const *h = wyn_find_format("waveaudio", wyn_false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->description, "Windows Multimedia Audio");
  EXPECT_EQ(h->flags, unsigned(WYN_FORMAT_OWN_IO | WYN_FORMAT_DEVICE));
  EXPECT_EQ(h->version_code, 0x000e0402u);
  EXPECT_EQ(h->seek, nullptr);
  // The second argument matters: the same name looked up with `wyn_true` finds nothing.
  EXPECT_EQ(wyn_find_format("waveaudio", wyn_true), nullptr);
}

TEST_F(SimDevices, ReadingAppliesTheDeviceDefaults)
{
  Device &d = add("Microphone", true);
  wyn_stream_t *ft = wyn_open_read("default", nullptr, nullptr, "waveaudio");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 48000);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->signal.precision_bits, 16u);
  // A single query, already at 16 bits, shows that the defaults are filled in before the format is
  // negotiated.
  ASSERT_EQ(d.queries.size(), 1u);
  EXPECT_EQ(d.queries[0].Samples.wValidBitsPerSample, 16);
  EXPECT_EQ(wyn_close(ft), 0);
}

// ------------------------------------------------------------------ the service itself

TEST_F(SimDevices, HeadersAreFinishedInQueueOrderAndAResetFinishesTheRest)
{
  // Calls the wave service directly, without the handler, to pin down the behaviour that the other
  // simulated tests rest on.
  Device &d = add("Microphone", true);
  d.source = {1, 2, 3, 4, 5, 6, 7, 8};
  d.records = {2, 4};
  // An auto-reset event: each successful wait uses up the signal, so every finished buffer needs a
  // wait of its own.
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  ASSERT_NE(event, nullptr);
  WAVEFORMATEX f = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT), 0u);
  char data[3][4];
  WAVEHDR h[3] = {};
  for (int i = 0; i < 3; ++i) {
    h[i].lpData = data[i];
    h[i].dwBufferLength = 4;
    // A header must be prepared before it can be queued. The refused call leaves it usable, as the
    // next two calls show.
    EXPECT_EQ(waveInAddBuffer(in, &h[i], sizeof h[i]), unsigned(WAVERR_UNPREPARED));
    ASSERT_EQ(waveInPrepareHeader(in, &h[i], sizeof h[i]), 0u);
    ASSERT_EQ(waveInAddBuffer(in, &h[i], sizeof h[i]), 0u);
    EXPECT_EQ(h[i].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  }
  // A header still in the queue cannot be queued a second time.
  EXPECT_EQ(waveInAddBuffer(in, &h[0], sizeof h[0]), unsigned(WAVERR_STILLPLAYING));
  // Not started: nothing can finish a buffer, and the wait says so.
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD{VEK_SYS_POSSIBLE_DEADLOCK});
  ASSERT_EQ(waveInStart(in), 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(h[i].dwFlags, WHDR_PREPARED | WHDR_DONE);
    // The lengths follow `records`: 2 bytes, then 4. The second buffer therefore begins with
    // source byte 3.
    EXPECT_EQ(h[i].dwBytesRecorded, i == 0 ? 2u : 4u);
  }
  EXPECT_EQ(std::memcmp(data[0], "\1\2", 2), 0);
  EXPECT_EQ(std::memcmp(data[1], "\3\4\5\6", 4), 0);
  EXPECT_EQ(h[2].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  // Closing is refused while `h[2]` is queued. The reset hands it back marked done with 0 bytes,
  // and after that the close succeeds.
  EXPECT_EQ(waveInClose(in), unsigned(WAVERR_STILLPLAYING));
  ASSERT_EQ(waveInReset(in), 0u);
  EXPECT_EQ(h[2].dwFlags, WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(h[2].dwBytesRecorded, 0u);
  EXPECT_EQ(waveInClose(in), 0u);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(SimDevices, ErrorTextsComeFromTheServiceAndUnknownCodesHaveNone)
{
  char text[MAXERRORLENGTH];
  EXPECT_EQ(waveOutGetErrorTextA(WAVERR_BADFORMAT, text, sizeof text), 0u);
  EXPECT_STREQ(text, "The device does not take this wave format.");
  // A size of 10 leaves room for nine characters and the terminator.
  EXPECT_EQ(waveInGetErrorTextA(MMSYSERR_ALLOCATED, text, 10), 0u);
  EXPECT_STREQ(text, "The devic"); // cut to the buffer
  EXPECT_EQ(waveInGetErrorTextA(1234, text, sizeof text), unsigned(MMSYSERR_BADERRNUM));
  // An unknown code also clears the buffer, which still held the earlier text.
  EXPECT_STREQ(text, "");
}

// ------------------------------------------------------------------ the machine's service

// ALSA's "null" device: playback discards, recording hears silence, and no
// clock paces either, so only counts are checked.
class AlsaNull : public testing::Test {
protected:
  void SetUp() override
  {
    wyn_format_init();
    bool found = false;
    for (UINT i = 0, n = waveOutGetNumDevs(); i < n && !found; ++i) {
      WAVEOUTCAPSA caps;
      // The name is compared only after the call has succeeded; `caps` is not filled in otherwise.
      found = waveOutGetDevCapsA(i, &caps, sizeof caps) == 0 && !std::strcmp(caps.szPname, "null");
    }
    // A skip raised in `SetUp` keeps the test body from running, so machines without the device do
    // not report failures.
    if (!found) GTEST_SKIP() << "ALSA lists no \"null\" PCM device on this machine";
  }
};

TEST_F(AlsaNull, PlaysTwoSecondsAndRecordsOne)
{
  wyn_signal_info_t s{48000, 2, 16, 0, nullptr};
  wyn_encoding_info_t e{};
  wyn_init_encodinginfo(&e);
  e.encoding = WYN_ENCODING_SIGNED_PCM;
  e.sample_bits = 16;
  wyn_stream_t *out = wyn_open_write("null", &s, &e, "waveaudio", nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<wyn_sample_t> tone(2 * 4800);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = test_sample(i);
  size_t played = 0;
  // Each write is 4800 stereo frames, a tenth of a second; twenty make two seconds, or 192000
  // samples.
  for (int k = 0; k < 20; ++k) played += wyn_write(out, tone.data(), tone.size());
  EXPECT_EQ(played, size_t{2} * 2 * 48000);
  EXPECT_EQ(wyn_close(out), 0);

  wyn_stream_t *in = wyn_open_read("null", &s, &e, "waveaudio");
  ASSERT_NE(in, nullptr);
  // One second of stereo is 96000 samples: thirteen pieces of 7000 and a last one of 5000.
  std::vector<wyn_sample_t> heard = read_in_pieces(in, 2 * 48000, 7000);
  EXPECT_EQ(heard.size(), size_t{2} * 48000);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), std::ptrdiff_t(heard.size()));
  EXPECT_EQ(in->error_code, 0);
  EXPECT_EQ(wyn_close(in), 0);
}

TEST_F(AlsaNull, DevicesAreListedWithDefaultFirst)
{
  for (bool input : {false, true}) {
    UINT const n = input ? waveInGetNumDevs() : waveOutGetNumDevs();
    // At least "default" and one more device are expected in each direction.
    ASSERT_GE(n, 2u);
    char name[MAXPNAMELEN];
    WAVEINCAPSA in_caps;
    WAVEOUTCAPSA out_caps;
    MMRESULT const r = input ? waveInGetDevCapsA(0, &in_caps, sizeof in_caps)
                             : waveOutGetDevCapsA(0, &out_caps, sizeof out_caps);
    ASSERT_EQ(r, 0u);
    std::memcpy(name, input ? in_caps.szPname : out_caps.szPname, sizeof name);
    EXPECT_STREQ(name, "default");
    // Valid numbers run from 0 to n - 1, so n is the first that must be refused.
    EXPECT_EQ(input ? waveInGetDevCapsA(n, &in_caps, sizeof in_caps)
                    : waveOutGetDevCapsA(n, &out_caps, sizeof out_caps),
              unsigned(MMSYSERR_BADDEVICEID));
  }
}

} // namespace
