// Configuration sources made up by a test: variables and home directories from maps, so that the
// loading rules run without touching the process's environment or the real home directories.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/config_store.h"

namespace zav::test {

struct fake_config_sources {
  std::map<std::string, std::string> variables;
  std::map<uid_t, std::string> homes;
  uid_t effective_uid = 1000;
  uid_t real_uid = 1000;
  bool secure = false;

  // The sources read this object, which must outlive them.
  Processing::ZAV::Config::config_sources get() const;

  // A root store loaded from these sources, as the global store is from the process's.
  std::unique_ptr<Processing::ZAV::Config::config_store> load() const;
};

}  // namespace zav::test
