// Loopback throughput of one multi-TCP stream of 4 MiB messages (sender, receiver, reassembly and
// a destination that copies each message out, as the receiver's stream adapter does) against a
// single plain TCP connection moving the same bytes from one buffer into another, which is the
// work iperf3 measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "copying_sink.h"
#include "ratio_report.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

constexpr int messages_per_iteration = 8;

// Counts messages and bytes, and blocks a waiter until a count is reached.
class message_counter {
 public:
  void add(uint64_t n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  void wait_for(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  void wait_for(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

class copying_destination : public zav::bench::copying_sink {
 public:
  using copying_sink::copying_sink;
  void end() override {
    copying_sink::end();
    delivered.add(1);
  }

  message_counter delivered;
};

uint64_t delivered(const ZAV_tcp::receive& receiver) { return receiver.message_counts().delivered; }

uint64_t settled(const ZAV_tcp::receive& receiver) {
  const auto counts = receiver.message_counts();
  return counts.delivered + counts.dropped_backlog + counts.dropped_incomplete + counts.refused;
}

void mtcp_stream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  copying_destination destination(size);
  ZAV_tcp::receive receiver({}, &destination);
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = receiver.port();
  config.wait = 2'500'000;
  ZAV_tcp::send sender(config);
  if (receiver.failed() || sender.failed()) {
    state.SkipWithError("no connection");
    return;
  }
  while (sender.connection_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ZAV_tcp::packetize packetizer(&sender);
  const std::vector<uint8_t> message(size, 0x5A);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < messages_per_iteration; ++i) {
      const auto packetized = packetizer([&](size_t m, size_t p) -> ZAV_tcp::tcp_span {
        if (m != 0 || p != 0) return {};
        return {message.data(), message.size()};
      })[0];
      sender(packetized, {1001, 60000}, [](bool) {});
      ++sent;
    }
    // A message that completes while 64 packets wait behind it is dropped by design; only the
    // delivered ones count.
    while (settled(receiver) < sent) destination.delivered.wait_for(sent, std::chrono::milliseconds(5));
  }
  const uint64_t bytes = delivered(receiver) * size;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(sent - delivered(receiver));
}

void plain_tcp_stream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  message_counter received;
  std::thread reading([&] {
    std::vector<uint8_t> buffer(size);
    size_t at = 0;
    for (;;) {
      const ssize_t n = ::recv(reader, buffer.data() + at, size - at, 0);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
      if (at == size) {
        at = 0;
        received.add(1);
      }
    }
  });
  const std::vector<uint8_t> message(size, 0x5A);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < messages_per_iteration; ++i) {
      for (size_t done = 0; done < size;) {
        const ssize_t n = ::send(writer, message.data() + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ++sent;
    }
    received.wait_for(sent);
  }
  ::shutdown(writer, SHUT_RDWR);
  reading.join();
  ::close(writer);
  ::close(reader);
  ::close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(sent * size));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(sent * size) * 8 / 1e9, benchmark::Counter::kIsRate);
}

BENCHMARK(mtcp_stream)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(plain_tcp_stream)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({zav::bench::ratio_report::pair{"mtcp_stream", "plain_tcp_stream"}});
  return report.run(argc, argv);
}
