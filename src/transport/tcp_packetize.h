// The multi-TCP sender's packetizer: lays each message, given as a list of memory parts, out into
// packets of at most 16384 bytes without copying a byte. Every packet is a scatter list whose
// first entry is the packet's own 6-byte header and whose further entries point into the parts,
// at most 2048 bytes each, ready for one gathered socket write.
//
// Packets are filled completely before the next one opens, so all packets of a message but the
// last hold 16384 bytes; only a message made of very many small parts can run a packet out of
// scatter entries first, and that packet is then closed early. The header's length, sequence and
// flags are written when the packet is sent.
//
// Used from one thread at a time; the messages it returns may be held and sent from any thread,
// and must not outlive the memory of their parts.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/tcp_packet.h"

namespace ZAV_tcp {

class send;

struct tcp_span {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

class packetize {
 public:
  static constexpr uint32_t max_entries = tcp_max_entries;  // the header's entry included
  static constexpr size_t max_entry_bytes = 2048;

  struct packet_t {
    packet_t* next = nullptr;  // the following packet of the same message
    uint8_t header[tcp_header_size] = {};
    iovec entries[max_entries];
    uint32_t entry_count = 1;
    uint64_t length = tcp_header_size;  // header included

    packet_t();
    packet_t(const packet_t&) = delete;
    packet_t& operator=(const packet_t&) = delete;
  };

  // The packets after a message's first live in slabs of this many, one pool block each, so
  // that a long message takes a few blocks, not one per packet.
  static constexpr uint32_t slab_packets = 16;

  struct send_message_t {
    packet_t first;
    uint32_t packet_count = 1;

    send_message_t() = default;
    send_message_t(const send_message_t&) = delete;
    send_message_t& operator=(const send_message_t&) = delete;
    // Gives the slabs of the packets after the first back to their pool.
    ~send_message_t();

    uint64_t message_bytes() const;

   private:
    friend class packetize;
    struct slab;
    // A fresh packet after the last, from the newest slab or a new one.
    packet_t* add_packet();
    slab* slabs_ = nullptr;  // the newest first
    uint32_t slab_used_ = slab_packets;
  };
  using message_ref = std::shared_ptr<send_message_t>;

  // (message index, part index) -> part; a null or empty part ends the message's parts, and a
  // message without a first part ends the call.
  using part_getter = std::function<tcp_span(size_t message, size_t part)>;

  explicit packetize(send* owner);
  ~packetize();
  packetize(const packetize&) = delete;
  packetize& operator=(const packetize&) = delete;

  // Packetizes messages 0, 1, 2, ...; the list stays valid until the next call. Raises
  // std::bad_alloc when the heap is exhausted.
  const std::vector<message_ref>& operator()(const part_getter& parts);

  send* owner() const { return owner_; }

 private:
  send* owner_;
  std::vector<message_ref> results_;
};

}  // namespace ZAV_tcp
