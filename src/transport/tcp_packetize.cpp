#include "transport/tcp_packetize.h"

#include <algorithm>

#include "transport/tcp_pools.h"

namespace ZAV_tcp {

using tcp_details::tcp_packet_pool;
using tcp_details::tcp_send_message_pool;

packetize::packet_t::packet_t() {
  entries[0].iov_base = header;
  entries[0].iov_len = tcp_header_size;
}

packetize::send_message_t::~send_message_t() {
  packet_t* packet = first.next;
  while (packet) {
    packet_t* next = packet->next;
    packet->~packet_t();
    tcp_packet_pool().release(packet);
    packet = next;
  }
}

uint64_t packetize::send_message_t::message_bytes() const {
  uint64_t total = 0;
  for (const packet_t* packet = &first; packet; packet = packet->next) total += packet->length - tcp_header_size;
  return total;
}

packetize::packetize(send* owner) : owner_(owner) { tcp_send_message_pool().add_user(); }

packetize::~packetize() {
  results_.clear();
  tcp_send_message_pool().remove_user();
}

const std::vector<packetize::message_ref>& packetize::operator()(const part_getter& parts) {
  results_.clear();
  const Processing::ZAV::Plugins::Lib::memory::allocator<send_message_t> allocator(&tcp_send_message_pool());
  for (size_t m = 0;; ++m) {
    tcp_span part = parts(m, 0);
    if (!part.data || part.length == 0) break;
    message_ref message = std::allocate_shared<send_message_t>(allocator);
    packet_t* current = &message->first;
    for (size_t p = 1; part.data && part.length != 0; part = parts(m, p++)) {
      const uint8_t* at = part.data;
      uint64_t left = part.length;
      while (left > 0) {
        const uint64_t room = tcp_max_packet - current->length;
        if (room == 0 || current->entry_count == max_entries) {
          packet_t* next = new (tcp_packet_pool().allocate(sizeof(packet_t), alignof(packet_t))) packet_t;
          current->next = next;
          current = next;
          ++message->packet_count;
          continue;
        }
        const uint64_t n = std::min<uint64_t>({room, left, max_entry_bytes});
        iovec& entry = current->entries[current->entry_count++];
        entry.iov_base = const_cast<uint8_t*>(at);  // only ever read: the entries feed sendmsg
        entry.iov_len = n;
        current->length += n;
        at += n;
        left -= n;
      }
    }
    results_.push_back(std::move(message));
  }
  return results_;
}

}  // namespace ZAV_tcp
