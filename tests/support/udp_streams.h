// Helpers for the UDP transport's tests: datagrams of messages as the sender lays them out, and a
// destination that records what the receiving side delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "transport/buffer_destination.h"
#include "transport/udp_datagram.h"

namespace zav::test {

using bytes = std::vector<uint8_t>;

// The datagrams of one message (a single part), numbered from `counter`, with or without parity.
std::vector<bytes> udp_datagrams_of(const bytes& message, uint16_t& counter, uint32_t stream_id,
                                    bool parity);

// A pooled datagram buffer holding `data` (which must be 7 to 1458 bytes long).
ZAV_multicast::udp_datagram* make_udp_datagram(const bytes& data);

// Records every message delivered to it. `take_at_most` limits what one write() takes, to exercise
// the window's repeated writes; `refuse` makes begin() refuse.
class recording_destination : public ZAV_multicast::buffer_destination_t {
 public:
  bool begin(size_t total) override;
  size_t write(const uint8_t* data, size_t length) override;
  void end() override;

  std::vector<bytes> messages;
  size_t begun = 0;
  size_t announced = 0;
  bool refuse = false;
  size_t take_at_most = SIZE_MAX;

 private:
  bytes current_;
};

// A destination for a receiver running on its own threads: records complete messages, lets the
// test wait for them, and can hold the decoding thread inside begin() until released.
class waiting_destination : public ZAV_multicast::buffer_destination_t {
 public:
  bool begin(size_t total) override;
  size_t write(const uint8_t* data, size_t length) override;
  void end() override;

  // True when at least `count` messages arrived within the time-out.
  bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<bytes> messages();
  // While held, begin() blocks; `held()` tells whether the decoding thread is blocked there.
  void hold();
  void release();
  bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bytes> messages_;
  bytes current_;
  bool hold_ = false;
  bool blocked_ = false;
};

// Records when each message came, by the number it carries: in its first four bytes, or where
// `number_at` finds it (0 when the message is too short).
class timed_destination : public ZAV_multicast::buffer_destination_t {
 public:
  using clock = std::chrono::steady_clock;
  using number_reader = uint32_t (*)(const bytes& message);
  static uint32_t first_four(const bytes& message) {
    uint32_t number = 0;
    if (message.size() >= 4) std::memcpy(&number, message.data(), 4);
    return number;
  }
  explicit timed_destination(number_reader number_at = first_four) : number_at_(number_at) {}
  bool begin(size_t total) override {
    current_.clear();
    current_.reserve(total);
    return true;
  }
  size_t write(const uint8_t* data, size_t length) override {
    current_.insert(current_.end(), data, data + length);
    return length;
  }
  void end() override {
    const uint32_t number = number_at_(current_);
    std::lock_guard lock(mutex_);
    arrivals_.push_back({number, clock::now()});
  }
  std::vector<std::pair<uint32_t, clock::time_point>> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  number_reader number_at_;
  bytes current_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, clock::time_point>> arrivals_;
};

// Queues a message on a sender and waits until the sender has let go of it (its completion ran:
// every send call completes, refused or not), so that the test may free the message's bytes.
template <typename Sender, typename Message>
bool send_and_wait(Sender& sender, Message&& message, std::pair<int, int> frame_duration = {1, 25}) {
  std::promise<bool> done;
  auto sent = done.get_future();
  sender(std::forward<Message>(message), frame_duration, [&done](bool ok) { done.set_value(ok); });
  return sent.get();
}

// A plain UDP socket that plays the other side in socket tests. It belongs to the network
// namespace of the thread that makes it.
class plain_udp_socket {
 public:
  explicit plain_udp_socket(const std::string& address = "0.0.0.0", uint16_t port = 0);
  ~plain_udp_socket();
  plain_udp_socket(const plain_udp_socket&) = delete;
  plain_udp_socket& operator=(const plain_udp_socket&) = delete;

  uint16_t port() const;
  void send_to(const bytes& data, const std::string& address, uint16_t port) const;
  // data as datagrams of `segment` bytes (the last shorter) in one segmented send, which a
  // receiver on loopback that accepts coalesced datagrams gets as one buffer. False where the
  // kernel refuses segmentation.
  bool send_segmented(const bytes& data, uint16_t segment, const std::string& address,
                      uint16_t port) const;

  struct datagram {
    bytes data;
    std::string address;
    uint16_t port;
  };
  // The next datagram, or nothing when none comes within the time-out.
  std::optional<datagram> receive(int timeout_ms = 2000) const;

 private:
  int fd_;
};

}  // namespace zav::test
