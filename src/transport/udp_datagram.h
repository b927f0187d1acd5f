// One received datagram of the UDP transport, as it travels from a socket through the receiver's
// ring into the reassembly window, and the process-wide pool that recycles these buffers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "transport/udp_packet.h"

namespace ZAV_multicast {

struct udp_datagram {
  enum class kind_type : uint8_t {
    datagram,  // bytes received from the network
    stop,      // the decoding thread's stop marker; never produced by a socket
  };

  uint8_t bytes[udp_max_datagram];
  kind_type kind = kind_type::datagram;
  // Datagram length minus the 7-byte header; a datagram is only ever kept with a whole header.
  uint32_t payload_length = 0;
  // The sender's address, IPv4 or IPv6.
  sockaddr_in6 source{};

  size_t length() const { return udp_header_size + payload_length; }
  uint16_t sequence() const { return udp_sequence_of(bytes); }
  uint8_t flags() const { return bytes[2]; }
  const uint8_t* chunk() const { return bytes + udp_header_size; }
};

// `udp_datagram_pool`: every receiver counts itself as a user while it exists; the last one to
// leave gives the cached buffers back to the system.
namespace udp_datagram_pool {

udp_datagram* acquire();
// Null is ignored.
void release(udp_datagram* datagram);
void join();
void leave();

}  // namespace udp_datagram_pool

}  // namespace ZAV_multicast
