#include "discovery/discovery_groups.h"

#include <algorithm>

#include "core/config_values.h"

namespace zav::reference::mdns {

std::vector<std::string> split_groups(const char* text, std::size_t length,
                                      const std::string& default_group) {
  std::vector<std::string> groups =
      text ? Processing::ZAV::Config::split_list(text, length) : std::vector<std::string>{};
  if (groups.empty() && !default_group.empty()) groups.push_back(default_group);
  return groups;
}

std::vector<std::string> split_groups_of_string(const std::string& text,
                                                const std::string& default_group) {
  return split_groups(text.data(), text.size(), default_group);
}

bool equals_nocase(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

bool groups_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (equals_nocase(x, y)) return true;
    }
  }
  return false;
}

}  // namespace zav::reference::mdns
