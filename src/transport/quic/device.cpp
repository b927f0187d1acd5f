#include "transport/quic/device.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace ZAV_quic::details {

namespace {

using Processing::ZAV::Plugins::Lib::strings::unique_name;

// Set up when the library is loaded and released at exit, the server's first: it holds the
// device, whose registry must still be there when it lets go.
weak_registry<device_impl_type> devices;

struct server_registry {
  std::shared_mutex lock;
  std::shared_ptr<server_impl_type> server;
};
server_registry servers;

}  // namespace

device_impl_type::device_impl_type()
    : library_(vlm_quic::details::library_context::create(
          vlm_quic::alpn_list(application_protocol))),
      manager_(library_) {}

std::shared_ptr<device_impl_type> get_device() { return devices.get(); }

std::string server_impl_type::port_name(uint16_t port) {
  char name[48];
  std::snprintf(name, sizeof name, "VLM_ZAV_QUIC_SERVER_V5_%d", static_cast<int>(port));
  return name;
}

server_impl_type::server_impl_type(uint16_t from_port) : device_(get_device()) {
  if (device_->failed()) return;
  for (uint32_t p = from_port; p <= 65535; ++p) {
    const auto port = static_cast<uint16_t>(p);
    name_ = unique_name::claim_name_only(port_name(port));
    if (!name_.is_owned()) {
      // Another process listens here; without working lock files no port can be claimed.
      if (!name_.lock_ok()) break;
      continue;
    }
    vlm_quic::listener_options_type options;
    options.address().set_port(port);  // unspecified address: the engine binds 0.0.0.0
    options.set_encrypt(false);
    vlm_quic::listener_type candidate(device_->library(), options);
    bool address_in_use = false;
    if (candidate.is_open() && candidate.start(device_->manager(), &address_in_use)) {
      listener_ = std::move(candidate);
      return;
    }
    // A socket of some other program: give the name back and go on. Any other failure ends the
    // search, and the failed server keeps the claim.
    if (!address_in_use) break;
    name_ = unique_name();
  }
}

server_impl_type::~server_impl_type() {
  if (!failed()) listener_.stop();
  name_ = unique_name();
  // The listener refers to the device's library context: it goes first.
  listener_ = vlm_quic::listener_type();
  device_.reset();
}

uint16_t server_impl_type::port() const {
  return listener_.is_open() ? listener_.options().address().port() : 0;
}

std::shared_ptr<server_impl_type> get_server() {
  std::unique_lock lock(servers.lock);
  if (!servers.server) servers.server = std::make_shared<server_impl_type>();
  return servers.server;
}

void reset_server() {
  std::shared_ptr<server_impl_type> released;
  {
    std::unique_lock lock(servers.lock);
    released = std::move(servers.server);
  }
}

}  // namespace ZAV_quic::details
