// Peers for the QUIC wrapper's tests, each with its own library context on 127.0.0.1: a receiving
// side (a listener handing connections to a manager whose handler opens every peer stream and
// records what arrives) and helpers to wait for callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/udp_streams.h"
#include "transport/quic/connection.h"
#include "transport/quic/connection_manager.h"
#include "transport/quic/library_context.h"
#include "transport/quic/listener.h"
#include "transport/quic/stream.h"

namespace zav::test::quic {

using namespace std::chrono_literals;

inline vlm_quic::address_type loopback(uint16_t port) {
  vlm_quic::address_type a;
  a.parse("127.0.0.1");
  a.set_port(port);
  return a;
}

inline vlm_quic::library_handle make_library() {
  return vlm_quic::details::library_context::create(vlm_quic::alpn_list("ZAV_SDK_v5"));
}

inline vlm_quic::connection_options_type options_to(uint16_t port) {
  vlm_quic::connection_options_type options;
  options.set_remote_address(loopback(port));
  return options;
}

// A receiving side: every accepted connection goes to the manager; every peer stream is opened
// (unless refuse_streams is set) and its bytes are appended to received.
class receiver {
 public:
  receiver() : library(make_library()), manager(library) {
    vlm_quic::listener_options_type at;
    at.set_address(loopback(0));
    listener = vlm_quic::listener_type(library, at);
    manager.set_new_stream_handler([this](vlm_quic::stream_type& offered) {
      if (refuse_streams) return;
      auto taken = std::make_shared<vlm_quic::stream_type>(std::move(offered));
      auto* raw = taken.get();
      {
        std::lock_guard lock(mutex);
        streams.push_back(taken);
      }
      const size_t index = stream_count++;
      raw->open(
          [this] {
            std::lock_guard lock(mutex);
            ++closed_streams;
            changed.notify_all();
          },
          [this, index](const uint8_t* data, uint32_t length) {
            std::lock_guard lock(mutex);
            offers.emplace_back(reinterpret_cast<const char*>(data), length);
            offer_streams.push_back(index);
            const uint32_t consumed = consume ? consume(length) : length;
            received[index].append(reinterpret_cast<const char*>(data),
                                   std::min(consumed, length));
            total += std::min(consumed, length);
            changed.notify_all();
            return consumed;
          });
    });
    started = listener.start(manager);
    port = listener.options().address().port();
  }
  ~receiver() {
    listener.stop();
    std::vector<std::shared_ptr<vlm_quic::stream_type>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(streams);
    }
    taken.clear();
  }

  bool wait_total(uint64_t bytes, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return total >= bytes; });
  }
  std::string received_on(size_t index) {
    std::lock_guard lock(mutex);
    return received[index];
  }

  vlm_quic::library_handle library;
  vlm_quic::connection_manager_type manager;
  vlm_quic::listener_type listener;
  bool started = false;
  uint16_t port = 0;
  std::atomic<bool> refuse_streams{false};
  std::atomic<size_t> stream_count{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<vlm_quic::stream_type>> streams;
  std::map<size_t, std::string> received;
  std::vector<std::string> offers;  // every offer to on_data, in order
  std::vector<size_t> offer_streams;  // the stream of each offer
  // How much of an offer on_data takes (all of it when empty); called under mutex.
  std::function<uint32_t(uint32_t)> consume;
  uint64_t total = 0;
  int closed_streams = 0;
};

// Forwards datagrams between one client and a server port on 127.0.0.1 and keeps a copy of each,
// until it is cut; then it drops everything, as a peer that vanished without a word.
class relay {
 public:
  explicit relay(uint16_t server_port)
      : front_("127.0.0.1"), back_("127.0.0.1"), server_port_(server_port) {
    thread_ = std::thread([this, server_port] {
      while (!stop_) {
        if (auto d = front_.receive(5)) {
          {
            std::lock_guard lock(mutex_);
            client_address_ = d->address;
            client_port_ = d->port;
          }
          if (!cut_) forward(back_, d->data, "127.0.0.1", server_port, true);
        }
        if (auto d = back_.receive(5)) {
          const auto [address, port] = client();
          if (port && !cut_) forward(front_, d->data, address, port, false);
        }
      }
    });
  }
  ~relay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return front_.port(); }
  void cut() { cut_ = true; }
  // The client's address and port once it has sent something.
  std::pair<std::string, uint16_t> client() {
    std::lock_guard lock(mutex_);
    return {client_address_, client_port_};
  }
  // A datagram from the relay's own ends, as if from the other side: to the client from the port it
  // is connected to, or to the server from the port its client's packets come from.
  void to_client(const zav::test::bytes& data) {
    const auto [address, port] = client();
    front_.send_to(data, address, port);
  }
  void to_server(const zav::test::bytes& data) { back_.send_to(data, "127.0.0.1", server_port_); }
  // The same as datagrams of `segment` bytes in one segmented send (coalesced on arrival); false
  // where the kernel refuses.
  bool to_client_segmented(const zav::test::bytes& data, uint16_t segment) {
    const auto [address, port] = client();
    return front_.send_segmented(data, segment, address, port);
  }
  bool to_server_segmented(const zav::test::bytes& data, uint16_t segment) {
    return back_.send_segmented(data, segment, "127.0.0.1", server_port_);
  }

  // Runs on the relay's thread with each datagram from the client just before it is passed on: an
  // attacker on the path that sees a packet and races its copies ahead of it.
  void before_server(std::function<void(const zav::test::bytes&)> tap) {
    std::lock_guard lock(mutex_);
    before_server_ = std::move(tap);
  }

  struct datagram {
    zav::test::bytes data;
    bool from_client;
  };
  std::vector<datagram> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void forward(const zav::test::plain_udp_socket& out, const zav::test::bytes& data,
               const std::string& address, uint16_t port, bool from_client) {
    std::function<void(const zav::test::bytes&)> tap;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({data, from_client});
      if (from_client) tap = before_server_;
    }
    if (tap) tap(data);
    out.send_to(data, address, port);
  }

  zav::test::plain_udp_socket front_, back_;
  const uint16_t server_port_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::mutex mutex_;
  std::vector<datagram> seen_;
  std::function<void(const zav::test::bytes&)> before_server_;
  std::string client_address_;
  uint16_t client_port_ = 0;
  std::thread thread_;
};

// Records a connection's callbacks.
struct connection_events {
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  std::vector<vlm_quic::connection_type::closed_reason_type> closed;

  auto on_connected() {
    return [this] {
      std::lock_guard lock(mutex);
      ++connected;
      changed.notify_all();
    };
  }
  auto on_closed() {
    return [this](const vlm_quic::connection_type::closed_reason_type& reason) {
      std::lock_guard lock(mutex);
      closed.push_back(reason);
      changed.notify_all();
    };
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
};

// A listener whose callback opens every connection and keeps it, with its events.
struct accepting_peer {
  accepting_peer() : library(make_library()) {
    vlm_quic::listener_options_type at;
    at.set_address(loopback(0));
    listener = vlm_quic::listener_type(library, at);
    started = listener.start([this](vlm_quic::connection_type& offered) {
      auto taken = std::make_unique<vlm_quic::connection_type>(std::move(offered));
      taken->open(events.on_connected(), events.on_closed(), [this](vlm_quic::stream_type& s) {
        if (take_streams) {
          s.open([] {}, [this](const uint8_t*, uint32_t length) {
            peer_bytes += length;
            return length;
          });
          std::lock_guard lock(mutex);
          streams.push_back(std::make_unique<vlm_quic::stream_type>(std::move(s)));
        }
      });
      std::lock_guard lock(mutex);
      connections.push_back(std::move(taken));
    });
    port = listener.options().address().port();
  }
  ~accepting_peer() {
    listener.stop();
    std::vector<std::unique_ptr<vlm_quic::stream_type>> s;
    std::vector<std::unique_ptr<vlm_quic::connection_type>> c;
    {
      std::lock_guard lock(mutex);
      s.swap(streams);
      c.swap(connections);
    }
    s.clear();
    c.clear();
  }
  template <class F>
  void for_each_connection(F f) {
    std::lock_guard lock(mutex);
    for (auto& c : connections) f(*c);
  }
  vlm_quic::connection_type* accepted(size_t i) {
    std::lock_guard lock(mutex);
    return i < connections.size() ? connections[i].get() : nullptr;
  }

  vlm_quic::library_handle library;
  vlm_quic::listener_type listener;
  bool started = false;
  uint16_t port = 0;
  connection_events events;
  std::atomic<bool> take_streams{true};
  std::atomic<uint64_t> peer_bytes{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<vlm_quic::connection_type>> connections;
  std::vector<std::unique_ptr<vlm_quic::stream_type>> streams;
};

// Counts a completion's results.
class completions {
 public:
  std::function<void(bool)> callback() {
    return [this](bool ok) {
      std::lock_guard lock(mutex_);
      ++(ok ? succeeded_ : failed_);
      changed_.notify_all();
    };
  }
  bool wait_count(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return succeeded_ + failed_ >= n; });
  }
  int succeeded() {
    std::lock_guard lock(mutex_);
    return succeeded_;
  }
  int failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int succeeded_ = 0;
  int failed_ = 0;
};

// One send of one buffer: a copy of the text that lives until the completion has run.
inline bool send_text(vlm_quic::stream_type& stream, const std::string& text,
                      std::function<void(bool)> completion) {
  auto kept = std::make_shared<const std::string>(text);
  const void* pointer = kept->data();
  const uint32_t length = static_cast<uint32_t>(kept->size());
  return stream.send(1, &pointer, &length, [kept, completion = std::move(completion)](bool ok) {
    if (completion) completion(ok);
  });
}

}  // namespace zav::test::quic
