// The two listeners of a discovery server: Receiver::listener follows the receivers that the
// server lists and can send them control requests; Source::listener follows the sources. Each
// is a handle over an implementation derived from Common::listener (tdns/listener.h), which
// adds the identity, registration and query texts and reads the server's messages:
//
//   one record ("<receiver>", "<source>")         added, or replacing the listed one of that name
//   a list ("<receivers>", "<receivers/>", ...)   merged record by record; records it omits stay
//   "<remove_receiver>", "<remove_receivers>"     the ids named are dropped
//   "<monitor_events>"                            passed to the handler, null when unreadable
//   "<compatible/>"                               the probe's answer with the listener id
//
// Messages are encoded on the wire; a server that sends an unencoded list speaks the older
// protocol and is marked incompatible. Anything else is ignored. Records and lists arrive on the
// TCP client's I/O thread; every other operation may run on any thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "tdns/listener.h"

namespace Processing::ZAV::tDNS {

namespace Receiver {

class listener {
 public:
  class Impl;

  // Starts connecting at once; the handler must outlive the listener.
  listener(const asio::ip::tcp::endpoint& server, Common::listener_event_handler* handler,
           const Common::connection_timing& timing = {});
  // Returns once no further handler call can come (state 2 is the last).
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  void query_receivers();
  void send_control_request(const Common::Control::control_request& request);
  void send_monitor_request(const Common::Monitor::monitor_request& request);
  uint64_t wait_for_change(uint64_t generation, uint32_t timeout_ms);
  uint64_t get_receivers(Common::listener::endpoint_list& out);
  Common::listener::endpoint_ptr find_receiver(const uuid& id);
  uint64_t get_receiver_index(Common::listener::endpoint_index& out);
  const Common::listener::endpoint_index& lock_index();
  const Common::listener::endpoint_list& lock_receivers();
  void unlock();
  std::string listener_id();

  // The implementation, for tests that feed it server messages directly.
  Common::listener& base();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Receiver

namespace Source {

class listener {
 public:
  class Impl;

  listener(const asio::ip::tcp::endpoint& server, Common::listener_event_handler* handler,
           const Common::connection_timing& timing = {});
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  void query_sources();
  void send_monitor_request(const Common::Monitor::monitor_request& request);
  uint64_t wait_for_change(uint64_t generation, uint32_t timeout_ms);
  uint64_t get_sources(Common::listener::endpoint_list& out);
  Common::listener::endpoint_ptr find_source(const uuid& id);
  uint64_t get_source_index(Common::listener::endpoint_index& out);
  const Common::listener::endpoint_index& lock_index();
  const Common::listener::endpoint_list& lock_sources();
  void unlock();
  std::string listener_id();

  Common::listener& base();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
