// What a discovery server can make an advertiser hold: a server that sends monitor requests from
// ever new listener ids, as fast as the connection takes them, for ZAV_FLOOD_SECONDS (30 by
// default) against each exported advertiser (receive and send) with one monitored handle. The
// server reads and discards what the advertiser sends, or reads nothing ("silent").
//
// Counters: peak_rss_mib (the process's peak resident size during the attack), requests (sent),
// connections (the advertiser's, reconnections included) and destroy_ms. One iteration each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tdns/endpoint_details.h"
#include "tdns/endpoint_xml.h"
#include "tdns/message_encoding.h"
#include "tdns/monitor_request.h"
#include "zav_advertiser.h"
#include "zav_lib.h"
#include "zav_recv.h"
#include "zav_send.h"

namespace {

namespace tDNS = Processing::ZAV::tDNS;
using clock_type = std::chrono::steady_clock;

// Measures the memory an advertiser holds while its own discovery server floods it: run_flood
// makes a loopback flood_server, publishes one handle to it, and lets the server answer the
// advertiser's query, learn the published record's id and property names, then send monitor
// requests until the deadline. After publishing, run_flood resets the peak resident mark so that
// VmHWM covers the attack rather than setup. Only the advertiser's destroy is timed; the handle is
// destroyed afterwards, outside the measured span. Sizes are read from the process's own status
// file, where they are given in kB.
uint64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

// An unset variable gives 30 s; a non-numeric one gives 0 from atoi, so run_until returns at once.
int flood_seconds() {
  const char* text = std::getenv("ZAV_FLOOD_SECONDS");
  return text != nullptr ? std::atoi(text) : 30;
}

// The attacking server: one connection at a time (a reconnection replaces it).
class flood_server {
 public:
  // The socket is bound to port 0, so getsockname reports the port the kernel chose, and run_flood
  // puts it in the advertiser's URL.
  flood_server(tDNS::endpoint_kind kind, bool read) : kind_(kind), read_(read) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listen_, 16);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~flood_server() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  size_t requests() const { return requests_; }
  size_t connections() const { return connections_; }

  void run_until(clock_type::time_point end) {
    while (clock_type::now() < end) {
      // poll ignores a negative fd, so before any connection only the listener is watched. Until
      // ready_, the connection is read for the query and the record. After that it is read only
      // when read_ is set, so a silent server leaves the advertiser's sends piling up in the
      // socket buffers.
      pollfd fds[2] = {{listen_, POLLIN, 0}, {fd_, 0, 0}};
      if (fd_ >= 0)
        fds[1].events = static_cast<short>((read_ || !ready_ ? POLLIN : 0) |
                                           (ready_ ? POLLOUT : 0));
      ::poll(fds, 2, 50);
      if (fds[0].revents & POLLIN) accept_one();
      if (fd_ < 0) continue;
      // Hang-up and error go through read_some, whose recv then returns 0 or less and closes the
      // socket; fd_ is then -1, which is why write_some is guarded again.
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_some();
      if (fd_ >= 0 && ready_ && (fds[1].revents & POLLOUT)) write_some();
    }
  }

 private:
  // A new connection replaces the old one and resets its state, so the advertiser must send its
  // query and record again before the flood resumes; each accept is counted, reconnections
  // included.
  void accept_one() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    ++connections_;
    ready_ = false;
    inbox_.clear();
    outbox_.clear();
  }

  void read_some() {
    char block[65536];
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got <= 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (ready_) return;  // discarded
    inbox_.append(block, static_cast<size_t>(got));
    // Messages end in NUL. The loop stops once a record makes ready_ true; whatever follows stays
    // in inbox_ and is never parsed.
    for (size_t end; !ready_ && (end = inbox_.find('\0')) != std::string::npos;) {
      const std::string message = inbox_.substr(0, end);
      inbox_.erase(0, end + 1);
      // size()+1 sends the terminating NUL that c_str provides, as the advertiser's messages use.
      if (message.rfind("<query/>", 0) == 0) {
        const auto answer = tDNS::Details::encode_message("<compatible/>");
        ::send(fd_, answer->c_str(), answer->size() + 1, MSG_NOSIGNAL);
        continue;
      }
      learn_record(tDNS::Details::decode_message(message));
    }
  }

  void learn_record(const std::string& text) {
    std::shared_ptr<tDNS::Common::endpoint_details> record;
    if (kind_ == tDNS::endpoint_kind_receiver)
      record = tDNS::Receiver::read_receiver(text, false);
    else
      record = tDNS::Source::read_source(text, false);
    // An unreadable or invalid record leaves ready_ as it was, so the server keeps waiting for
    // another.
    if (!record || !record->valid()) return;
    id_ = record->id();
    names_.clear();
    for (const auto& row : record->monitor_capabilities())
      if (!row.autosub) names_.push_back(row.name);
    // With no property lacking autosub, ready_ stays false and no request is ever sent.
    ready_ = !names_.empty();
  }

  void write_some() {
    // Writing at most 64 requests per poll turn keeps the listener and the deadline checked
    // between bursts. Each request takes a new listener id from requests_: "flood-0", "flood-1"
    // and so on.
    for (int n = 0; n < 64; ++n) {
      if (outbox_.empty()) {
        tDNS::Common::Monitor::monitor_request request(kind_);
        request.id = id_;
        request.listener_id = "flood-" + std::to_string(requests_++);
        request.property_names = names_;
        outbox_ = *tDNS::Details::encode_message(
            tDNS::Common::Monitor::write_monitor_request(request));
        outbox_.push_back('\0');
      }
      const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // On a partial send, the rest stays in outbox_ and is finished before a new request is
      // built. A refused send waits for the next POLLOUT.
      if (sent <= 0) return;
      outbox_.erase(0, static_cast<size_t>(sent));
    }
  }

  const tDNS::endpoint_kind kind_;
  const bool read_;
  int listen_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string inbox_, outbox_;
  tDNS::uuid id_{};
  std::vector<std::string> names_;
  size_t requests_ = 0;
  size_t connections_ = 0;
};

void report(benchmark::State& state, const flood_server& server, uint64_t peak,
            clock_type::duration destroy) {
  // For example, VmHWM of 524288 kB becomes 536870912 bytes in status_bytes, which is reported as
  // 512 MiB.
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / (1 << 20);
  state.counters["requests"] = static_cast<double>(server.requests());
  state.counters["connections"] = static_cast<double>(server.connections());
  state.counters["destroy_ms"] =
      std::chrono::duration<double, std::milli>(destroy).count();
}

// What publish made: the advertiser's destroy and then the handle's.
struct published {
  std::function<void()> destroy_advertiser;
  std::function<void()> destroy_handle;
};

void run_flood(benchmark::State& state, tDNS::endpoint_kind kind,
               const std::function<published(const char* url)>& publish) {
  for (auto _ : state) {
    // A nonzero argument makes the server read and discard; zero makes it silent.
    flood_server server(kind, state.range(0) != 0);
    const std::string url = "127.0.0.1:" + std::to_string(server.port());
    const published made = publish(url.c_str());
    // Writing 5 to this Linux file resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    server.run_until(clock_type::now() + std::chrono::seconds(flood_seconds()));
    const uint64_t peak = status_bytes("VmHWM");
    const auto start = clock_type::now();
    made.destroy_advertiser();
    const auto destroy = clock_type::now() - start;
    made.destroy_handle();
    report(state, server, peak, destroy);
  }
}

void BM_receive_advertiser_flood(benchmark::State& state) {
  run_flood(state, tDNS::endpoint_kind_receiver, [](const char* url) {
    ZAVlib_recv_create_t settings{};
    ZAVlib_recv_instance_t receiver = ZAVlib_recv_create(&settings);
    ZAVlib_recv_advertiser_create_t create{url};
    ZAVlib_recv_advertiser_instance_t advertiser = ZAVlib_recv_advertiser_create(&create);
    ZAVlib_recv_advertiser_add_receiver(advertiser, receiver, true, true, "flood");
    // The lambdas capture the instances by value, so the returned closures can still destroy them
    // after publish returns.
    return published{[=] { ZAVlib_recv_advertiser_destroy(advertiser); },
                     [=] { ZAVlib_recv_destroy(receiver); }};
  });
}

void BM_send_advertiser_flood(benchmark::State& state) {
  run_flood(state, tDNS::endpoint_kind_source, [](const char* url) {
    ZAVlib_send_create_t settings{};
    settings.name = "flood";
    ZAVlib_send_instance_t sender = ZAVlib_send_create(&settings);
    ZAVlib_send_advertiser_create_t create{url};
    ZAVlib_send_advertiser_instance_t advertiser = ZAVlib_send_advertiser_create(&create);
    ZAVlib_send_advertiser_add_sender(advertiser, sender, true);
    return published{[=] { ZAVlib_send_advertiser_destroy(advertiser); },
                     [=] { ZAVlib_send_destroy(sender); }};
  });
}

// Argument: 1 the server reads (and discards) what it is sent, 0 it reads nothing.
BENCHMARK(BM_receive_advertiser_flood)->ArgName("reading")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_send_advertiser_flood)->ArgName("reading")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The library is initialised before any benchmark creates instances and destroyed only after all
  // have run.
  ZAVlib_initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ZAVlib_destroy();
  return 0;
}
