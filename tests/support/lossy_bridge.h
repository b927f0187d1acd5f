// Two "machines" (network namespaces) joined through a third that forwards every Ethernet frame
// between them, as a switch would, but drops IPv4 packets at a given rate and holds every frame for
// a given delay: a lossy, long path for TCP and UDP alike, where the kernel offers no queueing
// discipline that does it. Offloads are off on every link, so each frame on the wire is one packet
// (a dropped frame is one lost packet, not a burst of segments) with its checksums filled in.
#pragma once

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
  std::thread thread_;
};

}  // namespace zav::test
