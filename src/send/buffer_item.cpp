/*
 * Builds a connection's send item around one shared message: its wire size comes from the header
 * the connection will actually send, its own size counts only what the item holds apart from the
 * payload, and its header copies are rewritten for a receiver of an older version. Items live in
 * one process-wide pool; new_buffer_item constructs in place, and free_buffer_item drops the
 * message reference, destroys and returns the storage.
 */
#include "send/buffer_item.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zav::reference {

uint64_t buffer_item::wire_size() const {
  if (!message) return 0;
  // A replacement header, when present, wins over the message's own; none usable gives 0.
  const wire_header* header = chosen_header(*message, replacements());
  if (!header) return 0;
  return reference::wire_size(*header);
}

uint64_t buffer_item::own_bytes() const {
  // Capacities, not sizes: that is the memory the copies hold.
  uint64_t n = sizeof(buffer_item) + header_copy.capacity() + type_header_copy.capacity();
  if (udp_packets)
    n += sizeof(*udp_packets) + udp_packets->group_count * sizeof(ZAV_multicast::udp_group);
  if (quic_packets) n += sizeof(*quic_packets);
  return n;
}

bool buffer_item::gather(scatter_list& out) const {
  if (!message) {
    out.clear();
    return false;
  }
  return gather_message(*message, replacements(), out);
}

scatter_list buffer_item::gather() const {
  scatter_list out;
  gather(out);
  return out;
}

void buffer_item::adapt_headers(int r) {
  // Set even without a message, so that the send thread does not prepare the item again.
  prepared = true;
  if (!message) return;
  const wire_header& h = *message->header();
  header_copy.assign(message->header_data(), message->header_data() + wire_header_size);
  const uint8_t* th = message->type_header();
  // Never beyond the bytes the message holds, whatever its header declares.
  const uint32_t th_size = std::min(h.type_header_size, message->type_header_size());
  wire_header adapted = h;
  if (r < h.version) {
    if (h.type == message_type_video && r == 2) {
      // A version-3 video message with a 64-byte type header becomes, for receiver 2, version 2
      // with its first 48 bytes.
      const uint32_t n = std::min<uint32_t>(48, th_size);
      type_header_copy.assign(th, th + n);
      adapted.version = 2;
      adapted.type_header_size = n;
    } else if (h.type == message_type_audio && r == 1) {
      const uint32_t n = std::min<uint32_t>(24, th_size);
      type_header_copy.assign(th, th + n);
      adapted.version = 1;
      adapted.type_header_size = n;
    } else if ((h.type == message_type_video && r < 2) || r <= 0) {
      // Left as the message has it: the receiver cannot take this type anyway.
    } else {
      type_header_copy.assign(th, th + th_size);
      adapted.version = static_cast<uint16_t>(r);
    }
  } else {
    type_header_copy.assign(th, th + th_size);
  }
  // The adapted header overwrites the copy taken above, so the copy always ends 12 bytes long.
  std::memcpy(header_copy.data(), &adapted, wire_header_size);
}

void buffer_item::stamp_quality() {
  // The quality fields span bytes 28 to 40: 4 bytes of quality, then the 8-byte timestamp.
  if (type_header_copy.size() < 40) return;
  const int32_t q = static_cast<int32_t>(quality);
  std::memcpy(type_header_copy.data() + 28, &q, 4);
  std::memcpy(type_header_copy.data() + 32, &quality_timestamp, 8);
}

buffer_item* new_buffer_item(wire_message* message) {
  void* storage = send_item_pool().allocate(sizeof(buffer_item), alignof(buffer_item));
  auto* item = new (storage) buffer_item;
  item->message = wire_message_ref::share(message);
  return item;
}

void free_buffer_item(buffer_item* item) {
  if (!item) return;
  item->message.reset();
  item->~buffer_item();
  send_item_pool().release(item);
}

Processing::ZAV::Plugins::Lib::memory::block_pool& send_item_pool() {
  static Processing::ZAV::Plugins::Lib::memory::process_block_pool pool;
  return pool.get();
}

}  // namespace zav::reference
