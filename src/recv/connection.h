// The receiver's end of the sender-receiver TCP connection: a blocking socket whose local port is
// a multiple of 3, connected without blocking for more than 500 ms, a reader thread "zavr:conn"
// that cuts the byte stream into wire messages and hands them to the owner, and the send the
// reconnect thread uses for queued commands.
//
// Calling order (the reconnect thread): construct, connect, send_message while is_connected,
// close, destroy. The reader thread only reads; it clears the connected flag when the stream
// ends, fails or breaks a size rule, and reports the end with a null message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "core/network_adapters.h"
#include "wire/wire_message.h"

namespace zav::reference::recv {

class connection {
 public:
  // Receives every message read (borrowed) and, once, a null message when the stream ends.
  using message_sink = std::function<void(wire_message* message)>;

  // address is IPv4 in network order; local_address (network order, 0 for any) is used unless
  // the sender is 127.0.0.1. Never fails: without a socket, connect fails.
  connection(message_sink sink, uint32_t address, uint16_t port, uint32_t local_address);
  // close.
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // False when there is no socket, the connect was refused or failed, or no answer came within
  // 500 ms (then timed_out is set).
  bool connect(bool& timed_out);
  bool is_connected() const { return connected_.load(); }
  // Header, type header and payload; false (and the connection broken) on a failed write.
  bool send_message(const wire_message& message);
  // Shuts the socket down, closes it and waits for the reader thread.
  void close();

  // Whether the sender may be received over multicast: "zav.multicast.recv.enable" is set, and
  // the sender is not on this machine (127.x or one of `adapters`, the receiver's adapter list)
  // but in the subnet of one of the adapters or of an entry of "zav.multicast.recv.subnets".
  bool multicast_allowed(
      const Processing::ZAV::Config::config_store* store,
      const std::vector<Processing::ZAV::Plugins::Lib::network::network_adapter_t>& adapters) const;

  // The local port the socket is bound to (0 without a socket).
  uint16_t local_port() const { return local_port_; }

 private:
  void read_thread();

  message_sink sink_;
  uint32_t address_;
  uint16_t port_;
  int socket_ = -1;
  uint16_t local_port_ = 0;
  std::atomic<bool> connected_{false};
  std::thread reader_;
};

}  // namespace zav::reference::recv
