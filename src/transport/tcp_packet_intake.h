// The multi-TCP receiver's taking of packets: the whole packets that one connection's reads left
// in its receive buffer go, in the order they came, to the packet order (data packets) or are
// counted (control packets), and the buffer is made ready for the next read. The receiver runs it
// on its I/O threads for every read; the fuzz target drives the same code without sockets.
//
// Storage: a data packet that is due is laid out in its message's block (see message_block), so
// that a complete message lies in one piece. When its header has come and most of its payload is
// still to come, the payload is read from the socket straight into the block ("direct"), and the
// read after it takes only the next packet's header; packets that came whole are copied there.
// The same read takes the next few packets of the connection too ("ahead"), each payload into
// the place the block will have for it if the packets in between are full, each header to be
// checked once read; a packet read ahead is taken in its turn like any other, and moved when
// its place turns out elsewhere.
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
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "transport/tcp_packet_order.h"

namespace ZAV_tcp::tcp_details {

// A data packet of one connection read ahead of its turn, into the place its message's block
// would have for it if every packet before it were full: its payload lands in `slot`.
struct ahead_packet {
  message_header_t header;
  block_ref block;
  uint8_t* slot = nullptr;
  size_t landed = 0;  // payload bytes in the slot so far

  bool complete() const { return landed == header.length - tcp_header_size; }
};

// What a connection's reading keeps besides its buffer, also while it is parked: the packets read
// ahead, in the order they came (only the last may be incomplete), and the step between the
// sequence numbers of its packets, which tells where its next packets go.
struct read_ahead {
  std::vector<ahead_packet> packets;
  size_t predicted = 0;  // the last entries of `packets`: slots of the read under way, not seen yet
  uint16_t last = 0;     // the last data packet's number
  uint16_t stride = 0;   // 0 while not known
  bool seen = false;

  // The connection carried this data packet. Into a message's first packet the step says
  // nothing of the next ones: which connection a message starts on is the sender's choice, while
  // the step between a connection's packets within a message is the number of connections. The
  // stride learnt before is kept there.
  void note(const message_header_t& header) {
    const uint16_t sequence = header.sequence;
    if (seen && sequence == last) return;
    if (!seen || !(header.flags & tcp_flag_first)) {
      const uint16_t step = static_cast<uint16_t>(sequence - last);
      stride = seen && step <= max_stride ? step : 0;
    }
    last = sequence;
    seen = true;
  }
  // Connections of one stream that read ahead; beyond, a connection reads packet by packet.
  static constexpr uint16_t max_stride = 8;
};

// Where one connection's reading stands: its buffer and the bytes read into it and not taken yet,
// `valid` of them from `start` on.
struct read_position {
  packet_ref buffer;
  size_t start = 0;
  size_t valid = 0;
  // A due packet whose payload is being read into its block: its entry, where the rest goes and
  // how much of it is left. A read fills that first, then the packets read ahead, then at most
  // the next header behind `valid`.
  std::optional<ready_entry> direct;
  uint8_t* direct_to = nullptr;
  size_t direct_left = 0;
  read_ahead ahead;

  // Room for the next read behind the valid bytes of the buffer: up to the end of the next
  // header while it is incomplete (the packet behind it may then be read into its block), else
  // all the buffer has.
  size_t buffer_room() const {
    if (direct) return tcp_header_size;
    if (valid < tcp_header_size) return tcp_header_size - valid;
    return tcp_receive_buffer_size - start - valid;
  }
};

template <typename Connection>
class packet_intake {
 public:
  using order_type = packet_order<Connection, read_ahead>;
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
  // Packets one read may take ahead of the payload under way. A wrong guess moves what landed
  // from the first wrong header on into the buffer, where this many packets and a header fit
  // (besides the headers read ahead, which land at the buffer's end).
  static constexpr size_t max_ahead = tcp_receive_buffer_size / tcp_max_packet - 1;
  static_assert(max_ahead * tcp_max_packet + tcp_header_size + max_ahead * tcp_header_size <=
                tcp_receive_buffer_size);
  // The places one read fills, at most.
  static constexpr size_t max_read_parts = 2 + 2 * max_ahead;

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
    while (!at.ahead.packets.empty()) {
      result.data = true;
      const auto kind = take_ahead(connection, at, resumed, now_ns);
      if (kind == partial_kind::parked) {
        result.kind = stop_kind::parked;
        return result;
      }
      if (kind == partial_kind::direct) return result;  // its payload goes on into its block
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
        at.ahead.note(header);
        typename order_type::outcome outcome;
        {
          std::lock_guard lock(mutex_);
          outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags, now_ns,
                                 [&] { return keep(at, header); }, &at.ahead);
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

  // The connection reading `at` has ended: a payload it was reading into a block, and the
  // packets it read ahead, will not come.
  void abandon(read_position& at) {
    {
      std::lock_guard lock(mutex_);
      if (at.direct && direct_sequence_ == at.direct->header.sequence) direct_sequence_.reset();
      for (const auto& packet : at.ahead.packets) release(packet);
    }
    at.ahead.packets.clear();
    at.ahead.predicted = 0;
    at.direct.reset();
    at.direct_left = 0;
  }

  // The places the next read of `at` fills, in order, into `parts` (max_read_parts of them); the
  // count. While a full packet's payload is read into its block, the packets that the connection
  // carries after it are read too, each payload into the place it will have when every packet in
  // between is full (the sender deals full packets to its connections in turn), and each header
  // into the buffer's end, to be checked when the read is done.
  size_t prepare_read(read_position& at, iovec* parts) {
    size_t count = 0;
    if (at.direct_left > 0) {
      parts[count++] = {at.direct_to, at.direct_left};
      if (at.ahead.predicted == 0) predict(at);
      const auto& packets = at.ahead.packets;
      for (size_t k = 0; k < at.ahead.predicted; ++k) {
        parts[count++] = {ahead_header(at, k), tcp_header_size};
        parts[count++] = {packets[k].slot, tcp_max_payload};
      }
    }
    parts[count++] = {at.buffer->bytes + at.start + at.valid, at.buffer_room()};
    return count;
  }

  // Counts `bytes` read into the places prepare_read() gave. A packet read ahead must carry the
  // number foreseen and belong to the same message; from the first header that does not, or
  // from the end of a shorter packet's payload, the stream landed in the wrong places and moves
  // into the buffer, as if read there.
  void complete_read(read_position& at, size_t bytes) {
    const size_t into_payload = std::min(bytes, at.direct_left);
    at.direct_to += into_payload;
    at.direct_left -= into_payload;
    bytes -= into_payload;
    if (at.ahead.predicted == 0) {
      at.valid += bytes;
      return;
    }
    if (bytes == 0 && at.direct_left > 0) return;  // the places foreseen stay for the next read
    auto& packets = at.ahead.packets;
    const size_t predicted = at.ahead.predicted;
    // The places in the order the stream fills them: header k is place 2k, its payload 2k + 1.
    const auto place_of = [&](size_t i) -> std::pair<uint8_t*, size_t> {
      if (i % 2 == 0) return {ahead_header(at, i / 2), tcp_header_size};
      return {packets[i / 2].slot, tcp_max_payload};
    };
    size_t k = 0;
    size_t wrong_place = 2 * predicted, wrong_from = 0;  // where the stream went wrong, if it did
    for (; k < predicted && bytes > 0; ++k) {
      ahead_packet& packet = packets[k];
      const message_header_t header = message_header_t::read(ahead_header(at, k));
      if (bytes < tcp_header_size || header.sequence != packet.header.sequence || header.length < tcp_header_size ||
          header.length > tcp_max_packet || (header.flags & (tcp_flag_first | tcp_flag_control)) != 0) {
        wrong_place = 2 * k;
        break;
      }
      const size_t size = header.length - tcp_header_size;
      packet.header = header;
      packet.landed = std::min(bytes - tcp_header_size, size);
      bytes -= tcp_header_size + packet.landed;
      at.ahead.note(header);
      if (size < tcp_max_payload) {
        wrong_place = 2 * k + 1;
        wrong_from = size;
        ++k;
        break;
      }
    }
    if (wrong_place < 2 * predicted && bytes > 0) {
      size_t in_places = 0;
      for (size_t i = wrong_place; i < 2 * predicted; ++i) in_places += place_of(i).second;
      in_places -= wrong_from;
      const size_t behind = bytes > in_places ? bytes - in_places : 0;
      uint8_t* const to = at.buffer->bytes + at.start + at.valid;
      count_copy(bytes);
      std::memmove(to + bytes - behind, to, behind);
      for (size_t i = wrong_place, moved = 0; moved < bytes - behind; ++i) {
        auto [from, size] = place_of(i);
        if (i == wrong_place) {
          from += wrong_from;
          size -= wrong_from;
        }
        const size_t n = std::min(size, bytes - behind - moved);
        std::memcpy(to + moved, from, n);
        moved += n;
      }
    }
    at.valid += bytes;
    {
      std::lock_guard lock(mutex_);
      for (size_t j = k; j < predicted; ++j) release(packets[j]);
    }
    packets.erase(packets.begin() + static_cast<ptrdiff_t>(k), packets.begin() + static_cast<ptrdiff_t>(predicted));
    at.ahead.predicted = 0;
  }

  // Reads as much of `size` bytes into `at` as one read would take, without a socket (for
  // tests and the fuzz target); the bytes taken.
  size_t read_bytes(read_position& at, const uint8_t* data, size_t size) {
    iovec parts[max_read_parts];
    const size_t count = prepare_read(at, parts);
    size_t taken = 0;
    for (size_t i = 0; i < count && taken < size; ++i) {
      const size_t part = std::min(parts[i].iov_len, size - taken);
      std::memcpy(parts[i].iov_base, data + taken, part);
      taken += part;
    }
    complete_read(at, taken);
    return taken;
  }

  // The reading of a connection resumed by the packet order.
  static read_position resume(parked_packet&& parked) {
    read_position at{std::move(parked.buffer), parked.start, parked.valid};
    at.ahead = std::move(parked.extra);
    return at;
  }

  // The receive storage held now, in bytes.
  size_t pinned_bytes() const { return meter_->bytes.load(std::memory_order_relaxed); }
  const meter_ref& meter() const { return meter_; }
  uint64_t control_count() const { return control_.load(std::memory_order_relaxed); }
  // Bytes copied here after a read put them elsewhere (besides the socket's own copy): packets
  // that came into the buffer, and those read ahead into the wrong places.
  uint64_t copied_bytes() const { return copied_.load(std::memory_order_relaxed); }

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
    at.ahead.note(header);
    ready_entry entry;
    {
      std::lock_guard lock(mutex_);
      if (header.sequence != order_.expected()) {
        if (!sequence_ahead(order_.expected(), header.sequence)) return partial_kind::read_on;  // passed over whole
        const auto outcome = order_.offer(connection, at.buffer, at.start, at.valid, header.sequence, header.flags,
                                          now_ns, [] { return ready_entry{}; }, &at.ahead);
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
    count_copy(have);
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

  // The first packet read ahead is taken: queued when due and complete (from its slot, or moved
  // where its message has it), read on into its block when due and incomplete, parked with the
  // connection when early, and passed over when late. Whatever cannot be placed goes into the
  // buffer and is taken by the usual rules. `direct` when the connection reads on into the block,
  // `parked` when it parks, `read_on` when the next packet is to be taken.
  partial_kind take_ahead(const Connection& connection, read_position& at, std::vector<parked_packet>& resumed,
                          int64_t now_ns) {
    const message_header_t header = at.ahead.packets.front().header;
    const uint16_t sequence = header.sequence;
    const size_t size = header.length - tcp_header_size;
    ahead_packet packet;
    typename order_type::outcome outcome;
    bool to_buffer = false;
    {
      std::lock_guard lock(mutex_);
      if (sequence != order_.expected() && sequence_ahead(order_.expected(), sequence)) {
        // Parked with the packets read ahead, this one first.
        order_.offer(connection, at.buffer, at.start, at.valid, sequence, header.flags, now_ns,
                     [] { return ready_entry{}; }, &at.ahead);
        return partial_kind::parked;
      }
      packet = std::move(at.ahead.packets.front());
      at.ahead.packets.erase(at.ahead.packets.begin());
      release(packet);
      if (sequence != order_.expected()) {
        to_buffer = !packet.complete();  // a late packet, passed over once whole
      } else if (packet.complete()) {
        ready_entry entry = place(packet.header);
        if (entry.block) {
          move_payload(entry, packet);
        } else {
          entry = copy_out(packet.header, packet.slot);
        }
        outcome = order_.offer(connection, at.buffer, at.start, at.valid, sequence, packet.header.flags, now_ns,
                               [&] { return std::move(entry); });
        outcome.wake |= check_storage();
      } else if (direct_sequence_ == sequence) {
        to_buffer = true;
      } else {
        ready_entry entry = place(packet.header);
        if (!entry.block) {
          to_buffer = true;
        } else {
          move_payload(entry, packet);
          direct_sequence_ = sequence;
          at.direct_to = const_cast<uint8_t*>(entry.payload.get()) + packet.landed;
          at.direct_left = size - packet.landed;
          at.direct = std::move(entry);
          return partial_kind::direct;
        }
      }
    }
    if (outcome.wake) condition_.notify_one();
    if (outcome.resumed) resumed.push_back(std::move(*outcome.resumed));
    if (to_buffer) {
      // Only the last packet read ahead is incomplete: nothing was read behind it.
      make_room(at);
      packet.header.write(at.buffer->bytes + at.start + at.valid);
      count_copy(packet.landed);
      std::memcpy(at.buffer->bytes + at.start + at.valid + tcp_header_size, packet.slot, packet.landed);
      at.valid += tcp_header_size + packet.landed;
    }
    return partial_kind::read_on;
  }

  // The packet read ahead is placed at `entry`: its payload moves there unless it landed there.
  void move_payload(const ready_entry& entry, const ahead_packet& packet) {
    uint8_t* const to = const_cast<uint8_t*>(entry.payload.get());
    if (to == packet.slot) return;
    count_copy(packet.landed);
    std::memmove(to, packet.slot, packet.landed);
  }

  // Foresees, for a read into the payload of `at.direct` (a full packet), the packets the
  // connection carries next: numbers a stride apart, each payload where its message's block will
  // have it when the packets in between are full. Only in the block being laid out, behind what is
  // placed, and where no other reading foresaw a packet.
  void predict(read_position& at) {
    const ready_entry& direct = *at.direct;
    const uint16_t stride = at.ahead.stride;
    if (stride == 0 || !direct.block || direct.header.length != tcp_max_packet ||
        (direct.header.flags & tcp_flag_last) || !at.ahead.packets.empty() || at.valid != 0)
      return;
    // What lands in the wrong places moves to the buffer's start.
    if (at.start != 0) {
      if (at.buffer->held != 0) return;
      at.start = 0;
    }
    const size_t offset = static_cast<size_t>(direct.payload.get() - direct.block->bytes());
    std::lock_guard lock(mutex_);
    if (direct.block != block_) return;
    // Messages of a stream are much alike: within the length of the one before, a read does not
    // take packets beyond that length (they would be the next message's, in the wrong places).
    const size_t index = sequence_distance(message_first_, direct.header.sequence);
    const bool within_previous = index < previous_packets_;
    for (size_t k = 1; k <= max_ahead; ++k) {
      if (within_previous && index + k * stride >= previous_packets_) break;
      const size_t place_at = offset + k * stride * tcp_max_payload;
      if (place_at < block_->used || place_at + tcp_max_payload > block_->capacity()) break;
      uint8_t* const slot = block_->bytes() + place_at;
      if (reserved(slot, tcp_max_payload)) break;
      ahead_packet packet;
      packet.header.length = tcp_max_packet;
      packet.header.sequence = static_cast<uint16_t>(direct.header.sequence + k * stride);
      packet.block = block_;
      packet.slot = slot;
      reserved_.emplace_back(slot, slot + tcp_max_payload);
      at.ahead.packets.push_back(std::move(packet));
      ++at.ahead.predicted;
    }
  }

  // Where the k-th header of a read ahead lands: the buffer's last bytes.
  static uint8_t* ahead_header(read_position& at, size_t k) {
    return at.buffer->bytes + tcp_receive_buffer_size - (max_ahead - k) * tcp_header_size;
  }

  // Whether bytes from `from` on lie in a place foreseen for a packet read ahead. Under mutex_.
  bool reserved(const uint8_t* from, size_t size) const {
    return std::any_of(reserved_.begin(), reserved_.end(),
                       [&](const auto& place) { return from < place.second && place.first < from + size; });
  }
  // The packet's place is no longer foreseen. Under mutex_.
  void release(const ahead_packet& packet) {
    const auto found = std::find_if(reserved_.begin(), reserved_.end(),
                                    [&](const auto& place) { return place.first == packet.slot; });
    if (found != reserved_.end()) reserved_.erase(found);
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
    if ((header.flags & tcp_flag_first) || !block_) {
      block_ = blocks_->get();
      message_first_ = header.sequence;
    }
    if (block_->used + size > block_->capacity()) return entry;
    // Foreseen for a packet read ahead: a peer numbered its packets oddly.
    if (!reserved_.empty() && reserved(block_->bytes() + block_->used, size)) return entry;
    entry.header = header;
    entry.block = block_;
    entry.payload = packet_data(block_, block_->bytes() + block_->used);
    block_->used += size;
    block_->charged += size;
    meter_->bytes.fetch_add(size, std::memory_order_relaxed);
    if (header.flags & tcp_flag_last) {
      block_.reset();
      previous_packets_ = size_t{sequence_distance(message_first_, header.sequence)} + 1;
    }
    return entry;
  }

  // The whole packet at `at.start`, about to be queued: copied into its block, else in place or
  // a copy of its own. Under mutex_.
  ready_entry keep(const read_position& at, const message_header_t& header) {
    ready_entry entry = place(header);
    if (entry.block) {
      count_copy(entry.payload_size());
      std::memcpy(const_cast<uint8_t*>(entry.payload.get()), at.buffer->bytes + at.start + tcp_header_size,
                  entry.payload_size());
      return entry;
    }
    const size_t length = header.length;
    if (at.buffer->held + length >= in_place_bytes) {
      at.buffer->held += length;
      return ready_entry::packet_at(at.buffer, at.start);
    }
    return copy_out(header, at.buffer->bytes + at.start + tcp_header_size);
  }

  // The packet as a copy of its own, counted by the meter.
  ready_entry copy_out(const message_header_t& header, const uint8_t* payload) {
    ready_entry entry;
    const size_t length = header.length;
    const size_t charged = length + copy_overhead;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    header.write(copy.get());
    count_copy(length - tcp_header_size);
    std::memcpy(copy.get() + tcp_header_size, payload, length - tcp_header_size);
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
    count_copy(at.valid);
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
  // The first packet of the message being laid out, and the packets of the last message laid
  // out (0 before the first); under mutex_.
  uint16_t message_first_ = 0;
  size_t previous_packets_ = 0;
  // Places in blocks foreseen for packets read ahead and not taken yet; under mutex_.
  std::vector<std::pair<const uint8_t*, const uint8_t*>> reserved_;
  size_t max_pinned_;
  std::atomic<uint64_t> control_{0};
  std::atomic<uint64_t> copied_{0};
  void count_copy(size_t n) { copied_.fetch_add(n, std::memory_order_relaxed); }
  std::mutex mutex_;
  std::condition_variable condition_;
  order_type order_;
};

}  // namespace ZAV_tcp::tcp_details
