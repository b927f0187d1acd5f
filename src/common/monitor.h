// The property stores of senders and receivers: the current values of an endpoint's monitored
// properties (connection state, codecs, formats, counters, tally), for whoever watches it through
// a discovery server. A property is a named text; only names of the endpoint's catalogue are
// stored, and only real changes are reported. notify runs with the store's mutex held, in the
// order the updates took it, so the changes of one monitor reach its advertisers in order.
//
// A monitor starts detached: it keeps the values and reports to nobody. An advertiser that
// publishes the endpoint with monitoring first claims it (one advertiser at a time), then attaches
// its per-server advertisers under the endpoint's id; the monitor reports every value it holds at
// once and every later change. The owner of the monitor detaches it before it dies.
//
// Lock order: the monitor's mutex before every lock the per-server advertisers take.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tdns/monitor_request.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS {
namespace Receiver {
class advertiser;
}
namespace Source {
class advertiser;
}
}  // namespace Processing::ZAV::tDNS

namespace zav::common {

namespace tDNS = Processing::ZAV::tDNS;

using property_list = std::vector<std::pair<std::string, std::string>>;
using monitor_property = tDNS::Common::Monitor::monitor_property;
using monitor_catalogue = std::vector<monitor_property>;

class monitor {
 public:
  explicit monitor(const monitor_catalogue& catalogue) : catalogue_(catalogue) {}
  virtual ~monitor() = default;
  monitor(const monitor&) = delete;
  monitor& operator=(const monitor&) = delete;

  const monitor_catalogue& get_catalogue() const { return catalogue_; }
  // Exact, case-sensitive comparison with the catalogue's names; needs no lock.
  bool is_known_property(const std::string& name) const;

  // Stores the value when the name is catalogued and the value new or different, then notifies.
  void set_property(const std::string& name, const std::string& value);
  // Stores the empty text.
  void clear_property(const std::string& name) { set_property(name, std::string()); }
  // The same for a batch: one notification with every changed pair, in input order.
  void set_properties(const property_list& pairs);

  // The stored value, or "" for a property never written.
  std::string get_property(const std::string& name) const;

 protected:
  // Called with the mutex held; must not update this monitor and must not block for long.
  virtual void notify(const property_list& changed) = 0;

  std::mutex& mutex() const { return mutex_; }
  // Every stored pair, ascending by name. Call with the mutex held.
  property_list stored_values() const;

 private:
  const monitor_catalogue& catalogue_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// The monitor of an endpoint published through per-server advertisers of type Advertiser, each
// offering send_monitor_events(id, changes).
template <typename Advertiser>
class advertised_monitor : public monitor {
 public:
  using monitor::monitor;

  // The monitor reports to advertisers, or an add has claimed it for its advertisers.
  bool has_advertisers() const {
    std::lock_guard lock(mutex());
    return !advertisers_.empty() || claimed_;
  }
  // Test and claim in one step: true when nobody reports through this monitor and the caller now
  // does; two adds that race for it cannot both win. attach_advertisers or release_claim ends the
  // claim.
  bool claim() {
    std::lock_guard lock(mutex());
    if (!advertisers_.empty() || claimed_) return false;
    claimed_ = true;
    return true;
  }
  void release_claim() {
    std::lock_guard lock(mutex());
    claimed_ = false;
  }

  // Reports to these advertisers under this id from now on, and at once every stored value. The
  // same list again changes nothing (the first id stays); an empty list detaches.
  void attach_advertisers(const std::vector<Advertiser*>& advertisers, const tDNS::uuid& id) {
    if (advertisers.empty()) {
      detach_advertisers();
      return;
    }
    std::lock_guard lock(mutex());
    claimed_ = false;
    if (advertisers == advertisers_) return;
    advertisers_ = advertisers;
    id_ = id;
    const property_list values = stored_values();
    if (!values.empty()) notify(values);
  }
  void detach_advertisers() {
    std::lock_guard lock(mutex());
    claimed_ = false;
    if (advertisers_.empty()) return;
    advertisers_.clear();
    id_ = tDNS::uuid{};
  }

  tDNS::uuid endpoint_id() const {
    std::lock_guard lock(mutex());
    return id_;
  }

 protected:
  // Hands the changes to every attached advertiser's event queue; results are not looked at.
  void notify(const property_list& changed) override;

 private:
  // Not owned: the advertiser that attached them detaches before it deletes them.
  std::vector<Advertiser*> advertisers_;
  tDNS::uuid id_{};
  bool claimed_ = false;
};

// Not inline, so that the explicit instantiations below are the only ones of the library's two
// advertiser types.
template <typename Advertiser>
void advertised_monitor<Advertiser>::notify(const property_list& changed) {
  if (changed.empty()) return;
  for (Advertiser* advertiser : advertisers_) advertiser->send_monitor_events(id_, changed);
}

// Instantiated in monitor.cpp, where the advertisers' types are complete.
extern template class advertised_monitor<tDNS::Source::advertiser>;
extern template class advertised_monitor<tDNS::Receiver::advertiser>;

namespace sender {

class monitor final : public advertised_monitor<tDNS::Source::advertiser> {
 public:
  monitor() : advertised_monitor(catalogue()) {}
  // The 26 sender properties, built once per process.
  static const monitor_catalogue& catalogue();
};

}  // namespace sender

namespace receiver {

class monitor final : public advertised_monitor<tDNS::Receiver::advertiser> {
 public:
  monitor() : advertised_monitor(catalogue()) {}
  // The 19 receiver properties, built once per process.
  static const monitor_catalogue& catalogue();
};

}  // namespace receiver
}  // namespace zav::common
