// Helpers for the UDP transport's tests: datagrams of messages as the sender lays them out, and a
// destination that records what the receiving side delivers.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/buffer_destination.h"
#include "transport/udp_datagram.h"

namespace zav::test {

using bytes = std::vector<uint8_t>;

// The datagrams of one message (a single part), numbered from `counter`, with or without parity.
std::vector<bytes> udp_datagrams_of(const bytes& message, uint16_t& counter, uint32_t stream_id,
                                    bool parity);

// A pooled datagram buffer holding `data` (which must be 7 to 1458 bytes long).
ZAV_multicast::udp_datagram* make_udp_datagram(const bytes& data);

// Records every message delivered to it. `take_at_most` limits what one write() takes, to exercise
// the window's repeated writes; `refuse` makes begin() refuse.
class recording_destination : public ZAV_multicast::buffer_destination_t {
 public:
  bool begin(size_t total) override;
  size_t write(const uint8_t* data, size_t length) override;
  void end() override;

  std::vector<bytes> messages;
  size_t begun = 0;
  size_t announced = 0;
  bool refuse = false;
  size_t take_at_most = SIZE_MAX;

 private:
  bytes current_;
};

}  // namespace zav::test
