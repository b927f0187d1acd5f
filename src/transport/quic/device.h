// The two process-wide objects that every QUIC transport object shares.
//
// The device owns the wrapper's library context (one engine registration with the server and
// client configurations for the one protocol "ZAV_SDK_v5") and the connection manager built on it.
// It lives while some transport object, the stream router or the server holds it: the first holder
// builds it, the last one lets it go, and the next user builds a fresh one.
//
// The server is the process's one QUIC listener, on which every incoming data stream arrives. It
// takes the first UDP port from 5960 upward that no other process on the machine has claimed (a
// machine-wide name per port) and that no other socket holds, so that each process with receivers
// has its own port. Once built it stays until the process ends, failed or not, keeping the device
// and with it the library context alive.
//
// Threads: both registries are locked for the whole construction; the objects do not change after
// construction and are used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/unique_name.h"
#include "transport/quic/connection_manager.h"
#include "transport/quic/library_context.h"
#include "transport/quic/listener.h"

namespace ZAV_quic::details {

// A process-wide object held through a weak reference, under a lock taken for writing: the first
// user builds it (also when it then fails), later users share it, and it dies with its last user.
template <class T>
class weak_registry {
 public:
  std::shared_ptr<T> get() {
    std::unique_lock lock(lock_);
    if (auto live = object_.lock()) return live;
    auto made = std::make_shared<T>();
    object_ = made;
    return made;
  }

 private:
  std::shared_mutex lock_;
  std::weak_ptr<T> object_;
};

// The only protocol a peer may offer.
inline constexpr const char* application_protocol = "ZAV_SDK_v5";

class device_impl_type {
 public:
  device_impl_type();
  // The connection manager goes before the library context: closing the registration waits for
  // every connection made on it.
  ~device_impl_type() = default;
  device_impl_type(const device_impl_type&) = delete;
  device_impl_type& operator=(const device_impl_type&) = delete;

  // No library context, or no connection manager on it.
  bool failed() const { return !library_ || !manager_.is_open(); }
  const vlm_quic::library_handle& library() const { return library_; }
  vlm_quic::connection_manager_type& manager() { return manager_; }

 private:
  vlm_quic::library_handle library_;
  vlm_quic::connection_manager_type manager_;
};

// The live device, or a new one (also when it fails; every user asks failed()).
std::shared_ptr<device_impl_type> get_device();

class server_impl_type {
 public:
  static constexpr uint16_t first_port = 5960;

  // Searches the ports from `from_port` (5960 in the process's server) to 65535.
  explicit server_impl_type(uint16_t from_port = first_port);
  // Stops the listener, then gives up the port's name and the device.
  ~server_impl_type();
  server_impl_type(const server_impl_type&) = delete;
  server_impl_type& operator=(const server_impl_type&) = delete;

  bool failed() const { return !device_ || device_->failed() || !listener_.is_open(); }
  // The UDP port the listener bound (host order); 0 without a listener.
  uint16_t port() const;
  // The machine-wide name that holds the port (for tests: the name of the claim).
  static std::string port_name(uint16_t port);

 private:
  vlm_quic::listener_type listener_;
  std::shared_ptr<device_impl_type> device_;
  Processing::ZAV::Plugins::Lib::strings::unique_name name_;
};

// The process's server: built by the first call, kept until the process ends.
std::shared_ptr<server_impl_type> get_server();
// Empties the server registry (the next get_server builds a new server once the last holder of
// the old one has let go). The library never calls it.
void reset_server();

}  // namespace ZAV_quic::details
