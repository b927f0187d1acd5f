// Feeds arbitrary datagrams to the UDP reassembly window: every forged length, sequence number,
// flag and parity datagram must be handled without touching memory outside the buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/udp_reassembly_window.h"

namespace {

class counting_destination : public ZAV_multicast::buffer_destination_t {
 public:
  bool begin(size_t total) override {
    expected_ = total;
    taken_ = 0;
    return (total & 7) != 7;  // refuse some
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];  // reads every byte it is given
    // Take everything, part of it, or (rarely) nothing.
    const size_t n = (length % 5 == 0) ? 0 : (length % 3 == 0 ? length / 2 + 1 : length);
    taken_ += n;
    return n;
  }
  void end() override {
    if (taken_ != expected_) __builtin_trap();
  }

 private:
  size_t expected_ = 0;
  size_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t stream_id = 0x01020304;
  counting_destination destination;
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
    if (datagram->bytes[2] & 0x80) ZAV_multicast::store_le32(datagram->bytes + 3, stream_id);
    datagram->bytes[2] &= 0x03;
    window.reassemble(datagram);
    const size_t used = std::min(length, size);
    data += used;
    size -= used;
  }
  return 0;
}
