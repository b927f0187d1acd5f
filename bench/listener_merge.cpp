// One discovery-server list of N receivers handled by a receive listener, as its I/O thread
// handles it (decoding, reading and merging): first into an empty list, then again with the same
// names under new ids, which replaces every listed record. list_read times the decoding and
// reading alone; the difference is the two merges.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tdns/endpoint_listeners.h"
#include "tdns/endpoint_xml.h"
#include "tdns/message_encoding.h"

namespace {

namespace tDNS = Processing::ZAV::tDNS;

class quiet_handler final : public tDNS::Common::listener_event_handler {
 public:
  void on_monitor_events(const tDNS::Common::Monitor::monitor_events*) override {}
  void on_endpoints_changed(uint32_t, const std::vector<tDNS::uuid>&) override {}
  void on_connection_state(uint32_t) override {}
};

// Ids numbered within a series, all distinct; about 200 bytes a record, as servers write them.
std::string plain_list(unsigned series, int64_t n) {
  std::string list = "<receivers>";
  for (int64_t i = 0; i < n; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", series,
                  static_cast<unsigned long long>(i));
    list += "<receiver><receiver_id>" + std::string(id) +
            "</receiver_id><name>HOST-" + std::to_string(i % 500) + " (Receiver " +
            std::to_string(i) +
            ")</name><type>video|audio|metadata</type><address>10.1.2.3</address><port>0</port>"
            "</receiver>";
  }
  return list + "</receivers>";
}

void list_merge(benchmark::State& state) {
  const std::string first = *tDNS::Details::encode_message(plain_list(1, state.range(0)));
  const std::string again = *tDNS::Details::encode_message(plain_list(2, state.range(0)));
  quiet_handler handler;
  // No server answers on this port: the listener only merges what it is handed.
  const asio::ip::tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 9);
  std::unique_ptr<tDNS::Receiver::listener> listener;
  for (auto _ : state) {
    state.PauseTiming();
    listener.reset();
    listener = std::make_unique<tDNS::Receiver::listener>(nowhere, &handler);
    state.ResumeTiming();
    listener->base().handle_server_message(first);
    listener->base().handle_server_message(again);
  }
  listener.reset();
  state.counters["bytes_per_list"] = static_cast<double>(first.size());
}
// What list_merge spends before merging: decoding and reading the same two lists.
void list_read(benchmark::State& state) {
  const std::string first = *tDNS::Details::encode_message(plain_list(1, state.range(0)));
  const std::string again = *tDNS::Details::encode_message(plain_list(2, state.range(0)));
  std::vector<std::shared_ptr<tDNS::Receiver::receiver_details>> records;
  for (auto _ : state) {
    for (const std::string* text : {&first, &again}) {
      tDNS::Receiver::read_receivers(tDNS::Details::decode_message(*text), records);
      benchmark::DoNotOptimize(records.data());
    }
  }
}
BENCHMARK(list_read)->Arg(60000)->Arg(66000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(list_merge)->Arg(60000)->Arg(66000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
