/*
 * Received bytes collect in one growing buffer. Only bytes not yet scanned are searched for zeros,
 * each complete message is delivered in place, and the unfinished remainder is moved to the front.
 */
#include "tdns/message_framing.h"

#include <cstring>

namespace Processing::ZAV::tDNS::Details {

char* nul_framer::prepare(size_t n) {
  if (buffer_.size() < used_ + n) buffer_.resize(used_ + n);
  return buffer_.data() + used_;
}

bool nul_framer::commit(size_t n, const std::function<void(const char*)>& deliver) {
  used_ += n;
  size_t start = 0;
  // The search starts at scanned_, so each byte is examined once, however many reads a message
  // takes.
  while (const void* zero = std::memchr(buffer_.data() + scanned_, 0, used_ - scanned_)) {
    const size_t end = static_cast<size_t>(static_cast<const char*>(zero) - buffer_.data());
    if (deliver) deliver(buffer_.data() + start);
    start = end + 1;
    scanned_ = start;
  }
  if (start > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start, used_ - start);
    used_ -= start;
  }
  scanned_ = used_;
  // The limit is checked after delivery, so it applies only to the unfinished remainder.
  if (used_ > max_message_) {
    reset();
    return false;
  }
  return true;
}

void nul_framer::reset() {
  used_ = 0;
  scanned_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace Processing::ZAV::tDNS::Details
