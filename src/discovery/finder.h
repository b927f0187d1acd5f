// The finder: one merged, ordered list of the sources this machine can see, from every discovery
// path it owns, and a change signal that wakes whoever waits for that list to change.
//
// Paths, in merge order: mDNS browsing of the local network (mdns_browser.h), discovery servers,
// peer discovery connections, plug-in finders, and the applications listed in the configuration
// ("zav.networks.apps"). Each path that sees its own list change calls discovery_updated() (or
// on_sources_changed()), which sets the changed flag and wakes every waiter; the merged list is
// only built when get_sources() is asked for it.
//
// Discovery servers, peer discovery and plug-in finders attach through source_path (see
// setup_paths in finder.cpp for where each one goes); the finder owns them and detaches them
// before its mDNS browsing stops.
//
// Three parts of the library build finders: the find handle (everything on), the receiver that
// resolves a source name (no group filter, no plug-ins, no applications) and the peer discovery
// server (local sources only).
//
// Locks: the list mutex guards what the merge reads (the mDNS entries and the lists the other
// paths keep for it); the merge takes it alone, so a path may signal while a merge runs. A path
// changes its list and signals the change while it holds the list mutex (list mutex before
// change mutex), or signals from its merge what that merge reads first, so a caller that sees
// the new list also finds the changed flag set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "discovery/service_record.h"

namespace zav::reference::mdns {

class browse_state;

// What every discovery path calls when its list changed.
class i_discovery_update {
 public:
  virtual void discovery_updated() = 0;

 protected:
  ~i_discovery_update() = default;
};

// A discovery path that the finder merges besides mDNS and the configured applications.
// source_count and append_sources are called under the finder's list mutex; a path keeps what they
// read under the finder's list mutex and takes no lock of its own there. The destructor detaches
// the path: after it returns, no call reaches the finder from it.
class source_path {
 public:
  virtual ~source_path() = default;
  virtual std::size_t source_count() = 0;
  virtual void append_sources(std::vector<service_record>& records) = 0;
};

struct finder_settings {
  std::string service_type = "_zav._tcp";
  bool group_filter = true;
  std::string groups;  // comma-separated; empty reads "zav.groups.recv"
  bool use_peer_discovery = true;
  std::string extra_addresses;  // peers to ask; empty reads "zav.networks.ips"
  bool show_local = true;
  bool show_remote = true;
  bool use_plugins = true;
  bool use_applications = true;
};

class finder : public i_discovery_update {
 public:
  class tdns;  // the discovery-server path (finder_tdns.h)

  // Starts every path the settings ask for. The store (may be null) is read during construction
  // only.
  finder(const Processing::ZAV::Config::config_store* store, const finder_settings& settings);
  ~finder();
  finder(const finder&) = delete;
  finder& operator=(const finder&) = delete;

  // Waits until the changed flag is set or the timeout (milliseconds, on the wall clock) ends;
  // returns the flag and clears it. INT64_MAX waits without limit; 0 only looks.
  bool wait_for_change(int64_t timeout_ms);

  // The merged list in source order. Any thread.
  std::vector<service_record> get_sources();

  // The first record in source order whose name equals `name` ignoring ASCII case.
  bool find_source_by_name(const std::string& name, service_record& out);

  // Both set the changed flag and wake every waiter. Any thread.
  void discovery_updated() override;
  void on_sources_changed();

  const std::vector<std::string>& receive_groups() const { return receive_groups_; }

  // The receive groups of a finder: the groups text when not empty, else "zav.groups.recv";
  // empty becomes {"public"}.
  static std::vector<std::string> groups_for_receiving(
      const Processing::ZAV::Config::config_store* store, const std::string& groups);

 private:
  friend class browse_state;

  void setup_paths(const Processing::ZAV::Config::config_store* store,
                   const finder_settings& settings);
  void setup_applications(const Processing::ZAV::Config::config_store* store);
  void setup_discovery_servers(const Processing::ZAV::Config::config_store* store,
                               const finder_settings& settings);
  void detach_paths();

  const std::vector<std::string> receive_groups_;
  std::unique_ptr<browse_state> browse_;
  // Discovery servers, peer connections and plug-in finders, in merge order.
  std::vector<std::unique_ptr<source_path>> paths_;

  // Lock order: list_mutex_ before change_mutex_. The browse thread signals a change while it
  // still holds the list lock, so a reader that sees the new list also finds changed_ set.
  std::mutex list_mutex_;
  std::mutex change_mutex_;
  std::condition_variable changed_condition_;
  bool changed_ = false;

  // Configured applications: "name" already reads "MACHINE (name)".
  Processing::ZAV::Config::config_object_list applications_;
};

}  // namespace zav::reference::mdns
