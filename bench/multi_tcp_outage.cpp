// What outages and a stalled connection cost a multi-TCP stream between two machines: two network
// namespaces (made by the program, root only), a 1080p59.94 video stream of 470 KB frames and an
// audio stream of 10 ms frames (1952 bytes), each over its own multi-TCP sender and receiver with
// one adapter a side (the sender's dial and the receiver's dial-back), paced as the sender paces
// them.
//
// Rows:
//   outages/N   a veth pair; after 3 s of streaming the sender's end of the link goes down for
//               0.8 s, N times, 2.5 s apart; then 3 s more.
//   stall       a bridge that forwards every frame; after 3 s every segment of the video dial's
//               pair of ports is dropped for the rest of the row (10 s): that connection's peer
//               acknowledges nothing while the dial-back carries on.
//   lossy/P/D   a bridge that drops P per cent of the packets (5, 2 and 20) and holds each D ms
//               each way, for 30 s of 1280x720-sized video (210 KB frames) beside the audio:
//               what the senders give up on a lossy path that still carries.
//   thin/P/D    the same bridge (5 % each way, 100 ms: a 200 ms round trip) carrying one thin
//               stream alone, 200 B every 20 ms for 60 s: its kernel mends most losses from
//               selective acknowledgments while the cumulative one waits, and now and then the
//               retransmission timer's resend is lost too.
//
// Counters: connections_before and connections_min (both streams' senders, sampled every 10 ms),
// video_connections_after and audio_connections_after, video_fps (video messages delivered over
// the row's time), video_lost and audio_lost (messages sent and never delivered),
// longest_video_pause_ms (the longest time between two delivered video messages, from the fault
// on), failed_sends (messages that found no connection: the sender's owner would reconnect),
// video_given_up and audio_given_up (connections each sender gave up). The thin rows count
// thin_given_up, thin_lost, longest_ack_wait_ms (the longest any connection's bytes in flight
// waited for a cumulative acknowledgment, from the judge's looks) and waits_over_500ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ack_waits.h"
#include "support/eventually.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/udp_streams.h"
#include "core/trace.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using clock_type = std::chrono::steady_clock;
using ZAV_tcp::receive;
using sender_type = ZAV_tcp::send;
using zav::test::message_stream;
using zav::test::timed_destination;

constexpr size_t video_bytes = 470'000;
constexpr size_t video_720p_bytes = 210'000;
constexpr size_t audio_bytes = 1952;

struct stream_pair {
  timed_destination destination;
  std::unique_ptr<receive> receiver;
  std::unique_ptr<sender_type> sender;

  void open(const zav::test::network_namespace& sending, const zav::test::network_namespace& receiving,
            const std::string& receiver_address) {
    receiver = receiving.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
    // Long enough for a first dial whose first segments a lossy path drops.
    sender = zav::test::sender_within(sending, receiver_address, receiver->port(), 10'000'000);
  }
  ~stream_pair() {
    sender.reset();
    receiver.reset();
  }
};

uint32_t lost(timed_destination& destination, uint32_t sent) {
  std::vector<bool> came(sent, false);
  for (const auto& arrival : destination.arrivals())
    if (arrival.first < sent) came[arrival.first] = true;
  return uint32_t(std::count(came.begin(), came.end(), false));
}

// Streams video and audio over the two namespaces; `fault` runs after 3 s of streaming.
template <typename Fault>
void run_row(benchmark::State& state, const zav::test::network_namespace& sending,
             const zav::test::network_namespace& receiving, const std::string& receiver_address, Fault fault,
             size_t video_size = video_bytes) {
  stream_pair video, audio;
  video.open(sending, receiving, receiver_address);
  audio.open(sending, receiving, receiver_address);
  if (video.sender->failed() || audio.sender->failed()) {
    state.SkipWithError("no connection");
    return;
  }
  const auto connections = [&] { return video.sender->connection_count() + audio.sender->connection_count(); };
  const auto settle = clock_type::now() + std::chrono::seconds(5);
  while (connections() < 4 && clock_type::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t before = connections();
  size_t fewest = before;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      fewest = std::min(fewest, connections());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const auto start = clock_type::now();
  message_stream video_stream(*video.sender, video_size, {1001, 60000});
  message_stream audio_stream(*audio.sender, audio_bytes, {480, 48000});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto fault_at = clock_type::now();
  fault(video);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  video_stream.stop();
  audio_stream.stop();
  const auto stopped = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what is still on its way
  sampling = false;
  sampler.join();

  const auto arrivals = video.destination.arrivals();
  double longest = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].second < fault_at) continue;
    longest = std::max(longest, std::chrono::duration<double, std::milli>(arrivals[i].second - arrivals[i - 1].second).count());
  }
  const uint32_t video_sent = video_stream.sent(), audio_sent = audio_stream.sent();
  const uint32_t video_lost = lost(video.destination, video_sent);
  state.counters["connections_before"] = double(before);
  state.counters["connections_min"] = double(fewest);
  state.counters["video_connections_after"] = double(video.sender->connection_count());
  state.counters["audio_connections_after"] = double(audio.sender->connection_count());
  state.counters["video_fps"] =
      double(video_sent - video_lost) / std::chrono::duration<double>(stopped - start).count();
  state.counters["video_lost"] = video_lost;
  state.counters["audio_lost"] = lost(audio.destination, audio_sent);
  state.counters["longest_video_pause_ms"] = longest;
  state.counters["failed_sends"] = video_stream.failed() + audio_stream.failed();
  state.counters["video_given_up"] = double(video.sender->given_up_count());
  state.counters["audio_given_up"] = double(audio.sender->given_up_count());
}

void outages(benchmark::State& state) {
  for (auto _ : state) {
    zav::test::network_namespace sending, receiving;
    const auto link = zav::test::connect_namespaces(sending, "10.93.0.1/24", receiving, "10.93.0.2/24");
    run_row(state, sending, receiving, "10.93.0.2", [&](stream_pair&) {
      for (int64_t i = 0; i < state.range(0); ++i) {
        sending.run("ip link set " + link.first + " down");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        sending.run("ip link set " + link.first + " up");
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));
      }
    });
  }
}

void stall(benchmark::State& state) {
  for (auto _ : state) {
    zav::test::lossy_bridge bridge(94, 0.0, std::chrono::microseconds(0), 1);
    run_row(state, bridge.a, bridge.b, bridge.address(2), [&](stream_pair& video) {
      bridge.drop_flow(video.sender->port(), video.receiver->port());
      std::this_thread::sleep_for(std::chrono::seconds(10));
    });
  }
}

void lossy(benchmark::State& state) {
  static uint64_t runs = 0;  // each run its own losses
  for (auto _ : state) {
    zav::test::lossy_bridge bridge(95, double(state.range(0)) / 100, std::chrono::milliseconds(state.range(1)), ++runs);
    run_row(
        state, bridge.a, bridge.b, bridge.address(2),
        [](stream_pair&) { std::this_thread::sleep_for(std::chrono::seconds(24)); }, video_720p_bytes);
  }
}

void thin(benchmark::State& state) {
  static uint64_t runs = 0;  // each run its own losses
  for (auto _ : state) {
    zav::test::lossy_bridge bridge(92, double(state.range(0)) / 100, std::chrono::milliseconds(state.range(1)),
                                   ++runs);
    zav::test::ack_waits waits;  // before the sender: its judge observer uses it until the sender goes
    stream_pair thin;
    thin.open(bridge.a, bridge.b, bridge.address(2));
    if (thin.sender->failed() ||
        !zav::test::eventually([&] { return thin.sender->connection_count() == 2; }, std::chrono::seconds(20))) {
      state.SkipWithError("no connection");
      return;
    }
    thin.sender->set_judge_observer([&](const sender_type::judge_event& e) {
      if (e.look) waits.look(e.now_ns, *e.look);
    });
    message_stream stream(*thin.sender, 200, {1, 50});
    std::this_thread::sleep_for(std::chrono::seconds(60));
    stream.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what is still on its way
    state.counters["thin_given_up"] = double(thin.sender->given_up_count());
    state.counters["thin_lost"] = lost(thin.destination, stream.sent());
    state.counters["longest_ack_wait_ms"] = double(waits.longest_ns()) / 1e6;
    state.counters["waits_over_500ms"] = double(waits.over_half_second());
  }
}

BENCHMARK(outages)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(stall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(lossy)->Args({5, 20})->Args({2, 40})->Args({20, 20})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(thin)->Args({5, 100})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!zav::test::network_namespaces_available()) {
    std::fprintf(stderr, "needs root and iproute2 (network namespaces)\n");
    return 1;
  }
  // ZAV_OUTAGE_TRACE=1: the transports' diagnostic texts go to the standard error, timed.
  if (const char* trace = std::getenv("ZAV_OUTAGE_TRACE"); trace && *trace == '1') {
    const auto start = clock_type::now();
    Utilities::Thread::set_trace_hook([start](const char* text) {
      std::fprintf(stderr, "%8.3f %s", std::chrono::duration<double>(clock_type::now() - start).count(), text);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
