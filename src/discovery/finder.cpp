/*
 * Merges every discovery path into one sorted source list and wakes waiters when any path reports
 * a change. The constructor resolves the receive groups and creates the mDNS browse state. It then
 * attaches the other paths: configured applications, discovery servers, plug-in sources and peer
 * discovery connections. A path reports a change by calling discovery_updated, which sets changed_
 * under change_mutex_ and notifies waiters; wait_for_change then reads and clears that flag.
 * get_sources reads the browse state and every path under list_mutex_, then adds each application
 * whose name no found source already uses.
 */
#include "discovery/finder.h"

#include <chrono>
#include <limits>

#include "core/config_values.h"
#include "core/url_parser.h"
#include "discovery/discovery_client.h"
#include "discovery/discovery_groups.h"
#include "discovery/finder_tdns.h"
#include "discovery/mdns_browser.h"
#include "discovery/plugin_sources.h"

namespace zav::reference::mdns {

namespace Config = Processing::ZAV::Config;

std::vector<std::string> finder::groups_for_receiving(const Config::config_store* store,
                                                      const std::string& groups) {
  const std::string& text =
      groups.empty() ? Config::config_store::get_string(store, "zav.groups.recv") : groups;
  // When the text yields no group, "public" is received, so the group list is never empty.
  std::vector<std::string> result = split_groups_of_string(text, std::string());
  if (result.empty()) result.push_back("public");
  return result;
}

finder::finder(const Config::config_store* store, const finder_settings& settings)
    : receive_groups_(groups_for_receiving(store, settings.groups)) {
  // The browse state must exist before setup_paths, because setup_discovery_servers hands its
  // local addresses to the server path.
  browse_ = std::make_unique<browse_state>(*this, settings.service_type, receive_groups_,
                                           settings.group_filter, settings.show_local,
                                           settings.show_remote);
  setup_paths(store, settings);
}

finder::~finder() {
  // Callbacks stop first, so that no browse event reaches this finder while its paths are being
  // destroyed; browse_ is reset last.
  browse_->stop_callbacks();
  detach_paths();
  browse_.reset();
}

void finder::setup_paths(const Config::config_store* store, const finder_settings& settings) {
  if (settings.use_applications) setup_applications(store);
  setup_discovery_servers(store, settings);
  // Plug-in sources come next, only for a finder that receives "public".
  if (settings.use_plugins && plugin_sources::wanted_for(receive_groups_))
    paths_.push_back(std::make_unique<plugin_sources>(*this));
  if (settings.use_peer_discovery) {
    // Peer lists live under this finder's list mutex, so each connection signals its changes
    // while it holds the lock the merge reads them under.
    for (auto& peer : discovery_client::create_connections(*this, list_mutex_, store,
                                                           settings.extra_addresses,
                                                           settings.group_filter, receive_groups_)) {
      paths_.push_back(std::move(peer));
    }
  }
}

void finder::setup_discovery_servers(const Config::config_store* store,
                                     const finder_settings& settings) {
  // The pointer into the browse state stays valid for the path's lifetime, because the destructor
  // clears paths_ before it resets browse_.
  auto servers = std::make_unique<tdns>(*this, store, settings.group_filter, receive_groups_,
                                        settings.show_local, settings.show_remote,
                                        &browse_->local_addresses());
  // The reference is taken before the move, because servers is empty afterwards; attach_finder
  // runs only once the path is owned by paths_.
  tdns& attached = *servers;
  paths_.push_back(std::move(servers));
  attached.attach_finder();
}

void finder::setup_applications(const Config::config_store* store) {
  // Applications are listed only to a finder that shares a group with this machine's senders.
  const Config::config_store send_store(nullptr);
  // The send groups come from a store made with no JSON, not from the handle's store.
  std::vector<std::string> send_groups =
      Config::split_list_string(send_store.get_string("zav.groups.send"));
  if (send_groups.empty()) send_groups.push_back("public");
  if (!groups_overlap(receive_groups_, send_groups)) return;

  applications_ = Config::config_store::get_object_list(store, "zav.networks.apps");
  if (applications_.empty()) return;
  const std::string machine = Config::machine_name(store);
  for (auto& application : applications_) {
    auto name = application.find("name");
    if (name != application.end() && !name->second.empty()) {
      // For example, machine "STUDIO" and application "cam" give the name "STUDIO (cam)"; unnamed
      // entries keep their empty name.
      name->second = machine + " (" + name->second + ")";
    }
  }
  // The change is raised here so that the first wait reports the applications without waiting for
  // another path to change.
  on_sources_changed();
}

void finder::detach_paths() { paths_.clear(); }

void finder::discovery_updated() {
  {
    std::lock_guard lock(change_mutex_);
    changed_ = true;
  }
  changed_condition_.notify_all();
}

void finder::on_sources_changed() { discovery_updated(); }

bool finder::wait_for_change(int64_t timeout_ms) {
  std::unique_lock lock(change_mutex_);
  // The int64 maximum waits with no deadline; zero or negative timeouts only read and clear the
  // flag.
  if (timeout_ms == std::numeric_limits<int64_t>::max()) {
    changed_condition_.wait(lock, [this] { return changed_; });
  } else if (timeout_ms > 0) {
    // Deadlines are on the wall clock; a timeout beyond what it can hold waits without limit.
    using clock = std::chrono::system_clock;
    const auto now = clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        clock::time_point::max() - now);
    if (std::chrono::milliseconds(timeout_ms) >= limit) {
      changed_condition_.wait(lock, [this] { return changed_; });
    } else {
      changed_condition_.wait_until(lock, now + std::chrono::milliseconds(timeout_ms),
                                    [this] { return changed_; });
    }
  }
  // The flag is cleared as it is read, so several changes before one call count as one, and a
  // change made before the call is reported without waiting.
  const bool was_changed = changed_;
  changed_ = false;
  return was_changed;
}

std::vector<service_record> finder::get_sources() {
  std::vector<service_record> records;
  {
    // The list mutex alone: a path may signal a change while this merge reads its list.
    std::lock_guard lock(list_mutex_);
    // The room is counted under the same lock as the appends, so it covers every found record plus
    // at most one record per application.
    std::size_t room = browse_->entry_count() + applications_.size();
    for (const auto& path : paths_) room += path->source_count();
    records.reserve(room);
    browse_->append_sources(records);
    for (const auto& path : paths_) path->append_sources(records);

    // Only records found by the paths can shadow an application, so applications are never
    // compared with one another.
    const std::size_t found = records.size();
    for (const auto& application : applications_) {
      auto name_entry = application.find("name");
      const std::string name = name_entry == application.end() ? std::string() : name_entry->second;
      bool shadowed = false;
      // For example, an application named "studio (cam)" is skipped when a found source is called
      // "STUDIO (cam)".
      for (std::size_t i = 0; i < found && !shadowed; ++i) shadowed = equals_nocase(records[i].name, name);
      if (shadowed) continue;
      service_record record;
      record.name = name;
      try {
        Processing::ZAV::Plugins::Lib::URL::parser url;
        url.set_scheme("zav-app").set_path(name);
        url.build();
        record.url = url.uri();
      } catch (const std::exception&) {
        // A name the URL builder refuses is listed without a URL.
      }
      records.push_back(std::move(record));
    }
  }
  // Sorting runs outside the lock, on this call's own copy of the records.
  sort_service_records(records);
  return records;
}

// Each call builds the full merged list, and the first case-insensitive match in sorted order
// wins.
bool finder::find_source_by_name(const std::string& name, service_record& out) {
  for (auto& record : get_sources()) {
    if (equals_nocase(record.name, name)) {
      out = std::move(record);
      return true;
    }
  }
  return false;
}

}  // namespace zav::reference::mdns
