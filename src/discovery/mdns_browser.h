// The finder's mDNS path: browses the local network for instances of the finder's service type,
// resolves each to an IPv4 address, port and TXT record (see mdns_publisher.h), and keeps one
// entry per instance for the finder's merge.
//
// Every Avahi callback runs on this state's poll thread (the client callback also inside the
// constructor). The finder's list mutex guards the entries; callbacks release it before they
// signal the finder. The destructor of the finder sets stopping first (browse and resolve
// callbacks then return without touching the list), detaches its other paths and then destroys
// this state, which joins the poll thread before it frees anything.
#pragma once

#include <avahi-client/lookup.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "discovery/mdns_client.h"
#include "discovery/service_record.h"

namespace zav::reference::mdns {

class finder;

struct browse_entry {
  service_record record;  // url and metadata stay empty
  AvahiServiceResolver* resolver = nullptr;  // kept: it reports later changes of the instance
  bool local = false;    // the resolved address is one of this machine's
  bool visible = false;  // resolved and accepted by the group filter
  std::string display_name;  // the TXT "n" value, or empty
};

class browse_state {
 public:
  browse_state(finder& owner, std::string service_type, std::vector<std::string> wanted_groups,
               bool group_filter, bool show_local, bool show_remote);
  ~browse_state();
  browse_state(const browse_state&) = delete;
  browse_state& operator=(const browse_state&) = delete;

  // Makes every later browse and resolve callback return at once.
  void stop_callbacks() { stopping_.store(true); }

  // Under the finder's list mutex: the listed records (url = address, name = the "n" value when
  // there is one) and the number of entries.
  void append_sources(std::vector<service_record>& records) const;
  std::size_t entry_count() const { return entries_.size(); }

  const std::vector<uint32_t>& local_addresses() const { return local_addresses_; }

 private:
  static void client_callback(AvahiClient* client, AvahiClientState state, void* userdata);
  static void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                              const char* type, const char* domain, AvahiLookupResultFlags flags,
                              void* userdata);
  static void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                               const char* type, const char* domain, const char* host_name,
                               const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags flags, void* userdata);

  bool counts(const browse_entry& entry) const {
    return entry.visible && (entry.local ? show_local_ : show_remote_);
  }
  static void free_entries(std::vector<std::unique_ptr<browse_entry>>& entries);

  finder& owner_;
  const std::string service_type_;
  const std::vector<std::string> wanted_groups_;
  const bool group_filter_, show_local_, show_remote_;
  std::vector<std::unique_ptr<browse_entry>> entries_;  // creation order
  const std::vector<uint32_t> local_addresses_;  // loopback included
  AvahiServiceBrowser* browser_ = nullptr;
  std::atomic<bool> stopping_{false};
  mdns_connection connection_;
};

}  // namespace zav::reference::mdns
