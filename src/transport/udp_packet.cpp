/*
 * Encodes and decodes the 7-byte datagram header, computes how a message splits into groups and
 * chunks, and recognizes probes. It also rebuilds one lost data datagram by XOR-ing the present
 * ones out of the group's parity datagram.
 */
#include "transport/udp_packet.h"

#include <cstring>

#include "transport/xor_bytes.h"

namespace ZAV_multicast {

using zav::reference::load_le;
using zav::reference::store_le;

// Layout: sequence little-endian in bytes 0–1, flags in byte 2, stream id little-endian from byte
// 3.
void udp_packet_header::write(uint8_t* out) const {
  store_le(out, sequence);
  out[2] = flags;
  store_le(out + 3, stream_id);
}

udp_packet_header udp_packet_header::read(const uint8_t* in) {
  return {udp_sequence_of(in), in[2], udp_stream_id_of(in)};
}

uint64_t udp_layout::group_count(uint64_t total) {
  return (total + udp_max_group_bytes - 1) / udp_max_group_bytes;
}

uint64_t udp_layout::group_size(uint64_t total) {
  const uint64_t groups = group_count(total);
  // Spreads the total evenly over the fewest groups. A total of zero gives no groups and size 0,
  // which avoids dividing by zero.
  return groups == 0 ? 0 : (total + groups - 1) / groups;
}

uint64_t udp_layout::chunk_size(uint64_t group_bytes) {
  return (group_bytes + udp_data_per_group - 1) / udp_data_per_group;
}

// Only the last chunks run short. With 100 group bytes the chunk size is 7, so chunk 14 starts at
// 98 and holds 2 bytes.
uint64_t udp_layout::chunk_length(uint64_t group_bytes, uint64_t chunk, uint64_t j) {
  const uint64_t start = j * chunk;
  if (start >= group_bytes) return 0;
  const uint64_t rest = group_bytes - start;
  return rest < chunk ? rest : chunk;
}

void make_probe(uint8_t out[udp_header_size], uint32_t stream_id) {
  udp_packet_header{udp_probe_sequence, udp_flag_probe, stream_id}.write(out);
}

bool is_probe_of(const uint8_t* datagram, size_t length, uint32_t stream_id) {
  // The sequence field of a probe is not read: only its size, flags and stream id matter.
  return length == udp_header_size && datagram[2] == udp_flag_probe &&
         udp_stream_id_of(datagram) == stream_id;
}

std::optional<size_t> rebuild_from_parity(uint8_t* parity, size_t parity_length,
                                          std::span<const udp_datagram_view> present,
                                          uint16_t expected_sequence, uint32_t stream_id) {
  if (parity_length < udp_parity_overhead || parity_length > udp_max_datagram) return std::nullopt;
  const size_t chunk = parity_length - udp_parity_overhead;
  // This starts as the group's byte count. After each present chunk length is subtracted, it is
  // the missing chunk's length.
  uint32_t remaining = load_le<uint32_t>(parity + parity_length - 4);

  // The XOR of the 15 datagrams (header and zero-extended chunk) starts at offset 7; XOR-ing the
  // present ones out of it leaves the missing datagram.
  uint8_t* rebuilt = parity + udp_header_size;
  for (const udp_datagram_view& datagram : present) {
    if (datagram.length < udp_header_size) return std::nullopt;
    const size_t chunk_length = datagram.length - udp_header_size;
    if (chunk_length > chunk) return std::nullopt;
    xor_into(rebuilt, datagram.bytes, datagram.length);
    remaining -= static_cast<uint32_t>(chunk_length);
  }
  // If the present chunks add up to more than the count, the unsigned value wraps to a large
  // number and is rejected here.
  if (remaining > chunk) return std::nullopt;

  const udp_packet_header header = udp_packet_header::read(rebuilt);
  if (header.sequence != expected_sequence || header.stream_id != stream_id ||
      header.flags >= udp_flag_probe) {
    return std::nullopt;
  }
  const size_t length = udp_header_size + remaining;
  // rebuilt sits inside parity and overlaps the destination, so memmove is required to shift the
  // datagram to the buffer's start.
  std::memmove(parity, rebuilt, length);
  return length;
}

}  // namespace ZAV_multicast
