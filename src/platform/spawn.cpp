// Reading the standard output of a program started without a shell. The
// stream is a stdio cookie over the pipe, so that an ordinary fclose (or
// pclose) both closes the pipe and waits for the child.
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct child_t {
  int fd;
  pid_t pid;
};

ssize_t child_read(void *cookie, char *buf, size_t size)
{
  auto *c = static_cast<child_t *>(cookie);
  for (;;) {
    ssize_t n = read(c->fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int child_close(void *cookie)
{
  auto *c = static_cast<child_t *>(cookie);
  close(c->fd); // the child sees a broken pipe if it is still writing
  int status = 0;
  pid_t r;
  do r = waitpid(c->pid, &status, 0);
  while (r < 0 && errno == EINTR);
  vek_realloc(c, 0);
  return (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ? -1 : 0;
}

} // namespace

extern "C" FILE *vek_sys_spawn_reader(char const *const argv[])
{
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (!err) {
    // dup2 clears close-on-exec on the child's standard output only.
    err = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    if (!err)
      err = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv),
                         environ);
    posix_spawn_file_actions_destroy(&actions);
    if (!err) {
      close(fds[1]);
      auto *c = static_cast<child_t *>(vek_sys_alloc_zeroed(sizeof(child_t)));
      c->fd = fds[0];
      c->pid = pid;
      cookie_io_functions_t io = {child_read, nullptr, nullptr, child_close};
      if (FILE *f = fopencookie(c, "r", io)) return f;
      err = errno;
      child_close(c);
      errno = err;
      return nullptr;
    }
  }
  close(fds[0]);
  close(fds[1]);
  errno = err;
  return nullptr;
}
