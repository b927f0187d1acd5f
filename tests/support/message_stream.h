// Numbered messages streamed through a multi-TCP sender at a steady rate, from a thread of its own,
// for the tests and measurements of what faults on the path cost: each message's first four bytes
// hold its number (timed_destination reads it back), and its bytes live until its completion has
// run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/tcp_send.h"

namespace zav::test {

// A multi-TCP sender to a receiver at `address` and `port`, made within `where` (a network
// namespace: its sockets belong to that network), waiting up to `wait_us` for a first connection.
template <typename Namespace>
std::unique_ptr<ZAV_tcp::send> sender_within(const Namespace& where, const std::string& address, uint16_t port,
                                             uint32_t wait_us) {
  return where.within([&] {
    ZAV_tcp::send::config_type config;
    config.address = asio::ip::make_address(address);
    config.port = port;
    config.wait = wait_us;
    return std::make_unique<ZAV_tcp::send>(config);
  });
}

class message_stream {
 public:
  using clock = std::chrono::steady_clock;

  // `phase`, when given, is asked before each message; first_in() tells where each phase began.
  message_stream(ZAV_tcp::send& sender, size_t size, ZAV_tcp::send::frame_duration_t duration,
                 std::function<uint64_t()> phase = {})
      : sender_(sender), packetizer_(&sender), size_(size), duration_(duration), phase_(std::move(phase)) {
    thread_ = std::thread([this] { run(); });
  }
  ~message_stream() { stop(); }
  message_stream(const message_stream&) = delete;
  message_stream& operator=(const message_stream&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Sends nothing for a while.
  void pause(clock::duration length) { paused_until_ = (clock::now() + length).time_since_epoch().count(); }

  uint32_t sent() const { return sent_; }
  // Messages that completed with false: the sender had no connection left.
  uint32_t failed() const { return *failed_; }
  // The number of the first message sent in the phase (the number sent so far when it has not
  // begun).
  uint32_t first_in(uint64_t phase) {
    std::lock_guard lock(mutex_);
    return phase < firsts_.size() ? firsts_[phase] : sent_.load();
  }

 private:
  void run() {
    const auto interval =
        std::chrono::nanoseconds(int64_t{1'000'000'000} * duration_.numerator / duration_.denominator);
    auto next = clock::now();
    while (!stopping_) {
      const uint32_t number = sent_;
      auto message = std::make_shared<std::vector<uint8_t>>(size_, static_cast<uint8_t>(number * 7));
      std::memcpy(message->data(), &number, 4);
      if (phase_) {
        const uint64_t now = phase_();
        std::lock_guard lock(mutex_);
        while (firsts_.size() <= now) firsts_.push_back(number);
      }
      const auto packetized = packetizer_([&](size_t m, size_t p) -> ZAV_tcp::tcp_span {
        if (m != 0 || p != 0) return {};
        return {message->data(), message->size()};
      })[0];
      // The count outlives the stream: the sender may complete a message after the stream is gone.
      sender_(packetized, duration_, [failed = failed_, message](bool ok) {
        if (!ok) ++*failed;
      });
      ++sent_;
      next += interval;
      std::this_thread::sleep_until(next);
      const clock::time_point resume{clock::duration(paused_until_.load())};
      if (resume > next) {
        std::this_thread::sleep_until(resume);
        next = resume;
      }
    }
  }

  ZAV_tcp::send& sender_;
  ZAV_tcp::packetize packetizer_;
  size_t size_;
  ZAV_tcp::send::frame_duration_t duration_;
  std::function<uint64_t()> phase_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> sent_{0};
  std::shared_ptr<std::atomic<uint32_t>> failed_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::atomic<clock::rep> paused_until_{0};
  std::mutex mutex_;
  std::vector<uint32_t> firsts_;
  std::thread thread_;
};

}  // namespace zav::test
