#include "transport/quic/stream.h"

#include <new>

#include "transport/quic/connection_manager.h"

namespace vlm_quic {

namespace details {

namespace {

// A handler that keeps answering 0 for the same bytes would hold the worker for ever: after this
// many offers in a row without progress the rest of the buffer is dropped.
constexpr int max_offers_without_progress = 64;

}  // namespace

stream_type::stream_type(connection_type& connection, release_callback release)
    : connection_(connection), release_(std::move(release)) {}

stream_type::stream_type(connection_type& connection, std::shared_ptr<engine::stream> peer,
                         release_callback release)
    : adopted_handle_(std::move(peer)), connection_(connection), release_(std::move(release)) {}

stream_type::~stream_type() {
  close();
  if (release_) {
    auto release = std::move(release_);
    release();
  }
}

std::shared_ptr<engine::stream> stream_type::adopt(std::shared_ptr<engine::stream> stream) {
  // The engine's release completes what is still queued (as canceled) through this object, then
  // drops its handler.
  return make_engine_handle(std::move(stream), released_);
}

bool stream_type::open(closed_callback on_closed, data_callback on_data) {
  std::lock_guard own(owner_);
  auto snapshot = handle_.snapshot();
  if (!snapshot) {
    auto handler = [this](engine::stream&, engine::stream_event& event) { return on_event(event); };
    bool opened = false;
    if (adopted_handle_) {
      handle_.reset(adopt(std::move(adopted_handle_)));
      snapshot = handle_.snapshot();
      snapshot->set_callback_handler(handler);
      opened = true;
    } else if (auto connection = connection_.snapshot()) {
      std::shared_ptr<engine::stream> made;
      if (!engine::failed(engine::stream::open(*connection, handler, made))) {
        handle_.reset(adopt(std::move(made)));
        snapshot = handle_.snapshot();
        opened = !engine::failed(snapshot->start());
      }
    }
    if (!opened) {
      snapshot.reset();
      handle_.clear();
      return false;
    }
  }
  std::swap(on_closed_, on_closed);
  std::swap(on_data_, on_data);
  return true;
}

bool stream_type::send(uint32_t count, const void* const* pointers, const uint32_t* lengths,
                       std::function<void(bool)> completion) {
  auto snapshot = handle_.snapshot();
  send_context_type* request = nullptr;
  if (snapshot) request = new (std::nothrow) send_context_type;
  if (!request) {
    if (completion) completion(false);
    return false;
  }
  request->completion = std::move(completion);
  request->buffers.resize(count);
  for (uint32_t i = 0; i < count; ++i)
    request->buffers[i] = {lengths[i], static_cast<const uint8_t*>(pointers[i])};
  // The snapshot rides along with a send carried over to the worker, so that the engine stream
  // is not closed before the send has been queued (or completed as canceled).
  if (engine::failed(snapshot->send(request->buffers.data(), count, request, snapshot))) {
    auto failed_completion = std::move(request->completion);
    delete request;
    if (failed_completion) failed_completion(false);
    return false;
  }
  return true;
}

bool stream_type::close() {
  const unsigned depth = owner_.held_by_this_thread();
  if (depth >= 2) return false;
  if (depth == 1) {
    // Inside one of this stream's own callbacks: let go of the engine stream at once; it closes as
    // soon as no snapshot refers to it.
    handle_.clear();
    return true;
  }
  std::unique_lock own(owner_);
  if (auto snapshot = handle_.snapshot()) snapshot->shutdown();
  own.unlock();
  released_.wait_all_closed();
  own.lock();
  return true;
}

bool stream_type::abort() {
  const unsigned depth = owner_.held_by_this_thread();
  if (depth >= 2) return false;
  std::unique_lock own(owner_);
  // The engine's release resets the stream and completes what is pending, through this object,
  // on its worker; then it drops the handler.
  handle_.clear();
  if (depth == 1) return true;
  own.unlock();
  released_.wait_all_closed();
  // Nothing calls them any more.
  own.lock();
  drop_callbacks(own);
  return true;
}

void stream_type::drop_callbacks(std::unique_lock<owner_mutex_type>& own) {
  auto closed = std::move(on_closed_);
  auto data = std::move(on_data_);
  on_closed_ = nullptr;
  on_data_ = nullptr;
  own.unlock();
}

bool stream_type::shutdown() {
  if (auto snapshot = handle_.snapshot()) snapshot->shutdown();
  return true;
}

bool stream_type::statistics(stream_statistics_type& out) {
  auto snapshot = handle_.snapshot();
  return snapshot && !engine::failed(snapshot->get_statistics(out));
}

void stream_type::on_receive(const engine::stream_event& event) {
  for (uint32_t b = 0; b < event.buffer_count && on_data_; ++b) {
    const uint8_t* data = event.buffers[b].data;
    uint32_t length = event.buffers[b].length;
    int offers_without_progress = 0;
    while (length > 0 && on_data_) {
      const uint32_t consumed = on_data_(data, length);
      if (consumed >= length) break;
      if (consumed == 0 && ++offers_without_progress >= max_offers_without_progress) break;
      if (consumed != 0) offers_without_progress = 0;
      data += consumed;
      length -= consumed;
    }
  }
}

engine::status_t stream_type::on_event(engine::stream_event& event) {
  using type = engine::stream_event_type;
  switch (event.type) {
    case type::receive: {
      std::lock_guard own(owner_);
      on_receive(event);
      return engine::status_success;
    }
    case type::send_complete: {
      std::lock_guard own(owner_);
      std::unique_ptr<send_context_type> request(
          static_cast<send_context_type*>(event.client_context));
      if (request && request->completion) request->completion(!event.canceled);
      return engine::status_success;
    }
    case type::send_shutdown_complete: {
      std::unique_lock own(owner_);
      if (on_closed_) on_closed_();
      handle_.clear();
      drop_callbacks(own);
      return engine::status_success;
    }
    default:
      return engine::status_not_supported;
  }
}

}  // namespace details

stream_type::stream_type(connection_type& connection) {
  if (connection.get())
    impl_ = std::make_unique<details::stream_type>(*connection.get(), nullptr);
}

stream_type::stream_type(connection_manager_type& manager, const connection_options_type& options) {
  if (manager.get()) impl_ = manager.get()->get_connection(options);
}

}  // namespace vlm_quic
