// A plain TCP client of a peer discovery server for tests: it reads the NUL-terminated service
// documents the server sends, and can write bytes the server should ignore.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zav::test {

class document_reader {
 public:
  // Connects to address:port, from `source` (any address of this machine) when it is given.
  explicit document_reader(uint16_t port, const std::string& source = "",
                           const std::string& address = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind " + source);
      }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~document_reader() { ::close(fd_); }
  document_reader(const document_reader&) = delete;
  document_reader& operator=(const document_reader&) = delete;

  // The next document, or nothing when none ends within the time or the server closes.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        std::string document = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return document;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Reads documents until one holds every text of `wanted` and none of `unwanted`; false when
  // none does in time.
  bool next_listing(std::initializer_list<std::string> wanted,
                    std::initializer_list<std::string> unwanted = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto document = next(left);
      if (!document) return false;
      bool match = true;
      for (const auto& w : wanted) match = match && document->find(w) != std::string::npos;
      for (const auto& u : unwanted) match = match && document->find(u) == std::string::npos;
      if (match) return true;
    }
  }

  // True when the server closes the connection within the time (documents before it are read).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds{fd_, POLLIN, 0};
      if (::poll(&fds, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return true;
      pending_.append(chunk, static_cast<size_t>(got));
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

 private:
  const int fd_;
  std::string pending_;
};

}  // namespace zav::test
