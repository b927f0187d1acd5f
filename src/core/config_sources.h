// Where the global configuration comes from: the process's environment, its user ids and their
// home directories. Kept apart from the loading rules so that those rules can run against any
// given set of sources.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Processing::ZAV::Config {

struct config_sources {
  // The value of an environment variable, or null when it is unset.
  std::function<const char*(const char* name)> variable;
  // The home directory of a user id from the password database; empty when there is none.
  std::function<std::string(uid_t uid)> home_of;
  uid_t effective_uid = 0;
  uid_t real_uid = 0;
  // A process running with elevated rights (setuid or setgid) takes no variable at all and no
  // home directory but its effective user's: otherwise the user who started it would steer its
  // log directory, apps list and discovery servers.
  bool secure = false;

  // The sources of the running process.
  static config_sources process();

  // A variable as the loader may use it: null when unset, empty, or when the process is secure.
  const char* trusted_variable(const char* name) const;

  // The home directories the per-user files are looked for in, without trailing "/": the
  // effective user's, the real user's (when it differs and the process is not secure), then that
  // of the user named by "SUDO_UID" (not when secure). Users without a home are left out; the same
  // directory may come twice.
  std::vector<std::string> home_directories() const;
};

}  // namespace Processing::ZAV::Config
