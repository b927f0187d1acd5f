// What a peer that stops reading one connection of a multi-TCP stream costs, on loopback: a
// receiver with a relay in front of it (the sender's dial goes through the relay, the receiver's
// dial-back straight to the sender), one numbered message every 10 ms, and the relay stops reading
// its connection (and keeps it open) one second into the stream. For each message size, each run
// prints when the last packet went to the stalled connection after the stall (from the transmit
// observer), when that connection was given up and when a new one took its place (from the stall;
// "-" when it never happened), and the messages lost, in all and from the give-up on.
//
// Usage: bench_multi_tcp_stalled_reader [seconds of streaming, default 10] [runs per size, default 3]
//        [relay receive buffer in bytes, default 65536]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/message_stream.h"
#include "support/tcp_proxy.h"
#include "support/udp_streams.h"
#include "transport/tcp_packet.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using clock_type = std::chrono::steady_clock;
using sender_type = ZAV_tcp::send;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One packet as the transmit observer saw it.
struct written {
  clock_type::time_point at;
  const void* connection;
  uint64_t given_up;  // the sender's count of connections given up when it was written
  uint32_t message;
};

void run(size_t size, int seconds, int relay_buffer) {
  zav::test::timed_destination destination;
  ZAV_tcp::receive receiver({}, &destination);
  zav::test::tcp_proxy relay(receiver.port(), relay_buffer);
  sender_type::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = relay.port();
  config.wait = 2'500'000;
  sender_type sender(config);
  if (receiver.failed() || sender.failed() ||
      !zav::test::eventually([&] { return sender.connection_count() == 2 && receiver.connection_count() == 2; },
                             std::chrono::seconds(10))) {
    std::printf("%8zu  no connection\n", size);
    return;
  }
  std::mutex mutex;
  std::vector<written> packets;
  packets.reserve(size_t(seconds) * 100 * (size / ZAV_tcp::tcp_max_payload + 1) + 1024);
  uint32_t messages = 0;
  sender.set_transmit_observer([&](const sender_type::transmit_event& e) {
    std::lock_guard lock(mutex);
    if (e.flags & ZAV_tcp::tcp_flag_first) ++messages;
    packets.push_back({clock_type::now(), e.connection, sender.given_up_count(), messages - 1});
  });

  clock_type::time_point given_up{}, replaced{};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      if (given_up == clock_type::time_point{} && sender.given_up_count() > 0) given_up = clock_type::now();
      if (given_up != clock_type::time_point{} && replaced == clock_type::time_point{} &&
          sender.connection_count() == 2)
        replaced = clock_type::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto stream = std::make_unique<zav::test::message_stream>(sender, size, sender_type::frame_duration_t{1, 100},
                                                             [&] { return sender.given_up_count(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stalled_at = clock_type::now();
  relay.stall();
  std::this_thread::sleep_for(std::chrono::seconds(seconds - 1));
  stream->stop();
  const uint32_t sent = stream->sent();
  const uint32_t first_after = stream->first_in(1);
  stream.reset();
  zav::test::eventually([&] {
    const auto a = destination.arrivals();
    return !a.empty() && a.back().first == sent - 1;
  }, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watching = false;
  watcher.join();

  std::vector<bool> came(sent, false);
  for (const auto& arrival : destination.arrivals())
    if (arrival.first < sent) came[arrival.first] = true;
  uint32_t lost = 0, lost_after = 0;
  for (uint32_t n = 0; n < sent; ++n) {
    if (came[n]) continue;
    ++lost;
    if (n >= first_after) ++lost_after;
  }
  // The stalled connection: of the two listed at the stall, the one whose packets after it belong
  // to lost messages.
  std::map<const void*, std::pair<uint32_t, uint32_t>> share;  // lost, all
  std::lock_guard lock(mutex);
  for (const auto& p : packets) {
    if (p.at < stalled_at || p.given_up != 0 || p.message >= sent) continue;
    auto& s = share[p.connection];
    s.second += 1;
    s.first += came[p.message] ? 0 : 1;
  }
  const void* stalled = nullptr;
  double worst = -1;
  for (const auto& [connection, counts] : share) {
    const double part = double(counts.first) / counts.second;
    if (part > worst) worst = part, stalled = connection;
  }
  clock_type::time_point last{};
  for (const auto& p : packets)
    if (p.connection == stalled && p.given_up == 0 && p.at >= stalled_at) last = p.at;
  const auto since = [&](clock_type::time_point t) {
    char text[32];
    if (t == clock_type::time_point{})
      std::snprintf(text, sizeof text, "%10s", "-");
    else
      std::snprintf(text, sizeof text, "%10.0f", ms(t - stalled_at));
    return std::string(text);
  };
  std::printf("%8zu  %s  %s  %s  %6u of %5u  %8u  %11zu\n", size, since(last).c_str(), since(given_up).c_str(),
              since(replaced).c_str(), lost, sent, lost_after, sender.connection_count());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int relay_buffer = argc > 3 ? std::atoi(argv[3]) : 64 * 1024;
  std::printf("a relay stops reading one of two connections 1 s into %d s of one message every 10 ms\n", seconds);
  std::printf("times in ms from the stall\n");
  std::printf("%8s  %10s  %10s  %10s  %15s  %8s  %11s\n", "bytes", "last_sent", "given_up", "replaced", "lost",
              "lost_after", "connections");
  for (const size_t size : {size_t{1000}, size_t{20'000}, size_t{200'000}})
    for (int r = 0; r < runs; ++r) run(size, seconds, relay_buffer);
  return 0;
}
