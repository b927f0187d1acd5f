// Loopback throughput of one multi-TCP stream (sender, receiver, reassembly and a destination that
// takes each message whole, as the receiver's stream adapter would) against a single plain TCP
// connection moving the same messages from one buffer into another, at the size of a large
// message (4 MiB) and of a 1080p Kestrel frame (about 470 KB).
//
// Both ends deliver every message whole into a buffer the application sees: the plain reader
// receives straight into it, which is what a reader of a single TCP stream does with the message
// it is given the length of; the multi-TCP receiver reads the packets' payloads straight into the
// message's block and lends the block to the destination, which holds it until the next message
// (a message that does not lie in one piece is copied through write()).
//
// Besides Gbit/s, each run reports the CPU time per Gbit delivered of the sending end (the calling
// thread and the sender's own threads), of the receiving end (the receiver's threads, or the plain
// reader) and of both together; the kernel's work on a thread's behalf is counted on that thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "copying_sink.h"
#include "ratio_report.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

constexpr int messages_per_iteration = 8;

std::set<pid_t> process_threads() {
  std::set<pid_t> threads;
  DIR* directory = ::opendir("/proc/self/task");
  if (!directory) return threads;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') threads.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(directory);
  return threads;
}

// The CPU time of some of this process's threads, from their per-thread clocks (the kernel's
// encoding of a thread's scheduler clock, as pthread_getcpuclockid gives it).
class thread_cpu {
 public:
  void add(pid_t thread) { threads_.insert(thread); }
  // The threads started since `before` was listed.
  void add_started(const std::set<pid_t>& before) {
    for (const pid_t thread : process_threads())
      if (!before.count(thread)) threads_.insert(thread);
  }
  // Seconds spent runnable but waiting for a CPU, from the scheduler's per-thread statistics.
  double run_delay() const {
    double total = 0;
    for (const pid_t thread : threads_) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(thread));
      FILE* file = std::fopen(path, "r");
      if (!file) continue;
      unsigned long long running = 0, waiting = 0;
      if (std::fscanf(file, "%llu %llu", &running, &waiting) == 2) total += static_cast<double>(waiting) / 1e9;
      std::fclose(file);
    }
    return total;
  }
  double seconds() const {
    double total = 0;
    for (const pid_t thread : threads_) {
      const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6);
      timespec spent{};
      if (::clock_gettime(clock, &spent) == 0) total += static_cast<double>(spent.tv_sec) + spent.tv_nsec / 1e9;
    }
    return total;
  }

 private:
  std::set<pid_t> threads_;
};

// CPU seconds per Gbit of each side, by run name, for the summary after the runs.
std::map<std::string, double>& total_cpu_per_gbit() {
  static std::map<std::string, double> figures;
  return figures;
}

// Measures both ends' CPU across the benchmark loop and reports it with the throughput.
class end_to_end_meter {
 public:
  end_to_end_meter(const thread_cpu& sending, const thread_cpu& receiving)
      : sending_(sending), receiving_(receiving), send_start_(sending.seconds()), receive_start_(receiving.seconds()),
        send_waiting_(sending.run_delay()), receive_waiting_(receiving.run_delay()),
        start_(std::chrono::steady_clock::now()) {}

  void report(benchmark::State& state, const char* family, uint64_t bytes) const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double gbit = static_cast<double>(bytes) * 8 / 1e9;
    const double send_cpu = sending_.seconds() - send_start_;
    const double receive_cpu = receiving_.seconds() - receive_start_;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Gbit/s"] = benchmark::Counter(gbit, benchmark::Counter::kIsRate);
    if (gbit <= 0 || seconds <= 0) return;
    state.counters["send_cpu_s/Gbit"] = send_cpu / gbit;
    state.counters["recv_cpu_s/Gbit"] = receive_cpu / gbit;
    state.counters["cpu_s/Gbit"] = (send_cpu + receive_cpu) / gbit;
    // CPU seconds per second of each end (near 1: that end bounds the throughput), and seconds
    // runnable but not run per second (high: the machine's load held it back, not the work).
    state.counters["send_busy"] = send_cpu / seconds;
    state.counters["recv_busy"] = receive_cpu / seconds;
    state.counters["send_runq"] = (sending_.run_delay() - send_waiting_) / seconds;
    state.counters["recv_runq"] = (receiving_.run_delay() - receive_waiting_) / seconds;
    total_cpu_per_gbit()[std::string(family) + "/" + std::to_string(state.range(0))] = (send_cpu + receive_cpu) / gbit;
  }

 private:
  const thread_cpu& sending_;
  const thread_cpu& receiving_;
  double send_start_, receive_start_;
  double send_waiting_, receive_waiting_;
  std::chrono::steady_clock::time_point start_;
};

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
  // True when the count was reached.
  bool wait_for(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// What an application (through the receiver's stream adapter) does with each message: takes it
// whole, as the transport lends it, and holds it until the next one comes; a message the
// transport could not lend in one piece is copied into a buffer of its own.
class holding_destination : public zav::bench::copying_sink {
 public:
  using copying_sink::copying_sink;
  bool take(ZAV_multicast::lent_message& message) override {
    held_ = std::move(message);
    delivered.add(1);
    return true;
  }
  void end() override {
    copying_sink::end();
    delivered.add(1);
  }

  message_counter delivered;

 private:
  ZAV_multicast::lent_message held_;
};

uint64_t delivered(const ZAV_tcp::receive& receiver) { return receiver.message_counts().delivered; }

uint64_t settled(const ZAV_tcp::receive& receiver) {
  const auto counts = receiver.message_counts();
  return counts.delivered + counts.dropped_backlog + counts.dropped_incomplete + counts.refused;
}

void mtcp_stream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  holding_destination destination(size);
  thread_cpu receiving, sending;
  const auto before_receiver = process_threads();
  ZAV_tcp::receive receiver({}, &destination);
  receiving.add_started(before_receiver);
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = receiver.port();
  config.wait = 2'500'000;
  const auto before_sender = process_threads();
  ZAV_tcp::send sender(config);
  sending.add_started(before_sender);
  sending.add(::gettid());
  if (receiver.failed() || sender.failed()) {
    state.SkipWithError("no connection");
    return;
  }
  while (sender.connection_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ZAV_tcp::packetize packetizer(&sender);
  const std::vector<uint8_t> message(size, 0x5A);
  uint64_t sent = 0;
  const end_to_end_meter meter(sending, receiving);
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
    // delivered ones count. The wait is for the messages not dropped so far, so that one drop
    // does not leave every later batch waiting out the time-out. The receiver publishes its
    // counts just after the last delivery; a short sleep, not a spin, bridges that moment so that
    // the waiting costs the sending end nothing.
    while (settled(receiver) < sent) {
      const uint64_t not_dropped = sent - (settled(receiver) - delivered(receiver));
      if (destination.delivered.wait_for(not_dropped, std::chrono::milliseconds(1)))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  meter.report(state, "mtcp_stream", delivered(receiver) * size);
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
  thread_cpu receiving, sending;
  sending.add(::gettid());
  std::atomic<pid_t> reader_thread{0};
  std::thread reading([&] {
    reader_thread = ::gettid();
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
  while (reader_thread.load() == 0) std::this_thread::yield();
  receiving.add(reader_thread.load());
  const std::vector<uint8_t> message(size, 0x5A);
  uint64_t sent = 0;
  const end_to_end_meter meter(sending, receiving);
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
  meter.report(state, "plain_tcp_stream", sent * size);
  ::shutdown(writer, SHUT_RDWR);
  reading.join();
  ::close(writer);
  ::close(reader);
  ::close(listener);
}

// 4 MiB, and a 1080p Kestrel frame. Each size's two runs follow each other, so that a change in
// the machine's load between them shows in their ratio as little as it can.
BENCHMARK(mtcp_stream)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(plain_tcp_stream)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(mtcp_stream)->Arg(470'000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(plain_tcp_stream)->Arg(470'000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({zav::bench::ratio_report::pair{"mtcp_stream", "plain_tcp_stream"}});
  const int status = report.run(argc, argv);
  std::printf("\nCPU seconds per Gbit, both ends, to the reference's (lower is cheaper):\n");
  for (const auto& [name, cpu] : total_cpu_per_gbit()) {
    if (name.rfind("mtcp_stream/", 0) != 0) continue;
    const auto reference = total_cpu_per_gbit().find("plain_tcp_stream" + name.substr(std::strlen("mtcp_stream")));
    if (reference == total_cpu_per_gbit().end() || reference->second <= 0) continue;
    std::printf("  %-44s %8.2fx  (%.3f vs %.3f)\n", name.c_str(), cpu / reference->second, cpu, reference->second);
  }
  return status;
}
