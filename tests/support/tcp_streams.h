// Helpers for the multi-TCP transport's socket tests (the destination is udp_streams.h's
// waiting_destination): a hand-driven peer that writes raw packets to a receiver, and a bare receiver that
// acknowledges a sender's connections and records every packet it gets.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace zav::test {

using bytes = std::vector<uint8_t>;

// One packet, header included.
bytes tcp_packet_bytes(uint16_t sequence, uint8_t flags, const bytes& payload);

// A blocking TCP client, optionally bound to a local address first.
class raw_tcp_peer {
 public:
  raw_tcp_peer(const std::string& address, uint16_t port, const std::string& bind_address = "");
  // Only opens the socket; connect() dials later (for instance once descriptors have run out).
  raw_tcp_peer();
  void connect(const std::string& address, uint16_t port);
  // Binds the socket to a local address before connect().
  void bind(const std::string& address);
  // Binds to a local address and port that a listener of this process holds too (port reuse on
  // both), as a sender's connections leave from its listening port.
  void bind_shared(const std::string& address, uint16_t port);
  // Asks for a small receive buffer before connect(), so that a peer that does not read fills it soon.
  void shrink_receive_buffer();
  ~raw_tcp_peer();
  raw_tcp_peer(const raw_tcp_peer&) = delete;
  raw_tcp_peer& operator=(const raw_tcp_peer&) = delete;

  // Reads 6 bytes: true when they are the acknowledgment, false on anything else or the end.
  bool read_acknowledgment();
  // True once the other side has answered the connection, with bytes or by closing it; false when
  // the time is up first. Reads nothing.
  bool answered(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void write(const bytes& data);
  // True when the other side closes the connection within the time; `received` counts the
  // bytes that came before the end.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5), size_t* received = nullptr);

 private:
  int fd_ = -1;
};

// Listens on address:port (0: any port), acknowledges every connection and records each packet.
class raw_tcp_receiver {
 public:
  struct packet {
    size_t connection;  // in order of acceptance
    uint16_t length;
    uint16_t sequence;
    uint8_t flags;
    bytes payload;
  };

  explicit raw_tcp_receiver(const std::string& address = "127.0.0.1", bool read = true);
  ~raw_tcp_receiver();
  raw_tcp_receiver(const raw_tcp_receiver&) = delete;
  raw_tcp_receiver& operator=(const raw_tcp_receiver&) = delete;

  uint16_t port() const { return port_; }
  // Starts reading on connections accepted without reading.
  void start_reading();
  // True when at least `count` packets arrived within the time.
  bool wait_for_packets(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<packet> packets();
  size_t connections();

 private:
  void accept_loop();
  void read_loop(size_t index, int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool reading_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<int> fds_;
  std::vector<packet> packets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A listener on a port of a loopback address (port reuse on) that answers no dial: its queue is
// held full, so a dial to the port goes unanswered and is tried again until close(), after which
// the next attempt is refused.
class unanswered_listener {
 public:
  explicit unanswered_listener(const std::string& address = "127.0.0.1");
  ~unanswered_listener();
  unanswered_listener(const unanswered_listener&) = delete;
  unanswered_listener& operator=(const unanswered_listener&) = delete;

  uint16_t port() const { return port_; }
  void close();
  // Dials of this process to the listener's address and port that wait for an answer (SYN_SENT
  // in /proc/net/tcp): what a firewall that drops them would leave too.
  size_t dials_waiting() const;
  // The dials waiting for any of the listeners, from one read of the table, each socket once:
  // separate reads may straddle a dial that ends and another that starts, and the kernel may
  // list a socket twice in one read while the table changes.
  static size_t dials_waiting(const std::vector<const unanswered_listener*>& listeners);

 private:
  std::string address_;
  int listen_fd_ = -1;
  int queued_fd_ = -1;  // the one connection that fills the queue
  uint16_t port_ = 0;
};

}  // namespace zav::test
