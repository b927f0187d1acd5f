/*
 * Gives the source order and the equality that change detection uses. equals compares the fields
 * listed in the header. source_less orders records by name, then address word, then port, and
 * sort_service_records applies it. same_records compares two lists element by element, and lists
 * of different lengths never match. address_text formats a network-order word.
 */
#include "discovery/service_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace zav::reference::mdns {
namespace {

uint32_t little_endian_word(uint32_t stored) {
  unsigned char bytes[4];
  // The bytes are read in memory order and weighted little-endian, so the result does not depend
  // on the host's byte order.
  std::memcpy(bytes, &stored, 4);
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

}  // namespace

bool service_record::equals(const service_record& a, const service_record& b) {
  return a.name == b.name && a.type == b.type && a.ipv4 == b.ipv4 && a.port == b.port &&
         a.groups == b.groups && a.routing == b.routing && a.routing_server == b.routing_server;
}

bool source_less(const service_record& a, const service_record& b) {
  const int by_name =
      Processing::ZAV::Plugins::Lib::strings::natural_compare_nocase(a.name.c_str(), b.name.c_str());
  if (by_name != 0) return by_name < 0;
  // The address bytes read as a little-endian number: the last dotted octet weighs most. Odd for
  // people, but it is the order every peer lists sources in, so it stays.
  const uint32_t address_a = little_endian_word(a.ipv4), address_b = little_endian_word(b.ipv4);
  if (address_a != address_b) return address_a < address_b;
  // Records equal in name, address and port compare equal; std::sort is not stable, so their order
  // is open.
  return a.port < b.port;
}

void sort_service_records(std::vector<service_record>& records) {
  std::sort(records.begin(), records.end(), source_less);
}

bool same_records(const std::vector<service_record>& a, const std::vector<service_record>& b) {
  // The four-iterator form returns false when the lengths differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), service_record::equals);
}

std::string address_text(uint32_t ipv4, uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ipv4, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace zav::reference::mdns

namespace Processing::ZAV::Plugins::Lib::network {

std::string copy_source_address(const zav::reference::mdns::service_record& record) {
  // The string is returned by value, so later changes to the record do not reach it.
  return record.address;
}

}  // namespace Processing::ZAV::Plugins::Lib::network
