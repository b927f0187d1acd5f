#include "transport/tcp_reassembly.h"

#include <algorithm>

#include "core/trace.h"
#include "transport/tcp_pools.h"

namespace ZAV_tcp::tcp_details {

using Utilities::Thread::trace;

packet_ref make_packet(const meter_ref& meter) {
  const Processing::ZAV::Plugins::Lib::memory::allocator<recv_packet_t> allocator(&tcp_recv_packet_pool());
  packet_ref buffer = std::allocate_shared<recv_packet_t>(allocator);
  if (meter) {
    meter->bytes.fetch_add(tcp_receive_buffer_size, std::memory_order_relaxed);
    buffer->meter = meter;
  }
  return buffer;
}

reassembly::reassembly(ZAV_multicast::buffer_destination_t& destination, const std::atomic<uint32_t>& waiting,
                       size_t max_message_packets)
    : destination_(destination), waiting_(waiting), max_packets_(std::max<size_t>(max_message_packets, 1)) {}

bool reassembly::take(ready_entry& entry) {
  switch (entry.kind) {
    case ready_entry::kind_type::stop:
      return false;
    case ready_entry::kind_type::resync:
      drop_incomplete("Packet lost. Incomplete message dropped.");
      skipping_ = true;
      return true;
    case ready_entry::kind_type::packet:
      break;
  }
  const message_header_t header = message_header_t::read(entry.bytes());
  if (header.flags & tcp_flag_first) {
    drop_incomplete("Message without its last packet dropped.");
    skipping_ = false;
  }
  if (skipping_) return true;
  if (message_.size() == max_packets_) {
    drop_incomplete("Message too long. Incomplete message dropped.");
    skipping_ = true;
    return true;
  }
  total_ += header.length - tcp_header_size;
  message_.push_back(std::move(entry));
  if (header.flags & tcp_flag_last) {
    if (waiting_.load(std::memory_order_relaxed) < backlog_limit) {
      deliver();
    } else {
      ++stats_.dropped_backlog;
      trace("zav:tcp", "Cannot keep up with incoming stream. Message dropped.");
    }
    message_.clear();
    total_ = 0;
  }
  return true;
}

void reassembly::drop_incomplete(const char* why) {
  if (message_.empty()) return;
  ++stats_.dropped_incomplete;
  trace("zav:tcp", "%s", why);
  message_.clear();
  total_ = 0;
}

void reassembly::deliver() {
  if (!destination_.begin(total_)) {
    ++stats_.refused;
    return;
  }
  for (const ready_entry& packet : message_) {
    const size_t length = message_header_t::read(packet.bytes()).length;
    const uint8_t* at = packet.bytes() + tcp_header_size;
    size_t left = length - tcp_header_size;
    while (left > 0) {
      const size_t taken = std::min(destination_.write(at, left), left);
      if (taken == 0) {  // the destination gave up on this message
        ++stats_.refused;
        return;
      }
      at += taken;
      left -= taken;
    }
  }
  destination_.end();
  ++stats_.delivered;
}

}  // namespace ZAV_tcp::tcp_details
