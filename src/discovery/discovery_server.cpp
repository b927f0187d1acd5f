#include "discovery/discovery_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>

#include "core/config_store.h"
#include "core/network_adapters.h"
#include "core/thread_attributes.h"
#include "discovery/discovery_document.h"
#include "transport/accept_retry.h"
#include "transport/tcp_instance.h"

namespace zav::reference::mdns {

namespace {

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
  // A client that stops reading or writing holds a thread for at most a second per call.
  const timeval second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
}

}  // namespace

// One accepted client: a send thread writes the queued documents, a receive thread reads and
// discards. The thread that ends last closes the socket, takes the connection off the server's
// list and destroys it.
class discovery_server::connection {
 public:
  connection(discovery_server& server, int socket) : server_(server), socket_(socket) {}

  // Starts both threads; false when none could start (the caller then destroys the connection
  // and closes nothing: the socket is still the caller's). Once one runs, the connection ends
  // itself.
  bool start() {
    // The threads end by touching their own std::thread objects: they must exist by then.
    std::lock_guard lock(state_mutex_);
    try {
      send_thread_ = run("disc:send", &connection::send_loop);
    } catch (const std::system_error&) {
      return false;
    }
    try {
      receive_thread_ = run("disc:recv", &connection::receive_loop);
    } catch (const std::system_error&) {
      // Without a reader the connection ends at once: the send thread takes it down.
      --running_;
      queue(nullptr);
    }
    return true;
  }

  // A null document is the stop marker. Documents are dropped once the send thread has ended.
  void queue(std::shared_ptr<const std::string> document) {
    {
      std::lock_guard lock(queue_mutex_);
      if (send_ended_) return;
      queue_.push_back(std::move(document));
    }
    queue_cv_.notify_one();
  }

  // Wakes both threads; the last of them closes the socket.
  void shutdown_socket() {
    std::lock_guard lock(state_mutex_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  std::thread run(const char* name, void (connection::*loop)()) {
    return std::thread([this, name, loop] {
      Utilities::Thread::set_thread_name(name);
      (this->*loop)();
      thread_ended();
    });
  }

  void send_loop() {
    for (;;) {
      std::shared_ptr<const std::string> document;
      {
        std::unique_lock lock(queue_mutex_);
        queue_cv_.wait(lock, [this] { return !queue_.empty(); });
        document = std::move(queue_.front());
        queue_.pop_front();
      }
      // The text and its NUL terminator.
      if (!document || !write_all(document->c_str(), document->size() + 1)) break;
    }
    {
      std::lock_guard lock(queue_mutex_);
      send_ended_ = true;
      queue_.clear();
    }
    // A client that cannot take documents would keep a stale list for as long as it stays
    // connected: end the connection, so that it reconnects and reads the current one.
    shutdown_socket();
  }

  bool write_all(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::send(socket_, data, size, MSG_NOSIGNAL);
      if (written > 0) {
        data += written;
        size -= static_cast<size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        return false;  // an error, the 1-second time-out or a closed socket
      }
    }
    return true;
  }

  void receive_loop() {
    char discard[8192];
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      const ssize_t got = ::recv(socket_, discard, sizeof discard, 0);
      if (got > 0) continue;
      if (got == 0) break;
      if (errno == EINTR) continue;
      // The receive time-out: the client is merely quiet. A read that fails at once is an error.
      const bool timed_out = (errno == EAGAIN || errno == EWOULDBLOCK) &&
                             std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1);
      if (!timed_out) break;
    }
    queue(nullptr);
  }

  void thread_ended() {
    std::unique_lock lock(state_mutex_);
    if (--running_ > 0) return;
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
    if (send_thread_.joinable()) send_thread_.detach();
    if (receive_thread_.joinable()) receive_thread_.detach();
    lock.unlock();
    // The last statement: it destroys this connection.
    server_.remove_connection(this).reset();
  }

  discovery_server& server_;
  std::mutex state_mutex_;  // guards socket_ (its closing) and running_
  int socket_;
  int running_ = 2;
  std::thread send_thread_, receive_thread_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool send_ended_ = false;
};

std::shared_ptr<discovery_server> discovery_server::get_instance() {
  static std::mutex instance_mutex;
  static std::weak_ptr<discovery_server> instance;
  std::lock_guard lock(instance_mutex);
  std::shared_ptr<discovery_server> server = instance.lock();
  if (!server) {
    server = std::make_shared<discovery_server>(asio::ip::address_v4::any(), default_port);
    instance = server;
  }
  return server;
}

discovery_server::discovery_server(const asio::ip::address_v4& address, uint16_t port)
    : port_(port) {
  listen_socket_ = Processing::ZAV::Plugins::Lib::network::open_socket(AF_INET, SOCK_STREAM, 0);
  if (listen_socket_ < 0) return;
  ZAV_tcp::tcp_details::set_int_option(listen_socket_, SOL_SOCKET, SO_REUSEADDR, 1);
  ZAV_tcp::tcp_details::set_int_option(listen_socket_, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address.to_uint());
  socklen_t length = sizeof local;
  if (::bind(listen_socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listen_socket_, 128) != 0 ||
      ::getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close_listener();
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
  accept_thread_ = std::thread([this] { accept_loop(); });
  find_thread_ = std::thread([this] { find_loop(); });
}

discovery_server::~discovery_server() {
  stopping_.store(true);
  {
    // Shut down only: the accept thread may be inside accept() on this descriptor, so it is
    // closed once that thread has ended.
    std::lock_guard lock(socket_mutex_);
    if (listen_socket_ >= 0) ::shutdown(listen_socket_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  close_listener();
  {
    std::unique_lock lock(connections_mutex_);
    for (const auto& c : connections_) {
      c->queue(nullptr);
      c->shutdown_socket();
    }
    connections_empty_.wait(lock, [this] { return connections_.empty(); });
  }
  if (finder_) {
    finder_->on_sources_changed();
    if (find_thread_.joinable()) find_thread_.join();
    finder_.reset();
  }
}

void discovery_server::close_listener() {
  std::lock_guard lock(socket_mutex_);
  if (listen_socket_ < 0) return;
  ::shutdown(listen_socket_, SHUT_RDWR);
  ::close(listen_socket_);
  listen_socket_ = -1;
}

void discovery_server::accept_loop() {
  Utilities::Thread::set_thread_name("disc:accept");
  const int listener = listen_socket_;
  while (!stopping_.load()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors or memory passes: wait a moment rather than stop serving for good.
      if (ZAV_tcp::is_passing_accept_error(asio::error_code(error, asio::system_category())) &&
          !stopping_.load()) {
        std::this_thread::sleep_for(ZAV_tcp::accept_retry::pause);
        continue;
      }
      break;
    }
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    set_client_options(fd);
    std::scoped_lock lock(document_mutex_, connections_mutex_);
    connections_.push_back(std::make_unique<connection>(*this, fd));
    if (!connections_.back()->start()) {
      connections_.pop_back();
      ::close(fd);
      continue;
    }
    if (document_) connections_.back()->queue(document_);
  }
  if (!stopping_.load()) close_listener();
}

void discovery_server::find_loop() {
  Utilities::Thread::set_thread_name("disc:find");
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
    std::scoped_lock lock(document_mutex_, connections_mutex_);
    document_ = document;
    for (const auto& c : connections_) c->queue(document);
  }
}

std::unique_ptr<discovery_server::connection> discovery_server::remove_connection(connection* c) {
  std::unique_ptr<connection> removed;
  std::lock_guard lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == c) {
      removed = std::move(*it);
      connections_.erase(it);
      break;
    }
  }
  if (connections_.empty()) connections_empty_.notify_all();
  return removed;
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
