// What the plug-in tests share: a made-up user whose home is a scoped_temp_dir, a plug-in list
// written there, and a detection built for that environment with the test-built "libzavqj.so" as
// its built-in; and a directory that a process with elevated rights may trust.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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

// The library of the series numbered `number` (1 to test_plugin_series), which lies beside A.
inline std::string series_plugin(int number) {
  char name[64];
  std::snprintf(name, sizeof name, "libzav_test_plugin_%02d.so", number);
  return (std::filesystem::path(ZAV_TEST_PLUGIN_A).parent_path() / name).string();
}

// A directory that a process with elevated rights may trust, made for the test and removed with
// everything in it: root's alone all the way up. The checkout may lie anywhere (below the shared
// temporary directory, say), so such tests copy what they load in here. Only root can make one.
class trusted_dir {
 public:
  trusted_dir() {
    if (::geteuid() != 0) return;
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/"}) {
      if (!root_alone(parent)) continue;
      dir_.emplace(parent);
      std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
      return;
    }
  }
  // Why the tests that need it skip, or empty when it exists.
  std::string missing() const {
    if (dir_) return {};
    return ::geteuid() != 0 ? "only root can make a directory that an elevated process trusts"
                            : "no directory here is root's alone all the way up";
  }
  const std::string& path() const { return dir_->path(); }

  // Copies `file` to `relative` below the directory (making the directories between, 0755) with
  // mode 0755; the copy's path.
  std::string copy(const std::string& file, const std::string& relative) const {
    namespace fs = std::filesystem;
    const fs::path to = fs::path(path()) / relative;
    for (fs::path at = to.parent_path(); at != fs::path(path()); at = at.parent_path()) {
      fs::create_directories(at);
      fs::permissions(at, fs::perms(0755));
    }
    fs::copy_file(file, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    return to.string();
  }

 private:
  // Owned by root and writable by nobody else, from `at` up to the root directory.
  static bool root_alone(std::filesystem::path at) {
    for (;; at = at.parent_path()) {
      struct ::stat info {};
      if (::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
          (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
      if (at == at.root_path()) return true;
    }
  }

  std::optional<scoped_temp_dir> dir_;
};

class plugin_home {
 public:
  plugin_home() { sources_.homes[sources_.effective_uid] = home_.path(); }
  // A home made below `parent`.
  explicit plugin_home(const std::string& parent) : home_(parent) {
    sources_.homes[sources_.effective_uid] = home_.path();
  }

  // The list is written 0644 in a 0755 ".zav", whatever the umask.
  void write_list(const std::string& text) {
    home_.write_file(".zav/zav-plugins.v1.json", text);
    std::filesystem::permissions(home_.path() + "/.zav", std::filesystem::perms(0755));
    std::filesystem::permissions(list_path(), std::filesystem::perms(0644));
  }
  std::string list_path() const { return home_.path() + "/.zav/zav-plugins.v1.json"; }
  const scoped_temp_dir& home() const { return home_; }
  fake_config_sources& sources() { return sources_; }
  // The built-in's library, the test-built one unless set.
  void set_builtin(std::string library) { builtin_ = std::move(library); }

  // The environment; the built-in is the test-built library, or one that does not exist.
  plugins::plugin_environment environment(bool builtin_present = true) const {
    plugins::plugin_environment environment;
    environment.sources = sources_.get();
    environment.builtins = {
        {"ZAV-QJ-1", builtin_present ? builtin_ : home_.path() + "/absent/libzavqj.so"}};
    return environment;
  }
  std::shared_ptr<plugins::plugin_detection> detection(bool builtin_present = true) const {
    return plugins::plugin_detection::create(environment(builtin_present));
  }

 private:
  scoped_temp_dir home_;
  fake_config_sources sources_;
  std::string builtin_ = ZAV_TEST_PLUGIN_BUILTIN;
};

// The control panel of a loaded test plug-in.
inline test_plugin_control* panel_of(plugins::plugin_detection& detection, const char* name) {
  return static_cast<test_plugin_control*>(detection.get_by_name(name, test_plugin_control_key));
}

// The identity of the library that serves a loaded test plug-in ("" when none does).
inline std::string identity_of(plugins::plugin_detection& detection, const char* name) {
  const void* identity = detection.get_by_name(name, test_plugin_identity_key);
  return identity ? static_cast<const char*>(identity) : "";
}

}  // namespace zav::test
