// The two listeners of a discovery server: Receiver::listener follows the receivers that the
// server lists and can send them control requests; Source::listener follows the sources. Each
// is a handle (Common::listener_handle) over an implementation derived from Common::listener
// (tdns/listener.h), which adds the identity, registration and query texts and reads the
// server's messages:
//
//   one record ("<receiver>", "<source>")         added, or replacing the listed one of that name
//   a list ("<receivers>", "<receivers/>", ...)   merged record by record; records it omits stay
//   "<remove_receiver>", "<remove_receivers>"     the ids named are dropped
//   "<monitor_events>"                            passed to the handler, null when unreadable
//   "<compatible/>"                               the probe's answer with the listener id
//
// Records past the caps of record_limits (tdns/endpoint_details.h) are refused (tdns/listener.h).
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

namespace Common {

// What the two listener handles share: the implementation, which starts connecting once it is
// made and whose threads end before it goes, and the operations both kinds offer alike.
class listener_handle {
 public:
  listener_handle(const listener_handle&) = delete;
  listener_handle& operator=(const listener_handle&) = delete;

  void send_monitor_request(const Monitor::monitor_request& request);
  uint64_t wait_for_change(uint64_t generation, uint32_t timeout_ms);
  const listener::endpoint_index& lock_index();
  void unlock();
  std::string listener_id();

  // The implementation, for tests that feed it server messages directly.
  listener& base() { return *impl_; }

 protected:
  // Starts connecting at once.
  explicit listener_handle(std::unique_ptr<listener> impl);
  // Returns once no further handler call can come (state 2 is the last).
  ~listener_handle();

 private:
  std::unique_ptr<listener> impl_;
};

}  // namespace Common

namespace Receiver {

class listener : public Common::listener_handle {
 public:
  // The handler must outlive the listener.
  listener(const asio::ip::tcp::endpoint& server, Common::listener_event_handler* handler,
           const Common::connection_timing& timing = {},
           const Common::record_limits& limits = {});

  void query_receivers() { base().send_query(); }
  void send_control_request(const Common::Control::control_request& request) {
    base().send_control_request(request);
  }
  uint64_t get_receivers(Common::listener::endpoint_list& out) { return base().get_endpoints(out); }
  Common::listener::endpoint_ptr find_receiver(const uuid& id) { return base().find_endpoint(id); }
  uint64_t get_receiver_index(Common::listener::endpoint_index& out) {
    return base().get_endpoint_index(out);
  }
  const Common::listener::endpoint_list& lock_receivers() { return base().lock_list(); }
};

}  // namespace Receiver

namespace Source {

class listener : public Common::listener_handle {
 public:
  listener(const asio::ip::tcp::endpoint& server, Common::listener_event_handler* handler,
           const Common::connection_timing& timing = {},
           const Common::record_limits& limits = {});

  void query_sources() { base().send_query(); }
  uint64_t get_sources(Common::listener::endpoint_list& out) { return base().get_endpoints(out); }
  Common::listener::endpoint_ptr find_source(const uuid& id) { return base().find_endpoint(id); }
  uint64_t get_source_index(Common::listener::endpoint_index& out) {
    return base().get_endpoint_index(out);
  }
  const Common::listener::endpoint_list& lock_sources() { return base().lock_list(); }
};

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
