// One received video or audio stream that reaches a native receiver over a data transport instead
// of its sender-receiver connection: UDP unicast, UDP multicast, multi-TCP or QUIC. The stream owns the
// transport object, which reassembles each message on its own thread and pushes the bytes in
// here (begin, write..., end); the stream rebuilds the wire message from them and hands every
// complete one to its owner, tagged with the kind of transport it came by.
//
// Local ports come from two process-wide counters, one for UDP unicast and one for multi-TCP,
// both starting at 6960; a stream that goes sets its counter back to its port, so that the next
// stream of that kind tries the freed port first. A QUIC stream has the port of the process's one
// QUIC server.
//
// Calling order: create (null when no transport could be started), read port() for the offer,
// destroy (stops the transport and joins its threads; the owner must not hold a lock that its
// message intake waits for).
#pragma once

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/address_helpers.h"
#include "core/logger.h"
#include "core/network_adapters.h"
#include "transport/buffer_destination.h"
#include "transport/quic/receive.h"
#include "wire/wire_message.h"

namespace ZAV_multicast {
class receive;
}
namespace ZAV_tcp {
class receive;
}

namespace zav::reference::recv {

// What a stream needs of the receiver that owns it.
class stream_owner {
 public:
  virtual ~stream_owner() = default;
  virtual Processing::ZAV::Config::logger& stream_logger() = 0;
  virtual const std::string& stream_source_name() const = 0;
  // A complete message (borrowed), on the transport's thread; `kind` is the stream's kind.
  virtual void on_stream_message(wire_message* message, int32_t kind) = 0;
};

class tcp_udp_stream final : public ZAV_multicast::buffer_destination_t,
                             public ZAV_quic::receive_type::buffer_destination_type {
 public:
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;
  using stream_endpoint_t = Processing::ZAV::Plugins::Lib::network::stream_endpoint_t;
  using quic_destination = ZAV_quic::receive_type::buffer_destination_type;

  // Stream kinds; the same numbers tag the messages handed to the owner (0 is the
  // sender-receiver connection itself).
  static constexpr int32_t kind_udp_unicast = 1;
  static constexpr int32_t kind_udp_multicast = 2;
  static constexpr int32_t kind_multi_tcp = 3;
  static constexpr int32_t kind_quic = 4;

  // The first port each counter hands out.
  static constexpr uint32_t first_port = 6960;

  // A unicast stream of kind_udp_unicast or kind_quic (id_text: the stream id in decimal) or
  // kind_multi_tcp (id_text unused). `adapters` limits the local adapters (empty: all); `sender`
  // is the sender's address on the sender-receiver connection: only it (and, for a sender on this
  // machine, 127.0.0.1) may deliver into the stream; a QUIC stream from another host is refused
  // with a log line. `slack`: bytes of room kept after each payload. Null for any other kind, an
  // unreadable id, or when no port could be used (no QUIC server in this process).
  static std::unique_ptr<tcp_udp_stream> create(int32_t kind, stream_owner& owner,
                                                const std::string& id_text,
                                                const std::vector<subnet_t>& adapters,
                                                const asio::ip::address& sender, uint32_t slack);
  // A member of the multicast group of `endpoint` with its stream id. Null for an unspecified
  // address, port 0, an empty or unreadable id, or a group that cannot be joined.
  static std::unique_ptr<tcp_udp_stream> create_multicast(stream_owner& owner,
                                                          const stream_endpoint_t& endpoint,
                                                          uint32_t slack);

  // A stream without a transport yet; create() and create_multicast() start one.
  tcp_udp_stream(int32_t kind, stream_owner& owner, uint32_t slack);
  // Stops the transport, sets the port counter of the kind back to this stream's port and
  // releases a message being rebuilt.
  ~tcp_udp_stream() override;
  tcp_udp_stream(const tcp_udp_stream&) = delete;
  tcp_udp_stream& operator=(const tcp_udp_stream&) = delete;

  int32_t kind() const { return kind_; }
  bool has_transport() const;
  // The local port of the transport; 0 for multicast.
  uint32_t port() const { return port_; }

  // The transport's side, on its one thread. A message below 12 bytes, or above the largest a
  // sender can mean (max_message_bytes), is refused; a begin in the
  // middle of a message abandons it. A total that disagrees with the sizes in the message's
  // header is trusted over the header's payload size. write takes at most up to the end of the
  // header, type header or payload it is in; it takes nothing (which abandons the message) when
  // the header cannot describe a message of the announced total.
  bool begin(size_t total) override;
  size_t write(const uint8_t* bytes, size_t length) override;
  void end() override { finish(true); }
  // The same for the QUIC transport, which ends a message cut short with end(false).
  bool begin(uint32_t total) override { return begin(size_t{total}); }
  uint32_t write(const uint8_t* bytes, uint32_t length) override {
    return uint32_t(write(bytes, size_t{length}));
  }
  void end(bool complete) override { finish(complete); }
  // Hands a complete message to the owner; an incomplete one is dropped. Either way the stream
  // is ready for the next begin.
  void finish(bool complete);

  // The transport names the log line and the owner's messages use.
  static const char* kind_name(int32_t kind);

 private:
  // Builds the message once the header is in; false when it cannot be rebuilt.
  bool make_message();
  void reset_message();

  stream_owner& owner_;
  std::atomic<bool> announced_{false};
  const int32_t kind_;
  std::unique_ptr<ZAV_multicast::receive> udp_;
  std::unique_ptr<ZAV_tcp::receive> tcp_;
  std::unique_ptr<ZAV_quic::receive_type> quic_;
  uint32_t port_ = 0;
  wire_message_ref message_;
  const uint32_t slack_;
  uint64_t written_ = 0;
  uint64_t total_ = 0;
  bool refused_ = false;
  uint8_t header_[wire_header_size] = {};
};

}  // namespace zav::reference::recv
