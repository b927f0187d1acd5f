// What it costs when a multi-TCP receiver's whole process stops for a moment (a long collection
// pause, swapping or a starved processor) and then runs on: the sender streams one numbered
// message every 10 ms from this process to a receiver in a child process, which is stopped
// (SIGSTOP) one second into the stream for the pause given and then let go on (SIGCONT). On
// loopback, and between two network namespaces (root only), where the sender paces each message
// over its frame's duration: joined by a veth pair, and through the tests' forwarder (lossy_bridge,
// with no loss and no delay), whose links carry one 1448-byte segment a frame. Each run prints the
// connections the sender gave up, the messages lost in all, those lost from 100 ms before the stop
// to 500 ms after the resume, and what the receiver counted as dropped (incomplete, behind a
// backlog).
//
// Usage: bench_multi_tcp_receiver_pause [runs of the loopback and forwarder 1.5 s rows, default 10]
//        [runs of the other rows, default 3] [loopback|namespaces|forwarder|all, default all]
//        [message bytes, default 200000, 20000 and 1000] [pause in ms, default 1500, 2000 and 3000]
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/receiver_process.h"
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

void run(const path& where, size_t size, std::chrono::milliseconds pause) {
  zav::test::receiver_process receiver({self_path(), "--receiver"}, where.receiving ? where.receiving->name() : "");
  if (receiver.port() == 0) {
    std::printf("%-10s %7zu %5.1f  no receiver\n", where.name, size, pause.count() / 1000.0);
    return;
  }
  std::unique_ptr<ZAV_tcp::send> sender;
  if (where.sending) {
    sender = zav::test::sender_within(*where.sending, where.receiver_address, receiver.port(), 2'500'000);
  } else {
    ZAV_tcp::send::config_type config;
    config.address = asio::ip::make_address(where.receiver_address);
    config.port = receiver.port();
    config.wait = 2'500'000;
    sender = std::make_unique<ZAV_tcp::send>(config);
  }
  if (sender->failed() || !zav::test::eventually([&] { return sender->connection_count() >= 2; }, 10s)) {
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
  std::vector<bool> came(sent, false);
  for (const uint32_t n : receiver.arrivals())
    if (n < sent) came[n] = true;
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
  if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return zav::test::serve_receiver_process();
  selection chosen;
  if (argc > 1) chosen.first_runs = std::max(1, std::atoi(argv[1]));
  if (argc > 2) chosen.other_runs = std::max(1, std::atoi(argv[2]));
  const std::string which = argc > 3 ? argv[3] : "all";
  if (argc > 4) chosen.size = std::strtoul(argv[4], nullptr, 10);
  if (argc > 5) chosen.pause = std::chrono::milliseconds(std::atoi(argv[5]));
  std::printf("one message every 10 ms; the receiver's process stopped 1 s in for the pause given\n");
  std::printf("%-10s %7s %5s  %8s  %13s  %9s  %10s %8s\n", "path", "bytes", "pause", "given_up", "lost",
              "at_resume", "incomplete", "backlog");
  const auto wanted = [&](const char* name) { return which == "all" || which == name; };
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
    const zav::test::lossy_bridge bridge(95, 0, std::chrono::microseconds(0), 1);
    rows({"forwarder", &bridge.a, &bridge.b, bridge.address(2), true}, chosen);
  }
  return 0;
}
