// How soon a multi-TCP stream is back to its number of connections after one that the receiver
// made from its other address stops for good: a receiver with two addresses on adapters of their
// own (see tests/support/two_address_receiver.h), through the tests' bridge (network namespaces
// made by the program, root only), 20 KB every 1/60 s. 3.5 s into the stream (past the sender's
// start-up window for dial-backs) every segment of one connection from the receiver's address B
// is dropped for the rest of the row; the sender gives it up and owes the stream one in its place.
//
// Rows: lost_dial_back/0 (the receiver uses both addresses, the sender has one adapter: three
// connections) and lost_dial_back/1 (the receiver's adapter filter leaves out the address the
// sender dials, the sender has two adapters: two connections, both from B), one repetition per run.
//
// Counters: given_up_after_ms (from the drop to the give-up), back_after_ms (from the drop until
// the sender has its number of connections again, -1: not within 30 s), connections_after (the
// sender's at the end) and lost (messages from the last give-up on that never arrived).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/network_namespace.h"
#include "support/two_address_receiver.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using zav::test::eventually;
using zav::test::two_address_receiver;

double ms_since(clock_type::time_point from) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - from).count();
}

void lost_dial_back(benchmark::State& state) {
  if (!zav::test::network_namespaces_available()) {
    state.SkipWithError("needs root and iproute2 (network namespaces)");
    return;
  }
  const int net = 197;
  for (auto _ : state) {
    const auto kind = state.range(0) == 0 ? two_address_receiver::setup::uses_both
                                          : two_address_receiver::setup::excludes_the_dialled;
    two_address_receiver path(net, kind);
    std::this_thread::sleep_for(3500ms);
    const auto stopped_ports = path.stop_a_dial_back_from_b();
    if (!stopped_ports) {
      state.SkipWithError("no dial-back from B");
      return;
    }
    const auto dropped = clock_type::now();
    const bool given_up = eventually([&] { return !path.has_connection_with_b(*stopped_ports); }, 20s);
    state.counters["given_up_after_ms"] = given_up ? ms_since(dropped) : -1.0;
    const bool back = eventually([&] { return path.sender->connection_count() == path.connections(); }, 30s);
    state.counters["back_after_ms"] = back ? ms_since(dropped) : -1.0;
    path.stream->stop();
    state.counters["connections_after"] = double(path.sender->connection_count());
    const uint32_t sent = path.stream->sent();
    const uint32_t from = path.stream->first_in(path.sender->given_up_count());
    eventually(
        [&] {
          const auto a = path.destination.arrivals();
          return !a.empty() && a.back().first == sent - 1;
        },
        5s);
    std::vector<bool> came(sent, false);
    for (const auto& arrival : path.destination.arrivals())
      if (arrival.first < sent) came[arrival.first] = true;
    state.counters["lost"] = double(std::count(came.begin() + std::min(from, sent), came.end(), false));
  }
}

BENCHMARK(lost_dial_back)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(7)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
