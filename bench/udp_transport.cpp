// The UDP transport's data path.
//
// In memory: packetize a message, lay out every group's datagrams with their parity, lose one
// datagram per group, and rebuild the message in the reassembly window (the copy into the receive
// buffers stands for the kernel's). The reference is one memcpy of the message, the least any
// transport does.
//
// On a link: a sender and a receiver in two network namespaces joined by a veth pair (made by the
// benchmark, root only), messages streamed with parity; it reports Gbit/s delivered and the
// process's CPU seconds per Gbit. `iperf3 -u` over an identical link is the reference for the
// link's capacity (see bench/udp_iperf_reference.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "copying_sink.h"
#include "ratio_report.h"
#include "transport/udp_group_batch.h"
#include "transport/udp_packetize.h"
#include "transport/udp_reassembly_window.h"
#include "transport/udp_receive.h"
#include "transport/udp_send.h"

namespace {

using namespace ZAV_multicast;
using zav::bench::copying_sink;

std::vector<uint8_t> random_message(size_t size) {
  std::mt19937_64 rng(size);
  std::vector<uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<uint8_t>(rng());
  return out;
}

void udp_in_memory(benchmark::State& state) {
  const auto message = random_message(static_cast<size_t>(state.range(0)));
  packetize packetizer;
  copying_sink sink(message.size());
  reassembly_window window(sink, 1);
  udp_group_batch batch;
  uint16_t counter = 0;
  size_t lost = 0;
  for (auto _ : state) {
    const auto& results = packetizer([&](size_t i, size_t j) -> udp_span {
      return i == 0 && j == 0 ? udp_span{message.data(), message.size()} : udp_span{};
    });
    for (const udp_group* group = results[0]->first_group; group; group = group->next) {
      batch.build(*group, counter, group == results[0]->first_group, !group->next, 1, true);
      for (size_t d = 0; d < batch.size(); ++d) {
        if (d == lost % 15) continue;  // one data datagram of every group goes missing
        udp_datagram* datagram = udp_datagram_pool::acquire();
        size_t at = 0;
        for (int v = 0; v < batch[d].iov_count; ++v) {
          std::memcpy(datagram->bytes + at, batch[d].iov[v].iov_base, batch[d].iov[v].iov_len);
          at += batch[d].iov[v].iov_len;
        }
        datagram->payload_length = static_cast<uint32_t>(at - udp_header_size);
        window.reassemble(datagram);
      }
      ++lost;
    }
  }
  if (sink.messages() != static_cast<size_t>(state.iterations())) state.SkipWithError("message lost");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void memcpy_reference(benchmark::State& state) {
  const auto message = random_message(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> copy(message.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), message.data(), message.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(udp_in_memory)->Arg(1500)->Arg(100000)->Arg(1 << 20);
BENCHMARK(memcpy_reference)->Arg(1500)->Arg(100000)->Arg(1 << 20);

// Two namespaces joined by one veth pair, 10.95.1.1 (sender) and 10.95.1.2 (receiver); removed
// at exit.
class veth_link {
 public:
  static veth_link* get() {
    static veth_link link;
    return link.ready_ ? &link : nullptr;
  }

  template <typename F>
  auto within(bool receiver_side, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + (receiver_side ? b_ : a_)).c_str(), O_RDONLY);
      if (fd >= 0) {
        ::setns(fd, CLONE_NEWNET);
        ::close(fd);
      }
      task();
    }).join();
    return result.get();
  }

 private:
  veth_link() : a_("zavb" + std::to_string(::getpid()) + "a"), b_("zavb" + std::to_string(::getpid()) + "b") {
    const std::string va = "zvb" + std::to_string(::getpid()) + "a", vb = "zvb" + std::to_string(::getpid()) + "b";
    ready_ = ::geteuid() == 0 && shell("ip netns add " + a_) && shell("ip netns add " + b_) &&
             shell("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_) &&
             shell("ip netns exec " + a_ + " ip addr add 10.95.1.1/24 dev " + va) &&
             shell("ip netns exec " + b_ + " ip addr add 10.95.1.2/24 dev " + vb) &&
             shell("ip netns exec " + a_ + " ip link set " + va + " up") &&
             shell("ip netns exec " + b_ + " ip link set " + vb + " up") &&
             shell("ip netns exec " + a_ + " ip link set lo up") &&
             shell("ip netns exec " + b_ + " ip link set lo up");
  }
  ~veth_link() {
    shell("ip netns del " + a_);
    shell("ip netns del " + b_);
  }
  static bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string a_, b_;
  bool ready_ = false;
};

// Counts delivered messages; each message starts with its 8-byte index, so that the sender can
// keep a bounded number on the way and lost messages are seen as gaps.
class counting_destination : public buffer_destination_t {
 public:
  bool begin(size_t) override {
    at_ = 0;
    return true;
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    for (size_t i = 0; i < length && at_ + i < sizeof index_bytes_; ++i) index_bytes_[at_ + i] = bytes[i];
    at_ += length;
    return length;
  }
  void end() override {
    uint64_t index;
    std::memcpy(&index, index_bytes_, sizeof index);
    std::lock_guard lock(mutex_);
    ++delivered_;
    next_ = index + 1;
    changed_.notify_all();
  }
  // Waits until at most `in_flight` of the `sent` messages are beyond the last one delivered.
  void wait(uint64_t sent, uint64_t in_flight) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return sent - next_ <= in_flight; });
  }
  uint64_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t delivered_ = 0;
  uint64_t next_ = 0;
  size_t at_ = 0;
  uint8_t index_bytes_[8] = {};
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One stream over the link: a receiver in the receiving namespace and its sender in the other.
struct veth_stream {
  veth_stream(veth_link& link, uint32_t stream_id) {
    receiver = link.within(true, [&] {
      return std::make_unique<receive>(
          receive::config_unicast_type{asio::ip::address_v4::any(), 0, stream_id, {}}, destination,
          [this](const char* text) {
            if (std::strcmp(text, "Receiving messages to fast.") == 0) ++ring_full;
          });
    });
    ZAV_multicast::send::config_unicast_type config;
    config.address = asio::ip::make_address("10.95.1.2");
    config.port = receiver->port();
    config.stream_id = stream_id;
    sender = link.within(false, [&] { return std::make_unique<ZAV_multicast::send>(config); });
    for (int i = 0; i < 200 && !failed() && sender->data_paths().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool failed() const { return receiver->failed() || sender->failed(); }

  // Queues message `index` of `payload` bytes (plus its 8-byte index).
  void queue(uint64_t index, const std::vector<uint8_t>& payload) {
    uint64_t& header = headers[index % headers.size()];
    header = index;
    const auto message = packetizer([&](size_t i, size_t j) -> udp_span {
      if (i != 0) return {};
      if (j == 0) return {reinterpret_cast<const uint8_t*>(&header), sizeof header};
      return j == 1 ? udp_span{payload.data(), payload.size()} : udp_span{};
    })[0];
    (*sender)(message, {1, 60}, nullptr);
  }

  counting_destination destination;
  std::atomic<uint64_t> ring_full{0};
  std::unique_ptr<receive> receiver;
  std::unique_ptr<ZAV_multicast::send> sender;
  // Per-message index headers, as many as can be on the way (the sender's queue holds 4).
  std::vector<uint64_t> headers = std::vector<uint64_t>(64);
  packetize packetizer;
};

void report_link(benchmark::State& state, double seconds, double cpu, uint64_t delivered_bytes,
                 uint64_t sent, uint64_t delivered, uint64_t ring_full) {
  const double gbit = static_cast<double>(delivered_bytes) * 8 / 1e9;
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(delivered_bytes));
  state.counters["Gbit/s"] = gbit / seconds;
  state.counters["cpu_s_per_Gbit"] = gbit > 0 ? cpu / gbit : 0;
  state.counters["lost"] = static_cast<double>(sent - delivered);
  state.counters["ring_full"] = static_cast<double>(ring_full);
}

// Unlimited: messages of range(0) bytes, as fast as they arrive with up to 1 MB on the way.
void udp_veth(benchmark::State& state) {
  veth_link* link = veth_link::get();
  if (!link) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  const auto size = static_cast<uint64_t>(state.range(0));
  veth_stream stream(*link, 5);
  if (stream.failed()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto payload = random_message(size - 8);
  // Up to 1 MB on the way: a stream is paced by its frames, and much more than the receiver's
  // socket buffer and ring absorb would only measure their overflow.
  const uint64_t in_flight = std::max<uint64_t>(1, (1u << 20) / size);
  uint64_t sent = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      stream.queue(sent, payload);
      stream.destination.wait(++sent, in_flight);
    }
    stream.destination.wait(sent, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t delivered = stream.destination.delivered();
    report_link(state, seconds, cpu_seconds() - cpu_before, delivered * size, sent, delivered,
                stream.ring_full);
  }
}

// range(0) streams of range(1) Mbit/s each, as 60 frames a second, for 5 seconds.
void udp_veth_paced(benchmark::State& state) {
  veth_link* link = veth_link::get();
  if (!link) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  const auto count = static_cast<size_t>(state.range(0));
  const uint64_t frame = static_cast<uint64_t>(state.range(1)) * 1000000 / 8 / 60;
  std::vector<std::unique_ptr<veth_stream>> streams;
  for (size_t i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<veth_stream>(*link, static_cast<uint32_t>(100 + i)));
    if (streams.back()->failed()) {
      state.SkipWithError("set-up failed");
      return;
    }
  }
  const auto payload = random_message(frame - 8);
  constexpr int frames = 5 * 60;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pacers;
    for (auto& stream : streams) {
      pacers.emplace_back([&, s = stream.get()] {
        for (int k = 0; k < frames; ++k) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * k / 60));
          s->queue(static_cast<uint64_t>(k), payload);
        }
      });
    }
    for (auto& pacer : pacers) pacer.join();
    uint64_t delivered = 0, ring_full = 0;
    for (auto& stream : streams) {
      for (int i = 0; i < 5 && stream->destination.delivered() < frames; ++i) {
        stream->destination.wait(frames, 0);
      }
      delivered += stream->destination.delivered();
      ring_full += stream->ring_full;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report_link(state, seconds, cpu_seconds() - cpu_before, delivered * frame, frames * count,
                delivered, ring_full);
  }
}

// The reference: iperf3 -u over an identical link (bench/udp_iperf_reference.sh), datagrams of the
// transport's largest size; range(0) streams of range(1) Mbit/s each, 0 for unlimited.
void iperf3_udp(benchmark::State& state) {
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "udp_iperf_reference.sh").string();
  const std::string rate = state.range(1) == 0 ? "0" : std::to_string(state.range(1)) + "M";
  const std::string command =
      script + " 5 " + rate + " " + std::to_string(state.range(0)) + " 2>/dev/null";
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double gbit_s = 0, lost_percent = 0, cpu_per_gbit = 0, seconds = 0;
    int fields = 0;
    if (out) {
      fields = std::fscanf(out, "iperf3 -u: %lf Gbit/s arrived (%lf%% lost), %lf CPU s per Gbit arrived (both ends) in %lf s",
                           &gbit_s, &lost_percent, &cpu_per_gbit, &seconds);
      ::pclose(out);
    }
    if (fields != 4) {
      state.SkipWithError("iperf3 did not run (needs root and iperf3)");
      return;
    }
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<int64_t>(gbit_s * seconds * 1e9 / 8));
    state.counters["Gbit/s"] = gbit_s;
    state.counters["cpu_s_per_Gbit"] = cpu_per_gbit;
    state.counters["lost_percent"] = lost_percent;
  }
}

BENCHMARK(udp_veth)->Arg(100000)->Arg(1 << 20)->UseManualTime()->Iterations(1);
BENCHMARK(iperf3_udp)->Args({1, 0})->UseManualTime()->Iterations(1);
BENCHMARK(udp_veth_paced)->Args({4, 225})->Args({8, 225})->Args({16, 225})->UseManualTime()->Iterations(1);
BENCHMARK(iperf3_udp)->Args({4, 225})->Args({8, 225})->Args({16, 225})->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({zav::bench::ratio_report::pair{"udp_in_memory", "memcpy_reference"}});
  return report.run(argc, argv);
}
