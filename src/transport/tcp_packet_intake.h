// The multi-TCP receiver's taking of packets: the whole packets that one connection's reads left
// in its receive buffer go, in the order they came, to the packet order (data packets) or are
// counted (control packets), and the buffer is made ready for the next read. The receiver runs it
// on its I/O threads for every read; the fuzz target drives the same code without sockets.
//
// Storage: a data packet that is due is laid out in its message's block (see message_block), so
// that a complete message lies in one piece. When its header has come and most of its payload is
// still to come, the payload is read from the socket straight into the block ("direct"), and the
// read after it takes only the next packet's header; packets that came whole are copied there.
// Where a block has no room, a packet is used where it lies when its buffer is, or becomes with
// it, at least a quarter full of packets in use, and is copied out otherwise, so that a buffer is
// never held for less than a quarter of its size. Everything is counted by the receiver's storage
// meter; beyond `max_pinned_bytes` the queued packets are dropped as when the queue is too long.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/tcp_packet_order.h"

namespace ZAV_tcp::tcp_details {

// Where one connection's reading stands: its buffer and the bytes read into it and not taken yet,
// `valid` of them from `start` on.
struct read_position {
  packet_ref buffer;
  size_t start = 0;
  size_t valid = 0;
  // A due packet whose payload is being read into its block: its entry, where the rest goes and
  // how much of it is left. A read fills that first, then at most the next header behind `valid`.
  std::optional<ready_entry> direct;
  uint8_t* direct_to = nullptr;
  size_t direct_left = 0;

  // Room for the next read behind the valid bytes of the buffer: up to the end of the next
  // header while it is incomplete (the packet behind it may then be read into its block), else
  // all the buffer has.
  size_t buffer_room() const {
    if (direct) return tcp_header_size;
    if (valid < tcp_header_size) return tcp_header_size - valid;
    return tcp_receive_buffer_size - start - valid;
  }
  // Counts `bytes` read: the direct payload's first, the rest behind the valid bytes.
  void advance(size_t bytes) {
    const size_t into_payload = std::min(bytes, direct_left);
    direct_to += into_payload;
    direct_left -= into_payload;
    valid += bytes - into_payload;
  }
};

template <typename Connection>
class packet_intake {
 public:
  using order_type = packet_order<Connection>;
  using parked_packet = typename order_type::parked_packet;

  enum class stop_kind : uint8_t {
    read_on,    // the buffer has room behind its valid bytes for the rest of the packet under way
    parked,     // the first packet came early; the connection reads no more until it is resumed
    malformed,  // the first packet's length cannot be right; the connection is to be closed
  };
  struct taken {
    stop_kind kind = stop_kind::read_on;
    bool data = false;  // a data packet came, in order or not
    size_t length = 0;  // malformed: the length read
  };

  // A due packet's payload is read straight into its block when at least this much of it is
  // still to come; a shorter rest comes with the bytes behind it and is copied.
  static constexpr size_t direct_min_bytes = 2048;
  // A packet is used in place when its buffer then holds at least this many bytes in place.
  static constexpr size_t in_place_bytes = tcp_receive_buffer_size / 4;
  // What a copy costs besides its bytes (allocation and reference count), as counted.
  static constexpr size_t copy_overhead = 64;

  packet_intake(size_t max_pinned_bytes, size_t max_ready,
                size_t max_message_packets = reassembly::default_max_message_packets)
      : meter_(std::make_shared<storage_meter>()),
        blocks_(message_block_pool::make(max_message_packets * tcp_max_payload, meter_)),
        max_pinned_(max_pinned_bytes),
        order_(max_ready) {}

  // A fresh buffer for a new connection's reading, counted by the meter.
  packet_ref make_buffer() { return make_packet(meter_); }

  // Takes the whole packets at `at`, or the packet whose payload was being read into its block
  // and is now complete. A connection resumed on the way, whose packet is now due, is appended to
  // `resumed` for the caller to take next. Locks mutex(); signals condition() when the reassembly
  // thread has work. `read_on` with a direct packet: the next read goes into its block.
  taken take(const Connection& connection, read_position& at, std::vector<parked_packet>& resumed, int64_t now_ns) {
    taken result;
    if (at.direct) {
      if (at.direct_left > 0) return result;
      result.data = true;
      finish_direct(connection, at, resumed, now_ns);
    }
    for (;;) {
      size_t length = 0;
      const auto scan = scan_packet(at.buffer->bytes + at.start, at.valid, length);
      if (scan == packet_scan::malformed) {
        result.kind = stop_kind::malformed;
        result.length = length;
        return result;
      }
      if (scan == packet_scan::incomplete) {
        if (at.valid < tcp_header_size) break;
        const auto partial = take_partial(connection, at, length, now_ns);
        if (partial == partial_kind::read_on) break;
        result.data = true;
        if (partial == partial_kind::parked) result.kind = stop_kind::parked;
        return result;
      }
      const message_header_t header = message_header_t::read(at.buffer->bytes + at.start);
      if (header.is_control()) {
        control_.fetch_add(1, std::memory_order_relaxed);
      } else {
        result.data = true;
        typename order_type::outcome outcome;
        {
          std::lock_guard lock(mutex_);
          outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags, now_ns,
                                 [&] { return keep(at, header); });
          if (outcome.kind == order_type::outcome::kind_type::queued) outcome.wake |= check_storage();
        }
        if (outcome.wake) condition_.notify_one();
        if (outcome.kind == order_type::outcome::kind_type::parked) {
          result.kind = stop_kind::parked;
          return result;
        }
        if (outcome.resumed) resumed.push_back(std::move(*outcome.resumed));
      }
      at.start += length;
      at.valid -= length;
    }
    make_room(at);
    return result;
  }

  // The connection reading `at` has ended: a payload it was reading into a block will not come.
  void abandon(read_position& at) {
    if (!at.direct) return;
    {
      std::lock_guard lock(mutex_);
      if (direct_sequence_ == at.direct->header.sequence) direct_sequence_.reset();
    }
    at.direct.reset();
    at.direct_left = 0;
  }

  // The receive storage held now, in bytes.
  size_t pinned_bytes() const { return meter_->bytes.load(std::memory_order_relaxed); }
  const meter_ref& meter() const { return meter_; }
  uint64_t control_count() const { return control_.load(std::memory_order_relaxed); }

  std::mutex& mutex() { return mutex_; }
  std::condition_variable& condition() { return condition_; }
  // Used under mutex(), except for its waiting count.
  order_type& order() { return order_; }

 private:
  enum class partial_kind : uint8_t { read_on, direct, parked };

  // The packet at `at.start` has its header but not all of its `length` bytes. A data packet that
  // is due, with most of its payload still to come, goes on into its block; one that came early
  // parks its connection at once. Anything else is read on into the buffer.
  partial_kind take_partial(const Connection& connection, read_position& at, size_t length, int64_t now_ns) {
    const message_header_t header = message_header_t::read(at.buffer->bytes + at.start);
    if (header.is_control() || length - at.valid < direct_min_bytes) return partial_kind::read_on;
    ready_entry entry;
    {
      std::lock_guard lock(mutex_);
      if (header.sequence != order_.expected()) {
        if (!sequence_ahead(order_.expected(), header.sequence)) return partial_kind::read_on;  // passed over whole
        const auto outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags,
                                          now_ns, [] { return ready_entry{}; });
        return outcome.kind == order_type::outcome::kind_type::parked ? partial_kind::parked : partial_kind::read_on;
      }
      // A second packet of the number being read (a peer's fault) comes whole and is queued or
      // passed over as such.
      if (direct_sequence_ == header.sequence) return partial_kind::read_on;
      entry = place(header);
      if (!entry.block) return partial_kind::read_on;
      direct_sequence_ = header.sequence;
    }
    const size_t have = at.valid - tcp_header_size;
    uint8_t* const payload = const_cast<uint8_t*>(entry.payload.get());
    std::memcpy(payload, at.buffer->bytes + at.start + tcp_header_size, have);
    at.direct = std::move(entry);
    at.direct_to = payload + have;
    at.direct_left = length - at.valid;
    at.start += at.valid;
    at.valid = 0;
    make_room(at);
    return partial_kind::direct;
  }

  // The payload read into the block is complete: the packet is queued when it is still the due
  // one, and passed over when the gap was given up meanwhile.
  void finish_direct(const Connection& connection, read_position& at, std::vector<parked_packet>& resumed,
                     int64_t now_ns) {
    ready_entry entry = std::move(*at.direct);
    at.direct.reset();
    const message_header_t header = entry.header;
    typename order_type::outcome outcome;
    {
      std::lock_guard lock(mutex_);
      if (direct_sequence_ == header.sequence) direct_sequence_.reset();
      if (header.sequence != order_.expected()) return;
      outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags, now_ns,
                             [&] { return std::move(entry); });
      outcome.wake |= check_storage();
    }
    if (outcome.wake) condition_.notify_one();
    if (outcome.resumed) resumed.push_back(std::move(*outcome.resumed));
  }

  // Beyond the storage limit the queue is dropped; true when the reassembly thread is to wake.
  // Under mutex_.
  bool check_storage() {
    if (meter_->bytes.load(std::memory_order_relaxed) <= max_pinned_ || !order_.overflow()) return false;
    block_.reset();  // the message being laid out is broken: its storage goes with its packets
    return true;
  }

  // Room in the message's block for the payload of a due packet: the next bytes of the current
  // block, or of a fresh one for a message's first packet. No block in the entry when there is
  // none to be had. Under mutex_.
  ready_entry place(const message_header_t& header) {
    ready_entry entry;
    const size_t size = header.length - tcp_header_size;
    if ((header.flags & tcp_flag_first) || !block_) block_ = blocks_->get();
    if (block_->used + size > block_->capacity()) return entry;
    entry.header = header;
    entry.block = block_;
    entry.payload = packet_data(block_, block_->bytes() + block_->used);
    block_->used += size;
    block_->charged += size;
    meter_->bytes.fetch_add(size, std::memory_order_relaxed);
    if (header.flags & tcp_flag_last) block_.reset();
    return entry;
  }

  // The whole packet at `at.start`, about to be queued: copied into its block, else in place or
  // a copy of its own. Under mutex_.
  ready_entry keep(const read_position& at, const message_header_t& header) {
    ready_entry entry = place(header);
    if (entry.block) {
      std::memcpy(const_cast<uint8_t*>(entry.payload.get()), at.buffer->bytes + at.start + tcp_header_size,
                  entry.payload_size());
      return entry;
    }
    const size_t length = header.length;
    if (at.buffer->held + length >= in_place_bytes) {
      at.buffer->held += length;
      return ready_entry::packet_at(at.buffer, at.start);
    }
    const size_t charged = length + copy_overhead;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::memcpy(copy.get(), at.buffer->bytes + at.start, length);
    meter_->bytes.fetch_add(charged, std::memory_order_relaxed);
    const packet_data whole(copy.release(), [meter = meter_, charged](const uint8_t* bytes) {
      delete[] bytes;
      meter->bytes.fetch_sub(charged, std::memory_order_relaxed);
    });
    entry.header = header;
    entry.payload = packet_data(whole, whole.get() + tcp_header_size);
    return entry;
  }

  // The packet under way must fit behind `start` whatever its length. When it does not, its bytes
  // move to the front: of this buffer when no packet is used in place from it (nothing else
  // refers to it then), else of a fresh one.
  void make_room(read_position& at) {
    if (tcp_receive_buffer_size - at.start >= tcp_max_packet) return;
    if (at.buffer->held == 0) {
      std::memmove(at.buffer->bytes, at.buffer->bytes + at.start, at.valid);
    } else {
      packet_ref fresh = make_buffer();
      std::memcpy(fresh->bytes, at.buffer->bytes + at.start, at.valid);
      at.buffer = std::move(fresh);
    }
    at.start = 0;
  }

  meter_ref meter_;
  std::shared_ptr<message_block_pool> blocks_;
  block_ref block_;  // the message being laid out; under mutex_
  std::optional<uint16_t> direct_sequence_;  // the packet being read into its block; under mutex_
  size_t max_pinned_;
  std::atomic<uint64_t> control_{0};
  std::mutex mutex_;
  std::condition_variable condition_;
  order_type order_;
};

}  // namespace ZAV_tcp::tcp_details
