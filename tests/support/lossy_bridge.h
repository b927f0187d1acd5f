// Two "machines" (network namespaces) joined through a third that forwards every Ethernet frame
// between them, as a switch would, but drops IPv4 packets at a given rate and holds every frame for
// a given delay: a lossy, long path for TCP and UDP alike, where the kernel offers no queueing
// discipline that does it. Offloads are off on every link, so each frame on the wire is one packet
// (a dropped frame is one lost packet, not a burst of segments) with its checksums filled in.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/network_namespace.h"

namespace zav::test {

class lossy_bridge {
 public:
  // a gets 10.<net>.0.1/24, b 10.<net>.0.2/24. loss: the share of IPv4 packets dropped, each way;
  // delay: how long each frame is held, each way.
  lossy_bridge(int net, double loss, std::chrono::microseconds delay, uint64_t seed);
  ~lossy_bridge();
  lossy_bridge(const lossy_bridge&) = delete;
  lossy_bridge& operator=(const lossy_bridge&) = delete;

  std::string address(int end) const;  // "10.<net>.0.<end>"
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t copied() const { return copied_; }

  // From now on, `per_second` times a second, a UDP datagram from a to b goes ahead of itself as
  // a copy from the next port of its sender's (every other copy altered after the 24th byte of
  // its payload): what anyone who sees one packet on the path can send.
  void copy_from_another_port(int per_second) { copies_per_second_ = per_second; }

  // From now on every TCP segment between these two ports (either way round, in either direction)
  // is dropped: one connection's path stops while the others' go on. (0, 0) lets all through again.
  void drop_flow(uint16_t port_a, uint16_t port_b) {
    dropped_flow_ = uint32_t(std::min(port_a, port_b)) << 16 | std::max(port_a, port_b);
  }

  // Every TCP segment from or to this port is held `extra` longer, each way: one connection on a
  // long path beside others on a short one. Set before the connection is made.
  void slow_port(uint16_t port, std::chrono::microseconds extra) {
    slow_extra_us_ = extra.count();
    slow_port_ = port;
  }

  // a's end of its link, for `ip link set ... down` inside a, and b's end.
  const std::string& a_link() const { return a_link_; }
  const std::string& b_link() const { return b_link_; }

  network_namespace a, b;

 private:
  void run(int fd_a, int fd_b);

  int net_;
  double loss_;
  std::chrono::microseconds delay_;
  uint64_t seed_;
  network_namespace middle_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0}, dropped_{0}, copied_{0};
  std::atomic<int> copies_per_second_{0};
  std::atomic<uint32_t> dropped_flow_{0};
  std::atomic<uint16_t> slow_port_{0};
  std::atomic<int64_t> slow_extra_us_{0};
  std::string a_link_, b_link_;
  std::thread thread_;
};

}  // namespace zav::test
