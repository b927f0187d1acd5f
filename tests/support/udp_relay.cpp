/*
 * A thread relays each datagram from the front socket to a local target port through a back socket
 * of that datagram's source, dropping a seeded choice of data datagrams. Whatever the target sends
 * back to a back socket leaves through the front socket to that socket's source. The loop reads
 * sockets only on that thread, while the counters are atomics that other threads read.
 */
#include "support/udp_relay.h"

#include <poll.h>


#include "transport/udp_packet.h"

namespace zav::test {

dropping_relay::dropping_relay(const network_namespace& ns, const std::string& address,
                               uint16_t target_port, uint64_t seed)
    : ns_(ns) {
  front_ = ns.within([&] { return std::make_unique<plain_udp_socket>(address); });
  thread_ = std::thread([this, target_port, seed] { run(target_port, seed); });
}

dropping_relay::~dropping_relay() {
  stop_ = true;
  thread_.join();
}

void dropping_relay::run(uint16_t target_port, uint64_t seed) {
  while (!stop_) {
    // What the receiver sends back to a source's socket goes back to that source.
    for (auto& [key, entry] : back_) {
      while (auto echo = entry.second->receive(0)) front_->send_to(echo->data, entry.first.address, entry.first.port);
    }
    // The 5 ms wait keeps the loop returning often enough to see stop_ and drain the echoes.
    auto datagram = front_->receive(5);
    if (!datagram || datagram->data.size() < ZAV_multicast::udp_header_size) continue;
    // A new key default-constructs an entry with a null socket, so a source's first datagram
    // records its address and opens its socket.
    auto& [source, back] = back_[datagram->address + ":" + std::to_string(datagram->port)];
    if (!back) {
      source = *datagram;
      back = ns_.within([] { return std::make_unique<plain_udp_socket>("127.0.0.1"); });
    }
    if (datagram->data[2] != ZAV_multicast::udp_flag_probe) {
      const uint16_t sequence = ZAV_multicast::udp_sequence_of(datagram->data.data());
      uint64_t mix = (seed ^ (sequence >> 4)) * 0x9E3779B97F4A7C15ull;
      mix ^= mix >> 29;
      // The hash depends only on the seed and the group (sequence >> 4), so it picks one low
      // nibble per group of 16 sequence numbers; probes skip this and are neither dropped nor
      // counted.
      if ((mix & 15) == (sequence & 15u)) {
        ++dropped_;
        continue;
      }
      ++forwarded_;
    }
    back->send_to(datagram->data, "127.0.0.1", target_port);
  }
}

}  // namespace zav::test
