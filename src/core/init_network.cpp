#include "core/init_network.h"

#include <mutex>
#include <shared_mutex>

#include "core/unload_hook.h"

namespace Processing::ZAV::Plugins::Lib::network::details {

namespace {

struct registry {
  std::shared_mutex lock;
  std::weak_ptr<init_network> live;
};

registry& the_registry() {
  // Never destroyed at exit (an unload frees it): a holder released during process exit must still
  // find it intact.
  static registry* r = keep_until_unload(new registry);
  return *r;
}

}  // namespace

std::shared_ptr<init_network> get_init_network() {
  registry& r = the_registry();
  std::unique_lock guard(r.lock);
  if (std::shared_ptr<init_network> live = r.live.lock()) return live;
  auto created = std::make_shared<init_network>();
  r.live = created;
  return created;
}

}  // namespace Processing::ZAV::Plugins::Lib::network::details
