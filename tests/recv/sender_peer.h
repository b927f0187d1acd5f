// A sender's end of the sender-receiver connection for the receiver's tests: listens on a
// loopback port, accepts one receiver at a time, records the texts the receiver sends and sends
// it whatever messages a test builds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/message_framing.h"
#include "wire/wire_message.h"

namespace zav::test {

class sender_peer {
 public:
  struct received {
    std::string text;
    uint16_t version;
  };

  // Listens on the given loopback port, or on one the system picks.
  explicit sender_peer(uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~sender_peer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    drop_receiver();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until `count` texts have arrived in total (false after 30 s: a receiver that connects
  // sends them at once, and only a busy machine takes seconds over it).
  bool wait_for_texts(size_t count) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return texts_.size() >= count; });
  }
  std::vector<received> texts() {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  void clear_texts() {
    std::lock_guard guard(mutex_);
    texts_.clear();
  }
  int accepted() const { return accepted_.load(); }
  // The receiver's port as this end sees it.
  uint16_t remote_port() const { return remote_port_.load(); }

  bool send(const zav::reference::wire_message& message) {
    std::lock_guard guard(send_mutex_);
    zav::reference::scatter_list pieces;
    return client_ >= 0 && zav::reference::gather_message(message, {}, pieces) &&
           zav::reference::write_pieces(client_, pieces);
  }

  // Raw bytes to the current receiver, for messages no builder would make.
  bool send_bytes(const void* data, size_t n) {
    std::lock_guard guard(send_mutex_);
    const auto* p = static_cast<const uint8_t*>(data);
    while (client_ >= 0 && n > 0) {
      const ssize_t done = ::send(client_, p, n, MSG_NOSIGNAL);
      if (done <= 0) return false;
      p += done;
      n -= size_t(done);
    }
    return n == 0;
  }

  // Closes the current receiver's connection, as a sender that goes away does.
  void drop_receiver() {
    std::lock_guard drop(drop_mutex_);
    int fd;
    {
      std::lock_guard guard(send_mutex_);
      fd = client_;
      client_ = -1;
    }
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &n, SOCK_CLOEXEC);
      if (fd < 0) return;
      drop_receiver();
      std::lock_guard drop(drop_mutex_);
      remote_port_ = ntohs(from.sin_port);
      {
        std::lock_guard guard(send_mutex_);
        client_ = fd;
      }
      ++accepted_;
      reader_ = std::thread([this, fd] { read_loop(fd); });
    }
  }

  void read_loop(int fd) {
    zav::reference::socket_source source(fd);
    for (;;) {
      const auto out =
          zav::reference::read_message(source, zav::reference::read_role::from_receiver);
      if (out.status != zav::reference::read_status::message) return;
      auto m = zav::reference::wire_message_ref::adopt(out.message);
      std::string text(reinterpret_cast<const char*>(m->part_data(0)), m->part_size(0));
      text = text.c_str();  // up to the NUL
      {
        std::lock_guard guard(mutex_);
        texts_.push_back({text, uint16_t(m->header()->version)});
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<uint16_t> remote_port_{0};
  std::thread acceptor_;
  std::thread reader_;
  std::mutex drop_mutex_;
  std::mutex send_mutex_;
  int client_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<received> texts_;
};

}  // namespace zav::test
