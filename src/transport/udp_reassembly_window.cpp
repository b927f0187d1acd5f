/*
 * Keeps received datagrams in 512 slots, chosen by group number modulo 512; base_ is the first
 * sequence number of the oldest group. reassemble sorts a datagram by its distance from the base
 * (late, far jump, forward shift or in the window) and stores it by its low 4 bits. Once a group
 * holds 15 datagrams, it takes the message start from the previous slot and walks forward to a
 * group flagged last. deliver restores missing data from parity, checks chunk lengths, writes the
 * bytes to the destination and moves the base past the message. Slots own their pool buffers until
 * empty releases them.
 */
#include "transport/udp_reassembly_window.h"

namespace ZAV_multicast {
namespace {

constexpr uint32_t parity_position = udp_group_span - 1;
constexpr uint32_t last_data_position = udp_data_per_group - 1;
// A datagram up to this many numbers behind the base is late, not a sign of a restarted stream.
constexpr uint16_t late_limit = 128;
// Beyond this distance ahead of the base the stream has jumped: start afresh.
constexpr uint16_t shift_limit = 16384;

// 0x1234 gives 0x1230.
uint16_t group_of(uint32_t sequence) { return static_cast<uint16_t>(sequence & ~0xFu); }

}  // namespace

reassembly_window::reassembly_window(buffer_destination_t& destination, uint32_t stream_id,
                                     report_type report)
    : destination_(destination), stream_id_(stream_id), report_(std::move(report)) {}

reassembly_window::~reassembly_window() {
  for (group_slot& slot : slots_) empty(slot);
}

void reassembly_window::note(const char* text) const {
  if (report_) report_(text);
}

// message_start is reset so a reused slot is not taken for part of an earlier message.
void reassembly_window::empty(group_slot& slot) {
  if (slot.count != 0) {
    for (udp_datagram*& datagram : slot.datagrams) {
      udp_datagram_pool::release(datagram);
      datagram = nullptr;
    }
  }
  slot.count = 0;
  slot.message_start = -1;
}

void reassembly_window::flush_window(uint16_t base) {
  for (group_slot& slot : slots_) empty(slot);
  base_ = base;
  jump_group_ = -1;
}

// Example: base 0x0000 and 3 groups empty slots 0 to 2 and move the base to 0x0030. 65536 sequence
// numbers are exactly 8 laps of 512 groups, so slot indices stay consistent when the base wraps.
void reassembly_window::advance_window(uint32_t groups) {
  const uint32_t first = base_ / udp_group_span;
  for (uint32_t i = 0; i < groups && i < slot_count; ++i) {
    empty(slots_[(first + i) % slot_count]);
  }
  base_ = static_cast<uint16_t>(base_ + udp_group_span * groups);
}

bool reassembly_window::is_first(const group_slot& slot) const {
  const udp_datagram* datagram = slot.datagrams[0] ? slot.datagrams[0] : slot.datagrams[parity_position];
  return datagram && (datagram->flags() & udp_flag_first);
}

bool reassembly_window::is_last(const group_slot& slot) const {
  const udp_datagram* datagram = slot.datagrams[last_data_position]
                                     ? slot.datagrams[last_data_position]
                                     : slot.datagrams[parity_position];
  return datagram && (datagram->flags() & udp_flag_last);
}

// With 15 datagrams held, at most one of positions 0 and 1 is empty. Comparing this number with
// the expected group tells apart a slot filled one lap of the window earlier.
int32_t reassembly_window::group_number(const group_slot& slot) {
  const udp_datagram* datagram = slot.datagrams[0] ? slot.datagrams[0] : slot.datagrams[1];
  return datagram ? group_of(datagram->sequence()) : -1;
}

void reassembly_window::reassemble(udp_datagram* datagram) {
  const uint16_t sequence = datagram->sequence();
  // Wraps modulo 65536. Example: base 0 and sequence 8200 give distance 8200, a forward shift of
  // 8200 / 16 - 511 = 1 group, so the base becomes 16 and the datagram lands in the freshly
  // emptied slot 0. A distance above 65407, up to 128 numbers behind the base, is dropped as late.
  const uint16_t distance = static_cast<uint16_t>(sequence - base_);
  if (distance >= span) {
    if (distance > 65535 - late_limit) {
      udp_datagram_pool::release(datagram);
      return;
    }
    if (distance >= shift_limit) {
      // One stray datagram must not throw away every message under way: the jump counts only
      // when a second datagram lands within a window's span of the first.
      const uint16_t group = group_of(sequence);
      // Example: with jump_group_ at 0x4000, a datagram of group 0x4010 gives after_first 0x10 and
      // the window restarts at 0x4000. The first datagram of the jump was dropped, but the second
      // is stored.
      const uint16_t after_first = static_cast<uint16_t>(group - jump_group_);
      const uint16_t before_first = static_cast<uint16_t>(jump_group_ - group);
      if (jump_group_ < 0 || (after_first >= span && before_first >= span)) {
        jump_group_ = group;
        udp_datagram_pool::release(datagram);
        return;
      }
      note("Resync with signal.");
      flush_window(after_first < span ? static_cast<uint16_t>(jump_group_) : group);
    } else {
      note("Forward shift signal.");
      // Makes the datagram's group the newest of the window.
      advance_window(distance / udp_group_span - (slot_count - 1));
    }
  }

  group_slot& slot = slot_for(sequence);
  udp_datagram*& place = slot.datagrams[sequence % udp_group_span];
  if (place) {
    udp_datagram_pool::release(datagram);
    return;
  }
  place = datagram;
  // The test runs only on the 15th distinct datagram, so a 16th does not start a second delivery.
  if (++slot.count != udp_data_per_group) return;

  // The group is complete or can be rebuilt: find the message it belongs to.
  const uint16_t group = group_of(sequence);
  int32_t start;
  if (is_first(slot)) {
    start = group;
  } else if (group == base_) {
    return;  // the message began before the window; the group waits until the window moves on
  } else {
    // A previous group still waiting keeps -1 here. It passes its start on when its own 15th
    // datagram arrives and its walk reaches this group.
    start = slot_for(static_cast<uint16_t>(group - udp_group_span)).message_start;
    if (start < 0) return;  // waits for the groups before it
  }
  slot.message_start = start;

  uint16_t last = group;
  while (!is_last(slot_for(last))) {
    last = static_cast<uint16_t>(last + udp_group_span);
    group_slot& next = slot_for(last);
    // Each later group must be full, of the expected lap and not yet claimed by another message.
    if (next.count < udp_data_per_group || group_number(next) != last || next.message_start != -1) {
      return;  // a later datagram completes the message
    }
    next.message_start = start;
  }
  deliver(static_cast<uint16_t>(start), last);
}

bool reassembly_window::recover_from_parity(group_slot& slot) {
  udp_datagram* parity = slot.datagrams[parity_position];
  // 16 datagrams means all data is present; without parity, 15 datagrams can only be the 15 data
  // datagrams.
  if (slot.count == udp_group_span || !parity) return slot.count >= udp_data_per_group;
  if (slot.count != udp_data_per_group) return false;

  std::array<udp_datagram_view, udp_data_per_group - 1> present;
  size_t present_count = 0;
  uint32_t missing = 0;
  for (uint32_t k = 0; k < udp_data_per_group; ++k) {
    if (const udp_datagram* datagram = slot.datagrams[k]) {
      present[present_count++] = {datagram->bytes, datagram->length()};
    } else {
      missing = k;
    }
  }
  const uint16_t expected = static_cast<uint16_t>(group_of(parity->sequence()) + missing);
  const auto length =
      rebuild_from_parity(parity->bytes, parity->length(), present, expected, stream_id_);
  if (!length) return false;

  parity->payload_length = static_cast<uint32_t>(*length - udp_header_size);
  // The rebuilt datagram sits in the parity buffer, which moves to the missing position, so empty
  // still releases it once.
  slot.datagrams[missing] = parity;
  slot.datagrams[parity_position] = nullptr;
  return true;
}

// Chunk lengths may never grow, within a group nor from one group's first chunk to the next
// group's; for example 7, 7, 9 fails at the third.
bool reassembly_window::check_chunks(const group_slot& slot, uint32_t& previous_first,
                                     uint64_t& total) const {
  uint32_t previous = previous_first;
  for (uint32_t k = 0; k < udp_data_per_group; ++k) {
    const uint32_t length = slot.datagrams[k]->payload_length;
    if (length > previous) return false;
    previous = length;
    total += length;
  }
  previous_first = slot.datagrams[0]->payload_length;
  return true;
}

void reassembly_window::deliver(uint16_t start, uint16_t last) {
  const uint32_t first = static_cast<uint16_t>(start - base_) / udp_group_span;
  const uint32_t end = static_cast<uint16_t>(last - base_) / udp_group_span + 1;
  if (first != 0) note("Likely packet drop.");
  if (end <= first || first >= slot_count) {
    advance_window(end);  // the message's first group has already left the window
    return;
  }

  // The first loop rebuilds and checks every group and sums the total before begin, so the
  // destination is never started on a damaged message. Failure or success, the window moves past
  // the message's last group.
  const uint32_t base_slot = base_ / udp_group_span;
  uint64_t total = 0;
  uint32_t previous_first = UINT32_MAX;
  for (uint32_t i = first; i < end; ++i) {
    group_slot& slot = slots_[(base_slot + i) % slot_count];
    if (!recover_from_parity(slot)) {
      note("Packet error detected (serious problem).");
      advance_window(end);
      return;
    }
    if (i == first) previous_first = slot.datagrams[0]->payload_length;
    if (!check_chunks(slot, previous_first, total)) {
      note("Packet error detected (serious problem).");
      advance_window(end);
      return;
    }
  }

  if (destination_.begin(total)) {
    bool complete = true;
    for (uint32_t i = first; i < end && complete; ++i) {
      const group_slot& slot = slots_[(base_slot + i) % slot_count];
      for (uint32_t k = 0; k < udp_data_per_group && complete; ++k) {
        const udp_datagram* datagram = slot.datagrams[k];
        if (datagram->payload_length != 0) complete = pass(datagram->chunk(), datagram->payload_length);
      }
    }
    if (complete) destination_.end();
  }
  advance_window(end);
}

// Example: a write taking 1000 of 1440 bytes leaves 440 for the next round.
bool reassembly_window::pass(const uint8_t* bytes, size_t length) {
  while (length != 0) {
    const size_t taken = destination_.write(bytes, length);
    // A destination that takes nothing would never finish the message: give the message up.
    if (taken == 0) return false;
    if (taken >= length) return true;
    bytes += taken;
    length -= taken;
  }
  return true;
}

}  // namespace ZAV_multicast
