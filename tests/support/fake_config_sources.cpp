/*
 * Turns the fields of fake_config_sources into config_sources callbacks and a store loaded from
 * them. The callbacks capture this and read the maps at each call, so later changes to the maps
 * are seen.
 */
#include "support/fake_config_sources.h"

namespace zav::test {

Processing::ZAV::Config::config_sources fake_config_sources::get() const {
  Processing::ZAV::Config::config_sources sources;
  sources.variable = [this](const char* name) -> const char* {
    const auto found = variables.find(name);
    // An unset variable reads as null; the pointer is into the map's string and holds only while
    // that entry is unchanged.
    return found == variables.end() ? nullptr : found->second.c_str();
  };
  sources.home_of = [this](uid_t uid) {
    const auto found = homes.find(uid);
    // An unknown uid gives an empty string.
    return found == homes.end() ? std::string() : found->second;
  };
  sources.effective_uid = effective_uid;
  sources.real_uid = real_uid;
  sources.secure = secure;
  return sources;
}

std::unique_ptr<Processing::ZAV::Config::config_store> fake_config_sources::load() const {
  auto store = std::make_unique<Processing::ZAV::Config::config_store>();
  store->load_global(get());
  return store;
}

}  // namespace zav::test
