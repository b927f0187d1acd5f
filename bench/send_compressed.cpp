// Application-compressed video fan-out: 4 MiB H.264 packets from a send handle to 8 receivers on
// loopback, referenced (a completion is set, the connections send from the caller's buffer) and
// copied (no completion: one copy per frame), against writev of the same bytes (the wire header,
// the type header and the packet) on 8 plain TCP connections, one writing thread each. Every
// iteration ends when all 8 receivers have read the whole frame.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/send/receiver_peer.h"
#include "ratio_report.h"
#include "send/send_context.h"
#include "zav.h"

namespace {

constexpr size_t packet_size = 4u << 20;
constexpr int receivers = 8;

const std::vector<uint8_t>& packet() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> bytes(packet_size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    std::memset(bytes.data(), 0, 44);
    std::memcpy(&bytes[4], "H264", 4);
    bytes[32] = 1;  // keyframe: every receiver takes it
    return bytes;
  }();
  return p;
}

// Reads messages (12-byte header, type header, payload) from a socket and counts the video
// frames of the packet's size; stops when the socket closes.
class drain {
 public:
  explicit drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~drain() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  int64_t frames() const { return frames_.load(std::memory_order_acquire); }

 private:
  bool read_exact(uint8_t* to, size_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd_, to, n, 0);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd_, scratch_.data(), std::min<uint64_t>(n, scratch_.size()), 0);
      if (got <= 0) return false;
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }
  void run() {
    for (;;) {
      uint8_t header[12];
      if (!read_exact(header, 12)) return;
      uint16_t type;
      uint32_t type_header, payload;
      std::memcpy(&type, header + 2, 2);
      std::memcpy(&type_header, header + 4, 4);
      std::memcpy(&payload, header + 8, 4);
      if (!skip(uint64_t{type_header} + payload)) return;
      if (type == 0 && payload == packet_size) frames_.fetch_add(1, std::memory_order_release);
    }
  }
  int fd_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(1 << 20);
  std::atomic<int64_t> frames_{0};
  std::thread thread_;
};

// Waits until receiver i has counted `base[i] + frames`; false when one has not within 10 s.
bool wait_for(const std::vector<std::unique_ptr<drain>>& drains, const std::vector<int64_t>& base,
              int64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (size_t i = 0; i < drains.size(); ++i)
    while (drains[i]->frames() < base[i] + frames) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  return true;
}

// Each receiver's count once no frame has come for 200 ms.
std::vector<int64_t> settled_counts(const std::vector<std::unique_ptr<drain>>& drains) {
  std::vector<int64_t> counts(drains.size(), -1);
  for (int round = 0; round < 50; ++round) {
    std::vector<int64_t> now;
    for (const auto& d : drains) now.push_back(d->frames());
    if (now == counts) break;
    counts = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return counts;
}

void on_done(void*, const ZAVlib_video_frame_v2_t*) {}

void fan_out(benchmark::State& state, bool referenced) {
  ZAVlib_send_create_t settings{referenced ? "bench referenced" : "bench copied", nullptr, false,
                                false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  if (!h) {
    state.SkipWithError("no send handle");
    return;
  }
  if (referenced) h->set_async_completion(nullptr, &on_done);
  std::vector<std::unique_ptr<zav::test::receiver_peer>> peers;
  std::vector<std::unique_ptr<drain>> drains;
  for (int i = 0; i < receivers; ++i) {
    auto peer = std::make_unique<zav::test::receiver_peer>(h->get_port());
    peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\"/>");
    peer->send_metadata("<zav_video quality=\"high\"/>");
    peer->send_metadata("<zav_enabled_streams video=\"true\" audio=\"false\"/>");
    drains.push_back(std::make_unique<drain>(peer->fd()));
    peers.push_back(std::move(peer));
  }
  ZAVlib_send_instance_t instance = reinterpret_cast<ZAVlib_send_instance_t>(h);
  const std::vector<uint8_t>& p = packet();
  const ZAVlib_video_frame_v2_t frame{1920, 1080, ZAVLIB_FOURCC('H', '2', '6', '4'), 60000, 1001,
                                      0, ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0, p.data(),
                                      static_cast<int32_t>(p.size()), nullptr, 0};
  // Until every receiver takes video.
  int64_t sent = 0;
  for (int64_t tries = 0; tries < 2000; ++tries) {
    ZAVlib_send_send_video_async_v2(instance, &frame);
    ZAVlib_send_send_video_async_v2(instance, nullptr);
    ++sent;
    bool all = true;
    for (const auto& d : drains) all = all && d->frames() > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The warm-up sends faster than the connections drain, so a receiver may have been passed over
  // for some of its frames: each counts on from its own settled count.
  const std::vector<int64_t> base = settled_counts(drains);
  int64_t frames = 0;
  for (auto _ : state) {
    ZAVlib_send_send_video_async_v2(instance, &frame);
    if (!wait_for(drains, base, ++frames)) {
      state.SkipWithError("a receiver was passed over for a frame");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{packet_size} * receivers);
  ZAVlib_send_send_video_async_v2(instance, nullptr);
  drains.clear();
  peers.clear();
  zavlib_send_context::destroy(h);
}

void compressed_referenced(benchmark::State& state) { fan_out(state, true); }
void compressed_copied(benchmark::State& state) { fan_out(state, false); }

// The reference: the same message bytes written with writev by one thread per connection.
void writev_reference(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, receivers);
  std::vector<int> writers, readers;
  std::vector<std::unique_ptr<drain>> drains;
  for (int i = 0; i < receivers; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int server = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    writers.push_back(server);
    readers.push_back(client);
    drains.push_back(std::make_unique<drain>(client));
  }
  close(listener);

  const std::vector<uint8_t>& p = packet();
  uint8_t header[12] = {7, 0, 0, 0, 57, 0, 0, 0};
  const uint32_t payload = packet_size;
  std::memcpy(header + 8, &payload, 4);
  uint8_t type_header[57] = {};
  auto write_frame = [&](int fd) {
    iovec pieces[3] = {{header, 12}, {type_header, 57},
                       {const_cast<uint8_t*>(p.data()), p.size()}};
    size_t left = 12 + 57 + p.size();
    iovec* at = pieces;
    int count = 3;
    while (left > 0) {
      const ssize_t done = writev(fd, at, count);
      if (done <= 0) return;
      left -= static_cast<size_t>(done);
      size_t n = static_cast<size_t>(done);
      while (count > 0 && n >= at->iov_len) {
        n -= at->iov_len;
        ++at;
        --count;
      }
      if (count > 0) {
        at->iov_base = static_cast<uint8_t*>(at->iov_base) + n;
        at->iov_len -= n;
      }
    }
  };
  // One writer thread per connection, as the sender has one send thread per receiver.
  std::atomic<int64_t> round{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int fd : writers)
    threads.emplace_back([&, fd] {
      int64_t done = 0;
      while (!stop) {
        if (round.load(std::memory_order_acquire) == done) {
          std::this_thread::yield();
          continue;
        }
        write_frame(fd);
        ++done;
      }
    });
  const std::vector<int64_t> none(drains.size(), 0);
  int64_t frames = 0;
  for (auto _ : state) {
    round.fetch_add(1, std::memory_order_release);
    if (!wait_for(drains, none, ++frames)) {
      state.SkipWithError("a connection stalled");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{packet_size} * receivers);
  stop = true;
  for (std::thread& t : threads) t.join();
  for (int fd : writers) shutdown(fd, SHUT_RDWR);
  drains.clear();
  for (int fd : writers) close(fd);
  for (int fd : readers) close(fd);
}

BENCHMARK(compressed_referenced)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(compressed_copied)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(writev_reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({{"compressed_referenced", "writev_reference"},
                                   {"compressed_copied", "writev_reference"}});
  return report.run(argc, argv);
}
