// The headerless raw types, the native format, null, CD-DA and the text-data
// format, through the library's open, read, write and close.
#include "handler_stream.h"

#include "core/getters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using wyntest::MessageCapture;
using wyntest::TempDir;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr wyn_encoding_t SIGNED = WYN_ENCODING_SIGNED_PCM;
constexpr wyn_encoding_t UNSIGNED = WYN_ENCODING_UNSIGNED_PCM;
constexpr wyn_encoding_t FLOAT = WYN_ENCODING_FLOAT_PCM;
constexpr wyn_encoding_t ULAW = WYN_ENCODING_ULAW;
constexpr wyn_encoding_t ALAW = WYN_ENCODING_ALAW;

// Opens a writer with no explicit encoding, so the layout comes from the handler. A null type
// leaves the choice of handler to the path's extension: "x.s2" has to give 16-bit signed samples.
// The out-of-band block starts zeroed, so only the comments are ever set.
wyn_stream_t *open_write(std::string const &path, wyn_signal_info_t const &s, char const *type,
                         wyn_comments_t comments = nullptr)
{
  wyn_out_of_band_t oob{};
  oob.comments = comments;
  return wyn_open_write(path.c_str(), &s, nullptr, type, &oob, nullptr);
}

} // namespace

// ------------------------------------------------------------------ raw types

struct RawType {
  // Serves as the file extension when writing and as the explicit type when reading through a
  // pipe.
  char const *name;
  wyn_format_getter_fn getter;
  // Must be in the same order as the handler's own name list, because the two are compared index
  // by index. The last entry is also used for the lookup by name.
  std::vector<char const *> aliases;
  wyn_encoding_t encoding;
  unsigned bits;
  uint32_t flags;
};

// Lets GoogleTest print a failing parameter by its name; without it the struct would be dumped as
// bytes.
std::ostream &operator<<(std::ostream &os, RawType const &t) { return os << t.name; }

class RawTypes : public ::testing::TestWithParam<RawType> {
protected:
  TempDir dir;
};

TEST_P(RawTypes, RecordListsOneLayoutAndHasNoSeek)
{
  RawType const &t = GetParam();
  wyn_format_handler_t const *h = t.getter();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->version_code, WYN_VERSION_CODE);
  EXPECT_STREQ(h->description, "Raw audio");
  // The name list ends at a null pointer. The assert inside the loop stops a longer list from
  // indexing past the aliases, and the check after the loop catches a shorter one.
  size_t i = 0;
  for (; h->names[i]; ++i) {
    ASSERT_LT(i, t.aliases.size());
    EXPECT_STREQ(h->names[i], t.aliases[i]);
  }
  EXPECT_EQ(i, t.aliases.size());
  EXPECT_EQ(h->flags, t.flags);
  EXPECT_EQ(h->seek, nullptr);
  EXPECT_EQ(h->write_rates, nullptr);
  EXPECT_EQ(h->private_size, 0u);
  ASSERT_NE(h->write_encodings, nullptr);
  // The list is an encoding, its sizes, a 0 that ends the sizes, and a 0 that ends the encodings.
  // For s2 that reads signed, 16, 0, 0, which means exactly one layout.
  EXPECT_EQ(h->write_encodings[0], uint32_t(t.encoding));
  EXPECT_EQ(h->write_encodings[1], t.bits);
  EXPECT_EQ(h->write_encodings[2], 0u);
  EXPECT_EQ(h->write_encodings[3], 0u);
  // Compares pointers, not contents, so the getter and the lookup must hand out the same record.
  EXPECT_EQ(wyn_find_format(t.aliases.back(), wyn_false), h);
}

// Samples exact in the layout come back unchanged, through a file and
// through a pipe.
TEST_P(RawTypes, RoundTripThroughFileAndPipe)
{
  RawType const &t = GetParam();
  std::vector<wyn_sample_t> in;
  // Gives 256 samples that use only the top byte, from -128 << 24 to 127 << 24. They fit the 8-bit
  // linear layouts and are exact in every wider one, floats included. The cast to unsigned comes
  // first so that no negative number is shifted.
  for (int i = -128; i < 128; ++i) in.push_back(wyn_sample_t(uint32_t(i) << 24));
  std::string const p = dir.path(std::string("x.") + t.name);
  wyn_stream_t *out = open_write(p, wyntest::signal_of(8000, 2, 32, 0), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->encoding.encoding, t.encoding);
  EXPECT_EQ(out->encoding.sample_bits, t.bits);
  EXPECT_EQ(wyn_write(out, in.data(), in.size()), in.size());
  EXPECT_EQ(wyn_close(out), 0);
  // There is no header, so the size is the samples alone: 256 samples take 512 bytes at 16 bits
  // and 2048 at 64 bits.
  EXPECT_EQ(wyntest::read_file(p).size(), in.size() * t.bits / 8);

  // A headerless file says nothing about rate or channels, so the reader has to be given both.
  wyn_signal_info_t sig = wyntest::signal_of(8000, 2, 32, 0);
  wyn_stream_t *ft = wyn_open_read(p.c_str(), &sig, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.total_samples, in.size());
  std::vector<wyn_sample_t> back = wyntest::read_rest(ft, 1000);
  EXPECT_EQ(wyn_close(ft), 0);
  if (t.encoding == ULAW || t.encoding == ALAW) {
    // The laws are lossy: a second pass must reproduce the first.
    ASSERT_EQ(back.size(), in.size());
    wyn_stream_t *again = open_write(p, wyntest::signal_of(8000, 2, 32, 0), nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(wyn_write(again, back.data(), back.size()), back.size());
    EXPECT_EQ(wyn_close(again), 0);
    in = back;
    // From here the expected samples are the ones already decoded once. Encoding and decoding them
    // again must change nothing, and the pipe check below relies on the same values.
    ft = wyn_open_read(p.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    back = wyntest::read_rest(ft, 1000);
    wyn_close(ft);
  }
  EXPECT_EQ(back, in);

  std::string const pipe = "|cat " + p;
  // Reads the bytes the file pass left behind, this time from a source that is not a plain file.
  // The type is named explicitly here instead of being taken from an extension.
  ft = wyn_open_read(pipe.c_str(), &sig, nullptr, t.name);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(wyntest::read_rest(ft, 1000), in);
  EXPECT_EQ(wyn_close(ft), 0);
}

// One row per handler. The la and lu rows match al and ul in encoding and size and differ in the
// bit-reversal flag. A new alias in a handler needs the same entry, at the same position, in its
// row.
INSTANTIATE_TEST_SUITE_P(
    Every, RawTypes,
    ::testing::Values(RawType{"al", vek_al_format_fn, {"al"}, ALAW, 8, 0},
                      RawType{"f4", vek_f4_format_fn, {"f4", "f32"}, FLOAT, 32, 0},
                      RawType{"f8", vek_f8_format_fn, {"f8", "f64"}, FLOAT, 64, 0},
                      RawType{"la", vek_la_format_fn, {"la"}, ALAW, 8, WYN_FORMAT_BIT_REVERSED},
                      RawType{"lu", vek_lu_format_fn, {"lu"}, ULAW, 8, WYN_FORMAT_BIT_REVERSED},
                      RawType{"s1", vek_s1_format_fn, {"s1", "s8", "sb"}, SIGNED, 8, 0},
                      RawType{"s2", vek_s2_format_fn, {"s2", "s16", "sw"}, SIGNED, 16, 0},
                      RawType{"s3", vek_s3_format_fn, {"s3", "s24"}, SIGNED, 24, 0},
                      RawType{"s4", vek_s4_format_fn, {"s4", "s32", "sl"}, SIGNED, 32, 0},
                      RawType{"u1", vek_u1_format_fn, {"u1", "u8", "ub", "sou", "fssd"}, UNSIGNED, 8, 0},
                      RawType{"u2", vek_u2_format_fn, {"u2", "u16", "uw"}, UNSIGNED, 16, 0},
                      RawType{"u3", vek_u3_format_fn, {"u3", "u24"}, UNSIGNED, 24, 0},
                      RawType{"u4", vek_u4_format_fn, {"u4", "u32"}, UNSIGNED, 32, 0},
                      RawType{"ul", vek_ul_format_fn, {"ul"}, ULAW, 8, 0}));

class RawFormats : public ::testing::Test {
protected:
  TempDir dir;
};

TEST_F(RawFormats, HeaderlessInputGetsDefaultsWithWarnings)
{
  std::string const p = dir.path("a.s16");
  // An odd size: 1001 bytes hold 500 whole 16-bit samples, and the byte left over must not be
  // counted.
  wyntest::write_file(p, Bytes(1001, 0));
  // Has to exist before the open, since the warnings checked below are raised during it.
  MessageCapture cap;
  wyn_stream_t *ft = wyn_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.channels, 1u);
  EXPECT_EQ(ft->encoding.encoding, SIGNED);
  EXPECT_EQ(ft->encoding.sample_bits, 16u);
  EXPECT_EQ(ft->signal.total_samples, 500u);
  EXPECT_TRUE(cap.contains("sample rate not specified; trying 8kHz"));
  EXPECT_TRUE(cap.contains("# channels not specified; trying mono"));
  // No seek operation: refused.
  EXPECT_NE(wyn_seek(ft, 2, 0), 0);
  wyn_close(ft);
}

TEST_F(RawFormats, RawTypeNeedsRateEncodingAndSizeFromTheCaller)
{
  std::string const p = dir.path("a.raw");
  wyntest::write_file(p, Bytes(100, 0));
  {
    // Each failed open gets its own capture and scope, so a message from one case cannot satisfy
    // the check of the other.
    MessageCapture cap;
    EXPECT_EQ(wyn_open_read(p.c_str(), nullptr, nullptr, "raw"), nullptr);
    EXPECT_TRUE(cap.contains("sampling rate was not specified"));
  }
  {
    MessageCapture cap;
    wyn_signal_info_t sig = wyntest::signal_of(8000, 0, 32, 0);
    // With channels and precision both 0 the signal carries just the rate. The open therefore gets
    // past the rate check and fails on the missing encoding.
    sig.precision_bits = 0;
    EXPECT_EQ(wyn_open_read(p.c_str(), &sig, nullptr, "raw"), nullptr);
    EXPECT_TRUE(cap.contains("data encoding or sample size was not specified"));
  }
  wyn_signal_info_t sig = wyntest::signal_of(8000, 2, 32, 0);
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  enc.encoding = UNSIGNED;
  enc.sample_bits = 8;
  Bytes bytes(100);
  // Each byte equals its own offset, so the value of a sample shows where in the file it was read.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  wyntest::write_file(p, bytes);
  wyn_stream_t *ft = wyn_open_read(p.c_str(), &sig, &enc, "raw");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.total_samples, 100u);
  // Seeking goes to the frame-aligned byte offset.
  EXPECT_EQ(wyn_seek(ft, 7, 0), 0);
  wyn_sample_t v;
  ASSERT_EQ(wyn_read(ft, &v, 1), 1u);
  // Sample 7 lies in the middle of a stereo frame, so the seek lands on sample 6. Its byte is 6;
  // unsigned data is centred on 0x80, so flipping the top bit gives 0x86, and the sample is
  // 0x86000000.
  EXPECT_EQ(v, wyn_sample_t(uint32_t(6 ^ 0x80) << 24));
  wyn_close(ft);
}

TEST_F(RawFormats, LuHoldsTheBitReversedBytesOfUl)
{
  std::vector<wyn_sample_t> in;
  // Runs from -1000000000 to 990000000, inside the 32-bit range, so both signs and many levels of
  // the two laws are covered.
  for (int i = -100; i < 100; ++i) in.push_back(i * 10000000);
  for (char const *t : {"ul", "lu", "al", "la"}) {
    wyn_stream_t *out =
        open_write(dir.path(std::string("x.") + t), wyntest::signal_of(8000, 1, 32, 0), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(wyn_write(out, in.data(), in.size()), in.size());
    EXPECT_EQ(wyn_close(out), 0);
  }
  // Both files of a pair were written from the same samples, so their bytes can differ only in bit
  // order.
  for (auto [plain, reversed] : {std::pair{"ul", "lu"}, std::pair{"al", "la"}}) {
    Bytes a = wyntest::read_file(dir.path(std::string("x.") + plain));
    Bytes b = wyntest::read_file(dir.path(std::string("x.") + reversed));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      // Mirrors the byte: bit k moves to bit 7 - k. For example, 0x12 becomes 0x48.
      unsigned r = 0;
      for (int k = 0; k < 8; ++k)
        if (a[i] & (1 << k)) r |= 0x80u >> k;
      ASSERT_EQ(b[i], r) << i;
    }
  }
}

TEST_F(RawFormats, SlnIsNegotiatedTo8kMonoSigned16LittleEndian)
{
  wyn_format_handler_t const *h = vek_sln_format_fn();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->description, "Asterisk PBX headerless format");
  EXPECT_EQ(h->start_write, nullptr);
  // Unlike the raw types above, this handler does supply a seek.
  EXPECT_NE(h->seek, nullptr);
  MessageCapture cap;
  std::string const p = dir.path("t.sln");
  wyn_signal_info_t s = wyntest::signal_of(44100, 2, 32, 0);
  wyn_encoding_info_t enc{};
  wyn_init_encodinginfo(&enc);
  // Asks for a rate, channel count and encoding that all differ from what the format holds. The
  // open must still succeed and report the values it settled on, instead of refusing.
  enc.encoding = FLOAT;
  enc.sample_bits = 32;
  wyn_stream_t *out = wyn_open_write(p.c_str(), &s, &enc, nullptr, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->signal.sample_rate, 8000);
  EXPECT_EQ(out->signal.channels, 1u);
  EXPECT_EQ(out->encoding.encoding, SIGNED);
  EXPECT_EQ(out->encoding.sample_bits, 16u);
  wyn_sample_t const v[2] = {0x12345678, -0x10000};
  EXPECT_EQ(wyn_write(out, v, 2), 2u);
  EXPECT_EQ(wyn_close(out), 0);
  // 0x12345678 rounds to 0x1234, as the dropped half 0x5678 is below 0x8000, and is stored low
  // byte first. -0x10000 is -1 in 16 bits, hence ff ff.
  EXPECT_EQ(wyntest::read_file(p), (Bytes{0x34, 0x12, 0xff, 0xff}));

  wyn_stream_t *ft = wyn_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.channels, 1u);
  // The length is reported as 0 although the file holds two samples, and the seek below has to
  // work all the same. Sample 1 is the ff ff pair, which reads back as -0x10000.
  EXPECT_EQ(ft->signal.total_samples, 0u);
  EXPECT_EQ(wyn_seek(ft, 1, 0), 0);
  wyn_sample_t got;
  ASSERT_EQ(wyn_read(ft, &got, 1), 1u);
  EXPECT_EQ(got, -0x10000);
  wyn_close(ft);
}

// Raw bytes written by an independent program read back sample-exact, and
// the reverse.
TEST_F(RawFormats, InteropWithPythonStruct)
{
  // The shift is the distance from a 32-bit sample down to the integer Python packed. A value of
  // -1 marks the floating-point case, which takes its own path below.
  struct Case {
    char const *type, *code;
    int shift;
  } const cases[] = {{"s2", "<h", 16}, {"u2", "<H", 16}, {"s4", "<i", 0}, {"s1", "b", 24},
                     {"u1", "B", 24}, {"f8", "<d", -1}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.type);
    std::string const p = dir.path(std::string("py.") + c.type);
    // The unsigned codes get 0 to 255 in scrambled order; 37 is odd, so no value repeats. The
    // default signed list runs from -4000 to -337.
    std::string values = c.shift < 0 ? "[i / 8.0 for i in range(-8, 8)]"
                         : c.code[1] == 'H' || c.code[0] == 'B'
                             ? "[(i * 37) % 256 for i in range(256)]"
                             : "[i * 37 - 4000 for i in range(100)]";
    // A signed byte cannot hold the default list, so this case takes its full range instead. The
    // s4 case swaps in the two extremes of 32 bits.
    if (std::string(c.type) == "s1") values = "list(range(-128, 128))";
    if (std::string(c.type) == "s4") values = "[-2**31, 2**31 - 1, 0, 1, -1, 123456789]";
    // The script packs the values into the file named by its argument and prints them on one line
    // separated by spaces. The samples are later turned into the same form, with a newline added
    // to match the one from print.
    std::string const script = "import struct,sys\nv=" + values + "\nopen(sys.argv[1],'wb').write(b''.join(struct.pack('" +
                               c.code + "', x) for x in v))\nprint(' '.join(repr(x) for x in v))";
    wyntest::write_file(dir.path("w.py"), Bytes(script.begin(), script.end()));
    std::string expect;
    ASSERT_EQ(wyntest::run(std::string(WYN_TEST_PYTHON) + " " + dir.path("w.py") + " " + p, &expect), 0);
    wyn_signal_info_t sig = wyntest::signal_of(8000, 1, 32, 0);
    wyn_stream_t *ft = wyn_open_read(p.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<wyn_sample_t> got = wyntest::read_rest(ft, 1000);
    wyn_close(ft);
    std::string text;
    for (wyn_sample_t s : got) {
      if (!text.empty()) text += ' ';
      // Undoes the scaling. For unsigned data the sign bit is flipped back first: u1 byte 5 reads
      // as 0x85000000, becomes 0x05000000 and shifts down to 5. For signed data the division is
      // exact, because the bits below the shift are zero.
      if (c.shift < 0)
        text += std::to_string(double(s) / 2147483648.0);
      else if (c.code[1] == 'H' || c.code[0] == 'B')
        text += std::to_string((uint32_t(s) ^ 0x80000000u) >> c.shift);
      else
        text += std::to_string(s / (1 << c.shift));
    }
    if (c.shift < 0) {
      // Compare as numbers: the file holds eighths, the samples must too.
      std::vector<double> v;
      for (wyn_sample_t s : got) v.push_back(double(s) / 2147483648.0);
      ASSERT_EQ(v.size(), 16u);
      // The values run from -1.0 to 0.875. Each is a multiple of 1/8, so it is exact in a 32-bit
      // sample and equality is a fair test.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(v[size_t(i)], (i - 8) / 8.0);
    } else {
      EXPECT_EQ(text + "\n", expect);
    }
    // The reverse: our bytes decode in Python to the same values.
    std::string const back = dir.path(std::string("back.") + c.type);
    wyn_stream_t *out = open_write(back, wyntest::signal_of(8000, 1, 32, 0), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(wyn_write(out, got.data(), got.size()), got.size());
    EXPECT_EQ(wyn_close(out), 0);
    // Byte equality holds only if decoding and encoding lose nothing, since the samples written
    // are the ones just read from Python's file.
    EXPECT_EQ(wyntest::read_file(back), wyntest::read_file(p));
  }
}

// ------------------------------------------------------------------ native

class Native : public ::testing::Test {
protected:
  TempDir dir;
  // Depends on the directory, so it must stay declared after it: members are initialised in order
  // of declaration.
  std::string path = dir.path("a.wyn");

public:
  // Builds the bytes of a header in host byte order: magic, size, sample count, rate, channels,
  // comment length, comment, padding. The size is passed in, not computed, so that tests can make
  // it disagree with the rest. A valid one counts everything after itself and the magic up to the
  // data, less 4: 28 stands for the bytes after the magic when there is no comment. It is public
  // and static because the parameter table below calls it outside any fixture.
  static Bytes header(char const *magic, uint32_t h, uint64_t total, double rate, uint32_t ch,
                      std::string const &comment, size_t pad)
  {
    Bytes b(magic, magic + 4);
    auto put = [&](void const *p, size_t n) {
      auto const *c = static_cast<unsigned char const *>(p);
      b.insert(b.end(), c, c + n);
    };
    uint32_t const n = uint32_t(comment.size());
    put(&h, 4), put(&total, 8), put(&rate, 8), put(&ch, 4), put(&n, 4);
    b.insert(b.end(), comment.begin(), comment.end());
    b.insert(b.end(), pad, 0);
    return b;
  }
};

TEST_F(Native, WrittenHeaderLayoutAndRoundTrip)
{
  std::vector<wyn_sample_t> in = {INT32_MIN, -1, 0, 1, INT32_MAX, 12345678};
  wyn_stream_t *out = open_write(path, wyntest::signal_of(44100, 2, 32, 0), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(wyn_write(out, in.data(), in.size()), in.size());
  EXPECT_EQ(wyn_close(out), 0);
  Bytes b = wyntest::read_file(path);
  // The fixed header takes 4 + 4 + 8 + 8 + 4 + 4 = 32 bytes, and each of the six samples takes 4
  // more, 56 in all.
  ASSERT_EQ(b.size(), 32 + 4 * in.size());
  Bytes const expect = header(".Wyn", 28, in.size(), 44100, 2, "", 0);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), expect);

  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->handler.names[0], "wyn");
  EXPECT_EQ(ft->signal.sample_rate, 44100);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->signal.total_samples, in.size());
  EXPECT_EQ(ft->data_offset, 32u);
  // The seek leaves the count of samples done alone: seek first, then read.
  EXPECT_EQ(wyn_seek(ft, 4, 0), 0);
  wyn_sample_t v;
  ASSERT_EQ(wyn_read(ft, &v, 1), 1u);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(wyn_seek(ft, 0, 0), 0);
  std::vector<wyn_sample_t> back(in.size());
  // Although the position is back at sample 0, the one sample read earlier still counts against
  // the total of 6, so a request for 6 gives 5.
  EXPECT_EQ(wyn_read(ft, back.data(), back.size()), in.size() - 1);
  back.pop_back();
  EXPECT_EQ(back, std::vector<wyn_sample_t>(in.begin(), in.end() - 1));
  wyn_close(ft);
}

TEST_F(Native, CommentsArePaddedAndReadBack)
{
  wyn_comments_t c = nullptr;
  wyn_append_comment(&c, "artist=someone");
  wyn_append_comment(&c, "title=x");
  wyn_stream_t *out = open_write(path, wyntest::signal_of(8000, 1, 32, 0), nullptr, c);
  // The caller's list is freed while the stream is still open, yet the finished file must hold
  // both comments.
  wyn_delete_comments(&c);
  ASSERT_NE(out, nullptr);
  wyn_sample_t const s[1] = {7};
  EXPECT_EQ(wyn_write(out, s, 1), 1u);
  EXPECT_EQ(wyn_close(out), 0);
  Bytes b = wyntest::read_file(path);
  // 22 bytes of text padded to 24: H = 52, the data at 56.
  ASSERT_EQ(b.size(), 60u);
  // The stored comment length is the unpadded 22 (14 + 1 + 7, with a newline between the entries),
  // while the size field includes the padding: 28 + 24 = 52.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 56),
            header(".Wyn", 52, 1, 8000, 1, "artist=someone\ntitle=x", 2));
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  ASSERT_EQ(wyn_num_comments(ft->out_of_band.comments), 2u);
  EXPECT_STREQ(ft->out_of_band.comments[1], "title=x");
  EXPECT_EQ(wyntest::read_rest(ft, 1000), std::vector<wyn_sample_t>{7});
  wyn_close(ft);
}

TEST_F(Native, OppositeEndianFileReadsSwapped)
{
  // Big-endian fields behind the reversed magic.
  Bytes b = {'n', 'y', 'W', '.', 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 2};
  double const rate = 8000;
  uint64_t r;
  std::memcpy(&r, &rate, 8);
  // Pushes the rate from its top byte down. Shifting the integer copy gives big-endian order
  // whatever the host's own order is.
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(r >> (8 * i)));
  // Channel count 1, comment length 0, then the two samples 0x12345678 and 0xfffffffe, the second
  // being -2.
  for (uint8_t x : {0, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xfe})
    b.push_back(x);
  wyntest::write_file(path, b);
  MessageCapture cap;
  // Set before the open, because the message looked for below is raised while the header is read.
  wyn_get_globals()->max_log_level = 3;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(cap.contains("file is opposite endian"));
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.total_samples, 2u);
  EXPECT_EQ(wyntest::read_rest(ft, 1000), (std::vector<wyn_sample_t>{0x12345678, -2}));
  wyn_close(ft);
}

struct BadHeader {
  char const *what;
  Bytes bytes;
  // Matched as part of a captured message.
  char const *error;
};

std::ostream &operator<<(std::ostream &os, BadHeader const &c) { return os << c.what; }

// Joins the fixture's path with a parameter, so each bad header is written to a file and opened
// like a real one.
class NativeBad : public Native, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(NativeBad, FailsWithItsMessage)
{
  wyntest::write_file(path, GetParam().bytes);
  MessageCapture cap;
  // The type is given explicitly, so even a file with the wrong magic reaches this handler and
  // gets its message.
  EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, "wyn"), nullptr);
  EXPECT_TRUE(cap.contains(GetParam().error)) << cap.messages().back().text;
}

// Each row breaks one rule. A size of 30 leaves two odd bytes after the fixed 28. A size of 36
// leaves room for 8 comment bytes while 10 are claimed, and the file is padded so that it does not
// simply run out.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeBad,
    ::testing::Values(
        BadHeader{"magic", Native::header(".WYN", 28, 0, 8000, 1, "", 0),
                  "can't find wyn file format identifier"},
        BadHeader{"size30", Native::header(".Wyn", 30, 0, 8000, 1, "", 0),
                  "invalid wyn file format header"},
        BadHeader{"comment beyond size", Native::header(".Wyn", 36, 0, 8000, 1, "0123456789", 6),
                  "invalid wyn file format header"},
        BadHeader{"comment beyond file",
                  [] {
                    // The size field has room for the claimed comment, 0x7ffffff0 bytes against
                    // 0x7ffffff8, so comparing the two finds nothing wrong. The file ends right
                    // after the header, and the open must fail on that with the header message.
                    // The comment length sits at offset 28, after 4 + 4 + 8 + 8 + 4 bytes.
                    Bytes b = Native::header(".Wyn", 28 + 0x7ffffff8u, 0, 8000, 1, "", 0);
                    b[28] = 0xf0, b[29] = 0xff, b[30] = 0xff, b[31] = 0x7f;
                    return b;
                  }(),
                  "invalid wyn file format header"},
        BadHeader{"channels", Native::header(".Wyn", 28, 0, 8000, 70000, "", 0),
                  "invalid wyn file format header"},
        BadHeader{"rate nan", Native::header(".Wyn", 28, 0, std::nan(""), 1, "", 0),
                  "invalid wyn file format header"},
        BadHeader{"rate zero", Native::header(".Wyn", 28, 0, 0, 1, "", 0),
                  "invalid wyn file format header"},
        BadHeader{"rate huge", Native::header(".Wyn", 28, 0, 1e300, 1, "", 0),
                  "invalid wyn file format header"},
        BadHeader{"short", Bytes{'.', 'W', 'y', 'n', 28, 0}, "premature EOF"}));

TEST_F(Native, HeaderRewrittenAfterNoSamplesStatesZero)
{
  // Declares 1000 samples and writes none, so closing has to replace the declared count with the
  // real one.
  wyn_stream_t *out = open_write(path, wyntest::signal_of(8000, 1, 32, 1000), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(wyn_close(out), 0);
  Bytes b = wyntest::read_file(path);
  ASSERT_EQ(b.size(), 32u);
  uint64_t count;
  // The sample count follows the 4-byte magic and the 4-byte size, at offset 8.
  std::memcpy(&count, &b[8], 8);
  EXPECT_EQ(count, 0u);
}

// The write goes to an ordinary file with the right length declared. The pipe is on the reading
// side, where the count has to come from the header.
TEST_F(Native, PipeOutputKeepsTheDeclaredLength)
{
  std::string const p = dir.path("p.wyn");
  wyn_stream_t *out = open_write(path, wyntest::signal_of(8000, 1, 32, 3), nullptr);
  ASSERT_NE(out, nullptr);
  wyn_sample_t const s[3] = {1, 2, 3};
  EXPECT_EQ(wyn_write(out, s, 3), 3u);
  EXPECT_EQ(wyn_close(out), 0);
  std::string const cmd = "|cat " + path;
  wyn_stream_t *ft = wyn_open_read(cmd.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.total_samples, 3u);
  EXPECT_EQ(wyntest::read_rest(ft, 1000), (std::vector<wyn_sample_t>{1, 2, 3}));
  wyn_close(ft);
}

// ------------------------------------------------------------------ null and CD-DA

TEST(Null, ReadsSilenceAt48kAndSwallowsWrites)
{
  MessageCapture cap;
  wyn_get_globals()->max_log_level = 3;
  wyn_stream_t *ft = wyn_open_read("", nullptr, nullptr, "null");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 48000);
  EXPECT_TRUE(cap.contains("sample rate not specified; using 48000"));
  // Filled with 5 beforehand, so the zeros found afterwards show that the read really stored
  // silence.
  std::vector<wyn_sample_t> buf(1000, 5);
  EXPECT_EQ(wyn_read(ft, buf.data(), buf.size()), 1000u);
  EXPECT_EQ(buf, std::vector<wyn_sample_t>(1000, 0));
  EXPECT_EQ(wyn_close(ft), 0);

  wyn_stream_t *out = open_write("x", wyntest::signal_of(8000, 3, 32, 0), "null");
  ASSERT_NE(out, nullptr);
  // 999 samples are 333 whole frames of three channels.
  EXPECT_EQ(wyn_write(out, buf.data(), 999), 999u);
  EXPECT_EQ(wyn_close(out), 0);
}

TEST(Cdda, PadsToWholeSectorsAndReadsBigEndian)
{
  TempDir dir;
  std::string const p = dir.path("t.cdda");
  std::vector<wyn_sample_t> in(2000, 0x01020000);
  wyn_stream_t *out = open_write(p, wyntest::signal_of(44100, 2, 32, 0), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(wyn_write(out, in.data(), in.size()), in.size());
  EXPECT_EQ(wyn_close(out), 0);
  Bytes b = wyntest::read_file(p);
  // A sector is 2352 bytes, or 1176 samples of 16 bits. The 2000 samples need two sectors: 2352
  // samples, 4704 bytes. The sound ends at byte 4000, where the zero padding starts.
  ASSERT_EQ(b.size(), 1176u * 4);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x02);
  EXPECT_EQ(b[4000], 0);
  wyn_stream_t *ft = wyn_open_read(p.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->signal.sample_rate, 44100);
  EXPECT_EQ(ft->signal.total_samples, 2352u);
  std::vector<wyn_sample_t> back = wyntest::read_rest(ft, 1000);
  ASSERT_EQ(back.size(), 2352u);
  EXPECT_EQ(back[1999], 0x01020000);
  EXPECT_EQ(back[2000], 0);
  wyn_close(ft);
}

// ------------------------------------------------------------------ text data

class Dat : public ::testing::Test {
protected:
  TempDir dir;
  std::string path = dir.path("a.dat");
  // Writes the text byte for byte, so a test controls line ends and a missing final newline
  // exactly.
  void text(std::string const &t) { wyntest::write_file(path, Bytes(t.begin(), t.end())); }
};

TEST_F(Dat, ReadsFramesCommentsAndTheLastLineWithoutEnd)
{
  // Mixes line ends and adds an indented remark and a blank line, neither of which may count as a
  // frame. The first number on a data line is the time and gives no sample, so three lines of two
  // channels make six samples.
  text("; Sample Rate 8000\r\n; Channels 2\r\n  ; a remark\n 0 0.25 -0.25\r\n\n"
       "0.5 nan 2\r\n 1 -1 0.5");
  MessageCapture cap;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.sample_rate, 8000);
  EXPECT_EQ(ft->signal.channels, 2u);
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_FLOAT_TEXT);
  std::vector<wyn_sample_t> buf(7);
  EXPECT_EQ(wyn_read(ft, buf.data(), 7), 6u);
  // 0.25 of full scale is 0.25 * 2^31 = 536870912. The nan becomes 0, the 2 is held at the
  // maximum, and -1 fits exactly as the minimum. Only the 2 counts as clipped.
  EXPECT_EQ(buf[0], 536870912);
  EXPECT_EQ(buf[1], -536870912);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], INT32_MAX);
  EXPECT_EQ(buf[4], INT32_MIN);
  EXPECT_EQ(buf[5], 1 << 30);
  EXPECT_EQ(ft->clip_count, 1u);
  EXPECT_EQ(wyn_read(ft, buf.data(), 2), 0u);
  wyn_close(ft);
}

TEST_F(Dat, MissingValueFailsAfterTheGoodFrames)
{
  text("; Sample Rate 8000\n; Channels 2\n0 0.5 0.5\n1 0.5\n2 0.5 0.5\n");
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> buf(6);
  // The second data line has one value for two channels. The read returns the frame before it and
  // sets the error, and the lone 0.5 is not handed out.
  EXPECT_EQ(wyn_read(ft, buf.data(), 6), 2u);
  EXPECT_STREQ(ft->error_text, "Unable to read sample.");
  EXPECT_EQ(wyn_read(ft, buf.data(), 6), 2u); // the line after goes on
  wyn_close(ft);
}

// A request smaller than a line leaves the rest of the line to the next read
// instead of giving 0, which looks like the end.
TEST_F(Dat, ReadsSmallerThanALineGetEveryValue)
{
  text("; Sample Rate 8000\n; Channels 3\n0 0.5 -0.5 0.25\n; between\n1 -0.25 0 1\n");
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  std::vector<wyn_sample_t> got;
  wyn_sample_t buf[2];
  // Requests alternate between 1 and 2 samples, always fewer than the three on a line: sizes 1, 2,
  // 1, 2, then a final 1 that gets 0 and ends the loop. The buffer never needs more than two
  // places.
  for (size_t n; (n = wyn_read(ft, buf, got.size() % 3 == 1 ? 2 : 1)) > 0;) got.insert(got.end(), buf, buf + n);
  wyn_close(ft);
  EXPECT_EQ(got, (std::vector<wyn_sample_t>{1 << 30, -(1 << 30), 1 << 29, -(1 << 29), 0, INT32_MAX}));
}

TEST_F(Dat, BadHeaderValuesFail)
{
  // The last text has no data line, so its failure can come only from the channel count.
  for (char const *t : {"; Sample Rate -5\n0 0\n", "; Channels 0\n0 0\n", "; Channels 99999999\n"}) {
    text(t);
    MessageCapture cap;
    EXPECT_EQ(wyn_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr) << t;
  }
}

TEST_F(Dat, WritesTheLineFormat)
{
  wyn_stream_t *out = open_write(path, wyntest::signal_of(8000, 1, 32, 0), nullptr);
  ASSERT_NE(out, nullptr);
  wyn_sample_t const s[2] = {1 << 30, -(1 << 30)};
  EXPECT_EQ(wyn_write(out, s, 2), 2u);
  EXPECT_EQ(wyn_close(out), 0);
  Bytes b = wyntest::read_file(path);
  char expect[256];
  // The time is the frame number divided by the rate, so the second line shows 1/8000. Samples are
  // written as fractions of 2^31: 1 << 30 gives 0.5. Every line ends in CR LF, data lines with a
  // space before it.
  std::snprintf(expect, sizeof expect, "; Sample Rate 8000\r\n; Channels 1\r\n %15.8g  %15.11g \r\n %15.8g  %15.11g \r\n",
                0.0, 0.5, 1.0 / 8000, -0.5);
  EXPECT_EQ(std::string(b.begin(), b.end()), expect);
}

// The header's rate is a 32-bit whole number: a caller's rate beyond it
// saturates instead of wrapping to a rate of 0.
TEST_F(Dat, RateBeyondTheHeaderSaturates)
{
  // 3e9 is too big for a signed 32-bit number but would fit an unsigned one; 1e12 fits neither.
  // Both must be written as 2147483647.
  for (double rate : {3e9, 1e12}) {
    MessageCapture quiet;
    wyn_stream_t *out = open_write(path, wyntest::signal_of(rate, 1, 32, 0), nullptr);
    ASSERT_NE(out, nullptr) << rate;
    EXPECT_EQ(wyn_close(out), 0);
    Bytes b = wyntest::read_file(path);
    EXPECT_EQ(std::string(b.begin(), b.end()), "; Sample Rate 2147483647\r\n; Channels 1\r\n") << rate;
  }
}

TEST_F(Dat, ManyChannelsRoundTrip)
{
  // 40 channels make lines far longer than 255 characters.
  unsigned const channels = 40;
  std::vector<wyn_sample_t> in(channels * 3);
  // The 64-bit signed type keeps the subtraction signed, as the index itself is unsigned. The
  // values run from -1000000000 to 1023000000.
  for (size_t i = 0; i < in.size(); ++i) in[i] = wyn_sample_t(int64_t(i) * 17000000 - 1000000000);
  wyn_stream_t *out = open_write(path, wyntest::signal_of(44100, channels, 32, 0), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(wyn_write(out, in.data(), in.size() + 1), in.size()); // whole frames only
  EXPECT_EQ(wyn_close(out), 0);
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.channels, channels);
  std::vector<wyn_sample_t> back = wyntest::read_rest(ft, 1000);
  ASSERT_EQ(back.size(), in.size());
  // The text keeps a limited number of digits, so the samples may come back slightly off and are
  // compared with a small tolerance.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(back[i], in[i], 2) << i;
  wyn_close(ft);
}
