// The waits of a multi-TCP sender's connections for a cumulative acknowledgment, as its judge's
// looks show them: from the first look with bytes in flight and the count acknowledged where it
// was, to the first look at which the count moved, nothing was in flight or the connection was no
// longer listed (the sender gave it up, or its peer closed it). A lossy path whose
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
    for (auto& [id, w] : waits_) w.listed = false;
    for (const auto& s : samples) {
      wait& w = waits_[s.id];
      w.listed = true;
      const bool in_flight = s.known && s.kernel.in_flight;
      if (w.since != none && (!in_flight || s.kernel.bytes_acked != w.acked)) end(w, now_ns);
      if (in_flight && w.since == none) w = {s.kernel.bytes_acked, now_ns, true};
    }
    for (auto entry = waits_.begin(); entry != waits_.end();) {
      if (entry->second.listed) {
        ++entry;
        continue;
      }
      if (entry->second.since != none) end(entry->second, now_ns);
      entry = waits_.erase(entry);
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
    bool listed = false;  // in the look being fed
  };
  void end(wait& w, int64_t now_ns) {
    const int64_t waited = now_ns - w.since;
    if (waited >= 500'000'000) ++over_half_second_;
    if (waited > longest_) {
      longest_ = waited;
      longest_from_ = w.since;
    }
    w.since = none;
  }
  std::mutex mutex_;
  std::map<uint64_t, wait> waits_;
  int64_t longest_ = 0, longest_from_ = 0;
  uint64_t over_half_second_ = 0;
};

}  // namespace zav::test
