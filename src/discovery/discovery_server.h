// The peer discovery server: lets machines that mDNS does not reach see this machine's sources.
// One instance per process listens on TCP port 5960 (get_instance); every sender of the process
// registers itself, and the server's own finder adds the other sources running on this machine,
// so whichever process holds the port serves them all. Every connected peer discovery client
// receives the current service document (discovery_document.h) at once and again after every
// change; the server never answers what a client sends.
//
// Calling order: get_instance (the first send handle makes the server; it dies with its last
// holder), register_service / unregister_service from the send handles' threads, release.
// When the port is taken, registrations are still kept but nothing is served.
//
// Threads: "disc:accept" takes connections, "disc:find" rebuilds the document after every change
// of the finder (registrations raise that change too), and each connection has a "disc:send"
// thread that writes the queued documents and a "disc:recv" thread that reads and discards what
// the client sends. A connection ends when its client closes, or when a write fails or times out
// (1 s): the client then reconnects and reads the current document afresh.
//
// Lock order: document_mutex_ and connections_mutex_ are taken together (deadlock avoidance);
// a connection's queue mutex inside them; registration_mutex_ is never held while the finder is
// called.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zavlib_init.h"
#include "discovery/finder.h"
#include "discovery/service_record.h"

namespace zav::reference::mdns {

class discovery_server : public zavlib_init {
 public:
  class connection;

  static constexpr uint16_t default_port = 5960;

  // The process-wide server on every local address, port 5960; made when none lives.
  static std::shared_ptr<discovery_server> get_instance();

  // A server on the given address and port (0: a free port; tests use loopback).
  discovery_server(const asio::ip::address_v4& address, uint16_t port);
  ~discovery_server();
  discovery_server(const discovery_server&) = delete;
  discovery_server& operator=(const discovery_server&) = delete;

  // 5960 for the process-wide server, whether or not it could bind.
  uint16_t get_port() const { return port_; }
  bool serving() const { return finder_ != nullptr; }

  // Stores the sender's record under the next number (0, 1, ...) and rebuilds the document.
  int32_t register_service(const std::string& name, uint16_t port,
                           const std::vector<std::string>& groups, bool routing,
                           bool routing_server);
  // An unknown number changes nothing.
  void unregister_service(int32_t number);

 private:
  void accept_loop();
  void find_loop();
  void close_listener();
  // Called by a connection's last thread: the connection leaves the list and is returned.
  std::unique_ptr<connection> remove_connection(connection* c);

  std::atomic<bool> stopping_{false};
  uint16_t port_;

  std::mutex socket_mutex_;
  int listen_socket_ = -1;
  std::thread accept_thread_;

  std::mutex connections_mutex_;
  std::list<std::unique_ptr<connection>> connections_;  // accept order
  std::condition_variable connections_empty_;

  std::mutex registration_mutex_;
  int32_t next_number_ = 0;
  std::map<int32_t, service_record> registrations_;

  std::unique_ptr<finder> finder_;
  std::thread find_thread_;

  std::mutex document_mutex_;
  std::shared_ptr<const std::string> document_;  // none until the first change
};

}  // namespace zav::reference::mdns
