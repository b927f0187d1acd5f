// The two advertisers of a discovery server: Receiver::advertiser publishes receivers and takes
// control requests for them, Source::advertiser publishes sources. Each is a handle over an
// implementation built on the advertiser base, which adds the identity of the probe, the
// registration sent after a reconnection, the removal message and the dispatch of the server's
// messages (on the TCP client's I/O thread):
//   "<monitor_request" (16 characters, any letter case)  monitor request
//   "<control_receiver>" (receivers only)                 control request
//   "<remove_listener>"                                   a listener's subscriptions end
//   "<compatible/"                                        the server is compatible
// and, in the text as received (not decoded), "<sources>", "<add_source>" or "<remove_source>":
// a server of the older unencoded protocol, which is incompatible.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "tdns/advertiser.h"
#include "tdns/endpoint_details.h"

namespace Processing::ZAV::tDNS {

namespace Common {

// The implementation both advertisers share beyond the base: the texts and the dispatch.
class endpoint_advertiser final : public advertiser {
 public:
  endpoint_advertiser(const asio::ip::tcp::endpoint& server, endpoint_kind kind,
                      const advertiser_timing& timing = {});
  ~endpoint_advertiser() override;

  void handle_server_message(const std::string& text) override;
  const std::string& identity() override { return identity_; }
  const std::string& registration() override { return registration_; }
  std::string removal_message(const uuid& id) override;

 private:
  const endpoint_kind kind_;
  const std::string identity_;
  const std::string registration_;
};

}  // namespace Common

namespace Receiver {

class advertiser {
 public:
  using impl = Common::endpoint_advertiser;

  explicit advertiser(const asio::ip::tcp::endpoint& server,
                      const Common::advertiser_timing& timing = {})
      : impl_(std::make_unique<impl>(server, endpoint_kind_receiver, timing)) {}

  void add_receiver(receiver_details& details) { impl_->add_endpoint(details); }
  void remove_receiver(const uuid& id) { impl_->remove_endpoint(id); }
  bool send_monitor_events(const uuid& id, const Common::Monitor::property_changes& changes) {
    return impl_->send_monitor_events(id, changes);
  }
  void add_control_handler(const uuid& id, Common::Control::control_request_handler* handler) {
    impl_->add_control_handler(id, handler);
  }
  void remove_control_handler(const uuid& id,
                              Common::Control::control_request_handler* handler) {
    impl_->remove_control_handler(id, handler);
  }
  bool has_last_error() const { return impl_->has_last_error(); }
  std::string last_error() const { return impl_->last_error(); }
  impl& implementation() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace Receiver

namespace Source {

class advertiser {
 public:
  using impl = Common::endpoint_advertiser;

  explicit advertiser(const asio::ip::tcp::endpoint& server,
                      const Common::advertiser_timing& timing = {})
      : impl_(std::make_unique<impl>(server, endpoint_kind_source, timing)) {}

  void add_source(source_details& details) { impl_->add_endpoint(details); }
  void remove_source(const uuid& id) { impl_->remove_endpoint(id); }
  bool send_monitor_events(const uuid& id, const Common::Monitor::property_changes& changes) {
    return impl_->send_monitor_events(id, changes);
  }
  bool has_last_error() const { return impl_->has_last_error(); }
  std::string last_error() const { return impl_->last_error(); }
  impl& implementation() { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
