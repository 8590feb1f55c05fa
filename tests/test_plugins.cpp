// Format plug-ins for real: the test builds small plug-in libraries from a
// source that uses only the installed headers, puts them in wynlib/ beside a
// copy of this test program, and runs that copy as the host.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Compiled once per plug-in, with NAME, VERSION and ENTRY given on the command line; without ENTRY
// the library exports no entry function. The constructor and destructor leave marker files, which
// is how the host sees that a library was loaded or closed. read_fn puts each byte in the top 8
// bits of a sample, so byte 3 reads as 3 << 24.
char const plugin_source[] = R"(
#include "wyn.h"
#include "wyn_format.h"
#include <stdio.h>
#include <stdlib.h>
static void mark(const char *what) {
  const char *dir = getenv("WYN_PLUGIN_MARKS");
  char path[4096];
  if (!dir) return;
  snprintf(path, sizeof path, "%s/%s", dir, what);
  FILE *f = fopen(path, "w");
  if (f) fclose(f);
}
__attribute__((constructor)) static void loaded(void) { mark(NAME "-loaded"); }
__attribute__((destructor)) static void unloaded(void) { mark(NAME "-unloaded"); }
static int start_read(wyn_stream_t *ft) {
  ft->signal.sample_rate = 1000;
  ft->signal.channels = 1;
  ft->encoding.encoding = WYN_ENCODING_SIGNED_PCM;
  ft->encoding.sample_bits = 8;
  return 0;
}
static size_t read_fn(wyn_stream_t *ft, wyn_sample_t *buf, size_t len) {
  size_t i = 0;
  int c;
  while (i < len && (c = fgetc(ft->file)) != EOF) buf[i++] = (wyn_sample_t)((unsigned)c << 24);
  return i;
}
static char const *const names[] = {NAME, NULL};
static wyn_format_handler_t const handler = {
  VERSION, "test plug-in", names, 0, start_read, read_fn, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, 0};
#ifdef ENTRY
wyn_format_handler_t const *ENTRY(void) { return &handler; }
#endif
)";

bool build_plugin(std::string const &source, std::string const &out, std::string const &defines)
{
  std::string cc = "cc -shared -fPIC -std=c99 -I" WYN_TEST_SOURCE_DIR "/include ";
  // A 32-bit host can load only 32-bit libraries, so the plug-in must match the word size of this
  // program.
  if (sizeof(void *) == 4) cc += "-m32 ";
  // The paths are quoted for the shell, but defines is passed bare because it brings its own
  // quotes: -DNAME='"foo"' makes NAME the C string "foo".
  return wyntest::run(cc + defines + " -o '" + out + "' '" + source + "' 2>&1") == 0;
}

// The same program plays both parts, and this variable, set just for the child, tells them apart.
bool is_host() { return std::getenv("WYN_PLUGIN_HOST") != nullptr; }

// Needs WYN_PLUGIN_MARKS to be set, since a string can't be built from a null pointer. It is used
// in the host's test after the skip, and the parent sets both variables together.
std::string marks() { return std::getenv("WYN_PLUGIN_MARKS"); }

bool marked(std::string const &what) { return std::filesystem::exists(marks() + "/" + what); }

TEST(Plugins, HostFindsItsPluginsByName)
{
  // Keeps the host from building plug-ins and starting a further host.
  if (is_host()) GTEST_SKIP() << "this is the host";
  wyntest::TempDir dir;
  std::string lib = dir.path("wynlib");
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(dir.path("marks"));
  std::string src = dir.path("plugin.c");
  // The last byte of the array is the terminating zero, which must not end up in the C source.
  wyntest::write_file(src, std::vector<unsigned char>(plugin_source,
                                                      plugin_source + sizeof plugin_source - 1));
  // 0x000e04ff and 0x000e0402 differ in the lowest byte alone, while 0x000e0502 differs in the
  // byte above it, the one that leads to refusal.
  struct {
    char const *file, *defines;
  } const plugins[] = {
    // The patch level alone differs: taken.
    {"wyn_fmt_foo.so", "-DNAME='\"foo\"' -DVERSION=0x000e04ffu -DENTRY=vek_foo_format_fn"},
    // Minor version 5: refused and closed again.
    {"wyn_fmt_bar.so", "-DNAME='\"bar\"' -DVERSION=0x000e0502u -DENTRY=vek_bar_format_fn"},
    // No entry point: refused and closed again.
    {"wyn_fmt_baz.so", "-DNAME='\"baz\"' -DVERSION=0x000e0402u"},
    // No marker in the name: never opened.
    {"other_qux.so", "-DNAME='\"qux\"' -DVERSION=0x000e0402u -DENTRY=vek_qux_format_fn"},
  };
  for (auto const &p : plugins)
    ASSERT_TRUE(build_plugin(src, lib + "/" + p.file, p.defines)) << p.file;
  // Built outside wynlib/, so the host's first search can't meet it. The host moves it in later.
  ASSERT_TRUE(build_plugin(src, dir.path("wyn_fmt_late.so"),
                           "-DNAME='\"late\"' -DVERSION=0x000e0402u -DENTRY=vek_late_format_fn"));
  // Plug-ins are looked for beside the running program, so the program itself has to be in the
  // temporary directory.
  std::filesystem::copy_file("/proc/self/exe", dir.path("host"));
  std::filesystem::permissions(dir.path("host"), std::filesystem::perms::owner_all);
  wyntest::write_file(dir.path("data"), {1, 2, 3});
  std::string out;
  // The host uses relative paths for its data file and the late plug-in, so it must start in this
  // directory.
  int status = wyntest::run("cd '" + dir.dir() + "' && WYN_PLUGIN_HOST=1 WYN_PLUGIN_MARKS='" +
                                dir.path("marks") + "' ./host --gtest_filter='PluginHost.*' 2>&1",
                            &out);
  EXPECT_EQ(status, 0) << out;
  // A skipped test or a filter that matches nothing also exits with 0. The count of one passed
  // test rules both out.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(PluginHost, Run)
{
  if (!is_host()) GTEST_SKIP() << "run by Plugins.HostFindsItsPluginsByName";
  wyntest::MessageCapture capture;
  // Raised before the first lookup, so that the message about opening the plug-in is let through
  // to the capture.
  wyn_get_globals()->max_log_level = 4;
  // Asked for in capitals though the plug-in calls itself "foo": the lookup ignores case.
  wyn_format_handler_t const *foo = wyn_find_format("FOO", wyn_false);
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->version_code, 0x000e04ffu);
  EXPECT_TRUE(capture.contains("opening format plugin `vek_foo_format_fn'"));
  EXPECT_EQ(wyn_find_format("bar", wyn_false), nullptr);
  EXPECT_EQ(wyn_find_format("baz", wyn_false), nullptr);
  EXPECT_EQ(wyn_find_format("qux", wyn_false), nullptr);
  EXPECT_TRUE(marked("foo-loaded"));
  // The handler lives in the library's own static data, so the library must stay loaded while foo
  // is in use.
  EXPECT_FALSE(marked("foo-unloaded"));
  // Both marks are needed: the library had to be loaded before it could be refused, and was then
  // closed.
  EXPECT_TRUE(marked("bar-loaded") && marked("bar-unloaded"));
  EXPECT_TRUE(marked("baz-loaded") && marked("baz-unloaded"));
  EXPECT_FALSE(marked("qux-loaded"));

  // A plug-in added later is seen only after the end call.
  std::filesystem::rename("wyn_fmt_late.so", "wynlib/wyn_fmt_late.so");
  // The directory was already searched, and a miss doesn't start another search. vek_format_quit
  // drops that state, so the next lookup finds the new file.
  EXPECT_EQ(wyn_find_format("late", wyn_false), nullptr);
  vek_format_quit();
  wyn_format_handler_t const *late = wyn_find_format("late", wyn_false);
  ASSERT_NE(late, nullptr);
  // The pointer obtained before the end call still equals what a new lookup returns.
  EXPECT_EQ(wyn_find_format("foo", wyn_false), foo);

  wyn_stream_t *ft = wyn_open_read("data", nullptr, nullptr, "foo");
  ASSERT_NE(ft, nullptr);
  wyn_sample_t buf[8];
  // The data file holds three bytes, so a request for eight samples returns 3 and leaves the rest
  // of buf unset.
  ASSERT_EQ(wyn_read(ft, buf, 8), 3u);
  EXPECT_EQ(buf[2], 3 << 24);
  EXPECT_EQ(wyn_close(ft), 0);
}

} // namespace
