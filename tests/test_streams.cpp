// Opening streams for reading and writing: type detection, input kinds
// (file, pipe, standard input, URL) with replay of the detection bytes, the
// format table, codec binding, output negotiation and the safe output open.
#include "handler_stream.h"

#include "core/dl.h"
#include "core/getters.h"
#include "core/stream_i.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Exercises the stream layer end to end by putting small test handlers into the process-wide
// format table and opening files, pipes, redirected standard input and a local HTTP server through
// them. The Streams fixture registers the handlers once and resets the shared claims and counters
// before each of its tests; Writing builds on it for output. Samples, file bytes and captured log
// text are then compared with expected values. Byte order, negotiation, read and seek limits are
// tested on streams filled in by hand, without any table lookup. The tests share one process, so a
// change to the table, the standard descriptors or the global settings can reach later tests.
extern char **environ;

using wyntest::HttpServer;
using wyntest::MessageCapture;
using wyntest::TempDir;
using wyntest::read_file;
using wyntest::write_file;

namespace {

using bytes_t = std::vector<unsigned char>;

// ------------------------------------------------------------ a test format
//
// Layout: an optional 36-byte header ("OggS", 24 bytes, "OpusHead"; present
// when the type is "opus"), then 16-bit little-endian mono samples at 8000 Hz.
// Registered under type names that no built-in handler uses.

constexpr size_t header_size = 36;
// Counts stops of both readers and writers, because test_handler has test_stop in both slots.
// Streams::SetUp zeroes it, so a test with a single open and close can expect exactly 1.
int test_stop_calls;

// Builds the file image in memory. Without a header, {1, 2} gives the four bytes 01 00 02 00; with
// one, the same bytes start at offset 36, after filler 'x' in bytes 4 to 27.
bytes_t test_file(std::vector<int16_t> const &samples, bool header)
{
  bytes_t b;
  if (header) {
    b.assign(header_size, 'x');
    std::memcpy(b.data(), "OggS", 4);
    std::memcpy(b.data() + 28, "OpusHead", 8);
  }
  for (int16_t s : samples) {
    // Going through uint16_t keeps the sign out of the shift: -2 becomes 0xfffe and is stored as
    // fe ff.
    b.push_back(uint8_t(uint16_t(s) & 0xff));
    b.push_back(uint8_t(uint16_t(s) >> 8));
  }
  return b;
}

// One handler serves two names, so the type name the stream was opened with decides whether a
// header is expected. Checking "OggS" at the first byte read also proves that the bytes consumed
// by type detection were delivered again.
int test_start_read(wyn_stream_t *ft)
{
  if (!strcmp(ft->type_name, "opus")) {
    unsigned char h[header_size];
    if (vek_read_bytes_exact(ft, h, sizeof h) || memcmp(h, "OggS", 4) ||
        memcmp(h + 28, "OpusHead", 8)) {
      vek_set_stream_error(ft, WYN_ERROR_INVALID_HEADER, "header not at byte 0");
      return WYN_FAILURE;
    }
  }
  // These values replace whatever the caller asked for. Precision is not set here; the input tests
  // expect the open call to arrive at 16 bits from the encoding.
  ft->signal.sample_rate = 8000;
  ft->signal.channels = 1;
  ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  ft->encoding.sample_bits = 16;
  return 0;
}

// Returns the number of whole samples delivered. A count below len, down to 0, is how the end of
// the data shows.
size_t test_read(wyn_stream_t *ft, wyn_sample_t *buf, size_t len)
{
  size_t i = 0;
  for (; i < len; ++i) {
    uint16_t v;
    if (vek_read_u16(ft, &v)) break;
    // A 16-bit sample fills the upper half of the 32-bit one, so 0x1234 becomes 0x12340000.
    // Shifting as unsigned avoids overflowing a signed value for 0x8000 and above.
    buf[i] = wyn_sample_t(uint32_t(v) << 16);
  }
  return i;
}

// The comma expression counts the call and then returns 0, which means success.
int test_stop(wyn_stream_t *) { return ++test_stop_calls, 0; }

// Four fixed bytes per start make it visible in the output whether a second start overwrote the
// header or appended another.
int test_start_write(wyn_stream_t *ft) { return vek_write_string(ft, "HDR:") ? WYN_FAILURE : 0; }

// Keeps the upper 16 bits without rounding, the inverse of test_read: 0x12340000 is written as 34
// 12. On a failed write it returns how many samples got out before the failure.
size_t test_write(wyn_stream_t *ft, wyn_sample_t const *buf, size_t len)
{
  size_t i = 0;
  for (; i < len; ++i)
    if (vek_write_u16(ft, uint16_t(uint32_t(buf[i]) >> 16))) break;
  return i;
}

// Writes something before it fails, so the refused-open test covers the case where output has
// already been produced and must not reach the old file.
int refusing_start_write(wyn_stream_t *ft)
{
  vek_write_string(ft, "partial");
  vek_set_stream_error(ft, WYN_ERROR_UNSUPPORTED_FORMAT, "refused");
  return WYN_FAILURE;
}

// "opus" equals the type name that detection gives for an Ogg file with "OpusHead", so a detected
// file leads to this handler. "tstx" matches no magic and is reached through an extension or a
// given type.
char const *const test_names[] = {"opus", "tstx", nullptr};
// An encoding is followed by its sample sizes and a 0, and one more 0 ends the list. This one
// offers a single choice, 16-bit signed PCM.
uint32_t const test_encodings[] = {WYN_ENCODING_SIGNED_PCM, 16, 0, 0};
wyn_format_handler_t const test_handler = {
  WYN_VERSION_CODE, "test format", test_names, 0, test_start_read, test_read, test_stop,
  test_start_write, test_write, test_stop, nullptr, test_encodings, nullptr, 0,
};
// The table holds getters, not records. Returning the address of one static record lets the lookup
// tests compare pointers.
wyn_format_handler_t const *test_getter() { return &test_handler; }

// Has a writer but no reader, and its start function refuses every open.
char const *const refusing_names[] = {"tstrefuse", nullptr};
wyn_format_handler_t const refusing_handler = {
  WYN_VERSION_CODE, "refusing writer", refusing_names, 0, nullptr, nullptr, nullptr,
  refusing_start_write, test_write, nullptr, nullptr, test_encodings, nullptr, 0,
};
wyn_format_handler_t const *refusing_getter() { return &refusing_handler; }

// Faulty table entries that lookups must step over.
wyn_format_handler_t const *null_getter() { return nullptr; }
// The name list itself is null here, not merely empty, so a lookup has to check the pointer before
// walking the names.
wyn_format_handler_t const nameless_handler = {WYN_VERSION_CODE, "nameless", nullptr, 0, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, 0};
wyn_format_handler_t const *nameless_getter() { return &nameless_handler; }

char const *const device_names[] = {"tstdev", nullptr};
// Flagged as a device and given read functions only. It therefore serves two checks: lookups that
// leave devices out, and requests for a writer that must be turned down.
wyn_format_handler_t const device_handler = {
  WYN_VERSION_CODE, "device", device_names, WYN_FORMAT_DEVICE, test_start_read, test_read,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
wyn_format_handler_t const *device_getter() { return &device_handler; }

// Puts the test records into the free part of the table, after the plug-in
// scan has run (so that no scan overwrites them).
void register_test_formats()
{
  // SetUp runs before every test, while the table lives as long as the process. Without this guard
  // each test would append the five records again and use up the free slots.
  static bool done;
  if (done) return;
  done = true;
  wyn_format_init();
  wyn_format_table_entry_t *t = wyn_get_format_fns();
  // The first null getter marks the end of the entries in use. The two faulty getters go in before
  // the others, so a lookup of "opus" or "tstdev" has to get past them.
  size_t i = 0;
  while (t[i].getter) ++i;
  for (auto g : {null_getter, nameless_getter, test_getter, refusing_getter, device_getter})
    t[i++].getter = g;
}

// Gives a test a ready format table, free standard streams, a zeroed stop counter and its own
// temporary directory. GoogleTest creates a new fixture object per test, so files do not carry
// over.
class Streams : public testing::Test {
protected:
  void SetUp() override
  {
    register_test_formats();
    // A test that ends early on a failed assertion can leave "-" claimed. Clearing both claims
    // keeps that from making later opens of "-" fail.
    wyn_get_globals()->stdin_user = nullptr;
    wyn_get_globals()->stdout_user = nullptr;
    test_stop_calls = 0;
  }
  TempDir dir;
};

// Neighbouring samples differ by 37, so a lost or repeated sample shows up as a mismatch. Values
// start at -20000 and wrap to 16 bits: index 1426 gives 32762 and index 1427 gives -32737, so long
// ramps cover both signs.
std::vector<int16_t> ramp(size_t n)
{
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(int(i * 37) - 20000);
  return v;
}

// Applies the same widening as test_read, so the result can be compared directly with what a
// stream delivers: -20000 is 0xb1e0 and becomes 0xb1e00000.
std::vector<wyn_sample_t> expected(std::vector<int16_t> const &v)
{
  std::vector<wyn_sample_t> out;
  for (int16_t s : v) out.push_back(wyn_sample_t(uint32_t(uint16_t(s)) << 16));
  return out;
}

// Standard input replaced by a file for the life of the object.
class StdinFrom {
public:
  // With pipe_it the string is run as a shell command and its output becomes standard input;
  // otherwise it is a path to open. Keep the object alive until the stream reading "-" has been
  // closed.
  explicit StdinFrom(std::string const &command_or_path, bool pipe_it)
  {
    // stdio keeps its own buffer and end-of-file flag for stdin, which dup2 does not touch. Hence
    // the flush before the descriptor is swapped and the clearerr after it, here and in the
    // destructor.
    fflush(stdin);
    saved_ = dup(STDIN_FILENO);
    int fd;
    if (pipe_it) {
      pipe_ = popen(command_or_path.c_str(), "r");
      fd = fileno(pipe_);
    } else {
      fd = open(command_or_path.c_str(), O_RDONLY);
    }
    dup2(fd, STDIN_FILENO);
    // After dup2 a plain file is held open by descriptor 0, so the extra descriptor can go. In the
    // pipe case fd belongs to the popen stream and must stay open until pclose.
    if (!pipe_) close(fd);
    clearerr(stdin);
  }
  // The old standard input is put back before pclose. That drops descriptor 0's hold on the pipe,
  // so a command still writing gets a broken pipe instead of blocking while pclose waits for it.
  ~StdinFrom()
  {
    fflush(stdin);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
    if (pipe_) pclose(pipe_);
  }

private:
  int saved_ = -1;
  // Stays null in the file case, which is how the constructor and destructor tell whether there is
  // a child process to wait for.
  FILE *pipe_ = nullptr;
};

// ------------------------------------------------------------ detection

struct detect_case {
  char const *type;
  bytes_t bytes;
  // Null for types recognised by content alone; the sndr row sets it because its bytes are not
  // enough on their own.
  char const *extension = nullptr;
};

// Fills n bytes with 0xEE and lays the given texts over them. at(12, {{0, "RIFF"}, {8, "WAVE"}})
// leaves bytes 4 to 7 as filler. The filler is not zero, so zero bytes in a magic must come from
// the row itself. Offset plus text length must not exceed n, since the copy is unchecked.
bytes_t at(size_t n, std::initializer_list<std::pair<size_t, std::string>> parts)
{
  bytes_t b(n, 0xEE);
  for (auto const &[offset, text] : parts) std::memcpy(b.data() + offset, text.data(), text.size());
  return b;
}

using namespace std::string_literals;

// Each buffer is exactly as long as its test needs, as the detection test drops the last byte and
// expects no match: gsrt has 9 bytes at offset 16, hence 25. Texts holding zero bytes need the s
// suffix, because a plain literal would be cut at the first zero when converted to std::string.
std::vector<detect_case> const detect_cases = {
  {"voc", at(20, {{0, "Creative Voice File\x1a"}})},
  {"smp", at(17, {{0, "SOUND SAMPLE DATA"}})},
  {"wve", at(15, {{0, "ALawSoundFile**"}})},
  {"gsrt", at(25, {{16, "ring.bin\0"s}})},
  {"amr-wb", at(9, {{0, "#!AMR-WB\n"}})},
  {"prc", at(8, {{0, "\x37\0\0\x10\x6d\0\0\x10"s}})},
  {"sph", at(7, {{0, "NIST_1A"}})},
  {"amr-nb", at(6, {{0, "#!AMR\n"}})},
  {"txw", at(6, {{0, "LM8953"}})},
  {"sndt", at(6, {{0, "SOUND\x1a"}})},
  {"vorbis", at(35, {{0, "OggS"}, {29, "vorbis"}})},
  {"opus", at(36, {{0, "OggS"}, {28, "OpusHead"}})},
  {"speex", at(34, {{0, "OggS"}, {28, "Speex\0"s}})},
  {"hcom", at(132, {{65, "FSSD"}, {128, "HCOM"}})},
  {"wav", at(12, {{0, "RIFF"}, {8, "WAVE"}})},
  {"wav", at(12, {{0, "RIFX"}, {8, "WAVE"}})},
  {"wav", at(12, {{0, "RF64"}, {8, "WAVE"}})},
  {"aiff", at(12, {{0, "FORM"}, {8, "AIFF"}})},
  {"aifc", at(12, {{0, "FORM"}, {8, "AIFC"}})},
  {"8svx", at(12, {{0, "FORM"}, {8, "8SVX"}})},
  {"maud", at(12, {{0, "FORM"}, {8, "MAUD"}})},
  {"xa", at(4, {{0, "XA\0\0"s}})},
  {"xa", at(4, {{0, "XAI\0"s}})},
  {"xa", at(4, {{0, "XAJ\0"s}})},
  {"au", at(4, {{0, ".snd"}})},
  {"au", at(4, {{0, "dns."}})},
  {"au", at(4, {{0, "\0ds."s}})},
  {"au", at(4, {{0, ".sd\0"s}})},
  {"flac", at(4, {{0, "fLaC"}})},
  {"avr", at(4, {{0, "2BIT"}})},
  {"caf", at(4, {{0, "caff"}})},
  {"wv", at(4, {{0, "wvpk"}})},
  {"paf", at(4, {{0, " paf"}})},
  {"sf", at(4, {{0, "\x64\xa3\x01\0"s}})},
  {"sf", at(4, {{0, "\0\x01\xa3\x64"s}})},
  {"sf", at(4, {{0, "\x64\xa3\x02\0"s}})},
  {"sf", at(4, {{0, "\0\x02\xa3\x64"s}})},
  {"sf", at(4, {{0, "\x64\xa3\x03\0"s}})},
  {"sf", at(4, {{0, "\0\x03\xa3\x64"s}})},
  {"sf", at(4, {{0, "\x64\xa3\x04\0"s}})},
  {"wyn", at(4, {{0, ".Wyn"}})},
  {"wyn", at(4, {{0, "nyW."}})},
  {"sndr", bytes_t{0, 0, 1, 2, 3, 4, 5, 0}, "SnD"},
};

class Detect : public testing::TestWithParam<detect_case> {};

TEST_P(Detect, NamesTheTypeAndNeedsEveryByteItLooksAt)
{
  detect_case const &c = GetParam();
  EXPECT_STREQ(vek_detect_file_type(c.bytes.data(), c.bytes.size(), c.extension), c.type);
  // One byte short of what the test looks at never matches it.
  bytes_t shorter(c.bytes.begin(), c.bytes.end() - 1);
  char const *t = vek_detect_file_type(shorter.data(), shorter.size(), c.extension);
  // The shortened buffer may be unrecognised or taken for some other type; just the original type
  // is ruled out. The null check has to come before strcmp.
  EXPECT_TRUE(!t || strcmp(t, c.type)) << c.type;
}

INSTANTIATE_TEST_SUITE_P(Magic, Detect, testing::ValuesIn(detect_cases));

// Takes away one condition at a time: a wrong extension, no extension, then the right extension
// with only seven bytes. A null buffer of length 0 must be accepted and yield no type.
TEST(DetectMisc, SndrNeedsItsExtensionAndEightBytes)
{
  bytes_t b{0, 0, 1, 2, 3, 4, 5, 0};
  EXPECT_EQ(vek_detect_file_type(b.data(), b.size(), "raw"), nullptr);
  EXPECT_EQ(vek_detect_file_type(b.data(), b.size(), nullptr), nullptr);
  bytes_t seven{0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(vek_detect_file_type(seven.data(), seven.size(), "snd"), nullptr);
  EXPECT_EQ(vek_detect_file_type(nullptr, 0, "snd"), nullptr);
  // Earlier tests win: these bytes are both an au magic and a sndr header.
  bytes_t both{0, 'd', 's', '.', 1, 2, 3, 0};
  EXPECT_STREQ(vek_detect_file_type(both.data(), both.size(), "snd"), "au");
}

// ------------------------------------------------------------ the format table

TEST_F(Streams, LookupIgnoresCaseAndTextAfterASemicolonAndSkipsBrokenRecords)
{
  EXPECT_EQ(wyn_find_format("OPUS", wyn_false), &test_handler);
  EXPECT_EQ(wyn_find_format("tStX;anything at all", wyn_false), &test_handler);
  EXPECT_EQ(wyn_find_format("no-such-type", wyn_false), nullptr);
  EXPECT_EQ(wyn_find_format(nullptr, wyn_false), nullptr);
  EXPECT_EQ(wyn_find_format("tstdev", wyn_false), &device_handler);
  // With the second argument true the lookup passes over handlers flagged as devices, so the name
  // found just above now yields null.
  EXPECT_EQ(wyn_find_format("tstdev", wyn_true), nullptr);
  // The built-in part of the table keeps its order and length.
  wyn_format_table_entry_t *t = wyn_get_format_fns();
  // Comparing getters at fixed indices catches an entry that was inserted, removed or moved among
  // the built-in ones.
  EXPECT_EQ(t[0].getter, &vek_aifc_format_fn);
  EXPECT_EQ(t[42].getter, &vek_wav_format_fn);
  EXPECT_EQ(t[63].getter, &vek_wv_format_fn);
  // Still null after the test records were added at the first free slots, so a walk that stops at
  // a null getter ends here at the latest.
  EXPECT_EQ(t[106].getter, nullptr);
  for (size_t i = 0; i < 107; ++i) EXPECT_EQ(t[i].name, nullptr);
}

// A result of 0 means the scan ran and -1 that it had already run. The last two calls leave the
// table initialised again, as later tests expect to find it.
TEST_F(Streams, PluginScanRunsOncePerQuit)
{
  EXPECT_EQ(wyn_format_init(), -1); // ran when the test formats were registered
  vek_format_quit();
  EXPECT_EQ(wyn_format_init(), 0);
  EXPECT_EQ(wyn_format_init(), -1);
  // Entries in the free part survive the end call (no plug-in was appended).
  EXPECT_EQ(wyn_find_format("opus", wyn_false), &test_handler);
}

// ------------------------------------------------------------ codec binding

void stub_fn() {}
// Separate from stub_fn so that the tests can tell by address which of the two columns in a
// function table was chosen. Neither function is called.
void static_fn() {}

// The first library name cannot be opened, so the search has to move on to the second. "libz-1" is
// not the file name used on Linux, so opening it depends on the layer adapting the name.
TEST(CodecLibrary, BindsARealLibraryByAdaptedName)
{
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 4;
  // A row holds the symbol name, a statically linked function and a stub, and a row with a null
  // name ends the table. The result array needs one slot per row before that end, here three.
  vek_codec_function_t const table[] = {
    {"zlibVersion", nullptr, nullptr}, {"crc32", nullptr, nullptr}, {"no_such_fn", nullptr, stub_fn},
    {nullptr, nullptr, nullptr}};
  char const *const names[] = {"libno-such-codec-7", "libz-1", nullptr};
  vek_dl_fn fns[3];
  vek_dl_handle_t handle = nullptr;
  ASSERT_EQ(vek_open_codec_library(wyn_true, "zlib", names, table, fns, &handle), 0);
  ASSERT_NE(handle, nullptr);
  // Bound functions come back as a generic pointer type and must be cast to their real signature
  // before being called.
  auto version = reinterpret_cast<char const *(*)(void)>(fns[0]);
  EXPECT_EQ(version()[0], '1');
  auto crc = reinterpret_cast<unsigned long (*)(unsigned long, unsigned char const *, unsigned)>(
      fns[1]);
  // 0xCBF43926 is the standard CRC-32 check value for the text "123456789", so a match shows that
  // the right symbol was bound and works.
  EXPECT_EQ(crc(0, reinterpret_cast<unsigned char const *>("123456789"), 9), 0xCBF43926ul);
  // zlib has no such symbol and the row has no static function, so the stub is taken and the open
  // still succeeds.
  EXPECT_EQ(fns[2], &stub_fn);
  EXPECT_TRUE(capture.contains("Attempting to open zlib (libno-such-codec-7)."));
  EXPECT_TRUE(capture.contains("Opened zlib (libz-1)."));
  vek_close_codec_library(handle);
  // Closing a null handle must be harmless, because that is the handle a successful open without a
  // library returns.
  vek_close_codec_library(nullptr);
}

TEST(CodecLibrary, FallsBackAndReportsWhatIsMissing)
{
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 4;
  vek_dl_fn fns[2] = {};
  // Starts as a non-null dummy so that the check for null below proves the call cleared it.
  vek_dl_handle_t handle = reinterpret_cast<vek_dl_handle_t>(&fns);

  // With no library names the functions come from the table. Row "a" has only a stub and gets it;
  // row "b" has both, and the static function wins.
  vek_codec_function_t const stubs[] = {
    {"a", nullptr, stub_fn}, {"b", static_fn, stub_fn}, {nullptr, nullptr, nullptr}};
  EXPECT_EQ(vek_open_codec_library(wyn_true, "x", nullptr, stubs, fns, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(fns[0], &stub_fn);
  EXPECT_EQ(fns[1], &static_fn);

  // The second row has neither a static function nor a stub, so binding fails. fns[0] must then be
  // null although "a" had a function: a failed open leaves no partial result.
  vek_codec_function_t const missing[] = {
    {"a", static_fn, nullptr}, {"nothing", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
  capture.clear();
  EXPECT_EQ(vek_open_codec_library(wyn_true, "x", nullptr, missing, fns, &handle), 1);
  EXPECT_EQ(fns[0], nullptr);
  EXPECT_TRUE(capture.contains("Unable to load x (static) function \"nothing\"."));
  EXPECT_EQ(capture.messages().back().level, 1u);

  // This library opens but lacks "a", which has no stub. The static function of that row is not
  // used as a substitute once a library has been opened, so the open fails.
  char const *const libz[] = {"libz.so.1", nullptr};
  capture.clear();
  EXPECT_EQ(vek_open_codec_library(wyn_false, "x", libz, missing, fns, &handle), 1);
  EXPECT_TRUE(capture.contains("Cannot use x (libz.so.1) - missing function \"a\"."));
  EXPECT_TRUE(capture.contains("Unable to load x (libz.so.1) function \"a\"."));
  // The first argument sets how loud a failure is: the same kind of failure was logged at level 1
  // with wyn_true and is logged at level 3 with wyn_false.
  EXPECT_EQ(capture.messages().back().level, 3u);

  // When none of the names opens, the report names the first candidate.
  char const *const none[] = {"libnothing-here-3", "libalso-not", nullptr};
  capture.clear();
  EXPECT_EQ(vek_open_codec_library(wyn_true, "x", none, missing, fns, &handle), 1);
  EXPECT_TRUE(capture.contains("Unable to load x (libnothing-here-3)."));
}

// Error texts are built from a last-error number. The cases cover an empty name, a name of 300
// characters, a missing library, a number without a known text and a symbol that does not exist.
TEST(DynamicLibraries, ErrorsOfTheLayer)
{
  EXPECT_EQ(vek_dl_open(""), nullptr);
  EXPECT_STREQ(vek_dl_error_text(), "The parameter is incorrect.");
  std::string long_name(300, 'a');
  EXPECT_EQ(vek_dl_open(long_name.c_str()), nullptr);
  EXPECT_STREQ(vek_dl_error_text(), "The file name is too long.");
  EXPECT_EQ(vek_dl_open("libdefinitely-not-here"), nullptr);
  EXPECT_NE(std::string(vek_dl_error_text()).find("could not be found"), std::string::npos);
  vek_sys_set_last_error(4242);
  EXPECT_STREQ(vek_dl_error_text(), "Unknown error 4242 occurred.");
  vek_dl_handle_t z = vek_dl_open("libz-1");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(vek_dl_symbol(z, "no_such_symbol_here"), nullptr);
  EXPECT_NE(std::string(vek_dl_error_text()).find("procedure could not be found"),
            std::string::npos);
  EXPECT_EQ(vek_dl_close(z), 0);
}

TEST(DynamicLibraries, ScanSkipsDirectoriesAndStopsOnRequest)
{
  TempDir dir;
  write_file(dir.path("one"), {1});
  write_file(dir.path("two"), {2});
  mkdir(dir.path("sub").c_str(), 0700);
  std::vector<std::string> seen;
  // The callback gets the directory and the file name separately, and returning 0 asks for the
  // next file. It captures nothing, so it converts to a plain function pointer; the vector travels
  // through the data argument.
  auto collect = [](char const *d, char const *f, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(std::string(d) + "|" + f);
    return 0;
  };
  // Splits into an empty item, the real directory, another empty item and a missing directory.
  // Only the second yields files, and the others must not turn the result into an error.
  std::string list = ";" + dir.dir() + ";;/no/such/dir";
  EXPECT_EQ(vek_dl_foreach_file(list.c_str(), collect, &seen), 0);
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir.dir() + "|one", dir.dir() + "|two"}));
  auto stop = [](char const *, char const *, void *) { return 7; };
  // A non-zero value from the callback ends the scan and becomes its result. The last error is
  // then set to cancelled, which sets this apart from a scan that ran to its end.
  EXPECT_EQ(vek_dl_foreach_file(dir.dir().c_str(), stop, nullptr), 7);
  EXPECT_EQ(vek_sys_get_last_error(), uint32_t(VEK_SYS_CANCELLED));
}

} // namespace

namespace {

// ------------------------------------------------------------ input kinds

enum class kind { file, pipe, stdin_pipe, stdin_file, url };

struct kind_case {
  kind k;
  char const *label;
};

// Joins the Streams setup with a test parameter. WithParamInterface is used because TestWithParam
// would bring in testing::Test a second time.
class InputKinds : public Streams, public testing::WithParamInterface<kind_case> {};

// Sends the same file through five kinds of input and expects identical samples. No type is given
// and the file name has no usable extension, so the type has to come from the content.
TEST_P(InputKinds, DeliverTheSameSamplesFromByteZero)
{
  // A name with a space and a ';' must reach wget as one argument.
  std::string name = "in put;x";
  // 5000 samples plus the header make 10036 bytes, more than the ordinary buffer size of 8192, so
  // reading goes well beyond the bytes looked at for detection.
  auto samples = ramp(5000);
  write_file(dir.path(name), test_file(samples, true));
  std::string path;
  // Declared outside the switch so that the redirection and the server last until the end of the
  // test, after the stream has been closed.
  std::unique_ptr<StdinFrom> redirect;
  std::unique_ptr<HttpServer> server;
  switch (GetParam().k) {
  case kind::file: path = dir.path(name); break;
  // The single quotes keep the shell from splitting the name at the space and ending the command
  // at the ';'.
  case kind::pipe: path = "|cat '" + dir.path(name) + "'"; break;
  case kind::stdin_pipe:
    redirect = std::make_unique<StdinFrom>("cat '" + dir.path(name) + "'", true);
    path = "-";
    break;
  case kind::stdin_file:
    redirect = std::make_unique<StdinFrom>(dir.path(name), false);
    path = "-";
    break;
  case kind::url:
    server = std::make_unique<HttpServer>(dir.dir());
    ASSERT_NE(server->port(), 0);
    path = "http://127.0.0.1:" + std::to_string(server->port()) + "/" + name;
    break;
  }
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 3;
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->type_name, "opus");
  EXPECT_TRUE(capture.contains("detected file format type `opus'"));
  EXPECT_EQ(ft->signal.precision_bits, 16u);
  // Seekability follows what is really behind the descriptor: standard input redirected from a
  // file can seek, while pipes and the URL cannot.
  EXPECT_EQ(ft->is_seekable, GetParam().k == kind::file || GetParam().k == kind::stdin_file);
  // Only the handler's own read of the header counts. Bytes taken for detection and delivered
  // again must not be added on top.
  EXPECT_EQ(ft->byte_position, header_size);
  EXPECT_EQ(wyntest::read_rest(ft, 333), expected(samples));
  EXPECT_TRUE(vek_stream_eof(ft));
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(test_stop_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(All, InputKinds,
                         testing::Values(kind_case{kind::file, "file"},
                                         kind_case{kind::pipe, "pipe"},
                                         kind_case{kind::stdin_pipe, "stdin_pipe"},
                                         kind_case{kind::stdin_file, "stdin_file"},
                                         kind_case{kind::url, "url"}),
                         [](auto const &info) { return std::string(info.param.label); });

// The file starts with e0 b1, the low and high byte of -20000, which matches no magic, so the
// extension decides. The type name keeps the spelling of the path, upper case included.
TEST_F(Streams, ExtensionFallbackWhenNoMagicHolds)
{
  auto samples = ramp(100);
  write_file(dir.path("plain.TSTX"), test_file(samples, false));
  MessageCapture capture;
  // The caller's 44100 Hz and 2 channels disagree with the 8000 Hz and 1 channel set by the
  // handler. The handler's values win, and each difference is logged as a warning.
  wyn_signal_info_t want{44100, 2, 0, 0, nullptr};
  wyn_stream_t *ft = wyn_open_read(dir.path("plain.TSTX").c_str(), &want, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->type_name, "TSTX");
  EXPECT_EQ(wyntest::read_rest(ft, 333), expected(samples));
  EXPECT_TRUE(capture.contains("can't set sample rate 44100; using 8000"));
  EXPECT_TRUE(capture.contains("can't set 2 channels; using 1"));
  EXPECT_EQ(wyn_close(ft), 0);
}

// The content matches no magic and the command text offers no extension, so the native type is the
// last resort. A plain file in the same position is an error instead, as the NoExtension case
// shows.
TEST_F(Streams, AnUnidentifiedPipeIsTakenAsTheNativeType)
{
  write_file(dir.path("junk"), bytes_t(300, 0x55));
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 3;
  std::string path = "|cat " + dir.path("junk");
  wyn_stream_t *ft = wyn_open_read(path.c_str(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(capture.contains("assuming input pipe `" + path + "' has file-type `wyn'"));
  if (ft) wyn_close(ft); // the native reader may or may not accept these bytes
}

struct failure_case {
  char const *label;
  // Left empty, no file is created at all, which is how the Missing case works.
  bytes_t content;
  char const *file_name;
  char const *type;
  std::string message; // {} is replaced by the full path
  size_t buffer_size = 8192;
};

class OpenFailures : public Streams, public testing::WithParamInterface<failure_case> {};

// Tries the failure on the plain path and again through a pipe. Exactly one message of level 1
// must appear each time, so a failure is neither silent nor reported twice.
TEST_P(OpenFailures, FailWithOneMessageAndFreeEverything)
{
  failure_case const &c = GetParam();
  std::string path = dir.path(c.file_name);
  if (!c.content.empty()) write_file(path, c.content);
  std::string message = c.message;
  if (size_t p = message.find("{}"); p != std::string::npos) message.replace(p, 2, path);
  MessageCapture capture;
  // The buffer size is global and is put back at the end. The checks in between are EXPECT, not
  // ASSERT, so a failed one cannot leave the function before that.
  size_t saved = wyn_get_globals()->buffer_size;
  wyn_get_globals()->buffer_size = c.buffer_size;
  for (std::string name : {path, "|cat " + path}) {
    // The case with a reduced buffer is run on the plain file only.
    if (c.buffer_size != 8192 && name[0] == '|') continue;
    capture.clear();
    EXPECT_EQ(wyn_open_read(name.c_str(), nullptr, nullptr, c.type), nullptr) << name;
    size_t fails = 0;
    for (auto const &m : capture.messages()) fails += m.level == 1;
    EXPECT_EQ(fails, 1u) << name;
    // The wording is compared for the plain path only, since a pipe can fail for another reason:
    // the one without an extension is first taken as the native type.
    if (name == path) {
      EXPECT_TRUE(capture.contains(message)) << message;
    }
  }
  wyn_get_globals()->buffer_size = saved;
}

// Each row stops the open at a different stage. HeaderRefused, for example, names "opus" for a
// file of four bytes, so the exact read of 36 bytes fails and the handler's own text ends up in
// the message. DetectedWithoutHandler needs the table to have no handler for "speex".
INSTANTIATE_TEST_SUITE_P(
    All, OpenFailures,
    testing::Values(
        failure_case{"NoExtension", bytes_t(50, 0x11), "noext", nullptr,
                     "can't determine type of file `{}'"},
        failure_case{"UnknownExtension", bytes_t(50, 0x11), "a.zzq", nullptr,
                     "no handler for file extension `zzq'"},
        failure_case{"DetectedWithoutHandler", at(40, {{0, "OggS"}, {28, "Speex\0"s}}), "ogg",
                     nullptr, "no handler for detected file type `speex'"},
        failure_case{"GivenWithoutHandler", bytes_t(50, 0x11), "a.tstx", "nonesuch",
                     "no handler for given file type `nonesuch'"},
        failure_case{"Missing", {}, "missing.tstx", nullptr,
                     "can't open input file `{}': No such file or directory"},
        failure_case{"HeaderRefused", test_file({1, 2}, false), "h.tstx", "opus",
                     "can't open input file `{}': header not at byte 0"},
        failure_case{"ReadBufferTooSmall", bytes_t(50, 0x11), "b.tstx", nullptr,
                     "Can't set read buffer", 1}),
    [](auto const &info) { return std::string(info.param.label); });

// The second open of "-" has to fail while the first stream holds it, and the message names the
// current user.
TEST_F(Streams, StandardInputIsClaimedOnce)
{
  write_file(dir.path("in"), test_file(ramp(10), true));
  StdinFrom redirect(dir.path("in"), false);
  MessageCapture capture;
  wyn_stream_t *ft = wyn_open_read("-", nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(wyn_open_read("-", nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(capture.contains("`-' (stdin) already in use by `audio input'"));
  wyn_close(ft);
  EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1); // closing left standard input open
}

int own_io_opens;
// Checks from inside the handler that the stream layer has already let go of its FILE pointer when
// a handler with its own I/O starts.
int own_io_start(wyn_stream_t *ft)
{
  ++own_io_opens;
  EXPECT_EQ(ft->file, nullptr);
  ft->signal.sample_rate = 8000;
  ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  ft->encoding.sample_bits = 16;
  return 0;
}
// "speex" is a type that detection reports but that otherwise has no handler here, so the detected
// name can lead only to this record.
char const *const own_io_names[] = {"speex", nullptr};
wyn_format_handler_t const own_io_handler = {
  WYN_VERSION_CODE, "own i/o", own_io_names, WYN_FORMAT_OWN_IO, own_io_start, test_read,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
wyn_format_handler_t const *own_io_getter() { return &own_io_handler; }

// Standard input is read to find the type and is then left to the handler. Descriptor 0 and the
// stdin object must both stay usable, although ft->file is null.
TEST_F(Streams, AHandlerWithItsOwnIoLeavesStandardInputOpen)
{
  write_file(dir.path("in"), at(64, {{0, "OggS"}, {28, "Speex\0"s}}));
  wyn_format_table_entry_t *t = wyn_get_format_fns();
  size_t end = 0;
  while (t[end].getter) ++end;
  t[end].getter = own_io_getter;
  {
    StdinFrom redirect("cat " + dir.path("in"), true);
    wyn_stream_t *ft = wyn_open_read("-", nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(own_io_opens, 1);
    EXPECT_EQ(ft->file, nullptr);
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_NE(fileno(stdin), -1);
    wyn_close(ft);
  }
  // The entry is removed again because the DetectedWithoutHandler case relies on "speex" having no
  // handler.
  t[end].getter = nullptr;
}

// ------------------------------------------------------------ read, seek

size_t asked;
// Notes how many samples were requested and then claims five more than that. It does not touch the
// buffer, so the test can ask for thousands of samples with room for one.
size_t lying_read(wyn_stream_t *, wyn_sample_t *, size_t len) { return asked = len, len + 5; }
int seeks;
int counting_seek(wyn_stream_t *, uint64_t) { return ++seeks, 0; }

// Works on a zeroed stream with just the fields that reading and seeking need. With 600 of 1000
// samples done, a request for 5000 is cut to 400; the handler's 405 exceeds that, so the result is
// 0 and samples_done stays put.
TEST(ReadSeek, LengthLimitsTheRequestAndOverlongResultsCountAsZero)
{
  wyn_stream_t ft{};
  ft.handler.read = lying_read;
  ft.handler.seek = counting_seek;
  ft.signal.total_samples = 1000;
  ft.samples_done = 600;
  wyn_sample_t buf[1];
  EXPECT_EQ(wyn_read(&ft, buf, 5000), 0u); // the handler claims 405 of 400
  EXPECT_EQ(asked, 400u);
  EXPECT_EQ(ft.samples_done, 600u);
  ft.samples_done = 1200; // done past the length: nothing is asked for
  // 1200 done of 1000 must clamp to a request of 0. A plain unsigned subtraction would wrap to a
  // huge count.
  EXPECT_EQ(wyn_read(&ft, buf, 10), 0u);
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(ft.samples_done, 1200u);

  EXPECT_EQ(wyn_seek(&ft, 0, 0), WYN_FAILURE); // not seekable
  ft.is_seekable = wyn_true;
  // A third argument of 1 is refused before the handler is called, as the seek counter confirms.
  EXPECT_EQ(wyn_seek(&ft, 0, 1), WYN_FAILURE);
  EXPECT_EQ(seeks, 0);
  EXPECT_EQ(wyn_seek(&ft, 5, 0), 0);
  EXPECT_EQ(seeks, 1);
  // A successful seek leaves the count of samples done as it was.
  EXPECT_EQ(ft.samples_done, 1200u);
}

struct order_case {
  uint32_t flags;
  wyn_option_t swap, bits, nibbles;
  wyn_bool_t opposite;
  wyn_option_t want_swap, want_bits, want_nibbles;
  char const *report; // or nullptr
};

class ByteOrder : public testing::TestWithParam<order_case> {};

// Starts from the file type's flags and the caller's options and checks that no option is left at
// its default. Rows without a report must produce no message at all.
TEST_P(ByteOrder, ResolvesTheOptions)
{
  order_case const &c = GetParam();
  wyn_stream_t ft{};
  char path[] = "p";
  ft.path = path;
  ft.handler.flags = c.flags;
  // The encoding structure takes the nibble option before the bit option, while order_case lists
  // bits first, so the two are crossed over here on purpose.
  ft.encoding = {WYN_ENCODING_UNKNOWN, 0, 0, c.swap, c.nibbles, c.bits, c.opposite};
  MessageCapture capture;
  wyn_get_globals()->max_log_level = 3;
  vek_resolve_byte_order(&ft);
  EXPECT_EQ(ft.encoding.byte_order_swap, c.want_swap);
  EXPECT_EQ(ft.encoding.bit_reverse, c.want_bits);
  EXPECT_EQ(ft.encoding.nibble_swap, c.want_nibbles);
  if (c.report)
    EXPECT_TRUE(capture.contains(c.report));
  else
    EXPECT_TRUE(capture.messages().empty());
}

constexpr uint32_t BO = WYN_FORMAT_HAS_BYTE_ORDER, BE = WYN_FORMAT_BIG_ENDIAN;
constexpr wyn_option_t N = WYN_OPTION_NO, Y = WYN_OPTION_YES, D = WYN_OPTION_DEFAULT;

// The expected swaps hold for a little-endian machine. A big-endian type gives Y by default, and
// the opposite flag turns that into N with a message. Without a type order, opposite is relative
// to the machine, and it overrides even an explicit N. The big-endian flag alone has no effect.
// For bits and nibbles an explicit option beats the type's flag, and a message appears when the
// two differ.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteOrder,
    testing::Values(order_case{0, D, D, D, wyn_false, N, N, N, nullptr},
                    order_case{BO | BE, D, D, D, wyn_false, Y, N, N, nullptr},
                    order_case{BO, D, D, D, wyn_false, N, N, N, nullptr},
                    order_case{BO | BE, D, D, D, wyn_true, N, N, N,
                               "`p': overriding file-type byte-order"},
                    order_case{BO, D, D, D, wyn_true, Y, N, N,
                               "`p': overriding file-type byte-order"},
                    order_case{0, N, D, D, wyn_true, Y, N, N, "`p': overriding machine byte-order"},
                    order_case{BE, D, D, D, wyn_false, N, N, N, nullptr},
                    order_case{WYN_FORMAT_BIT_REVERSED | WYN_FORMAT_NIBBLE_REVERSED, D, D, D,
                               wyn_false, N, Y, Y, nullptr},
                    order_case{WYN_FORMAT_BIT_REVERSED, N, N, Y, wyn_false, N, N, Y,
                               "`p': overriding file-type bit-order"},
                    order_case{0, N, N, Y, wyn_false, N, N, Y,
                               "`p': overriding file-type nibble-order"}));

} // namespace

namespace {

// ------------------------------------------------------------ writing

struct negotiation_case {
  char const *label;
  uint32_t flags;
  std::vector<uint32_t> encodings; // empty: no list
  std::vector<double> rates;       // empty: any rate
  double rate;
  unsigned channels, precision;
  wyn_encoding_t encoding;
  unsigned size;
  double want_rate;
  unsigned want_channels;
  wyn_encoding_t want_encoding;
  unsigned want_size, want_precision;
  char const *warning; // or nullptr
};

class Negotiation : public testing::TestWithParam<negotiation_case> {};

// Fills a stream by hand with what the caller asked for and what the writer offers, then checks
// the settled rate, channels, encoding, size and precision. A row without a warning must stay
// silent.
TEST_P(Negotiation, ChoosesWhatTheWriterCanDo)
{
  negotiation_case const &c = GetParam();
  std::vector<uint32_t> enc = c.encodings;
  std::vector<double> rates = c.rates;
  // A rate list is ended by 0. The rows leave it out and it is added here, whereas the encoding
  // lists already carry their own ending zeros.
  if (!rates.empty()) rates.push_back(0);
  char const *const names[] = {"tw", nullptr};
  wyn_stream_t ft{};
  ft.handler.names = names;
  ft.handler.flags = c.flags;
  // Having no list is expressed by a null pointer, not by an empty array. The local vectors own
  // the data and outlive the call.
  ft.handler.write_encodings = enc.empty() ? nullptr : enc.data();
  ft.handler.write_rates = rates.empty() ? nullptr : rates.data();
  ft.signal = {c.rate, c.channels, c.precision, 0, nullptr};
  wyn_init_encodinginfo(&ft.encoding);
  ft.encoding.encoding = c.encoding;
  ft.encoding.sample_bits = c.size;
  MessageCapture capture;
  vek_negotiate_output(&ft);
  EXPECT_EQ(ft.signal.sample_rate, c.want_rate);
  EXPECT_EQ(ft.signal.channels, c.want_channels);
  EXPECT_EQ(ft.encoding.encoding, c.want_encoding);
  EXPECT_EQ(ft.encoding.sample_bits, c.want_size);
  EXPECT_EQ(ft.signal.precision_bits, c.want_precision);
  if (c.warning) {
    EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
  } else {
    // Indexing the first message is fine here because the streamed text is evaluated only if the
    // check fails, that is, when there is at least one message.
    EXPECT_TRUE(capture.messages().empty()) << capture.messages()[0].text;
  }
}

constexpr wyn_encoding_t S = WYN_ENCODING_SIGNED_PCM, U = WYN_ENCODING_ULAW,
                         G = WYN_ENCODING_GSM, F = WYN_ENCODING_FLOAT_PCM, E0 = WYN_ENCODING_UNKNOWN;
// Reads as signed PCM in 8, 16 or 24 bits, then u-law in 8 bits. When the encoding is open, 16-bit
// input picks the 16-bit entry; against pcm_small, 24-bit input finds nothing large enough and
// takes the largest, 16.
std::vector<uint32_t> const pcm_ulaw = {S, 8, 16, 24, 0, U, 8, 0, 0};
std::vector<uint32_t> const pcm_small = {S, 8, 16, 0, 0};
// GSM is followed directly by its 0 because it has no fixed sample size. It comes first so that
// the test shows a lossless entry being preferred over an earlier lossy one.
std::vector<uint32_t> const lossy_first = {G, 0, S, 16, 24, 0, 0};
std::vector<double> const three_rates = {8000, 11025, 22050};
// The channel flags settle 1, 2 and 4 only. A stereo or quad writer moves 1 to 2, a mono or stereo
// writer moves 4 to 2, and a count of 3 passes through unchanged.
constexpr uint32_t M = WYN_FORMAT_MONO, ST = WYN_FORMAT_STEREO, Q = WYN_FORMAT_QUAD;

// A rate that is not listed moves to the next higher one, 16000 to 22050, or to the highest if
// none is above it. Rate 0 means no request: it gives the lowest listed rate, or 48000 without a
// list, and no warning. A size given without an encoding selects the encoding that lists it, so 8
// bits finds u-law with a precision of 14. An encoding without usable sizes ends as unknown with
// precision 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Negotiation,
    testing::Values(
        negotiation_case{"RateUp", 0, {}, three_rates, 16000, 1, 16, E0, 0, 22050, 1, E0, 0, 16,
                         "tw can't encode at 16000Hz; using 22050Hz"},
        negotiation_case{"RateAboveAll", 0, {}, three_rates, 44100, 1, 16, E0, 0, 22050, 1, E0, 0,
                         16, "tw can't encode at 44100Hz; using 22050Hz"},
        negotiation_case{"RateZero", 0, {}, three_rates, 0, 1, 16, E0, 0, 8000, 1, E0, 0, 16,
                         nullptr},
        negotiation_case{"RateListed", 0, {}, three_rates, 11025, 1, 16, E0, 0, 11025, 1, E0, 0,
                         16, nullptr},
        negotiation_case{"AnyRateZero", 0, {}, {}, 0, 0, 16, E0, 0, 48000, 1, E0, 0, 16, nullptr},
        negotiation_case{"MonoOnly", M, {}, {}, 8000, 2, 16, E0, 0, 8000, 1, E0, 0, 16,
                         "tw can't encode stereo; setting channels to 1"},
        negotiation_case{"StereoQuad", ST | Q, {}, {}, 8000, 1, 16, E0, 0, 8000, 2, E0, 0, 16,
                         "tw can't encode mono; setting channels to 2"},
        negotiation_case{"QuadOnly", Q, {}, {}, 8000, 1, 16, E0, 0, 8000, 4, E0, 0, 16,
                         "tw can't encode mono; setting channels to 4"},
        negotiation_case{"NoQuad", M | ST, {}, {}, 8000, 4, 16, E0, 0, 8000, 2, E0, 0, 16,
                         "tw can't encode quad; setting channels to 2"},
        negotiation_case{"ThreeChannelsStay", M, {}, {}, 8000, 3, 16, E0, 0, 8000, 3, E0, 0, 16,
                         nullptr},
        negotiation_case{"Precision16", 0, pcm_ulaw, {}, 8000, 1, 16, E0, 0, 8000, 1, S, 16, 16,
                         nullptr},
        negotiation_case{"BestBelow", 0, pcm_small, {}, 8000, 1, 24, E0, 0, 8000, 1, S, 16, 16,
                         nullptr},
        negotiation_case{"SizeNotListed", 0, pcm_ulaw, {}, 8000, 1, 16, S, 12, 8000, 1, S, 16, 16,
                         "tw can't encode Signed Integer PCM to 12-bit"},
        negotiation_case{"SizeListed", 0, pcm_ulaw, {}, 8000, 1, 16, S, 24, 8000, 1, S, 24, 24,
                         nullptr},
        negotiation_case{"EncodingNotListed", 0, pcm_ulaw, {}, 8000, 1, 16, F, 0, 8000, 1, S, 16,
                         16, "tw can't encode Floating Point PCM"},
        negotiation_case{"SizeGivesEncoding", 0, {S, 16, 0, U, 8, 0, 0}, {}, 8000, 1, 16, E0, 8,
                         8000, 1, U, 8, 14, nullptr},
        negotiation_case{"SizeNowhere", 0, pcm_small, {}, 8000, 1, 16, E0, 12, 8000, 1, S, 16, 16,
                         "tw can't encode to 12-bit"},
        negotiation_case{"LosslessBeforeLossy", 0, lossy_first, {}, 8000, 1, 16, E0, 0, 8000, 1, S,
                         16, 16, nullptr},
        negotiation_case{"LossyWhenNothingElse", 0, {G, 0, 0}, {}, 8000, 1, 16, E0, 0, 8000, 1, G,
                         0, 16, nullptr},
        negotiation_case{"NothingValid", 0, {S, 0, 0}, {}, 8000, 1, 16, E0, 0, 8000, 1, E0, 0, 0,
                         nullptr}),
    [](auto const &info) { return std::string(info.param.label); });

// Counts initial starts and header rewrites alike, since both go through the same start function.
int rewrite_starts;
int counting_start_write(wyn_stream_t *ft)
{
  ++rewrite_starts;
  return test_start_write(ft);
}
char const *const rewrite_names[] = {"tstrw", nullptr};
// With a single rate on offer, a request for any other rate is changed, which the length test uses
// to force a conversion.
double const rewrite_rates[] = {22050, 0};
wyn_format_handler_t const rewrite_handler = {
  WYN_VERSION_CODE, "rewriting writer", rewrite_names, WYN_FORMAT_REWRITES_HEADER, nullptr,
  nullptr, nullptr, counting_start_write, test_write, nullptr, nullptr, test_encodings,
  rewrite_rates, 0,
};
wyn_format_handler_t const *rewrite_getter() { return &rewrite_handler; }

class Writing : public Streams {
protected:
  // The base setup must run first: it registers the shared test records, and the search below then
  // finds the slot after them.
  void SetUp() override
  {
    Streams::SetUp();
    rewrite_starts = 0;
    static bool added;
    if (!added) {
      added = true;
      wyn_format_table_entry_t *t = wyn_get_format_fns();
      size_t i = 0;
      while (t[i].getter) ++i;
      t[i].getter = rewrite_getter;
    }
  }
  wyn_signal_info_t signal{8000, 1, 16, 0, nullptr};
};

// The second sample, -0x10000, has ffff as its upper half and is written as ff ff. The expected
// bytes also show that the header appears once when nothing is rewritten.
TEST_F(Writing, WritesHeaderAndSamplesAndReadsThemBack)
{
  std::string path = dir.path("out.tstx");
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &signal, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_STREQ(ft->type_name, "tstx");
  EXPECT_EQ(ft->encoding.encoding, WYN_ENCODING_SIGNED_PCM);
  EXPECT_EQ(ft->encoding.sample_bits, 16u);
  wyn_sample_t const s[] = {0x12340000, -0x10000};
  EXPECT_EQ(wyn_write(ft, s, 2), 2u);
  EXPECT_EQ(ft->samples_done, 2u);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(test_stop_calls, 1);
  EXPECT_EQ(read_file(path), (bytes_t{'H', 'D', 'R', ':', 0x34, 0x12, 0xff, 0xff}));
}

// Halving the rate from 44100 to 22050 halves the length, 88200 to 44100. The special values pass
// through unscaled, and a length of 1 stays 1 rather than dropping to 0, although its exact half
// is 0.5.
TEST_F(Writing, LengthFollowsRateAndReservedLengthsStay)
{
  std::string path = dir.path("o.tstrw");
  for (auto [given, want] : {std::pair<uint64_t, uint64_t>{88200, 44100},
                             {WYN_LENGTH_UNKNOWN, WYN_LENGTH_UNKNOWN},
                             {WYN_LENGTH_IGNORE, WYN_LENGTH_IGNORE}, {0, 0}, {1, 1}}) {
    wyn_signal_info_t s{44100, 1, 16, given, nullptr};
    MessageCapture capture;
    wyn_stream_t *ft = wyn_open_write(path.c_str(), &s, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.sample_rate, 22050);
    EXPECT_EQ(ft->signal.total_samples, want) << given;
    wyn_close(ft);
  }
}

// The first stream writes the two samples it announced, so there is one start. The second writes
// one of two, which adds its own start and a rewrite at close, making 3. The final six bytes show
// that the rewritten header replaced the first one.
TEST_F(Writing, HeaderIsRewrittenOnlyWhenTheLengthChanged)
{
  std::string path = dir.path("o.tstrw");
  wyn_signal_info_t s{22050, 1, 16, 2, nullptr};
  wyn_sample_t const x[] = {0, 0};
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &s, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  wyn_write(ft, x, 2);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(rewrite_starts, 1);
  ft = wyn_open_write(path.c_str(), &s, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  wyn_write(ft, x, 1);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(rewrite_starts, 3);
  EXPECT_EQ(read_file(path), (bytes_t{'H', 'D', 'R', ':', 0, 0}));
}

// The refusing writer fails after it has already written bytes, once over an existing file and
// once for a new name. The old content must survive and the new name must not exist.
TEST_F(Writing, ARefusedOpenLeavesTheOldFileAndNoNewOne)
{
  std::string old_path = dir.path("keep.tstrefuse");
  write_file(old_path, {'o', 'l', 'd'});
  chmod(old_path.c_str(), 0640);
  std::string new_path = dir.path("new.tstrefuse");
  MessageCapture capture;
  EXPECT_EQ(wyn_open_write(old_path.c_str(), &signal, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(capture.contains("can't open output file `" + old_path + "': refused"));
  EXPECT_EQ(wyn_open_write(new_path.c_str(), &signal, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(read_file(old_path), (bytes_t{'o', 'l', 'd'}));
  EXPECT_NE(access(new_path.c_str(), F_OK), 0);
  // Counting files catches a temporary that was not removed: just the old file may remain.
  size_t files = 0;
  for (auto const &e : std::filesystem::directory_iterator(dir.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u); // no replacement left behind

  // A successful replacement keeps the old file's permissions.
  std::string good = dir.path("keep.tstx");
  write_file(good, {'o', 'l', 'd'});
  chmod(good.c_str(), 0640);
  wyn_stream_t *ft = wyn_open_write(good.c_str(), &signal, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(wyn_close(ft), 0);
  EXPECT_EQ(read_file(good), (bytes_t{'H', 'D', 'R', ':'}));
  struct stat st;
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

int callback_calls;
// Returning false denies the overwrite. The counter shows whether the question was asked at all.
wyn_bool_t refuse(char const *) { return ++callback_calls, wyn_false; }

// The fresh path is opened with the same refusing callback and still succeeds, and the count stays
// at 1, because there is nothing to overwrite.
TEST_F(Writing, OverwriteCallbackGuardsExistingRegularFilesOnly)
{
  callback_calls = 0;
  std::string path = dir.path("exists.tstx");
  write_file(path, {'o', 'l', 'd'});
  MessageCapture capture;
  EXPECT_EQ(wyn_open_write(path.c_str(), &signal, nullptr, nullptr, nullptr, refuse), nullptr);
  EXPECT_TRUE(capture.contains("permission to overwrite `" + path + "' denied"));
  EXPECT_EQ(read_file(path), (bytes_t{'o', 'l', 'd'}));
  EXPECT_EQ(callback_calls, 1);
  wyn_stream_t *ft =
      wyn_open_write(dir.path("fresh.tstx").c_str(), &signal, nullptr, nullptr, nullptr, refuse);
  ASSERT_NE(ft, nullptr);
  wyn_close(ft);
  EXPECT_EQ(callback_calls, 1);
}

// /dev/full can be opened, but writing to it fails for lack of space. The ten bytes fit in the
// stdio buffer, so the error appears only when close flushes them. The type is given because the
// path has no extension.
TEST_F(Writing, CloseReportsAFailedFinalWrite)
{
  MessageCapture capture;
  wyn_stream_t *ft = wyn_open_write("/dev/full", &signal, nullptr, "tstx", nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  wyn_sample_t const x[] = {1, 2, 3};
  wyn_write(ft, x, 3);
  EXPECT_EQ(wyn_close(ft), WYN_FAILURE);
  EXPECT_TRUE(capture.contains("error writing output file `/dev/full'"));
}

TEST_F(Writing, StandardOutputIsClaimedOnceAndFailuresReported)
{
  MessageCapture capture;
  // Pushes out pending test output first; otherwise it would end up in /dev/full after the swap.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int full = open("/dev/full", O_WRONLY);
  dup2(full, STDOUT_FILENO);
  close(full);
  wyn_stream_t *ft = wyn_open_write("-", &signal, nullptr, "tstx", nullptr, nullptr);
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(wyn_open_write("-", &signal, nullptr, "tstx", nullptr, nullptr), nullptr);
  EXPECT_TRUE(capture.contains("`-' (stdout) already in use by `audio output'"));
  EXPECT_EQ(wyn_close(ft), WYN_FAILURE);
  // The failed flush leaves stdout's error flag set. It is cleared before the real output returns
  // so that later printing is not affected.
  clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

// The same handler gives different messages depending on how it was found: by extension it counts
// as no handler, by given type as not writable. The chosen name keeps the spelling of the path.
TEST_F(Writing, HandlerChoiceAndEncodingQueries)
{
  MessageCapture capture;
  char const *chosen = nullptr;
  EXPECT_EQ(wyn_write_handler("a.TSTX", nullptr, &chosen), &test_handler);
  EXPECT_STREQ(chosen, "TSTX");
  EXPECT_EQ(wyn_write_handler(nullptr, nullptr, &chosen), nullptr);
  EXPECT_EQ(wyn_write_handler("noext", nullptr, &chosen), nullptr);
  EXPECT_TRUE(capture.contains("can't determine type of `noext'"));
  EXPECT_EQ(wyn_write_handler("x.tstdev", nullptr, &chosen), nullptr);
  EXPECT_TRUE(capture.contains("no handler for file extension `tstdev'"));
  EXPECT_EQ(wyn_write_handler(nullptr, "tstdev", &chosen), nullptr);
  EXPECT_TRUE(capture.contains("file type `tstdev' isn't writable"));
  capture.clear();
  // Without a place to store the chosen type, the call is a silent query, so even an unknown type
  // logs nothing.
  EXPECT_EQ(wyn_write_handler(nullptr, "nonesuch", nullptr), nullptr);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(wyn_open_write(nullptr, &signal, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(capture.contains("must specify file name and signal parameters to write file"));

  wyn_encoding_info_t e{};
  wyn_init_encodinginfo(&e);
  e.encoding = WYN_ENCODING_SIGNED_PCM;
  e.sample_bits = 16;
  // The answer comes from the handler's encoding list, where the encoding and its size must appear
  // together. Undetermined types and handlers without a list give false.
  EXPECT_TRUE(wyn_format_supports_encoding("x.tstx", nullptr, &e));
  EXPECT_TRUE(wyn_format_supports_encoding(nullptr, "opus", &e));
  e.sample_bits = 24;
  EXPECT_FALSE(wyn_format_supports_encoding("x.tstx", nullptr, &e));
  e.encoding = WYN_ENCODING_ULAW;
  e.sample_bits = 8;
  EXPECT_FALSE(wyn_format_supports_encoding("x.tstx", nullptr, &e));
  EXPECT_FALSE(wyn_format_supports_encoding("noext", nullptr, &e));
  EXPECT_FALSE(wyn_format_supports_encoding(nullptr, "tstdev", &e)); // no list
}

} // namespace

namespace {

// A writer that names the channel counts it writes never writes another:
// negotiation moves 1, 2 and 4, the writer may set its own count when it
// starts, and any other count is refused with no file left behind.
struct channel_case {
  // Serves as the requested type, the file extension and part of the test name.
  char const *type;
  unsigned channels;
  unsigned written; // 0: refused
  // Null means the text is not checked, not that no message is expected.
  char const *message;
};

// Uses writers from the built-in part of the table, so it needs none of the records that Streams
// registers.
class WriterChannels : public testing::TestWithParam<channel_case> {};

TEST_P(WriterChannels, AreOnesTheWriterNames)
{
  channel_case const &c = GetParam();
  TempDir dir;
  std::string const path = dir.path(std::string("out.") + c.type);
  wyn_signal_info_t const s{8000, c.channels, 16, 0, nullptr};
  MessageCapture capture;
  wyn_stream_t *ft = wyn_open_write(path.c_str(), &s, nullptr, c.type, nullptr, nullptr);
  // Checked before the outcome, because a message can go with a refusal or with a successful open
  // on an adjusted channel count.
  if (c.message) {
    EXPECT_TRUE(capture.contains(c.message)) << c.message;
  }
  if (!c.written) {
    EXPECT_EQ(ft, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    return;
  }
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->signal.channels, c.written);
  EXPECT_EQ(wyn_close(ft), 0);
}

// htk shows both paths: 2 channels are negotiated down to 1 with a warning, while 3 is outside
// what negotiation moves and is refused. cvsd accepts a request for 3 and ends up with 1.
INSTANTIATE_TEST_SUITE_P(
    Table, WriterChannels,
    testing::Values(channel_case{"htk", 3, 0, "htk can't encode 3 channels"},
                    channel_case{"wve", 8, 0, "wve can't encode 8 channels"},
                    channel_case{"smp", 0, 0, "smp can't encode 0 channels"},
                    channel_case{"cdda", 3, 0, "cdda can't encode 3 channels"},
                    channel_case{"lpc10", 5, 0, "lpc10 can't encode 5 channels"},
                    channel_case{"htk", 2, 1, "htk can't encode stereo; setting channels to 1"},
                    channel_case{"cdda", 2, 2, nullptr},
                    channel_case{"cvsd", 3, 1, nullptr},
                    channel_case{"8svx", 3, 0, "8svx can write only 1, 2 or 4 channels, not 3"}),
    [](auto const &info) {
      // The channel count is part of the name because htk and cdda each occur twice and test names
      // must be unique.
      return std::string(info.param.type) + "_" + std::to_string(info.param.channels);
    });

} // namespace
