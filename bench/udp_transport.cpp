// The UDP transport's data path in memory: packetize a message, lay out every group's datagrams
// with their parity, lose one datagram per group, and rebuild the message in the reassembly window
// (the copy into the receive buffers stands for the kernel's). The reference is one memcpy of the
// message, the least any transport does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "copying_sink.h"
#include "ratio_report.h"
#include "transport/udp_group_batch.h"
#include "transport/udp_packetize.h"
#include "transport/udp_reassembly_window.h"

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

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({zav::bench::ratio_report::pair{"udp_in_memory", "memcpy_reference"}});
  return report.run(argc, argv);
}
