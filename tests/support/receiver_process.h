// A multi-TCP receiver in a process of its own, which a test or a measurement stops (SIGSTOP) and
// lets go on (SIGCONT) as a whole, as a long collection pause, swapping or a starved processor
// would: every thread of the receiver stops at once, while the kernel goes on taking its
// connections' bytes. The receiver delivers numbered messages (their first four bytes, as
// message_stream writes them) back to this process.
//
// The child is a program of the caller's that calls serve_receiver_process(): the test program
// itself (a DISABLED_ test run by filter) or the measurement with an argument of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav::test {

// The child's side: runs the receiver (in the network namespace the parent named, if any), tells
// the parent its port, reports every message delivered, and ends when the parent says so. 0 when
// it ran to its end.
int serve_receiver_process();

class receiver_process {
 public:
  // What the receiver counted, as it ended.
  struct counts {
    uint64_t delivered = 0;
    uint64_t dropped_backlog = 0;
    uint64_t dropped_incomplete = 0;
    uint64_t refused = 0;
  };

  // Starts `argv` (a program that calls serve_receiver_process()) with the receiver made in the
  // network namespace `netns` (empty: this one) and waits for its port.
  explicit receiver_process(const std::vector<std::string>& argv, const std::string& netns = "");
  ~receiver_process();
  receiver_process(const receiver_process&) = delete;
  receiver_process& operator=(const receiver_process&) = delete;

  // 0 when the receiver did not start.
  uint16_t port() const { return port_; }

  // Stops the whole process, and returns once it is stopped; lets it go on.
  void pause();
  void resume();

  // The numbers of the messages delivered so far, in the order they came.
  std::vector<uint32_t> arrivals();
  // Waits until message `number` has come or the time is up.
  bool wait_for(uint32_t number, std::chrono::milliseconds timeout);
  // Ends the receiver and waits for the process; what it counted (nullopt when it did not say).
  std::optional<counts> finish();

 private:
  void read_reports();

  pid_t pid_ = -1;
  int socket_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<uint32_t> arrivals_;
  std::optional<counts> counts_;
  std::thread reader_;
};

}  // namespace zav::test
