/*
 * Two helpers of the decoding stages: one turns a repeated incoming timestamp into a running one,
 * the other makes an owned copy of a metadata text.
 */
#include "recv/frame_handout.h"

namespace zav::reference::recv {

void fill_repeated_timestamp(int64_t& timestamp, int64_t duration, int64_t& last_incoming,
                             int64_t& last_delivered) {
  // Example: with a duration of 40, incoming 500, 500 and 500 are delivered as 500, 540 and 580.
  if (timestamp == last_incoming) {
    int64_t next;
    if (__builtin_add_overflow(last_delivered, duration, &next)) next = INT64_MAX;
    timestamp = next;
  } else {
    last_incoming = timestamp;
  }
  last_delivered = timestamp;
}

char* copy_metadata_text(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  char* copy = new char[n + 1];
  if (n) std::memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

}  // namespace zav::reference::recv
