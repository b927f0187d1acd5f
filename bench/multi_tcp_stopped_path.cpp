// What a multi-TCP connection whose path stops for good costs a stream, from a round trip of
// nearly nothing to one of 200 ms: two network namespaces (made by the program, root only)
// through the tests' bridge, which holds every frame D ms each way; one sender and one receiver
// with one adapter a side (the sender's dial and the receiver's dial-back); 5000 B every 10 ms.
// After 3 s of streaming every segment of the dial's pair of ports is dropped for the rest of the
// row (8 s): the dial's peer acknowledges nothing more while the dial-back carries on.
//
// Rows: stopped_path/D for D = 0, 10, 50 and 100 ms (round trips of about 0, 20, 100 and 200 ms).
//
// Counters: given_up_after_ms (from the drop to the first give-up the sender's judge said; -1:
// none), longest_gap_ms (the longest time between two messages delivered, from the drop on;
// the receiver gives a gap up after a second), lost (messages sent and never delivered),
// given_up (connections the sender gave up) and connections_after (the sender's at the end).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/eventually.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ZAV_tcp::receive;
using sender_type = ZAV_tcp::send;
using zav::test::message_stream;
using zav::test::timed_destination;

void stopped_path(benchmark::State& state) {
  for (auto _ : state) {
    zav::test::lossy_bridge bridge(96, 0.0, std::chrono::milliseconds(state.range(0)), 1);
    timed_destination destination;
    auto receiver = bridge.b.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
    std::atomic<int64_t> acted_ns{0};  // clock_type's count of the first give-up
    auto sender = zav::test::sender_within(bridge.a, bridge.address(2), receiver->port(), 10'000'000);
    sender->set_judge_observer([&](const sender_type::judge_event& e) {
      if (!e.look && e.verdict.action != ZAV_tcp::tcp_details::connection_verdict::action_type::keep) {
        int64_t none = 0;
        acted_ns.compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
      }
    });
    if (sender->failed() || !zav::test::eventually([&] { return sender->connection_count() == 2; }, 20s)) {
      state.SkipWithError("no two connections");
      return;
    }
    message_stream stream(*sender, 5000, {1, 100});
    std::this_thread::sleep_for(3s);
    const auto dropped = clock_type::now();
    bridge.drop_flow(sender->port(), receiver->port());
    std::this_thread::sleep_for(8s);
    stream.stop();
    const uint32_t sent = stream.sent();
    zav::test::eventually(
        [&] {
          const auto a = destination.arrivals();
          return !a.empty() && a.back().first == sent - 1;
        },
        5s);

    const auto arrivals = destination.arrivals();
    double longest = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
      if (arrivals[i].second < dropped) continue;
      longest = std::max(
          longest, std::chrono::duration<double, std::milli>(arrivals[i].second - arrivals[i - 1].second).count());
    }
    std::vector<bool> came(sent, false);
    for (const auto& arrival : arrivals)
      if (arrival.first < sent) came[arrival.first] = true;
    const int64_t acted = acted_ns.load();
    state.counters["given_up_after_ms"] =
        acted == 0 ? -1.0
                   : std::chrono::duration<double, std::milli>(clock_type::time_point(clock_type::duration(acted)) -
                                                               dropped)
                         .count();
    state.counters["longest_gap_ms"] = longest;
    state.counters["lost"] = double(std::count(came.begin(), came.end(), false));
    state.counters["given_up"] = double(sender->given_up_count());
    state.counters["connections_after"] = double(sender->connection_count());
    sender.reset();
    receiver.reset();
  }
}

BENCHMARK(stopped_path)->Arg(0)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!zav::test::network_namespaces_available()) {
    std::fprintf(stderr, "needs root and iproute2 (network namespaces)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
