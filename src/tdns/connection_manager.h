// The base of every advertiser and listener: it owns the TCP client of one discovery server,
// connects on a thread of its own, checks with a probe that the server speaks this protocol,
// keeps a last error text when something goes wrong, and reports the outcome through virtual
// operations. The derived classes decide what a server message means and call set_compatible when
// one answers the probe.
//
// Derived classes that implement the virtual operations must call disconnect() in their own
// destructors: the connect thread and the client's I/O thread call those operations, and they
// must not run once the derived part is gone. For the same reason no constructor starts a
// connection: the first client_async_connect() comes once the most derived part is made.
//
// Lock order: state_mutex before error_mutex and before client_mutex.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tdns/client.h"

namespace Processing::ZAV::tDNS::Common {

// The manager's waits; tests shorten them.
struct connection_timing {
  Details::client_timing client;
  std::chrono::milliseconds probe_timeout{30000};
  std::chrono::milliseconds probe_slice{5000};
};

class connection_manager : public Details::reconnection_handler {
 public:
  // Probe answer states.
  static constexpr int compat_compatible = 0;
  static constexpr int compat_incompatible = 1;
  static constexpr int compat_unanswered = 2;

  connection_manager(const asio::ip::tcp::endpoint& server, Details::msg_encoder* encoder,
                     const connection_timing& timing = {});
  virtual ~connection_manager();
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // The connect thread could not connect, or the server failed the probe.
  virtual void on_connection_failed() = 0;
  // The server answered the probe as compatible.
  virtual void on_compatible() = 0;
  // The manager was stopped before a client could be made.
  virtual void on_stopped() = 0;
  // Every message from the server, on the client's I/O thread.
  virtual void handle_server_message(const std::string& text) = 0;
  // The text that follows "<query/>" in the probe.
  virtual const std::string& identity() = 0;
  virtual const std::string& registration() = 0;

  // Starts a connect thread unless a client exists, one is connecting or the manager stopped.
  void client_async_connect();
  // The probe; called by the connect thread with state_mutex held through lock.
  bool check_compatibility(std::unique_lock<std::mutex>& lock);
  void set_compatible(bool compatible);
  // Lock-free: the failure report asks it while the connect thread holds state_mutex.
  bool is_compatible() const;

  void set_last_error(const std::string& text);
  bool has_last_error() const;
  std::string last_error() const;

  // The current client, or null. The pointer is good only while the caller knows the client
  // stays (the connect thread, or after compatibility until disconnect()).
  Details::client* client();
  bool has_client() const { return has_client_; }

  // Connects again after a failed connection: forgets the last error and the probe's answer and
  // starts a connect thread. False while a connect thread still runs, a client exists or the
  // manager stopped.
  bool retry_connect();

  // For good: no new connect thread, running waits end, the client is aborted.
  void stop();
  // stop(), then join the connect thread and destroy the client.
  void disconnect();

 protected:
  // Sends through the current client; false when there is none.
  bool send_through_client(const std::string& text, bool raw);
  // Waits until the current client has written what it was given; true when there is none.
  bool wait_for_client_writes(std::chrono::milliseconds timeout);
  // True when the current client's last wait ended without a connection.
  bool client_connection_failed();

 private:
  void connect_thread_body();
  std::unique_ptr<Details::client> take_client();

  std::atomic<bool> has_error_{false};
  bool connecting_ = false;
  bool stopping_ = false;
  std::string last_error_;
  // Written under state_mutex; read without it as well (the reports run with state_mutex held).
  std::atomic<int> compat_state_{compat_unanswered};
  std::condition_variable state_cv_;
  mutable std::mutex error_mutex_;
  mutable std::mutex state_mutex_;
  const asio::ip::tcp::endpoint server_;
  // Written under state_mutex and client_mutex, read under either.
  std::unique_ptr<Details::client> client_;
  std::atomic<bool> has_client_{false};
  std::mutex client_mutex_;
  std::thread connect_thread_;
  Details::msg_encoder* const encoder_;
  const connection_timing timing_;
};

}  // namespace Processing::ZAV::tDNS::Common
