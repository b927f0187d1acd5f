// Feeds arbitrary datagrams to the UDP reassembly window: every forged length, sequence number,
// flag and parity datagram must be handled without touching memory outside the buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "counting_destination.h"
#include "transport/udp_reassembly_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t stream_id = 0x01020304;
  zav::fuzz::counting_destination destination;
  ZAV_multicast::reassembly_window window(destination, stream_id);
  // Records: one length byte pair, then that many datagram bytes (7 to 1458).
  while (size >= 2) {
    size_t length = ZAV_multicast::udp_header_size +
                    ((data[0] | data[1] << 8) % (ZAV_multicast::udp_max_datagram - 6));
    data += 2;
    size -= 2;
    length = std::min(length, std::max<size_t>(size, ZAV_multicast::udp_header_size));
    auto* datagram = ZAV_multicast::udp_datagram_pool::acquire();
    std::memset(datagram->bytes, 0, ZAV_multicast::udp_header_size);
    std::memcpy(datagram->bytes, data, std::min(length, size));
    datagram->payload_length = static_cast<uint32_t>(length - ZAV_multicast::udp_header_size);
    // Most datagrams carry the stream id, as the receiver lets only those through.
    if (datagram->bytes[2] & 0x80) zav::reference::store_le(datagram->bytes + 3, stream_id);
    datagram->bytes[2] &= 0x03;
    window.reassemble(datagram);
    const size_t used = std::min(length, size);
    data += used;
    size -= used;
  }
  return 0;
}
