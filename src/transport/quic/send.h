// The sending end of the QUIC transport: one media stream (the video or the audio of one receiver
// connection) sent to the receiver's QUIC server.
//
// The transport opens (or shares) a client connection to the receiver through the device's
// connection manager, opens one stream on it and writes the receiver's 16-byte stream key first.
// Each message then goes out as a 32-bit little-endian length and the message's bytes, referenced
// in place: packetize_type records, once per frame, where the parts of every message are, and
// operator() queues one record on the stream. Twenty messages may be in flight; a twenty-first
// waits for one of them to be acknowledged, up to the connection's disconnect time-out (the time
// after which the connection itself gives up a peer that acknowledges nothing), and otherwise
// fails the transport: a receiver that cannot keep up is given up rather than let the sender fall
// behind. A message is acknowledged only once all of its bytes are, which for a large frame takes
// longer than a frame period even on a healthy path, so the wait is not a frame's length.
//
// Calling order: construct, test failed() (drop a failed transport: it never recovers), send
// messages, destroy. The destructor closes the stream, which waits until the receiver has
// acknowledged what was sent or the connection is given up (the disconnect time-out).
//
// Threads: operator() from one sending thread; completions run on the QUIC worker. The caller
// keeps a message's bytes alive until its completion has run.
#pragma once

#include <semaphore.h>

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/network_adapters.h"
#include "transport/quic/device.h"
#include "transport/quic/stream_router.h"

namespace ZAV_quic {

class send_type {
 public:
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;
  using completion_type = std::function<void(bool)>;

  struct config_unicast_type {
    asio::ip::address address;  // the receiver
    uint16_t port = 0;          // its announced QUIC port
    uint32_t disconnect_timeout_ms = 0;
    stream_key key;
    std::vector<subnet_t> subnets;  // local adapters that may be used; empty: any
  };

  // Outstanding sends per stream before a sender has to wait.
  static constexpr int32_t send_slots = 20;
  // How long a sender waits for a slot when the configuration names no disconnect time-out.
  static constexpr uint32_t default_slot_wait_ms = 2000;

  class packetize_type {
   public:
    static constexpr uint32_t max_buffers = 16;  // the length prefix and up to 15 parts

    struct send_message_t {
      uint32_t count = 0;  // 1 + parts; 0 for a message that cannot be sent
      uint32_t lengths[max_buffers] = {};
      uint32_t prefix = 0;  // the payload length, little-endian: buffer 0
      const void* pointers[max_buffers] = {};
      completion_type completion;
    };
    using message_ref = std::shared_ptr<send_message_t>;
    // (message index, part index) -> the part's bytes; a null pointer ends a message's parts, and
    // a null part 0 ends the messages.
    using getter_type = std::function<std::pair<const void*, uint64_t>(uint64_t, uint64_t)>;

    // Records every message the getter yields, replacing the records of the previous run. A
    // message of more than 15 parts, or of more than 4 GiB, gets a record that cannot be sent.
    const std::vector<message_ref>& operator()(const getter_type& getter);
    const std::vector<message_ref>& messages() const { return messages_; }

   private:
    std::vector<message_ref> messages_;
  };
  using send_message_t = packetize_type::send_message_t;

  explicit send_type(const config_unicast_type& config);
  ~send_type();
  send_type(const send_type&) = delete;
  send_type& operator=(const send_type&) = delete;

  // Construction failed, the stream closed, the key could not be sent, or a send failed or timed
  // out.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Fails the transport and wakes a send that waits for a slot (it completes with false); any
  // thread, while the transport lives.
  void cancel();

  // Queues the message. The completion runs exactly once: at once with false when this returns
  // false, else on the QUIC worker once the receiver has acknowledged the message (true) or the
  // send was cancelled (false). The pair is not used.
  bool operator()(const packetize_type::message_ref& message, std::pair<int, int> unused,
                  completion_type completion);

  // The addresses a transport would use for a receiver: the remote host and the local one to bind
  // (unspecified: the system's choice). False when the receiver cannot be reached.
  static bool choose_addresses(const config_unicast_type& config, vlm_quic::address_type& remote,
                               vlm_quic::address_type& local);

 private:
  bool take_slot();
  void release_slot();

  std::atomic<bool> failed_{true};
  int64_t slot_wait_ns_;
  std::shared_ptr<details::device_impl_type> device_;
  vlm_quic::stream_type stream_;
  std::atomic<int32_t> slots_{send_slots};  // negative: senders waiting
  sem_t slot_released_;
};

}  // namespace ZAV_quic
