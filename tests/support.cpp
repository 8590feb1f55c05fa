/*
 * Supports the suites with message capture, scratch directories, shell commands and a local web
 * server. A capture swaps the handler in the library's globals and appends to one file-level list,
 * so keep a single MessageCapture alive at a time. The constructors acquire a handler, directory
 * or process and the destructors give it back.
 */
#include "support.h"

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wyntest {

namespace {
std::vector<Message> captured;
wyn_message_handler_fn saved_handler;
uint32_t saved_level;

void capture_handler(unsigned level, char const *source, char const *fmt, va_list ap)
{
  // Text beyond 4095 characters is cut; vsnprintf still ends it with a null.
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  captured.push_back({level, source ? source : "", buf});
}
} // namespace

MessageCapture::MessageCapture()
{
  captured.clear();
  saved_handler = wyn_get_globals()->message_handler;
  saved_level = wyn_get_globals()->max_log_level;
  wyn_get_globals()->message_handler = capture_handler;
}

MessageCapture::~MessageCapture()
{
  wyn_get_globals()->message_handler = saved_handler;
  wyn_get_globals()->max_log_level = saved_level;
}

std::vector<Message> const &MessageCapture::messages() const { return captured; }

bool MessageCapture::contains(std::string const &text) const
{
  for (auto const &m : captured)
    if (m.text.find(text) != std::string::npos) return true;
  return false;
}

void MessageCapture::clear() { captured.clear(); }

TempDir::TempDir()
{
  std::string base = std::string(WYN_TEST_BINARY_DIR) + "/tmp-XXXXXX";
  std::filesystem::create_directories(WYN_TEST_BINARY_DIR);
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) std::abort();
  dir_ = tmpl.data();
}

TempDir::~TempDir()
{
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::path(std::string const &name) const { return dir_ + "/" + name; }

std::string py(std::string const &script)
{
  // The script lands inside shell double quotes, so it must use single quotes itself.
  return std::string(WYN_TEST_PYTHON) + " -W ignore -c \"" + script + "\"";
}

int run(std::string const &command, std::string *out)
{
  FILE *p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even without out, so the command can't block on a full pipe.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace wyntest

extern char **environ;

namespace wyntest {

HttpServer::HttpServer(std::string const &dir)
{
  int fds[2];
  if (pipe(fds)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Port 0 lets the system pick a free port; -u makes the line announcing it arrive at once.
  char const *argv[] = {"timeout", "120", WYN_TEST_PYTHON, "-u", "-m", "http.server", "0",
                        "--bind", "127.0.0.1", "--directory", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "timeout", &fa, nullptr, const_cast<char **>(argv), environ)) pid = 0;
  pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // With this end left open, fgets would wait forever after a failed spawn.
  close(fds[1]);
  FILE *out = fdopen(fds[0], "r");
  char line[512];
  if (out && fgets(line, sizeof line, out))
    if (char const *p = strstr(line, " port ")) port_ = atoi(p + 6);
  if (out) fclose(out);
}

HttpServer::~HttpServer()
{
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

} // namespace wyntest
