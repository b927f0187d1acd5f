// One 4 MiB message gathered and written to N connections (socketpairs drained by their own
// threads), against a plain memcpy of the same bytes N times.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ratio_report.h"
#include "wire/message_framing.h"

namespace {

using namespace zav::reference;

// 4u << 20 is 4,194,304 bytes, the payload that every message carries.
constexpr uint32_t payload_size = 4u << 20;

// Each connection is a socketpair whose second end is read by its own thread until read returns 0
// or fails, so writes on the first end do not block on a full buffer. A pair that socketpair
// cannot create is skipped.
struct connections {
  std::vector<int> write_ends;
  std::vector<std::thread> drains;

  explicit connections(int n) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) continue;
      write_ends.push_back(fds[0]);
      drains.emplace_back([fd = fds[1]] {
        std::vector<uint8_t> sink(1 << 20);
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
        close(fd);
      });
    }
  }
  // Shutting down the write ends first gives each drain thread end-of-file, so the joins can
  // return; the write ends are closed only after the joins.
  ~connections() {
    for (int fd : write_ends) shutdown(fd, SHUT_WR);
    for (auto& t : drains) t.join();
    for (int fd : write_ends) close(fd);
  }
};

void message_to_sockets(benchmark::State& state) {
  block_pool pool;
  wire_message_ref message = wire_message_ref::adopt(
      wire_message::wire_message_pooled(message_type_video, 0, 0, payload_size, &pool));
  // The payload is filled once, outside the timed loop, so only gathering and writing are
  // measured.
  std::memset(message->extend_payload(payload_size), 0x5A, payload_size);
  connections links(static_cast<int>(state.range(0)));
  scatter_list pieces;
  for (auto _ : state) {
    for (int fd : links.write_ends) {
      // The message is gathered into pieces again for each connection, and the first failure ends
      // the run with an error.
      if (!gather_message(*message, {}, pieces) || !write_pieces(fd, pieces)) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  // With 4 connections and 100 iterations, the bytes reported are 400 times the message's wire
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                          static_cast<int64_t>(message->wire_size()));
}

void memcpy_copies(benchmark::State& state) {
  const std::vector<uint8_t> from(payload_size + 12 + 57, 0x5A);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      // ClobberMemory keeps the compiler from dropping the repeated copies to the same buffer.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                          static_cast<int64_t>(from.size()));
}

BENCHMARK(message_to_sockets)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime();
BENCHMARK(memcpy_copies)->ArgName("connections")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({ratio_report::pair{"message_to_sockets", "memcpy_copies"}});
  return report.run(argc, argv);
}
