// Announces one sender on the local network as a DNS-SD service instance over mDNS.
//
// The sender set-up creates one publisher per sender with publisher::create and destroys it
// (drops the pointer) at teardown; nothing else is called in between. The announcement lives
// across restarts of the mDNS daemon: when the daemon goes away the client is rebuilt, and the same
// instance name and TXT record are announced again once it is back. A missing daemon at creation
// is waited for. Failures are logged (logger "mdns") and never reported to the sender: a sender
// that cannot be announced still serves receivers that know its address.
//
//   auto announcement = mdns::publisher::create("STUDIO (Cam 1)", "_zav._tcp", server_port,
//                                                discovery_port, groups_text, is_routing);
//   ...
//   announcement.reset();  // withdraws the service; no callback runs afterwards
//
// The announced TXT record, one string per entry, in this order:
//   1. "groups=" and the groups text as given (not parsed), or "groups=public" when it is empty;
//   2. "n=" and the full name, only when the full name is longer than 63 bytes;
//   3. "discovery=" and the peer discovery port in decimal, only when that port is not 0;
//   4. "routing", a bare key, only for routing handles;
//   5. the extra entries ordered by key (byte-wise): "key=value", or the bare key for an empty
//      value.
// The instance name is the full name when it fits the 63 bytes of a DNS label; a longer one is
// announced as "ZAV_" and 16 upper-case hexadecimal digits of the full name's 64-bit FNV-1a hash,
// and finders list it under its "n" entry.
#pragma once

#include <avahi-client/publish.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/mdns_client.h"

namespace zav::reference::mdns {

// The longest full name announced as it is.
inline constexpr std::size_t max_instance_name_length = 63;

// The instance name announced for a full name (see above).
std::string instance_name_for(const std::string& full_name);

class publisher {
 public:
  using extra_entries = std::vector<std::pair<std::string, std::string>>;

  // Starts announcing. Never fails: without an Avahi poll or client nothing is announced (and a
  // line is logged). Extra entries with an empty key are dropped; a repeated key keeps its last
  // value. Senders pass none.
  static std::unique_ptr<publisher> create(const std::string& full_name,
                                           const std::string& service_type, uint32_t port,
                                           uint32_t discovery_port, const std::string& groups_text,
                                           bool routing, const extra_entries& extra = {});

  // Withdraws the announcement: stops the poll thread first, so no callback runs during teardown.
  ~publisher();
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;

  // The long name when one is set, else the instance name.
  const std::string& announced_name() const { return long_name_.empty() ? instance_name_ : long_name_; }
  const std::string& instance_name() const { return instance_name_; }

  // The TXT entries in announcement order (see above).
  std::vector<std::string> txt_entries() const;

 private:
  publisher() = default;

  static void client_callback(AvahiClient* client, AvahiClientState state, void* userdata);
  static void group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
  void announce();
  void drop_group();

  uint32_t port_ = 0;
  uint32_t discovery_port_ = 0;
  bool routing_ = false;
  std::string long_name_;
  std::string instance_name_;
  std::string service_type_;
  std::string groups_text_;
  std::map<std::string, std::string> extra_txt_;
  // Written before the client exists and only read afterwards, except entry_group_, which only
  // the poll thread (or the creating thread before the poll starts) touches.
  AvahiEntryGroup* entry_group_ = nullptr;
  mdns_connection connection_;
};

}  // namespace zav::reference::mdns
