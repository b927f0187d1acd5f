/*
 * Formats an asio address and port as text, using inet_ntop for both families and raising
 * std::system_error with errno when it fails; IPv6 text is bracketed and may carry a scope suffix.
 */
#include "tdns/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <system_error>

#include "core/address_helpers.h"

namespace Processing::ZAV::tDNS {

namespace {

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
    // The interface name is used only when the helper accepts the address's scope and the index
    // names an interface; otherwise the bare number is written, e.g. scope 3 gives "%3".
    if (Plugins::Lib::network::ipv6_scope_is_interface(bytes.data()) && ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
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
