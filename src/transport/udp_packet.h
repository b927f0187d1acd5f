// The datagrams of the UDP data transport: the 7-byte packet header, the rule that cuts a message
// into groups of 15 chunks, probes, and the parity arithmetic that rebuilds one lost data datagram
// per group.
//
// Every datagram starts with {16-bit sequence, 8-bit flags, 32-bit stream id}, little-endian. A
// sequence number's low 4 bits are the datagram's position in its group of 16 (15 is the parity
// datagram); the number with those bits cleared names the group. A data datagram carries one chunk
// of the message and no length field: its chunk length is the datagram length minus 7. The parity
// datagram of a group carries the XOR of the group's 15 headers, the XOR of its 15 chunks (each
// zero-extended to the group's chunk size S) and the group's byte count:
//   header(7) | XOR of headers(7) | XOR of chunks(S) | byte count(4, little-endian)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/byte_order.h"

namespace ZAV_multicast {

inline constexpr size_t udp_header_size = 7;
inline constexpr size_t udp_data_per_group = 15;          // data datagrams per group
inline constexpr size_t udp_group_span = 16;              // sequence numbers per group
inline constexpr size_t udp_max_chunk = 1440;             // bytes of message per data datagram
inline constexpr size_t udp_max_group_bytes = udp_data_per_group * udp_max_chunk;  // 21600
inline constexpr size_t udp_parity_overhead = udp_header_size * 2 + 4;             // 18
inline constexpr size_t udp_max_datagram = udp_parity_overhead + udp_max_chunk;    // 1458
inline constexpr uint16_t udp_probe_sequence = 0x8000;

inline constexpr uint8_t udp_flag_first = 0x01;
inline constexpr uint8_t udp_flag_last = 0x02;
inline constexpr uint8_t udp_flag_probe = 0x04;

struct udp_packet_header {
  uint16_t sequence = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;

  void write(uint8_t* out) const;
  static udp_packet_header read(const uint8_t* in);
};

// The stream id of a datagram of at least 7 bytes.
inline uint32_t udp_stream_id_of(const uint8_t* datagram) {
  return zav::reference::load_le<uint32_t>(datagram + 3);
}
inline uint16_t udp_sequence_of(const uint8_t* datagram) {
  return zav::reference::load_le<uint16_t>(datagram);
}

// How a message of `total` bytes (wire header, type header and payload) is cut into groups.
struct udp_layout {
  // ceil(total / 21600); 0 for an empty message.
  static uint64_t group_count(uint64_t total);
  // ceil(total / group_count): the bytes of every group but the last.
  static uint64_t group_size(uint64_t total);
  // Chunk size S of a group holding b bytes: ceil(b / 15).
  static uint64_t chunk_size(uint64_t group_bytes);
  // Length of chunk j (0..14) of a group of b bytes with chunk size S.
  static uint64_t chunk_length(uint64_t group_bytes, uint64_t chunk, uint64_t j);
};

// The 7-byte probe, also the probe echo: sequence 0x8000, flags 0x04, the stream id.
void make_probe(uint8_t out[udp_header_size], uint32_t stream_id);
// True for a well-formed probe or echo of the given stream.
bool is_probe_of(const uint8_t* datagram, size_t length, uint32_t stream_id);

// One received data datagram as the parity arithmetic sees it.
struct udp_datagram_view {
  const uint8_t* bytes;
  size_t length;  // header included
};

// Rebuilds the one missing data datagram of a group in place in the parity datagram's buffer.
// `parity` holds `parity_length` bytes of the parity datagram in a buffer with room for at least
// udp_max_datagram bytes; `present` are the group's 14 other data datagrams. `expected_sequence`
// is the sequence number the missing datagram must carry and `stream_id` its stream.
//
// The parity datagram is not trusted: it must be at least 18 bytes long, its chunk size must
// cover every present chunk and the rebuilt chunk, and the rebuilt header must name the missing
// datagram (its sequence number and stream id) with the flags of a data datagram. On success the
// buffer starts with the rebuilt datagram and its length is returned; otherwise the group is
// damaged and the buffer's content is unspecified.
std::optional<size_t> rebuild_from_parity(uint8_t* parity, size_t parity_length,
                                          std::span<const udp_datagram_view> present,
                                          uint16_t expected_sequence, uint32_t stream_id);

}  // namespace ZAV_multicast
