/*
 * Supplies the helpers that readers apply to configuration text. Lists are split with a small
 * state machine, and 32-bit integers are read through strtol. The upper-case machine name comes
 * from the store chain or the host name, and a UDP socket is probed for segmentation offload.
 */
#include "core/config_values.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"

#ifndef UDP_SEGMENT
// Supplies the option number when the system headers lack it; getsockopt decides at run time
// whether it is accepted.
#define UDP_SEGMENT 103
#endif

namespace Processing::ZAV::Config {

std::vector<std::string> split_list(const char* text, std::size_t length) {
  std::vector<std::string> items;
  if (!text) return items;
  std::string item;
  // closing names the character that ends the current item: '"' inside a quoted item, ',' inside a
  // plain one, and '\0' between items. `"x",,y` gives "x" and "y", while `a"b` stays one item
  // because only ',' ends it.
  char closing = '\0';  // none between items
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (closing == '\0') {
      if (c == ' ' || c == ',') continue;
      if (c == '"') {
        closing = '"';
      } else {
        item.push_back(c);
        closing = ',';
      }
      continue;
    }
    if (c == closing) {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
      closing = '\0';
      continue;
    }
    item.push_back(c);
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::vector<std::string> split_list_cstr(const char* text) {
  return text ? split_list(text, std::strlen(text)) : std::vector<std::string>();
}

std::vector<std::string> split_list_string(const std::string& text) {
  return split_list(text.data(), text.size());
}

std::vector<std::string> split_on_char(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

bool to_int32(const char* text, int32_t& value) {
  if (!text) return false;
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on overflow. The range check matters where
  // long is 64 bits: "3000000000" fits long but not int32_t.
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

std::string machine_name(const config_store* store) {
  std::string name = config_store::get_string(store, "zav.machinename");
  if (name.empty()) {
    name = host_name_upper();
  } else {
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Applied to the configured name and the host name alike: "studio(a)" becomes "STUDIOA".
  std::erase_if(name, [](char c) { return c == '(' || c == ')'; });
  return name;
}

bool rudp_supported(const std::string& key) {
  if (key != "zav.rudp.send.enable" && key != "zav.rudp.recv.enable") return true;
  // A fresh socket is opened and closed on each call. If the socket cannot be created, offload
  // counts as unsupported. Otherwise it counts as supported whenever getsockopt succeeds, whatever
  // value it reports.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int segment = 0;
  socklen_t size = sizeof segment;
  const bool supported = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &size) == 0;
  close(fd);
  return supported;
}

}  // namespace Processing::ZAV::Config
