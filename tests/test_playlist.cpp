// Playlists: kind by name, .m3u and .pls entries with the list's directory,
// comments, nesting, pipes and URLs, and the callback's stop.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using wyntest::HttpServer;
using wyntest::MessageCapture;
using wyntest::TempDir;

namespace {

struct kind_case {
  char const *name;
  // 0 is no playlist, 1 is .m3u and 2 is .pls.
  int kind;
};

class PlaylistKind : public testing::TestWithParam<kind_case> {};

TEST_P(PlaylistKind, FollowsTheNameOrItsPartBeforeTheQuery)
{
  EXPECT_EQ(vek_playlist_type(GetParam().name), GetParam().kind);
  // The yes-or-no call must agree with the kind for the same name.
  EXPECT_EQ(wyn_is_playlist(GetParam().name), GetParam().kind != 0);
}

// The dot is needed, so "m3u" is no list while ".m3u" is. The ending may close the whole name,
// even inside a query as in "a.wav?x.m3u", or stand before the query. With two question marks, a
// cut at the first would leave "a.pls" and give 2, but 0 is expected. A name that starts with a
// pipe is never a list by its ending.
INSTANTIATE_TEST_SUITE_P(
    Names, PlaylistKind,
    testing::Values(kind_case{"a.m3u", 1}, kind_case{"A.M3U", 1}, kind_case{"x/y.pls", 2},
                    kind_case{"list.PlS", 2}, kind_case{".m3u", 1}, kind_case{"m3u", 0},
                    kind_case{"a.wav", 0}, kind_case{"http://h/LIST.M3U?id=3&x=y", 1},
                    kind_case{"http://h/a.pls?q=1?r=2", 0}, kind_case{"http://h/a.wav?x.m3u", 1},
                    kind_case{"a.m3u?", 1}, kind_case{"|cat a.m3u", 0}, kind_case{"", 0}));

using entries_t = std::vector<std::string>;

// Returning 0 asks for the next entry. The name is copied into a string, so it need not outlive
// the call.
int collect(void *data, char const *name)
{
  static_cast<entries_t *>(data)->push_back(name);
  return 0;
}

// Nonzero asks the parser to stop. The counter shows whether it obeyed: a second call would make
// it 2.
int count_and_stop(void *calls, char const *)
{
  ++*static_cast<int *>(calls);
  return 1;
}

class Playlists : public testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so lists written by one test aren't seen
  // by another.
  TempDir dir;
  std::string put(std::string const &name, std::string const &text)
  {
    wyntest::write_file(dir.path(name), {text.begin(), text.end()});
    return dir.path(name);
  }
  // Checks the return value and hands back the entries in the order delivered. A wrong result is
  // recorded without ending the test, so the caller can still compare the entries.
  entries_t parse(std::string const &name, int expected_result = 0)
  {
    entries_t got;
    EXPECT_EQ(wyn_parse_playlist(collect, &got, name.c_str()), expected_result);
    return got;
  }
};

TEST_F(Playlists, M3uEntriesTakeTheListsDirectory)
{
  std::filesystem::create_directories(dir.path("music/lists"));
  // A # ends the entry even in mid-line, and blanks before it or at the end of a line are cut,
  // while the blank inside "sub dir/g h.wav" stays. Lines left empty give nothing. CRLF endings
  // and a last line without a newline are accepted. Absolute paths and URLs, whatever the case of
  // the scheme, get no directory.
  put("music/lists/x.m3u", "#EXTM3U\n"
                           "a.wav #the first one\n"
                           "  \t\n"
                           "# b.wav\n"
                           "/abs/c.wav\r\n"
                           "http://host/d.wav\n"
                           "HTTPS://host/e.wav\n"
                           "ftp://host/f.wav\n"
                           "sub dir/g h.wav\t \f\n"
                           "last.wav");
  std::string const d = dir.path("music/lists");
  EXPECT_EQ(parse(d + "/x.m3u"),
            (entries_t{d + "/a.wav", "/abs/c.wav", "http://host/d.wav", "HTTPS://host/e.wav",
                       "ftp://host/f.wav", d + "/sub dir/g h.wav", d + "/last.wav"}));
}

TEST_F(Playlists, PlsTakesOnlyFileLines)
{
  // A key must be "File" in any case followed by digits, so "Files" gives nothing, and neither
  // does an empty value. The value starts after the first '=', which keeps the later one in
  // "u=v.wav". A semicolon starts a comment, here both after a value and at the head of a line.
  std::string const list = put("p.pls", "[playlist]\n"
                                        "File1=x.wav\n"
                                        "file12=y.wav ; a comment\n"
                                        "Title1=z\n"
                                        "NumberOfEntries=2\n"
                                        "File3=\n"
                                        "Files=w.wav\n"
                                        "FILE4=http://h/u=v.wav\n"
                                        "; File5=q.wav\n"
                                        "# not a comment here\n");
  EXPECT_EQ(parse(list), (entries_t{dir.path("x.wav"), dir.path("y.wav"), "http://h/u=v.wav"}));
}

TEST_F(Playlists, NestedListsAreReadInPlace)
{
  put("inner.pls", "File1=b.wav\n");
  // The list names itself before its real entry, so c.wav arrives only if reading goes on after
  // the refusal.
  put("loop.m3u", "loop.m3u\nc.wav\n");
  std::string const outer = put("outer.m3u", "a.wav\ninner.pls\nmissing.m3u\nloop.m3u\nd.wav\n");
  MessageCapture capture;
  // A missing nested list and one naming itself fail on their own; the
  // parent goes on.
  EXPECT_EQ(parse(outer), (entries_t{dir.path("a.wav"), dir.path("b.wav"), dir.path("c.wav"),
                                     dir.path("d.wav")}));
  EXPECT_TRUE(capture.contains("Can't open playlist file `" + dir.path("missing.m3u") + "'"));
  EXPECT_TRUE(capture.contains("playlist `" + dir.path("loop.m3u") + "' names itself"));
}

TEST_F(Playlists, ListNamedAgainDeeperOnThePathIsSkipped)
{
  put("a.m3u", "b.m3u\na.wav\n");
  put("b.m3u", "a.m3u\nb.wav\n");
  MessageCapture capture;
  // a.m3u opens b.m3u, which names a.m3u again. That is refused although it isn't b.m3u's own
  // name, so the check covers the lists still open further up. b.m3u then gives b.wav, and a.m3u
  // goes on to a.wav.
  EXPECT_EQ(parse(dir.path("a.m3u")), (entries_t{dir.path("b.wav"), dir.path("a.wav")}));
  EXPECT_TRUE(capture.contains("playlist `" + dir.path("a.m3u") + "' names itself"));
}

TEST_F(Playlists, NestingDeeperThanTheLimitFails)
{
  // l0 names l1 ... names l39, each list with one entry of its own.
  for (int i = 0; i < 40; ++i)
    put("l" + std::to_string(i) + ".m3u",
        "e" + std::to_string(i) + ".wav\nl" + std::to_string(i + 1) + ".m3u\n");
  MessageCapture capture;
  entries_t const got = parse(dir.path("l0.m3u"));
  // l0 to l32 are read and give one entry each, 33 in all. l33 is refused, so the lists after it
  // are never opened. The call itself still returns 0.
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got.back(), dir.path("e32.wav"));
  EXPECT_TRUE(capture.contains("playlist `" + dir.path("l33.m3u") + "' nested too deeply"));
}

TEST_F(Playlists, ListsOpenedInOneCallAreBounded)
{
  // Each level names the next twice: 2^13 - 1 opens without a bound.
  int const levels = 12;
  for (int i = 0; i < levels; ++i) {
    std::string const next = "n" + std::to_string(i + 1) + ".m3u\n";
    // end.wav stands in the outermost list, after both nested names, so it can be delivered only
    // once the work below has been given up.
    put("n" + std::to_string(i) + ".m3u", next + next + (i == 0 ? "end.wav\n" : ""));
  }
  put("n" + std::to_string(levels) + ".m3u", "leaf.wav\n");
  MessageCapture capture;
  entries_t const got = parse(dir.path("n0.m3u"));
  ASSERT_FALSE(got.empty());
  // The lists between the outermost and the leaves hold no plain entries. Entries therefore come
  // from leaves and end.wav alone, and are fewer than the lists opened.
  EXPECT_LT(got.size(), 1024u);
  // The plain entries of the lists still open are delivered after the cut.
  EXPECT_EQ(got.back(), dir.path("end.wav"));
  // The message names the list given by the caller, not the one at which the bound was met.
  EXPECT_TRUE(capture.contains("playlist `" + dir.path("n0.m3u") +
                               "' leads to more than 1024 lists; skipping the rest"));
  // After the cut, lists still open may name further lists. Those are skipped without repeating
  // the warning.
  size_t warnings = 0;
  for (auto const &m : capture.messages())
    if (m.text.find("more than 1024 lists") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(Playlists, CommandEntriesAreDropped)
{
  std::string const list = put("c.m3u", "|echo hi > x.wav\na.wav\n");
  MessageCapture capture;
  // An entry with a leading pipe would run a shell command chosen by the list's text. It is
  // dropped with a message, and the next entry is still read.
  EXPECT_EQ(parse(list), (entries_t{dir.path("a.wav")}));
  EXPECT_TRUE(capture.contains("ignoring entry `|echo hi > x.wav', which names a command"));
}

TEST_F(Playlists, EntriesOfAPipeNamedListGetNoDirectory)
{
  put("p.m3u", "a.wav\n/abs/b.wav\nsub/c.wav\n|touch " + dir.path("ran") + "\nhttp://h/d.wav\n");
  MessageCapture capture;
  // The command's words contain slashes, but no directory is taken from them, so relative entries
  // stay as written. The caller may name a command as the list itself, yet a command inside its
  // output is still dropped.
  EXPECT_EQ(parse("|cat " + dir.path("p.m3u")),
            (entries_t{"a.wav", "/abs/b.wav", "sub/c.wav", "http://h/d.wav"}));
  EXPECT_TRUE(capture.contains("which names a command"));
}

TEST_F(Playlists, CallbackStopEndsWithSuccess)
{
  std::string const list = put("s.m3u", "a.wav\nb.wav\n");
  int calls = 0;
  // A stop asked for by the callback counts as success, so the result can't tell it from a list
  // read to its end.
  EXPECT_EQ(wyn_parse_playlist(count_and_stop, &calls, list.c_str()), 0);
  EXPECT_EQ(calls, 1);
}

// A stop closes the input while the download or the command is still
// writing, which ends it with a failure of its own; that is no read error.
TEST_F(Playlists, CallbackStopOfALargeListEndsWithSuccess)
{
  std::string text;
  // This makes about 4.7 MB, far more than a pipe usually buffers, so the sender still has data to
  // write when the first entry stops the parser.
  for (int i = 0; i < 300000; ++i) text += "entry" + std::to_string(i) + ".wav\n";
  put("big.m3u", text);
  HttpServer server(dir.dir());
  // Port 0 means that the server isn't running; going on would test a failed connection instead.
  ASSERT_NE(server.port(), 0);
  std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
  for (std::string const &name : {base + "/big.m3u", "|cat " + dir.path("big.m3u")}) {
    SCOPED_TRACE(name);
    MessageCapture capture;
    int calls = 0;
    EXPECT_EQ(wyn_parse_playlist(count_and_stop, &calls, name.c_str()), 0);
    EXPECT_EQ(calls, 1);
    // The return value alone wouldn't show a spurious complaint about the writer's broken
    // connection.
    EXPECT_FALSE(capture.contains("error reading playlist"));
  }
}

TEST_F(Playlists, MissingListFails)
{
  MessageCapture capture;
  // Here the open fails, and the message ends with the system's own reason.
  parse(dir.path("none.m3u"), -1);
  EXPECT_TRUE(capture.contains("Can't open playlist file `" + dir.path("none.m3u") +
                               "': No such file or directory"));
}

TEST_F(Playlists, ReadingADirectoryFails)
{
  // On Linux a directory can be opened for reading, and the read then fails. The error therefore
  // comes later than for a missing file and has its own message.
  std::filesystem::create_directories(dir.path("d.m3u"));
  MessageCapture capture;
  parse(dir.path("d.m3u"), -1);
  EXPECT_TRUE(capture.contains("error reading playlist file `" + dir.path("d.m3u") + "'"));
}

TEST_F(Playlists, PipeAndUrlInputs)
{
  put("list.m3u", "a.wav\n/b.wav\n");
  // A command's output: its name holds no '/' before the command's words
  // end, so only the part up to the last '/' becomes the directory.
  entries_t const piped = parse("|printf 'x.wav\\n'");
  EXPECT_EQ(piped, (entries_t{"x.wav"}));

  HttpServer server(dir.dir());
  ASSERT_NE(server.port(), 0);
  std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
  // The query is dropped before the directory is taken, so a.wav lands beside the list. "/b.wav"
  // counts as an absolute path and isn't joined to the host.
  EXPECT_EQ(parse(base + "/list.m3u?session=1"),
            (entries_t{base + "/a.wav", "/b.wav"}));
  MessageCapture capture;
  // A missing document shows up as a read error, unlike a missing local file, which fails at the
  // open.
  parse(base + "/absent.m3u", -1);
  EXPECT_TRUE(capture.contains("error reading playlist file URL `" + base + "/absent.m3u'"));
}

} // namespace
