/*
 * Keeps one list of shared managed entries, each pairing a connection with a stream count (guarded
 * by list_mutex_) and a state of 0, 1 or 2 (guarded by its own state_mutex and signalled through
 * state_changed). get_connection reuses an entry whose count is not 0 and whose options can_share
 * accepts, or creates and opens a new client connection, and then blocks in wait_connected until
 * the connected or closed callback, or a failed open, sets the state. Each stream it returns
 * carries a release callback that lowers the count, and the connection is shut down when the count
 * reaches 0. The closed callback takes the entry out of the list. Accepted connections enter
 * through reference_stream already connected, with a hold that is never released.
 */
#include "transport/quic/connection_manager.h"

#include <algorithm>

namespace vlm_quic {

namespace details::ex {

// Wakes every waiter, because several get_connection calls can be blocked on the same new
// connection at once. All of them need to see the outcome, whether it is 1 or 2.
void connection_manager_type::managed_connection_type::set_state(uint32_t value) {
  std::lock_guard lock(state_mutex);
  state = value;
  state_changed.notify_all();
}

uint32_t connection_manager_type::managed_connection_type::get_state() {
  std::lock_guard lock(state_mutex);
  return state;
}

// Returns once the state leaves 0, so the caller sees 1 (connected) or 2 (closed, or the open
// failed). An accepted entry starts at 1, so a wait on it returns at once.
uint32_t connection_manager_type::managed_connection_type::wait_connected() {
  std::unique_lock lock(state_mutex);
  state_changed.wait(lock, [&] { return state != 0; });
  return state;
}

connection_manager_type::connection_manager_type(library_context& library) : library_(library) {}

// The handler is cleared first, so no peer stream reaches it during teardown. The list is swapped
// out under the lock, and the connections are closed outside it, because close waits for the
// engine and the closed callback calls remove, which takes list_mutex_. That remove then finds
// nothing in the emptied list.
connection_manager_type::~connection_manager_type() {
  clear_new_stream_handler();
  std::vector<managed_ptr> taken;
  {
    std::lock_guard lock(list_mutex_);
    taken.swap(connections_);
  }
  for (auto& managed : taken) managed->connection.close();
  taken.clear();
  std::lock_guard lock(handler_mutex_);
  new_stream_handler_ = nullptr;
}

bool connection_manager_type::can_share(const connection_options_type& wanted,
                                        const connection_options_type& candidate) {
  if (wanted.encrypt() != candidate.encrypt() ||
      wanted.send_buffering() != candidate.send_buffering() ||
      wanted.scheduling() != candidate.scheduling() ||
      wanted.disconnect_timeout() != candidate.disconnect_timeout())
    return false;
  if (!wanted.local_address().is_any() && !candidate.local_address().is_any() &&
      !wanted.local_address().same_host(candidate.local_address()))
    return false;
  if (!wanted.remote_address().same_host(candidate.remote_address())) return false;
  const uint16_t port = wanted.remote_address().port();
  return port == 0 || port == candidate.remote_address().port();
}

// Only an entry with a count above 0 is shared. A count of 0 means its connection was asked to
// shut down and is waiting to report itself closed. A new entry is put in the list and counted
// before it connects, so other callers may pick it up and wait on it too.
std::unique_ptr<details::stream_type> connection_manager_type::get_connection(
    const connection_options_type& options) {
  managed_ptr chosen;
  bool made = false;
  {
    std::lock_guard lock(list_mutex_);
    for (const auto& candidate : connections_)
      if (candidate->stream_count != 0 && can_share(options, candidate->connection.options())) {
        chosen = candidate;
        break;
      }
    if (!chosen) {
      // Port 0 only serves to match an existing connection: there is nothing to dial, so the
      // result is null.
      if (options.remote_address().port() == 0) return nullptr;
      chosen = std::make_shared<managed_connection_type>();
      chosen->connection = vlm_quic::connection_type(
          std::make_unique<details::connection_type>(library_, options));
      connections_.push_back(chosen);
      made = true;
    }
    // Raised while the lock is still held, so a concurrent release_stream on the same entry cannot
    // drop the count to 0 between the choice and this hold.
    chosen->add_streams(+1);
  }
  if (made) {
    // The callbacks capture the shared pointer, which keeps the entry alive for as long as the
    // connection may still call them, even after remove has dropped it from the list.
    const bool opened = chosen->connection.open([this, chosen] { on_connected(chosen); },
                                                [this, chosen](const auto&) { on_closed(chosen); },
                                                [this](vlm_quic::stream_type& s) { on_new_stream(s); });
    if (!opened) {
      // Nothing was started, so neither connected nor closed will be reported.
      chosen->set_state(2);
      remove(chosen);
    }
  }
  // Every caller waits here, including one that reused an entry that is still connecting. On
  // failure the hold taken above is given back, and if it was the last one, the connection is shut
  // down.
  if (chosen->wait_connected() != 1) {
    release_stream(chosen);
    return nullptr;
  }
  // The stream is opened on this entry's connection. Its release callback returns the hold taken
  // above, so the connection is shut down when its last stream goes.
  return std::make_unique<details::stream_type>(*chosen->connection.get(),
                                                [this, chosen] { release_stream(chosen); });
}

void connection_manager_type::reference_stream(vlm_quic::connection_type& connection) {
  auto managed = std::make_shared<managed_connection_type>();
  managed->connection = std::move(connection);
  // Marked connected before it is opened, so anyone who shares the entry never waits on it. The
  // connected callback below is empty for the same reason.
  managed->state = 1;
  {
    std::lock_guard lock(list_mutex_);
    // One permanent hold: an accepted connection is never shut down for want of streams.
    managed->add_streams(+1);
    connections_.push_back(managed);
  }
  const bool opened =
      managed->connection.open([] {}, [this, managed](const auto&) { on_closed(managed); },
                               [this](vlm_quic::stream_type& s) { on_new_stream(s); });
  if (!opened) {
    managed->set_state(2);
    remove(managed);
  }
}

bool connection_manager_type::set_new_stream_handler(new_stream_handler_type handler) {
  std::lock_guard lock(handler_mutex_);
  new_stream_handler_ = std::move(handler);
  return true;
}

// The handler is moved into a local, so its captured state is destroyed after handler_mutex_ has
// been released.
bool connection_manager_type::clear_new_stream_handler() {
  new_stream_handler_type taken;
  {
    std::lock_guard lock(handler_mutex_);
    taken = std::move(new_stream_handler_);
    new_stream_handler_ = nullptr;
  }
  return true;
}

size_t connection_manager_type::connection_count() {
  std::lock_guard lock(list_mutex_);
  return connections_.size();
}

void connection_manager_type::on_connected(const managed_ptr& managed) { managed->set_state(1); }

// State 2 wakes any get_connection still waiting, which then returns null. The entry then leaves
// the list.
void connection_manager_type::on_closed(const managed_ptr& managed) {
  managed->set_state(2);
  remove(managed);
}

// Because removed is declared before the guard, it is destroyed after the guard unlocks. If the
// list held the last reference, the connection is therefore destroyed outside list_mutex_; that
// destructor waits for the engine.
void connection_manager_type::remove(const managed_ptr& managed) {
  managed_ptr removed;  // let go of outside the lock
  std::lock_guard lock(list_mutex_);
  const auto found = std::find(connections_.begin(), connections_.end(), managed);
  if (found == connections_.end()) return;
  removed = std::move(*found);
  connections_.erase(found);
}

void connection_manager_type::on_new_stream(vlm_quic::stream_type& stream) {
  // handler_mutex_ is a recursive mutex, so a handler that calls set_new_stream_handler or
  // clear_new_stream_handler on this thread does not deadlock. The handler runs on the engine's
  // worker.
  std::lock_guard lock(handler_mutex_);
  if (new_stream_handler_) new_stream_handler_(stream);
}

void connection_manager_type::release_stream(const managed_ptr& managed) {
  int32_t left;
  {
    std::lock_guard lock(list_mutex_);
    // The count is read under the list lock, and shutdown is called only after the lock is
    // released, as the lock order requires.
    left = managed->add_streams(-1);
  }
  // The entry stays in the list until the connection reports itself closed; the count of 0 keeps
  // it from being shared meanwhile.
  if (left == 0) managed->connection.shutdown();
}

}  // namespace details::ex

// Without a context the handle stays empty, and every forwarding call on it returns false or does
// nothing.
connection_manager_type::connection_manager_type(const library_handle& library) {
  if (library) impl_ = std::make_unique<details::ex::connection_manager_type>(*library);
}

}  // namespace vlm_quic
