// The receiving end of the QUIC transport: one media stream (the video or the audio of one
// connection) that a sender sends over QUIC to the process's server.
//
// The transport registers its stream key with the process's router, takes over the sender's stream
// when it arrives, and cuts it into messages of a 32-bit little-endian length and that many bytes,
// each handed to the destination as begin, writes and end. The creator announces port() with the
// stream's id.
//
// Only the sender may deliver: a stream whose connection comes from another host than the ones
// the creator names is refused (reported through on_refused) and the key waits for the next.
// Anyone who learns a key could otherwise take the stream.
//
// Calling order: construct, test failed() (a transport without a server or router never receives
// anything), announce port(), destroy. The destination outlives the transport.
//
// Threads: the destination is called on the QUIC worker, one call at a time. The destructor waits
// for a call in progress and does not wait for the sender; a message cut short ends with
// end(false) before it returns.
#pragma once

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/device.h"
#include "transport/quic/stream_router.h"

namespace ZAV_quic {

class receive_type {
 public:
  class buffer_destination_type {
   public:
    // A message of this many bytes starts; false skips it (no write, no end).
    virtual bool begin(uint32_t total) = 0;
    // The next bytes of the current message; returns how many were taken. Taking none abandons
    // the message: its remaining bytes are skipped and end(false) follows.
    virtual uint32_t write(const uint8_t* bytes, uint32_t length) = 0;
    // The current message is over: complete, or cut short.
    virtual void end(bool complete) = 0;

   protected:
    ~buffer_destination_type() = default;
  };

  // The peer host of a refused stream, as text; on the QUIC worker.
  using refused_callback = std::function<void(const std::string&)>;

  // `senders`: the hosts that may deliver (a sender on this machine also over 127.0.0.1); empty:
  // any host.
  receive_type(const stream_key& key, buffer_destination_type* destination,
               const std::vector<asio::ip::address>& senders = {},
               refused_callback on_refused = nullptr);
  ~receive_type();
  receive_type(const receive_type&) = delete;
  receive_type& operator=(const receive_type&) = delete;

  // Construction failed, or the sender's stream has closed.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The process server's UDP port.
  uint16_t port() const { return port_; }

  // The router's hand-over (under the router mutex) and the stream's callbacks.
  void on_stream(vlm_quic::stream_type& stream);
  uint32_t on_stream_data(const uint8_t* data, uint32_t length);
  void on_closed();

 private:
  void finish_message();
  bool from_sender(const vlm_quic::stream_type& stream, std::string& host) const;

  std::atomic<bool> failed_{true};
  buffer_destination_type* destination_;
  vlm_quic::stream_type stream_;
  std::shared_ptr<details::receiver_impl_type> router_;
  std::shared_ptr<details::server_impl_type> server_;
  stream_key key_;
  uint16_t port_ = 0;
  // The length bytes of a message as they come, then the payload bytes still expected.
  uint32_t word_ = 0;
  uint32_t length_bytes_ = 0;  // 0 to 4; 4 while a payload is read
  bool accepting_ = false;
  std::vector<asio::ip::address> senders_;  // empty: any host
  refused_callback on_refused_;
};

}  // namespace ZAV_quic
