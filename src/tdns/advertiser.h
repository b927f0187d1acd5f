// The engine of the two advertisers that publish endpoint records (sources or receivers) on one
// discovery server. It keeps the XML text of every published endpoint so that it can publish it
// again after a reconnection, withdraws endpoints, runs the control requests that other clients
// send through the server on the handlers registered for the target endpoint (on a pool of 2 to
// 10 threads), and feeds monitor requests and changed values through its monitor event handler.
// Every text it sends is encoded and queued by the message client; connecting, the compatibility
// probe and reconnecting come from the connection manager and the TCP client.
//
// Life: constructed idle; the first add_endpoint connects. Once the server answers the probe as
// compatible, the queued texts go out and the monitor events start. After a lost connection the
// TCP client reconnects by itself and everything is published again. After a failed or
// incompatible connection the advertiser tries again after a pause that grows from 1 s to 30 s,
// logging each failure; endpoints added meanwhile are kept and published once a connection is
// compatible again.
//
// What a server can make an advertiser hold is bounded: monitor subscriptions and the monitor
// documents waiting to go by monitor_limits (monitor_event_handler.h), what waits to be written
// to the server by the client's max_unwritten_bytes (client.h: past it the connection is made
// again). A shutdown waits at most half a second for the last messages (the removals) to be
// written, whatever the server does.
//
// Derived classes call shutdown() first in their destructors: the connection's threads call
// their operations.
//
// Lock order: the handler mutex before the pool's mutex; the handler mutex is held while a
// control handler runs, so a handler must not add or remove handlers of the same advertiser.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_pool.h"
#include "tdns/control_request.h"
#include "tdns/endpoint_details.h"
#include "tdns/message_client.h"
#include "tdns/monitor_event_handler.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::Config {
class logger;
}

namespace Processing::ZAV::tDNS::Common {

// The advertisers' log ("tdns").
Config::logger& advertiser_log();

namespace Control {

// Carries out the control requests sent to one endpoint.
class control_request_handler {
 public:
  virtual ~control_request_handler() = default;
  virtual void handle(const control_request& request) = 0;
};

}  // namespace Control

// The advertiser's waits; tests shorten them.
struct advertiser_timing {
  connection_timing connection;
  Monitor::monitor_event_timing monitor;
  // Pauses before trying again after a failed or incompatible connection: the first, doubled
  // after each failure up to the last.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{30000};
};

class advertiser : public message_client {
 public:
  advertiser(const asio::ip::tcp::endpoint& server, endpoint_kind kind,
             const advertiser_timing& timing = {});
  ~advertiser() override;

  // Publishes the record: connects on first use, gives the record (the caller's) a fresh
  // version-4 id when it has none, keeps its text for reconnections and queues it.
  void add_endpoint(endpoint_details& details);
  // Forgets the endpoint, its monitor properties and its control handlers and queues its removal.
  void remove_endpoint(const uuid& id);
  void add_control_handler(const uuid& id, Control::control_request_handler* handler);
  void remove_control_handler(const uuid& id, Control::control_request_handler* handler);
  // Hands changed values to the monitor event handler; false (values kept, nothing sent) while
  // the advertiser is not running.
  bool send_monitor_events(const uuid& id, const Monitor::property_changes& changes);

  // The three kinds of request the derived classes recognise, with the decoded text.
  void handle_monitor_request(const char* text);
  void handle_remove_listener(const char* text);
  void handle_server_control_request(const char* text);

  // The removal text of one endpoint.
  virtual std::string removal_message(const uuid& id) = 0;

  void on_connection_lost() override;
  void on_reconnected() override;
  void on_connection_failed() override;
  void on_compatible() override;
  void on_stopped() override;

  Monitor::monitor_event_handler& monitor_handler() { return monitor_handler_; }

 protected:
  // Ends the retries, the connection, the dispatching, the pool and the monitor events; every
  // thread that could call the derived class has ended when it returns. Idempotent.
  void shutdown();

 private:
  void run_control_request(const Control::control_request& request,
                           Control::control_request_handler* handler);
  void retry_loop();
  // The stored texts in ascending id order. Call with the handler mutex held.
  std::vector<std::string> registered_texts() const;

  Monitor::monitor_event_handler monitor_handler_;
  // Guards the registry, the endpoint map and the retry state.
  std::mutex handler_mutex_;
  std::map<uuid, std::vector<Control::control_request_handler*>, uuid_order> handlers_;
  Utilities::Thread::thread_pool pool_{2, 10};
  std::map<uuid, std::shared_ptr<const std::string>, uuid_order> endpoints_;

  const asio::ip::tcp::endpoint server_;
  const advertiser_timing timing_;
  std::condition_variable retry_cv_;
  std::thread retry_thread_;
  bool retry_pending_ = false;
  bool retrying_ = false;     // the connection being made follows a failure
  bool shut_down_ = false;
  int failures_ = 0;
};

}  // namespace Processing::ZAV::tDNS::Common
