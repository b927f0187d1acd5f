/*
 * Holds the receiver's TCP connection to its sender. The constructor binds a socket to a local
 * port divisible by 3, and connect opens it with a bounded wait and starts the reader thread.
 * send_message writes every piece of a wire message, and close tears things down in an order that
 * lets the reader end first. connected_ is shared by the owner's thread and the reader: connect
 * sets it, and a broken read or write clears it.
 */
#include "recv/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/address_helpers.h"
#include "core/network_adapters.h"
#include "core/thread_attributes.h"
#include "wire/message_framing.h"

namespace zav::reference::recv {

namespace net = Processing::ZAV::Plugins::Lib::network;

namespace {

constexpr int bind_attempts = 24;
constexpr int connect_wait_ms = 500;

sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// A TCP socket bound to a local port that is a multiple of 3, or -1. Sockets of other ports stay
// open while the search goes on, so that the system does not hand out the same port again.
int bind_port_multiple_of_3(uint32_t local_address) {
  std::vector<int> set_aside;
  int chosen = -1;
  uint16_t port = 0;
  for (int i = 0; i < bind_attempts; ++i) {
    const int fd = Processing::ZAV::Plugins::Lib::network::open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    const sockaddr_in a = ipv4(local_address, port);
    uint16_t got = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (got = bound_port(fd)) == 0) {
      ::close(fd);
      port = 0;
      continue;
    }
    if (got % 3 == 0) {
      chosen = fd;
      break;
    }
    set_aside.push_back(fd);
    // The next try asks for the largest multiple of 3 not above the port just given, while a
    // failed bind sends the search back to port 0. Example: the system hands out 50000 (50000 mod
    // 3 = 2), so the next socket asks for 49998. That socket is chosen if the bind succeeds; if
    // the port is taken, the search restarts from any port.
    port = uint16_t(got - got % 3);
  }
  // Only the sockets set aside are closed; the chosen one is returned open.
  for (int fd : set_aside) ::close(fd);
  return chosen;
}

void set_options(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval half_second{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &half_second, sizeof half_second);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &half_second, sizeof half_second);
  const int idle = 60, interval = 10;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

}  // namespace

connection::connection(message_sink sink, uint32_t address, uint16_t port, uint32_t local_address)
    : sink_(std::move(sink)), address_(address), port_(port) {
  const bool loopback = address == htonl(INADDR_LOOPBACK);
  socket_ = bind_port_multiple_of_3(loopback ? 0 : local_address);
  if (socket_ >= 0) local_port_ = bound_port(socket_);
}

connection::~connection() {
  close();
}

bool connection::connect(bool& timed_out) {
  timed_out = false;
  if (socket_ < 0) return false;
  if (connected_) return true;
  // The socket is non-blocking only so that the connect can be awaited with poll for at most 500
  // ms. Its blocking flags are restored once the connection is up.
  const int flags = fcntl(socket_, F_GETFL, 0);
  if (flags >= 0) fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
  const sockaddr_in a = ipv4(address_, port_);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{socket_, POLLOUT, 0};
    const int n = poll(&p, 1, connect_wait_ms);
    if (n == 0) {
      timed_out = true;
      return false;
    }
    if (n < 0 || !(p.revents & POLLOUT)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // poll reporting the socket writable is not success by itself; SO_ERROR holds the connect's
    // outcome.
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  if (flags >= 0) fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK);
  set_options(socket_);
  // The flag is set before the reader starts, so a stream that ends at once still leaves it false.
  connected_ = true;
  reader_ = std::thread([this] { read_thread(); });
  return true;
}

bool connection::send_message(const wire_message& message) {
  if (socket_ < 0 || !connected_) return false;
  scatter_list pieces;
  if (!gather_message(message, {}, pieces)) return false;
  for (const scatter_piece& piece : pieces) {
    // A send that writes nothing, fails or stays blocked for the 0.5 s send time-out breaks the
    // connection: a sender that stops reading must not hold this thread.
    size_t done = 0;
    while (done < piece.size) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      const ssize_t n = send(socket_, piece.data + done, piece.size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        connected_ = false;
        return false;
      }
      done += size_t(n);
    }
  }
  return true;
}

void connection::read_thread() {
  Utilities::Thread::set_thread_name("zavr:conn");
  socket_source source(socket_);
  for (;;) {
    const read_outcome out = read_message(source, read_role::from_sender);
    if (out.status != read_status::message) break;
    // The message is adopted by a reference that lives for this iteration only; the sink just
    // borrows it.
    wire_message_ref message = wire_message_ref::adopt(out.message);
    sink_(message.get());
  }
  connected_ = false;
  // This null message tells the owner, exactly once, that the stream is over.
  sink_(nullptr);
}

bool connection::multicast_allowed(const Processing::ZAV::Config::config_store* store,
                                   const std::vector<net::network_adapter_t>& adapters) const {
  namespace cfg = Processing::ZAV::Config;
  if (!cfg::config_store::get_bool(store, "zav.multicast.recv.enable")) return false;
  const uint32_t host = ntohl(address_);
  if ((host >> 24) == 127) return false;
  const asio::ip::address sender = asio::ip::address_v4(host);
  if (net::is_local_ipv4(address_, adapters)) return false;
  // A remote sender qualifies if it lies in the subnet of one of the receiver's IPv4 adapters, or
  // else in an IPv4 entry of the configured list.
  for (const net::network_adapter_t& adapter : adapters) {
    if (adapter.address.is_v4() && adapter.netmask.is_v4() &&
        net::subnet_contains({adapter.address, adapter.netmask}, sender))
      return true;
  }
  for (const net::subnet_t& entry : net::parse_subnet_list(
           cfg::config_store::get_string(store, "zav.multicast.recv.subnets"))) {
    if (entry.address.is_v4() && entry.netmask.is_v4() && net::subnet_contains(entry, sender))
      return true;
  }
  return false;
}

void connection::close() {
  // Shutting down first wakes the reader's blocking read so that the join can return. The
  // descriptor is closed only after the reader that uses it has ended.
  if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  connected_ = false;
}

}  // namespace zav::reference::recv
