// The multi-TCP receiver's reassembly: takes the data packets of one stream in sequence order and
// hands every complete message to the destination, straight from the receive buffers.
//
// A message is the run of packets up to one flagged last. A packet flagged first starts a new
// message, so a message whose end never came is dropped rather than joined to the next one. After
// a lost packet the receiver sends a resynchronisation mark: the incomplete message is dropped and
// packets are passed over until the next first packet. A message longer than the packet limit is
// dropped the same way, which bounds what a peer that never sends a last packet can make us hold.
//
// Used by the receiver's "zav:tcp" thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/buffer_destination.h"
#include "transport/message_limits.h"
#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

inline constexpr size_t tcp_receive_buffer_size = 65024;

// One receive buffer: the bytes of one or more reads from one connection. Packets are used where
// they lie: every packet taken from the buffer holds a reference to it, and only a partial packet
// at its end ever moves, to the start of a fresh buffer.
struct recv_packet_t {
  uint8_t bytes[tcp_receive_buffer_size];

  recv_packet_t() {}  // left uninitialised: only bytes that were read are ever looked at
};
using packet_ref = std::shared_ptr<recv_packet_t>;

// A buffer from the receive pool, going back to it with its last reference.
packet_ref make_packet();

struct ready_entry {
  enum class kind_type : uint8_t {
    packet,  // a data packet, next in sequence
    resync,  // packets were lost before the next entry
    stop,    // the thread ends here
  };
  kind_type kind = kind_type::packet;
  packet_ref packet;
  uint32_t offset = 0;  // where the packet starts in its buffer

  const uint8_t* bytes() const { return packet->bytes + offset; }
};

class reassembly {
 public:
  // A message that completes while this many packets wait behind it is dropped: the destination
  // is not keeping up, and newer messages are worth more than older ones.
  static constexpr uint32_t backlog_limit = 64;
  // Packets of the longest message the library accepts (message_limits.h).
  static constexpr size_t default_max_message_packets =
      (zav::reference::max_message_bytes + tcp_max_payload - 1) / tcp_max_payload;

  struct counters {
    uint64_t delivered = 0;
    uint64_t dropped_backlog = 0;   // complete, but too many packets were waiting
    uint64_t dropped_incomplete = 0;  // lost packet, missing last packet or too long
    uint64_t refused = 0;           // begin() said no, or write() took nothing
  };

  // `waiting` is the momentary number of packets queued for this thread and not yet taken.
  reassembly(ZAV_multicast::buffer_destination_t& destination, const std::atomic<uint32_t>& waiting,
             size_t max_message_packets = default_max_message_packets);

  // Takes the next entry; false at the stop entry.
  bool take(ready_entry& entry);

  // Packets of the message in progress.
  size_t held() const { return message_.size(); }
  const counters& stats() const { return stats_; }

 private:
  void drop_incomplete(const char* why);
  void deliver();

  ZAV_multicast::buffer_destination_t& destination_;
  const std::atomic<uint32_t>& waiting_;
  size_t max_packets_;
  std::vector<ready_entry> message_;
  size_t total_ = 0;
  bool skipping_ = false;  // passing packets over until a first packet
  counters stats_;
};

}  // namespace ZAV_tcp::tcp_details
