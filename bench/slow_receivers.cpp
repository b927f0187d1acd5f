// What receivers that read too slowly cost a sender and the receivers beside them, fed straight
// into a sender's server on loopback.
//
// Keyframes: 60 fps compressed video (20 KB frames) whose keyframes (150 KB) the application
// makes only when a request reaches it, and 61 KB audio frames 100 a second; first one receiver
// that keeps up alone (10 s), then one that reads one message every 15 ms alone (until it is let
// go and 2 s more, 30 s at most), then both side by side (20 s). Each run reports the keyframe
// requests, the keyframes and frames made, the video frames each receiver got, when the slow one
// was let go, when its last video frame came and how late its audio was at worst.
//
// Memory: 64 KB metadata messages 100 a second for 20 s to 6 and then 50 receivers that each read
// one message every 50 ms, beside one that keeps up: the growth of the process's resident size,
// how many slow receivers were let go and when, and what the one that keeps up got.
//
// Waiting: metadata that waits longer than the stall limit for a receiver whose send moves all
// along: ten 1-MiB messages pushed at once to a receiver that reads a megabyte a second, and one
// 8-MiB message read at half a megabyte a second with 100 bytes pushed a second after it. Each run
// reports whether the receiver was let go and when, and the messages and bytes it got.
//
// Bursts: 60 receivers that read as fast as they can and a burst of two (then three) 10-MiB
// metadata messages pushed at once, several runs each: how many receivers were let go, when every
// other one had every message, and the most the process counted waiting against its budget.
//
// Budget: one process, 40 senders each with one receiver that reads nothing and 13 metadata
// messages of 1000 KiB of its own waiting for it (behind those its socket buffers took), and one
// more sender whose 60 receivers read as fast as they can and get six 10-MiB metadata messages
// pushed back to back, several runs: how many of the receivers that keep up were let go and how
// many got every message, how many of those that read nothing were let go by the time the last push
// returned, and the most the process counted waiting against its budget. Then the same with two
// receivers that read nothing on each of the 40 senders, sharing its messages, and two and six
// 10-MiB messages; and with 58 senders whose receiver has 9 such messages of its own and two
// 10-MiB messages.
//
// Every run names the rules that let its receivers go, as the sender's log words them.
//
// Usage: bench_slow_receivers [keyframes|memory|waiting|bursts|budget|all, default all]
//                             [runs of each burst and of the budget rig, default 7]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/monitor.h"
#include "core/logger.h"
#include "send/connection.h"
#include "send/paced_streams.h"
#include "send/server.h"
#include "support/peak_rss.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using zav::reference::send::connection;
using zav::reference::send::server;
using zav::test::paced_reader;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// When the server let each watched receiver go, by the receiver's own port.
class let_go_watch {
 public:
  explicit let_go_watch(server& s) : server_(s) {}
  ~let_go_watch() { stop(); }
  // Watches the receiver from now on (its connection must be listed already).
  void add(const zav::test::receiver_peer& peer) {
    std::lock_guard lock(mutex_);
    watched_.push_back({zav::test::address_of(peer), std::nullopt});
  }
  void start(clock_type::time_point begin) {
    begin_ = begin;
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::string> open;
        server_.for_each_connection([&](connection& c) {
          if (c.is_open()) open.push_back(c.peer_text());
        });
        const auto now = clock_type::now();
        std::lock_guard lock(mutex_);
        for (auto& [peer, at] : watched_)
          if (!at && std::find(open.begin(), open.end(), peer) == open.end()) at = now - begin_;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // When each was let go, from the start; none for those still connected.
  std::vector<std::optional<clock_type::duration>> times() {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<clock_type::duration>> out;
    for (auto& w : watched_) out.push_back(w.second);
    return out;
  }

 private:
  server& server_;
  clock_type::time_point begin_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<clock_type::duration>>> watched_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A run's sender log, in a file of its own, so that the run can tell why receivers went.
class sender_log {
 public:
  sender_log() {
    char dir[] = "/tmp/bench_slow_receivers_XXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
    logger = std::make_shared<Processing::ZAV::Config::logger>(
        "zavs", Processing::ZAV::Config::log_settings{true, "warning", dir_});
  }
  ~sender_log() {
    logger.reset();
    std::remove(Processing::ZAV::Config::log_file_path(dir_).c_str());
    rmdir(dir_.c_str());
  }
  // Once every holder of the logger is gone (which writes the log out): "N for <reason>" for each
  // reason a receiver was let go for.
  std::string reasons() {
    logger.reset();
    std::ifstream file(Processing::ZAV::Config::log_file_path(dir_));
    std::map<std::string, int> counts, queue_lines;
    std::string line;
    while (std::getline(file, line)) {
      // The library's words; versions before the stall rules wrote only the queue's own line,
      // which a push or pop still writes before its reason.
      if (const size_t at = line.find(" let go: "); at != std::string::npos)
        ++counts[line.substr(at + 9)];
      else if (const size_t old = line.find("reached maximum send queue"); old != std::string::npos)
        ++queue_lines[line.substr(old)];
    }
    if (counts.empty()) counts = queue_lines;
    std::string text;
    for (const auto& [reason, n] : counts)
      text += (text.empty() ? "" : "; ") + std::to_string(n) + " for " + reason;
    return text.empty() ? "none let go" : text;
  }
  std::shared_ptr<Processing::ZAV::Config::logger> logger;

 private:
  std::string dir_;
};

struct sender_rig {
  explicit sender_rig(sender_log& log)
      : s(&monitor, log.logger, &owner, true, "cam", "HOST (cam)", nullptr, false,
          zav::reference::send::server_options{}) {
    s.stop_resending();  // keyframe requests reach the owner
  }
  // Waits until `count` receivers have greeted the server.
  bool greeted(int count) {
    const auto until = clock_type::now() + 10s;
    for (;;) {
      int n = 0;
      s.for_each_connection([&](connection& c) { n += c.greeted() ? 1 : 0; });
      if (n >= count) return true;
      if (clock_type::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  zav::common::sender::monitor monitor;
  zav::test::recording_owner owner;
  server s;
};

// printf into a string.
template <typename... Args>
std::string text_of(const char* format, Args... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// One run of the keyframe measurement: what it saw, without the log's reasons.
std::string keyframes_run(sender_log& log, const char* what, bool keeping_up, bool slow,
                          clock_type::duration run_for) {
  sender_rig rig(log);
  zav::test::send_times audio_times;
  std::unique_ptr<paced_reader> good, slow_reader;
  int receivers = 0;
  if (keeping_up) {
    good = std::make_unique<paced_reader>(rig.s.port(), 0ms, &audio_times);
    good->start(true, true);
    ++receivers;
  }
  if (slow) {
    slow_reader = std::make_unique<paced_reader>(rig.s.port(), 15ms, &audio_times);
    slow_reader->start(true, true);
    ++receivers;
  }
  if (!rig.greeted(receivers)) return text_of("%s: the receivers did not come up", what);
  std::this_thread::sleep_for(200ms);  // their streams switched on
  const size_t requests_before = rig.owner.count(rig.owner.keyframe_requests);
  let_go_watch watch(rig.s);
  if (slow_reader) watch.add(slow_reader->peer);
  const auto begin = clock_type::now();
  watch.start(begin);
  zav::test::paced_audio audio(rig.s, 10ms, audio_times);
  zav::test::keyframes_on_request video(rig.s, rig.owner, 16667us, 20 << 10, 150 << 10);
  std::optional<clock_type::duration> let_go;
  const auto end = begin + run_for;
  while (clock_type::now() < end) {
    std::this_thread::sleep_for(20ms);
    if (!slow_reader || good) continue;
    // Alone, the slow receiver's run ends 2 s after it went.
    if (!let_go) let_go = watch.times()[0];
    if (let_go && clock_type::now() >= begin + *let_go + 2s) break;
  }
  video.stop();
  audio.stop();
  std::this_thread::sleep_for(500ms);  // what was under way arrives
  watch.stop();
  if (slow_reader) let_go = watch.times()[0];
  const size_t requests = rig.owner.count(rig.owner.keyframe_requests) - requests_before;
  std::string report = text_of(
      "%s, %.0f s: %zu keyframe requests (the switch-on's aside), %u keyframes in %u frames", what,
      seconds(clock_type::now() - begin), requests, video.keyframes.load(), video.frames.load());
  if (good)
    report += text_of("; the receiver that keeps up got %u video frames and %u audio frames of %u",
                      good->video.load(), good->audio.load(), audio.sent.load());
  if (slow_reader) {
    const auto last_video =
        clock_type::time_point(clock_type::duration(slow_reader->last_video_at.load()));
    report += text_of(
        "; the slow receiver got %u video frames (the last %.1f s in) and %u audio frames, its "
        "audio %.1f s late at worst, ",
        slow_reader->video.load(), slow_reader->video ? seconds(last_video - begin) : 0.0,
        slow_reader->audio.load(), double(slow_reader->worst_audio_lag_ms.load()) / 1000.0);
    report += let_go ? text_of("let go at %.1f s", seconds(*let_go)) : "still connected";
  }
  return report;
}

// One run of the memory measurement: what it saw, without the log's reasons.
std::string memory_run(sender_log& log, int slow_count) {
  constexpr size_t message_bytes = 64 << 10;
  sender_rig rig(log);
  paced_reader good(rig.s.port(), 0ms, nullptr);
  good.start(false, false);
  std::vector<std::unique_ptr<paced_reader>> slow;
  for (int i = 0; i < slow_count; ++i) {
    slow.push_back(std::make_unique<paced_reader>(rig.s.port(), 50ms, nullptr));
    slow.back()->start(false, false);
  }
  if (!rig.greeted(slow_count + 1)) return text_of("%d slow receivers did not come up", slow_count);
  let_go_watch watch(rig.s);
  for (auto& r : slow) watch.add(r->peer);
  const uint64_t baseline = zav::test::reset_peak_rss();
  const auto begin = clock_type::now();
  watch.start(begin);
  std::atomic<uint32_t> sent{0};
  {
    zav::test::paced_loop metadata(10ms, [&](uint32_t) {
      zav::test::send_text_metadata(rig.s, message_bytes);
      ++sent;
    });
    std::this_thread::sleep_until(begin + 20s);
  }
  const uint64_t growth = zav::test::peak_rss_growth(baseline);
  std::this_thread::sleep_for(1s);  // the one that keeps up takes what was under way
  watch.stop();
  int let_go = 0;
  clock_type::duration first = clock_type::duration::max(), last{};
  for (const auto& t : watch.times()) {
    if (!t) continue;
    ++let_go;
    first = std::min(first, *t);
    last = std::max(last, *t);
  }
  std::string report = text_of("%d slow receivers, 20 s: peak resident growth %llu MiB; %d let go",
                               slow_count, static_cast<unsigned long long>(growth >> 20), let_go);
  if (let_go)
    report += text_of(" (the first at %.1f s, the last at %.1f s)", seconds(first), seconds(last));
  report += text_of("; the receiver that keeps up got %u of %u messages and is %s",
                    good.metadata.load(), sent.load(), good.ended ? "let go" : "still connected");
  return report;
}

// One run of metadata pushed to a receiver that reads `rate` bytes a second from the first push on:
// `count` messages of `bytes` at once and, with `small_after`, one of 100 bytes that long after
// the start; watched until every message has arrived, the receiver was let go or `watch_for` has
// passed.
std::string waiting_run(sender_log& log, const char* what, uint32_t count, size_t bytes,
                        double rate, std::optional<clock_type::duration> small_after,
                        clock_type::duration watch_for) {
  sender_rig rig(log);
  zav::test::receiver_peer peer(rig.s.port(), "127.0.0.1", 16 << 10);
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  if (!rig.greeted(1)) return text_of("%s: the receiver did not come up", what);
  while (peer.read(300)) {
  }
  let_go_watch watch(rig.s);
  watch.add(peer);
  const auto begin = clock_type::now();
  watch.start(begin);
  for (uint32_t i = 0; i < count; ++i) zav::test::send_text_metadata(rig.s, bytes);
  zav::test::steady_reader reader(peer, rate);
  uint32_t sent = count;
  std::optional<clock_type::duration> all_in;
  while (clock_type::now() < begin + watch_for) {
    if (small_after && clock_type::now() >= begin + *small_after) {
      zav::test::send_text_metadata(rig.s, 100);
      ++sent;
      small_after.reset();
    }
    if (!small_after && reader.messages == sent) {
      all_in = clock_type::now() - begin;
      break;
    }
    if (watch.times()[0] || reader.ended) break;
    std::this_thread::sleep_for(10ms);
  }
  watch.stop();
  reader.stop();
  const auto let_go = watch.times()[0];
  std::string report = text_of("%s: ", what);
  report += let_go ? text_of("let go at %.1f s", seconds(*let_go)) : std::string("kept");
  report += text_of("; %u of %u messages, %.1f MB, delivered", reader.messages.load(), sent,
                    double(reader.bytes.load()) / 1e6);
  if (all_in) report += text_of(", the last at %.1f s", seconds(*all_in));
  return report;
}

// Receivers of one sender that read as fast as they can, and what a burst of metadata pushed to
// them cost: how many were let go, how many got every message and when, and the most the process
// counted waiting meanwhile (from the start of watch()).
class burst_receivers {
 public:
  burst_receivers(sender_rig& rig, int count) : rig_(rig), watch_(rig.s) {
    for (int i = 0; i < count; ++i) {
      readers_.push_back(std::make_unique<paced_reader>(rig.s.port(), 0ms, nullptr));
      readers_.back()->start(false, false);
    }
  }
  ~burst_receivers() { stop_counting(); }
  bool greeted() { return rig_.greeted(int(readers_.size())); }
  // Notes the most the process counts from now on.
  void watch() {
    counting_ = std::thread([this] {
      while (!done_) {
        counted_peak = std::max(counted_peak.load(), connection::process_backlog_bytes());
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Runs `push`, which pushes `messages` to them, and waits until every one has them all or was
  // let go (30 s at most).
  template <typename Push>
  void run(uint32_t messages, Push push) {
    for (auto& r : readers_) watch_.add(r->peer);
    const auto begin = clock_type::now();
    watch_.start(begin);
    push();
    const auto settled = [&] {
      for (auto& r : readers_)
        if (r->metadata < messages && !r->ended) return false;
      return true;
    };
    while (!settled() && clock_type::now() < begin + 30s) std::this_thread::sleep_for(5ms);
    took = clock_type::now() - begin;
    std::this_thread::sleep_for(100ms);  // a let-go is seen
    watch_.stop();
    stop_counting();
    for (const auto& t : watch_.times()) let_go += t ? 1 : 0;
    for (auto& r : readers_) complete += r->metadata == messages ? 1 : 0;
  }

  int let_go = 0, complete = 0;
  clock_type::duration took{};
  std::atomic<int64_t> counted_peak{0};

 private:
  void stop_counting() {
    done_ = true;
    if (counting_.joinable()) counting_.join();
  }

  sender_rig& rig_;
  std::vector<std::unique_ptr<paced_reader>> readers_;
  let_go_watch watch_;
  std::atomic<bool> done_{false};
  std::thread counting_;
};

// One run of `burst` 10-MiB metadata messages pushed at once to `receivers` receivers that read
// as fast as they can: how many were let go, when every other one had every message, and the most
// the process counted waiting.
std::string bursts_run(sender_log& log, int receivers, uint32_t burst) {
  constexpr size_t message_bytes = 10 << 20;
  sender_rig rig(log);
  burst_receivers readers(rig, receivers);
  if (!readers.greeted()) return text_of("%d receivers did not come up", receivers);
  readers.watch();
  readers.run(burst, [&] {
    for (uint32_t i = 0; i < burst; ++i) zav::test::send_text_metadata(rig.s, message_bytes);
  });
  return text_of(
      "%d receivers that keep up, %u 10-MiB messages at once: %d let go; %d had every message "
      "after %.1f s; the process counted at most %lld MiB waiting",
      receivers, burst, readers.let_go, readers.complete, seconds(readers.took),
      static_cast<long long>(readers.counted_peak.load() >> 20));
}

// `count` metadata messages of `bytes` text, made and not yet sent.
using made_messages = std::vector<std::unique_ptr<zav::reference::buffer_pack>>;
made_messages make_messages(uint32_t count, size_t bytes) {
  made_messages packs;
  for (uint32_t i = 0; i < count; ++i) {
    packs.push_back(
        std::make_unique<zav::reference::buffer_pack>(zav::reference::message_type_metadata, true));
    packs.back()->slots[0] = zav::test::text_metadata_message(bytes);
  }
  return packs;
}

// Sends the messages to every receiver of the server, back to back, and lets them go.
void push_all(server& s, made_messages& packs) {
  for (auto& pack : packs) s.send(*pack, nullptr);
  packs.clear();
}

// One run of the budget rig: `stalled` senders with `per_sender` receivers each that read nothing
// and share `own_waiting` messages of 1000 KiB of the sender's own waiting, beside one sender whose
// `receivers` read as fast as they can and get `burst` 10-MiB messages pushed back to back.
std::string budget_run(sender_log& log, int stalled, int per_sender, uint32_t own_waiting, int receivers,
                       uint32_t burst) {
  // 40 senders with 13 such messages each are 508 MiB in all: just within the budget.
  constexpr size_t own_bytes = 1000 << 10, burst_bytes = 10 << 20;
  std::vector<std::unique_ptr<sender_rig>> stalled_rigs;
  std::vector<std::unique_ptr<zav::test::receiver_peer>> stalled_peers;
  for (int i = 0; i < stalled; ++i) {
    stalled_rigs.push_back(std::make_unique<sender_rig>(log));
    for (int k = 0; k < per_sender; ++k) {
      stalled_peers.push_back(std::make_unique<zav::test::receiver_peer>(
          stalled_rigs.back()->s.port(), "127.0.0.1", 16 << 10));
      stalled_peers.back()->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
    }
  }
  for (auto& rig : stalled_rigs)
    if (!rig->greeted(per_sender)) return "the receivers that read nothing did not come up";
  sender_rig rig(log);
  burst_receivers readers(rig, receivers);
  if (!readers.greeted()) return text_of("%d receivers did not come up", receivers);
  readers.watch();
  // First a message far larger than what the socket buffers take, in which the send is held up
  // once it has taken it out of the queue; then the receiver's own messages, which wait. The
  // messages are made beforehand, so that the pushes come back to back.
  std::vector<made_messages> holding(stalled), own(stalled);
  for (int i = 0; i < stalled; ++i) {
    holding[i] = make_messages(1, 8 << 20);
    own[i] = make_messages(own_waiting, own_bytes);
  }
  made_messages bursts = make_messages(burst, burst_bytes);
  const auto waiting = [&](server& s) {
    uint64_t bytes = 0;
    s.for_each_connection([&](connection& c) { bytes += c.backlog_bytes(); });
    return bytes;
  };
  const auto first_push = clock_type::now();
  for (int i = 0; i < stalled; ++i) push_all(stalled_rigs[i]->s, holding[i]);
  for (auto& r : stalled_rigs)
    for (const auto until = clock_type::now() + 10s;
         waiting(r->s) > 0 && clock_type::now() < until;)
      std::this_thread::sleep_for(1ms);
  for (int i = 0; i < stalled; ++i) push_all(stalled_rigs[i]->s, own[i]);
  const int64_t counted_before = connection::process_backlog_bytes();
  int stalled_open = 0;
  clock_type::duration last_push{};
  readers.run(burst, [&] {
    push_all(rig.s, bursts);
    last_push = clock_type::now() - first_push;
    for (auto& r : stalled_rigs)
      r->s.for_each_connection([&](connection& c) { stalled_open += c.is_open() ? 1 : 0; });
  });
  stalled_peers.clear();
  return text_of(
      "%d receivers that read nothing, %d a sender (%lld MiB counted), %d that keep up and %u "
      "10-MiB messages back to back: %d of those that keep up let go, %d had every message after "
      "%.1f s; %d of those that read nothing kept when the last push returned (%.1f s after the "
      "first); the process counted at most %lld MiB waiting",
      stalled * per_sender, per_sender, static_cast<long long>(counted_before >> 20), receivers, burst,
      readers.let_go,
      readers.complete, seconds(readers.took), stalled_open, seconds(last_push),
      static_cast<long long>(readers.counted_peak.load() >> 20));
}

// Runs one measurement with a log of its own and prints what it saw and why receivers went.
template <typename Run, typename... Args>
void report(Run run, Args... args) {
  sender_log log;
  const std::string seen = run(log, args...);
  std::printf("%s [%s]\n", seen.c_str(), log.reasons().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (which == "keyframes" || which == "all") {
    report(keyframes_run, "a receiver that keeps up alone", true, false, 10s);
    report(keyframes_run, "the slow receiver alone", false, true, 30s);
    report(keyframes_run, "the slow receiver beside one that keeps up", true, true, 20s);
  }
  if (which == "memory" || which == "all") {
    report(memory_run, 6);
    report(memory_run, 50);
  }
  if (which == "waiting" || which == "all") {
    report(waiting_run, "ten 1-MiB messages pushed at once, read at 1 MB/s", 10u, size_t{1} << 20,
           1e6, std::optional<clock_type::duration>(), clock_type::duration(20s));
    report(waiting_run, "an 8-MiB message read at 512 KB/s, 100 bytes pushed 1 s after it", 1u,
           size_t{8} << 20, 512e3, std::optional<clock_type::duration>(1s),
           clock_type::duration(25s));
  }
  if (which == "bursts" || which == "all") {
    for (const uint32_t burst : {2u, 3u})
      for (int run = 0; run < runs; ++run) report(bursts_run, 60, burst);
  }
  if (which == "budget" || which == "all") {
    for (int run = 0; run < runs; ++run) report(budget_run, 40, 1, 13u, 60, 6u);
    for (const uint32_t burst : {2u, 6u})
      for (int run = 0; run < runs; ++run) report(budget_run, 40, 2, 13u, 60, burst);
    for (int run = 0; run < runs; ++run) report(budget_run, 58, 1, 9u, 60, 2u);
  }
  return 0;
}
