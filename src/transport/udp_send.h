// The UDP transport's sending side: the packetized messages of one video or audio stream, sent as
// datagrams to one receiver (unicast) or to a multicast group. Callers queue messages (at most 4
// wait); the sending thread "zav:udp-send" writes the packet headers, adds each group's parity
// datagram and hands every group to the kernel with one `sendmmsg` call, spreading the groups of a
// message over the known paths to the receiver.
//
// Unicast paths are found with probes: every local adapter's probe socket sends two probes to the
// receiver, and every echo the receiver sends back opens a connected data socket from that adapter
// to the echo's source. Until the first echo, datagrams leave from an unbound default socket.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/block_pool.h"
#include "core/network_adapters.h"
#include "transport/light_semaphore.h"
#include "core/sequence_ring.h"
#include "transport/udp_packetize.h"

namespace ZAV_multicast {

namespace details::device {
class instance;
}

// The send buffer of a socket is sized to 1.5 times the share of one message that the socket
// carries: it grows at once for a larger share and shrinks only after 120 messages in a row below
// three quarters of the share it was last sized for.
struct send_buffer_sizing {
  uint32_t high = 0;  // the size requested
  uint32_t low = 0;
  uint32_t below = 0;

  void update(uint32_t share);
};

class send {
 public:
  using packetize = ZAV_multicast::packetize;
  using send_message_t = packetize::send_message_t;
  using completion_type = std::function<void(bool)>;
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;

  struct config_unicast_type {
    asio::ip::address address;  // the receiver, or a multicast group
    uint16_t port = 0;
    uint32_t stream_id = 0;
    std::vector<subnet_t> adapter_filter;  // local adapters that may be used; empty: all
  };
  struct config_multicast_type : config_unicast_type {
    // Time-to-live (IPv4) or hop limit (IPv6): 0 or less keeps the system's default, 1 to 255 is
    // applied, more is refused.
    int32_t hops = 0;
  };

  // An abstract source of bytes for the copying send call.
  class buffer_source_t {
   public:
    virtual ~buffer_source_t() = default;
    virtual size_t total_size() = 0;
    virtual size_t read(uint8_t* destination, size_t maximum) = 0;
    virtual void done() = 0;
  };

  // The port the probe sockets try first, counting up.
  static constexpr uint16_t first_probe_port = 7960;
  // Data paths a unicast stream may have; echoes beyond it open nothing.
  static constexpr size_t max_data_paths = 16;

  explicit send(const config_unicast_type& config);
  // Throws std::out_of_range ("multicast hops value out of range") for hops above 255.
  explicit send(const config_multicast_type& config);
  // Sends what is queued first. No send call may be under way.
  ~send();
  send(const send&) = delete;
  send& operator=(const send&) = delete;

  // True when the set-up failed; the object must then be destroyed.
  bool failed() const { return failed_; }

  // Queues a message (blocking while 4 wait). The message must stay valid until its completion
  // has run, on the sending thread, with true. The frame duration is not used by this transport.
  bool operator()(std::shared_ptr<send_message_t> message, std::pair<int, int> frame_duration,
                  completion_type completion);
  // Copies the source's bytes, packetizes them as one message and queues it.
  bool operator()(buffer_source_t& source, std::pair<int, int> frame_duration,
                  completion_type completion);

  // What the set-up chose and the echoes added, for tests and diagnostics.
  bool parity_enabled() const { return parity_; }
  asio::ip::udp::endpoint destination() const { return destination_; }
  size_t probe_socket_count() const;
  // The multicast time-to-live or hop limit the default socket carries.
  int multicast_hops() const;
  std::vector<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> data_paths() const;

 private:
  struct socket {
    explicit socket(asio::io_context& context) : udp(context) {}
    asio::ip::udp::socket udp;
    uint32_t send_buffer_size = 0;  // last requested SO_SNDBUF
    // Whether sends are still handed over segmented (cleared when the socket refuses).
    bool segmentation = true;
    // Data sockets: the local address of the socket whose echo opened the path (the wildcard
    // for an unbound one), which with the peer identifies the path.
    asio::ip::address path_local;
    // Probe sockets: one echo being received.
    uint8_t echo[7] = {};
    asio::ip::udp::endpoint echo_source;
  };
  struct queued_item {
    completion_type completion;
    std::shared_ptr<send_message_t> message;  // empty: the stop marker
  };

  send(const config_unicast_type& config, int32_t hops);
  bool set_up(int32_t hops);
  bool set_up_probe_sockets(const std::vector<Processing::ZAV::Plugins::Lib::network::network_adapter_t>& adapters);
  void start_probe_receive(socket* probe);
  bool echo_accepted(const asio::ip::udp::endpoint& source) const;
  bool open_data_socket(asio::ip::udp::socket& base, const asio::ip::udp::endpoint& target);
  void enqueue(queued_item item);
  void send_main();
  void send_message(const send_message_t& message, send_buffer_sizing& sizing, uint32_t draw);

  std::unique_ptr<details::device::instance> device_;
  asio::ip::udp::endpoint destination_;
  std::vector<subnet_t> adapter_filter_;
  // Subnets of the adapters the set-up found: echoes are accepted from inside them.
  std::vector<subnet_t> own_subnets_;
  std::vector<std::shared_ptr<socket>> probe_sockets_;
  std::unique_ptr<socket> default_socket_;
  bool parity_ = true;
  // Guards the data sockets; the sending thread holds it for the whole of each message.
  mutable std::mutex sockets_mutex_;
  std::vector<std::shared_ptr<socket>> data_sockets_;
  uint32_t stream_id_;
  uint16_t sequence_ = 0;
  bool failed_ = true;

  std::mutex receive_count_mutex_;
  std::condition_variable receive_count_condition_;
  int32_t pending_receives_ = 0;

  Processing::ZAV::Plugins::Lib::memory::sequence_ring<queued_item, 4> queue_;
  light_semaphore free_slots_{4};
  light_semaphore queued_items_{0};
  std::atomic<bool> thread_started_{false};
  std::thread thread_;

  packetize packetizer_;
  std::mutex packetizer_mutex_;
  Processing::ZAV::Plugins::Lib::memory::block_pool copy_pool_;
};

}  // namespace ZAV_multicast
