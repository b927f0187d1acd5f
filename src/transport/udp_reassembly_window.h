// The UDP receiver's reassembly window: the last 512 groups of 16 sequence numbers, from which
// complete messages are rebuilt (with one lost data datagram per group restored from parity) and
// passed to the destination in sequence order. Only the receiver's decoding thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "transport/buffer_destination.h"
#include "transport/udp_datagram.h"

namespace ZAV_multicast {

class reassembly_window {
 public:
  static constexpr uint32_t slot_count = 512;
  static constexpr uint32_t span = slot_count * udp_group_span;  // 8192 sequence numbers

  // Diagnostic texts ("Resync with signal.", "Forward shift signal.", "Likely packet drop.",
  // "Packet error detected (serious problem).").
  using report_type = std::function<void(const char*)>;

  struct group_slot {
    int32_t message_start = -1;  // first group of the message this group belongs to; -1 unknown
    uint32_t count = 0;          // distinct datagrams held
    std::array<udp_datagram*, udp_group_span> datagrams{};  // by low 4 sequence bits; 15 = parity
  };

  // The destination must outlive the window.
  reassembly_window(buffer_destination_t& destination, uint32_t stream_id, report_type report = {});
  ~reassembly_window();
  reassembly_window(const reassembly_window&) = delete;
  reassembly_window& operator=(const reassembly_window&) = delete;

  // Places a data or parity datagram and delivers the message it completes. Takes the buffer:
  // keeps it in a slot or returns it to the pool.
  void reassemble(udp_datagram* datagram);
  // Empties every slot; the window then starts at `base`.
  void flush_window(uint16_t base);
  // Empties the n oldest slots and moves the base past them.
  void advance_window(uint32_t groups);
  // Rebuilds the one missing data datagram of a group from its parity datagram; true when the
  // group holds all 15 data datagrams afterwards.
  bool recover_from_parity(group_slot& slot);

  uint16_t base() const { return base_; }
  const group_slot& slot_of(uint16_t sequence) const { return slots_[slot_index(sequence)]; }

 private:
  static uint32_t slot_index(uint32_t sequence) { return (sequence / udp_group_span) % slot_count; }
  group_slot& slot_for(uint32_t sequence) { return slots_[slot_index(sequence)]; }
  void empty(group_slot& slot);
  void note(const char* text) const;

  bool is_first(const group_slot& slot) const;
  bool is_last(const group_slot& slot) const;
  static int32_t group_number(const group_slot& slot);

  void deliver(uint16_t start, uint16_t last);
  bool check_chunks(const group_slot& slot, uint32_t& previous_first, uint64_t& total) const;
  bool pass(const uint8_t* bytes, size_t length);

  buffer_destination_t& destination_;
  uint32_t stream_id_;
  report_type report_;
  std::array<group_slot, slot_count> slots_{};
  uint16_t base_ = 0;
  // A datagram far ahead of the window, not yet confirmed by a second one near it: its group.
  int32_t jump_group_ = -1;
};

}  // namespace ZAV_multicast
