// What it costs when a multi-TCP receiver's whole process stops for a moment (a long collection
// pause, swapping or a starved processor) and then runs on: the sender streams one numbered
// message every 10 ms from this process to a receiver in a child process, which is stopped
// (SIGSTOP) one second into the stream for the pause given and then let go on (SIGCONT). On
// loopback, and between two network namespaces (root only), where the sender paces each message
// over its frame's duration: joined by a veth pair, and through the tests' forwarder (lossy_bridge,
// with no delay unless one is given), whose links carry one 1448-byte segment a frame. Each run
// prints the connections the sender gave up, the messages lost in all, those lost from 100 ms
// before the stop to 500 ms after the resume, and what the receiver counted as dropped
// (incomplete, behind a backlog).
//
// The media rows (not in "all") stream 720p59.94-sized video (210 KB frames) and 10 ms audio frames
// (1952 B), each over a sender of its own to a receiver process of its own through the forwarder,
// both receivers stopped together 2 s in for the pause given and watched for 10 s after the
// resume; each run prints, per stream, the connections given up and the frames lost, and the first
// give-up: the judge's state and how long it said it had held, when it came after the resume, and
// the connection's kernel record at the look before it (last acknowledgment of any kind, peer's
// window, bytes in flight).
//
// Usage: bench_multi_tcp_receiver_pause [runs of the loopback and forwarder 1.5 s rows and of the
//        media rows, default 10] [runs of the other rows, default 3]
//        [loopback|namespaces|forwarder|media|all, default all] [message bytes, default 200000,
//        20000 and 1000] [pause in ms, default 1500, 2000 and 3000; media: 1500]
//        [delay each way on the forwarder in ms, default 0]
// ZAV_PAUSE_TRACE=1: the transports' diagnostic texts of both processes go to the standard error,
// timed on the system's steady clock.
#include <climits>
#include <unistd.h>

#include <algorithm>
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

#include "support/eventually.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/receiver_process.h"
#include "core/trace.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;

std::string self_path() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self) : std::string();
}

struct path {
  const char* name;
  const zav::test::network_namespace* sending = nullptr;  // null: loopback
  const zav::test::network_namespace* receiving = nullptr;
  std::string receiver_address = "127.0.0.1";
  bool many_first_runs = false;  // its 1.5 s rows take the first count of runs
};

std::unique_ptr<ZAV_tcp::send> sender_to(const path& where, uint16_t port) {
  if (where.sending) return zav::test::sender_within(*where.sending, where.receiver_address, port, 2'500'000);
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address(where.receiver_address);
  config.port = port;
  config.wait = 2'500'000;
  return std::make_unique<ZAV_tcp::send>(config);
}

bool connected(ZAV_tcp::send& sender) {
  return !sender.failed() && zav::test::eventually([&] { return sender.connection_count() >= 2; }, 10s);
}

// Which of the messages sent were delivered.
std::vector<bool> delivered(zav::test::receiver_process& receiver, uint32_t sent) {
  std::vector<bool> came(sent, false);
  for (const uint32_t n : receiver.arrivals())
    if (n < sent) came[n] = true;
  return came;
}

uint32_t lost_of(zav::test::receiver_process& receiver, uint32_t sent) {
  const std::vector<bool> came = delivered(receiver, sent);
  return uint32_t(std::count(came.begin(), came.end(), false));
}

void run(const path& where, size_t size, std::chrono::milliseconds pause) {
  zav::test::receiver_process receiver({self_path(), "--receiver"}, where.receiving ? where.receiving->name() : "");
  if (receiver.port() == 0) {
    std::printf("%-10s %7zu %5.1f  no receiver\n", where.name, size, pause.count() / 1000.0);
    return;
  }
  std::unique_ptr<ZAV_tcp::send> sender = sender_to(where, receiver.port());
  if (!connected(*sender)) {
    std::printf("%-10s %7zu %5.1f  no connection\n", where.name, size, pause.count() / 1000.0);
    return;
  }
  std::atomic<uint64_t> phase{0};
  auto stream = std::make_unique<zav::test::message_stream>(*sender, size, ZAV_tcp::send::frame_duration_t{1, 100},
                                                            [&] { return phase.load(); });
  std::this_thread::sleep_for(900ms);
  phase = 1;
  std::this_thread::sleep_for(100ms);
  receiver.pause();
  std::this_thread::sleep_for(pause);
  receiver.resume();
  std::this_thread::sleep_for(500ms);
  phase = 2;
  std::this_thread::sleep_for(1500ms);
  stream->stop();
  const uint32_t sent = stream->sent();
  const uint32_t around_from = stream->first_in(1), around_to = stream->first_in(2);
  stream.reset();
  receiver.wait_for(sent - 1, 10s);
  std::this_thread::sleep_for(200ms);
  const uint64_t given_up = sender->given_up_count();
  sender.reset();
  const auto counts = receiver.finish();
  const std::vector<bool> came = delivered(receiver, sent);
  uint32_t lost = 0, lost_around = 0;
  for (uint32_t n = 0; n < sent; ++n) {
    if (came[n]) continue;
    ++lost;
    if (n >= around_from && n < around_to) ++lost_around;
  }
  std::printf("%-10s %7zu %5.1f  %8llu  %5u of %4u  %9u  %10llu %8llu\n", where.name, size, pause.count() / 1000.0,
              static_cast<unsigned long long>(given_up), lost, sent, lost_around,
              static_cast<unsigned long long>(counts ? counts->dropped_incomplete : 0),
              static_cast<unsigned long long>(counts ? counts->dropped_backlog : 0));
  std::fflush(stdout);
}

// The first connection a sender's judge gave up or closed, as its observer saw it. Outlives the
// sender it watches.
class first_give_up {
 public:
  void watch(ZAV_tcp::send& sender) {
    sender.set_judge_observer([this](const ZAV_tcp::send::judge_event& e) {
      std::lock_guard lock(mutex_);
      if (e.look) {
        look_ = *e.look;
        return;
      }
      if (acted_ || e.verdict.action == ZAV_tcp::tcp_details::connection_verdict::action_type::keep) return;
      acted_ = true;
      at_ = std::chrono::steady_clock::now();
      verdict_ = e.verdict;
      if (e.position < look_.size()) kernel_ = look_[e.position].kernel;
    });
  }
  // "-" when none was, else "<state> <for> ms at +<after the resume> s (answered <ms> ago, window
  // <bytes>, in flight <0/1>)".
  std::string describe(std::chrono::steady_clock::time_point resumed) {
    std::lock_guard lock(mutex_);
    if (!acted_) return "-";
    char text[200];
    std::snprintf(text, sizeof text, "%s %lld ms at %+.1f s (answered %lld ms ago, window %u, in flight %d)",
                  ZAV_tcp::tcp_details::state_name(verdict_.state),
                  static_cast<long long>(verdict_.for_ns / 1'000'000),
                  std::chrono::duration<double>(at_ - resumed).count(),
                  static_cast<long long>(kernel_.since_last_ack_ns / 1'000'000), kernel_.window,
                  kernel_.in_flight ? 1 : 0);
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<ZAV_tcp::tcp_details::connection_sample> look_;
  bool acted_ = false;
  std::chrono::steady_clock::time_point at_;
  ZAV_tcp::tcp_details::connection_verdict verdict_;
  ZAV_tcp::tcp_details::acknowledged_state kernel_;
};

// 720p59.94-sized video and 10 ms audio frames, each to a receiver process of its own, both
// stopped together.
void run_media(const path& where, std::chrono::milliseconds pause) {
  first_give_up video_first, audio_first;
  zav::test::receiver_process video_receiver({self_path(), "--receiver"}, where.receiving->name());
  zav::test::receiver_process audio_receiver({self_path(), "--receiver"}, where.receiving->name());
  if (video_receiver.port() == 0 || audio_receiver.port() == 0) {
    std::printf("%5.1f  no receiver\n", pause.count() / 1000.0);
    return;
  }
  const auto video = sender_to(where, video_receiver.port());
  const auto audio = sender_to(where, audio_receiver.port());
  if (!connected(*video) || !connected(*audio)) {
    std::printf("%5.1f  no connection\n", pause.count() / 1000.0);
    return;
  }
  video_first.watch(*video);
  audio_first.watch(*audio);
  auto video_stream = std::make_unique<zav::test::message_stream>(*video, 210'000, ZAV_tcp::send::frame_duration_t{1001, 60000});
  auto audio_stream = std::make_unique<zav::test::message_stream>(*audio, 1952, ZAV_tcp::send::frame_duration_t{480, 48000});
  std::this_thread::sleep_for(2s);
  video_receiver.pause();
  audio_receiver.pause();
  std::this_thread::sleep_for(pause);
  video_receiver.resume();
  audio_receiver.resume();
  const auto resumed = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  video_stream->stop();
  audio_stream->stop();
  const uint32_t video_sent = video_stream->sent(), audio_sent = audio_stream->sent();
  video_stream.reset();
  audio_stream.reset();
  video_receiver.wait_for(video_sent - 1, 10s);
  audio_receiver.wait_for(audio_sent - 1, 10s);
  std::this_thread::sleep_for(200ms);
  const uint64_t video_given_up = video->given_up_count(), audio_given_up = audio->given_up_count();
  std::printf("%5.1f  %8llu  %4u of %4u  %8llu  %4u of %4u  video: %s; audio: %s\n", pause.count() / 1000.0,
              static_cast<unsigned long long>(video_given_up), lost_of(video_receiver, video_sent), video_sent,
              static_cast<unsigned long long>(audio_given_up), lost_of(audio_receiver, audio_sent), audio_sent,
              video_first.describe(resumed).c_str(), audio_first.describe(resumed).c_str());
  std::fflush(stdout);
}

struct selection {
  int first_runs = 10, other_runs = 3;
  size_t size = 0;                   // 0: every size
  std::chrono::milliseconds pause{};  // 0: every pause
};

void rows(const path& where, const selection& chosen) {
  for (const auto pause : {1500ms, 2000ms, 3000ms}) {
    if (chosen.pause.count() != 0 && pause != chosen.pause) continue;
    for (const size_t size : {size_t{200'000}, size_t{20'000}, size_t{1000}}) {
      if (chosen.size != 0 && size != chosen.size) continue;
      const int runs = pause == 1500ms && where.many_first_runs ? chosen.first_runs : chosen.other_runs;
      for (int r = 0; r < runs; ++r) run(where, size, pause);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* trace = std::getenv("ZAV_PAUSE_TRACE"); trace && *trace == '1') {
    Utilities::Thread::set_trace_hook([](const char* text) {
      std::fprintf(stderr, "%10.3f %6d %s",
                   std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                   static_cast<int>(::getpid()), text);
    });
  }
  if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return zav::test::serve_receiver_process();
  selection chosen;
  if (argc > 1) chosen.first_runs = std::max(1, std::atoi(argv[1]));
  if (argc > 2) chosen.other_runs = std::max(1, std::atoi(argv[2]));
  const std::string which = argc > 3 ? argv[3] : "all";
  if (argc > 4) chosen.size = std::strtoul(argv[4], nullptr, 10);
  if (argc > 5) chosen.pause = std::chrono::milliseconds(std::atoi(argv[5]));
  const auto delay = std::chrono::milliseconds(argc > 6 ? std::atoi(argv[6]) : 0);
  const auto wanted = [&](const char* name) { return which == "all" || which == name; };
  if (which == "media") {
    if (!zav::test::network_namespaces_available()) {
      std::fprintf(stderr, "the media rows need root and iproute2\n");
      return 0;
    }
    const zav::test::lossy_bridge bridge(97, 0, delay, 1);
    const path where{"forwarder", &bridge.a, &bridge.b, bridge.address(2)};
    std::printf("720p59.94 video (210 KB frames) and 10 ms audio frames through the forwarder, %lld ms each way; "
                "both receivers stopped 2 s in for the pause given\n",
                static_cast<long long>(delay.count()));
    std::printf("%5s  %8s  %12s  %8s  %12s  %s\n", "pause", "video_gu", "video_lost", "audio_gu", "audio_lost",
                "first give-up");
    const auto pause = chosen.pause.count() != 0 ? chosen.pause : 1500ms;
    for (int r = 0; r < chosen.first_runs; ++r) run_media(where, pause);
    return 0;
  }
  std::printf("one message every 10 ms; the receiver's process stopped 1 s in for the pause given\n");
  std::printf("%-10s %7s %5s  %8s  %13s  %9s  %10s %8s\n", "path", "bytes", "pause", "given_up", "lost",
              "at_resume", "incomplete", "backlog");
  if (wanted("loopback")) rows({"loopback", nullptr, nullptr, "127.0.0.1", true}, chosen);
  if (!wanted("namespaces") && !wanted("forwarder")) return 0;
  if (!zav::test::network_namespaces_available()) {
    std::fprintf(stderr, "the namespace rows need root and iproute2\n");
    return 0;
  }
  if (wanted("namespaces")) {
    zav::test::network_namespace sending, receiving;
    zav::test::connect_namespaces(sending, "10.94.0.1/24", receiving, "10.94.0.2/24");
    rows({"veth", &sending, &receiving, "10.94.0.2"}, chosen);
  }
  if (wanted("forwarder")) {
    const zav::test::lossy_bridge bridge(95, 0, delay, 1);
    rows({"forwarder", &bridge.a, &bridge.b, bridge.address(2), true}, chosen);
  }
  return 0;
}
