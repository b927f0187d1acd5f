// What a stalled multi-TCP connection costs one receiver of 1080p59.94 video (intra frames of a
// 1080p intra-coded size) and audio in 10 ms frames, both over multi-TCP: the receiver's video
// stream runs over two connections, one of them through a relay that stops forwarding for a
// while and then goes on, so that the sender's send blocks on it. The run reports whether the
// control connection survived (a receiver would otherwise have to connect again), how many audio
// frames were sent and arrived, which ones are missing and the longest gap between audio arrivals,
// and the video frames sent and received with their longest gap.
//
// Usage: bench_send_backlog [stall milliseconds, default 1500] [runs, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/send/paced_streams.h"
#include "../tests/send/receiver_peer.h"
#include "../tests/send/recording_owner.h"
#include "../tests/send/video_messages.h"
#include "common/monitor.h"
#include "core/logger.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/tcp_proxy.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "wire/frame_messages.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using namespace zav::reference;

constexpr uint32_t video_bytes = 470 * 1024;  // a 1080p intra-coded frame
constexpr auto video_interval = std::chrono::nanoseconds(1'000'000'000LL * 1001 / 60000);
constexpr auto audio_interval = 10ms;

// An audio message's number: the payload's first four bytes, after the frame header.
uint32_t audio_number(const zav::test::bytes& message) {
  uint32_t type_header = 0, number = 0;
  if (message.size() >= 12) std::memcpy(&type_header, &message[4], 4);
  if (message.size() >= 12 + size_t(type_header) + 4) std::memcpy(&number, &message[12 + type_header], 4);
  return number;
}

// 10 ms of stereo audio at 48 kHz.
wire_message* audio_message(uint32_t number) {
  wire_message* m = zav::test::numbered_audio_message(number, 480, 2, 48000);
  m->frame_duration() = {1, 100};
  return m;
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct gap_report {
  double longest_ms = 0;
  double at_ms = 0;  // when it began, from the start of the stall
};

template <typename Arrivals>
gap_report longest_gap(const Arrivals& a, clock_type::time_point stall) {
  gap_report g;
  for (size_t i = 1; i < a.size(); ++i) {
    const double d = ms(a[i].second - a[i - 1].second);
    if (d > g.longest_ms) {
      g.longest_ms = d;
      g.at_ms = ms(a[i - 1].second - stall);
    }
  }
  return g;
}

bool run(std::chrono::milliseconds stall_for) {
  zav::common::sender::monitor monitor;
  zav::test::recording_owner owner;
  owner.tcp = true;
  send::server s(&monitor, Processing::ZAV::Config::get_logger("zavs|backlog"), &owner, true,
                 "cam", "HOST (cam)", nullptr, false, send::server_options{});
  zav::test::timed_destination video, audio(audio_number);
  ZAV_tcp::receive video_receiver(ZAV_tcp::receive::config_type{}, &video);
  ZAV_tcp::receive audio_receiver(ZAV_tcp::receive::config_type{}, &audio);
  if (video_receiver.failed() || audio_receiver.failed()) {
    std::fprintf(stderr, "cannot open the multi-TCP receivers\n");
    return false;
  }
  zav::test::tcp_proxy relay(video_receiver.port(), 64 * 1024);

  zav::test::receiver_peer peer(s.port());
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  peer.send_metadata("<zav_enabled_streams video=\"true\" audio=\"true\" video_tcp_port_v1=\"" +
                     std::to_string(relay.port()) + "\" audio_tcp_port_v1=\"" +
                     std::to_string(audio_receiver.port()) + "\"/>");
  std::atomic<bool> control_closed{false};
  std::atomic<int64_t> closed_at_ns{0};
  std::thread control([&] {
    while (peer.read(60000)) {
    }
    closed_at_ns = clock_type::now().time_since_epoch().count();
    control_closed = true;
  });
  const auto ready_by = clock_type::now() + 10s;
  while (!(s.connection_count() == 1 && video_receiver.connection_count() == 2 &&
           audio_receiver.connection_count() == 2)) {
    if (clock_type::now() > ready_by) {
      std::fprintf(stderr, "the multi-TCP streams did not come up\n");
      peer.close();
      control.join();
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }

  const auto begin = clock_type::now();
  const auto stall = begin + 3s, resume = stall + stall_for, end = resume + 4s;
  std::atomic<uint32_t> video_sent{0}, audio_sent{0};
  std::thread video_thread([&] {
    for (int n = 1;; ++n) {
      const auto due = begin + n * video_interval;
      if (due > end) return;
      std::this_thread::sleep_until(due);
      buffer_pack pack(message_type_video, true);
      pack.slots[0] = zav::test::video_message(video_bytes, 1920, 1080, 60000, 1001);
      s.send(pack, nullptr);
      video_sent = uint32_t(n);
    }
  });
  std::thread audio_thread([&] {
    for (uint32_t n = 0;; ++n) {
      const auto due = begin + n * audio_interval;
      if (due > end) return;
      std::this_thread::sleep_until(due);
      buffer_pack pack(message_type_audio, true);
      pack.slots[0] = audio_message(n);
      s.send(pack, nullptr);
      audio_sent = n + 1;
    }
  });
  std::this_thread::sleep_until(stall);
  relay.stall();
  std::this_thread::sleep_until(resume);
  relay.resume();
  video_thread.join();
  audio_thread.join();
  std::this_thread::sleep_for(1500ms);

  const auto audio_arrivals = audio.arrivals();
  const auto video_arrivals = video.arrivals();
  std::vector<bool> came(audio_sent, false);
  for (const auto& a : audio_arrivals)
    if (a.first < came.size()) came[a.first] = true;
  const uint32_t first_after_stall = uint32_t((stall - begin) / audio_interval);
  size_t missing = 0, missing_after = 0;
  uint32_t first_missing = 0, last_missing = 0;
  for (uint32_t n = 0; n < came.size(); ++n) {
    if (came[n]) continue;
    if (missing++ == 0) first_missing = n;
    last_missing = n;
    if (n >= first_after_stall) ++missing_after;
  }
  const gap_report audio_gap = longest_gap(audio_arrivals, stall);
  const gap_report video_gap = longest_gap(video_arrivals, stall);
  const bool closed = control_closed || s.connection_count() == 0;
  std::printf(
      "stall %lld ms: control connection %s; audio %u sent, %zu arrived, %zu missing (%zu from "
      "the stall on%s), longest audio gap %.0f ms at %+.0f ms; video %u sent, %zu arrived, "
      "longest gap %.0f ms at %+.0f ms; video connections %zu at the end\n",
      static_cast<long long>(stall_for.count()),
      closed ? (std::string("closed ") +
                std::to_string(int(ms(clock_type::time_point(clock_type::duration(closed_at_ns.load())) - stall))) +
                " ms after the stall began")
                   .c_str()
             : "kept",
      unsigned(audio_sent.load()), audio_arrivals.size(), missing, missing_after,
      missing ? (", numbers " + std::to_string(first_missing) + " to " + std::to_string(last_missing)).c_str() : "",
      audio_gap.longest_ms, audio_gap.at_ms, unsigned(video_sent.load()), video_arrivals.size(),
      video_gap.longest_ms, video_gap.at_ms, video_receiver.connection_count());
  peer.close();
  control.join();
  return !closed && missing_after == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto stall_for = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 1500);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int kept = 0;
  for (int i = 0; i < runs; ++i) kept += run(stall_for) ? 1 : 0;
  std::printf("%d of %d runs kept the connection and every audio frame after the stall\n", kept,
              runs);
  return 0;
}
