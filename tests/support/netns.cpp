/*
 * Runs a function in a forked child that first moves into a new network namespace. The function's
 * string result, or its exception text, returns through a pipe. Also runs shell commands that must
 * succeed.
 */
#include "support/netns.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zav::test {

namespace {

// The distinct exit codes let the parent tell "no namespace could be made" apart from a failure of
// the function itself.
constexpr int exit_no_namespace = 42;
constexpr int exit_failed = 43;

// Retries partial writes and stops silently on an error.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Forking keeps the caller's own network namespace untouched.
std::optional<std::string> run_in_new_netns(const std::function<std::string()>& fn, unsigned timeout_seconds) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(timeout_seconds);  // a hung child ends itself
    // A failed unshare yields nullopt in the parent rather than an error.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(exit_no_namespace);
    try {
      write_all(fds[1], fn());
    } catch (const std::exception& error) {
      // The exception text reaches the parent, which includes it in its error.
      write_all(fds[1], error.what());
      ::_exit(exit_failed);
    } catch (...) {
      ::_exit(exit_failed);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  // Reads until EOF, which arrives once the child exits, and retries reads interrupted by a
  // signal.
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == exit_no_namespace) return std::nullopt;
  // A child killed by its alarm has not exited normally, so it also throws here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("namespace child failed (status " + std::to_string(status) + "): " + output);
  }
  return output;
}

void netns_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // The command fails when the shell cannot start (-1), is killed by a signal, or exits nonzero.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace zav::test
