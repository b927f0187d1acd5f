// The waits of a multi-TCP sender's connections for a cumulative acknowledgment, as its judge's
// looks show them: from the first look with bytes in flight and the count acknowledged where it
// was, to the first look at which the count moved or nothing was in flight. A lossy path whose
// kernel mends losses from selective acknowledgments makes long ones now and then while its
// peer answers all through; the measurements and trace recordings keep the longest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "transport/tcp_connection_judge.h"

namespace zav::test {

class ack_waits {
 public:
  // Feeds one look (from the sender's judge observer, on its I/O thread).
  void look(int64_t now_ns, const std::vector<ZAV_tcp::tcp_details::connection_sample>& samples) {
    std::lock_guard lock(mutex_);
    for (const auto& s : samples) {
      wait& w = waits_[s.id];
      const bool in_flight = s.known && s.kernel.in_flight;
      if (w.since != none && (!in_flight || s.kernel.bytes_acked != w.acked)) {
        const int64_t waited = now_ns - w.since;
        if (waited >= 500'000'000) ++over_half_second_;
        if (waited > longest_) {
          longest_ = waited;
          longest_from_ = w.since;
        }
        w.since = none;
      }
      if (in_flight && w.since == none) w = {s.kernel.bytes_acked, now_ns};
    }
  }
  // The longest wait that ended, and when it began (the judge's clock); 0 when none did.
  int64_t longest_ns() {
    std::lock_guard lock(mutex_);
    return longest_;
  }
  int64_t longest_from_ns() {
    std::lock_guard lock(mutex_);
    return longest_from_;
  }
  // The waits of half a second or more that ended.
  uint64_t over_half_second() {
    std::lock_guard lock(mutex_);
    return over_half_second_;
  }

 private:
  static constexpr int64_t none = INT64_MIN;
  struct wait {
    uint64_t acked = 0;
    int64_t since = none;
  };
  std::mutex mutex_;
  std::map<uint64_t, wait> waits_;
  int64_t longest_ = 0, longest_from_ = 0;
  uint64_t over_half_second_ = 0;
};

}  // namespace zav::test
