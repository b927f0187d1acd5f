// What the plug-in tests share: a made-up user whose home is a scoped_temp_dir, a plug-in list
// written there, and a detection built for that environment with the test-built "libzavqj.so" as
// its built-in.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "plugins/plugin_detection.h"
#include "support/fake_config_sources.h"
#include "support/test_env.h"
#include "test_plugin_control.h"

namespace zav::test {

namespace plugins = Processing::ZAV::plugins;

// A plug-in list naming the given "Plugins" and "Sources" members (JSON text without braces).
inline std::string plugin_list_text(const std::string& plugins, const std::string& sources = "") {
  std::string text = R"({"ZAV_MAJOR_VERSION": 1, "ZAV_MINOR_VERSION": 0, "Plugins": {)" + plugins +
                     "}";
  if (!sources.empty()) text += R"(, "Sources": {)" + sources + "}";
  return text + "}";
}

// One "Plugins" member.
inline std::string plugin_member(const std::string& name, const std::string& dylib,
                                 const std::string& extra = "") {
  return "\"" + name + R"(": {"dylib": ")" + dylib + "\"" + extra + "}";
}

// Whether a library is loaded in this process.
inline bool library_loaded(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

class plugin_home {
 public:
  plugin_home() { sources_.homes[sources_.effective_uid] = home_.path(); }
  // A home made below `parent`.
  explicit plugin_home(const std::string& parent) : home_(parent) {
    sources_.homes[sources_.effective_uid] = home_.path();
  }

  void write_list(const std::string& text) { home_.write_file(".zav/zav-plugins.v1.json", text); }
  std::string list_path() const { return home_.path() + "/.zav/zav-plugins.v1.json"; }
  const scoped_temp_dir& home() const { return home_; }
  fake_config_sources& sources() { return sources_; }

  // The environment; the built-in is the test-built library, or one that does not exist.
  plugins::plugin_environment environment(bool builtin_present = true) const {
    plugins::plugin_environment environment;
    environment.sources = sources_.get();
    environment.builtins = {{"ZAV-QJ-1", builtin_present ? ZAV_TEST_PLUGIN_BUILTIN
                                                         : home_.path() + "/absent/libzavqj.so"}};
    return environment;
  }
  std::shared_ptr<plugins::plugin_detection> detection(bool builtin_present = true) const {
    return plugins::plugin_detection::create(environment(builtin_present));
  }

 private:
  scoped_temp_dir home_;
  fake_config_sources sources_;
};

// The control panel of a loaded test plug-in.
inline test_plugin_control* panel_of(plugins::plugin_detection& detection, const char* name) {
  return static_cast<test_plugin_control*>(detection.get_by_name(name, test_plugin_control_key));
}

}  // namespace zav::test
