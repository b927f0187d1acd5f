// A multi-TCP stream over the tests' bridge (see lossy_bridge) to a receiver with two addresses,
// each on an adapter of its own: A (10.<net>.0.2), which the sender dials, and B (10.<net>.0.3).
// Numbered messages go through it at 20 KB every 1/60 s once it has all its connections.
//  - uses_both: the receiver uses both adapters, the sender has one: the sender's dial to A and
//    the receiver's dial-backs from A and B, three connections.
//  - excludes_the_dialled: the receiver's adapter filter allows only B, and the sender has two
//    adapters (10.<net>.0.1 and 10.<net>.0.4): the receiver ends both dials, which arrive on A,
//    and the stream runs on its dial-backs from B, two connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace zav::test {

class two_address_receiver {
 public:
  enum class setup { uses_both, excludes_the_dialled };

  // Throws when the stream does not reach its connections within 20 s.
  two_address_receiver(int net, setup kind);
  // The stream and the sender first: they may be waiting on a connection the bridge holds.
  ~two_address_receiver();
  two_address_receiver(const two_address_receiver&) = delete;
  two_address_receiver& operator=(const two_address_receiver&) = delete;

  std::string address_b() const { return bridge.address(3); }
  // The stream's number of connections.
  size_t connections() const { return connections_; }
  // The sender's connections with B as its machine sees them: the sender's port of each and B's.
  struct port_pair {
    uint16_t sender, b;
    bool operator==(const port_pair&) const = default;
  };
  std::vector<port_pair> connections_with_b() const;
  // Every segment of the first of the receiver's dial-backs from B is dropped from now on, both
  // ways; its ports, none when there is no such dial-back.
  std::optional<port_pair> stop_a_dial_back_from_b();
  // Whether the sender's machine still has that connection (the sender has not let it go).
  bool has_connection_with_b(const port_pair& ports) const;

  lossy_bridge bridge;
  timed_destination destination;
  std::unique_ptr<ZAV_tcp::receive> receiver;
  std::unique_ptr<ZAV_tcp::send> sender;
  std::unique_ptr<message_stream> stream;

 private:
  size_t connections_;
};

}  // namespace zav::test
