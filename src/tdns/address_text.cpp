#include "tdns/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <system_error>

namespace Processing::ZAV::tDNS {

namespace {

// Link-local unicast (fe80::/10) and link-local multicast (ffx2::/16): the scope names an
// interface, so the interface's name is the readable form.
bool scope_is_interface(const asio::ip::address_v6::bytes_type& bytes) {
  const bool link_local_unicast = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  const bool link_local_multicast = bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
  return link_local_unicast || link_local_multicast;
}

std::string ipv6_text(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "inet_ntop");
  }
  std::string result = text;
  const unsigned long scope = address.scope_id();
  if (scope != 0) {
    char name[IF_NAMESIZE];
    result += '%';
    if (scope_is_interface(bytes) && ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      result += name;
    } else {
      result += std::to_string(scope);
    }
  }
  return result;
}

}  // namespace

std::string address_to_string(const asio::ip::address& address, uint16_t port) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, bytes.data(), text, sizeof(text)) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "inet_ntop");
    }
    return std::string(text) + ":" + std::to_string(port);
  }
  // Built step by step: GCC 12 at -O3 reports a false -Wrestrict on the chained operator+ form.
  std::string text = "[";
  text += ipv6_text(address.to_v6());
  text += "]:";
  text += std::to_string(port);
  return text;
}

}  // namespace Processing::ZAV::tDNS
