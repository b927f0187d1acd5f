// The multi-TCP receiver's taking of packets: the whole packets that one connection's reads left
// in its receive buffer go, in the order they came, to the packet order (data packets) or are
// counted (control packets), and the buffer is made ready for the next read. The receiver runs it
// on its I/O threads for every read; the fuzz target drives the same code without sockets.
//
// Storage: a data packet is used where it lies when its buffer is, or becomes with it, at least a
// quarter full of packets in use; a packet that would pin a buffer that is mostly stale (control
// packets, packets passed over, bytes already delivered) is copied out instead. A buffer is thus
// never held for less than a quarter of its size, and a buffer holding no packet in place is
// reused rather than replaced. Everything is counted by the receiver's storage meter; beyond
// `max_pinned_bytes` the queued packets are dropped as when the queue is too long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/tcp_packet_order.h"

namespace ZAV_tcp::tcp_details {

// Where one connection's reading stands: its buffer and the bytes read into it and not taken yet,
// `valid` of them from `start` on.
struct read_position {
  packet_ref buffer;
  size_t start = 0;
  size_t valid = 0;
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

  // A packet is used in place when its buffer then holds at least this many bytes in place.
  static constexpr size_t in_place_bytes = tcp_receive_buffer_size / 4;
  // What a copy costs besides its bytes (allocation and reference count), as counted.
  static constexpr size_t copy_overhead = 64;

  packet_intake(size_t max_pinned_bytes, size_t max_ready)
      : meter_(std::make_shared<storage_meter>()), max_pinned_(max_pinned_bytes), order_(max_ready) {}

  // A fresh buffer for a new connection's reading, counted by the meter.
  packet_ref make_buffer() { return make_packet(meter_); }

  // Takes the whole packets at `at`. A connection resumed on the way, whose packet is now due, is
  // appended to `resumed` for the caller to take next. Locks mutex(); signals condition() when
  // the reassembly thread has work.
  taken take(const Connection& connection, read_position& at, std::vector<parked_packet>& resumed, int64_t now_ns) {
    taken result;
    for (;;) {
      size_t length = 0;
      const auto scan = scan_packet(at.buffer->bytes + at.start, at.valid, length);
      if (scan == packet_scan::malformed) {
        result.kind = stop_kind::malformed;
        result.length = length;
        return result;
      }
      if (scan == packet_scan::incomplete) break;
      const message_header_t header = message_header_t::read(at.buffer->bytes + at.start);
      if (header.is_control()) {
        control_.fetch_add(1, std::memory_order_relaxed);
      } else {
        result.data = true;
        typename order_type::outcome outcome;
        {
          std::lock_guard lock(mutex_);
          outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags, now_ns,
                                 [&] { return keep(at, length); });
          if (outcome.kind == order_type::outcome::kind_type::queued &&
              meter_->bytes.load(std::memory_order_relaxed) > max_pinned_ && order_.overflow())
            outcome.wake = true;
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

  // The receive storage held now, in bytes.
  size_t pinned_bytes() const { return meter_->bytes.load(std::memory_order_relaxed); }
  const meter_ref& meter() const { return meter_; }
  uint64_t control_count() const { return control_.load(std::memory_order_relaxed); }

  std::mutex& mutex() { return mutex_; }
  std::condition_variable& condition() { return condition_; }
  // Used under mutex(), except for its waiting count.
  order_type& order() { return order_; }

 private:
  // The packet of `length` bytes at `at.start`, about to be queued: in place, or a copy.
  packet_data keep(const read_position& at, size_t length) {
    if (at.buffer->held + length >= in_place_bytes) {
      at.buffer->held += length;
      return packet_in_place(at.buffer, at.start);
    }
    const size_t charged = length + copy_overhead;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::memcpy(copy.get(), at.buffer->bytes + at.start, length);
    meter_->bytes.fetch_add(charged, std::memory_order_relaxed);
    return packet_data(copy.release(), [meter = meter_, charged](const uint8_t* bytes) {
      delete[] bytes;
      meter->bytes.fetch_sub(charged, std::memory_order_relaxed);
    });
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
  size_t max_pinned_;
  std::atomic<uint64_t> control_{0};
  std::mutex mutex_;
  std::condition_variable condition_;
  order_type order_;
};

}  // namespace ZAV_tcp::tcp_details
