// Datagrams taken from a socket in batches: one `recvmmsg` call fills several buffers, each with
// its source address. With UDP_GRO on (where the system has it) the kernel hands over a run of
// datagrams of one flow in one buffer, every one of the segment size it reports but the last,
// which may be shorter; the batch hands them out one by one with their boundaries as they were
// sent. Either way a socket is drained with one system call per batch, not one per datagram.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/udp_datagram.h"

namespace ZAV_multicast {

class udp_receive_batch {
 public:
  // Turns UDP_GRO on for the socket when the system has it. Datagrams longer than max_datagram
  // are reported oversized.
  explicit udp_receive_batch(int fd, size_t max_datagram = udp_max_datagram);
  udp_receive_batch(const udp_receive_batch&) = delete;
  udp_receive_batch& operator=(const udp_receive_batch&) = delete;

  // Receives what the socket holds, without waiting. Returns the number of buffers filled, or -1
  // with errno set (EAGAIN when nothing was there); the datagrams of the last receive that were
  // not handed out are then given up.
  int receive(int fd);

  struct datagram_view {
    const uint8_t* bytes;
    size_t length;
    // Longer than a datagram of this transport can be: cut off, to be dropped.
    bool oversized;
    const sockaddr_in6* source;
    socklen_t source_length;  // of an IPv4 or an IPv6 address
  };
  // The next datagram of the last receive not yet handed out; false when there is none.
  bool peek(datagram_view& out) const;
  void advance();

  bool coalescing() const { return coalescing_; }
  // How many datagrams the kernel dropped for want of room in the socket's buffer since the last
  // receive that reported drops (where the system counts them).
  uint32_t take_dropped();
  size_t capacity() const { return count_; }

 private:
  struct slot {
    sockaddr_in6 source;
    iovec iov;
    union {
      cmsghdr header;
      char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t))];
    } control;
  };
  // Reads buffer i's control messages: its segment size (its own length when the kernel
  // coalesced nothing) and the socket's drop count.
  size_t segment_of(size_t i);

  bool coalescing_ = false;
  size_t max_datagram_ = 0;
  size_t count_ = 0;         // buffers
  size_t buffer_bytes_ = 0;  // each
  std::unique_ptr<uint8_t[]> memory_;
  std::unique_ptr<slot[]> slots_;
  std::unique_ptr<mmsghdr[]> messages_;
  // The last receive: buffers filled, and the position of the next datagram.
  size_t received_ = 0;
  size_t message_ = 0;
  size_t offset_ = 0;
  size_t segment_ = 0;  // of message_
  // The socket's drop count as last reported, and as reported when last taken.
  uint32_t drops_ = 0;
  uint32_t drops_taken_ = 0;
};

}  // namespace ZAV_multicast
