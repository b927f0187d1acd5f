// Feeds arbitrary byte streams, cut into arbitrary reads on up to four connections, through the
// multi-TCP receiver's packet scan, ordering and reassembly: every forged length, sequence number
// and flag must be handled without touching memory outside the receive buffers, and every
// delivered message must be exactly as long as announced.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "counting_destination.h"
#include "transport/tcp_packet_order.h"
#include "transport/tcp_reassembly.h"

namespace {

using namespace ZAV_tcp;
using namespace ZAV_tcp::tcp_details;

struct connection_state {
  packet_ref buffer = make_packet();
  size_t start = 0;
  size_t valid = 0;
  bool closed = false;
  bool parked = false;
};

using order_type = packet_order<int>;

// As the receiver takes the packets of one connection's buffer.
void take_packets(order_type& order, std::array<connection_state, 4>& connections, int index,
                  std::vector<order_type::parked_packet>& resumed) {
  connection_state& c = connections[static_cast<size_t>(index)];
  for (;;) {
    size_t length = 0;
    const auto scan = scan_packet(c.buffer->bytes + c.start, c.valid, length);
    if (scan == packet_scan::malformed) {
      c.closed = true;
      return;
    }
    if (scan == packet_scan::incomplete) break;
    const auto header = message_header_t::read(c.buffer->bytes + c.start);
    if (!header.is_control()) {
      auto outcome = order.offer(index, c.buffer, c.start, c.valid, header.sequence, header.flags, 0);
      if (outcome.kind == order_type::outcome::kind_type::parked) {
        c.parked = true;
        return;
      }
      if (outcome.resumed) resumed.push_back(std::move(*outcome.resumed));
    }
    c.start += length;
    c.valid -= length;
  }
  if (tcp_receive_buffer_size - c.start < tcp_max_packet) {
    packet_ref fresh = make_packet();
    std::memcpy(fresh->bytes, c.buffer->bytes + c.start, c.valid);
    c.buffer = std::move(fresh);
    c.start = 0;
  }
}

void resume_all(order_type& order, std::array<connection_state, 4>& connections,
                std::vector<order_type::parked_packet>& resumed) {
  while (!resumed.empty()) {
    const int index = resumed.back().connection;
    resumed.pop_back();
    connections[static_cast<size_t>(index)].parked = false;
    take_packets(order, connections, index, resumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav::fuzz::counting_destination destination;
  order_type order(64);
  reassembly reassembler(destination, order.waiting(), 8);
  std::array<connection_state, 4> connections;
  std::vector<ready_entry> taken;
  std::vector<order_type::parked_packet> resumed;
  // Records: one control byte (connection in bits 0-1, bit 2 gives up the open gap, bit 3 lets
  // reassembly take what is ready), a 16-bit read length, then that many bytes.
  while (size >= 3) {
    const uint8_t control = data[0];
    size_t length = static_cast<size_t>(data[1] | data[2] << 8);
    data += 3;
    size -= 3;
    length = std::min(length, size);
    const int index = control & 3;
    connection_state& c = connections[static_cast<size_t>(index)];
    if (!c.closed && !c.parked) {
      const size_t n = std::min(length, tcp_receive_buffer_size - c.start - c.valid);
      std::memcpy(c.buffer->bytes + c.start + c.valid, data, n);
      c.valid += n;
      take_packets(order, connections, index, resumed);
      resume_all(order, connections, resumed);
    }
    data += length;
    size -= length;
    if (control & 4) {
      if (auto entry = order.resynchronise(0)) {
        resumed.push_back(std::move(*entry));
        resume_all(order, connections, resumed);
      }
    }
    if (control & 8) {
      order.take_ready(taken);
      for (auto& entry : taken) reassembler.take(entry);
      taken.clear();
    }
  }
  order.stop();
  order.take_ready(taken);
  for (auto& entry : taken) {
    if (!reassembler.take(entry)) break;
  }
  return 0;
}
