// A peer discovery connection: where mDNS does not reach (other subnets, networks that block
// multicast), a finder asks named peer machines directly. One connection per configured peer
// address keeps a TCP connection to that machine's peer discovery server (discovery_server.h;
// port 5960 unless the address names another), reads the service documents it sends
// (discovery_document.h) and lists the peer's services, paired with the peer's own address.
//
// A connection cycles through connecting (2-second limit), connected (reading) and waiting to
// reconnect (500, 500, 1000, 5000 ms, then every 10000 ms; a successful connect starts the
// delays again) until it is destroyed. A lost connection empties the peer's list at once. A text
// that is not well-formed XML leaves the list as it was; a document that grows past
// max_document_size without its NUL ends the connection like a lost one.
//
// Threads: every connection of the process runs its handlers on one shared I/O service of two
// threads (made by the first connection, stopped with the last). The state mutex keeps one
// connection's handlers from overlapping each other and the destructor; a completion latch lets
// the destructor wait until no handler is pending before the memory goes.
//
// Lock order: the state mutex before the list mutex (the finder's list mutex, which also guards
// the merge) before the finder's change mutex. A changed list is signalled to the listener while
// the list mutex is still held, so whoever merges the new list also finds the change flag set.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/completion_latch.h"
#include "core/config_store.h"
#include "discovery/finder.h"

namespace ZAV_multicast::details::device {
class instance;
}

namespace zav::reference::mdns {

class discovery_client final : public source_path {
 public:
  class io_service;

  static constexpr size_t max_document_size = 1 << 20;

  // One connection per usable peer endpoint, in text order: the extra addresses text, or when it
  // is empty "zav.networks.ips"; items split at ",", empty ones skipped, "host[:port]" with port
  // 5960 by default. Equal endpoints are not merged.
  static std::vector<std::unique_ptr<discovery_client>> create_connections(
      i_discovery_update& listener, std::mutex& list_mutex,
      const Processing::ZAV::Config::config_store* store, const std::string& extra_addresses,
      bool group_filter, const std::vector<std::string>& wanted_groups);

  // Starts connecting at once. list_mutex guards the peer's list (the finder passes its own list
  // mutex); the listener is told of every change while it is held.
  discovery_client(i_discovery_update& listener, std::mutex& list_mutex,
                   const asio::ip::tcp::endpoint& peer, bool group_filter,
                   std::vector<std::string> wanted_groups);
  // Stops and waits for the pending handlers. Not from a handler of the I/O service.
  ~discovery_client() override;
  discovery_client(const discovery_client&) = delete;
  discovery_client& operator=(const discovery_client&) = delete;

  // With the list mutex held: the peer's records in source order.
  std::size_t source_count() override { return sources_.size(); }
  void append_sources(std::vector<service_record>& records) override;

  const asio::ip::tcp::endpoint& peer() const { return peer_; }

 private:
  // Each under the state mutex.
  void start_connect();
  void on_connect_timeout(const asio::error_code& error, unsigned attempt);
  void on_connect(const asio::error_code& error, unsigned attempt);
  void start_read();
  void on_read(const asio::error_code& error, size_t bytes, unsigned attempt);
  void split_documents(size_t first_new);
  void parse_document(const std::string& text);
  void drop_connection();
  void schedule_reconnect();
  void on_reconnect_timer(const asio::error_code& error);
  Utilities::Thread::completion_latch::guard start_operation();

  std::shared_ptr<io_service> io_;
  i_discovery_update& listener_;
  const asio::ip::tcp::endpoint peer_;
  const std::vector<std::string> wanted_groups_;
  const bool group_filter_;
  Utilities::Thread::completion_latch latch_;

  std::mutex state_mutex_;  // guards everything below but sources_
  bool stopping_ = false;
  bool connected_ = false;
  unsigned attempt_ = 0;  // tells the handlers of an abandoned socket from the current ones
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::unique_ptr<asio::steady_timer> connect_timer_, reconnect_timer_;
  size_t reconnect_index_ = 0;
  std::vector<char> buffer_;
  size_t fill_ = 0;

  std::mutex& list_mutex_;
  std::vector<service_record> sources_;  // under list_mutex_
};

// The I/O service that all peer discovery connections of the process share.
class discovery_client::io_service {
 public:
  // The live service, or a new one when none lives.
  static std::shared_ptr<io_service> get();

  io_service();
  // Stops the threads (not from one of them).
  ~io_service();
  io_service(const io_service&) = delete;
  io_service& operator=(const io_service&) = delete;

  asio::io_context& context();

 private:
  std::unique_ptr<ZAV_multicast::details::device::instance> device_;
};

}  // namespace zav::reference::mdns
