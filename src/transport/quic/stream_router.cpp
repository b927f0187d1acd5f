#include "transport/quic/stream_router.h"

#include <algorithm>
#include <cstring>

namespace ZAV_quic {

namespace {

// The mask over the id bytes, then the tail: how instances of the system recognise each other's
// data streams.
constexpr std::array<uint8_t, 16> key_constant = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15,
                                                  0xd1, 0xb5, 0x4a, 0x32, 0x2c, 0x6e, 0x1d, 0x83};

// What a data callback answers to drop the rest of a receive buffer.
constexpr uint32_t drop_the_rest = 0xFFFFFFFF;

details::weak_registry<details::receiver_impl_type> routers;

}  // namespace

stream_key make_stream_key(uint32_t id) {
  stream_key key;
  key.bytes = key_constant;
  for (int i = 0; i < 4; ++i) key.bytes[i] ^= static_cast<uint8_t>(id >> (8 * i));
  return key;
}

namespace details {

void receiver_type::add_stream_key(const stream_key& key, handler_type handler) {
  std::lock_guard lock(mutex_);
  keys_.try_emplace(key, std::move(handler));
}

void receiver_type::remove_stream_key(const stream_key& key) {
  handler_type removed;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  removed = std::move(found->second);
  keys_.erase(found);
}

void receiver_type::on_new_stream(vlm_quic::stream_type& stream) {
  auto incoming = std::make_shared<stream_incoming_type>();
  incoming->stream = std::move(stream);
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(incoming);
  }
  // The stream's callbacks keep the record alive until the stream closes or changes owner.
  incoming->stream.open([this, incoming] { on_incoming_closed(incoming); },
                        [this, incoming](const uint8_t* data, uint32_t length) {
                          return on_incoming_data(incoming, data, length);
                        });
}

uint32_t receiver_type::on_incoming_data(std::shared_ptr<stream_incoming_type> incoming,
                                         const uint8_t* data, uint32_t length) {
  // The argument is a copy: a new owner's open replaces the callback that holds the original.
  auto& in = *incoming;
  if (in.refused) return drop_the_rest;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(in.key.size()) - in.received, length);
  std::memcpy(in.key.data() + in.received, data, n);
  in.received += n;
  if (in.received < in.key.size()) return n;

  stream_key key;
  key.bytes = in.key;
  std::unique_lock lock(mutex_);
  const auto found = keys_.find(key);
  const auto pending = std::find(pending_.begin(), pending_.end(), incoming);
  if (found != keys_.end() && pending != pending_.end()) {
    handler_type handler = std::move(found->second);
    keys_.erase(found);
    if (handler) handler(in.stream);
    if (!in.stream.is_open()) {
      // Taken over: the bytes after the key go to the new owner's callbacks.
      const auto at = std::find(pending_.begin(), pending_.end(), incoming);
      if (at != pending_.end()) pending_.erase(at);
      lock.unlock();
      return n;
    }
    // Refused (a peer the owner does not take streams from): the key stays with its owner for
    // the stream it waits for.
    if (handler) keys_.try_emplace(key, std::move(handler));
  }
  // Unknown key, a key already used, or an owner that did not take the stream: this stream carries
  // nothing for anyone. It stays pending until it has closed, so that the router closes it if it
  // goes first.
  in.refused = true;
  in.stream.shutdown();
  return drop_the_rest;
}

void receiver_type::on_incoming_closed(const std::shared_ptr<stream_incoming_type>& incoming) {
  std::shared_ptr<stream_incoming_type> removed;
  std::lock_guard lock(mutex_);
  const auto found = std::find(pending_.begin(), pending_.end(), incoming);
  if (found == pending_.end()) return;
  removed = std::move(*found);
  pending_.erase(found);
}

size_t receiver_type::pending_count() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<std::shared_ptr<receiver_type::stream_incoming_type>> receiver_type::take_pending() {
  std::lock_guard lock(mutex_);
  return std::move(pending_);
}

void receiver_type::clear_keys() {
  std::map<stream_key, handler_type> removed;
  std::lock_guard lock(mutex_);
  removed.swap(keys_);
}

receiver_impl_type::receiver_impl_type() : device_(get_device()) {
  if (device_->failed()) return;
  device_->manager().set_new_stream_handler(
      [this](vlm_quic::stream_type& stream) { on_new_stream(stream); });
}

receiver_impl_type::~receiver_impl_type() {
  if (!failed()) device_->manager().clear_new_stream_handler();
  // Let go of outside the router mutex (a pending stream's callback may be waiting for it), and
  // at once: nothing was sent on them, and a vanished sender must not hold this up.
  auto pending = take_pending();
  for (auto& incoming : pending) incoming->stream.abort();
  pending.clear();
  clear_keys();
  device_.reset();
}

std::shared_ptr<receiver_impl_type> get_receiver() { return routers.get(); }

}  // namespace details
}  // namespace ZAV_quic
