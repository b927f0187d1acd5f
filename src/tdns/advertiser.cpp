#include "tdns/advertiser.h"

#include <algorithm>
#include <vector>

#include "core/logger.h"
#include "core/address_text.h"
#include "tdns/monitor_request.h"
#include "tdns/xml_lookup.h"

namespace Processing::ZAV::tDNS::Common {

Config::logger& advertiser_log() {
  // Never destroyed: advertisers may log from their threads while statics are torn down.
  static const auto* const logger =
      new std::shared_ptr<Config::logger>(Config::get_logger("tdns"));
  return **logger;
}

namespace {

// How long a shutdown waits for the queued messages to be written.
constexpr std::chrono::milliseconds shutdown_flush_limit{500};

// A writable, terminated copy for the in-place readers.
std::vector<char> terminated(const char* text) {
  const std::string copy = text != nullptr ? text : "";
  return std::vector<char>(copy.c_str(), copy.c_str() + copy.size() + 1);
}

}  // namespace

advertiser::advertiser(const asio::ip::tcp::endpoint& server, endpoint_kind kind,
                       const advertiser_timing& timing)
    : message_client(server, timing.connection),
      monitor_handler_([this](const std::string& text) { return send_now(text); }, kind,
                       timing.monitor),
      server_(server),
      timing_(timing) {
  retry_thread_ = std::thread([this] { retry_loop(); });
}

advertiser::~advertiser() {
  shutdown();
}

void advertiser::shutdown() {
  {
    std::lock_guard lock(handler_mutex_);
    shut_down_ = true;
  }
  retry_cv_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
  // No monitor document goes out any more: what the flush waits for is the removals.
  monitor_handler_.stop();
  // Removals queued just before (a destroy withdraws everything) still reach the server, unless
  // it reads too little to take them soon: a destroy must not wait on the server.
  if (has_client() && is_compatible() && !has_last_error()) flush(shutdown_flush_limit);
  disconnect();
  stop_msg_dispatching();
  join_dispatch_thread();
  pool_.stop_if_running();
}

void advertiser::add_endpoint(endpoint_details& details) {
  if (is_running()) client_async_connect();
  if (!uuid_is_valid_v4(details.id())) details.set_id(uuid_generate_v4());
  monitor_handler_.add_endpoint(details);
  auto text = std::make_shared<const std::string>(details.to_xml());
  std::lock_guard lock(handler_mutex_);
  endpoints_[details.id()] = text;
  send_message(*text);  // dropped while not running: a compatible connection publishes it
}

void advertiser::remove_endpoint(const uuid& id) {
  {
    std::lock_guard lock(handler_mutex_);
    endpoints_.erase(id);
    handlers_.erase(id);
  }
  monitor_handler_.remove_endpoint(id);
  send_message(removal_message(id));
}

void advertiser::add_control_handler(const uuid& id, Control::control_request_handler* handler) {
  std::lock_guard lock(handler_mutex_);
  handlers_[id].push_back(handler);
}

void advertiser::remove_control_handler(const uuid& id,
                                        Control::control_request_handler* handler) {
  std::lock_guard lock(handler_mutex_);
  const auto found = handlers_.find(id);
  if (found == handlers_.end()) return;
  auto& list = found->second;
  const auto at = std::find(list.begin(), list.end(), handler);
  if (at != list.end()) list.erase(at);
  if (list.empty()) handlers_.erase(found);
}

bool advertiser::send_monitor_events(const uuid& id, const Monitor::property_changes& changes) {
  // The values are kept either way, so that subscribers after a reconnection get them.
  monitor_handler_.queue_changes(id, changes);
  return is_running();
}

void advertiser::handle_monitor_request(const char* text) {
  std::vector<char> copy = terminated(text);
  const Monitor::monitor_request request = Monitor::read_monitor_request(copy.data());
  if (request.unsubscribe)
    monitor_handler_.unsubscribe(request);
  else
    monitor_handler_.subscribe(request);
}

void advertiser::handle_remove_listener(const char* text) {
  const std::string listener = xml_element_text("remove_listener", text);
  if (!listener.empty()) monitor_handler_.remove_listener(listener);
}

void advertiser::handle_server_control_request(const char* text) {
  std::vector<char> copy = terminated(text);
  const Control::control_request request = Control::read_control_request(copy.data());
  std::lock_guard lock(handler_mutex_);
  if (!request.valid()) return;
  const auto found = handlers_.find(request.id);
  if (found == handlers_.end()) return;
  for (Control::control_request_handler* handler : found->second) {
    pool_.execute([this, request, handler] { run_control_request(request, handler); });
  }
}

void advertiser::run_control_request(const Control::control_request& request,
                                     Control::control_request_handler* handler) {
  std::lock_guard lock(handler_mutex_);
  const auto found = handlers_.find(request.id);
  if (found == handlers_.end()) return;
  if (std::find(found->second.begin(), found->second.end(), handler) == found->second.end())
    return;  // removed since the request arrived
  handler->handle(request);
}

std::vector<std::string> advertiser::registered_texts() const {
  std::vector<std::string> texts;
  texts.reserve(endpoints_.size());
  for (const auto& [id, text] : endpoints_) texts.push_back(*text);
  return texts;
}

void advertiser::on_connection_lost() {
  drop_pending();
}

void advertiser::on_reconnected() {
  send_message("<reconnect/>" + registration());
  {
    std::lock_guard lock(handler_mutex_);
    send_messages(registered_texts());
  }
  monitor_handler_.resend_sent_events();
}

void advertiser::on_connection_failed() {
  message_client::on_connection_failed();
  std::lock_guard lock(handler_mutex_);
  if (shut_down_) return;
  ++failures_;
  retry_pending_ = true;
  advertiser_log().log(Config::log_level::warning,
                       "advertiser: discovery server %s failed or is incompatible (%d)",
                       endpoint_to_string(server_).c_str(), failures_);
  retry_cv_.notify_all();
}

void advertiser::on_compatible() {
  bool retried = false;
  {
    std::lock_guard lock(handler_mutex_);
    failures_ = 0;
    retried = retrying_;
    retrying_ = false;
    start_msg_dispatching();
    // After a failure nothing of what was added has reached the server.
    if (retried) send_messages(registered_texts());
  }
  monitor_handler_.start();
  if (retried) monitor_handler_.resend_sent_events();
}

void advertiser::on_stopped() {
  stop_msg_dispatching();
}

void advertiser::retry_loop() {
  std::unique_lock lock(handler_mutex_);
  for (;;) {
    retry_cv_.wait(lock, [this] { return retry_pending_ || shut_down_; });
    if (shut_down_) return;
    auto pause = timing_.first_retry;
    for (int i = 1; i < failures_ && pause < timing_.last_retry; ++i) pause *= 2;
    pause = std::min(pause, timing_.last_retry);
    if (retry_cv_.wait_for(lock, pause, [this] { return shut_down_; })) return;
    retry_pending_ = false;
    retrying_ = true;
    // The failed connect thread may still be ending; it finishes within moments.
    while (!shut_down_) {
      lock.unlock();
      const bool started = retry_connect();
      lock.lock();
      if (started) break;
      retry_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return shut_down_; });
    }
  }
}

}  // namespace Processing::ZAV::tDNS::Common
