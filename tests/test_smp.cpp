// SampleVision: round trips with loops, the header and trailer bytes, the
// comment, seeking, clipping, and malformed files.
#include "bad_headers.h"
#include "core/getters.h"
#include "handler_stream.h"

#include <gtest/gtest.h>

#include <cstring>

using wyntest::BadHeader;
using wyntest::BadHeaders;
using wyntest::be16_at;
using wyntest::Bytes;
using wyntest::HandlerStream;
using wyntest::le16_at;
using wyntest::le32_at;
using wyntest::MessageCapture;
using wyntest::read_bytes_with;
using wyntest::read_with;
using wyntest::Samples;
using wyntest::TempDir;

namespace {

// Pads with spaces to exactly n characters. A longer string is cut at n, so the fixed-width header
// fields built from it cannot shift what follows.
std::string padded(std::string s, size_t n)
{
  s.resize(n, ' ');
  return s;
}

// A loop as the file stores it: start and end are absolute sample positions, and the type precedes
// the count. wyn_loop_info_t differs in both respects, holding a length instead of an end and the
// count before the type.
struct Loop {
  uint32_t start, end;
  unsigned type, count;
};

// Builds a whole file in memory. The header is 18 + 4 + 60 + 30 = 112 bytes, the sample count sits
// at 112 and the samples start at 116. The trailer is 215 bytes: 2 zero bytes, 8 loops of 11
// bytes, 8 markers of 14, then note, rate and two more 32-bit words. The offsets used by the tests
// below all follow from these sizes.
Bytes smp_file(std::vector<int16_t> const &samples, std::vector<Loop> loops = {}, unsigned note = 60,
               uint32_t rate = 22050, std::string const &text = "Recorded", std::string const &name = "Piano",
               std::string const &version = "2.1 ")
{
  Bytes b;
  b.text("SOUND SAMPLE DATA ").text(version).text(padded(text, 60)).text(padded(name, 30));
  b.le32(uint32_t(samples.size()));
  for (int16_t s : samples) b.le16(uint16_t(s));
  b.le16(0);
  // The trailer has exactly eight loop slots. Unused ones get a start of all ones and type 0; a
  // list longer than eight would be cut.
  loops.resize(8, Loop{0xFFFFFFFFu, 0, 0, 0});
  for (auto const &l : loops) b.le32(l.start).le32(l.end).u8(l.type).le16(l.count);
  for (int i = 0; i < 8; ++i) b.text("mark      ").le32(0xFFFFFFFFu);
  return b.u8(note).le32(rate).le32(0).le32(0xFFFFFFFFu);
}

// Loop 0 runs from 10 to 20, so its length is 10. Loop 1 has type 0 and does not count, which
// leaves loop_count at 2 although the third slot is in use: a loop's index is its slot in the
// file, not its rank among the active ones.
TEST(Smp, ReadsCommentLoopsAndNote)
{
  TempDir dir;
  MessageCapture cap;
  auto const r = read_bytes_with(vek_smp_format_fn(), dir,
                                 smp_file({1, -2, 32767}, {{10, 20, 1, 3}, {30, 40, 0, 0}, {50, 45, 2, 7}}, 64).v);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.comments, std::vector<std::string>{"Piano: Recorded"});
  EXPECT_EQ(r.rate, 22050);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.bits, 16u);
  EXPECT_EQ(r.length, 3u);
  // 16-bit values land in the upper half of the 32-bit sample, so 1 becomes 65536.
  EXPECT_EQ(r.samples, (Samples{1 << 16, -2 * 65536, 32767 << 16}));
  EXPECT_EQ(r.oob.instrument.loop_count, 2u);
  EXPECT_EQ(r.oob.instrument.loop_mode, 32u);
  EXPECT_EQ(r.oob.instrument.midi_note, 64);
  EXPECT_EQ(r.oob.instrument.midi_low, 64);
  EXPECT_EQ(r.oob.instrument.midi_high, 64);
  EXPECT_EQ(r.oob.loops[0].start, 10u);
  EXPECT_EQ(r.oob.loops[0].length, 10u);
  EXPECT_EQ(r.oob.loops[0].type, 1u);
  EXPECT_EQ(r.oob.loops[0].repeat_count, 3u);
  EXPECT_EQ(r.oob.loops[1].start, 30u); // off, but kept in its place
  EXPECT_EQ(r.oob.loops[1].type, 0u);
  EXPECT_EQ(r.oob.loops[2].type, 2u);
  EXPECT_EQ(r.oob.loops[2].length, 0u); // its end lies before its start
  EXPECT_EQ(r.oob.loops[2].repeat_count, 7u);
  EXPECT_TRUE(cap.contains("SampleVision trailer:"));
  EXPECT_TRUE(cap.contains("Loop 0: start:     10"));
  EXPECT_TRUE(cap.contains("type:  forward/backward"));
  EXPECT_TRUE(cap.contains("MIDI Note number: 64"));

  // With every slot at type 0 the loop mode must stay 0 as well, not only the count.
  auto const none = read_bytes_with(vek_smp_format_fn(), dir, smp_file({0}).v);
  ASSERT_EQ(none.rc, 0) << none.error;
  EXPECT_EQ(none.oob.instrument.loop_count, 0u);
  EXPECT_EQ(none.oob.instrument.loop_mode, 0u);
}

// Checks the written bytes first and reads the file back afterwards, so that a mistake shared by
// writer and reader cannot cancel out.
TEST(Smp, RoundTripWithLoopsAndComment)
{
  TempDir dir;
  std::string const path = dir.path("rt.smp");
  auto const signal = wyntest::test_signal(2000, 1, 16);
  {
    HandlerStream w(vek_smp_format_fn(), path, 'w');
    wyn_append_comment(&w->out_of_band.comments, "a very long sample name that does not fit");
    w->out_of_band.loops[0] = wyn_loop_info_t{1000, 500, 4, 1};
    w->out_of_band.loops[3] = wyn_loop_info_t{0xFFFFFFF0u, 100, 2, 0}; // off: not stored
    // The fraction of the rate is dropped, not rounded: 32000.9 is expected as 32000 in the
    // trailer.
    ASSERT_EQ(w.start_write(32000.9, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    ASSERT_EQ(w.write(signal), signal.size());
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 116 + 4000 + 215u);
  // The caller's comment goes to the 30-byte name field and is cut there. The 60-byte text field
  // holds a fixed sentence, padded to 59 characters and closed by a zero byte.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 112),
            "SOUND SAMPLE DATA 2.1 " + padded("Converted using Wyn.", 59) + std::string(1, '\0') +
                "a very long sample name that d");
  EXPECT_EQ(le32_at(b, 112), 2000u);
  size_t const t = 116 + 4000;
  EXPECT_EQ(b[t] | b[t + 1], 0);
  EXPECT_EQ(le32_at(b, t + 2), 1000u);
  // The stored end is start plus length: 1000 + 500.
  EXPECT_EQ(le32_at(b, t + 6), 1500u);
  EXPECT_EQ(b[t + 10], 1);
  EXPECT_EQ(b[t + 11] | b[t + 12] << 8, 4);
  // Slot 3 is included: its type is 0, so it must look like the slots that were never set, despite
  // its start and length.
  for (int i = 1; i < 8; ++i) {
    size_t const at = t + 2 + 11 * size_t(i);
    EXPECT_EQ(le32_at(b, at), 0xFFFFFFFFu) << i;
    EXPECT_EQ(le32_at(b, at + 4), 0u) << i;
    EXPECT_EQ(b[at + 8] | b[at + 9] | b[at + 10], 0) << i;
  }
  for (int i = 0; i < 8; ++i) {
    size_t const at = t + 90 + 14 * size_t(i);
    EXPECT_EQ(std::string(b.begin() + long(at), b.begin() + long(at) + 10), std::string(10, ' '));
    EXPECT_EQ(le32_at(b, at + 10), 0xFFFFFFFFu);
  }
  EXPECT_EQ(b[t + 202], 60);
  EXPECT_EQ(le32_at(b, t + 203), 32000u);
  EXPECT_EQ(le32_at(b, t + 207), 0u);
  EXPECT_EQ(le32_at(b, t + 211), 0xFFFFFFFFu);

  auto const r = read_with(vek_smp_format_fn(), path);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.samples, signal);
  // Reading joins the two fields as name, colon, text, without the padding. The comment therefore
  // does not come back as it was given.
  EXPECT_EQ(r.comments, std::vector<std::string>{"a very long sample name that d: Converted using Wyn."});
  EXPECT_EQ(r.oob.loops[0].start, 1000u);
  EXPECT_EQ(r.oob.loops[0].length, 500u);
  EXPECT_EQ(r.oob.instrument.loop_count, 1u);
}

// No samples are written, so the trailer follows the header directly at 116. Loop 0 would end at
// 0xFFFFFFF0 + 100, past 32 bits, and must stop at all ones instead of wrapping to a small number.
// In loop 1 the start itself is too large, and the count of 70000 is held at 65535.
TEST(Smp, LoopEndsSaturate)
{
  TempDir dir;
  std::string const path = dir.path("sat.smp");
  {
    HandlerStream w(vek_smp_format_fn(), path, 'w');
    w->out_of_band.loops[0] = wyn_loop_info_t{0xFFFFFFF0u, 100, 1, 1};
    w->out_of_band.loops[1] = wyn_loop_info_t{uint64_t(1) << 40, UINT64_MAX, 70000, 2};
    ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
    ASSERT_EQ(w.finish_write(), 0);
  }
  auto const b = wyntest::read_file(path);
  size_t const t = 116;
  EXPECT_EQ(le32_at(b, t + 2), 0xFFFFFFF0u);
  EXPECT_EQ(le32_at(b, t + 6), 0xFFFFFFFFu);
  EXPECT_EQ(le32_at(b, t + 13), 0xFFFFFFFFu);
  EXPECT_EQ(le32_at(b, t + 17), 0xFFFFFFFFu);
  EXPECT_EQ(b[t + 22] | b[t + 23] << 8, 0xFFFF);
}

TEST(Smp, WritingRoundsAndClips)
{
  TempDir dir;
  std::string const path = dir.path("clip.smp");
  HandlerStream w(vek_smp_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
  // Half a 16-bit step is added before the low half is dropped. 0x7FFF8000 and INT32_MAX would
  // round up to 32768 and are clipped, giving the two clips; 0x7FFF7FFF still rounds down to
  // 32767. -0x8001 lies just past half a step and becomes -1, while 0x18000 is 1.5 steps and
  // becomes 2.
  w.write({0x7FFF8000, 0x7FFF7FFF, INT32_MIN, -0x8001, 0x00018000, INT32_MAX});
  EXPECT_EQ(w->clip_count, 2u);
  ASSERT_EQ(w.finish_write(), 0);
  EXPECT_EQ(read_with(vek_smp_format_fn(), path).samples,
            (Samples{0x7FFF0000, 0x7FFF0000, INT32_MIN, -65536, 0x00020000, 0x7FFF0000}));
}

TEST(Smp, CountsPast32BitsAreStoredAsAllOnes)
{
  TempDir dir;
  std::string const path = dir.path("big.smp");
  HandlerStream w(vek_smp_format_fn(), path, 'w');
  ASSERT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), 0);
  // The count of samples written is the private state's first field.
  *static_cast<uint64_t *>(w->private_data) = uint64_t(1) << 32;
  // Finishing puts the count into the header, so a count changed after the start still reaches the
  // file. Setting it by hand spares the test from writing 2^32 samples.
  ASSERT_EQ(w.finish_write(), 0);
  EXPECT_EQ(le32_at(wyntest::read_file(path), 112), 0xFFFFFFFFu);
}

TEST(Smp, SeekLeavesTheRestToRead)
{
  TempDir dir;
  std::vector<int16_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = int16_t(i);
  std::string const path = dir.path("seek.smp");
  wyntest::write_file(path, smp_file(data).v);
  HandlerStream s(vek_smp_format_fn(), path, 'r');
  ASSERT_EQ(s.start_read(), 0);
  ASSERT_EQ(s->handler.seek(s.get(), 100), 0);
  std::vector<wyn_sample_t> buf(2000);
  size_t const n = s->handler.read(s.get(), buf.data(), buf.size());
  // The request for 2000 must stop at the 900 samples left after position 100; reading on would
  // return trailer bytes as sound.
  ASSERT_EQ(n, 900u);
  EXPECT_EQ(buf[0], 100 << 16);
  EXPECT_EQ(buf[899], 999 << 16);
  // A position beyond the last sample is accepted, and the read that follows returns nothing.
  ASSERT_EQ(s->handler.seek(s.get(), 5000), 0);
  EXPECT_EQ(s->handler.read(s.get(), buf.data(), buf.size()), 0u);
}

// The paths are ordinary files; the false argument stands for the pipe. Reading needs the rate,
// which lies in the trailer behind the samples, and writing settles the header's count only at the
// end.
TEST(Smp, PipesRefusedBothWays)
{
  TempDir dir;
  std::string const path = dir.path("p.smp");
  wyntest::write_file(path, smp_file({1}).v);
  auto const r = read_with(vek_smp_format_fn(), path, false);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, "SMP input file must be a file, not a pipe");
  HandlerStream w(vek_smp_format_fn(), dir.path("w.smp"), 'w', false);
  EXPECT_EQ(w.start_write(8000, 1, WYN_ENCODING_SIGNED_PCM, 16), -1);
  EXPECT_STREQ(w->error_text, "Output .smp file must be a file, not a pipe");
}

// Drops bytes from the end of the file; drop must not exceed its size.
std::vector<unsigned char> cut(Bytes const &b, size_t drop)
{
  return std::vector<unsigned char>(b.v.begin(), b.v.end() - long(drop));
}

// Overwrites the little-endian sample count at offset 112 and leaves the samples as they are, so
// that count and content disagree. The Bytes argument is a copy.
std::vector<unsigned char> with_count(Bytes b, uint32_t count)
{
  for (int i = 0; i < 4; ++i) b.v[112 + size_t(i)] = static_cast<unsigned char>(count >> (8 * i));
  return b.v;
}

std::vector<unsigned char> with_byte(Bytes b, size_t at, unsigned char value)
{
  b.v[at] = value;
  return b.v;
}

// Cuts count back from the end of the file. Dropping 225 of 331 bytes leaves 106, short of the
// 112-byte header; dropping 215 keeps the header and its count but no trailer. Of the 215 trailer
// bytes, dropping 150 leaves 65, which ends inside the sixth loop. Dropping 13 + 98 + 5 leaves 99,
// nine bytes into the first marker's ten-byte name, and dropping 10 leaves two bytes of the rate.
INSTANTIATE_TEST_SUITE_P(
    Smp, BadHeaders,
    testing::Values(BadHeader{"smp", "short_header", cut(smp_file({}), 215 + 10),
                              "unexpected EOF in SMP header"},
                    BadHeader{"smp", "magic", with_byte(smp_file({1}), 16, '_'),
                              "SMP header does not begin with magic word SOUND SAMPLE DATA "},
                    BadHeader{"smp", "version_2_0", smp_file({1}, {}, 60, 8000, "", "", "2.0 ").v,
                              "SMP header is not version 2.1 "},
                    BadHeader{"smp", "no_count", cut(smp_file({}), 215),
                              "unexpected EOF in SMP trailer"},
                    BadHeader{"smp", "count_past_end", with_count(smp_file({1, 2}), 0xFFFFFFFFu),
                              "unexpected EOF in SMP trailer"},
                    BadHeader{"smp", "trailer_cut_in_loops", cut(smp_file({1}), 150),
                              "unexpected EOF in SMP trailer"},
                    BadHeader{"smp", "trailer_cut_in_marker_name",
                              cut(smp_file({1}), 13 + 14 * 7 + 5), "EOF in SMP"},
                    BadHeader{"smp", "trailer_cut_at_rate", cut(smp_file({1}), 10),
                              "unexpected EOF in SMP trailer"}),
    wyntest::bad_header_name);

// A zero rate is tested through wyn_open_read, not through the handler alone. The same path with a
// valid rate must then open, without a type being named.
TEST(SmpBadHeader, RateZeroRefusedByTheOpen)
{
  TempDir dir;
  std::string const path = dir.path("zero.smp");
  wyntest::write_file(path, smp_file({1}, {}, 60, 0).v);
  MessageCapture cap;
  EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
  wyntest::write_file(path, smp_file({5, 6}).v);
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->handler.names[0], "smp");
  EXPECT_EQ(wyntest::read_rest(ft), (Samples{5 << 16, 6 << 16}));
  wyn_close(ft);
}

} // namespace
