#include "transport/quic/receive.h"

#include <algorithm>

#include "core/network_adapters.h"
#include "transport/tcp_instance.h"

namespace ZAV_quic {

namespace {

namespace network = Processing::ZAV::Plugins::Lib::network;
namespace tcp_details = ZAV_tcp::tcp_details;

// The hosts a stream may come from: the senders, and 127.0.0.1 for one on this machine (a sender
// reaches its local receivers over loopback).
std::vector<asio::ip::address> sending_hosts(const std::vector<asio::ip::address>& senders) {
  std::vector<asio::ip::address> hosts;
  bool local = false;
  std::vector<network::network_adapter_t> machine;
  for (const asio::ip::address& given : senders) {
    const asio::ip::address sender = tcp_details::plain_address(given);
    if (sender.is_unspecified()) continue;
    if (!local && !tcp_details::is_loopback(sender)) {
      if (machine.empty()) machine = network::enumerate_adapters(false);
      local = network::address_on_adapters(sender, machine);
    }
    local = local || tcp_details::is_loopback(sender);
    hosts.push_back(sender);
  }
  if (local) hosts.push_back(asio::ip::address_v4::loopback());
  return hosts;
}

}  // namespace

receive_type::receive_type(const stream_key& key, buffer_destination_type* destination,
                           const std::vector<asio::ip::address>& senders,
                           refused_callback on_refused)
    : destination_(destination),
      router_(details::get_receiver()),
      server_(details::get_server()),
      key_(key),
      senders_(sending_hosts(senders)),
      on_refused_(std::move(on_refused)) {
  if (!destination_ || router_->failed() || server_->failed()) return;
  port_ = server_->port();
  failed_.store(false, std::memory_order_release);
  router_->add_stream_key(key_, [this](vlm_quic::stream_type& stream) { on_stream(stream); });
}

receive_type::~receive_type() {
  // No stream is handed over once the key is gone. Nothing was ever sent on the stream, so there
  // is nothing to wait for: it is let go of at once (a sender that vanished would otherwise hold
  // this until its connection times out), after a callback in progress has returned. A message
  // cut short ends here, as when the stream closes.
  router_->remove_stream_key(key_);
  stream_.abort();
  on_closed();
  stream_ = vlm_quic::stream_type();
  server_.reset();
  router_.reset();
}

bool receive_type::from_sender(const vlm_quic::stream_type& stream, std::string& host) const {
  if (senders_.empty()) return true;
  vlm_quic::address_type remote;
  if (!stream.remote_address(remote)) return false;
  host = remote.host_text();
  asio::error_code ec;
  const asio::ip::address peer = tcp_details::plain_address(asio::ip::make_address(host, ec));
  if (ec) return false;
  host = peer.to_string();
  return std::find(senders_.begin(), senders_.end(), peer) != senders_.end();
}

void receive_type::on_stream(vlm_quic::stream_type& stream) {
  if (stream_.is_open()) return;
  std::string host;
  if (!from_sender(stream, host)) {
    if (on_refused_) on_refused_(host);
    return;
  }
  stream_ = std::move(stream);
  stream_.open([this] { on_closed(); },
               [this](const uint8_t* data, uint32_t length) { return on_stream_data(data, length); });
}

uint32_t receive_type::on_stream_data(const uint8_t* data, uint32_t length) {
  if (length_bytes_ < 4) {
    if (length == 0) return 0;
    const uint32_t n = std::min(4 - length_bytes_, length);
    // Little-endian: each byte in stream order goes above the ones before it.
    for (uint32_t i = 0; i < n; ++i) word_ |= uint32_t{data[i]} << (8 * (length_bytes_ + i));
    length_bytes_ += n;
    if (length_bytes_ == 4) {
      accepting_ = destination_->begin(word_);
      // An empty message is whole at once, not when the next bytes happen to come.
      if (word_ == 0) finish_message();
    }
    return n;
  }
  const uint32_t n = std::min(word_, length);
  for (uint32_t at = 0; accepting_ && at < n;) {
    const uint32_t taken = std::min(destination_->write(data + at, n - at), n - at);
    if (taken == 0) {
      // The destination gave up on this message; asking again would never end.
      accepting_ = false;
      destination_->end(false);
    }
    at += taken;
  }
  word_ -= n;
  if (word_ == 0) finish_message();
  return n;
}

void receive_type::finish_message() {
  if (accepting_) destination_->end(true);
  length_bytes_ = 0;
  accepting_ = false;
}

void receive_type::on_closed() {
  failed_.store(true, std::memory_order_release);
  if (accepting_ && length_bytes_ == 4) destination_->end(false);
  word_ = 0;
  length_bytes_ = 0;
  accepting_ = false;
}

}  // namespace ZAV_quic
