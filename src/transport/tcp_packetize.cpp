/*
 * Lays each message out as a chain of packets whose scatter entries point into the caller's parts,
 * so no payload byte is copied. A message is allocated through the send-message pool and holds its
 * first packet inline; add_packet takes further packets from slabs in the packet pool, linked
 * newest first and released by the message's destructor. Each packetizer counts as a user of the
 * send-message pool while it lives.
 */
#include "transport/tcp_packetize.h"

#include <algorithm>
#include <type_traits>

#include "transport/tcp_pools.h"

namespace ZAV_tcp {

using tcp_details::tcp_packet_pool;
using tcp_details::tcp_send_message_pool;

// Entry 0 always points at this packet's own header array, which is why packets are never copied.
packetize::packet_t::packet_t() {
  entries[0].iov_base = header;
  entries[0].iov_len = tcp_header_size;
}

struct packetize::send_message_t::slab {
  slab* older = nullptr;
  packet_t packets[slab_packets];
};

static_assert(std::is_trivially_destructible_v<packetize::packet_t>);

// The first packet is a member and needs no release; `older` is read before its slab goes back to
// the pool.
packetize::send_message_t::~send_message_t() {
  while (slabs_) {
    slab* older = slabs_->older;
    slabs_->~slab();
    tcp_packet_pool().release(slabs_);
    slabs_ = older;
  }
}

packetize::packet_t* packetize::send_message_t::add_packet() {
  // slab_used_ starts at slab_packets, so the first call opens a slab: with 16 per slab, a
  // message's 2nd to 17th packets share one and the 18th opens the next.
  if (slab_used_ == slab_packets) {
    slab* fresh = new (tcp_packet_pool().allocate(sizeof(slab), alignof(slab))) slab;
    fresh->older = slabs_;
    slabs_ = fresh;
    slab_used_ = 0;
  }
  return &slabs_->packets[slab_used_++];
}

uint64_t packetize::send_message_t::message_bytes() const {
  uint64_t total = 0;
  for (const packet_t* packet = &first; packet; packet = packet->next) total += packet->length - tcp_header_size;
  return total;
}

namespace {

// Entries of a full packet's payload: all of max_entry_bytes but the last.
constexpr uint32_t full_payload_entries = (tcp_max_payload + packetize::max_entry_bytes - 1) / packetize::max_entry_bytes;
static_assert(1 + full_payload_entries <= packetize::max_entries);

// Only for a fresh packet with at least tcp_max_payload bytes left. With, say, a 5000-byte payload
// and 2048-byte entries, three entries would take 2048, 2048 and 904 bytes.
void fill_whole_packet(packetize::packet_t& packet, const uint8_t* at) {
  iovec* entry = packet.entries + 1;
  for (uint32_t e = 0; e + 1 < full_payload_entries; ++e, at += packetize::max_entry_bytes) {
    entry[e].iov_base = const_cast<uint8_t*>(at);  // only ever read: the entries feed sendmsg
    entry[e].iov_len = packetize::max_entry_bytes;
  }
  entry[full_payload_entries - 1].iov_base = const_cast<uint8_t*>(at);
  entry[full_payload_entries - 1].iov_len = tcp_max_payload - (full_payload_entries - 1) * packetize::max_entry_bytes;
  packet.entry_count = 1 + full_payload_entries;
  packet.length = tcp_max_packet;
}

}  // namespace

packetize::packetize(send* owner) : owner_(owner) { tcp_send_message_pool().add_user(); }

packetize::~packetize() {
  // The messages still held here go back to the pool before this packetizer stops counting as its
  // user.
  results_.clear();
  tcp_send_message_pool().remove_user();
}

const std::vector<packetize::message_ref>& packetize::operator()(const part_getter& parts) {
  results_.clear();
  const Processing::ZAV::Plugins::Lib::memory::allocator<send_message_t> allocator(&tcp_send_message_pool());
  for (size_t m = 0;; ++m) {
    tcp_span part = parts(m, 0);
    // A message whose first part is null or empty ends the call, and later message indexes are not
    // asked for.
    if (!part.data || part.length == 0) break;
    message_ref message = std::allocate_shared<send_message_t>(allocator);
    packet_t* current = &message->first;
    // Part 0 was fetched above. Each part starts a new entry, so an entry never spans two parts.
    for (size_t p = 1; part.data && part.length != 0; part = parts(m, p++)) {
      const uint8_t* at = part.data;
      uint64_t left = part.length;
      while (left > 0) {
        const uint64_t room = tcp_max_packet - current->length;
        // A packet is opened only while bytes remain, so a message never ends in an empty packet.
        if (room == 0 || current->entry_count == max_entries) {
          packet_t* next = message->add_packet();
          current->next = next;
          current = next;
          ++message->packet_count;
          continue;
        }
        if (current->entry_count == 1 && left >= tcp_max_payload) {
          // A fresh packet filled from this part alone: its entries in one go.
          fill_whole_packet(*current, at);
          at += tcp_max_payload;
          left -= tcp_max_payload;
          continue;
        }
        // For example, 100 bytes of room and 5000 left put 100 bytes in this entry, and the next
        // turn opens a packet.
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
