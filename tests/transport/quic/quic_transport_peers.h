// Peers for the QUIC transport's tests: a destination that records what a receive transport
// delivers, and the wire form of messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic_peers.h"
#include "transport/quic/receive.h"
#include "transport/quic/send.h"

namespace zav::test::quic {

// Records begin, write and end calls; `refuse` makes begin refuse messages of that size,
// `take_at_most` limits what one write takes, and a gate can hold the receiving QUIC worker inside
// write (set before the receiver is made, which orders it before the worker's reads).
class recording_destination : public ZAV_quic::receive_type::buffer_destination_type {
 public:
  struct message {
    uint32_t announced = 0;
    std::string bytes;
    int writes = 0;
    int ended = 0;  // end calls
    bool complete = false;
  };

  bool begin(uint32_t total) override {
    std::lock_guard lock(mutex);
    ++begins;
    if (refuse_size && *refuse_size == total) return false;
    messages.push_back({total, {}, 0, 0, false});
    messages.back().bytes.reserve(total);
    return true;
  }
  uint32_t write(const uint8_t* bytes, uint32_t length) override {
    if (hold.valid()) hold.wait();
    std::lock_guard lock(mutex);
    if (take_nothing) return 0;
    const uint32_t taken = std::min(length, take_at_most);
    messages.back().bytes.append(reinterpret_cast<const char*>(bytes), taken);
    ++messages.back().writes;
    return taken;
  }
  void end(bool complete) override {
    std::lock_guard lock(mutex);
    ++messages.back().ended;
    messages.back().complete = complete;
    ++ends;
    changed.notify_all();
  }

  bool wait_ends(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return ends >= n; });
  }
  std::vector<message> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<message> messages;
  size_t begins = 0;
  size_t ends = 0;
  std::optional<uint32_t> refuse_size;
  uint32_t take_at_most = UINT32_MAX;
  bool take_nothing = false;
  // Shares the gate's state: a worker still inside write when the test's own future is gone
  // keeps it.
  std::shared_future<void> hold;
};

// The wire form of one message: its length, little-endian, then its bytes.
inline std::string framed(const std::string& payload) {
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + payload;
}

// A distinct payload of n bytes for message `index` of stream `stream`.
inline std::string payload(size_t n, int stream, int index) {
  std::string out(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(stream * 1000 + index + 1);
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace zav::test::quic
