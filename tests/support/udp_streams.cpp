#include "support/udp_streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "transport/udp_group_batch.h"
#include "transport/udp_packetize.h"

namespace zav::test {

std::vector<bytes> udp_datagrams_of(const bytes& message, uint16_t& counter, uint32_t stream_id,
                                    bool parity) {
  ZAV_multicast::packetize packetizer;
  const auto& results = packetizer([&](size_t i, size_t j) -> ZAV_multicast::udp_span {
    if (i == 0 && j == 0) return {message.data(), message.size()};
    return {};
  });
  std::vector<bytes> out;
  if (results.empty()) return out;
  ZAV_multicast::udp_group_batch batch;
  for (const ZAV_multicast::udp_group* group = results[0]->first_group; group; group = group->next) {
    batch.build(*group, counter, group == results[0]->first_group, group->next == nullptr,
                stream_id, parity);
    for (size_t d = 0; d < batch.size(); ++d) out.push_back(batch.bytes(d));
  }
  return out;
}

ZAV_multicast::udp_datagram* make_udp_datagram(const bytes& data) {
  if (data.size() < ZAV_multicast::udp_header_size || data.size() > ZAV_multicast::udp_max_datagram)
    throw std::invalid_argument("datagram size");
  auto* datagram = ZAV_multicast::udp_datagram_pool::acquire();
  datagram->kind = ZAV_multicast::udp_datagram::kind_type::datagram;
  std::memcpy(datagram->bytes, data.data(), data.size());
  datagram->payload_length = static_cast<uint32_t>(data.size() - ZAV_multicast::udp_header_size);
  return datagram;
}

bool recording_destination::begin(size_t total) {
  ++begun;
  announced = total;
  current_.clear();
  return !refuse;
}

size_t recording_destination::write(const uint8_t* data, size_t length) {
  const size_t n = std::min(length, take_at_most);
  current_.insert(current_.end(), data, data + n);
  return n;
}

void recording_destination::end() {
  if (current_.size() != announced) throw std::logic_error("message shorter than announced");
  messages.push_back(std::move(current_));
  current_.clear();
}

}  // namespace zav::test
