// The connection manager plus the outgoing side of the protocol: a FIFO of messages sent by a
// dispatch thread once the server has answered the probe, and the message encoding (XOR with the
// message key, then Base64) through which every queued message travels. The advertiser and
// listener bases derive from it.
//
// Lock order: the manager's state_mutex before queue_mutex; queue_mutex before the manager's
// client lock (the dispatch thread sends while it holds queue_mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tdns/connection_manager.h"

namespace Processing::ZAV::tDNS::Common {

class message_client : public connection_manager, public Details::msg_encoder {
 public:
  explicit message_client(const asio::ip::tcp::endpoint& server,
                          const connection_timing& timing = {});
  // Disconnects, then stops dispatching. Derived classes disconnect in their own destructors.
  ~message_client() override;

  // Stores the failure text that fits the probe's answer, then stops dispatching.
  void on_connection_failed() override;
  // Starts dispatching.
  void on_compatible() override;

  std::shared_ptr<std::string> encode(const std::string& text) override;
  std::string decode(const std::string& text) override;

  // Running and no last error: the derived classes send only then.
  bool is_running();
  // Queued for the dispatch thread; dropped when not running or after a last error.
  void send_message(const std::string& text);
  void send_messages(const std::vector<std::string>& texts);
  // Encoded and sent at once, past the queue; false when there is no usable client.
  bool send_now(const std::string& text);

  // Starts the dispatch thread (an earlier one that still runs is kept).
  void start_msg_dispatching();
  // Not running; the queue is emptied and ends the dispatch thread.
  void stop_msg_dispatching();
  // Empties the queue (the connection was lost: what waits there is stale).
  void drop_pending();
  void join_dispatch_thread();
  // Waits until the queued messages are written to the connection, at most timeout; false when
  // some were still waiting.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void dispatch_loop();

  std::atomic<bool> running_{true};
  // Empty pointers are end markers.
  std::deque<std::shared_ptr<std::string>> queue_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::thread dispatch_thread_;
  bool dispatching_ = false;  // the dispatch thread has not decided to end (under queue_mutex)
  std::mutex thread_mutex_;   // guards dispatch_thread_ between starts and joins
};

}  // namespace Processing::ZAV::tDNS::Common
