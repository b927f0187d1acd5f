// The datagrams of one group of a packetized message, as scatter lists over the message's memory
// and the packetizer's parity chunk, and their hand-over to the kernel in one `sendmmsg` batch.
// With segmentation, a run of datagrams of one length (the group's data datagrams) goes to the
// kernel as one segmented send (UDP_SEGMENT), which the kernel or the adapter cuts into the very
// datagrams it would have sent one by one: nothing changes on the wire but the cost.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/udp_packetize.h"

namespace ZAV_multicast {

class udp_group_batch {
 public:
  // Header plus at most 8 chunk spans; a parity datagram needs 5.
  static constexpr int max_iov = 1 + udp_chunk::max_spans;

  struct datagram {
    iovec iov[max_iov];
    int iov_count = 0;
    size_t length = 0;
  };

  // Writes the headers of the group's 15 data datagrams (and its parity datagram when `parity`),
  // numbering them from `counter`, which advances by 16 either way. `first` and `last` say whether
  // the group is its message's first or last.
  void build(const udp_group& group, uint16_t& counter, bool first, bool last, uint32_t stream_id,
             bool parity);

  size_t size() const { return count_; }
  const datagram& operator[](size_t i) const { return datagrams_[i]; }
  // The bytes of datagram i in one piece.
  std::vector<uint8_t> bytes(size_t i) const;

  // Hands the batch to the kernel with `sendmmsg`, to `destination` on every datagram when it is
  // given (an unconnected socket). Interrupted calls are repeated; another error drops the rest of
  // the batch. A datagram the kernel reports as only partly sent goes again whole, a bounded number
  // of times. Returns the number of datagrams sent.
  //
  // With `segmentation` pointing to true, each run of datagrams of one length, which may end with
  // one shorter datagram, is one segmented send. A socket that refuses segmentation (a path whose
  // MTU is below the datagrams, a device without checksum offload) clears the flag, and the rest
  // of the batch goes datagram by datagram.
  size_t send(int fd, const sockaddr* destination, socklen_t destination_length,
              bool* segmentation = nullptr) const;

 private:
  struct run {
    size_t first = 0;  // datagram index
    size_t count = 0;
  };
  // Sends the runs in order; `refused` is the index of a segmented run the socket refused to
  // segment (run_count when none was).
  size_t send_runs(int fd, const sockaddr* destination, socklen_t destination_length,
                   const run* runs, size_t run_count, size_t& refused) const;

  uint8_t headers_[udp_group_span][udp_header_size];
  uint8_t header_xor_[udp_header_size];
  uint8_t byte_count_[4];
  datagram datagrams_[udp_group_span];
  size_t count_ = 0;
};

}  // namespace ZAV_multicast
