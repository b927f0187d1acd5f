#include "discovery/discovery_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "core/config_store.h"
#include "core/network_adapters.h"
#include "core/thread_attributes.h"
#include "discovery/discovery_document.h"
#include "transport/accept_retry.h"
#include "transport/tcp_instance.h"

namespace zav::reference::mdns {

namespace {

using Processing::ZAV::Config::log_level;
using clock_type = std::chrono::steady_clock;

void set_client_options(int fd) {
  struct int_option {
    int level, name, value;
  };
  static constexpr int_option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},      {IPPROTO_TCP, TCP_NODELAY, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60},    {IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 10000},
  };
  for (const auto& o : options) ZAV_tcp::tcp_details::set_int_option(fd, o.level, o.name, o.value);
}

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// How many clients one round of the loop may accept, so that a flood of connections cannot keep
// the served clients waiting.
constexpr int accepts_per_round = 16;
// What one round reads of a client, at most.
constexpr size_t read_block = 8192;

}  // namespace

// One accepted client, owned by "disc:accept".
struct discovery_server::client {
  int fd = -1;
  uint32_t address = 0;  // IPv4, host order
  std::shared_ptr<const std::string> writing;  // the document being written, or none
  size_t written = 0;                          // of writing's text and its NUL
  std::shared_ptr<const std::string> next;     // the newest document after it
  const std::string* given = nullptr;          // the last document offered
  clock_type::time_point progress;             // when writing last moved
  clock_type::time_point active;               // accepted, or last written to or read from
  bool closed = false;

  // Queues the newest document: it follows the one being written, or starts at once.
  void offer(const std::shared_ptr<const std::string>& document, clock_type::time_point now) {
    if (document.get() == given) return;
    given = document.get();
    if (writing) {
      next = document;
      return;
    }
    writing = document;
    written = 0;
    progress = now;
  }

  // Writes what the socket takes; false when the client is gone.
  bool write(clock_type::time_point now) {
    while (writing) {
      const size_t size = writing->size() + 1;  // the text and its NUL terminator
      const ssize_t sent = ::send(fd, writing->c_str() + written, size - written,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (sent == 0) return false;
      written += static_cast<size_t>(sent);
      progress = now;
      active = now;
      if (written == size) {
        writing = std::move(next);
        written = 0;
      }
    }
    return true;
  }

  // Reads and discards one block; false when the client closed or the read failed.
  bool discard(clock_type::time_point now) {
    char block[read_block];
    for (;;) {
      const ssize_t got = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
      if (got > 0) {
        active = now;
        return true;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
};

std::thread discovery_server::start_thread(const char* name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    Utilities::Thread::set_thread_name(name);
    body();
  });
}

std::shared_ptr<discovery_server> discovery_server::get_instance() {
  static std::mutex instance_mutex;
  static std::weak_ptr<discovery_server> instance;
  std::lock_guard lock(instance_mutex);
  std::shared_ptr<discovery_server> server = instance.lock();
  if (!server) {
    try {
      server = std::make_shared<discovery_server>(asio::ip::address_v4::any(), default_port);
    } catch (const std::exception& e) {
      Processing::ZAV::Config::get_logger("disc")->log(
          log_level::error, "The peer discovery server cannot start: %s", e.what());
      return nullptr;
    }
    instance = server;
  }
  return server;
}

discovery_server::discovery_server(const asio::ip::address_v4& address, uint16_t port,
                                   const thread_starter& starter)
    : port_(port), logger_(Processing::ZAV::Config::get_logger("disc")) {
  listen_socket_ = Processing::ZAV::Plugins::Lib::network::open_socket(AF_INET, SOCK_STREAM, 0);
  if (listen_socket_ < 0) return;
  ZAV_tcp::tcp_details::set_int_option(listen_socket_, SOL_SOCKET, SO_REUSEADDR, 1);
  ZAV_tcp::tcp_details::set_int_option(listen_socket_, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address.to_uint());
  socklen_t length = sizeof local;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0 ||
      ::bind(listen_socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_socket_, 128) != 0 ||
      ::getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ::fcntl(listen_socket_, F_SETFL, ::fcntl(listen_socket_, F_GETFL) | O_NONBLOCK) != 0) {
    close_descriptors();
    return;
  }
  port_ = ntohs(local.sin_port);

  // This machine's own sources only.
  const finder_settings local_only{.group_filter = false,
                                   .use_peer_discovery = false,
                                   .show_local = true,
                                   .show_remote = false,
                                   .use_plugins = false,
                                   .use_applications = false};
  finder_ = std::make_unique<finder>(&Processing::ZAV::Config::config_store::global(), local_only);
  try {
    poll_thread_ = starter("disc:accept", [this] { poll_loop(); });
    find_thread_ = starter("disc:find", [this] { find_loop(); });
  } catch (...) {
    // The destructor does not run for an object whose constructor throws: nothing may be left
    // running or open.
    stop_threads();
    close_descriptors();
    finder_.reset();
    throw;
  }
}

discovery_server::~discovery_server() {
  stop_threads();
  close_descriptors();
  finder_.reset();
}

void discovery_server::stop_threads() {
  stopping_.store(true);
  wake();
  if (poll_thread_.joinable()) poll_thread_.join();
  if (finder_) finder_->on_sources_changed();
  if (find_thread_.joinable()) find_thread_.join();
}

void discovery_server::close_descriptors() {
  if (listen_socket_ >= 0) close_socket(listen_socket_);
  listen_socket_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void discovery_server::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
}

// When the newcomer's address is full, the longest-idle client of that address; when the server
// is full, the longest-idle client of the addresses that hold the most.
discovery_server::client* discovery_server::client_to_let_go(std::vector<client>& clients,
                                                             uint32_t address) {
  std::unordered_map<uint32_t, size_t> held;
  size_t open = 0;
  for (const auto& c : clients) {
    if (c.closed) continue;
    ++held[c.address];
    ++open;
  }
  const bool address_full = held[address] >= max_clients_per_address;
  if (!address_full && open < max_clients) return nullptr;
  size_t most = 0;
  if (!address_full)
    for (const auto& [a, n] : held) most = std::max(most, n);
  client* chosen = nullptr;
  for (auto& c : clients) {
    if (c.closed) continue;
    const bool candidate = address_full ? c.address == address : held[c.address] == most;
    if (candidate && (chosen == nullptr || c.active < chosen->active)) chosen = &c;
  }
  return chosen;
}

void discovery_server::note_let_go(uint32_t address) {
  const size_t let_go = let_go_note_.add(1, clock_type::now());
  if (let_go == 0) return;
  const in_addr peer{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer, text, sizeof text);
  logger_->log(log_level::warning,
               "Peer discovery: let the longest-idle client from %s go to serve a newcomer; %zu "
               "let go since the last note",
               text, let_go);
}

void discovery_server::accept_clients(std::vector<client>& clients, clock_type::time_point now,
                                      clock_type::time_point& accept_paused_until) {
  for (int i = 0; i < accepts_per_round; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors or memory passes: wait a moment rather than stop serving for good.
      if (ZAV_tcp::is_passing_accept_error(asio::error_code(error, asio::system_category()))) {
        accept_paused_until = now + ZAV_tcp::accept_retry::pause;
        return;
      }
      // The listening socket failed: the clients already served are served on.
      close_socket(listen_socket_);
      listen_socket_ = -1;
      return;
    }
    const uint32_t address = length >= sizeof peer ? ntohl(peer.sin_addr.s_addr) : 0;
    // A full server still serves a newcomer: idle clients would otherwise keep everyone else
    // out for as long as they stay connected. Closed here, dropped with the other closed ones.
    if (client* idle = client_to_let_go(clients, address)) {
      idle->closed = true;
      note_let_go(idle->address);
    }
    set_client_options(fd);
    client& added = clients.emplace_back();
    added.fd = fd;
    added.address = address;
    added.active = now;
    std::lock_guard lock(document_mutex_);
    if (document_) added.offer(document_, now);
  }
}

void discovery_server::poll_loop() {
  std::vector<client> clients;
  std::vector<pollfd> fds;
  std::shared_ptr<const std::string> offered;  // the newest document every client has been given
  clock_type::time_point accept_paused_until{};
  clients.reserve(max_clients);

  while (!stopping_.load()) {
    auto now = clock_type::now();
    // The wake descriptor, the listener (unless paused or gone), then one entry per client.
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool accepting = listen_socket_ >= 0 && now >= accept_paused_until;
    fds.push_back({accepting ? listen_socket_ : -1, POLLIN, 0});
    auto deadline = clock_type::time_point::max();
    if (listen_socket_ >= 0 && !accepting) deadline = accept_paused_until;
    for (const client& c : clients) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.writing ? POLLOUT : 0)), 0});
      if (c.writing) deadline = std::min(deadline, c.progress + write_timeout);
    }
    int timeout = -1;
    if (deadline != clock_type::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stopping_.load()) break;
    now = clock_type::now();

    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      std::shared_ptr<const std::string> newest;
      {
        std::lock_guard lock(document_mutex_);
        newest = document_;
      }
      if (newest && newest != offered) {
        for (client& c : clients) c.offer(newest, now);
        offered = newest;
      }
    }
    const size_t served = clients.size();
    for (size_t i = 0; i < served; ++i) {
      client& c = clients[i];
      const short events = fds[i + 2].revents;
      if (events & (POLLERR | POLLNVAL)) c.closed = true;
      if (!c.closed && (events & (POLLIN | POLLHUP))) c.closed = !c.discard(now);
      // Documents offered just now are tried at once; the others when the socket has room.
      if (!c.closed && c.writing) c.closed = !c.write(now);
      // A client that takes nothing for the write time-out would keep a stale list for as long
      // as it stays connected: let it go, so that it reconnects and reads the current one.
      if (!c.closed && c.writing && now - c.progress >= write_timeout) c.closed = true;
    }
    std::erase_if(clients, [](const client& c) {
      if (c.closed) close_socket(c.fd);
      return c.closed;
    });
    if (accepting && (fds[1].revents & (POLLIN | POLLERR))) {
      accept_clients(clients, now, accept_paused_until);
      for (size_t i = served; i < clients.size(); ++i) {
        if (!clients[i].write(now)) clients[i].closed = true;
      }
      std::erase_if(clients, [](const client& c) {
        if (c.closed) close_socket(c.fd);
        return c.closed;
      });
    }
  }
  for (const client& c : clients) close_socket(c.fd);
  // Clients let go since the last line would go unreported otherwise.
  if (const size_t let_go = let_go_note_.take())
    logger_->log(log_level::warning,
                 "Peer discovery: let longest-idle clients go to serve newcomers; %zu let go since "
                 "the last note",
                 let_go);
}

void discovery_server::find_loop() {
  for (;;) {
    finder_->wait_for_change(std::numeric_limits<int64_t>::max());
    if (stopping_.load()) break;
    std::vector<service_record> registered;
    {
      std::lock_guard lock(registration_mutex_);
      for (const auto& [number, record] : registrations_) registered.push_back(record);
    }
    auto document = std::make_shared<const std::string>(
        build_service_document(registered, finder_->get_sources()));
    {
      std::lock_guard lock(document_mutex_);
      document_ = std::move(document);
    }
    wake();
  }
}

int32_t discovery_server::register_service(const std::string& name, uint16_t port,
                                           const std::vector<std::string>& groups, bool routing,
                                           bool routing_server) {
  int32_t number;
  {
    std::lock_guard lock(registration_mutex_);
    number = next_number_++;
    service_record& record = registrations_[number];
    record.name = name;
    record.port = port;
    record.groups = groups;
    record.routing = routing;
    record.routing_server = routing_server;
  }
  if (finder_) finder_->on_sources_changed();
  return number;
}

void discovery_server::unregister_service(int32_t number) {
  {
    std::lock_guard lock(registration_mutex_);
    if (registrations_.erase(number) == 0) return;
  }
  if (finder_) finder_->on_sources_changed();
}

}  // namespace zav::reference::mdns
