// What the two ends of the multi-TCP transport share: the network I/O device whose threads run
// their socket handlers, the blocking packet write that both use, and the rule that decides which
// peers may join a stream.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/io_device.h"
#include "core/network_adapters.h"
#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

// setsockopt for an int option; a failure leaves the option as it was, which is acceptable for
// every option these sockets set.
void set_int_option(int fd, int level, int name, int value);

// Shuts the socket down in both directions, then closes it; errors are of no interest here.
void close_socket(asio::ip::tcp::socket& socket);

namespace network = Processing::ZAV::Plugins::Lib::network;

bool is_loopback(const asio::ip::address& address);
// An IPv4 address written as IPv6 (::ffff:a.b.c.d) as the IPv4 address it is; others unchanged.
asio::ip::address plain_address(const asio::ip::address& address);

// The adapters a stream may use out of the machine's (loopback left out): those inside the filter's
// subnets when there is a filter, then the preferred ones among them.
std::vector<network::network_adapter_t> usable_adapters(const std::vector<network::network_adapter_t>& machine,
                                                        const std::vector<network::subnet_t>& filter);

// Adapters that cannot be told apart (one port with several addresses), or none at all, become
// the single wildcard record: the system then picks the source address.
void collapse_indistinct_adapters(std::vector<network::network_adapter_t>& adapters);

// Who may hold a connection of a stream: an address inside the subnet of one of this machine's
// adapters (loopback included), or the one peer the owner already talks to over its control
// connection. Anyone else could otherwise inject packets into the stream, or take a share of it.
class peer_filter {
 public:
  explicit peer_filter(const asio::ip::address& known_peer);
  bool allows(const asio::ip::address& address) const;

 private:
  asio::ip::address known_peer_;
  std::vector<network::subnet_t> subnets_;
};

class instance : public ZAV_multicast::details::device::instance {
 public:
  using message_header_t = tcp_details::message_header_t;

  // A stream never needs more connections than this: two per pair of adapters of the two
  // machines, for machines with up to four adapters each.
  static constexpr size_t max_connections = 32;

  instance(unsigned thread_count, int priority);
  ~instance();

 protected:
  // Wakes every blocking write and pacing wait of this object for good; the owner calls it first
  // when it goes, so that a peer that stopped reading cannot hold up its destruction.
  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // A peer whose socket takes no byte for this long is taken to have stopped reading.
  static constexpr int64_t unwritable_limit_ns = 1'000'000'000;
  // Past that limit, how often the owner's hold test is asked again while the socket stays full.
  static constexpr int64_t recheck_ns = 50'000'000;

  // Writes the whole scatter list with sendmsg, going on after partial writes and waiting for
  // writability while the socket's buffer is full. False on a socket error, on a closed socket,
  // when interrupted, or when the socket stays unwritable for `unwritable_limit_ns`: a peer that
  // stops reading costs its connection, not the whole stream.
  //
  // With a hold test the owner decides instead: asked every `recheck_ns` while the socket is
  // full, with the time the socket last took bytes, it answers true to end the write (the owner
  // then gives the connection up or closes it), and false to wait on (the peer holds every
  // connection back, or the whole path stopped, and the stream must not lose the connections it
  // will read next). An error or an interruption still ends the write.
  using hold_test = std::function<bool(int64_t held_since_ns)>;
  bool write_packet(asio::ip::tcp::socket& socket, const iovec* entries, uint32_t count,
                    const hold_test* hold = nullptr);
  // The same for a scatter list of any length, which it consumes; `written` counts the bytes
  // that the socket took, also when it fails.
  bool write_gathered(asio::ip::tcp::socket& socket, iovec* entries, size_t count, size_t& written,
                      const hold_test* hold = nullptr);

  // poll() on the descriptors for up to the time-out, woken early by an interruption; false when
  // interrupted or when poll fails other than by a signal (the events then read as none).
  bool poll_interruptible(std::vector<pollfd>& fds, int64_t timeout_ns);

  // Sleeps until the deadline on the now_ns clock; false when interrupted.
  bool wait_until(int64_t deadline_ns);

 private:
  int interrupt_fd_ = -1;  // an eventfd, readable once interrupted
  std::atomic<bool> interrupted_{false};
};

}  // namespace ZAV_tcp::tcp_details
