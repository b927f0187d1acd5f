// The UDP transport's receiving side: one video or audio stream, received on one socket per local
// adapter (unicast) or as a member of a multicast group. Two I/O threads drain the sockets in
// batches (one `recvmmsg` per batch, runs of datagrams coalesced by the kernel) into a lock-free
// ring of pooled buffers; the decoding thread "zav:udp-dec" answers probes and feeds the
// reassembly window, which hands every complete message to the destination. A full ring holds the
// sockets back, so that bursts wait in the kernel's socket buffers; "Receiving messages to fast."
// reports datagrams the kernel dropped when those overflowed.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/network_adapters.h"
#include "transport/buffer_destination.h"
#include "transport/light_semaphore.h"
#include "core/sequence_ring.h"
#include "transport/udp_datagram.h"
#include "transport/udp_reassembly_window.h"
#include "transport/udp_receive_batch.h"

namespace ZAV_multicast {

namespace details::device {
class instance;
}

class receive {
 public:
  using buffer_destination_t = ZAV_multicast::buffer_destination_t;
  // Diagnostic texts of the receiver and its window; nothing is logged or counted by default.
  using report_type = std::function<void(const char*)>;

  struct config_unicast_type {
    // A multicast address joins that group; any other (the library passes the wildcard) binds one
    // socket per adapter.
    asio::ip::address address;
    uint16_t port = 0;  // 0: the system's choice, then used on every adapter
    uint32_t stream_id = 0;
    std::vector<Processing::ZAV::Plugins::Lib::network::subnet_t> adapter_filter;  // empty: all
    // The sender's addresses where the caller knows them (the control connection's peer): data
    // and probes from any other address are dropped, so a probe from elsewhere opens no path
    // either. A sender on this machine sends from 127.0.0.1, which is then accepted as well.
    // Empty: every address. A group ignores the list.
    std::vector<asio::ip::address> senders;
  };
  struct config_multicast_type {
    asio::ip::address address;  // the group
    uint16_t port = 0;
    uint32_t stream_id = 0;
  };

  // The destination must outlive the receiver; it is called on the decoding thread only.
  receive(const config_unicast_type& config, buffer_destination_t& destination,
          report_type report = {});
  receive(const config_multicast_type& config, buffer_destination_t& destination,
          report_type report = {});
  ~receive();
  receive(const receive&) = delete;
  receive& operator=(const receive&) = delete;

  // True when the set-up failed; the object must then be destroyed.
  bool failed() const { return failed_; }
  uint16_t port() const { return port_; }
  // The local endpoints of the sockets, in binding order.
  std::vector<asio::ip::udp::endpoint> local_endpoints() const;

  // Probe echoes answered per second at most, so that the receiver cannot be made to flood a
  // third party with echoes.
  static constexpr int echo_rounds_per_second = 16;
  // Silence after which partly received messages are given up.
  static constexpr std::chrono::milliseconds silence_limit{500};

 private:
  using ring_type = Processing::ZAV::Plugins::Lib::memory::sequence_ring<udp_datagram*, 1024>;

  bool set_up_multicast();
  bool set_up_unicast();
  void start();
  void allow_senders(const std::vector<asio::ip::address>& senders);
  bool source_allowed(const sockaddr_in6& source) const;
  void start_receive(size_t index);
  void on_readable(size_t index, const std::error_code& error);
  // Receives from the socket until it is empty, then waits for it again; a full ring holds the
  // socket back (`pause`) with the rest of its batch.
  void drain(size_t index);
  // Passes the batch's datagrams on to the decoding thread, dropping those that are not the
  // stream's; false when the ring is full.
  bool hand_over(udp_receive_batch& batch);
  // False when the ring made room meanwhile and the caller goes on draining.
  bool pause(size_t index);
  // The decoding thread made room: the held sockets go on.
  void resume();
  void note_room();
  void decode_main();
  // False for the stop marker.
  bool dispatch(udp_datagram* datagram);
  void echo(const udp_datagram& probe);
  bool echo_allowed();
  void note(const char* text) const;

  std::unique_ptr<details::device::instance> device_;
  std::vector<Processing::ZAV::Plugins::Lib::network::subnet_t> adapter_filter_;
  asio::ip::udp::endpoint local_address_;
  // IPv4 addresses, network byte order, that datagrams may come from; empty: any.
  std::vector<uint32_t> allowed_sources_;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets_;
  std::thread decoder_;
  uint16_t port_ = 0;
  bool failed_ = true;
  // One per socket: its receive buffers.
  std::vector<std::unique_ptr<udp_receive_batch>> batches_;
  // Sockets held back while the ring is full: the kernel's socket buffer, not the ring, absorbs
  // a burst that the decoding thread cannot follow at once.
  std::mutex paused_mutex_;
  std::vector<uint8_t> paused_;
  std::atomic<bool> any_paused_{false};
  std::atomic<uint32_t> taken_{0};  // datagrams the decoding thread took out of the ring
  uint32_t taken_since_pause_ = 0;  // decoding thread only
  buffer_destination_t& destination_;
  std::unique_ptr<ring_type> ring_;
  light_semaphore ring_items_;
  uint32_t stream_id_;
  report_type report_;
  reassembly_window window_;
  // Echo rate limit (decoding thread only).
  std::chrono::steady_clock::time_point echo_window_start_{};
  int echo_rounds_ = 0;
};

}  // namespace ZAV_multicast
