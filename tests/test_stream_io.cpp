// Byte-level readers and writers, seeking and the header merge, on real
// stdio files and pipes.
#include "support.h"

#include "core/stream_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

using wyntest::MessageCapture;
using wyntest::TempDir;
using Bytes = std::vector<unsigned char>;

namespace {

// A stream record as the open functions would leave it for a handler.
struct TestStream {
  // Zeroed, so the position and the error code start at 0 and no encoding is set.
  wyn_stream_t ft{};
  // ft.path points into this string and the destructor closes ft.file, so an object must not be
  // copied.
  std::string path;

  // The caller states whether the stream is seekable; it is not probed. That lets a regular file
  // stand for a stream that cannot seek.
  TestStream(std::string const &name, char const *mode, bool seekable = true) : path(name)
  {
    ft.path = const_cast<char *>(path.c_str());
    ft.file = std::fopen(name.c_str(), mode);
    ft.is_seekable = seekable ? wyn_true : wyn_false;
    ft.mode = mode[0] == 'r' ? 'r' : 'w';
  }
  // Reads from a pipe that holds exactly the given bytes.
  explicit TestStream(Bytes const &bytes) : path("pipe")
  {
    int fds[2];
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(pipe(fds), 0);
    // All bytes are written before anyone reads, so they must fit in the pipe's own buffer or this
    // call would block.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // The reader sees the end of file only once the write end is closed.
    close(fds[1]);
    ft.path = const_cast<char *>(path.c_str());
    // The stdio stream takes over the descriptor, so the fclose in the destructor closes it too.
    ft.file = fdopen(fds[0], "rb");
    ft.is_seekable = wyn_false;
    ft.mode = 'r';
  }
  ~TestStream()
  {
    if (ft.file) std::fclose(ft.file);
  }
  // Lets s->field reach the record itself. Where the object is held by a unique_ptr, the tests
  // write (*s)->field.
  wyn_stream_t *operator->() { return &ft; }
  wyn_stream_t *get() { return &ft; }
  // Sets all three options to a definite yes or no, so a second call on the same stream leaves
  // nothing of the first.
  void order(bool swap, bool rev = false, bool nib = false)
  {
    ft.encoding.byte_order_swap = swap ? WYN_OPTION_YES : WYN_OPTION_NO;
    ft.encoding.bit_reverse = rev ? WYN_OPTION_YES : WYN_OPTION_NO;
    ft.encoding.nibble_swap = nib ? WYN_OPTION_YES : WYN_OPTION_NO;
  }
};

// googletest builds a new fixture for each test, so each has its own directory. Within a test,
// file() with the default name overwrites the previous contents.
class StreamIo : public ::testing::Test {
protected:
  TempDir dir;
  std::string file(Bytes const &bytes, char const *name = "in.bin")
  {
    std::string p = dir.path(name);
    wyntest::write_file(p, bytes);
    return p;
  }
};

} // namespace

// Five bytes hold one 24-bit group and two bytes over. The spare bytes are consumed and counted in
// the position, but they give no value and leave the second element untouched.
TEST_F(StreamIo, U24GroupsByteOrderAndTrailingBytes)
{
  for (bool swap : {false, true}) {
    TestStream s(file({1, 2, 3, 4, 5}), "rb");
    s.order(swap);
    uint32_t v[2] = {0xdeadbeef, 0xdeadbeef};
    EXPECT_EQ(vek_read_u24_buf(s.get(), v, 2), 1u);
    // Without the swap the first byte is the lowest: 1, 2, 3 give 0x030201.
    EXPECT_EQ(v[0], swap ? 0x010203u : 0x030201u);
    EXPECT_EQ(v[1], 0xdeadbeefu);
    EXPECT_EQ(s->byte_position, 5u);
  }
}

// Nine bytes are four, two or one whole values of 16, 32 or 64 bits, with one byte left over each
// time. The expected numbers without a swap are those of a little-endian host.
TEST_F(StreamIo, WideReadersSwapWholeValuesAndDropPartialOnes)
{
  Bytes const bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    {
      TestStream s(file(bytes), "rb");
      s.order(swap);
      uint16_t v[5];
      EXPECT_EQ(vek_read_u16_buf(s.get(), v, 5), 4u);
      EXPECT_EQ(v[0], swap ? 0x0102 : 0x0201);
      EXPECT_EQ(v[3], swap ? 0x0708 : 0x0807);
      // The ninth byte was read as well, although it yielded no value.
      EXPECT_EQ(s->byte_position, 9u);
    }
    {
      TestStream s(file(bytes), "rb");
      s.order(swap);
      uint32_t v[3];
      EXPECT_EQ(vek_read_u32_buf(s.get(), v, 3), 2u);
      EXPECT_EQ(v[1], swap ? 0x05060708u : 0x08070605u);
    }
    {
      TestStream s(file(bytes), "rb");
      s.order(swap);
      uint64_t v[2];
      EXPECT_EQ(vek_read_u64_buf(s.get(), v, 2), 1u);
      EXPECT_EQ(v[0], swap ? 0x0102030405060708ull : 0x0807060504030201ull);
    }
  }
}

TEST_F(StreamIo, FloatReadersAndWritersRoundTripInBothOrders)
{
  for (bool swap : {false, true}) {
    std::string p = dir.path("f.bin");
    {
      // The inner block closes the file, which flushes it, before it is read back below.
      TestStream s(p, "wb");
      s.order(swap);
      EXPECT_EQ(vek_write_f32(s.get(), 0.375), 0);
      EXPECT_EQ(vek_write_f64(s.get(), -1.0 / 3), 0);
      // Four bytes for the float and eight for the double.
      EXPECT_EQ(s->byte_position, 12u);
    }
    Bytes b = wyntest::read_file(p);
    ASSERT_EQ(b.size(), 12u);
    // 0.375f is 0x3EC00000.
    EXPECT_EQ(b[swap ? 0 : 3], 0x3e);
    EXPECT_EQ(b[swap ? 1 : 2], 0xc0);
    TestStream s(p, "rb");
    s.order(swap);
    float f;
    double d;
    EXPECT_EQ(vek_read_f32(s.get(), &f), 0);
    EXPECT_EQ(vek_read_f64(s.get(), &d), 0);
    EXPECT_EQ(f, 0.375f);
    // Exact equality holds because the double is stored with all its 64 bits.
    EXPECT_EQ(d, -1.0 / 3);
  }
}

struct ByteOrderCase {
  bool rev, nib;
  uint8_t in, out;
};

// Takes the directory and file() from the fixture and adds the parameter.
class ByteTransform : public StreamIo, public ::testing::WithParamInterface<ByteOrderCase> {};

// Bit reversal and nibble swap belong to single bytes. They work on reading and writing alike,
// while 16-bit values must pass through untouched by them.
TEST_P(ByteTransform, ReadWriteAndSkipApplyIt)
{
  ByteOrderCase const c = GetParam();
  {
    TestStream s(file({c.in, c.in}), "rb");
    s.order(false, c.rev, c.nib);
    uint8_t v = 0;
    EXPECT_EQ(vek_read_u8(s.get(), &v), 0);
    EXPECT_EQ(v, c.out);
    // Wider values take only the byte swap.
    s.order(true, c.rev, c.nib);
    EXPECT_EQ(vek_skip_bytes(s.get(), 1), 0);
    // One byte read and one skipped.
    EXPECT_EQ(s->byte_position, 2u);
  }
  {
    TestStream s(dir.path("out.bin"), "wb");
    s.order(false, c.rev, c.nib);
    uint8_t buf[2] = {c.in, c.in};
    EXPECT_EQ(vek_write_u8_buf(s.get(), buf, 2), 2u);
    EXPECT_EQ(buf[0], c.out); // transformed in place
    EXPECT_EQ(vek_write_u8(s.get(), c.in), 0);
    // The low byte of the value is the input byte, which must reach the file unchanged.
    EXPECT_EQ(vek_write_u16(s.get(), 0x0100u | c.in), 0);
  }
  // Two bytes from the buffer and one single byte are transformed; then come the low and the high
  // byte of the 16-bit value as they were.
  EXPECT_EQ(wyntest::read_file(dir.path("out.bin")), (Bytes{c.out, c.out, c.out, c.in, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteTransform,
    ::testing::Values(ByteOrderCase{false, false, 0x12, 0x12}, ByteOrderCase{true, false, 0x01, 0x80},
                      ByteOrderCase{true, false, 0x02, 0x40}, ByteOrderCase{true, false, 0x03, 0xc0},
                      ByteOrderCase{true, false, 0xff, 0xff}, ByteOrderCase{true, false, 0x00, 0x00},
                      ByteOrderCase{true, false, 0x1e, 0x78}, ByteOrderCase{false, true, 0x12, 0x21},
                      ByteOrderCase{false, true, 0xf0, 0x0f},
                      // 0x13 reversed is 0xC8, swapped 0x8C (either order gives it).
                      ByteOrderCase{true, true, 0x13, 0x8c}));

// A caller that still needs its 16-bit or 32-bit values after a write has to keep a copy, as the
// buffer is swapped in place. 24-bit values are packed into three bytes elsewhere and stay as they
// were.
TEST_F(StreamIo, WritersTransformTheCallersValuesInPlaceExcept24Bit)
{
  std::string p = dir.path("w.bin");
  {
    TestStream s(p, "wb");
    s.order(true);
    uint16_t v16[2] = {0x0102, 0x0304};
    EXPECT_EQ(vek_write_u16_buf(s.get(), v16, 2), 2u);
    EXPECT_EQ(v16[0], 0x0201);
    EXPECT_EQ(v16[1], 0x0403);
    // The top byte 0xff does not fit in 24 bits and must not show up in the file.
    uint32_t v24[2] = {0xff010203, 0x00040506};
    EXPECT_EQ(vek_write_u24_buf(s.get(), v24, 2), 2u);
    EXPECT_EQ(v24[0], 0xff010203u);
    uint32_t v32 = 0x0a0b0c0d;
    EXPECT_EQ(vek_write_u32_buf(s.get(), &v32, 1), 1u);
    EXPECT_EQ(v32, 0x0d0c0b0au);
    s.order(false);
    EXPECT_EQ(vek_write_u24(s.get(), 0x070809), 0);
    EXPECT_EQ(vek_write_u64(s.get(), 0x1122334455667788ull), 0);
    EXPECT_EQ(s->byte_position, 4u + 6 + 4 + 3 + 8);
  }
  EXPECT_EQ(wyntest::read_file(p),
            (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 0x0a, 0x0b, 0x0c, 0x0d, 9, 8, 7, 0x88, 0x77,
                   0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST_F(StreamIo, LargeBuffersCrossTheScratchChunks)
{
  // More 24-bit values than one scratch chunk holds, written and read back.
  std::vector<uint32_t> v(5000);
  // Multiplying by a large odd number scatters the values, so a chunk that was lost, repeated or
  // misplaced would show up in the comparison.
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint32_t(i * 2654435761u) & 0xffffff;
  std::string p = dir.path("big.bin");
  for (bool swap : {false, true}) {
    {
      TestStream s(p, "wb");
      s.order(swap);
      EXPECT_EQ(vek_write_u24_buf(s.get(), v.data(), v.size()), v.size());
      EXPECT_EQ(vek_write_zero_bytes(s.get(), 10000), 0);
    }
    TestStream s(p, "rb");
    s.order(swap);
    std::vector<uint32_t> back(v.size() + 1);
    EXPECT_EQ(vek_read_u24_buf(s.get(), back.data(), v.size()), v.size());
    back.pop_back();
    EXPECT_EQ(back, v);
    // Of the 10000 zero bytes this leaves one. Reading it proves that neither the write nor the
    // skip was off by one.
    EXPECT_EQ(vek_skip_bytes(s.get(), 9999), 0);
    uint8_t last = 1;
    EXPECT_EQ(vek_read_u8(s.get(), &last), 0);
    EXPECT_EQ(last, 0);
    // 5000 values of 3 bytes, then 10000 zeros.
    EXPECT_EQ(s->byte_position, 15000u + 10000);
  }
}

TEST_F(StreamIo, ShortReadsGivePrematureEof)
{
  TestStream s(file({1, 2, 3}), "rb");
  uint32_t v = 0;
  // Four bytes are needed and three exist. The read fails, yet the three bytes count in the
  // position.
  EXPECT_EQ(vek_read_u32(s.get(), &v), -1);
  EXPECT_STREQ(s->error_text, "premature EOF");
  EXPECT_EQ(s->byte_position, 3u);

  vek_rewind_stream(s.get());
  EXPECT_EQ(s->byte_position, 0u);
  // Emptied by hand so that the next comparison cannot be satisfied by the text of the previous
  // failure.
  s->error_text[0] = 0;
  EXPECT_EQ(vek_skip_bytes(s.get(), 4), -1);
  EXPECT_STREQ(s->error_text, "premature EOF");
  EXPECT_TRUE(vek_stream_eof(s.get()));

  vek_rewind_stream(s.get());
  char buf[8];
  EXPECT_EQ(vek_read_bytes_exact(s.get(), buf, 2), 0);
  // One byte is left after the first two, so an exact read of two fails and uses it up. The reads
  // that follow find nothing.
  EXPECT_EQ(vek_read_bytes_exact(s.get(), buf, 2), -1);
  uint8_t b;
  EXPECT_EQ(vek_read_u8(s.get(), &b), -1);
  uint32_t u24;
  EXPECT_EQ(vek_read_u24(s.get(), &u24), -1);

  // Resets the recorded error and also the end-of-file flag of stdio.
  vek_clear_stream_error(s.get());
  EXPECT_EQ(s->error_code, 0);
  EXPECT_FALSE(vek_stream_eof(s.get()));
}

TEST_F(StreamIo, FailedWritesRecordTheErrorAndClearStdio)
{
  // A file open for reading only refuses every write.
  TestStream s(file({1}), "rb");
  EXPECT_EQ(vek_writebuf(s.get(), "abc", 3), 0u);
  EXPECT_STREQ(s->error_text, "error writing output file");
  EXPECT_NE(s->error_code, 0);
  // The failure is kept in error_code and error_text, while the error flag of stdio is already
  // cleared again.
  EXPECT_FALSE(vek_stream_error(s.get()));
  EXPECT_EQ(vek_write_u8(s.get(), 1), -1);
  EXPECT_EQ(vek_write_u16(s.get(), 1), -1);
  EXPECT_EQ(vek_write_f32(s.get(), 1), -1);
  EXPECT_EQ(vek_write_string(s.get(), "x"), -1);
  EXPECT_EQ(vek_write_zero_bytes(s.get(), 3), -1);
  // Nothing has to be written, so this succeeds even on a stream that refuses writes.
  EXPECT_EQ(vek_write_string(s.get(), ""), 0);
  EXPECT_EQ(s->byte_position, 0u);
}

TEST_F(StreamIo, ErrorTextIsCutTo255Characters)
{
  wyn_stream_t ft{};
  std::string const text(300, 'x');
  // Returns the length of the full text, 300 characters and the exclamation mark, in the manner of
  // snprintf, although only 255 are stored.
  EXPECT_EQ(vek_set_stream_error(&ft, 2000, "%s!", text.c_str()), 301);
  EXPECT_EQ(ft.error_code, 2000);
  EXPECT_EQ(std::strlen(ft.error_text), 255u);
  // No file: nothing crashes.
  EXPECT_EQ(vek_filelength(&ft), 0u);
  EXPECT_EQ(vek_readbuf(&ft, ft.error_text, 4), 0u);
  vek_clear_stream_error(&ft);
  EXPECT_EQ(ft.error_code, 0);
}

// n is the most characters to store, not counting the terminator.
struct TextLineCase {
  std::string input;
  size_t n;
  std::string line;
  int result;
  int next; // the next byte left in the stream, -1 for none
};

class TextLine : public StreamIo, public ::testing::WithParamInterface<TextLineCase> {};

TEST_P(TextLine, StoresAtMostNAndTerminates)
{
  TextLineCase const &c = GetParam();
  TestStream s(file(Bytes(c.input.begin(), c.input.end())), "rb");
  // One element more than n, for the terminator.
  std::vector<char> buf(c.n + 1, '#');
  EXPECT_EQ(vek_read_text_line(s.get(), buf.data(), c.n), c.result);
  EXPECT_EQ(std::string(buf.data()), c.line);
  // Asks stdio directly what comes next, which shows exactly how much was consumed. EOF is -1, as
  // in the table.
  EXPECT_EQ(std::fgetc(s->file), c.next);
}

// A full buffer leaves the rest of the line in the stream, while a newline or a NUL byte is
// consumed and not stored. A carriage return is kept. If the input ends before a line does, the
// text is stored but the result is -1. With n = 0 nothing is read and the call succeeds. The NUL
// case needs an explicit length, as a plain literal would stop there.
INSTANTIATE_TEST_SUITE_P(Cases, TextLine,
                         ::testing::Values(TextLineCase{"abcdef", 4, "abcd", 0, 'e'},
                                           TextLineCase{"ab\ncd", 10, "ab", 0, 'c'},
                                           TextLineCase{std::string("ab\0cd", 5), 10, "ab", 0, 'c'},
                                           TextLineCase{"ab\r\nc", 10, "ab\r", 0, 'c'},
                                           TextLineCase{"abc", 10, "abc", -1, -1},
                                           TextLineCase{"", 10, "", -1, -1},
                                           TextLineCase{"abc", 0, "", 0, 'a'}));

// A pipe can only move ahead, by reading and dropping bytes. A step past the end therefore uses up
// all that is left before it fails.
TEST_F(StreamIo, SeekOnAPipeReadsForwardOnly)
{
  {
    TestStream s(Bytes{1, 2, 3, 4});
    EXPECT_EQ(vek_seek_stream(s.get(), 10, SEEK_CUR), -1);
    EXPECT_STREQ(s->error_text, "offset past EOF");
    EXPECT_EQ(s->byte_position, 4u);
    EXPECT_EQ(vek_tell_stream(s.get()), 4u);
    EXPECT_EQ(vek_filelength(s.get()), 0u);
  }
  {
    TestStream s(Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(vek_seek_stream(s.get(), 3, SEEK_CUR), 0);
    EXPECT_EQ(s->error_code, 0);
    uint8_t b;
    EXPECT_EQ(vek_read_u8(s.get(), &b), 0);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(vek_tell_stream(s.get()), 4u);
    // Going back fails with the general -1, whereas absolute and end-relative seeks are refused
    // with a code of their own, even to offset 0.
    EXPECT_EQ(vek_seek_stream(s.get(), -1, SEEK_CUR), -1);
    EXPECT_EQ(vek_seek_stream(s.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(vek_seek_stream(s.get(), 0, SEEK_SET), WYN_ERROR_NOT_PERMITTED);
    EXPECT_STREQ(s->error_text, "file not seekable");
    EXPECT_EQ(vek_seek_stream(s.get(), 0, SEEK_END), WYN_ERROR_NOT_PERMITTED);
  }
}

TEST_F(StreamIo, SeekOnAFileUsesStdio)
{
  TestStream s(file({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "rb");
  EXPECT_EQ(vek_filelength(s.get()), 10u);
  EXPECT_EQ(vek_seek_stream(s.get(), 3, SEEK_SET), 0);
  EXPECT_EQ(vek_tell_stream(s.get()), 3u);
  EXPECT_EQ(vek_seek_stream(s.get(), 2, SEEK_CUR), 0);
  EXPECT_EQ(vek_tell_stream(s.get()), 5u);
  EXPECT_EQ(vek_seek_stream(s.get(), -1, SEEK_END), 0);
  EXPECT_EQ(vek_tell_stream(s.get()), 9u);
  // A target before the start of the file makes the stdio seek fail; its errno is both the result
  // and the recorded code.
  EXPECT_EQ(vek_seek_stream(s.get(), -20, SEEK_SET), EINVAL);
  EXPECT_EQ(s->error_code, EINVAL);
  EXPECT_STREQ(s->error_text, std::strerror(EINVAL));
}

// base is a byte position, offset a count of samples over all channels.
struct SampleSeekCase {
  unsigned channels, bits;
  uint64_t base, offset;
  int result;
  long position; // after the call; the start is 1
};

class SampleSeek : public StreamIo, public ::testing::WithParamInterface<SampleSeekCase> {};

// The offset is first rounded down to a whole frame, then converted to bytes and added to the
// base.
TEST_P(SampleSeek, AlignsToFramesAndWholeBytes)
{
  SampleSeekCase const &c = GetParam();
  TestStream s(file(Bytes(64, 0)), "rb");
  s->signal.channels = c.channels;
  s->encoding.sample_bits = c.bits;
  // Starts at 1 rather than 0, so a failed call that left the position alone can be told from one
  // that went back to the start.
  std::fseek(s->file, 1, SEEK_SET);
  EXPECT_EQ(vek_seek_sample_offset(s.get(), c.base, c.offset), c.result);
  EXPECT_EQ(std::ftell(s->file), c.position);
}

// Three channels of 12 bits: offset 7 becomes 6 samples, 72 bits or 9 bytes, so 10 + 9 = 19.
// Offset 4 becomes 3 samples, 36 bits, which is no whole number of bytes and fails. With 0
// channels there is no rounding. The last two cases would exceed 64 bits, one in the product and
// one in the sum with the base, and must fail instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Cases, SampleSeek,
                         ::testing::Values(SampleSeekCase{3, 12, 10, 7, 0, 19},
                                           SampleSeekCase{3, 12, 10, 4, -1, 1},
                                           SampleSeekCase{2, 16, 4, 5, 0, 12},
                                           SampleSeekCase{1, 24, 0, 3, 0, 9},
                                           SampleSeekCase{0, 8, 0, 5, 0, 5},
                                           SampleSeekCase{2, 16, 0, ~0ull, -1, 1},
                                           SampleSeekCase{1, 8, ~0ull - 1, 4, -1, 1}));

// ------------------------------------------------------------------ header merge

class HeaderMerge : public StreamIo {
protected:
  // A seekable input of `size` bytes positioned after a header of `header` bytes.
  std::unique_ptr<TestStream> input(size_t size, long header)
  {
    auto s = std::make_unique<TestStream>(file(Bytes(size, 0)), "rb");
    // The merge takes the current position as the start of the audio data.
    std::fseek((*s)->file, header, SEEK_SET);
    return s;
  }
};

// (1010 - 10) bytes of 16-bit samples are 500. The header's 12345 is not used, as the caller asked
// for it to be ignored.
TEST_F(HeaderMerge, IgnoredLengthComesFromTheFileSize)
{
  auto s = input(1010, 10);
  (*s)->signal.total_samples = WYN_LENGTH_IGNORE;
  EXPECT_EQ(vek_apply_header_params(s->get(), 2, 8000, WYN_ENCODING_SIGNED_PCM, 16, 12345,
                                    wyn_true),
            0);
  EXPECT_EQ((*s)->data_offset, 10u);
  EXPECT_EQ((*s)->signal.total_samples, 500u);
  EXPECT_EQ((*s)->signal.channels, 2u);
  EXPECT_EQ((*s)->signal.sample_rate, 8000);
  EXPECT_EQ((*s)->encoding.encoding, WYN_ENCODING_SIGNED_PCM);
  EXPECT_EQ((*s)->encoding.sample_bits, 16u);
}

// Rate, channels and encoding set by the caller win over the header with a warning each. The
// sample size is the exception: it also warns, but the header's 16 replaces the caller's 8.
TEST_F(HeaderMerge, CallerValuesStayExceptTheSampleSize)
{
  MessageCapture cap;
  auto s = input(100, 0);
  (*s)->signal.channels = 1;
  (*s)->signal.sample_rate = 44100;
  (*s)->encoding.encoding = WYN_ENCODING_UNSIGNED_PCM;
  (*s)->encoding.sample_bits = 8;
  EXPECT_EQ(vek_apply_header_params(s->get(), 2, 8000, WYN_ENCODING_SIGNED_PCM, 16, 0,
                                    wyn_false),
            0);
  EXPECT_EQ((*s)->signal.channels, 1u);
  EXPECT_EQ((*s)->signal.sample_rate, 44100);
  EXPECT_EQ((*s)->encoding.encoding, WYN_ENCODING_UNSIGNED_PCM);
  EXPECT_EQ((*s)->encoding.sample_bits, 16u);
  EXPECT_EQ((*s)->signal.total_samples, 0u);
  std::string const p = s->path;
  for (char const *what : {"number of channels", "sample rate", "encoding type", "encoding size"})
    EXPECT_TRUE(cap.contains("`" + p + "': overriding " + what)) << what;
  // Stops the test here if there are too few messages, since the next lines index the first one.
  ASSERT_EQ(cap.messages().size(), 4u);
  EXPECT_EQ(cap.messages()[0].level, 2u);
  EXPECT_EQ(cap.messages()[0].source, "..\\src\\formats_i.c");
}

// 108 - 8 = 100 bytes at 8 bits are 100 samples. The header's 7 is kept all the same and the
// mismatch is only reported.
TEST_F(HeaderMerge, LyingHeaderLengthWarnsAndStays)
{
  MessageCapture cap;
  auto s = input(108, 8);
  EXPECT_EQ(vek_apply_header_params(s->get(), 1, 8000, WYN_ENCODING_SIGNED_PCM, 8, 7, wyn_true),
            0);
  EXPECT_EQ((*s)->signal.total_samples, 7u);
  EXPECT_TRUE(cap.contains("file header gives the total number of samples as 7 but file length "
                           "indicates the number is in fact 100"));
}

TEST_F(HeaderMerge, DataOffsetPastTheEndGivesNoSamples)
{
  // A chunk size that claims more than the file holds.
  auto s = input(40, 0);
  // stdio allows a position past the end of a file. 40 - 1000 would wrap to a huge number if
  // subtracted unsigned, so the count has to come out as 0.
  std::fseek((*s)->file, 1000, SEEK_SET);
  EXPECT_EQ(vek_apply_header_params(s->get(), 1, 8000, WYN_ENCODING_SIGNED_PCM, 16, 0, wyn_true),
            0);
  EXPECT_EQ((*s)->data_offset, 1000u);
  EXPECT_EQ((*s)->signal.total_samples, 0u);
}

TEST_F(HeaderMerge, UnseekableStreamKeepsItsDataOffset)
{
  TestStream s(Bytes(20, 0));
  // Set beforehand as a handler would; the merge must not replace it on a stream that cannot seek.
  s->data_offset = 4;
  EXPECT_EQ(vek_apply_header_params(s.get(), 1, 8000, WYN_ENCODING_SIGNED_PCM, 16, 0, wyn_true), 0);
  EXPECT_EQ(s->data_offset, 4u);
  EXPECT_EQ(s->signal.total_samples, 0u); // a pipe has no file length
}

TEST_F(HeaderMerge, InvalidEncodingAndSizeFail)
{
  auto s = input(10, 0);
  // Mu-law samples have 8 bits, so a size of 16 makes the pair invalid.
  EXPECT_EQ(vek_apply_header_params(s->get(), 1, 8000, WYN_ENCODING_ULAW, 16, 0, wyn_true),
            -1);
  EXPECT_EQ((*s)->error_code, EINVAL);
  EXPECT_STREQ((*s)->error_text, "invalid format for this file type");
}

// The count is bytes * 8 / bits, rounded down: 1001 bytes of 16 bits give 500. A size of 0 bits
// gives 0 instead of a division by zero. For the large inputs bytes * 8 does not fit in 64 bits
// although the result does, so the product cannot be formed directly: 2^62 bytes of 16 bits are
// 2^61 samples.
TEST(StreamIoArithmetic, BytesToSamplesNeverWraps)
{
  EXPECT_EQ(vek_bytes_to_samples(1001, 16), 500u);
  EXPECT_EQ(vek_bytes_to_samples(3, 12), 2u);
  EXPECT_EQ(vek_bytes_to_samples(100, 0), 0u);
  EXPECT_EQ(vek_bytes_to_samples(~0ull, 8), ~0ull);
  EXPECT_EQ(vek_bytes_to_samples(~0ull, 32), ~0ull / 4);
  EXPECT_EQ(vek_bytes_to_samples(1ull << 62, 16), 1ull << 61);
}
