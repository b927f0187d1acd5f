// Files through which the processes of one test meet: a parent names a shared directory in
// ZAV_TEST_SHARED, and its children post named texts there (whole, by a rename) and wait for each
// other's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/file_text.h"

namespace zav::test {

// The file below the test's shared directory.
inline std::string shared(const std::string& name) {
  const char* dir = std::getenv("ZAV_TEST_SHARED");
  return std::string(dir ? dir : "/nonexistent") + "/" + name;
}
inline void post(const std::string& name, const std::string& text = "") {
  std::ofstream(shared(name) + ".tmp") << text;
  std::rename((shared(name) + ".tmp").c_str(), shared(name).c_str());
}
inline bool posted(const std::string& name) {
  struct stat s {};
  return ::stat(shared(name).c_str(), &s) == 0;
}
inline bool wait_posted(const std::string& name,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  return eventually([&] { return posted(name); }, timeout);
}
inline std::string read_posted(const std::string& name) { return read_text(shared(name)); }

}  // namespace zav::test
