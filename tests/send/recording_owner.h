// A server owner for the tests that records every notification.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "send/server.h"

namespace zav::test {

using zav::reference::send::server;

// An owner that records what the server tells it.
class recording_owner final : public server::callbacks {
  using subnet_t = server::subnet_t;
  using stream_endpoint_t = server::stream_endpoint_t;

 public:
  // Guards every recording vector: add, last and count all take it, so the server's threads can
  // record while a test thread reads. The flags and endpoint lists below are read without it.
  std::mutex mutex;
  std::vector<std::string> metadata;
  // Each pair is (program, preview), in the order the tallies arrived.
  std::vector<std::pair<bool, bool>> tallies;
  std::vector<int> connection_counts;
  // Each entry is {low, high, audio}, as on_stream_demand passed them.
  std::vector<std::array<int, 3>> demands;
  // Each entry is {v, a, m}, in the callback's argument order.
  std::vector<std::array<int, 3>> minimum_versions;
  std::vector<std::pair<bool, bool>> codec_options;
  std::vector<int> keyframe_requests;
  // Answered by the matching *_send_enabled callbacks. These are off unless a test sets them;
  // rudp, declared further down, starts on.
  bool multicast = false, tcp = false, unicast = false;
  std::vector<subnet_t> adapters;

  void on_metadata(const int64_t*, const char* xml) override { add(metadata, std::string(xml)); }
  void on_tally(bool program, bool preview) override { add(tallies, std::pair{program, preview}); }
  void on_connection_count(int n) override { add(connection_counts, n); }
  void on_stream_demand(int low, int high, int audio) override {
    add(demands, std::array<int, 3>{low, high, audio});
  }
  void on_keyframe_request(int variant) override { add(keyframe_requests, variant); }
  void on_minimum_versions(int v, int a, int m) override {
    add(minimum_versions, std::array<int, 3>{v, a, m});
  }
  void on_receiver_codec_options(bool skip, bool dc) override {
    add(codec_options, std::pair{skip, dc});
  }
  // Resends that asked for the last frame's low-quality variant, and what they get.
  std::atomic<int> deferred_proxies{0};
  // Called once per deferred resend when set. When empty, encode_deferred_proxy returns null. The
  // message handed in is never looked at.
  std::function<zav::reference::wire_message*()> deferred_proxy;
  zav::reference::wire_message* encode_deferred_proxy(
      const zav::reference::wire_message*) override {
    // Counts every call, including those that return null because no producer is set.
    ++deferred_proxies;
    return deferred_proxy ? deferred_proxy() : nullptr;
  }
  void on_housekeeping() override {}
  // 300000 ms is five minutes between housekeeping calls, and on_housekeeping does nothing anyway.
  int housekeeping_interval_ms() override { return 300000; }
  bool tcp_send_enabled() override { return tcp; }
  bool tcp_send_congestion_control() override { return true; }
  bool unicast_send_enabled() override { return unicast; }
  bool unicast_send_congestion_control() override { return true; }
  bool rudp_send_enabled() override { return rudp; }
  bool multicast_send_enabled() override { return multicast; }
  bool rudp = true;
  bool multicast_send_congestion_control() override { return true; }
  // The multicast streams, when a test gives them.
  std::vector<stream_endpoint_t> multicast_streams;
  // Qualities 0 and 1 pick the first two entries. Any other quality, or a list not exactly three
  // long, gives null. hops is set to 1 whenever a pointer is given.
  const stream_endpoint_t* video_multicast_endpoint(int quality, uint32_t* hops) override {
    if (hops) *hops = 1;
    return multicast_streams.size() == 3 && (quality == 0 || quality == 1)
               ? &multicast_streams[quality]
               : nullptr;
  }
  // The third entry is the audio stream; like the video lookup, it needs exactly three entries.
  const stream_endpoint_t* audio_multicast_endpoint(uint32_t* hops) override {
    if (hops) *hops = 1;
    return multicast_streams.size() == 3 ? &multicast_streams[2] : nullptr;
  }
  // Returns a reference, so changes a test makes to adapters later are seen by the server.
  const std::vector<subnet_t>& allowed_adapters() override { return adapters; }

  // Returns a copy taken under the lock, or a value-initialised T when nothing was recorded:
  // last(connection_counts) is 0 before any call.
  template <typename T>
  T last(const std::vector<T>& list) {
    std::lock_guard lock(mutex);
    return list.empty() ? T{} : list.back();
  }
  template <typename T>
  size_t count(const std::vector<T>& list) {
    std::lock_guard lock(mutex);
    return list.size();
  }

 private:
  // Every callback records through here, so each recording vector is changed only under the mutex.
  template <typename T, typename V>
  void add(std::vector<T>& list, V value) {
    std::lock_guard lock(mutex);
    list.push_back(value);
  }
};

}  // namespace zav::test
