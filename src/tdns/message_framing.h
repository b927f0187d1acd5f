// The framing of discovery-server connections in the receiving direction: every message is its
// text followed by one zero byte, with no header and no length. The reader collects received
// bytes and hands each complete message out in place.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace Processing::ZAV::tDNS::Details {

class nul_framer {
 public:
  // A message (the bytes before its zero) may be at most this long; a peer that sends more
  // without a zero is not speaking the protocol.
  static constexpr size_t default_max_message = 16 * 1024 * 1024;

  explicit nul_framer(size_t max_message = default_max_message) : max_message_(max_message) {}

  // Room for up to n more bytes at the end of what was received; valid until the next call.
  char* prepare(size_t n);
  // n bytes were written into the prepared room: delivers every complete message, in order,
  // as a terminated text valid only during the call (two zeros in a row deliver an empty text).
  // False when the unfinished message has grown beyond the limit; the framer is then reset.
  bool commit(size_t n, const std::function<void(const char*)>& deliver);
  // Drops everything received (a new connection starts clean).
  void reset();
  // Bytes of the unfinished message.
  size_t pending() const { return used_; }

 private:
  size_t max_message_;
  std::vector<char> buffer_;
  size_t used_ = 0;     // received bytes not yet delivered, at the buffer's front
  size_t scanned_ = 0;  // bytes at the front known to hold no zero
};

}  // namespace Processing::ZAV::tDNS::Details
