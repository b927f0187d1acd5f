// Loopback throughput of QUIC against one plain TCP connection moving the same bytes:
// - one stream of the engine moving 1 GiB per iteration (1024 sends of 1 MiB);
// - 64 streams of the wrapper, all on one shared connection (equal options) or each on a
//   connection of its own (a disconnect time-out per stream keeps them apart), 1 MiB per stream
//   and iteration in sends of 64 KiB.
// Every send is referenced, not copied, and completed on acknowledgement; the receiving side copies
// every byte out, as the receive transport does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio_report.h"
#include "transport/quic/connection_manager.h"
#include "transport/quic/engine.h"
#include "transport/quic/library_context.h"
#include "transport/quic/listener.h"
#include "transport/quic/stream.h"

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

BENCHMARK(quic_stream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quic_64_streams_one_connection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(quic_64_streams_64_connections)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plain_tcp_stream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report(
      {zav::bench::ratio_report::pair{"quic_stream", "plain_tcp_stream"},
       zav::bench::ratio_report::pair{"quic_64_streams_one_connection", "plain_tcp_stream"},
       zav::bench::ratio_report::pair{"quic_64_streams_64_connections", "plain_tcp_stream"}});
  return report.run(argc, argv);
}
