// A destination that copies every delivered message into one buffer, as the receiver's stream
// adapter copies it into a message of its own: the work a transport benchmark must include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/buffer_destination.h"

namespace zav::bench {

class copying_sink : public ZAV_multicast::buffer_destination_t {
 public:
  explicit copying_sink(size_t capacity) : buffer_(capacity) {}
  bool begin(size_t total) override {
    at_ = 0;
    return total <= buffer_.size();
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    std::memcpy(buffer_.data() + at_, bytes, length);
    at_ += length;
    return length;
  }
  void end() override { ++messages_; }
  size_t messages() const { return messages_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;
  size_t messages_ = 0;
};

}  // namespace zav::bench
