// A receiver written for the tests: a plain TCP client of a sender's server that reads the
// sender's messages and writes control elements, byte for byte as the wire carries them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/type_headers.h"

namespace zav::test {

struct peer_message {
  uint16_t version = 0;
  uint16_t type = 0;
  std::vector<uint8_t> type_header;
  std::vector<uint8_t> payload;
  // The payload as text, up to its NUL.
  std::string text() const {
    std::string t(payload.begin(), payload.end());
    t.resize(std::strlen(t.c_str()));
    return t;
  }
  // The video type header as a receiver reads it; all defaults when it is too short.
  zav::reference::video_type_header video_header() const {
    zav::reference::video_type_header h;
    zav::reference::read_video_type_header(uint16_t(version & 0x7fff), type_header.data(),
                                           type_header.size(), h);
    return h;
  }
};

class receiver_peer {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that a peer that reads slowly
  // holds the sender back soon.
  explicit receiver_peer(uint16_t port, const char* address = "127.0.0.1", int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~receiver_peer() { close(); }
  receiver_peer(const receiver_peer&) = delete;
  receiver_peer& operator=(const receiver_peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t done = send(fd_, p, n, MSG_NOSIGNAL);
      if (done <= 0) return false;
      p += done;
      n -= static_cast<size_t>(done);
    }
    return true;
  }

  // One metadata message: header version 3, 8-byte timecode, the text and (unless told not to)
  // its NUL.
  bool send_metadata(const std::string& text, int64_t timecode = 0, bool with_nul = true) {
    std::vector<uint8_t> bytes(12 + 8);
    const uint16_t version = 3, type = 2;
    const uint32_t type_header = 8;
    const uint32_t payload = static_cast<uint32_t>(text.size() + (with_nul ? 1 : 0));
    std::memcpy(&bytes[0], &version, 2);
    std::memcpy(&bytes[2], &type, 2);
    std::memcpy(&bytes[4], &type_header, 4);
    std::memcpy(&bytes[8], &payload, 4);
    std::memcpy(&bytes[12], &timecode, 8);
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (with_nul) bytes.push_back(0);
    return write_bytes(bytes.data(), bytes.size());
  }

  // The next message, or nothing when the connection ended or nothing came in time.
  std::optional<peer_message> read(int timeout_ms = 5000) { return read_message(timeout_ms, nullptr); }
  // The same, taken 64 KB at a time with a pause of 100 ms after each while `slowly` holds, then
  // as it comes: a receiver whose send moves all along (a loopback window opens a segment of
  // 64 KB at a time), however long it is kept slow.
  std::optional<peer_message> read_slowly(const std::atomic<bool>& slowly, int timeout_ms = 5000) {
    return read_message(timeout_ms, &slowly);
  }

  // The text of the next metadata message whose text starts with `prefix`; skips others.
  std::optional<std::string> read_until(const std::string& prefix, int timeout_ms = 5000) {
    for (;;) {
      std::optional<peer_message> m = read(timeout_ms);
      if (!m) return std::nullopt;
      if (m->type == 2 && m->text().starts_with(prefix)) return m->text();
    }
  }

  // True once the sender closed the connection (reads up to the end).
  bool closed_by_sender(int timeout_ms = 5000) {
    uint8_t buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }

 private:
  std::optional<peer_message> read_message(int timeout_ms, const std::atomic<bool>* slowly) {
    uint8_t header[12];
    if (!read_exact(header, 12, timeout_ms, slowly)) return std::nullopt;
    peer_message m;
    uint32_t type_header = 0, payload = 0;
    std::memcpy(&m.version, &header[0], 2);
    std::memcpy(&m.type, &header[2], 2);
    std::memcpy(&type_header, &header[4], 4);
    std::memcpy(&payload, &header[8], 4);
    m.type_header.resize(type_header);
    m.payload.resize(payload);
    if (!read_exact(m.type_header.data(), type_header, timeout_ms, slowly)) return std::nullopt;
    if (!read_exact(m.payload.data(), payload, timeout_ms, slowly)) return std::nullopt;
    return m;
  }

  bool read_exact(uint8_t* dst, size_t n, int timeout_ms, const std::atomic<bool>* slowly = nullptr) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      const bool slow = slowly && *slowly;
      const ssize_t got = recv(fd_, dst, slow ? std::min<size_t>(n, 64 << 10) : n, 0);
      if (got <= 0) return false;
      dst += got;
      n -= static_cast<size_t>(got);
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// The width of the next video message a peer reads, skipping other messages; -1 when none comes
// within `timeout_ms` of the last message.
inline int next_video_width(receiver_peer& peer, int timeout_ms) {
  for (;;) {
    auto m = peer.read(timeout_ms);
    if (!m) return -1;
    if (m->type == 0) return m->video_header().width;
  }
}

}  // namespace zav::test
