/*
 * Drives the TCP transport's wire format by hand in tests. tcp_packet_bytes frames a payload
 * behind a transport header; raw_tcp_peer is a single blocking client socket that can bind,
 * connect, write and watch for an answer or a close. raw_tcp_receiver greets each accepted
 * connection with the control packet and, once reading is allowed, parses header-plus-payload
 * frames on one thread per connection into packets_, shared under mutex_ and condition_.
 * unanswered_listener fills a zero-backlog listener so that further dials stay unanswered, and
 * counts this process's dials waiting on it from /proc.
 */
#include "support/tcp_streams.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "transport/tcp_packet.h"

namespace zav::test {

namespace {

sockaddr_in make_address(const std::string& text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only dotted IPv4 text parses; anything else throws.
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) throw std::invalid_argument("address " + text);
  return address;
}

// Sets port reuse (and address reuse) on a socket before it binds.
void share_port(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

// A socket listening on the address, on a port of the system's choice (returned in `bound`).
int listen_on(const std::string& address, int backlog, bool shared, sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("listen: socket");
  if (shared) share_port(fd);
  const sockaddr_in local = make_address(address, 0);
  socklen_t size = sizeof bound;
  // The socket is closed before the throw, so a failed listen leaves nothing open.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("listen");
  }
  return fd;
}

bool read_exactly(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream or an error, even partway through, is a failure; EINTR is retried.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bytes tcp_packet_bytes(uint16_t sequence, uint8_t flags, const bytes& payload) {
  bytes out(ZAV_tcp::tcp_header_size);
  // The header's length counts the header and the payload together; the third field is written as
  // 0.
  ZAV_tcp::tcp_details::message_header_t{static_cast<uint16_t>(out.size() + payload.size()), sequence, 0, flags}
      .write(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

raw_tcp_peer::raw_tcp_peer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
}

raw_tcp_peer::raw_tcp_peer(const std::string& address, uint16_t port, const std::string& bind_address)
    : raw_tcp_peer() {
  // An empty bind address leaves the choice of local address to the connect.
  if (!bind_address.empty()) bind(bind_address);
  connect(address, port);
}

void raw_tcp_peer::bind(const std::string& address) {
  const sockaddr_in local = make_address(address, 0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
}

void raw_tcp_peer::bind_shared(const std::string& address, uint16_t port) {
  // Reuse must be set before bind for the port to be shared with another socket.
  share_port(fd_);
  const sockaddr_in local = make_address(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
}

void raw_tcp_peer::shrink_receive_buffer() {
  // Set before connect, so the window the socket advertises follows it; the kernel may round the
  // size.
  const int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void raw_tcp_peer::connect(const std::string& address, uint16_t port) {
  const sockaddr_in remote = make_address(address, port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

raw_tcp_peer::~raw_tcp_peer() { ::close(fd_); }

bool raw_tcp_peer::read_acknowledgment() {
  uint8_t header[ZAV_tcp::tcp_header_size];
  if (!read_exactly(fd_, header, sizeof header)) return false;
  // An acknowledgment is exactly the control packet's bytes, as raw_tcp_receiver sends on accept.
  return std::memcmp(header, ZAV_tcp::tcp_control_packet, sizeof header) == 0;
}

bool raw_tcp_peer::answered(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so an interrupted poll still keeps the
    // deadline; end of stream also counts as readable.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

void raw_tcp_peer::write(const bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Throws on zero or on any error other than EINTR, leaving part of the data sent.
    if (n <= 0) throw std::runtime_error("send");
    done += static_cast<size_t>(n);
  }
}

bool raw_tcp_peer::closed_by_peer(std::chrono::milliseconds timeout, size_t* received) {
  if (received) *received = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds{fd_, POLLIN, 0};
    if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t scratch[256];
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    // Bytes that come first are drained and counted; end of stream or a hard error such as a reset
    // counts as closed.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    if (n > 0 && received) *received += static_cast<size_t>(n);
  }
}

// With `read` false, each connection's thread waits until start_reading(), so data piles up in the
// kernel's buffers.
raw_tcp_receiver::raw_tcp_receiver(const std::string& address, bool read) : reading_(read) {
  sockaddr_in bound{};
  listen_fd_ = listen_on(address, 16, false, bound);
  port_ = ntohs(bound.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

raw_tcp_receiver::~raw_tcp_receiver() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Shutting the connections ends any read in progress, and setting reading_ releases threads
    // still waiting to read.
    reading_ = true;
  }
  condition_.notify_all();
  for (auto& thread : threads_) thread.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void raw_tcp_receiver::start_reading() {
  std::lock_guard lock(mutex_);
  reading_ = true;
  condition_.notify_all();
}

void raw_tcp_receiver::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A shut-down listener fails with another error, which ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ::send(fd, ZAV_tcp::tcp_control_packet, ZAV_tcp::tcp_header_size, MSG_NOSIGNAL);
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    // The index is the connection's place in accept order, kept in each packet.
    threads_.emplace_back([this, index = fds_.size() - 1, fd] { read_loop(index, fd); });
  }
}

void raw_tcp_receiver::read_loop(size_t index, int fd) {
  {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return reading_; });
  }
  for (;;) {
    uint8_t header_bytes[ZAV_tcp::tcp_header_size];
    if (!read_exactly(fd, header_bytes, sizeof header_bytes)) return;
    const auto header = ZAV_tcp::tcp_details::message_header_t::read(header_bytes);
    // A length shorter than the header ends this connection's thread.
    if (header.length < ZAV_tcp::tcp_header_size) return;
    packet p{index, header.length, header.sequence, header.flags, bytes(header.length - ZAV_tcp::tcp_header_size)};
    if (!read_exactly(fd, p.payload.data(), p.payload.size())) return;
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(p));
    // Wakes wait_for_packets, which counts packets across all connections.
    condition_.notify_all();
  }
}

bool raw_tcp_receiver::wait_for_packets(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return condition_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
}

std::vector<raw_tcp_receiver::packet> raw_tcp_receiver::packets() {
  std::lock_guard lock(mutex_);
  return packets_;
}

size_t raw_tcp_receiver::connections() {
  std::lock_guard lock(mutex_);
  return fds_.size();
}

unanswered_listener::unanswered_listener(const std::string& address) : address_(address) {
  // A backlog of 0 holds one connection: the kernel drops every further dial's first segment.
  sockaddr_in bound{};
  // Shared, so that other listeners may bind the same address and port.
  listen_fd_ = listen_on(address, 0, true, bound);
  port_ = ntohs(bound.sin_port);
  queued_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connection takes the single slot and is never accepted, so later dials get no answer.
  if (queued_fd_ < 0 || ::connect(queued_fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
    throw std::runtime_error("unanswered listener: fill");
}

unanswered_listener::~unanswered_listener() { close(); }

void unanswered_listener::close() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (queued_fd_ >= 0) ::close(queued_fd_);
  // Resetting to -1 makes a second close(), such as the destructor's, do nothing.
  listen_fd_ = queued_fd_ = -1;
}

size_t unanswered_listener::dials_waiting() const { return dials_waiting({this}); }

size_t unanswered_listener::dials_waiting(const std::vector<const unanswered_listener*>& listeners) {
  // The kernel writes each address as the hexadecimal of its 32 bits in memory, and the port
  // in host order.
  std::set<std::string> remotes;
  for (const unanswered_listener* listener : listeners) {
    char remote[16];
    std::snprintf(remote, sizeof remote, "%08X:%04X",
                  make_address(listener->address_, 0).sin_addr.s_addr,
                  static_cast<unsigned>(listener->port_));
    remotes.insert(remote);
  }
  // This process's own sockets only: test programs running side by side may dial listeners that
  // share the address and port (port reuse lets them bind the same one).
  std::set<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Links read "socket:[12345]"; the substring keeps just the inode, "12345".
    if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  // Only the IPv4 table is read, matching the IPv4-only addresses above.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::set<std::string> waiting;  // by inode
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Gathered by inode in a set, so a socket is counted once even if it shows on several lines.
    if (state == "02" && remotes.count(peer) && own.count(inode)) waiting.insert(inode);  // 02: SYN_SENT
  }
  return waiting.size();
}

}  // namespace zav::test
