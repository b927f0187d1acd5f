// The UDP sender's packetizer: lays messages, given as lists of memory spans, out into groups and
// chunks and computes each group's parity chunk, so that the sender can hand every datagram to the
// kernel as a scatter list over the caller's memory.
//
// One call packetizes several messages. A run of messages of the same length (one frame as it goes
// to several receivers, differing only in per-receiver header bytes at the start) computes parity
// only over the leading chunk bytes that can differ; the rest of each parity chunk is taken from
// the first message of the run, which the later messages keep alive by reference.
//
// Used from one thread at a time; the messages it returns are independent and may be held and sent
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/udp_packet.h"

namespace ZAV_multicast {

struct udp_span {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

// The bytes of one chunk in message order, one span per stretch of one part. A chunk that would
// touch more parts than there are spans gets its tail copied into its group's own storage.
struct udp_chunk {
  static constexpr int32_t max_spans = 8;
  int32_t span_count = 0;
  udp_span spans[max_spans];
  uint64_t length = 0;
};

struct udp_group {
  udp_chunk chunks[udp_data_per_group];
  udp_chunk parity;  // 1 or 2 spans, S bytes in all
  uint64_t byte_count = 0;
  uint8_t parity_buffer[udp_max_chunk];
  udp_group* next = nullptr;
  // Copies of chunk tails that spread over too many parts; allocated only when one does.
  std::unique_ptr<uint8_t[]> copies;
  uint64_t copies_used = 0;
};

class packetize {
 public:
  using span = udp_span;
  // (message index, part index) -> span; a null or empty span ends the message's parts, and a
  // message without parts ends the call.
  using part_getter = std::function<span(size_t message, size_t part)>;

  struct send_message_t {
    uint64_t total = 0;        // message bytes
    uint64_t wire_bytes = 0;   // total plus one chunk size per group
    uint64_t group_count = 0;
    udp_group* first_group = nullptr;
    // The message whose parity buffers this one's parity spans point into.
    std::shared_ptr<send_message_t> reference;

    send_message_t() = default;
    send_message_t(const send_message_t&) = delete;
    send_message_t& operator=(const send_message_t&) = delete;
    ~send_message_t();
  };
  using message_ref = std::shared_ptr<send_message_t>;

  packetize();
  ~packetize();
  packetize(const packetize&) = delete;
  packetize& operator=(const packetize&) = delete;

  // Packetizes messages 0, 1, 2, ...; the list stays valid until the next call.
  const std::vector<message_ref>& operator()(const part_getter& parts);

  // Lays out one message. With a reference (a message of the same total length), only the first
  // `prefix` bytes of `parts` may differ from it in memory; without one, `prefix` is the total.
  message_ref make_message(const message_ref& reference, uint64_t prefix,
                           const std::vector<span>& parts);

  // The number of leading bytes up to the end of the last stretch in which two part lists of the
  // same total length point to different memory. Only pointers are compared.
  static uint64_t differing_prefix(const std::vector<span>& a, const std::vector<span>& b);

 private:
  std::vector<span> current_parts_;
  std::vector<span> reference_parts_;
  std::vector<message_ref> results_;
};

}  // namespace ZAV_multicast
