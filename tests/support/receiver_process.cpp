/*
 * Runs a TCP receiver in a child process and carries what it delivers back to the parent over a
 * Unix socket pair. The constructor spawns the program with the child's end of the pair named in
 * an environment variable; serve_receiver_process in the child reads it, builds the receiver and
 * writes its two-byte port first. After that the child writes one four-byte number per delivered
 * message and, once the parent shuts its writing side, a marker followed by four 64-bit counts. In
 * the parent a reader thread turns that stream into arrivals_ and counts_ under mutex_, and
 * finish() joins it once the child has exited.
 */
#include "support/receiver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/network_namespace.h"
#include "transport/buffer_destination.h"
#include "transport/tcp_receive.h"

extern char** environ;

namespace zav::test {

namespace {

// The parent passes the child's descriptor number and the namespace name through these; the
// constructor strips any inherited copies before adding its own.
constexpr const char* fd_variable = "ZAV_TEST_RECEIVER_FD";
constexpr const char* netns_variable = "ZAV_TEST_RECEIVER_NETNS";
// Stands before the counts, where a message's number would.
constexpr uint32_t counts_marker = 0xFFFFFFFF;

// Loops until every byte is out, retrying on EINTR; MSG_NOSIGNAL makes a closed peer a false
// return instead of a SIGPIPE.
bool send_all(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// False at the end of the stream, or when nothing came within `timeout_ms` (-1: no limit).
bool read_all(int fd, void* data, size_t size, int timeout_ms = -1) {
  auto* at = static_cast<uint8_t*>(data);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    // The timeout applies to each wait for more bytes, not to the whole read.
    const int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    // Zero from poll is the timeout; any other failure than EINTR ends the read.
    if (polled <= 0) return false;
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Reports the number of every message delivered, from the receiver's thread.
class reporting_destination : public ZAV_multicast::buffer_destination_t {
 public:
  reporting_destination(int fd, std::mutex& mutex) : fd_(fd), mutex_(mutex) {}
  // Called once per message, so the number and the byte count start over for each one.
  bool begin(size_t) override {
    number_ = 0;
    at_ = 0;
    return true;
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    // Only the first four bytes of the message land in number_, however the calls split them:
    // writes of 3 then 5 bytes copy 3 and then 1. at_ keeps counting past 4, so later chunks copy
    // nothing.
    if (at_ < 4) std::memcpy(reinterpret_cast<uint8_t*>(&number_) + at_, bytes, std::min<size_t>(4 - at_, length));
    at_ += length;
    return length;
  }
  void end() override {
    // serve_receiver_process writes the marker and counts on the same descriptor from another
    // thread; the shared lock keeps a report from landing inside them.
    std::lock_guard lock(mutex_);
    send_all(fd_, &number_, sizeof number_);
  }

 private:
  int fd_;
  std::mutex& mutex_;
  uint32_t number_ = 0;
  size_t at_ = 0;
};

}  // namespace

int serve_receiver_process() {
  const char* fd_text = std::getenv(fd_variable);
  if (!fd_text) return 1;
  // The descriptor was left open across the exec by the parent's constructor.
  const int fd = std::atoi(fd_text);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Entered before the receiver is built, so that its listening socket belongs to that namespace.
  if (const char* netns = std::getenv(netns_variable); netns && *netns) network_namespace::enter(netns);
  std::mutex mutex;
  reporting_destination destination(fd, mutex);
  ZAV_tcp::receive receiver({}, &destination);
  const uint16_t port = receiver.port();
  // The port is sent even when it is 0, which the parent keeps as its sign of a failed start.
  if (!send_all(fd, &port, sizeof port) || port == 0) return 1;
  // Until the parent ends the stream.
  for (char byte = 0;;) {
    // Reads and discards until the parent's shutdown in finish() gives end of stream; any other
    // error also ends the wait.
    const ssize_t got = ::read(fd, &byte, 1);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  const auto counted = receiver.message_counts();
  const uint32_t marker = counts_marker;
  const uint64_t values[] = {counted.delivered, counted.dropped_backlog, counted.dropped_incomplete, counted.refused};
  // Held to the end, so that no message report from the receiver's thread follows the marker
  // before the counts.
  std::lock_guard lock(mutex);
  return send_all(fd, &marker, sizeof marker) && send_all(fd, values, sizeof values) ? 0 : 1;
}

receiver_process::receiver_process(const std::vector<std::string>& argv, const std::string& netns) {
  int pair[2];
  // On either failure nothing is started: pid_ and socket_ stay -1 and port_ 0.
  if (argv.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  // The child's end outlives the exec; this end does not.
  ::fcntl(pair[1], F_SETFD, 0);
  // The child gets this process's environment with both variables replaced, so a nested test does
  // not inherit stale values.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, fd_variable, std::strlen(fd_variable)) == 0) continue;
    if (std::strncmp(*entry, netns_variable, std::strlen(netns_variable)) == 0) continue;
    variables.emplace_back(*entry);
  }
  variables.push_back(std::string(fd_variable) + "=" + std::to_string(pair[1]));
  variables.push_back(std::string(netns_variable) + "=" + netns);
  std::vector<char*> envp, args;
  // These pointers point into `variables` and `argv_copy`, which must stay alive until posix_spawn
  // has copied them.
  for (auto& text : variables) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& text : argv_copy) args.push_back(text.data());
  args.push_back(nullptr);
  // posix_spawn takes args[0] as a path, with no search of PATH.
  const int spawned = ::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data());
  ::close(pair[1]);
  socket_ = pair[0];
  // socket_ is kept even here and closed by the destructor.
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // A sanitised test program takes a while to start.
  uint16_t port = 0;
  // If no port comes in time, port_ stays 0 and no reader starts, but pid_ stays set so finish()
  // still ends the child.
  if (!read_all(socket_, &port, sizeof port, 60'000)) return;
  port_ = port;
  // The thread uses `this`; finish(), called by the destructor, joins it before the members go.
  reader_ = std::thread([this] { read_reports(); });
}

receiver_process::~receiver_process() {
  // Joins the reader before its socket is closed under it.
  finish();
  if (socket_ >= 0) ::close(socket_);
}

void receiver_process::read_reports() {
  for (;;) {
    uint32_t number = 0;
    // Returns when the child's end closes, as it does when the child exits.
    if (!read_all(socket_, &number, sizeof number)) return;
    if (number == counts_marker) {
      uint64_t values[4] = {};
      if (!read_all(socket_, values, sizeof values)) return;
      std::lock_guard lock(mutex_);
      counts_ = counts{values[0], values[1], values[2], values[3]};
      continue;
    }
    std::lock_guard lock(mutex_);
    arrivals_.push_back(number);
  }
}

void receiver_process::pause() {
  // Waiting with WUNTRACED returns only once the child has stopped, so every receiver thread is
  // halted when pause() returns.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  int status = 0;
  ::waitpid(pid_, &status, WUNTRACED);
}

void receiver_process::resume() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  int status = 0;
  ::waitpid(pid_, &status, WCONTINUED);
}

std::vector<uint32_t> receiver_process::arrivals() {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool receiver_process::wait_for(uint32_t number, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Searched from the newest, where a just-awaited number most likely is; polled every 10 ms
      // until the deadline.
      for (auto it = arrivals_.rbegin(); it != arrivals_.rend(); ++it)
        if (*it == number) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<receiver_process::counts> receiver_process::finish() {
  // SIGCONT first, so that a paused child can see the end of stream and answer with its counts;
  // shutdown gives it that end.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::shutdown(socket_, SHUT_WR);
    int status = 0;
    // The child gets 30 seconds to report and exit, and is killed after that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A second call, such as the destructor's, skips the child.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  // nullopt when the marker never came, for example when the child was killed.
  return counts_;
}

}  // namespace zav::test
