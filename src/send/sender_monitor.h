// The property store a sender writes its state into (connection state, counters, tally, stream
// formats), for whoever watches the sender through a discovery server. A property is a named text;
// only names of the sender catalogue are stored, and only real changes are reported (notify runs
// with the store's mutex held, in the order the updates took it).
//
// The advertisers that publish these properties attach to the monitor once the discovery-server
// advertisers exist; until then the sender monitor reports to nobody and only keeps the values.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zav::common {

using property_list = std::vector<std::pair<std::string, std::string>>;

// One catalogue row: name and the type a listener reads the value as ("string", "bool", "int",
// "int64").
struct monitor_property {
  std::string name;
  std::string type;
};

class monitor {
 public:
  explicit monitor(const std::vector<monitor_property>& catalogue) : catalogue_(catalogue) {}
  virtual ~monitor() = default;
  monitor(const monitor&) = delete;
  monitor& operator=(const monitor&) = delete;

  const std::vector<monitor_property>& get_catalogue() const { return catalogue_; }
  bool is_known_property(const std::string& name) const;

  // Stores the value when the name is catalogued and the value new or different, then notifies.
  void set_property(const std::string& name, const std::string& value);
  // The same for a batch: one notification with every changed pair, in input order.
  void set_properties(const property_list& pairs);

  // The stored value, or "" for a property never written.
  std::string get_property(const std::string& name) const;

 protected:
  // Called with the mutex held; must not update this monitor.
  virtual void notify(const property_list& changed) = 0;

 private:
  const std::vector<monitor_property>& catalogue_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

namespace sender {

class monitor final : public common::monitor {
 public:
  monitor() : common::monitor(catalogue()) {}
  // The 26 sender properties, built once per process.
  static const std::vector<monitor_property>& catalogue();

 protected:
  void notify(const property_list&) override {}
};

}  // namespace sender
}  // namespace zav::common
