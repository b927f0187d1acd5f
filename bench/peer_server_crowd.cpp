// The peer discovery server under a crowd of idle clients: `idle` connections that never read,
// spread over `addresses` loopback source addresses (127.x.y.z, each its own peer), then one
// newcomer from the crowd's first address and one from a fresh address. Counters: how long each
// newcomer waited for the whole document (ms; -1 when it got none within 10 s) and how long the
// crowd took to connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "discovery/discovery_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
using zav::reference::mdns::discovery_server;

std::string loopback(uint32_t n) {
  // 127.1.0.1 onwards, never .0 or .255 in the last place.
  const uint32_t host = (127u << 24) | (1u << 16) | ((n / 250) << 8) | (n % 250 + 1);
  in_addr address{htonl(host)};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int connect_from(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds until a whole document arrived; -1 when none did within 10 s.
double document_wait_ms(const std::string& source, uint16_t port) {
  const auto start = clock_type::now();
  const int fd = connect_from(source, port);
  if (fd < 0) return -1;
  double result = -1;
  for (;;) {
    const auto left = std::chrono::seconds(10) - (clock_type::now() - start);
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 ||
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) <= 0)
      break;
    char block[65536];
    const ssize_t got = ::recv(fd, block, sizeof block, 0);
    if (got <= 0) break;
    if (std::string(block, static_cast<size_t>(got)).find('\0') != std::string::npos) {
      result = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
      break;
    }
  }
  ::close(fd);
  return result;
}

void BM_peer_server_crowd(benchmark::State& state) {
  const auto idle = static_cast<uint32_t>(state.range(0));
  const auto addresses = static_cast<uint32_t>(state.range(1));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (auto _ : state) {
    discovery_server server(asio::ip::make_address_v4("0.0.0.0"), 0);
    server.register_service("crowd (cam)", 5961, {"public"}, false, false);
    std::vector<int> crowd;
    const auto start = clock_type::now();
    for (uint32_t i = 0; i < idle; ++i) {
      const int fd = connect_from(addresses == 1 ? "127.0.0.1" : loopback(i % addresses), server.get_port());
      if (fd >= 0) crowd.push_back(fd);
    }
    state.counters["crowd_connect_s"] =
        std::chrono::duration<double>(clock_type::now() - start).count();
    state.counters["crowd_connected"] = static_cast<double>(crowd.size());
    state.counters["attacker_address_ms"] =
        document_wait_ms(addresses == 1 ? "127.0.0.1" : loopback(0), server.get_port());
    state.counters["fresh_address_ms"] = document_wait_ms("127.250.0.1", server.get_port());
    for (const int fd : crowd) ::close(fd);
  }
}

BENCHMARK(BM_peer_server_crowd)
    ->ArgNames({"idle", "addresses"})
    ->Args({300, 1})
    ->Args({10000, 1250})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
