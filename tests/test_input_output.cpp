// The input and output effects, first over streams whose handler the test
// defines (so that reads and writes can end short or fail on purpose).
#include "support.h"

#include "core/getters.h"

#include <gtest/gtest.h>

#include <cstdlib>

using wyntest::MessageCapture;

namespace {

// This is the `private_data` behind both handler functions. Reading advances `pos`, whereas
// writing measures its progress by the size of `data`. The `SIZE_MAX` defaults switch both limits
// off.
struct Fake {
  std::vector<wyn_sample_t> data; // what a read stream delivers, or what was written
  size_t pos = 0;
  size_t chunk = SIZE_MAX;        // largest count one read returns
  size_t fail_after = SIZE_MAX;   // reads or writes fail beyond this many samples
};

// A read that would cross `fail_after` is shortened, and the error comes with the next call. With
// `fail_after` 20000 and `pos` 19000, a request for 8192 gives 1000 samples, then 0 with
// `error_code` set. The end of the data also gives 0 but leaves `error_code` alone, which is how a
// caller can tell the two apart.
size_t fake_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  auto *f = static_cast<Fake *>(ft->private_data);
  size_t n = std::min({len, f->data.size() - f->pos, f->chunk});
  if (f->pos >= f->fail_after) {
    ft->error_code = WYN_ERROR_INVALID_HEADER;
    std::snprintf(ft->error_text, sizeof ft->error_text, "broken block");
    return 0;
  }
  n = std::min(n, f->fail_after - f->pos);
  std::copy_n(f->data.begin() + long(f->pos), n, buf);
  f->pos += n;
  return n;
}

// Unlike the read, a short write sets the error in the same call that stores the part that fits.
// With a limit of 10000 and 8192 samples stored, another 8192 stores 1808 and reports the failure.
size_t fake_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  auto *f = static_cast<Fake *>(ft->private_data);
  // The inner `min` keeps the unsigned subtraction from wrapping when more than `fail_after`
  // samples are already stored; the room left is then 0.
  size_t n = std::min(len, f->fail_after - std::min(f->fail_after, f->data.size()));
  if (n < len) {
    ft->error_code = 28;
    std::snprintf(ft->error_text, sizeof ft->error_text, "disk full");
  }
  f->data.insert(f->data.end(), buf, buf + n);
  return n;
}

// `ft.private_data` points at the `fake` member of the same object, so a copied or moved
// FakeStream would still refer to the old one. Pass it by reference, as `run_chain` does.
struct FakeStream {
  wyn_stream_t ft{};
  Fake fake;
  FakeStream(char mode, unsigned channels, char const *path)
  {
    ft.mode = mode;
    ft.path = const_cast<char *>(path);
    ft.signal.channels = channels;
    ft.signal.sample_rate = 8000;
    ft.handler.read = fake_read;
    ft.handler.write = fake_write;
    ft.private_data = &fake;
  }
};

// Effect options are an array of strings, so the stream pointer travels as a `char *` and is not
// text. The caller owns the returned effect.
wyn_effect_t *end_effect(char const *name, wyn_stream_t *ft)
{
  wyn_effect_t *e = wyn_create_effect(wyn_find_effect(name));
  char *words[] = {reinterpret_cast<char *>(ft)};
  EXPECT_EQ(wyn_effect_options(e, 1, words), 0);
  return e;
}

// input -> middle effects -> output over the two fake streams.
int run_chain(FakeStream &in, FakeStream &out, std::vector<char const *> middle = {})
{
  wyn_effects_chain_t *chain = wyn_create_effects_chain(&in.ft.encoding, &out.ft.encoding);
  // This is a working copy: its address goes to `wyn_add_effect` for one effect after the other,
  // while the signal of the input stream itself stays as it was.
  wyn_signal_info_t signal = in.ft.signal;
  std::vector<wyn_effect_t *> effects{end_effect("input", &in.ft)};
  for (char const *name : middle) effects.push_back(wyn_create_effect(wyn_find_effect(name)));
  effects.push_back(end_effect("output", &out.ft));
  for (wyn_effect_t *e : effects) {
    EXPECT_EQ(wyn_add_effect(chain, e, &signal, &out.ft.signal), 0);
    // Just the effect struct is freed here. Tests that use an effect without a chain free its
    // `private_data` as well.
    std::free(e);
  }
  int result = wyn_flow_effects(chain, nullptr, nullptr);
  wyn_delete_effects_chain(chain);
  return result;
}

// The factor 65537 is odd, so the values stay distinct modulo 2^32 even after the product outgrows
// 32 bits. A lost, doubled or swapped sample therefore shows up in a comparison. A shorter ramp is
// a prefix of a longer one, which the tests of truncated and failing input rely on.
std::vector<wyn_sample_t> ramp(size_t n)
{
  std::vector<wyn_sample_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = wyn_sample_t(i * 65537u);
  return v;
}

} // namespace

TEST(InputOutput, Records)
{
  wyn_effect_handler_t const *in = wyn_find_effect("input");
  wyn_effect_handler_t const *out = wyn_find_effect("output");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(in, vek_input_effect_fn());
  EXPECT_EQ(out, vek_output_effect_fn());
  EXPECT_EQ(in->flags, 0x418u);
  EXPECT_EQ(out->flags, 0x410u);
  EXPECT_EQ(in->usage_text, nullptr);
  // The input effect is a pure source and the output effect a pure sink, so each leaves the
  // opposite callback null.
  EXPECT_EQ(in->flow, nullptr);
  EXPECT_EQ(out->drain, nullptr);
}

// An end effect accepts exactly one word, and it must be a non-null stream opened in the matching
// mode. No word, two words or the wrong direction must be refused.
TEST(InputOutput, OptionIsAStreamOfTheRightMode)
{
  FakeStream r('r', 2, "in.raw"), wr('w', 2, "out.raw");
  struct Case {
    char const *effect;
    wyn_stream_t *stream;
    int words;
    int result;
  } const cases[] = {
      {"input", &r.ft, 1, 0},           {"output", &wr.ft, 1, 0},
      {"input", &wr.ft, 1, WYN_FAILURE}, {"output", &r.ft, 1, WYN_FAILURE},
      {"input", nullptr, 1, WYN_FAILURE}, {"input", &r.ft, 0, WYN_FAILURE},
      {"output", &wr.ft, 2, WYN_FAILURE},
  };
  for (auto const &c : cases) {
    wyn_effect_t *e = wyn_create_effect(wyn_find_effect(c.effect));
    // The stream is given twice so that the case with two words fails for their number and not for
    // a bad pointer.
    char *words[] = {reinterpret_cast<char *>(c.stream), reinterpret_cast<char *>(c.stream)};
    EXPECT_EQ(wyn_effect_options(e, c.words, words), c.result) << c.effect << " " << c.words;
    std::free(e->private_data);
    std::free(e);
  }
}

TEST(InputOutput, DrainReadsWholeFramesOnly)
{
  MessageCapture cap;
  FakeStream r('r', 3, "in.raw");
  r.fake.data = ramp(3000);
  wyn_effect_t *e = end_effect("input", &r.ft);
  // No chain sets this effect up, so the channel count that defines a frame is filled in by hand.
  e->out_signal.channels = 3;
  std::vector<wyn_sample_t> buf(1000);
  size_t n = 1000;
  // Room for 1000 samples holds 333 frames of three, hence 999. Room for 2 holds none, so drain
  // reports its end with a count of 0.
  EXPECT_EQ(e->handler.drain(e, buf.data(), &n), 0);
  EXPECT_EQ(n, 999u);
  n = 2; // less than one frame
  EXPECT_EQ(e->handler.drain(e, buf.data(), &n), WYN_FAILURE);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(cap.messages().empty()); // the end of input is no failure
  std::free(e->private_data);
  std::free(e);
}

// Seven samples are two frames of three channels and one sample over. The output can match the
// input just when that leftover is joined with the next read instead of being dropped.
TEST(InputOutput, ShortReadsCompleteTheirFrame)
{
  FakeStream r('r', 3, "in.raw"), w('w', 3, "out.raw");
  r.fake.data = ramp(3 * 4000);
  r.fake.chunk = 7; // every read ends inside a frame
  EXPECT_EQ(run_chain(r, w), 0);
  EXPECT_EQ(w.fake.data, r.fake.data);
}

// 2001 samples in stereo are 1000 frames and a single sample. Losing that sample produces a
// message, but the run still succeeds, unlike a read error.
TEST(InputOutput, TruncatedInputEndsAtTheLastWholeFrame)
{
  MessageCapture cap;
  FakeStream r('r', 2, "cut.raw"), w('w', 2, "out.raw");
  r.fake.data = ramp(2001);
  EXPECT_EQ(run_chain(r, w), 0);
  EXPECT_EQ(w.fake.data, ramp(2000));
  EXPECT_TRUE(cap.contains("cut.raw: input ends inside a frame; dropped 1 samples"));
}

TEST(InputOutput, ReadFailureFailsTheRunAndIsReported)
{
  MessageCapture cap;
  FakeStream r('r', 2, "bad.raw"), w('w', 2, "out.raw");
  r.fake.data = ramp(100000);
  // The limit is a whole number of stereo frames, so the failure is not mixed up with an input
  // that ends inside a frame.
  r.fake.fail_after = 20000;
  EXPECT_EQ(run_chain(r, w), WYN_FAILURE);
  EXPECT_EQ(w.fake.data, ramp(20000)); // what was read before is written
  bool found = false;
  for (auto const &m : cap.messages())
    if (m.text == "bad.raw: broken block") {
      found = true;
      EXPECT_EQ(m.level, 1u);
      EXPECT_EQ(m.source, "..\\src\\input.c");
    }
  EXPECT_TRUE(found);
}

TEST(InputOutput, WriteFailureStopsTheRun)
{
  MessageCapture cap;
  FakeStream r('r', 1, "in.raw"), w('w', 1, "full.raw");
  r.fake.data = ramp(100000);
  w.fake.fail_after = 10000;
  EXPECT_EQ(run_chain(r, w), WYN_FAILURE);
  EXPECT_EQ(w.fake.data.size(), 10000u);
  // The reader must not have reached its end, which shows that the failed write stopped the chain
  // instead of letting it consume the rest.
  EXPECT_LT(r.fake.pos, 100000u);
  EXPECT_TRUE(cap.contains("full.raw: disk full"));
  EXPECT_EQ(cap.messages().back().source, "..\\src\\output.c");

  // After the run the fake is filled to its limit, so this direct call can store nothing and must
  // fail. The 99 in `osamp` shows that the effect itself sets the count to 0.
  wyn_effect_t *e = end_effect("output", &w.ft);
  wyn_sample_t in[4] = {1, 2, 3, 4};
  size_t isamp = 4, osamp = 99;
  EXPECT_EQ(e->handler.flow(e, in, nullptr, &isamp, &osamp), WYN_FAILURE);
  EXPECT_EQ(osamp, 0u);
  // With the limit lifted, an empty block must succeed although the write has nothing to store:
  // zero samples written is a failure just when some were asked for.
  isamp = 0, osamp = 99;
  w.fake.fail_after = SIZE_MAX;
  size_t before = w.fake.data.size();
  EXPECT_EQ(e->handler.flow(e, in, nullptr, &isamp, &osamp), 0);
  EXPECT_EQ(osamp, 0u);
  EXPECT_EQ(w.fake.data.size(), before);
  std::free(e->private_data);
  std::free(e);
}


// The parameter is the global buffer size: 2 holds one stereo frame, 7 is no multiple of the
// channel count, and 8192 is a large even block. The old size is put back at the end because later
// tests share the globals.
class EndToEndFake : public testing::TestWithParam<size_t> {};

TEST_P(EndToEndFake, StereoRampIsBitExact)
{
  size_t saved = wyn_get_globals()->buffer_size;
  wyn_get_globals()->buffer_size = GetParam();
  FakeStream r('r', 2, "in.raw"), w('w', 2, "out.raw");
  r.fake.data = ramp(2 * 12345);
  EXPECT_EQ(run_chain(r, w), 0);
  EXPECT_EQ(w.fake.data, r.fake.data);
  wyn_get_globals()->buffer_size = saved;
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, EndToEndFake, testing::Values(size_t(2), size_t(7), size_t(8192)));

// ---- through real streams and formats

namespace {

// Bytes go out lowest first, so 0x01020304 becomes 04 03 02 01. The cast to unsigned keeps the
// shift independent of the sign.
std::vector<unsigned char> s4_bytes(std::vector<wyn_sample_t> const &v)
{
  std::vector<unsigned char> b;
  for (wyn_sample_t s : v)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(uint32_t(s) >> (8 * i)));
  return b;
}

// Converts one file into another with input -> output; returns the run's result.
int convert(std::string const &from, char const *from_type, std::string const &to,
            char const *to_type, uint64_t *clips)
{
  wyn_signal_info_t signal{};
  signal.sample_rate = 8000;
  signal.channels = 2;
  wyn_encoding_info_t enc{}; // init sets only the options and the compression
  wyn_init_encodinginfo(&enc);
  enc.encoding = WYN_ENCODING_SIGNED_PCM;
  enc.sample_bits = 32;
  // Raw samples carry no header, so signal and encoding must be supplied when opening them. For
  // other types the null pointers leave both to the file.
  bool raw_in = std::string(from_type) == "s4";
  wyn_stream_t *in = wyn_open_read(from.c_str(), raw_in ? &signal : nullptr,
                                   raw_in ? &enc : nullptr, from_type);
  if (!in) return -2;
  wyn_stream_t *out = wyn_open_write(to.c_str(), &in->signal, &enc, to_type, nullptr, nullptr);
  if (!out) {
    wyn_close(in);
    return -3;
  }
  wyn_effects_chain_t *chain = wyn_create_effects_chain(&in->encoding, &out->encoding);
  wyn_signal_info_t running = in->signal;
  int result = 0;
  // Both effects exist before the loop starts, and each is freed even when adding one fails. The
  // distinct negative results tell which step went wrong.
  for (wyn_effect_t *e : {end_effect("input", in), end_effect("output", out)}) {
    if (wyn_add_effect(chain, e, &running, &out->signal) != 0) result = -4;
    std::free(e);
  }
  if (result == 0) result = wyn_flow_effects(chain, nullptr, nullptr);
  *clips = wyn_effects_clips(chain) + out->clip_count + in->clip_count;
  // The chain goes first because its end effects refer to the streams. The clip counts are read
  // before the streams are closed, and the result of closing the output counts as part of the
  // conversion.
  wyn_delete_effects_chain(chain);
  if (wyn_close(out) != 0) result = -5;
  wyn_close(in);
  return result;
}

} // namespace

class EndToEndNative : public testing::TestWithParam<size_t> {};

TEST_P(EndToEndNative, StereoRampRoundTripIsBitExact)
{
  size_t saved = wyn_get_globals()->buffer_size;
  wyn_get_globals()->buffer_size = GetParam();
  wyntest::TempDir dir;
  std::vector<wyn_sample_t> data(2 * 3001);
  // The odd multiplier spreads distinct values over the full 32-bit range, so all four bytes of a
  // sample matter. The two extremes placed in front are where a faulty conversion would clip.
  for (size_t i = 0; i < data.size(); ++i) data[i] = wyn_sample_t(uint32_t(i) * 2654435761u);
  data[0] = WYN_SAMPLE_MIN;
  data[1] = WYN_SAMPLE_MAX;
  wyntest::write_file(dir.path("in.s4"), s4_bytes(data));
  // The start value 99 makes the check fail if `convert` returns early without setting the count.
  uint64_t clips = 99;
  EXPECT_EQ(convert(dir.path("in.s4"), "s4", dir.path("mid.wyn"), "wyn", &clips), 0);
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(convert(dir.path("mid.wyn"), "wyn", dir.path("out.s4"), "s4", &clips), 0);
  EXPECT_EQ(clips, 0u);
  EXPECT_EQ(wyntest::read_file(dir.path("out.s4")), s4_bytes(data));
  wyn_get_globals()->buffer_size = saved;
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, EndToEndNative,
                         testing::Values(size_t(2), size_t(7), size_t(8192)));

TEST(ExampleHost, ConvertsAndFailsLoudly)
{
  wyntest::TempDir dir;
  std::string host = std::string(WYN_TEST_BINARY_DIR) + "/wyn_convert";
  std::vector<unsigned char> tone(2 * 20000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<unsigned char>(i * 7);
  wyntest::write_file(dir.path("t.raw"), tone);
  std::string in = " -t s2 -r 8000 -c 1 " + dir.path("t.raw");
  EXPECT_EQ(wyntest::run(host + in + " " + dir.path("t.wyn") + " 2>/dev/null"), 0);
  EXPECT_EQ(wyntest::run(host + " " + dir.path("t.wyn") + " -t s2 " + dir.path("b.raw")), 0);
  EXPECT_EQ(wyntest::read_file(dir.path("b.raw")), tone);
  // The commands send stderr to stdout so that `err` receives the message. `/dev/full` can be
  // opened but refuses written data, which tests a failure that comes after a successful start.
  std::string err;
  // A write that fails, a missing input, an unknown effect: each exits nonzero with a message.
  EXPECT_NE(wyntest::run(host + in + " -t s2 /dev/full 2>&1", &err), 0);
  EXPECT_NE(err.find("failed"), std::string::npos) << err;
  EXPECT_NE(wyntest::run(host + " " + dir.path("none.wyn") + " " + dir.path("x.wyn") + " 2>&1", &err), 0);
  EXPECT_NE(err.find("cannot open the input"), std::string::npos) << err;
  EXPECT_NE(wyntest::run(host + in + " " + dir.path("y.wyn") + " nosucheffect 2>&1", &err), 0);
  EXPECT_NE(err.find("unknown effect: nosucheffect"), std::string::npos) << err;
}
