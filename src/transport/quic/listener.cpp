/*
 * Runs a QUIC listener: start opens an engine listener whose events go to on_event, starts it on
 * the configured address with the context's protocol list, and stores the bound address back into
 * options_ before installing the callback. stop takes the engine handle under the mutex, stops it
 * outside the lock, then clears the callback. Each incoming connection is wrapped unopened,
 * offered to the callback under the mutex, and refused while the offered object still holds it.
 */
#include "transport/quic/listener.h"

namespace vlm_quic {

// One shared default-constructed record, built on first use.
const listener_options_type& listener_options_type::defaults() {
  static const listener_options_type record;
  return record;
}

namespace details {

listener_type::listener_type(library_context& context, const listener_options_type& options)
    : options_(options), context_(context) {}

listener_type::~listener_type() {
  // Stopping first means no offer can still be running when the callback is cleared.
  stop();
  std::lock_guard lock(mutex_);
  on_new_connection_ = nullptr;
}

bool listener_type::start(new_connection_callback on_new_connection, bool* address_in_use) {
  std::lock_guard lock(mutex_);
  if (!handle_) {
    if (!context_.registration()) return false;
    std::shared_ptr<engine::listener> made;
    engine::status_t status = engine::listener::open(
        *context_.registration(),
        [this](engine::listener&, engine::listener_event& event) { return on_event(event); }, made);
    if (!engine::failed(status))
      status = made->start(context_.alpn_buffers(), context_.alpn_buffer_count(),
                           options_.address());
    address_type bound;
    if (!engine::failed(status)) {
      status = made->get_local_address(bound);
    } else if (made && address_in_use) {
      *address_in_use = status == engine::status_address_in_use;
    }
    // On any failure handle_ stays empty, so a later start begins again from scratch.
    if (engine::failed(status)) {
      if (made) made->stop();
      return false;
    }
    // A requested port 0 is replaced here by the port the engine actually bound.
    options_.set_address(bound);
    handle_ = std::move(made);
  }
  // On an already started listener only this swap runs.
  std::swap(on_new_connection_, on_new_connection);
  return true;
}

bool listener_type::start(vlm_quic::connection_manager_type& manager, bool* address_in_use) {
  if (!manager.get()) return false;
  // The lambda keeps a raw pointer, so the manager's object must outlive the callback.
  auto* taker = manager.get();
  return start([taker](vlm_quic::connection_type& connection) { taker->reference_stream(connection); },
               address_in_use);
}

bool listener_type::stop() {
  std::shared_ptr<engine::listener> handle;
  {
    std::lock_guard lock(mutex_);
    handle = std::move(handle_);
  }
  // Released outside the mutex: a new connection being offered holds it on the worker.
  if (handle) {
    handle->stop();
    handle.reset();
  }
  new_connection_callback taken;
  {
    std::lock_guard lock(mutex_);
    // Moved into a local so the callback is destroyed outside the lock.
    taken = std::move(on_new_connection_);
    on_new_connection_ = nullptr;
  }
  return true;
}

listener_options_type listener_type::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

engine::status_t listener_type::on_event(engine::listener_event& event) {
  if (event.type != engine::listener_event_type::new_connection || !event.info)
    return engine::status_not_supported;
  connection_options_type options;
  options.set_local_address(event.info->local_address);
  options.set_remote_address(event.info->remote_address);
  // The mutex is recursive, so the callback may call back into this listener.
  std::lock_guard lock(mutex_);
  options.set_encrypt(options_.encrypt());
  vlm_quic::connection_type offered(
      std::make_unique<details::connection_type>(context_, event.new_connection, options));
  if (on_new_connection_) on_new_connection_(offered);
  // Not taken: nothing was opened, so dropping it closes nothing; the engine refuses it.
  return offered.is_open() ? engine::status_connection_refused : engine::status_success;
}

}  // namespace details

listener_type::listener_type(const library_handle& library, const listener_options_type& options) {
  if (library) impl_ = std::make_unique<details::listener_type>(*library, options);
}

}  // namespace vlm_quic
