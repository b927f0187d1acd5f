// What a TCP connection's peer has acknowledged, from the kernel's connection record: the
// multi-TCP sender tells a connection whose path has stopped from one that is merely busy.
#pragma once

#include <cstdint>

namespace ZAV_tcp::tcp_details {

struct acknowledged_state {
  uint64_t bytes_acked = 0;  // bytes the peer has acknowledged since the connection opened
  bool waiting = false;      // bytes written and not yet acknowledged
};

// False when the socket cannot say.
bool read_acknowledged(int fd, acknowledged_state& out);

}  // namespace ZAV_tcp::tcp_details
