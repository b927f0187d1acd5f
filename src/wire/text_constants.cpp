/*
 * Decides whether a source string names a peer that this library connects to directly. It checks
 * the scheme prefix first, then rejects any other URL form, then splits the string into host and
 * port.
 */
#include "wire/text_constants.h"

#include "core/url_text.h"

namespace zav::reference {

namespace URL = Processing::ZAV::Plugins::Lib::URL;

bool is_native_source(std::string_view source) {
  if (source.starts_with(url_scheme_prefix)) return true;
  if (source.find("://") != std::string_view::npos ||
      source.find(":\\\\") != std::string_view::npos)
    return false;
  // The last colon splits off the port, so "[::1]:5961" yields the host "[::1]" and the port
  // "5961", even though the address holds colons of its own.
  const size_t colon = source.rfind(':');
  if (colon == std::string_view::npos || !URL::is_valid_port(source.substr(colon + 1)))
    return false;
  const std::string_view host = source.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    uint8_t address[16];
    return URL::parse_ipv6(host.substr(1, host.size() - 2), address);
  }
  return !host.empty() && URL::url_all_in(host, URL::url_plain);
}

}  // namespace zav::reference
