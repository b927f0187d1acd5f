// A TCP relay on loopback for the transport tests: it accepts connections and forwards each to a
// target port, byte for byte both ways, until the test stalls it (nothing more is read or
// written on either side, both connections stay open, until the test resumes it) or resets the
// accepted side only (the connection to the target stays open and silent: a half-open connection
// as the target sees it). The outgoing connection leaves from the accepted peer's own port, which
// a peer that listens on that port too (port reuse) sees as its own address, or, when a relay
// that the test stalled still holds that pair of ports to the target, from a port of the system's
// choice: a peer that gives a stalled connection up can dial again through the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zav::test {

class tcp_proxy {
 public:
  // Listens on 127.0.0.1, on a port of the system's choice; `receive_buffer` > 0 shrinks the
  // accepted sockets' receive buffers, so that a stalled relay holds its client back soon.
  explicit tcp_proxy(uint16_t target_port, int receive_buffer = 0);
  ~tcp_proxy();
  tcp_proxy(const tcp_proxy&) = delete;
  tcp_proxy& operator=(const tcp_proxy&) = delete;

  uint16_t port() const { return port_; }
  size_t relays();
  // Stops relaying on every connection so far; they stay open.
  void stall();
  // Relays again on every stalled connection.
  void resume();
  // Stops relaying from the client to the target on every connection so far, while what the
  // target sends, and its end of stream, still reach the client: a target that closes a
  // connection through which nothing comes any more is heard by the client.
  void stall_toward_target();
  // Relays this many bytes a second from each client to the target on average, however late its
  // thread wakes (0: as fast as they come), as a slow path would.
  void limit(size_t bytes_per_second) { limit_ = bytes_per_second; }
  // Every connection stalls for good once it has relayed this many bytes from its client (0:
  // never), as a path that stops each new connection after a few bytes would.
  void stall_after(size_t bytes) { stall_after_ = bytes; }
  // Every connection has its client side reset (as reset_client_side() does) once it has relayed
  // this many bytes from its client (0: never), as a path that resets each new connection after
  // a few bytes would.
  void reset_after(size_t bytes) { reset_after_ = bytes; }
  // Resets every accepted connection so far (the client sees a reset) and leaves the
  // connections to the target open and silent.
  void reset_client_side();
  // Every connection accepted from now on has its client side closed this long after the
  // target's first bytes reached the client (0: never), as a target that answers a connection and
  // ends it would; the target's side is closed once the client closes.
  void end_after_answer(std::chrono::milliseconds after) { end_after_answer_ms_ = after.count(); }

 private:
  struct relay {
    int client = -1, target = -1;
    std::atomic<bool> stalled{false}, reset{false}, one_way{false};
    size_t relayed = 0;  // bytes from the client to the target
    // When the client side is closed after the target's answer (0: never), and when that came.
    int64_t end_after_answer_ms = 0;
    std::chrono::steady_clock::time_point answered{};
    // The limit in force, since when, and what it let through since then.
    size_t limit = 0;
    std::chrono::steady_clock::time_point limited_since;
    size_t limited_bytes = 0;
    std::thread thread;
  };
  void accept_loop();
  void pump(relay& r);

  uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> limit_{0}, stall_after_{0}, reset_after_{0};
  std::atomic<int64_t> end_after_answer_ms_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<relay>> relays_;
  std::thread accept_thread_;
};

}  // namespace zav::test
