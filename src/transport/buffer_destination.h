// Where the data transports (UDP, multi-TCP) deliver each reassembled wire message. The receiver's
// stream adapter implements it; `ZAV_multicast::receive::buffer_destination_t` names it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZAV_multicast {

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
};

}  // namespace ZAV_multicast
