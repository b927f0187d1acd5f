#include "transport/quic/receive.h"

#include <algorithm>

namespace ZAV_quic {

receive_type::receive_type(const stream_key& key, buffer_destination_type* destination)
    : destination_(destination),
      router_(details::get_receiver()),
      server_(details::get_server()),
      key_(key) {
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

void receive_type::on_stream(vlm_quic::stream_type& stream) {
  if (stream_.is_open()) return;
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
