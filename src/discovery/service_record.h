// The source record: one source as every discovery path of the finder describes it (mDNS
// browsing, peer discovery, discovery servers, plug-in finders, configured applications). The
// finder merges the records of all paths into one list in source order, the find handle hands out
// their names and URLs, and the receiver looks sources up by name in that list.
//
// Records are plain values, copied whole and owned by the list that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav::reference::mdns {

struct service_record {
  std::string name;       // display name: "MACHINE (name)" for senders of this library
  std::string type;       // service type ("_zav._tcp"); empty where the path knows none
  std::string full_name;  // the full service name, as the path gives it
  std::string address;    // dotted IPv4 address, ":" and the decimal port
  std::string url;        // what a receiver connects to
  std::string metadata;   // the source's metadata text, as a discovery server reports it
  uint32_t ipv4 = 0;      // the four address bytes in network order
  uint16_t port = 0;      // the sender's TCP port
  std::vector<std::string> groups;  // in the order reported
  bool routing = false;         // published by a routing handle
  bool routing_server = false;  // carried through from peers and announcements

  // Whether the two describe the same source as far as a path's change detection goes: name,
  // type, address word, port, groups (same texts in the same order, exact bytes) and both flags.
  // full_name, address, url and metadata take no part, so a path that only sees those change
  // reports no change.
  static bool equals(const service_record& a, const service_record& b);
};

// Source order: name by natural, case-insensitive comparison ("cam 2" before "Cam 10"), then the
// address word as stored (network-order bytes read as a little-endian number, so the last dotted
// octet weighs most), then the port. Records equal in all three may end in any order.
bool source_less(const service_record& a, const service_record& b);
void sort_service_records(std::vector<service_record>& records);

// Equal by service_record::equals, element by element.
bool same_records(const std::vector<service_record>& a, const std::vector<service_record>& b);

// "a.b.c.d:port" from an address word in network order.
std::string address_text(uint32_t ipv4, uint16_t port);

}  // namespace zav::reference::mdns

namespace Processing::ZAV::Plugins::Lib::network {

// A copy of the record's address text (the receiver keeps it while the list may change).
std::string copy_source_address(const zav::reference::mdns::service_record& record);

}  // namespace Processing::ZAV::Plugins::Lib::network
