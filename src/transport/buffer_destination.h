// Where the data transports (UDP, multi-TCP) deliver each reassembled wire message. The receiver's
// stream adapter implements it; `ZAV_multicast::receive::buffer_destination_t` names it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZAV_multicast {

// A whole message in memory that the transport lends: `bytes` stay valid and unchanged for as
// long as the destination holds `keep` (a copy of it, or the moved original), and go back to the
// transport when the last holder lets go.
struct lent_message {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> keep;
};

class buffer_destination_t {
 public:
  virtual ~buffer_destination_t() = default;

  // A message of `total` bytes follows; false refuses it and nothing more is passed for it.
  virtual bool begin(size_t total) = 0;
  // The next bytes of the message; returns how many were taken. The transport calls again with
  // the rest until every byte is taken. Taking nothing abandons the message: end() is not called.
  virtual size_t write(const uint8_t* bytes, size_t length) = 0;
  // The message is complete.
  virtual void end() = 0;

  // The whole message at once, where the transport has it in one piece (the multi-TCP receiver
  // reads its packets straight into place). A destination that keeps messages may hold on to
  // `message.keep` instead of copying the bytes. True when the message was taken; false when it
  // was refused or abandoned, as begin() and write() would say. By default the bytes go through
  // begin(), write() and end().
  virtual bool take(lent_message& message) {
    if (!begin(message.size)) return false;
    for (size_t at = 0; at < message.size;) {
      const size_t taken = std::min(write(message.bytes + at, message.size - at), message.size - at);
      if (taken == 0) return false;
      at += taken;
    }
    end();
    return true;
  }
};

}  // namespace ZAV_multicast
