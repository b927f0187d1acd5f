// The multi-TCP receiver's dial-backs under way, oldest first, each with the time it is abandoned.
// A dial whose connection the kernel has made is no longer abandoned, neither at its deadline nor
// to make room for another: its handler may wait behind the timer's or behind the reads of other
// connections, and the sender may already have written on it. The handler takes it off.
//
// Not thread-safe: the receiver calls it under its lock.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace ZAV_tcp::tcp_details {

// Whether the kernel has made the connection that the socket dials: not a socket still waiting
// for an answer, nor one that failed or never started.
inline bool dial_connected(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state != TCP_SYN_SENT && info.tcpi_state != TCP_CLOSE;
}

template <typename Dial>
class dials_under_way {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // At most `bound` dials are under way at once; beyond it the oldest that has not connected is
  // abandoned to make room.
  explicit dials_under_way(size_t bound) : bound_(bound) {}

  // Adds the dial of socket `fd`, and puts into `evicted` the dial that made room for it, if one
  // had to. False, and nothing added, when every dial under way has connected: their handlers
  // free their places soon, and a dial is not started beyond the bound.
  bool add(Dial dial, int fd, time_point deadline, std::optional<Dial>& evicted) {
    if (dials_.size() >= bound_) {
      const auto oldest = std::find_if(dials_.begin(), dials_.end(), [](entry& e) { return !settled(e); });
      if (oldest == dials_.end()) return false;
      evicted = std::move(oldest->dial);
      dials_.erase(oldest);
    }
    dials_.push_back({std::move(dial), fd, deadline});
    return true;
  }

  // Takes off and returns the dials whose deadline has passed at `now` without a connection.
  std::vector<Dial> take_overdue(time_point now) {
    std::vector<Dial> overdue;
    for (auto it = dials_.begin(); it != dials_.end() && it->deadline <= now;) {
      if (settled(*it)) {
        ++it;
        continue;
      }
      overdue.push_back(std::move(it->dial));
      it = dials_.erase(it);
    }
    return overdue;
  }

  // The earliest deadline of a dial that may still be abandoned at it.
  std::optional<time_point> next_deadline() const {
    for (const entry& e : dials_)
      if (!e.connected) return e.deadline;
    return std::nullopt;
  }

  // The dial's handler has run: connected or not, it is no longer under way.
  void remove(const Dial& dial) {
    std::erase_if(dials_, [&](const entry& e) { return e.dial == dial; });
  }

  // Whether a dial under way has connected already.
  bool any_connected() {
    return std::any_of(dials_.begin(), dials_.end(), [](entry& e) { return settled(e); });
  }

  size_t size() const { return dials_.size(); }
  bool empty() const { return dials_.empty(); }

 private:
  struct entry {
    Dial dial;
    int fd = -1;
    time_point deadline;
    bool connected = false;  // once seen connected, it stays so until its handler runs
  };

  static bool settled(entry& e) {
    if (!e.connected) e.connected = dial_connected(e.fd);
    return e.connected;
  }

  size_t bound_;
  std::vector<entry> dials_;
};

}  // namespace ZAV_tcp::tcp_details
