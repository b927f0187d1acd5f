/*
 * Lays each message out as a chain of groups whose chunks are span lists into the caller's parts,
 * and computes each group's parity chunk. operator() reads one message at a time through the part
 * getter. When a message has the same total as the current reference, the bytes that differ from
 * the reference are found by comparing pointers, and only their share of each parity chunk is
 * folded anew. make_message drives one part_cursor through all groups in message order and folds
 * chunks with fold_parity. Groups come from a process-wide pool and go back to it when the owning
 * message is destroyed.
 */
#include "transport/udp_packetize.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/block_pool.h"
#include "transport/xor_bytes.h"

namespace ZAV_multicast {
namespace {

using Processing::ZAV::Plugins::Lib::memory::allocator;
using Processing::ZAV::Plugins::Lib::memory::block_pool;

// Process-wide pools of packetized messages (with their shared-ownership records) and of groups;
// every packetizer counts itself as a user of both.
block_pool udp_send_message_pool;
block_pool udp_group_pool;

// Groups live in pool memory, so each is built here with placement new and must be destroyed
// through delete_group, never with delete.
udp_group* new_group() {
  return new (udp_group_pool.allocate(sizeof(udp_group), alignof(udp_group))) udp_group;
}

void delete_group(udp_group* group) {
  group->~udp_group();
  udp_group_pool.release(group);
}

// Walks a part list in message order, handing out the stretches that make up each chunk.
class part_cursor {
 public:
  explicit part_cursor(const std::vector<udp_span>& parts) : parts_(parts) {}

  // Continues from where the previous take stopped, so chunks must be taken in message order.
  // Example: a 1440-byte chunk over 100-byte parts gets seven 100-byte spans; at the last span 740
  // bytes remain, more than the current part holds, so they are copied.
  void take(udp_group& group, udp_chunk& chunk, uint64_t length) {
    chunk.length = length;
    while (length != 0) {
      const udp_span& part = parts_[index_];
      const uint64_t available = part.length - offset_;
      if (chunk.span_count == udp_chunk::max_spans - 1 && length > available) {
        chunk.spans[chunk.span_count++] = {copy_tail(group, length), length};
        return;
      }
      const uint64_t n = std::min(available, length);
      chunk.spans[chunk.span_count++] = {part.data + offset_, n};
      advance(n);
      length -= n;
    }
  }

 private:
  void advance(uint64_t n) {
    offset_ += n;
    if (offset_ == parts_[index_].length) {
      ++index_;
      offset_ = 0;
    }
  }

  // The rest of a chunk that touches more parts than a chunk has spans, gathered into the group's
  // own storage. All such tails of a group fit in its byte count.
  const uint8_t* copy_tail(udp_group& group, uint64_t length) {
    // The copy buffer is created on first need and sized to the whole group; copies_used hands out
    // consecutive pieces of it.
    if (!group.copies) group.copies = std::make_unique<uint8_t[]>(group.byte_count);
    uint8_t* copy = group.copies.get() + group.copies_used;
    group.copies_used += length;
    for (uint64_t done = 0; done < length;) {
      const udp_span& part = parts_[index_];
      const uint64_t n = std::min(part.length - offset_, length - done);
      std::memcpy(copy + done, part.data + offset_, n);
      advance(n);
      done += n;
    }
    return copy;
  }

  const std::vector<udp_span>& parts_;
  size_t index_ = 0;
  uint64_t offset_ = 0;
};

// Folds the first `count` bytes of a chunk into the parity buffer: chunk 0 initialises it, the
// others are XOR-ed in (a chunk shorter than `count` contributes only its own bytes).
void fold_parity(uint8_t* parity, const udp_chunk& chunk, uint64_t count, bool initialise) {
  uint64_t offset = 0;
  for (int32_t s = 0; s < chunk.span_count && offset < count; ++s) {
    const uint64_t n = std::min(chunk.spans[s].length, count - offset);
    if (initialise) {
      std::memcpy(parity + offset, chunk.spans[s].data, n);
    } else {
      xor_into(parity + offset, chunk.spans[s].data, n);
    }
    offset += n;
  }
}

}  // namespace

packetize::send_message_t::~send_message_t() {
  for (udp_group* group = first_group; group;) {
    udp_group* next = group->next;
    delete_group(group);
    group = next;
  }
}

packetize::packetize() {
  udp_send_message_pool.add_user();
  udp_group_pool.add_user();
}

// results_ is cleared first, so the messages this packetizer still holds go back to the pools
// while it is still counted as their user.
packetize::~packetize() {
  results_.clear();
  udp_send_message_pool.remove_user();
  udp_group_pool.remove_user();
}

// Only equal totals are compared with the reference. Totals 100, 100, 50, 50 make messages 0 and 2
// references, and messages 1 and 3 are built on them.
const std::vector<packetize::message_ref>& packetize::operator()(const part_getter& parts) {
  results_.clear();
  reference_parts_.clear();
  message_ref reference;
  uint64_t previous_total = 0;

  for (size_t i = 0;; ++i) {
    current_parts_.clear();
    uint64_t total = 0;
    for (size_t j = 0;; ++j) {
      const span part = parts(i, j);
      if (!part.data || part.length == 0) break;
      current_parts_.push_back(part);
      total += part.length;
    }
    if (total == 0) break;

    if (total == previous_total && reference) {
      const uint64_t prefix = differing_prefix(current_parts_, reference_parts_);
      results_.push_back(make_message(reference, prefix, current_parts_));
    } else {
      reference = make_message(nullptr, total, current_parts_);
      results_.push_back(reference);
      // The new reference's parts move to reference_parts_; the old list lands in current_parts_,
      // which the next iteration clears.
      std::swap(current_parts_, reference_parts_);
      previous_total = total;
    }
  }
  return results_;
}

packetize::message_ref packetize::make_message(const message_ref& reference, uint64_t prefix,
                                               const std::vector<span>& parts) {
  const uint64_t total = reference ? reference->total : prefix;
  uint64_t parts_total = 0;
  for (const span& part : parts) parts_total += part.length;
  if (parts_total != total) throw std::invalid_argument("parts do not match the message length");

  auto message = std::allocate_shared<send_message_t>(allocator<send_message_t>(&udp_send_message_pool));
  message->total = message->wire_bytes = total;
  message->reference = reference;
  message->group_count = udp_layout::group_count(total);
  const uint64_t group_size = udp_layout::group_size(total);

  part_cursor cursor(parts);
  const udp_group* reference_group = reference ? reference->first_group : nullptr;
  udp_group** link = &message->first_group;
  uint64_t remaining = total;
  uint64_t differing = reference ? prefix : total;
  for (uint64_t g = 0; g < message->group_count; ++g) {
    udp_group* group = new_group();
    *link = group;
    link = &group->next;

    const uint64_t bytes = std::min(remaining, group_size);
    remaining -= bytes;
    group->byte_count = bytes;
    const uint64_t chunk = udp_layout::chunk_size(bytes);
    message->wire_bytes += chunk;
    const uint64_t group_differing = std::min(differing, bytes);
    differing -= group_differing;
    // Leading bytes of every chunk whose parity this message computes itself.
    const uint64_t own = std::min(group_differing, chunk);

    // Example: a 21600-byte group has chunk size 1440. A 40-byte differing prefix gives own 40, so
    // bytes 0 to 39 of all 15 chunks are folded here and parity bytes 40 to 1439 come from the
    // reference. A prefix over 1440 bytes gives own 1440 and a full fold. Without a reference own
    // always equals the chunk size.
    for (uint64_t j = 0; j < udp_data_per_group; ++j) {
      udp_chunk& c = group->chunks[j];
      cursor.take(*group, c, udp_layout::chunk_length(bytes, chunk, j));
      if (own != 0) fold_parity(group->parity_buffer, c, own, j == 0);
    }

    udp_chunk& parity = group->parity;
    parity.length = chunk;
    if (own == chunk) {
      parity.span_count = 1;
      parity.spans[0] = {group->parity_buffer, chunk};
    } else if (own == 0) {
      parity.span_count = 1;
      // operator() builds every reference without one of its own, so this span points into the
      // reference group's parity_buffer, which the reference pointer keeps alive.
      parity.spans[0] = reference_group->parity.spans[0];
    } else {
      parity.span_count = 2;
      parity.spans[0] = {group->parity_buffer, own};
      parity.spans[1] = {reference_group->parity_buffer + own, chunk - own};
    }
    if (reference_group) reference_group = reference_group->next;
  }
  return message;
}

// Walks both lists in stretches that end at the nearer part boundary. Example: {header A 16, body
// 1000} against {header B 16, same body 1000} gives 16, because only the first stretch starts at
// different addresses.
uint64_t packetize::differing_prefix(const std::vector<span>& a, const std::vector<span>& b) {
  uint64_t walked = 0;
  uint64_t differing = 0;
  size_t i = 0, j = 0;
  uint64_t offset_a = 0, offset_b = 0;
  while (i < a.size() && j < b.size()) {
    const uint64_t n = std::min(a[i].length - offset_a, b[j].length - offset_b);
    if (a[i].data + offset_a != b[j].data + offset_b) differing = walked + n;
    walked += n;
    offset_a += n;
    offset_b += n;
    if (offset_a == a[i].length) {
      ++i;
      offset_a = 0;
    }
    if (offset_b == b[j].length) {
      ++j;
      offset_b = 0;
    }
  }
  return differing;
}

}  // namespace ZAV_multicast
