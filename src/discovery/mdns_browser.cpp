/*
 * Runs the finder's mDNS path on top of the Avahi client library. Once the client reports it is
 * running, browse_state browses for IPv4 instances of the service type; each new instance gets an
 * entry and a resolver, and each resolution fills that entry's record, locality and group
 * visibility. Entries change only on the client's callback thread, always under the finder's list
 * mutex, and a change the merge would see is signalled before that lock is released. Daemon calls
 * (creating and freeing resolvers and browsers) happen outside the lock, so the finder's merge,
 * which reads entries through append_sources, never waits on the daemon.
 */
#include "discovery/mdns_browser.h"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <cstring>

#include "core/network_adapters.h"
#include "discovery/discovery_groups.h"
#include "discovery/finder.h"

namespace zav::reference::mdns {

using Processing::ZAV::Config::log_level;

namespace {

// Returns an empty string when Avahi cannot join the parts; callers treat empty as failure.
std::string join_service_name(const char* name, const char* type, const char* domain) {
  char full[AVAHI_DOMAIN_NAME_MAX] = {};
  if (avahi_service_name_join(full, sizeof full, name, type, domain) < 0) return {};
  return full;
}

// One TXT entry: present, and its value when it has one.
struct txt_value {
  bool present = false;
  bool has_value = false;
  std::string value;
};

// Tells apart three cases: key absent, key present with no value (a bare "routing"), and key with
// a value. The value is copied with its size, and both strings that get_pair allocates are
// released with avahi_free. If get_pair fails, the entry reads present without a value.
txt_value read_txt(AvahiStringList* txt, const char* key) {
  txt_value result;
  AvahiStringList* const item = avahi_string_list_find(txt, key);
  if (!item) return result;
  result.present = true;
  char* k = nullptr;
  char* v = nullptr;
  size_t size = 0;
  if (avahi_string_list_get_pair(item, &k, &v, &size) == 0) {
    if (v) {
      result.has_value = true;
      result.value.assign(v, size);
    }
    avahi_free(k);
    avahi_free(v);
  }
  return result;
}

}  // namespace

browse_state::browse_state(finder& owner, std::string service_type,
                           std::vector<std::string> wanted_groups, bool group_filter,
                           bool show_local, bool show_remote)
    : owner_(owner),
      service_type_(std::move(service_type)),
      wanted_groups_(std::move(wanted_groups)),
      group_filter_(group_filter),
      show_local_(show_local),
      show_remote_(show_remote),
      local_addresses_(Processing::ZAV::Plugins::Lib::network::local_ipv4_addresses(true)) {
  // The client callback gets this object as its userdata, so the object must outlive the
  // connection.
  connection_.open(&browse_state::client_callback, this, "finder");
}

browse_state::~browse_state() {
  // Set first so that browse and resolve callbacks still delivered during shutdown return before
  // they touch entries_.
  stopping_.store(true);
  connection_.stop();
  // Resolvers and the browser hang off the client: free them before it.
  free_entries(entries_);
  if (browser_) avahi_service_browser_free(browser_);
  browser_ = nullptr;
  connection_.close();
}

void browse_state::free_entries(std::vector<std::unique_ptr<browse_entry>>& entries) {
  for (auto& entry : entries) {
    // Entries without a resolver are skipped; clearing the vector then drops the entries
    // themselves.
    if (entry->resolver) avahi_service_resolver_free(entry->resolver);
  }
  entries.clear();
}

void browse_state::client_callback(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* self = static_cast<browse_state*>(userdata);
  self->connection_.client() = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Only one browser exists per client; AVAHI_PROTO_INET limits browsing to IPv4, because
      // records carry IPv4 only.
      if (!self->browser_) {
        self->browser_ = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, self->service_type_.c_str(), nullptr,
            AvahiLookupFlags(0), &browse_state::browse_callback, self);
        if (!self->browser_) {
          mdns_log().log(log_level::error, "finder: cannot browse for %s: %s",
                         self->service_type_.c_str(),
                         avahi_error_text(avahi_client_errno(client)));
          self->connection_.quit();
        }
      }
      break;
    case AVAHI_CLIENT_S_REGISTERING:
      // Dropped so that the next running state creates a fresh browser; the entries are kept.
      if (self->browser_) avahi_service_browser_free(self->browser_);
      self->browser_ = nullptr;
      break;
    case AVAHI_CLIENT_FAILURE: {
      const int error = avahi_client_errno(client);
      // Any failure other than losing the daemon stops the connection. A lost daemon instead
      // clears every entry, frees the browser and rebuilds the client, and quits only if that
      // rebuild fails.
      if (error != AVAHI_ERR_DISCONNECTED) {
        mdns_log().log(log_level::error, "finder: mDNS client failed: %s", avahi_error_text(error));
        self->connection_.quit();
        break;
      }
      mdns_log().log(log_level::warning, "finder: mDNS daemon lost, waiting for it");
      // Entries change only on this thread, so the resolvers (each a call to the daemon) are
      // freed after the list lock is released: merges never wait for the daemon.
      std::vector<std::unique_ptr<browse_entry>> removed;
      {
        std::lock_guard lock(self->owner_.list_mutex_);
        removed.swap(self->entries_);
        // Signalled under the list lock: whoever sees the list changed also finds the flag set.
        if (!removed.empty()) self->owner_.discovery_updated();
      }
      free_entries(removed);
      if (self->browser_) avahi_service_browser_free(self->browser_);
      self->browser_ = nullptr;
      if (!self->connection_.rebuild_client()) self->connection_.quit();
      break;
    }
    case AVAHI_CLIENT_CONNECTING:
      mdns_log().log(log_level::info, "finder: waiting for the mDNS daemon");
      break;
    case AVAHI_CLIENT_S_COLLISION:
      break;
  }
}

void browse_state::browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                                   AvahiProtocol protocol, AvahiBrowserEvent event,
                                   const char* name, const char* type, const char* domain,
                                   AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<browse_state*>(userdata);
  self->browser_ = browser;
  // Checked before the browser events are handled, so nothing is added or removed during teardown.
  if (self->stopping_.load()) return;
  if (event == AVAHI_BROWSER_FAILURE) {
    mdns_log().log(log_level::error, "finder: browsing for %s failed: %s",
                   self->service_type_.c_str(),
                   avahi_error_text(avahi_client_errno(avahi_service_browser_get_client(browser))));
    return;
  }
  // Other browser events change no instance, so they are ignored.
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const std::string full_name = join_service_name(name, type, domain);
  if (full_name.empty()) {
    mdns_log().log(log_level::warning, "finder: ignoring an instance whose name does not join");
    return;
  }

  // Only this thread changes the entries, so the daemon is called (resolvers created and freed)
  // outside the list lock: merges never wait for it.
  const auto find_entry = [&] {
    return std::find_if(self->entries_.begin(), self->entries_.end(),
                        [&](const auto& e) { return e->record.full_name == full_name; });
  };
  if (event == AVAHI_BROWSER_REMOVE) {
    std::unique_ptr<browse_entry> removed;
    {
      std::lock_guard lock(self->owner_.list_mutex_);
      auto found = find_entry();
      if (found != self->entries_.end()) {
        // Read before the move, since *found is empty afterwards. An entry that never counted was
        // not in the merged list, so removing it signals nothing.
        const bool counted = self->counts(**found);
        removed = std::move(*found);
        self->entries_.erase(found);
        if (counted) self->owner_.discovery_updated();
      }
    }
    if (removed && removed->resolver) avahi_service_resolver_free(removed->resolver);
  } else {
    {
      std::lock_guard lock(self->owner_.list_mutex_);
      // An instance seen on a second interface is the same source: one entry.
      if (find_entry() != self->entries_.end()) return;
    }
    auto entry = std::make_unique<browse_entry>();
    entry->record.name = name;
    entry->record.type = self->service_type_;
    entry->record.full_name = full_name;
    // Resolved on the interface and protocol where it was seen, asking for an IPv4 address.
    entry->resolver = avahi_service_resolver_new(
        avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
        AVAHI_PROTO_INET, AvahiLookupFlags(0), &browse_state::resolve_callback, self);
    if (!entry->resolver) {
      mdns_log().log(log_level::error, "finder: cannot resolve %s: %s", full_name.c_str(),
                     avahi_error_text(avahi_client_errno(avahi_service_browser_get_client(browser))));
      return;
    }
    // No signal here: append_sources skips an entry until resolution has set its address.
    std::lock_guard lock(self->owner_.list_mutex_);
    self->entries_.push_back(std::move(entry));
  }
  // A new entry says nothing until it is resolved.
}

void browse_state::resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex,
                                    AvahiProtocol, AvahiResolverEvent event, const char* name,
                                    const char* type, const char* domain, const char*,
                                    const AvahiAddress* address, uint16_t port,
                                    AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<browse_state*>(userdata);
  if (self->stopping_.load()) return;
  // A failed resolution leaves the entry unresolved, so it adds nothing to the merged list.
  if (event != AVAHI_RESOLVER_FOUND) {
    mdns_log().log(log_level::warning, "finder: resolving %s failed: %s", name ? name : "",
                   avahi_error_text(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
    return;
  }
  if (!address || address->proto != AVAHI_PROTO_INET) return;  // records carry IPv4 only
  const std::string full_name = join_service_name(name, type, domain);

  const txt_value groups_txt = read_txt(txt, "groups");
  std::vector<std::string> groups;
  // A bare "groups" key with no value leaves the groups empty.
  if (groups_txt.has_value) groups = split_groups_of_string(groups_txt.value, std::string());
  const txt_value n_txt = read_txt(txt, "n");
  // Only presence matters here: a bare "routing" key and one with any value both set the flag.
  const bool routing = read_txt(txt, "routing").present;
  const bool routing_server = read_txt(txt, "routing_server").present;
  // Kept as Avahi stores it, and compared in that form against local_addresses_.
  const uint32_t ipv4 = address->data.ipv4.address;

  {
    std::lock_guard lock(self->owner_.list_mutex_);
    auto found = std::find_if(self->entries_.begin(), self->entries_.end(),
                              [&](const auto& e) { return e->record.full_name == full_name; });
    // The instance was removed while it was being resolved, so the result is dropped.
    if (found == self->entries_.end()) return;
    browse_entry& entry = **found;
    entry.display_name = n_txt.has_value ? n_txt.value : std::string();
    entry.record.ipv4 = ipv4;
    entry.record.port = port;
    entry.record.address = address_text(ipv4, port);
    // The resolver stays alive after it resolves, so a later FOUND event updates this same entry,
    // for example after an address change.
    entry.resolver = resolver;
    entry.local = std::find(self->local_addresses_.begin(), self->local_addresses_.end(), ipv4) !=
                  self->local_addresses_.end();
    entry.record.groups = std::move(groups);
    entry.record.routing = routing;
    entry.record.routing_server = routing_server;
    // With the filter off, every entry is visible. With it on, an entry is visible when the groups
    // overlap, for example wanted {"public"} against announced {"public","studio"}.
    entry.visible = !self->group_filter_ || groups_overlap(self->wanted_groups_, entry.record.groups);
    // Signalled under the list lock, the same way as a removal.
    if (self->counts(entry)) self->owner_.discovery_updated();
  }
}

// Called by the finder's merge under the list mutex. The display name from the "n" TXT entry, when
// there is one, replaces the instance name, and the url repeats the address text.
void browse_state::append_sources(std::vector<service_record>& records) const {
  for (const auto& entry : entries_) {
    if (entry->record.address.empty() || !counts(*entry)) continue;
    service_record record = entry->record;
    record.url = record.address;
    if (!entry->display_name.empty()) record.name = entry->display_name;
    records.push_back(std::move(record));
  }
}

}  // namespace zav::reference::mdns
