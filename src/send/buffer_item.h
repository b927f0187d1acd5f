// The sender's per-connection send item: one reference to the message chosen for a receiver and
// the blocks that, when not empty, replace the message's header or type header on that connection
// (an older receiver gets a lower version and a shorter type header). The payload is never copied:
// every connection sends it from the one shared message, so that a backlog on many connections
// costs the payload once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/block_pool.h"
#include "transport/quic/send.h"
#include "transport/udp_packetize.h"
#include "wire/wire_message.h"

namespace zav::reference {

// How an item travels to its receiver.
enum class transport_kind : uint32_t { udp = 0, multi_tcp = 1, quic = 2, tcp = 3 };

struct buffer_item {
  wire_message_ref message;
  // Video: the receiver's quality (0 proxy, 1 full) and its last quality timestamp; 2 and 0 for
  // other types.
  uint32_t quality = 2;
  int64_t quality_timestamp = 0;
  // The copies below are filled for this receiver.
  bool prepared = false;
  transport_kind kind = transport_kind::tcp;
  // One of the messages a new connection gets first; they do not count against the queue limit.
  bool initial = false;
  // When the item joined its connection's queue (now_ns); 0 before. Audio that has waited longer
  // than the stall limit is not sent: the receiver is let go instead.
  int64_t queued_ns = 0;
  // What the process's backlog budget counts of the item's own (own_bytes) while it waits; 0 while
  // it counts nothing. Its message is counted apart, once for every queue it waits in.
  uint64_t budgeted_bytes = 0;
  std::vector<uint8_t> header_copy;
  std::vector<uint8_t> type_header_copy;
  // The packetized form for UDP unicast or multicast, made by the fan-out.
  std::shared_ptr<ZAV_multicast::packetize::send_message_t> udp_packets;
  // The packetized form for QUIC, made by the fan-out.
  ZAV_quic::send_type::packetize_type::message_ref quic_packets;

  // Fills the copies for a receiver that speaks version `receiver_version` of the message's type:
  // an older video receiver (version 2) gets version 2 with the first 48 type-header bytes, an
  // older audio receiver (version 1) version 1 with 24; other lower versions get the whole type
  // header under their version.
  void adapt_headers(int receiver_version);
  // Writes quality and quality timestamp into the video type-header copy.
  void stamp_quality();

  wire_replacements replacements() const { return {header_copy, type_header_copy}; }

  // What the item holds for its connection alone: itself, its header copies and its packetized
  // forms (the message is shared).
  uint64_t own_bytes() const;

  // Bytes on the wire: 12 + type-header size + payload size of the header this connection sends;
  // 0 without a message or with a replacement header that is not 12 bytes.
  uint64_t wire_size() const;

  // The scatter list this connection sends (gather_message); false, with an empty list, when
  // there is no message or its pieces do not hold what the header declares.
  bool gather(scatter_list& out) const;
  scatter_list gather() const;
};

// The pool of the sender's send items.
Processing::ZAV::Plugins::Lib::memory::block_pool& send_item_pool();

// An item from the pool holding a reference to `message` (null when it is null), and its
// release: the message reference, the packets and the copies go, then the storage.
buffer_item* new_buffer_item(wire_message* message);
void free_buffer_item(buffer_item* item);

struct buffer_item_deleter {
  void operator()(buffer_item* item) const { free_buffer_item(item); }
};
using buffer_item_ptr = std::unique_ptr<buffer_item, buffer_item_deleter>;

}  // namespace zav::reference
