// Drives the receiver's stream adapter through its QUIC side as the QUIC transport does (begin
// with a 32-bit total, writes repeated with the rest until taken, end with a completeness flag),
// with arbitrary totals, bytes, cuts and ends: nothing is read or written outside a message, a
// message handed on is exactly as its header says, and only a complete one is handed on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/logger.h"
#include "recv/tcp_udp_stream.h"
#include "wire/message_limits.h"

namespace {

using namespace zav::reference;
using recv::tcp_udp_stream;

class checking_owner : public recv::stream_owner {
 public:
  Processing::ZAV::Config::logger& stream_logger() override { return log_; }
  const std::string& stream_source_name() const override { return name_; }
  void on_stream_message(wire_message* m, int32_t kind) override {
    if (kind != tcp_udp_stream::kind_quic) __builtin_trap();
    if (m->type_header_size() != m->header()->type_header_size) __builtin_trap();
    if (m->part_size(0) != m->header()->payload_size) __builtin_trap();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < m->type_header_size(); ++i) sink = sink ^ m->type_header()[i];
    for (uint32_t i = 0; i < m->part_size(0); ++i) sink = sink ^ m->part_data(0)[i];
  }

 private:
  Processing::ZAV::Config::logger log_{"fuzz", {}};
  std::string name_ = "fuzz";
};

struct reader {
  const uint8_t* data;
  size_t size;
  uint32_t take(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v |= uint32_t{*data} << (8 * i);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static checking_owner owner;
  tcp_udp_stream stream(tcp_udp_stream::kind_quic, owner, uint32_t(size & 32));
  tcp_udp_stream::quic_destination& quic = stream;
  reader in{data, size};
  while (in.size > 0) {
    switch (in.take(1) % 3) {
      case 0: {
        // Mostly small totals; a whole 32-bit one only to be refused above the largest message.
        uint32_t total = in.take(4);
        if (total <= max_message_bytes) total &= 0xFFFF;
        const bool accepted = quic.begin(total);
        if (total > max_message_bytes && accepted) __builtin_trap();
        break;
      }
      case 1: {
        const size_t n = std::min<size_t>(in.take(2), in.size);
        const uint8_t* bytes = in.data;
        for (size_t at = 0; at < n;) {
          const uint32_t taken = quic.write(bytes + at, uint32_t(n - at));
          if (taken > n - at) __builtin_trap();
          if (taken == 0) break;  // the adapter gave the message up
          at += taken;
        }
        in.data += n;
        in.size -= n;
        break;
      }
      default:
        quic.end(in.take(1) & 1);
    }
  }
  return 0;
}
