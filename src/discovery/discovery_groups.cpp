#include "discovery/discovery_groups.h"

#include <algorithm>

namespace zav::reference::mdns {

bool equals_nocase(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace zav::reference::mdns
