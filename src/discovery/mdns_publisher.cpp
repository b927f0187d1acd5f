/*
 * Announces one service instance over an Avahi connection and keeps it announced while the daemon
 * comes and goes. create fills every field the announcement reads and only then opens the
 * connection, whose client callback drives the rest on the poll thread. A running client
 * announces, a re-registering host name or a lost daemon drops the entry group, a lost daemon also
 * rebuilds the client, and any other failure ends the poll loop. announce turns txt_entries into a
 * string list and adds and commits the service on the group. group_callback only stores the group
 * and logs. The destructor joins the poll thread before it frees the group and then the client.
 */
#include "discovery/mdns_publisher.h"

#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "core/fnv1a.h"
#include "core/strings.h"

namespace zav::reference::mdns {

namespace strings = Processing::ZAV::Plugins::Lib::strings;
using Processing::ZAV::Config::log_level;

// A name of exactly 63 bytes stays as it is. A name of 64 or more bytes becomes "ZAV_" plus 16 hex
// digits, which is 20 bytes and always fits a label; for example, a 70-byte name is announced
// under a 20-byte one.
std::string instance_name_for(const std::string& full_name) {
  if (full_name.size() <= max_instance_name_length) return full_name;
  return strings::format_string(
      "ZAV_%016llX", static_cast<unsigned long long>(strings::fnv1a_64(
                         full_name.data(), full_name.size(), strings::fnv1a_64_offset_basis)));
}

std::unique_ptr<publisher> publisher::create(const std::string& full_name,
                                             const std::string& service_type, uint32_t port,
                                             uint32_t discovery_port,
                                             const std::string& groups_text, bool routing,
                                             const extra_entries& extra) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<publisher> p(new publisher());
  p->port_ = port;
  p->discovery_port_ = discovery_port;
  p->routing_ = routing;
  p->instance_name_ = instance_name_for(full_name);
  // The long name is set only when the instance name was replaced, so txt_entries adds "n=" only
  // for hashed names.
  if (p->instance_name_ != full_name) p->long_name_ = full_name;
  p->service_type_ = service_type;
  p->groups_text_ = groups_text;
  // The map gives a repeated key its last value and iterates keys in byte-wise order; this is the
  // order of TXT entry 5.
  for (const auto& [key, value] : extra) {
    if (!key.empty()) p->extra_txt_[key] = value;
  }
  // This comes last because the client callback can run inside open and call announce, which reads
  // every field above. A failed open still returns the publisher.
  p->connection_.open(&publisher::client_callback, p.get(), "publisher");
  return p;
}

publisher::~publisher() {
  // The thread is joined first so that no callback uses the group while it is freed. The group is
  // freed before close frees the client it belongs to.
  connection_.stop();
  if (entry_group_) avahi_entry_group_free(entry_group_);
  entry_group_ = nullptr;
  connection_.close();
}

std::vector<std::string> publisher::txt_entries() const {
  std::vector<std::string> entries;
  entries.push_back("groups=" + (groups_text_.empty() ? std::string("public") : groups_text_));
  if (!long_name_.empty()) entries.push_back("n=" + long_name_);
  // A discovery port of 0 leaves the entry out; a port of 5960 gives "discovery=5960".
  if (discovery_port_ != 0) entries.push_back(strings::format_string("discovery=%d", int(discovery_port_)));
  if (routing_) entries.push_back("routing");
  for (const auto& [key, value] : extra_txt_) {
    // An empty value gives the bare key, so {"x",""} yields "x" and {"a","b"} yields "a=b".
    entries.push_back(value.empty() ? key : key + "=" + value);
  }
  return entries;
}

void publisher::client_callback(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* self = static_cast<publisher*>(userdata);
  // Runs inside avahi_client_new too, before the creating call has returned.
  self->connection_.client() = client;
  switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is (re)registering its host name: withdraw until it runs again.
      self->drop_group();
      break;
    case AVAHI_CLIENT_S_RUNNING:
      self->announce();
      break;
    case AVAHI_CLIENT_FAILURE: {
      const int error = avahi_client_errno(client);
      // A lost daemon drops the group before the rebuild. A successful rebuild waits for the
      // daemon; a failed one falls through to quit.
      if (error == AVAHI_ERR_DISCONNECTED) {
        mdns_log().log(log_level::warning, "publisher %s: mDNS daemon lost, waiting for it",
                       self->instance_name_.c_str());
        // The group belongs to the old client, which frees it with itself: forget it first.
        self->drop_group();
        if (self->connection_.rebuild_client()) break;
      } else {
        mdns_log().log(log_level::error, "publisher %s: mDNS client failed: %s",
                       self->instance_name_.c_str(), avahi_error_text(error));
      }
      // Reached for any failure other than a lost daemon, and after a failed rebuild.
      self->connection_.quit();
      break;
    }
    // This is only logged; the group stays until a later state drops or reuses it.
    case AVAHI_CLIENT_S_COLLISION:
      mdns_log().log(log_level::warning, "publisher %s: the mDNS host name collides",
                     self->instance_name_.c_str());
      break;
    case AVAHI_CLIENT_CONNECTING:
      mdns_log().log(log_level::info, "publisher %s: waiting for the mDNS daemon",
                     self->instance_name_.c_str());
      break;
  }
}

void publisher::group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* self = static_cast<publisher*>(userdata);
  // The group is stored here because this callback can run inside avahi_entry_group_new before
  // announce has received the pointer.
  self->entry_group_ = group;
  // A collision keeps its name: choosing another would give the sender a name its receivers do
  // not know. It is reported so that the clash can be found.
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    mdns_log().log(log_level::error, "publisher %s: the service name collides on the network",
                   self->instance_name_.c_str());
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    mdns_log().log(log_level::error, "publisher %s: announcing failed: %s",
                   self->instance_name_.c_str(),
                   avahi_error_text(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

void publisher::drop_group() {
  if (entry_group_) avahi_entry_group_free(entry_group_);
  entry_group_ = nullptr;
}

void publisher::announce() {
  AvahiClient* const client = connection_.client();
  // A group kept from earlier is reused. If no group can be made, the poll loop ends, since
  // nothing could be announced.
  if (!entry_group_) entry_group_ = avahi_entry_group_new(client, &publisher::group_callback, this);
  if (!entry_group_) {
    mdns_log().log(log_level::error, "publisher %s: cannot create an mDNS entry group: %s",
                   instance_name_.c_str(), avahi_error_text(avahi_client_errno(client)));
    connection_.quit();
    return;
  }
  // A group kept from an earlier announcement (the host name collided and was registered again)
  // still holds the service; adding it again would fail and end announcing for good.
  if (!avahi_entry_group_is_empty(entry_group_)) avahi_entry_group_reset(entry_group_);

  // avahi_string_list_add prepends: build backwards so that the record reads in order.
  const std::vector<std::string> entries = txt_entries();
  AvahiStringList* txt = nullptr;
  // For example, entries [groups=public, routing] add "routing" first and then "groups=public", so
  // the head of the list is "groups=public".
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(it->data()),
                                          it->size());
  }
  // AVAHI_PROTO_INET announces over IPv4 only. A null domain and a null host leave both to Avahi's
  // defaults.
  const int added = avahi_entry_group_add_service_strlst(
      entry_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
      instance_name_.c_str(), service_type_.c_str(), nullptr, nullptr, uint16_t(port_), txt);
  // The list is freed right after the add, whether the add succeeded or failed.
  avahi_string_list_free(txt);
  if (added < 0) {
    mdns_log().log(log_level::error, "publisher %s: cannot add the mDNS service: %s",
                   instance_name_.c_str(), avahi_error_text(added));
    // The group is dropped so that the destructor and any later announce start from no group.
    drop_group();
    connection_.quit();
    return;
  }
  const int committed = avahi_entry_group_commit(entry_group_);
  // This is only logged. The group keeps the added service, so a later running state resets it and
  // adds the service again.
  if (committed < 0) {
    mdns_log().log(log_level::error, "publisher %s: cannot commit the mDNS service: %s",
                   instance_name_.c_str(), avahi_error_text(committed));
  }
}

}  // namespace zav::reference::mdns
