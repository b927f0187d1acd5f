/*
 * Implements the relay. The constructor binds a loopback listener and starts accept_loop, which
 * dials the target for each accepted client and starts one pump thread per connection. pump moves
 * bytes both ways with poll and non-blocking recv and send, and on each pass reads flags the test
 * sets from its own thread: stalled, reset and one_way per relay, and the proxy-wide limit,
 * stall_after and reset_after. Relays are held by unique_ptr in relays_, so the reference each
 * thread holds stays valid as the vector grows; the destructor sets stop_, which every loop
 * checks, and joins all threads.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zav::test {

namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends without blocking so that stop_ is seen between waits of up to 50 ms for room; false on
// stop or on any other error.
bool write_all(int fd, const uint8_t* data, size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    const ssize_t done = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done > 0) {
      data += done;
      n -= size_t(done);
      continue;
    }
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (stop) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

tcp_proxy::tcp_proxy(uint16_t target_port, int receive_buffer) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set on the listening socket before it listens, so that accepted sockets take it over.
  if (receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local = loopback_address(0);
  socklen_t length = sizeof local;
  // Binding port 0 lets the system pick; getsockname then reads the chosen port.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    throw std::runtime_error("tcp_proxy: listen");
  port_ = ntohs(local.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

tcp_proxy::~tcp_proxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // No new relay can appear once the accept thread is joined, and pump never takes this lock, so
  // joining under it cannot wait on itself.
  std::lock_guard lock(mutex_);
  for (auto& r : relays_) {
    r->thread.join();
    if (r->client >= 0) ::close(r->client);
    if (r->target >= 0) ::close(r->target);
  }
}

size_t tcp_proxy::relays() {
  std::lock_guard lock(mutex_);
  return relays_.size();
}

void tcp_proxy::stall() {
  std::lock_guard lock(mutex_);
  // Applies only to relays existing now; later connections start unstalled, as do those of resume
  // and the other per-relay switches.
  for (auto& r : relays_) r->stalled = true;
}

void tcp_proxy::resume() {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_) r->stalled = false;
}

void tcp_proxy::stall_toward_target() {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_) r->one_way = true;
}

void tcp_proxy::reset_client_side() {
  std::lock_guard lock(mutex_);
  for (auto& r : relays_) r->reset = true;
}

void tcp_proxy::accept_loop() {
  while (!stop_) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int client = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) {
      // A failure after stop_ is the shutdown from the destructor; any other failure is retried.
      if (stop_) return;
      continue;
    }
    // To the target from the client's own port, as the client itself would dial; when a relay
    // that was stalled still holds that pair of ports, from a port of the system's choice.
    int target = -1;
    // SO_REUSEADDR and SO_REUSEPORT let the outgoing socket bind the client's port while the
    // client's socket still holds it; if a stalled relay already owns that pair of ports, connect
    // fails and port 0 is tried.
    for (const uint16_t port : {ntohs(peer.sin_port), uint16_t{0}}) {
      target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(target, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(target, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      const sockaddr_in from = loopback_address(port);
      const sockaddr_in to = loopback_address(target_port_);
      if (::bind(target, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(target, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        break;
      ::close(target);
      target = -1;
    }
    // With both tries failed, the client is dropped.
    if (target < 0) {
      ::close(client);
      continue;
    }
    auto r = std::make_unique<relay>();
    r->client = client;
    r->target = target;
    // Taken at accept time, so a later end_after_answer() affects only newer connections.
    r->end_after_answer_ms = end_after_answer_ms_;
    relay& ref = *r;
    std::lock_guard lock(mutex_);
    relays_.push_back(std::move(r));
    // Started under the lock after the push, so relays_ already owns the relay the thread refers
    // to.
    ref.thread = std::thread([this, &ref] { pump(ref); });
  }
}

void tcp_proxy::pump(relay& r) {
  std::vector<uint8_t> buffer(64 * 1024);
  bool client_open = true;
  while (!stop_) {
    if (r.reset && client_open) {
      // A zero linger makes the close send a reset; the target socket stays open and is never read
      // again.
      const linger hard{1, 0};
      ::setsockopt(r.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(r.client);
      r.client = -1;
      client_open = false;
    }
    // A stalled or reset relay reads nothing, so the kernel buffers fill and hold the peers back.
    if (r.stalled || !client_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int wait_ms = 50;
    if (r.end_after_answer_ms > 0 && r.answered != std::chrono::steady_clock::time_point{}) {
      const auto end = r.answered + std::chrono::milliseconds(r.end_after_answer_ms);
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        ::shutdown(r.client, SHUT_WR);
        // Zeroed so that the shutdown happens once.
        r.end_after_answer_ms = 0;
      } else {
        // The poll wait is cut to the deadline: with 300 ms after an answer and 280 ms gone, it
        // waits 20 ms.
        wait_ms = int(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
      }
    }
    // A side not polled reports nothing.
    pollfd p[2] = {{r.one_way ? -1 : r.client, POLLIN, 0}, {r.target, POLLIN, 0}};
    if (::poll(p, 2, wait_ms) <= 0) continue;
    // Limited: what the rate allows since it was set, however late this thread wakes, looked at
    // every 20 ms.
    constexpr auto slice = std::chrono::milliseconds(20);
    const size_t limit = limit_;
    // A new limit restarts the count from now with nothing let through yet.
    if (limit != r.limit) {
      r.limit = limit;
      r.limited_since = std::chrono::steady_clock::now();
      r.limited_bytes = 0;
    }
    for (int side = 0; side < 2; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? r.client : r.target, to = side == 0 ? r.target : r.client;
      size_t most = buffer.size();
      if (side == 0 && limit > 0) {
        std::this_thread::sleep_for(slice);
        const double since =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - r.limited_since).count();
        // The allowance is the rate times the time since the limit was set, less what already
        // went: at 1000 bytes a second, 0.5 s and 400 bytes sent, up to 100 bytes.
        const double allowed = double(limit) * since - double(r.limited_bytes);
        if (allowed < 1) continue;
        most = std::min(most, size_t(allowed));
      }
      const ssize_t got = ::recv(from, buffer.data(), most, MSG_DONTWAIT);
      // End of stream or a hard error on one side half-closes the other side's writing and ends
      // this relay's thread.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (got > 0 && !write_all(to, buffer.data(), size_t(got), stop_)) return;
      // Only the first bytes from the target set `answered`, which starts the end_after_answer
      // clock.
      if (got > 0 && side == 1 && r.answered == std::chrono::steady_clock::time_point{})
        r.answered = std::chrono::steady_clock::now();
      if (got > 0 && side == 0) {
        r.relayed += size_t(got);
        r.limited_bytes += size_t(got);
        const size_t after = stall_after_;
        // Both thresholds count all bytes relayed from the client on this connection, checked
        // after each read.
        if (after > 0 && r.relayed >= after) r.stalled = true;
        const size_t reset_after = reset_after_;
        if (reset_after > 0 && r.relayed >= reset_after) r.reset = true;
      }
    }
  }
}

}  // namespace zav::test
