#include "support/two_address_receiver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

namespace zav::test {

using namespace std::chrono_literals;

two_address_receiver::two_address_receiver(int net, setup kind)
    : bridge(net, 0.0, std::chrono::microseconds(0), 1),
      connections_(kind == setup::uses_both ? 3 : 2) {
  // B only on the receiver's side of the bridge's link, which A's subnet reaches: the sender
  // finds it there, and takes its dial-backs at the start as it does those of A's neighbours.
  bridge.b.add_adapter(address_b() + "/32");
  ZAV_tcp::receive::config_type config;
  if (kind == setup::excludes_the_dialled) {
    bridge.a.add_adapter(bridge.address(4) + "/32");
    config.adapter_filter = {{asio::ip::make_address(address_b()), asio::ip::make_address("255.255.255.255")}};
  }
  receiver = bridge.b.within([&] { return std::make_unique<ZAV_tcp::receive>(config, &destination); });
  if (receiver->failed()) throw std::runtime_error("two-address receiver: no listener");
  sender = sender_within(bridge.a, bridge.address(2), receiver->port(), 5'000'000);
  // With A left out, once the sender has seen the receiver end both its dials there: one that it
  // wrote on before it saw the end would be owed a place that no dial to A can take.
  const auto started = [&] {
    if (sender->connection_count() != connections_) return false;
    if (kind == setup::uses_both) return true;
    const auto with_b = connections_with_b();
    return size_t(std::count_if(with_b.begin(), with_b.end(), [&](const port_pair& ports) {
             return ports.sender == sender->port() && ports.b != receiver->port();
           })) == connections_;
  };
  if (sender->failed() || !eventually(started, 20s))
    throw std::runtime_error("two-address receiver: " + std::to_string(sender->connection_count()) +
                             " connections of " + std::to_string(connections_));
  stream = std::make_unique<message_stream>(*sender, 20'000, ZAV_tcp::send::frame_duration_t{1, 60},
                                            [this] { return sender->given_up_count(); });
}

two_address_receiver::~two_address_receiver() {
  stream.reset();
  sender.reset();
  receiver.reset();
}

std::vector<two_address_receiver::port_pair> two_address_receiver::connections_with_b() const {
  in_addr b{};
  ::inet_pton(AF_INET, address_b().c_str(), &b);
  char peer[16];
  std::snprintf(peer, sizeof peer, "%08X", b.s_addr);  // as the kernel writes it: its 32 bits in memory
  return bridge.a.within([&] {
    // The table of the calling thread's network, which /proc/net would not give.
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<port_pair> pairs;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "01" || local.size() != 13 || remote.size() != 13 || remote.substr(0, 8) != peer)
        continue;  // 01: established
      pairs.push_back({static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)),
                       static_cast<uint16_t>(std::stoul(remote.substr(9), nullptr, 16))});
    }
    return pairs;
  });
}

std::optional<two_address_receiver::port_pair> two_address_receiver::stop_a_dial_back_from_b() {
  for (const port_pair& ports : connections_with_b()) {
    if (ports.sender != sender->port() || ports.b == receiver->port()) continue;
    bridge.drop_flow(ports.sender, ports.b);
    return ports;
  }
  return std::nullopt;
}

bool two_address_receiver::has_connection_with_b(const port_pair& ports) const {
  const auto pairs = connections_with_b();
  return std::find(pairs.begin(), pairs.end(), ports) != pairs.end();
}

}  // namespace zav::test
