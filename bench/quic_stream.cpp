// Loopback throughput of QUIC against multi-TCP and against one plain TCP connection:
// - the library's QUIC and multi-TCP transports carrying frames of 4 MiB and 470 KB, with the
//   process's CPU per Gbit of each;
// - one stream of the engine moving 1 GiB per iteration (1024 sends of 1 MiB);
// - 64 streams of the wrapper, all on one shared connection (equal options) or each on a
//   connection of its own (a disconnect time-out per stream keeps them apart), 1 MiB per stream
//   and iteration in sends of 64 KiB.
// Every send is referenced, not copied, and completed on acknowledgement; the receiving side copies
// every byte out, as the receive transport does.
// The transport rows run twice: over 127.0.0.1, where QUIC sends datagrams of nearly 64 KiB, and
// (row suffix /1) from a second network namespace over a veth pair with a 1500-byte MTU, where
// QUIC sends the 1452-byte datagrams it sends on any network path (the veth carries multi-TCP's
// segments at 64 KiB, as a network card with segmentation offload would).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "copying_sink.h"
#include "ratio_report.h"
#include "transport/quic/connection_manager.h"
#include "transport/quic/device.h"
#include "transport/quic/engine.h"
#include "transport/quic/engine_worker.h"
#include "transport/quic/library_context.h"
#include "transport/quic/listener.h"
#include "transport/quic/receive.h"
#include "transport/quic/send.h"
#include "transport/quic/stream.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace vlm_quic;
using namespace vlm_quic::engine;

constexpr size_t piece = 1 << 20;
constexpr int pieces_per_iteration = 1024;  // 1 GiB

// Counts bytes and wakes a waiter when a total is reached.
class byte_counter {
 public:
  void add(uint64_t n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  bool wait_for(uint64_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

void quic_stream(benchmark::State& state) {
  auto server_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  auto client_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  if (!server_context || !client_context) {
    state.SkipWithError("no QUIC");
    return;
  }
  std::vector<uint8_t> sink(piece);
  size_t sink_at = 0;
  byte_counter received;
  std::mutex held_mutex;
  std::vector<std::shared_ptr<connection>> accepted;
  std::vector<std::shared_ptr<stream>> peer_streams;
  auto on_receive = [&](stream&, stream_event& event) {
    if (event.type != stream_event_type::receive) return status_success;
    for (uint32_t b = 0; b < event.buffer_count; ++b) {
      const uint8_t* data = event.buffers[b].data;
      size_t left = event.buffers[b].length;
      while (left > 0) {
        const size_t n = std::min(left, piece - sink_at);
        std::memcpy(sink.data() + sink_at, data, n);
        sink_at = (sink_at + n) % piece;
        data += n;
        left -= n;
      }
    }
    received.add(event.total_length);
    return status_success;
  };
  std::shared_ptr<listener> server;
  listener::open(*server_context->registration(),
                 [&](listener&, listener_event& event) {
                   event.new_connection->set_configuration(server_context->server_configuration());
                   event.new_connection->set_callback_handler([&](connection&, connection_event& e) {
                     if (e.type == connection_event_type::peer_stream_started) {
                       e.peer_stream->set_callback_handler(on_receive);
                       std::lock_guard lock(held_mutex);
                       peer_streams.push_back(e.peer_stream);
                     }
                     return status_success;
                   });
                   std::lock_guard lock(held_mutex);
                   accepted.push_back(event.new_connection);
                   return status_success;
                 },
                 server);
  address_type at;
  at.parse("127.0.0.1:0");
  server->start(server_context->alpn_buffers(), server_context->alpn_buffer_count(), at);
  address_type bound;
  server->get_local_address(bound);

  std::atomic<bool> connected{false};
  std::shared_ptr<connection> client;
  connection::open(*client_context->registration(),
                   [&](connection&, connection_event& e) {
                     if (e.type == connection_event_type::connected) connected = true;
                     return status_success;
                   },
                   client);
  client->start(client_context->client_configuration(), 0, "127.0.0.1", bound.port());
  for (int i = 0; i < 5000 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  byte_counter acknowledged;
  std::shared_ptr<stream> out;
  stream::open(*client,
               [&](stream&, stream_event& e) {
                 if (e.type == stream_event_type::send_complete && !e.canceled) acknowledged.add(piece);
                 return status_success;
               },
               out);
  if (!connected || failed(out->start())) {
    state.SkipWithError("no connection");
    return;
  }
  const std::vector<uint8_t> message(piece, 0x5A);
  const buffer one{static_cast<uint32_t>(piece), message.data()};
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < pieces_per_iteration; ++i) {
      // At most 64 MiB in flight, as a sender with a bounded queue would keep.
      acknowledged.wait_for(sent > (64u << 20) ? sent - (64u << 20) : 0);
      if (failed(out->send(&one, 1, nullptr))) {
        state.SkipWithError("send refused");
        return;
      }
      sent += piece;
    }
    if (!received.wait_for(sent)) {
      state.SkipWithError("stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(sent) * 8 / 1e9, benchmark::Counter::kIsRate);
  out->close();
  out.reset();
  client->close();
  client.reset();
  std::lock_guard lock(held_mutex);
  for (auto& s : peer_streams) s->close();
  peer_streams.clear();
  for (auto& c : accepted) c->close();
  accepted.clear();
  server.reset();
}

constexpr int stream_count = 64;
constexpr uint32_t stream_piece = 64 * 1024;
constexpr int pieces_per_stream = 16;  // 1 MiB per stream and iteration
constexpr uint64_t bytes_per_iteration = uint64_t{stream_count} * stream_piece * pieces_per_stream;

void run_streams(benchmark::State& state, bool shared) {
  auto server_library = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  auto client_library = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  if (!server_library || !client_library) {
    state.SkipWithError("no QUIC");
    return;
  }
  byte_counter received;
  std::vector<uint8_t> sink(stream_piece);
  std::mutex held_mutex;
  std::vector<std::unique_ptr<stream_type>> peer_streams;
  {
    connection_manager_type server_manager(server_library);
    server_manager.set_new_stream_handler([&](stream_type& offered) {
      auto taken = std::make_unique<stream_type>(std::move(offered));
      taken->open([] {}, [&](const uint8_t* data, uint32_t length) {
        for (uint32_t done = 0; done < length;) {
          const uint32_t n = std::min(length - done, stream_piece);
          std::memcpy(sink.data(), data + done, n);
          done += n;
        }
        received.add(length);
        return length;
      });
      std::lock_guard lock(held_mutex);
      peer_streams.push_back(std::move(taken));
    });
    listener_options_type at;
    at.address().parse("127.0.0.1:0");
    listener_type listener(server_library, at);
    if (!listener.start(server_manager)) {
      state.SkipWithError("listener");
      return;
    }
    const uint16_t port = listener.options().address().port();
    {
      connection_manager_type client_manager(client_library);
      std::vector<stream_type> streams;
      for (int i = 0; i < stream_count; ++i) {
        connection_options_type options;
        options.remote_address().parse("127.0.0.1");
        options.remote_address().set_port(port);
        if (!shared) options.set_disconnect_timeout(60000 + i);
        streams.emplace_back(client_manager, options);
        if (!streams.back().open([] {}, nullptr)) {
          state.SkipWithError("no stream");
          return;
        }
      }
      const std::vector<uint8_t> message(stream_piece, 0x5A);
      const void* pointer = message.data();
      const uint32_t length = stream_piece;
      byte_counter acknowledged;
      uint64_t sent = 0;
      for (auto _ : state) {
        for (int p = 0; p < pieces_per_stream; ++p)
          for (auto& s : streams)
            s.send(1, &pointer, &length, [&](bool ok) {
              if (ok) acknowledged.add(stream_piece);
            });
        sent += bytes_per_iteration;
        if (!received.wait_for(sent) || !acknowledged.wait_for(sent)) {
          state.SkipWithError("stalled");
          break;
        }
      }
      state.SetBytesProcessed(static_cast<int64_t>(sent));
      state.counters["Gbit/s"] =
          benchmark::Counter(static_cast<double>(sent) * 8 / 1e9, benchmark::Counter::kIsRate);
      state.counters["connections"] =
          static_cast<double>(client_manager.get()->connection_count());
      for (auto& s : streams) s.shutdown();
      streams.clear();
    }
    std::vector<std::unique_ptr<stream_type>> taken;
    {
      std::lock_guard lock(held_mutex);
      taken.swap(peer_streams);
    }
    taken.clear();
  }
}

void quic_64_streams_one_connection(benchmark::State& state) { run_streams(state, true); }
void quic_64_streams_64_connections(benchmark::State& state) { run_streams(state, false); }

void plain_tcp_stream(benchmark::State& state) {
  const int listener_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_fd, 1);
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const int reader = ::accept(listener_fd, nullptr, nullptr);
  byte_counter received;
  std::thread reading([&] {
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      const ssize_t n = ::recv(reader, buffer.data(), piece, 0);
      if (n <= 0) return;
      received.add(static_cast<uint64_t>(n));
    }
  });
  const std::vector<uint8_t> message(piece, 0x5A);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < pieces_per_iteration; ++i) {
      for (size_t done = 0; done < piece;) {
        const ssize_t n = ::send(writer, message.data() + done, piece - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      sent += piece;
    }
    received.wait_for(sent);
  }
  ::shutdown(writer, SHUT_RDWR);
  reading.join();
  ::close(writer);
  ::close(reader);
  ::close(listener_fd);
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(sent) * 8 / 1e9, benchmark::Counter::kIsRate);
}

// --- the library's two stream transports, message by message, measured alike: frames of 4 MiB
// and of a 1080p Kestrel frame (about 470 KB) from the sender's transport object through the
// receiver's into a destination that copies them out, as the receiver's stream adapter does. The
// CPU is the whole process's (user and system), over the timed loop, for both.

class delivered_counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// Copies every message out (as the receiver's stream adapter does) and counts the whole ones; for
// either transport.
class copying_destination : public zav::bench::copying_sink,
                            public ZAV_quic::receive_type::buffer_destination_type {
 public:
  using copying_sink::copying_sink;
  using copying_sink::begin;
  using copying_sink::write;
  bool begin(uint32_t total) override { return begin(size_t{total}); }
  uint32_t write(const uint8_t* bytes, uint32_t length) override {
    return uint32_t(write(bytes, size_t{length}));
  }
  void end(bool complete) override {
    if (complete) end();
  }
  void end() override {
    copying_sink::end();
    delivered.add();
  }

  delivered_counter delivered;
};

// The transport rows' network-sized path: a second network namespace, joined to the benchmark's
// own by a veth pair with a 1500-byte MTU, where the sending side runs. Set up by main; empty name
// when it could not be made.
struct network_path_type {
  std::string name;
  int own = -1;    // the benchmark's namespace
  int other = -1;  // the sending side's
  const char* receiver_address = "10.201.0.1";
};
network_path_type network_path;

// Runs make on a thread in the sending side's namespace (for a path row), so that the sockets and
// threads it makes belong there.
template <typename Make>
auto on_sending_side(benchmark::State& state, Make make) -> decltype(make()) {
  if (state.range(1) == 0) return make();
  decltype(make()) made;
  std::thread([&] {
    if (::setns(network_path.other, CLONE_NEWNET) == 0) made = make();
  }).join();
  return made;
}

// The receiver's address for the row; null when the row's path is missing.
const char* path_address(benchmark::State& state) {
  if (state.range(1) == 0) return "127.0.0.1";
  return network_path.name.empty() ? nullptr : network_path.receiver_address;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::map<std::string, double>& cpu_per_gbit() {
  static std::map<std::string, double> figures;
  return figures;
}

constexpr int frames_per_iteration = 16;

// Runs the loop: `send_one` queues one frame; the iteration waits until every frame arrived or
// was dropped by the transport (`dropped`: how many so far). The multi-TCP receiver drops a frame
// that completes while many packets wait behind it, by design; only delivered frames count.
template <typename Send, typename Dropped>
void timed_frames(benchmark::State& state, const char* family, copying_destination& destination,
                  Send send_one, Dropped dropped) {
  const size_t size = static_cast<size_t>(state.range(0));
  uint64_t sent = 0;
  const uint64_t delivered_before = destination.delivered.count();
  const uint64_t dropped_before = dropped();
  const auto settled = [&] {
    return destination.delivered.count() - delivered_before + dropped() - dropped_before;
  };
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    for (int i = 0; i < frames_per_iteration; ++i) {
      if (!send_one()) {
        state.SkipWithError("send failed");
        return;
      }
      ++sent;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (settled() < sent) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("stalled");
        return;
      }
      // The drop counter is not signalled: a short wait bridges to it.
      destination.delivered.wait_for(delivered_before + sent - (dropped() - dropped_before),
                                     std::chrono::milliseconds(1));
    }
  }
  const uint64_t delivered = destination.delivered.count() - delivered_before;
  const double gbit = double(delivered) * double(size) * 8 / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
  state.counters["Gbit/s"] = benchmark::Counter(gbit, benchmark::Counter::kIsRate);
  state.counters["dropped"] = double(sent - delivered);
  const double per_gbit = (process_cpu_seconds() - cpu_start) / gbit;
  state.counters["cpu_s/Gbit"] = per_gbit;
  cpu_per_gbit()[std::string(family) + "/" + std::to_string(size) + "/" +
                 std::to_string(state.range(1))] = per_gbit;
}

void quic_transport(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const char* address = path_address(state);
  if (!address) {
    state.SkipWithError("no network path");
    return;
  }
  copying_destination destination(size);
  ZAV_quic::receive_type receiver(ZAV_quic::make_stream_key(7), &destination);
  ZAV_quic::send_type::config_unicast_type config;
  config.address = asio::ip::make_address(address);
  config.port = receiver.port();
  config.disconnect_timeout_ms = 2000;
  config.key = ZAV_quic::make_stream_key(7);
  // The engine opens the connections this side starts on its outgoing worker: on a path row that
  // thread moves to the sending side's namespace while the row runs.
  const auto device = ZAV_quic::details::get_device();
  if (device->failed()) {
    state.SkipWithError("no QUIC");
    return;
  }
  const auto& outgoing = device->library()->registration()->get_outgoing_worker();
  const auto move_outgoing = [&](int to) {
    if (state.range(1) != 0) outgoing->run([to] { ::setns(to, CLONE_NEWNET); });
  };
  move_outgoing(network_path.other);
  struct back_home {
    std::function<void()> go;
    ~back_home() { go(); }
  } home{[&] { move_outgoing(network_path.own); }};
  auto sender = on_sending_side(state, [&] { return std::make_unique<ZAV_quic::send_type>(config); });
  if (receiver.failed() || !sender || sender->failed()) {
    state.SkipWithError("no QUIC");
    return;
  }
  // A frame as the sender's fan-out packetizes it: header, type header, payload.
  const std::vector<uint8_t> frame(size, 0x5A);
  ZAV_quic::send_type::packetize_type packetize;
  timed_frames(state, "quic_transport", destination, [&] {
    const auto& records = packetize([&](uint64_t m, uint64_t p) -> std::pair<const void*, uint64_t> {
      if (m != 0 || p > 2) return {nullptr, 0};
      const size_t at[4] = {0, 12, 112, size};
      return {frame.data() + at[p], at[p + 1] - at[p]};
    });
    return (*sender)(records[0], {0, 0}, [](bool) {});
  }, [] { return uint64_t{0}; });
}

void mtcp_transport(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const char* address = path_address(state);
  if (!address) {
    state.SkipWithError("no network path");
    return;
  }
  copying_destination destination(size);
  ZAV_tcp::receive receiver({}, &destination);
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address(address);
  config.port = receiver.port();
  config.wait = 2'500'000;
  auto sending = on_sending_side(state, [&] { return std::make_unique<ZAV_tcp::send>(config); });
  if (receiver.failed() || !sending || sending->failed()) {
    state.SkipWithError("no connection");
    return;
  }
  ZAV_tcp::send& sender = *sending;
  while (sender.connection_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<uint8_t> frame(size, 0x5A);
  ZAV_tcp::packetize packetize(&sender);
  timed_frames(state, "mtcp_transport", destination, [&] {
    const auto packetized = packetize([&](size_t m, size_t p) -> ZAV_tcp::tcp_span {
      if (m != 0 || p > 2) return {};
      const size_t at[4] = {0, 12, 112, size};
      return {frame.data() + at[p], at[p + 1] - at[p]};
    })[0];
    // No frame duration, as the QUIC rows: given one, the transport spreads a frame over seven
    // eighths of it towards a receiver on another address (the path rows), which holds the row
    // to the frame rate instead of the link.
    sender(packetized, {0, 0}, [](bool) {});
    return true;
  }, [&] {
    const auto counts = receiver.message_counts();
    return counts.dropped_backlog + counts.dropped_incomplete + counts.refused;
  });
}

BENCHMARK(quic_stream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quic_64_streams_one_connection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quic_64_streams_64_connections)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plain_tcp_stream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quic_transport)->ArgsProduct({{4 << 20, 470'000}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(mtcp_transport)->ArgsProduct({{4 << 20, 470'000}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // The transports' QUIC server takes UDP 5960 and up: in a network namespace of its own where
  // this may make one, so that it meets no other process's.
  // The network-sized path: a namespace of the benchmark's own name, and a veth pair to it.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0)
      std::fprintf(stderr, "loopback not up in the benchmark's own network namespace\n");
    const std::string name = "zavbench" + std::to_string(::getpid());
    const std::string in_other = "ip netns exec " + name + " ";
    const std::string setup =
        "ip netns add " + name + " && ip link add zavpath0 type veth peer name zavpath1 netns " +
        name + " && ip link set zavpath0 mtu 1500 up && ip addr add 10.201.0.1/24 dev zavpath0 && " +
        in_other + "ip link set lo up && " + in_other + "ip link set zavpath1 mtu 1500 up && " +
        in_other + "ip addr add 10.201.0.2/24 dev zavpath1";
    if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0) {
      network_path.own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      network_path.other = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (network_path.own >= 0 && network_path.other >= 0) network_path.name = name;
    }
    if (network_path.name.empty())
      std::fprintf(stderr, "no network-sized path: its rows are skipped\n");
  }
  zav::bench::ratio_report report(
      {zav::bench::ratio_report::pair{"quic_transport", "mtcp_transport"},
       zav::bench::ratio_report::pair{"quic_stream", "plain_tcp_stream"},
       zav::bench::ratio_report::pair{"quic_64_streams_one_connection", "plain_tcp_stream"},
       zav::bench::ratio_report::pair{"quic_64_streams_64_connections", "plain_tcp_stream"}});
  const int result = report.run(argc, argv);
  if (!network_path.name.empty() &&
      std::system(("ip netns del " + network_path.name + " >/dev/null 2>&1").c_str()) != 0)
    std::fprintf(stderr, "namespace %s left behind\n", network_path.name.c_str());
  std::printf("\nCPU per Gbit, QUIC to multi-TCP (lower is cheaper):\n");
  for (const auto& [name, quic] : cpu_per_gbit()) {
    if (name.rfind("quic_transport/", 0) != 0) continue;
    const auto tcp = cpu_per_gbit().find("mtcp_transport/" + name.substr(15));
    if (tcp != cpu_per_gbit().end() && tcp->second > 0)
      std::printf("  %-44s %8.2fx  (%.3f vs %.3f cpu_s/Gbit)\n", name.c_str(), quic / tcp->second,
                  quic, tcp->second);
  }
  return result;
}
