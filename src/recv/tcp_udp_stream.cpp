/*
 * Receives one stream's messages over a UDP unicast, UDP multicast, multi-TCP or QUIC transport
 * and rebuilds each wire message from the pieces that transport pushes in. create and
 * create_multicast build the stream and then start one transport that calls back into it. For UDP
 * unicast and multi-TCP, the local port comes from a process-wide counter kept per kind. Each
 * message arrives as begin, then writes that fill the fixed wire header, the type header and the
 * payload in that order, then end. make_message builds the message once the header is in, and
 * finish hands it to the owner only when every announced byte came. The destructor destroys the
 * transport first, then rewinds that kind's counter to the stream's port.
 */
#include "recv/tcp_udp_stream.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

#include "wire/message_limits.h"
#include "transport/tcp_receive.h"
#include "transport/udp_receive.h"

namespace zav::reference::recv {

namespace {

namespace cfg = Processing::ZAV::Config;

// Shared by every stream of a kind. fetch_add gives each attempt its own value, and a destroyed
// stream stores its port back so the next search tries it first.
std::atomic<uint32_t> udp_port_counter{tcp_udp_stream::first_port};
std::atomic<uint32_t> tcp_port_counter{tcp_udp_stream::first_port};

// One attempt per value of the counter modulo 65535, so a search that runs alone visits each
// residue once before giving up.
constexpr uint32_t port_attempts = 65535;

bool read_stream_id(const std::string& text, uint32_t& id) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, id);
  // Accepts only decimal digits that fill the whole text and fit in 32 bits: "12" gives 12, while
  // "12a", " 12", "" and "4294967296" give false.
  return error == std::errc() && at == end && !text.empty();
}

// Tries the counter's ports in turn until `start` brings a transport up on one; false after
// every port was tried.
template <typename Start>
bool search_port(std::atomic<uint32_t>& counter, Start start) {
  for (uint32_t attempt = 0; attempt < port_attempts; ++attempt) {
    // The counter keeps rising past 65535 and the modulo wraps it: a counter of 65536 gives port
    // 1, and 65535 gives 0, which is skipped.
    const uint32_t port = counter.fetch_add(1) % 65535;
    if (port == 0) continue;
    if (start(uint16_t(port))) return true;
  }
  return false;
}

// Builds a transport, or nothing when it throws or reports a failed set-up.
template <typename Transport, typename... Args>
std::unique_ptr<Transport> start_transport(Args&&... args) {
  std::unique_ptr<Transport> transport;
  try {
    transport = std::make_unique<Transport>(std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return nullptr;
  }
  // A transport that constructs without throwing can still report failed(). Both that case and a
  // throw give null, so the port search moves on to the next port.
  if (transport->failed()) return nullptr;
  return transport;
}

}  // namespace

const char* tcp_udp_stream::kind_name(int32_t kind) {
  switch (kind) {
    case kind_udp_unicast:
      return "UDP unicast";
    case kind_udp_multicast:
      return "UDP multicast";
    case kind_multi_tcp:
      return "multi-TCP";
    case kind_quic:
      return "QUIC";
    default:
      // An unknown kind gives an empty name rather than null, so it can go straight into the %s of
      // the log line.
      return "";
  }
}

tcp_udp_stream::tcp_udp_stream(int32_t kind, stream_owner& owner, uint32_t slack)
    : owner_(owner), kind_(kind), slack_(slack) {}

tcp_udp_stream::~tcp_udp_stream() {
  // The transports join their threads here: nothing calls into this stream afterwards.
  udp_.reset();
  // Each transport is destroyed before its counter is rewound, and only the kind that took its
  // port from a counter rewinds that counter. QUIC and multicast streams touch neither counter.
  if (port_ != 0 && kind_ == kind_udp_unicast) udp_port_counter = port_;
  tcp_.reset();
  if (port_ != 0 && kind_ == kind_multi_tcp) tcp_port_counter = port_;
  quic_.reset();
  // Released last, once no transport is left that could write into the message.
  reset_message();
}

bool tcp_udp_stream::has_transport() const {
  return udp_ != nullptr || tcp_ != nullptr || quic_ != nullptr;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create(int32_t kind, stream_owner& owner,
                                                       const std::string& id_text,
                                                       const std::vector<subnet_t>& adapters,
                                                       const asio::ip::address& sender,
                                                       uint32_t slack) {
  auto stream = std::make_unique<tcp_udp_stream>(kind, owner, slack);
  tcp_udp_stream& s = *stream;
  bool started = false;
  if (kind == kind_multi_tcp) {
    ZAV_tcp::receive::config_type config;
    config.adapter_filter = adapters;
    config.peer = sender;
    // The lambda captures config by reference, so each attempt starts the transport on the port
    // just set. On failure tcp_ stays null and the next port is tried.
    started = search_port(tcp_port_counter, [&](uint16_t port) {
      config.port = port;
      s.tcp_ = start_transport<ZAV_tcp::receive>(config, &s);
      if (s.tcp_) s.port_ = port;
      return s.tcp_ != nullptr;
    });
  } else if (kind == kind_udp_unicast) {
    ZAV_multicast::receive::config_unicast_type config;
    // Multi-TCP ignores the id text, but a UDP unicast stream with an id that is not plain decimal
    // is refused before any port is tried.
    if (!read_stream_id(id_text, config.stream_id)) return nullptr;
    config.address = asio::ip::address_v4::any();
    config.adapter_filter = adapters;
    // An unspecified sender leaves the senders list empty.
    if (!sender.is_unspecified()) config.senders = {sender};
    started = search_port(udp_port_counter, [&](uint16_t port) {
      config.port = port;
      s.udp_ = start_transport<ZAV_multicast::receive>(config, s);
      if (s.udp_) s.port_ = port;
      return s.udp_ != nullptr;
    });
  } else if (kind == kind_quic) {
    uint32_t id = 0;
    if (!read_stream_id(id_text, id)) return nullptr;
    std::vector<asio::ip::address> senders;
    if (!sender.is_unspecified()) senders.push_back(sender);
    // Called for each QUIC connection from a host other than the listed sender, and logs it with
    // the owner's source name.
    auto refused = [&owner](const std::string& host) {
      owner.stream_logger().log(cfg::log_level::warning,
                                "%s refused a QUIC stream from %s: not the sender",
                                owner.stream_source_name().c_str(), host.c_str());
    };
    // The cast picks the QUIC destination base out of the stream's two destination bases. The port
    // is the QUIC transport's own, not one taken from a counter.
    s.quic_ = start_transport<ZAV_quic::receive_type>(ZAV_quic::make_stream_key(id),
                                                      static_cast<quic_destination*>(&s),
                                                      senders, refused);
    if (s.quic_) s.port_ = s.quic_->port();
    started = s.quic_ != nullptr;
  }
  // Any other kind has no transport.
  if (!started) return nullptr;
  return stream;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_multicast(stream_owner& owner,
                                                                 const stream_endpoint_t& endpoint,
                                                                 uint32_t slack) {
  // Checked before the uint16_t cast below, so a port of 70000 is refused instead of wrapping to
  // 4464.
  if (endpoint.address.is_unspecified() || endpoint.port == 0 || endpoint.port > 65535)
    return nullptr;
  // The address comes from the sender: anything but a group would open a unicast port instead.
  if (!endpoint.address.is_multicast()) return nullptr;
  ZAV_multicast::receive::config_multicast_type config;
  if (!read_stream_id(endpoint.id_text, config.stream_id)) return nullptr;
  config.address = endpoint.address;
  config.port = uint16_t(endpoint.port);
  // port_ stays 0 for a multicast stream, so port() reports 0 and the destructor rewinds no
  // counter.
  auto stream = std::make_unique<tcp_udp_stream>(kind_udp_multicast, owner, slack);
  stream->udp_ = start_transport<ZAV_multicast::receive>(config, *stream);
  if (!stream->udp_) return nullptr;
  return stream;
}

bool tcp_udp_stream::begin(size_t total) {
  // exchange makes only the first begin of the stream write the log line, even if two begins race.
  if (!announced_.exchange(true)) {
    owner_.stream_logger().log(cfg::log_level::info, "%s receiving via %s",
                               owner_.stream_source_name().c_str(), kind_name(kind_));
  }
  // A total too small for the fixed wire header, or larger than any sender may send, is refused
  // before anything is kept.
  if (total < wire_header_size || total > max_message_bytes) return false;
  // Drops any half-built message from an earlier begin, so a begin in the middle of a message
  // starts clean.
  reset_message();
  // Zeroed so header bytes that have not arrived cannot hold values left from the previous
  // message.
  std::memset(header_, 0, sizeof header_);
  total_ = total;
  return true;
}

bool tcp_udp_stream::make_message() {
  // Copied out of the byte array rather than read in place, so the read has no alignment
  // requirement.
  wire_header h;
  std::memcpy(&h, header_, sizeof h);
  // A type header that runs past the announced end cannot be rebuilt.
  if (uint64_t{wire_header_size} + h.type_header_size > total_) return false;
  // When the header's own sizes disagree, the total wins. For example, a total of 1000 with a
  // 100-byte type header gives a payload of 900 minus wire_header_size.
  if (wire_size(h) != total_) {
    const uint64_t payload = total_ - wire_header_size - h.type_header_size;
    if (payload > UINT32_MAX) return false;
    h.payload_size = uint32_t(payload);
  }
  try {
    // slack_ bytes of room are reserved after the payload. An allocation failure makes the message
    // unbuildable instead of throwing into the transport's thread.
    message_ = wire_message_ref::adopt(wire_message::wire_message_from_header(h, slack_));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A size of 0 in the header would have been given the type's default.
  return message_ && message_->type_header_size() == h.type_header_size;
}

size_t tcp_udp_stream::write(const uint8_t* bytes, size_t length) {
  // Takes nothing after a refusal, for a null or empty piece, or outside a begun message, because
  // total_ is 0 before begin and after finish.
  if (refused_ || !bytes || length == 0 || total_ == 0) return 0;
  size_t taken;
  // First the header_ bytes are filled. A piece that spans the end of the header is taken only up
  // to that end, and the rest comes in a later call.
  if (written_ < wire_header_size) {
    taken = std::min<size_t>(length, wire_header_size - written_);
    std::memcpy(header_ + written_, bytes, taken);
  } else {
    // Built once, on the first write past the wire header; later writes reuse message_.
    if (!message_ && !make_message()) {
      // Nothing of this message is taken any more: the transport gives it up.
      refused_ = true;
      message_.reset();
      return 0;
    }
    const uint64_t type_header_end = wire_header_size + uint64_t{message_->type_header_size()};
    if (written_ < type_header_end) {
      taken = size_t(std::min<uint64_t>(length, type_header_end - written_));
      // The offset into the type header is written_ minus the wire header size, so written_ =
      // wire_header_size + 10 puts the piece at byte 10.
      std::memcpy(message_->type_header() + (written_ - wire_header_size), bytes, taken);
    } else {
      taken = size_t(std::min<uint64_t>(length, total_ - written_));
      // A return of 0 here leaves refused_ unset, but written_ then stays short of total_, so
      // finish will not hand the message on.
      if (taken == 0 || !message_->append_payload(bytes, uint32_t(taken))) return 0;
    }
  }
  written_ += taken;
  return taken;
}

void tcp_udp_stream::finish(bool complete) {
  // Only a message whose every announced byte arrived is handed on.
  if (message_ && complete && !refused_ && written_ == total_)
    owner_.on_stream_message(message_.get(), kind_);
  // Cleared whether or not the message was delivered, so a write without a new begin takes
  // nothing.
  reset_message();
}

void tcp_udp_stream::reset_message() {
  message_.reset();
  written_ = 0;
  total_ = 0;
  refused_ = false;
}

}  // namespace zav::reference::recv
