// A destination for the transport fuzz targets: reads every byte it is given, refuses some
// messages, takes all, part or none of a write, and traps when a message ends shorter or longer
// than its begin() announced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/buffer_destination.h"

namespace zav::fuzz {

class counting_destination : public ZAV_multicast::buffer_destination_t {
 public:
  bool begin(size_t total) override {
    expected_ = total;
    taken_ = 0;
    return (total & 7) != 7;  // refuse some
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < length; ++i) sink = sink ^ bytes[i];  // reads every byte it is given
    // Take everything, part of it, or (rarely) nothing.
    const size_t n = (length % 5 == 0) ? 0 : (length % 3 == 0 ? length / 2 + 1 : length);
    taken_ += n;
    return n;
  }
  void end() override {
    if (taken_ != expected_) __builtin_trap();
  }

 private:
  size_t expected_ = 0;
  size_t taken_ = 0;
};

}  // namespace zav::fuzz
