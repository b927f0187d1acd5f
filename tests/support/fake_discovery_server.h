// A discovery server for tests, on 127.0.0.1: it speaks the protocol's framing (NUL-terminated
// texts) and message encoding, answers the compatibility probe the way a test asks, records every
// message it gets (as received and decoded) and can send, drop connections, stop and start again
// on the same port.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::test {

class fake_discovery_server {
 public:
  // How a probe ("<query/>" and the client's identity, unencoded) is answered.
  enum class probe_answer {
    compatible,  // encoded "<compatible/>", with a "listener_id" when the identity names a listener
    silent,      // nothing
    no_listener_id,   // encoded "<compatible/>" with an empty "listener_id"
    old_protocol,     // unencoded "<sources></sources>", as servers of the older protocol speak
    drop_connection,  // the connection is closed
  };

  struct message {
    std::string raw;      // as received, terminator removed
    std::string decoded;  // raw through the message decoding
    size_t connection;    // in order of acceptance, from 0
    bool probe;           // raw begins with "<query/>"
  };

  // Listens on 127.0.0.1:port (0: any free port).
  explicit fake_discovery_server(uint16_t port = 0);
  ~fake_discovery_server();
  fake_discovery_server(const fake_discovery_server&) = delete;
  fake_discovery_server& operator=(const fake_discovery_server&) = delete;

  uint16_t port() const { return port_; }
  asio::ip::tcp::endpoint endpoint() const;

  void set_probe_answer(probe_answer answer);
  // The listener identity sent with a compatible answer to listeners (63 characters by default).
  void set_listener_id(const std::string& id);

  // Closes the listening socket and every connection; start() listens on the same port again.
  void stop();
  void start();
  // Closes every open connection; the server keeps listening.
  void drop_connections();

  // Bytes exactly as given to every open connection (no terminator added).
  void send_bytes(const std::string& bytes);
  // A framed message to every open connection, encoded unless raw.
  void send_text(const std::string& text, bool raw = false);

  // A framed message to one open connection (by its number), encoded unless raw.
  void send_text_to(size_t connection, const std::string& text, bool raw = false);
  // The listener identity that the next compatible answer carries.
  std::string listener_id();

  // Called on the I/O thread with every message once it is recorded (and a probe answered), and
  // with the number of every connection that closes. What relays (discovery_relay.h) build on.
  using message_hook = std::function<void(const message&)>;
  using close_hook = std::function<void(size_t connection)>;
  void set_hooks(message_hook on_message, close_hook on_close);

  std::vector<message> messages();
  // Messages that are not probes.
  std::vector<message> non_probe_messages();
  size_t probes();
  size_t connections_accepted();
  size_t open_connections();

  bool wait_for_messages(size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_connections(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_open_connections(size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct connection;

  void accept_next();
  void read_next(const std::shared_ptr<connection>& c);
  void on_message(const std::shared_ptr<connection>& c, std::string raw);
  void write_to(const std::shared_ptr<connection>& c, const std::string& bytes);
  // Runs fn on the I/O thread and waits for it.
  void run_on_io(const std::function<void()>& fn);
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

  asio::io_context context_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  probe_answer answer_ = probe_answer::compatible;
  std::string listener_id_;
  std::vector<message> messages_;
  size_t accepted_ = 0;
  std::map<size_t, std::shared_ptr<connection>> open_;  // I/O thread writes, others count
  message_hook message_hook_;  // I/O thread only
  close_hook close_hook_;
};

}  // namespace zav::test
