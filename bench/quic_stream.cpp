// Loopback throughput of one QUIC stream of the library's engine moving 1 GiB per iteration (1024
// sends of 1 MiB, each completed on acknowledgement; the receiving handler copies every byte out,
// as the receive transport does) against one plain TCP connection moving the same bytes.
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

#include "ratio_report.h"
#include "transport/quic/engine.h"
#include "transport/quic/library_context.h"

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
BENCHMARK(plain_tcp_stream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report({zav::bench::ratio_report::pair{"quic_stream", "plain_tcp_stream"}});
  return report.run(argc, argv);
}
