// The packets of the multi-TCP data transport. A wire message travels as a run of packets of at
// most 16384 bytes spread over several TCP connections; every packet starts with a 6-byte header,
// little-endian: {16-bit length including the header, 16-bit sequence, reserved byte, flags}.
//
// Data packets are numbered by the sender across all its messages and connections (wrapping at
// 65536), so that the receiver can put them back in order; 0x01 marks the first packet of a
// message and 0x02 its last. A control packet (flags 0x04, sequence 0, no payload) is the
// receiver's acknowledgment of a connection that the sender dialled, and the sender's idle marker
// after a message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZAV_tcp {

inline constexpr size_t tcp_header_size = 6;
inline constexpr size_t tcp_max_packet = 16384;
inline constexpr size_t tcp_max_payload = tcp_max_packet - tcp_header_size;  // 16378

// Scatter entries of one packet: its header and up to 15 stretches of message bytes.
inline constexpr uint32_t tcp_max_entries = 16;

inline constexpr uint8_t tcp_flag_first = 0x01;
inline constexpr uint8_t tcp_flag_last = 0x02;
inline constexpr uint8_t tcp_flag_control = 0x04;

// The acknowledgment and idle marker, byte for byte.
inline constexpr uint8_t tcp_control_packet[tcp_header_size] = {0x06, 0x00, 0x00, 0x00, 0x00, 0x04};

// How long a receiver waits for a missing packet, unless its configuration says otherwise, before
// it gives the packet's message up and reads the connections it parked behind it again. The
// sender's rule for a connection whose peer reads nothing of it is derived from it.
inline constexpr uint32_t tcp_default_gap_timeout_ms = 1000;

namespace tcp_details {

// One packet header as it lies in memory and on the wire.
struct message_header_t {
  uint16_t length = 0;
  uint16_t sequence = 0;
  uint8_t reserved = 0;
  uint8_t flags = 0;

  void write(uint8_t* out) const;
  static message_header_t read(const uint8_t* in);

  bool is_control() const { return (flags & tcp_flag_control) != 0; }
  // Exactly the 6-byte control packet that acknowledges a connection.
  bool is_acknowledgment() const { return length == tcp_header_size && flags == tcp_flag_control; }
};

enum class packet_scan {
  incomplete,  // more bytes are needed before the first packet is whole
  complete,    // the first packet is whole; its length was returned
  malformed,   // the first packet's length cannot be right: the connection is not to be trusted
};

// Looks at the first packet of `valid` bytes read from one connection. A length below the header
// size could never advance the stream, and one above 16384 is more than any sender produces, so
// both are refused rather than waited for.
packet_scan scan_packet(const uint8_t* bytes, size_t valid, size_t& length);

// Sequence numbers wrap; a packet is ahead of the expected one when it lies in the half of the
// number circle that follows it, and behind (a stale copy) otherwise.
inline uint16_t sequence_distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }
inline bool sequence_ahead(uint16_t expected, uint16_t sequence) {
  return sequence_distance(expected, sequence) < 0x8000;
}

}  // namespace tcp_details

}  // namespace ZAV_tcp
