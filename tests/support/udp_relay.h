// A relay that stands between a UDP sender and a receiver on the receiver's machine and drops
// datagrams on the way: exactly one of the 16 sequence numbers of every group, chosen at random
// per group. Like a NAT, it forwards what each source sends from a socket of its own, so the
// receiver's probe echoes find their way back to the prober and the sender finds its paths
// through the relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/network_namespace.h"
#include "support/udp_streams.h"

namespace zav::test {

class dropping_relay {
 public:
  // Listens on `address` (a port of its own) inside `ns` and forwards to 127.0.0.1:`target_port`.
  dropping_relay(const network_namespace& ns, const std::string& address, uint16_t target_port,
                 uint64_t seed);
  ~dropping_relay();

  uint16_t port() const { return front_->port(); }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void run(uint16_t target_port, uint64_t seed);

  const network_namespace& ns_;
  std::unique_ptr<plain_udp_socket> front_;
  // One per source, keyed by "address:port".
  std::map<std::string, std::pair<plain_udp_socket::datagram, std::unique_ptr<plain_udp_socket>>> back_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace zav::test
