// The process-wide network set-up object. Platforms whose socket layer needs explicit start-up and
// shut-down do it here; on this one the object does no work, but every library context still
// holds it so that its lifetime is that of the library's networking.
#pragma once

#include <memory>

namespace Processing::ZAV::Plugins::Lib::network::details {

class init_network {
 public:
  init_network() = default;
  init_network(const init_network&) = delete;
  init_network& operator=(const init_network&) = delete;
};

// The live object, created when none lives; it dies with its last holder.
std::shared_ptr<init_network> get_init_network();

}  // namespace Processing::ZAV::Plugins::Lib::network::details
