/*
 * Implements the key-table validators. Each one receives the loaded text, or for an object-list
 * key the parsed list, may rewrite it in place, and returns whether the value is kept. Discovery
 * items are split, reduced to a dotted IPv4 address plus an optional port, and joined again with
 * commas. App entries are filtered and their Base64 members decoded, and log levels are checked
 * against a fixed set.
 */
#include "core/config_validators.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/base64_text.h"
#include "core/config_values.h"

namespace Processing::ZAV::Config {

namespace {

// Returns the first IPv4 address that getaddrinfo gives for the host, as dotted text. The result
// is empty when the lookup fails or yields no IPv4 address.
std::string resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string text;
  char address[INET_ADDRSTRLEN];
  for (const addrinfo* a = found; a && text.empty(); a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, address, sizeof address)) text = address;
  }
  freeaddrinfo(found);
  return text;
}

bool is_dotted_ipv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The decoded text of a Base64 member; empty when it decodes to nothing.
std::string decoded(const std::string& base64) {
  const std::vector<uint8_t> bytes = base64_decode_string(base64);
  return std::string(bytes.begin(), bytes.end());
}

bool names_existing_entry(const std::string& path) {
  struct stat info {};
  // A NUL inside the decoded bytes would make the check look at a different, shorter path.
  return path.find('\0') == std::string::npos && stat(path.c_str(), &info) == 0;
}

bool keep_app(config_object& app) {
  const auto member = [&](const char* name) -> const std::string* {
    const auto found = app.find(name);
    return found == app.end() ? nullptr : &found->second;
  };
  // Only the exact text "false" disables an entry; any other enable value, or none, keeps it.
  if (const std::string* enable = member("enable"); enable && *enable == "false") return false;
  const std::string* name = member("name");
  const std::string* path = member("path");
  if (!name || name->empty() || !path || path->empty()) return false;
  std::string path_text = decoded(*path);
  if (path_text.empty() || !names_existing_entry(path_text)) return false;
  app["path"] = std::move(path_text);
  // args is optional. When it decodes to nothing, the original Base64 text stays in place.
  if (const std::string* args = member("args"); args && !args->empty()) {
    std::string args_text = decoded(*args);
    if (!args_text.empty()) app["args"] = std::move(args_text);
  }
  return true;
}

}  // namespace

std::string normalise_discovery_text(
    const std::string& value, const std::function<std::string(const std::string&)>& resolve) {
  std::string result;
  for (std::string item : split_list_string(value)) {
    int32_t port = 0;
    if (const std::size_t colon = item.rfind(':'); colon != std::string::npos) {
      if (!to_int32(item.c_str() + colon + 1, port) || port < 1 || port > 65535) port = 0;
      item.resize(colon);
    }
    std::string address;
    if (is_dotted_ipv4(item))
      address = item;
    else if (!item.empty())
      address = resolve(item);
    // An item that neither parses nor resolves is skipped, as is an item like ":80" whose host
    // part is empty.
    if (address.empty()) continue;
    if (!result.empty()) result += ',';
    result += address;
    if (port != 0) result += ':' + std::to_string(port);
  }
  return result;
}

bool normalise_discovery_list(std::string& value, config_object_list*) {
  value = normalise_discovery_text(value, resolve_ipv4);
  return true;
}

bool validate_apps_list(std::string&, config_object_list* list) {
  if (!list) return false;
  // Apps that fail keep_app are removed in place. A null list, or one left empty, rejects the
  // value.
  std::erase_if(*list, [](config_object& app) { return !keep_app(app); });
  return !list->empty();
}

bool validate_log_level(std::string& value, config_object_list* list) {
  static constexpr std::array<std::string_view, 6> levels = {"trace",   "debug", "info",
                                                             "warning", "error", "critical"};
  // A non-null list means the key was loaded as an object list, which is never a valid level.
  // Matching is case sensitive, so "Info" is rejected.
  return !list && std::find(levels.begin(), levels.end(), value) != levels.end();
}

}  // namespace Processing::ZAV::Config
