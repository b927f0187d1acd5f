/*
 * Forwards discovery's case-insensitive text comparison to the shared strings helper.
 */
#include "discovery/discovery_groups.h"

#include "core/strings.h"

namespace zav::reference::mdns {

bool equals_nocase(const std::string& a, const std::string& b) {
  return Processing::ZAV::Plugins::Lib::strings::equals_nocase(a, b);
}

}  // namespace zav::reference::mdns
