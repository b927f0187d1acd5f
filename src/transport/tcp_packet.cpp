/*
 * Encodes and decodes the 6-byte little-endian packet header, and judges the first packet of a
 * connection's bytes by its length before those bytes are trusted.
 */
#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

void message_header_t::write(uint8_t* out) const {
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(sequence);
  out[3] = static_cast<uint8_t>(sequence >> 8);
  out[4] = reserved;
  out[5] = flags;
}

message_header_t message_header_t::read(const uint8_t* in) {
  message_header_t header;
  header.length = static_cast<uint16_t>(in[0] | in[1] << 8);
  header.sequence = static_cast<uint16_t>(in[2] | in[3] << 8);
  header.reserved = in[4];
  header.flags = in[5];
  return header;
}

packet_scan scan_packet(const uint8_t* bytes, size_t valid, size_t& length) {
  if (valid < tcp_header_size) return packet_scan::incomplete;
  // The length is returned even when malformed, so the caller can report it. For example, bytes
  // 0x00 0x40 give 16384, complete once 16384 bytes are valid.
  length = static_cast<size_t>(bytes[0] | bytes[1] << 8);
  if (length < tcp_header_size || length > tcp_max_packet) return packet_scan::malformed;
  return length <= valid ? packet_scan::complete : packet_scan::incomplete;
}

}  // namespace ZAV_tcp::tcp_details
