// Configuration from outside: a configuration file, environment variables and a handle's JSON
// settings through the loaders, the key table's validators and the lookups, and the values read
// back must keep the rules the table promises (integers that read back as written, booleans
// "true" or "false", a log level from the list, discovery servers as dotted addresses, apps with a
// name and a path).
//
// Input: one flag byte (bit 0: the JSON is the configuration file, else a handle's settings over
// a root loaded from the rest; bit 1: the process runs with raised rights), then the JSON text, a
// NUL, and environment lines "name=value".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "core/config_sources.h"
#include "core/config_store.h"
#include "core/config_values.h"

namespace cfg = Processing::ZAV::Config;

// Host names resolve from a fixed rule here, never through the network: "host<n>" is
// 192.0.2.<n mod 256> and "localhost" 127.0.0.1; anything else does not resolve.
extern "C" int getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** res) {
  if (!node || !res || (hints && hints->ai_family != AF_INET && hints->ai_family != AF_UNSPEC))
    return EAI_NONAME;
  uint32_t address = 0;
  const std::string_view name(node);
  if (name == "localhost") {
    address = 0x7f000001;
  } else if (name.size() > 4 && name.substr(0, 4) == "host" &&
             name.find_first_not_of("0123456789", 4) == std::string_view::npos) {
    address = 0xc0000200 | static_cast<uint32_t>(std::atoi(node + 4) & 0xff);
  } else {
    return EAI_NONAME;
  }
  auto* found = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  if (!found) return EAI_MEMORY;
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(found + 1);
  ipv4->sin_family = AF_INET;
  ipv4->sin_addr.s_addr = htonl(address);
  found->ai_family = AF_INET;
  found->ai_addr = reinterpret_cast<sockaddr*>(ipv4);
  found->ai_addrlen = sizeof(sockaddr_in);
  *res = found;
  return 0;
}

extern "C" void freeaddrinfo(addrinfo* list) { std::free(list); }

namespace {

bool is_dotted_item(const std::string& item) {
  std::string host = item;
  if (const size_t colon = item.find(':'); colon != std::string::npos) {
    int32_t port = 0;
    if (!cfg::to_int32(item.c_str() + colon + 1, port) || port < 1 || port > 65535) return false;
    host.resize(colon);
  }
  unsigned char address[4];
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

// Reads every key as its kind (and, for a handle, from its own settings too) and checks it.
void check_values(const cfg::config_store& store, bool handle) {
  for (const auto& [key, definition] : cfg::config_defaults()) {
    for (const bool own : {false, true}) {
      if (own && !handle) break;
      const std::string& text = own ? cfg::config_store::get_own_string(&store, key)
                                    : cfg::config_store::get_string(&store, key);
      switch (definition.kind) {
        case cfg::config_kind::integer: {
          const int32_t number = own ? cfg::config_store::get_own_int(&store, key)
                                     : cfg::config_store::get_int(&store, key);
          if (std::to_string(number) != text) __builtin_trap();
          break;
        }
        case cfg::config_kind::boolean:
          if (text != "true" && text != "false") __builtin_trap();
          if ((own ? cfg::config_store::get_own_bool(&store, key)
                   : cfg::config_store::get_bool(&store, key)) != (text == "true"))
            __builtin_trap();
          break;
        case cfg::config_kind::string:
          if (definition.trim && !text.empty() && (text.front() == ' ' || text.back() == ' '))
            __builtin_trap();
          if (definition.is_list) (void)cfg::split_list_string(text);
          break;
        case cfg::config_kind::object_list:
          break;
        default:
          break;
      }
    }
    if (definition.kind == cfg::config_kind::object_list) continue;
    if (!cfg::config_store::get_object_list(&store, key).empty()) __builtin_trap();
  }

  static constexpr std::array<std::string_view, 6> levels = {"trace",   "debug", "info",
                                                             "warning", "error", "critical"};
  const std::string& level = store.get_string("zav.log.level");
  if (std::find(levels.begin(), levels.end(), level) == levels.end()) __builtin_trap();
  for (const std::string& item : cfg::split_on_char(store.get_string("zav.networks.discovery"), ','))
    if (!is_dotted_item(item)) __builtin_trap();
  for (const cfg::config_object& app : store.get_object_list("zav.networks.apps")) {
    const auto name = app.find("name");
    const auto path = app.find("path");
    if (name == app.end() || name->second.empty() || path == app.end() || path->second.empty() ||
        path->second.find('\0') != std::string::npos)
      __builtin_trap();
  }
  (void)cfg::machine_name(&store);
  Processing::ZAV::Codecs::kestrel_codec_settings_t codec;
  Processing::ZAV::Codecs::kestrel_read_codec_settings(codec, &store);
}

// The directory of the configuration file that bit 0 writes; removed when the run ends.
const std::string& file_directory() {
  static const std::string* directory = [] {
    char pattern[] = "/tmp/zav-fuzz-config-XXXXXX";
    if (!mkdtemp(pattern)) __builtin_trap();
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::remove((file_directory() + "/" + cfg::config_store::file_name).c_str());
      rmdir(file_directory().c_str());
    });
    return made;
  }();
  return *directory;
}

void write_file(const std::string& text) {
  const std::string path = file_directory() + "/" + cfg::config_store::file_name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) __builtin_trap();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = input.find('\0');
  const std::string json = input.substr(0, split);

  std::map<std::string, std::string> variables;
  if (split != std::string::npos) {
    size_t at = split + 1;
    while (at < input.size()) {
      size_t end = input.find('\n', at);
      if (end == std::string::npos) end = input.size();
      const std::string line = input.substr(at, end - at);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
    }
  }
  if (flags & 1) {
    write_file(json);
    variables[cfg::config_store::directory_variable] = file_directory();
  }

  cfg::config_sources sources;
  sources.variable = [&variables](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
  sources.home_of = [](uid_t) { return std::string(); };
  sources.effective_uid = 1000;
  sources.real_uid = 1000;
  sources.secure = flags & 2;

  cfg::config_store root;
  root.load_global(sources);
  check_values(root, false);
  const cfg::config_store handle(flags & 1 ? nullptr : json.c_str(), root);
  check_values(handle, true);
  return 0;
}
