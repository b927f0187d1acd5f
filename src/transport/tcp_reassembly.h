// The multi-TCP receiver's reassembly: takes the data packets of one stream in sequence order and
// hands every complete message to the destination: whole, as it lies in its message block, when
// its payloads lie there one behind the other from the block's start, else piece by piece.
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
#include <mutex>
#include <vector>

#include "transport/buffer_destination.h"
#include "wire/message_limits.h"
#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

// Eight whole packets of the largest size: a connection's stream of full packets then fills its
// buffers exactly, and only after a shorter packet (a message's last) is the tail of a read moved
// into the next buffer. A read that takes packets ahead (see packet_intake) spills into it what
// landed in the wrong places, so the buffer bounds how far ahead one read goes.
inline constexpr size_t tcp_receive_buffer_size = 8 * tcp_max_packet;

// The receive storage (buffers and packet copies) that one receiver holds, in bytes, from
// allocation to release. Shared with the storage, which may outlive the receiver inside handlers
// that never ran.
struct storage_meter {
  std::atomic<size_t> bytes{0};
};
using meter_ref = std::shared_ptr<storage_meter>;

// What one receiver may hold by default: the longest message with its buffers' slack (a buffer
// holds at least a quarter of its size in packets used in place), and more of the next message
// behind it.
inline constexpr size_t default_max_pinned_bytes =
    zav::reference::max_message_bytes + zav::reference::max_message_bytes / 2;

// One receive buffer: the bytes of one or more reads from one connection. Packets are used where
// they lie when the buffer is well used (every packet taken in place holds a reference to it);
// see packet_intake for when they are copied out instead.
struct recv_packet_t {
  uint8_t bytes[tcp_receive_buffer_size];
  meter_ref meter;  // counts this buffer while it exists; null for buffers of no receiver
  // Bytes of the packets used in place from this buffer; kept by the connection reading into it.
  size_t held = 0;

  recv_packet_t() {}  // bytes left uninitialised: only bytes that were read are ever looked at
  ~recv_packet_t() {
    if (meter) meter->bytes.fetch_sub(tcp_receive_buffer_size, std::memory_order_relaxed);
  }
  recv_packet_t(const recv_packet_t&) = delete;
  recv_packet_t& operator=(const recv_packet_t&) = delete;
};
using packet_ref = std::shared_ptr<recv_packet_t>;

// A buffer from the receive pool, going back to it with its last reference; counted by the
// meter while it exists when one is given.
packet_ref make_packet(const meter_ref& meter = nullptr);

// The bytes of one packet, holding whatever stores them.
using packet_data = std::shared_ptr<const uint8_t>;

// The packet at `offset` in the buffer, used in place.
inline packet_data packet_in_place(const packet_ref& buffer, size_t offset) {
  return packet_data(buffer, buffer->bytes + offset);
}

// A message's payload in one piece. The receiver lays each data packet's payload, once it is due,
// behind the one before it in the message's block (reading it there straight from the socket when
// it can), so that a complete message is handed over as it lies. Each block reserves address
// space for the longest message the receiver accepts; only the pages a message touches are used,
// and a block goes back to its receiver's pool with its last reference.
class message_block {
 public:
  explicit message_block(size_t capacity);
  ~message_block();
  message_block(const message_block&) = delete;
  message_block& operator=(const message_block&) = delete;

  // Null when the address space could not be reserved.
  uint8_t* bytes() const { return bytes_; }
  size_t capacity() const { return bytes_ ? capacity_ : 0; }

  size_t used = 0;     // bytes laid out so far
  size_t charged = 0;  // bytes counted by the storage meter for this use
  meter_ref meter;

  // Ready for another message: uncounted, and pages beyond `keep_bytes` given back.
  void recycle(size_t keep_bytes);
  // The bytes from the start that may hold pages of memory (touched, and not given back since).
  size_t resident() const { return resident_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t capacity_ = 0;
  size_t resident_ = 0;
};
using block_ref = std::shared_ptr<message_block>;

// A receiver's message blocks: blocks whose last reference went are kept for the next messages
// (a few, with the pages a typical message uses), so that a running stream maps nothing and
// touches no fresh page. Shared with the blocks, which may outlive the receiver.
class message_block_pool : public std::enable_shared_from_this<message_block_pool> {
 public:
  // Blocks of `capacity` bytes, counted by `meter` while in use.
  static std::shared_ptr<message_block_pool> make(size_t capacity, meter_ref meter);

  // A block with nothing in it, going back to the pool with its last reference.
  block_ref get();
  // Free blocks kept now.
  size_t kept();

  // Free blocks kept, the pages each keeps, and the pages all of them keep together (a stream of
  // the largest frames keeps four blocks). A stream needs three blocks at a time (one being
  // filled, one being delivered, one the destination holds), but messages that come back to back
  // while the reassembly thread is not run take a block each: were the extra blocks unmapped when
  // the burst is over, the next burst would fault every page in anew, and each unmapping
  // interrupts every thread of the process to flush its address translations.
  static constexpr size_t kept_blocks = 16;
  static constexpr size_t kept_bytes = size_t{32} << 20;
  static constexpr size_t kept_total_bytes = 4 * kept_bytes;

 private:
  message_block_pool(size_t capacity, meter_ref meter) : capacity_(capacity), meter_(std::move(meter)) {}
  void give_back(message_block* block);

  size_t capacity_;
  meter_ref meter_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<message_block>> free_;
  size_t free_resident_ = 0;  // the free blocks' resident bytes
};

struct ready_entry {
  enum class kind_type : uint8_t {
    packet,  // a data packet, next in sequence
    resync,  // packets were lost before the next entry
    stop,    // the thread ends here
  };
  kind_type kind = kind_type::packet;
  message_header_t header;
  packet_data payload;  // the packet's payload bytes (header.length - 6 of them), holding their storage
  block_ref block;      // the block the payload lies in, if it lies in one

  // The packet at `offset` in the buffer, used in place.
  static ready_entry packet_at(const packet_ref& buffer, size_t offset) {
    ready_entry entry;
    entry.header = message_header_t::read(buffer->bytes + offset);
    entry.payload = packet_in_place(buffer, offset + tcp_header_size);
    return entry;
  }
  size_t payload_size() const { return header.length - tcp_header_size; }
};

class reassembly {
 public:
  // A message that completes while this many packets wait behind it is dropped: the destination
  // is not keeping up, and newer messages are worth more than older ones. Only once this thread
  // has not caught up with the queue for backlog_patience_ns, though: a burst of what the kernel
  // held while the receiver was not run, or what a path let through at once, is queued faster
  // than any destination takes it, and is taken within milliseconds when the destination keeps up.
  static constexpr uint32_t backlog_limit = 64;
  static constexpr int64_t backlog_patience_ns = 50'000'000;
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
  // The queue, found empty, has entries again at `now_ns` (the now_ns clock). Without it, a
  // backlog is not waited out.
  void caught_up(int64_t now_ns) { caught_up_ns_ = now_ns; }

  // Packets of the message in progress.
  size_t held() const { return message_.size(); }
  const counters& stats() const { return stats_; }

 private:
  void drop_incomplete(const char* why);
  void deliver();
  // The message's payloads lie one behind the other from its block's start.
  bool lies_whole() const;

  ZAV_multicast::buffer_destination_t& destination_;
  const std::atomic<uint32_t>& waiting_;
  size_t max_packets_;
  std::vector<ready_entry> message_;
  size_t total_ = 0;
  bool skipping_ = false;  // passing packets over until a first packet
  int64_t caught_up_ns_ = INT64_MIN;
  counters stats_;
};

}  // namespace ZAV_tcp::tcp_details
