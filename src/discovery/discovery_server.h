// The peer discovery server: lets machines that mDNS does not reach see this machine's sources.
// One instance per process listens on TCP port 5960 (get_instance); every sender of the process
// registers itself, and the server's own finder adds the other sources of this machine that it
// sees through mDNS (announced there while an avahi-daemon runs). Processes of one user share the
// port and the kernel hands each connection to one of them, so without mDNS a client lists only
// the senders of the process that took its connection. Every connected peer discovery client
// receives the current service document (discovery_document.h) at once and again after every
// change; the server never answers what a client sends.
//
// Calling order: get_instance (the first send handle makes the server; it dies with its last
// holder), register_service / unregister_service from the send handles' threads, release.
// When the port is taken, registrations are still kept but nothing is served.
//
// Every sending application listens here, so what a client can hold is bounded: one descriptor
// and a share of one thread. At most max_clients are served at once and max_clients_per_address
// from one address. A newcomer is always served: when its address is full, the longest-idle
// client of that address is let go; when the server is full, the longest-idle client of the
// address that holds the most (logged, at most every 10 s). So idle connections cannot keep
// anyone out, and an address never loses a client to a busier one's newcomers. A client that
// does not take a document for write_timeout is let go: it reconnects and reads the current one.
// Each client is sent only the newest document after the one it is being written, as every
// document replaces the ones before it.
//
// Threads: "disc:accept" accepts, writes the documents and reads and discards what clients send,
// for every client, from one poll loop; "disc:find" rebuilds the document after every change of
// the finder (registrations raise that change too) and hands it to "disc:accept".
//
// Locks: document_mutex_ guards the newest document; registration_mutex_ is never held while
// the finder is called. The clients belong to "disc:accept" alone.
#pragma once

#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/zavlib_init.h"
#include "discovery/finder.h"
#include "discovery/service_record.h"

namespace zav::reference::mdns {

class discovery_server : public zavlib_init {
 public:
  static constexpr uint16_t default_port = 5960;
  static constexpr size_t max_clients = 128;
  static constexpr size_t max_clients_per_address = 8;
  static constexpr std::chrono::milliseconds write_timeout{1000};

  // Starts a named thread running `body`; throws std::system_error when it cannot.
  using thread_starter = std::function<std::thread(const char* name, std::function<void()> body)>;
  static std::thread start_thread(const char* name, std::function<void()> body);

  // The process-wide server on every local address, port 5960; made when none lives. Null when
  // it cannot start its threads: the caller goes on without one.
  static std::shared_ptr<discovery_server> get_instance();

  // A server on the given address and port (0: a free port; tests use loopback). Throws
  // std::system_error, with nothing left behind, when a thread cannot start.
  discovery_server(const asio::ip::address_v4& address, uint16_t port,
                   const thread_starter& starter = &start_thread);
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
  struct client;

  // The client to let go so that a newcomer from `address` fits; null while there is room.
  static client* client_to_let_go(std::vector<client>& clients, uint32_t address);

  void poll_loop();
  void find_loop();
  void wake();
  // Ends both threads (those that run); then close_descriptors closes what they used.
  void stop_threads();
  void close_descriptors();
  void accept_clients(std::vector<client>& clients, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point& accept_paused_until);
  void note_let_go(uint32_t address);

  std::atomic<bool> stopping_{false};
  uint16_t port_;
  std::shared_ptr<Processing::ZAV::Config::logger> logger_;

  int listen_socket_ = -1;
  int wake_fd_ = -1;  // an eventfd: a new document, or stopping
  std::thread poll_thread_;

  std::mutex registration_mutex_;
  int32_t next_number_ = 0;
  std::map<int32_t, service_record> registrations_;

  std::unique_ptr<finder> finder_;
  std::thread find_thread_;

  std::mutex document_mutex_;
  std::shared_ptr<const std::string> document_;  // none until the first change

  // "disc:accept" only: clients let go for newcomers, logged at most this often; what no line
  // stood for yet is logged when the thread ends.
  static constexpr std::chrono::seconds let_go_log_interval{10};
  Processing::ZAV::Config::counted_note let_go_note_{let_go_log_interval};
};

}  // namespace zav::reference::mdns
