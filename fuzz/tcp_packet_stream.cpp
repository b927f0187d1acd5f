// Feeds arbitrary byte streams, cut into arbitrary reads on up to four connections, through the
// multi-TCP receiver's own packet taking (packet_intake, as its I/O threads run it), ordering and
// reassembly: every forged length, sequence number and flag must be handled without touching
// memory outside the receive storage, every delivered message must be exactly as long as
// announced, and all storage must be given back at the end.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "counting_destination.h"
#include "transport/tcp_packet_intake.h"
#include "transport/tcp_reassembly.h"

namespace {

using namespace ZAV_tcp;
using namespace ZAV_tcp::tcp_details;

using intake_type = packet_intake<int>;

struct connection_state {
  read_position at;
  bool closed = false;
  bool parked = false;
};

struct stream {
  // A small storage limit and queue, so that both overflows are reached.
  intake_type intake{1 << 20, 64};
  std::array<connection_state, 4> connections;
  std::vector<intake_type::parked_packet> resumed;

  stream() {
    for (auto& c : connections) c.at.buffer = intake.make_buffer();
  }

  // As the receiver does after each read: takes the connection's packets, then those of every
  // connection resumed on the way.
  void take(int index) {
    take_one(index);
    resume();
  }

  void resume() {
    while (!resumed.empty()) {
      intake_type::parked_packet next = std::move(resumed.back());
      resumed.pop_back();
      connection_state& c = connections[static_cast<size_t>(next.connection)];
      c.at = intake_type::resume(std::move(next));
      c.parked = false;
      take_one(next.connection);
    }
  }

  void take_one(int index) {
    connection_state& c = connections[static_cast<size_t>(index)];
    switch (intake.take(index, c.at, resumed, 0).kind) {
      case intake_type::stop_kind::malformed:
        c.closed = true;
        break;
      case intake_type::stop_kind::parked:
        c.parked = true;
        break;
      case intake_type::stop_kind::read_on:
        if (tcp_receive_buffer_size - c.at.start < tcp_max_packet) std::abort();  // no room left for a packet
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav::fuzz::counting_destination destination;
  meter_ref meter;
  {
    stream s;
    meter = s.intake.meter();
    reassembly reassembler(destination, s.intake.order().waiting(), 8);
    std::vector<ready_entry> taken;
    // Records: one control byte (connection in bits 0-1, bit 2 gives up the open gap, bit 3 lets
    // reassembly take what is ready), a 16-bit read length, then that many bytes.
    while (size >= 3) {
      const uint8_t control = data[0];
      size_t length = static_cast<size_t>(data[1] | data[2] << 8);
      data += 3;
      size -= 3;
      length = std::min(length, size);
      const int index = control & 3;
      connection_state& c = s.connections[static_cast<size_t>(index)];
      if (!c.closed && !c.parked) {
        // As the receiver's read: a payload read into its block first, the packets read ahead,
        // then the buffer; the rest of the record is passed over.
        s.intake.read_bytes(c.at, data, length);
        s.take(index);
      }
      data += length;
      size -= length;
      if (control & 4) {
        std::optional<intake_type::parked_packet> due;
        {
          std::lock_guard lock(s.intake.mutex());
          due = s.intake.order().resynchronise(0);
        }
        if (due) {
          s.resumed.push_back(std::move(*due));
          s.resume();
        }
      }
      if (control & 8) {
        {
          std::lock_guard lock(s.intake.mutex());
          s.intake.order().take_ready(taken);
        }
        for (auto& entry : taken) reassembler.take(entry);
        taken.clear();
      }
    }
    {
      std::lock_guard lock(s.intake.mutex());
      s.intake.order().stop();
      s.intake.order().take_ready(taken);
      s.intake.order().clear();
    }
    for (auto& entry : taken) {
      if (!reassembler.take(entry)) break;
    }
  }
  if (meter->bytes.load() != 0) std::abort();  // storage not given back
  return 0;
}
