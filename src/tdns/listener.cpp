#include "tdns/listener.h"

#include <algorithm>
#include <chrono>
#include <typeinfo>

namespace Processing::ZAV::tDNS::Common {

listener::listener(const asio::ip::tcp::endpoint& server, listener_event_handler* handler,
                   const connection_timing& timing)
    : message_client(server, timing), handler_(handler) {}

listener::~listener() { shutdown(); }

void listener::start() { client_async_connect(); }

void listener::shutdown() {
  std::call_once(shut_down_, [this] {
    stop_msg_dispatching();
    join_dispatch_thread();
    disconnect();
    report_state(state_destroyed);
  });
}

void listener::report_state(uint32_t state) {
  if (handler_ != nullptr) handler_->on_connection_state(state);
}

void listener::report_monitor_events(const Monitor::monitor_events* events) {
  if (handler_ != nullptr) handler_->on_monitor_events(events);
}

void listener::on_connection_lost() {
  drop_pending();
  report_state(state_lost);
}

void listener::on_reconnected() {
  send_message("<reconnect/><listener_id>" + listener_id() + "</listener_id>" + registration());
  send_message(query_message());
  // The probe is not repeated on a reconnection: the connection stands again from here.
  report_state(state_connected);
}

void listener::on_connection_failed() {
  const bool compatible = is_compatible();
  message_client::on_connection_failed();
  report_state(compatible ? state_failed : state_incompatible);
}

void listener::on_compatible() {
  message_client::on_compatible();
  report_state(state_connected);
}

void listener::on_stopped() {
  stop_msg_dispatching();
  report_state(state_stopped);
}

void listener::send_query() {
  if (is_running()) send_message(query_message());
}

void listener::send_control_request(const Control::control_request& request) {
  if (is_running()) send_message(Control::write_control_request(request));
}

void listener::send_monitor_request(const Monitor::monitor_request& request) {
  if (is_running()) send_message(Monitor::write_monitor_request(request));
}

uint64_t listener::wait_for_change(uint64_t generation, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(list_mutex_);
  while (generation_ <= generation) {
    if (timeout_ms == wait_forever) {
      list_changed_.wait(lock);
    } else {
      const auto deadline =
          std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (list_changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
  }
  return generation_;
}

uint64_t listener::get_endpoints(endpoint_list& out) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  out = list_;
  return generation_;
}

listener::endpoint_ptr listener::find_endpoint(const uuid& id) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second;
}

uint64_t listener::get_endpoint_index(endpoint_index& out) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  out = index_;
  return generation_;
}

const listener::endpoint_index& listener::lock_index() {
  list_mutex_.lock();
  return index_;
}

const listener::endpoint_list& listener::lock_list() {
  list_mutex_.lock();
  return list_;
}

void listener::unlock() { list_mutex_.unlock(); }

std::string listener::listener_id() {
  std::lock_guard<std::mutex> lock(id_mutex_);
  return listener_id_;
}

void listener::set_listener_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(id_mutex_);
  listener_id_ = id;
}

void listener::apply_change(const change_function& change, uint32_t event) {
  std::vector<uuid> ids;
  {
    std::lock_guard<std::mutex> lock(list_mutex_);
    ids = change();
    ++generation_;
  }
  list_changed_.notify_all();
  if (handler_ != nullptr) handler_->on_endpoints_changed(event, ids);
}

uuid listener::remove_endpoint(const uuid& id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return uuid{};
  const auto listed = std::find(list_.begin(), list_.end(), found->second);
  if (listed != list_.end()) list_.erase(listed);
  index_.erase(found);
  return id;
}

std::vector<uuid> listener::remove_endpoints(const std::vector<uuid>& ids) {
  std::vector<uuid> removed;
  for (const uuid& id : ids) {
    if (index_.count(id) != 0) removed.push_back(remove_endpoint(id));
  }
  return removed;
}

void listener::add_endpoint(const endpoint_ptr& record) {
  const endpoint_details& added = *record;
  const auto same = std::find_if(list_.begin(), list_.end(), [&](const endpoint_ptr& entry) {
    const endpoint_details& listed = *entry;
    return typeid(listed) == typeid(added) && same_name(&listed, &added);
  });
  if (same != list_.end()) list_.erase(same);
  list_.push_back(record);
  index_[record->id()] = record;
}

}  // namespace Processing::ZAV::tDNS::Common
