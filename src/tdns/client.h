// The TCP connection of a discovery-server client. It connects as soon as it is made and keeps
// the connection for as long as it lives: after any failure it waits (10 s by default, no
// back-off, no limit) and connects again. Messages are NUL-terminated texts in both directions;
// every received message goes to a callback on the client's I/O thread.
//
// Two forms: a hello client sends one fixed text, unencoded, on every new connection (the source
// query and the source announcer); an owned client instead tells its owner when the connection is
// lost and when it has been re-established, and may pass outgoing texts through an encoder (the
// connection manager).
//
// Outgoing messages go through one FIFO queue on the I/O thread, so the bytes of two messages
// never interleave whichever threads send them. A message sent while no connection exists is
// lost; owners restore their state when told of a reconnection. A peer that sends more than
// nul_framer::default_max_message bytes without a terminator, and a connect attempt that takes
// longer than the connect time-out, count as failures and lead to a reconnection; so does a peer
// that leaves more than max_unwritten_bytes of what it is sent unread. An exception
// that escapes the message callback is reported and costs only that message.
//
// Threads: the I/O thread (every socket completion, the message callback, the owner's
// notifications), a reconnect thread, and the callers of send, wait_for_connection and abort.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tdns/message_framing.h"

namespace Processing::ZAV::tDNS {

// Something that sends texts to a discovery server. raw: leave the text unencoded.
class sender {
 public:
  virtual bool send(const std::string& text, bool raw) = 0;

 protected:
  ~sender() = default;
};

namespace Details {

// Told, on the client's I/O thread, when the connection breaks and when a new one stands.
class reconnection_handler {
 public:
  virtual void on_connection_lost() = 0;
  virtual void on_reconnected() = 0;

 protected:
  ~reconnection_handler() = default;
};

// Turns texts into their wire form and back.
class msg_encoder {
 public:
  virtual std::shared_ptr<std::string> encode(const std::string& text) = 0;
  virtual std::string decode(const std::string& text) = 0;

 protected:
  ~msg_encoder() = default;
};

using message_callback = std::function<void(const char*)>;

// The client's waits; tests shorten them.
struct client_timing {
  std::chrono::milliseconds reconnect_delay{10000};
  std::chrono::milliseconds connect_timeout{10000};
  // How long a wait_for_connection may miss a wake-up (its waker cannot hold the caller's lock).
  std::chrono::milliseconds wait_slice{200};
  size_t max_message = nul_framer::default_max_message;
  // Bytes sent and not yet written past which the peer counts as stuck: the message that would
  // pass it is dropped and the client connects again, as after any failure.
  size_t max_unwritten_bytes = 32 * 1024 * 1024;
};

class client final : public sender {
 public:
  // Hello form: hello is sent unencoded on every connection, the first included.
  client(const asio::ip::tcp::endpoint& server, const char* hello, message_callback callback,
         const client_timing& timing = {});
  // Owned form: owner hears of losses and reconnections; it must outlive the client.
  client(const asio::ip::tcp::endpoint& server, message_callback callback,
         reconnection_handler* owner, const client_timing& timing = {});
  // Stops the reconnect and I/O threads and closes the connection. Not from the I/O thread.
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Queues the text (encoded unless raw, when an encoder is set). False only after abort() or
  // during destruction; true says that the message was queued, not that it arrived.
  bool send(const std::string& text, bool raw) override;

  // True when the last wait_for_connection ended without a connection.
  bool connection_failed() const;
  const asio::ip::tcp::endpoint& remote_endpoint() const;

  // Blocks until connected, aborted or destroyed, releasing the caller's locked lock meanwhile.
  void wait_for_connection(std::unique_lock<std::mutex>& lock);

  // Waits until every message sent so far is written or dropped; false after the time-out.
  bool wait_for_writes(std::chrono::milliseconds timeout);

  // Ends every wait; sends are refused and the client stops reconnecting.
  void abort();
  bool is_aborted() const;

  // Encoder of the texts sent with raw false; it must outlive the client.
  void set_encoder(msg_encoder* encoder);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace Details

}  // namespace Processing::ZAV::tDNS
