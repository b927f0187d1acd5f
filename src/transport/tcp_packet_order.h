// The multi-TCP receiver's ordering of data packets. Packets arrive on several connections at
// once; the one whose sequence number is due goes to the ready queue for reassembly, and one that
// came early is parked together with its connection's reading, which resumes when its turn comes.
// A connection that runs ahead thus stops reading and its TCP window holds its sender back.
//
// When a packet never comes (its connection broke with it in flight), the parked packets would
// wait forever; once a gap has stayed open for the receiver's time-out, the earliest parked packet
// becomes the expected one and a resynchronisation mark tells reassembly to drop the message that
// lost a packet. A packet behind the expected number can then only be a late one and is passed
// over.
//
// Not thread-safe: the receiver calls it under its lock. `Connection` is whatever identifies a
// connection's reading to the caller; `Extra`, what else the caller keeps with a parked packet.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/trace.h"
#include "transport/tcp_reassembly.h"

namespace ZAV_tcp::tcp_details {

struct no_extra {};

template <typename Connection, typename Extra = no_extra>
class packet_order {
 public:
  struct parked_packet {
    Connection connection;
    packet_ref buffer;  // the connection's buffer: the parked packet at `start`, whole or its header
    size_t start = 0;   // (unless the caller keeps the packet in `extra`)
    size_t valid = 0;  // bytes read from `start` on
    uint16_t sequence = 0;  // the parked packet's number
    Extra extra{};
  };

  struct outcome {
    enum class kind_type : uint8_t {
      queued,  // taken in order; the caller goes on with the next packet of the buffer
      parked,  // kept with the buffer; the connection reads no more until it is resumed
      stale,   // behind the expected number; the caller passes the packet over
    };
    kind_type kind = kind_type::queued;
    bool wake = false;  // the reassembly thread has something to do
    std::optional<parked_packet> resumed;  // a parked connection whose packet is now due
  };

  // The reassembly thread is woken at a message's last packet, and within a long message every
  // this many packets, so that its walk at the end stays short. It only gathers a message's
  // packets before the last one, so waking it more often would cost a wake-up and a switch for
  // each 64 packets (1 MiB) and nothing else.
  static constexpr size_t wake_every = 1024;

  // Beyond `max_ready` waiting packets the reassembly thread is taken to be stuck: the queue is
  // emptied and reassembly resynchronises.
  explicit packet_order(size_t max_ready = reassembly::default_max_message_packets) : max_ready_(max_ready) {}

  // The buffer holds a whole data packet of this sequence number and flags at `start`, and
  // `valid` bytes from there on. A packet that is queued is kept in place.
  outcome offer(const Connection& connection, const packet_ref& buffer, size_t start, size_t valid,
                uint16_t sequence, uint8_t flags, int64_t now_ns) {
    return offer(connection, buffer, start, valid, sequence, flags, now_ns,
                 [&] { return ready_entry::packet_at(buffer, start); });
  }

  // As above; a packet that is queued is the ready entry that `keep()` returns (its payload in
  // place, copied or read elsewhere). A packet that is parked needs only its header in the buffer,
  // or none when the caller keeps it in `*extra`, which goes with it when given.
  template <typename Keep>
  outcome offer(const Connection& connection, const packet_ref& buffer, size_t start, size_t valid,
                uint16_t sequence, uint8_t flags, int64_t now_ns, Keep&& keep, Extra* extra = nullptr) {
    outcome result;
    if (sequence != expected_) {
      if (!sequence_ahead(expected_, sequence)) {
        result.kind = outcome::kind_type::stale;
        return result;
      }
      result.kind = outcome::kind_type::parked;
      // The gap is timed from here. The reassembly thread is not woken for it: waiting without
      // a gap, it wakes within a gap time-out anyway, before this gap's deadline (see
      // gap_deadline). A connection running ahead parks at nearly every packet, and a wake-up
      // each time would cost more than the packets.
      if (parked_.empty()) gap_since_ = now_ns;
      parked_.push_back({connection, buffer, start, valid, sequence, extra ? std::move(*extra) : Extra{}});
      return result;
    }
    ready_.push_back(keep());
    expected_ = static_cast<uint16_t>(expected_ + 1);
    gap_since_ = now_ns;
    result.wake = (flags & tcp_flag_last) != 0 || ready_.size() % wake_every == 0;
    if (ready_.size() >= max_ready_) result.wake = overflow();
    waiting_.store(static_cast<uint32_t>(ready_.size()), std::memory_order_relaxed);
    result.resumed = take_parked(expected_);
    return result;
  }

  // The deadline (on the caller's clock) at which the open gap is given up; nullopt without one.
  // A gap opens without waking the reassembly thread: a thread that finds no gap waits at most
  // `timeout_ns`, and any gap that opens during that wait has its deadline after the wait's end.
  std::optional<int64_t> gap_deadline(int64_t timeout_ns) const {
    if (parked_.empty()) return std::nullopt;
    return gap_since_ + timeout_ns;
  }

  // Gives up the open gap: the earliest parked packet becomes due, and is returned so that the
  // caller resumes its connection.
  std::optional<parked_packet> resynchronise(int64_t now_ns) {
    if (parked_.empty()) return std::nullopt;
    size_t earliest = 0;
    for (size_t i = 1; i < parked_.size(); ++i) {
      if (sequence_distance(expected_, sequence_of(parked_[i])) <
          sequence_distance(expected_, sequence_of(parked_[earliest])))
        earliest = i;
    }
    Utilities::Thread::trace("zav:tcp", "Packets %u to %u lost. Resynchronising.", unsigned{expected_},
                             unsigned(static_cast<uint16_t>(sequence_of(parked_[earliest]) - 1)));
    expected_ = sequence_of(parked_[earliest]);
    gap_since_ = now_ns;
    ready_.push_back(mark(ready_entry::kind_type::resync));
    waiting_.store(static_cast<uint32_t>(ready_.size()), std::memory_order_relaxed);
    return take_parked(expected_);
  }

  // The reassembly thread cannot keep up (the queue or the storage it pins grew too large): the
  // queued packets are dropped and reassembly resynchronises. False when no packet was queued.
  bool overflow() {
    const bool queued = std::any_of(ready_.begin(), ready_.end(), [](const ready_entry& entry) {
      return entry.kind == ready_entry::kind_type::packet;
    });
    if (!queued) return false;
    Utilities::Thread::trace("zav:tcp", "Cannot keep up with incoming stream. Message dropped.");
    ready_.clear();
    ready_.push_back(mark(ready_entry::kind_type::resync));
    waiting_.store(static_cast<uint32_t>(ready_.size()), std::memory_order_relaxed);
    return true;
  }

  // Asks the reassembly thread to end after the entries queued so far.
  void stop() {
    ready_.push_back(mark(ready_entry::kind_type::stop));
    waiting_.store(static_cast<uint32_t>(ready_.size()), std::memory_order_relaxed);
  }

  // Swaps the ready queue with `out`, which the caller has emptied; the two vectors keep their
  // capacity, so steady reception allocates nothing here.
  void take_ready(std::vector<ready_entry>& out) {
    out.swap(ready_);
    waiting_.store(0, std::memory_order_relaxed);
  }
  bool has_ready() const { return !ready_.empty(); }

  // Queued packets not yet taken, readable without the lock.
  const std::atomic<uint32_t>& waiting() const { return waiting_; }
  size_t parked() const { return parked_.size(); }
  // Calls `visit` with the connection of every parked packet.
  template <typename Visit>
  void for_each_parked(Visit&& visit) const {
    for (const parked_packet& entry : parked_) visit(entry.connection);
  }
  uint16_t expected() const { return expected_; }

  // Releases the parked connections (the receiver's shutdown).
  void clear() {
    parked_.clear();
    ready_.clear();
  }

 private:
  static ready_entry mark(ready_entry::kind_type kind) {
    ready_entry entry;
    entry.kind = kind;
    return entry;
  }

  static uint16_t sequence_of(const parked_packet& entry) { return entry.sequence; }

  std::optional<parked_packet> take_parked(uint16_t sequence) {
    for (size_t i = 0; i < parked_.size(); ++i) {
      if (sequence_of(parked_[i]) != sequence) continue;
      parked_packet entry = std::move(parked_[i]);
      parked_.erase(parked_.begin() + static_cast<ptrdiff_t>(i));
      return entry;
    }
    return std::nullopt;
  }

  size_t max_ready_;
  uint16_t expected_ = 0;
  int64_t gap_since_ = 0;
  std::vector<ready_entry> ready_;
  std::vector<parked_packet> parked_;
  std::atomic<uint32_t> waiting_{0};
};

}  // namespace ZAV_tcp::tcp_details
