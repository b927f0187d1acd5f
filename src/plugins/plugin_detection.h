// The plug-in detection: the one object per process that loads the plug-in libraries and presents
// all of them to the rest of the library as a single plug-in. Its find interface merges the
// sources every plug-in lists with the sources the plug-in list configures; its receive interface
// gives a request to the plug-ins in turn until one accepts and remembers which one owns each
// instance; its send interface opens one sending instance per accepting plug-in behind a parent
// that fans every frame out with one shared completion.
//
// Life: the first p_get builds it (reading the plug-in list and loading the libraries, then the
// built-in list), later callers share it, and the last holder's release unloads everything; the
// next p_get loads anew, so edits of the list take effect then. Other parts of the library hold a
// zav_plugin_handler, never the detection itself.
//
// Where the list comes from: "/.zav/zav-plugins.v1.json" in the first candidate home (see
// config_sources::home_directories) whose file opens. A process with elevated rights (AT_SECURE)
// or running as root uses a list, and a library the list names by path, only when the file and
// every directory above it are owned by root or the effective user and are writable by neither
// group nor others; such a library is loaded from the very file checked. Refusals are logged.
// Everything else that goes wrong while loading means silently fewer plug-ins.
//
// Locks, in order: the source lock, then the plug-in list lock, then whatever the plug-ins lock
// inside their own calls. The listener lock and the handle lock stand alone. Calls into plug-ins
// happen with the plug-in list lock held (shared), except `valid` in add_plugin and `destroy` in
// recv_destroy, which run with no lock of this object held.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config_sources.h"
#include "core/url_parser.h"
#include "plugins/plugin_interface.h"
#include "plugins/plugin_list.h"

namespace Processing::ZAV::plugins {

// A plug-in the library tries to load by file name in any case, after the list's own.
struct builtin_plugin {
  std::string name;
  std::string library;
};

// What a detection reads while it is built.
struct plugin_environment {
  Config::config_sources sources;
  std::vector<builtin_plugin> builtins;

  // The running process's users and homes, and the one built-in "ZAV-QJ-1" from "libzavqj.so".
  static plugin_environment process();
};

class plugin_detection : public ZAV_plugin_interface_v2::recv_interface,
                         public ZAV_plugin_interface_v2::find_interface,
                         public ZAV_plugin_interface_v2::find_interface::find_changed_interface,
                         public ZAV_plugin_interface_v2::send_interface,
                         public ZAV_plugin_interface_v2_ex {
 public:
  using find_changed_interface = ZAV_plugin_interface_v2::find_interface::find_changed_interface;
  using send_inst_interface = ZAV_plugin_interface_v2::send_interface::send_inst_interface;
  using send_data_callbacks_type = ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type;

  class send_parent_instance;
  class send_child_instance;

  // The process's detection, built and loaded by the first caller when none lives.
  static std::shared_ptr<plugin_detection> p_get();
  // A detection of its own for the given environment, outside the process's one (tests, fuzzing).
  static std::shared_ptr<plugin_detection> create(const plugin_environment& environment);
  // What the detections p_get builds from now on read; nothing restores the process's (tests).
  static void set_process_environment(std::optional<plugin_environment> environment);

  virtual ~plugin_detection();
  plugin_detection(const plugin_detection&) = delete;
  plugin_detection& operator=(const plugin_detection&) = delete;

  // ZAV_plugin_interface_v2_ex.
  bool valid() override { return true; }
  // The first call of each fetches that interface from every plug-in.
  ZAV_plugin_interface_v2::recv_interface* recv() override;
  ZAV_plugin_interface_v2::send_interface* send() override;
  ZAV_plugin_interface_v2::find_interface* find() override;
  void* get(const void* key) override { return get_by_name(nullptr, key); }
  bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2> plugin) override;
  void* get_by_name(const char* name, const void* key) override;

  // find_interface. A non-null get_sources result holds the source lock until release_sources.
  void add_listener(find_changed_interface* listener) override;
  void remove_listener(find_changed_interface* listener) override;
  const plugin_source_t* get_sources(uint32_t* count) override;
  void release_sources() override;
  // find_changed_interface: a plug-in's list changed.
  void on_changed() override;

  // recv_interface.
  bool create(plugin_recv_instance** out, const plugin_recv_create_t* desc) override {
    return recv_create(out, desc);
  }
  void destroy(plugin_recv_instance* instance) override { recv_destroy(instance); }
  bool recv_create(plugin_recv_instance** out, const plugin_recv_create_t* desc);
  void recv_destroy(plugin_recv_instance* instance);

  // send_interface. The instance must be destroyed while the detection lives, once no call on it
  // runs.
  bool create(send_inst_interface** out, const plugin_send_create_t* desc) override {
    return send_create(out, desc);
  }
  void destroy(send_inst_interface* instance) override { send_destroy(instance); }
  bool send_create(send_inst_interface** out, const plugin_send_create_t* desc);
  void send_destroy(send_inst_interface* instance);

  // Names of the loaded plug-ins in load order (tests).
  std::vector<std::string> plugin_names() const;
  // Heap blocks the completion counters of send fan-outs ever took (tests, benchmarks).
  static int64_t completion_allocations();

 protected:
  explicit plugin_detection(const plugin_environment& environment);

 private:
  struct plugin_entry {
    std::string name;
    void* library = nullptr;  // null for a plug-in added at run time
    ZAV_plugin_interface_v2* interface = nullptr;
    std::shared_ptr<ZAV_plugin_interface_v2> owner;
    ZAV_plugin_interface_v2::recv_interface* recv = nullptr;
    ZAV_plugin_interface_v2::find_interface* find = nullptr;
    ZAV_plugin_interface_v2::send_interface* send = nullptr;
  };

  struct plugin_source {
    std::string name;
    std::string url;
  };

  void load(const plugin_environment& environment);
  // The list's text, or nothing when no candidate file opens (or every one is refused).
  std::optional<std::string> read_list_file(const plugin_environment& environment);
  // Opens `path` and offers its plug-in under `name`; nothing is kept on any failure.
  void load_library(const std::string& name, const std::string& path);
  void load_builtins(const std::vector<builtin_plugin>& builtins);
  // Whether the file open as `fd` may be trusted by a process that must not follow its users'
  // files (see trusted_file.h); a refusal is logged.
  bool trusted_file(int fd, const struct ::stat& info, const std::string& path) const;
  bool hidden_by_configured(const plugin_source_t& source);

  bool strict_ownership_ = false;
  uid_t effective_uid_ = 0;

  std::vector<plugin_entry> plugins_;
  mutable std::shared_mutex plugins_lock_;
  std::atomic<bool> find_fetched_{false};
  std::atomic<bool> recv_fetched_{false};
  std::atomic<bool> send_fetched_{false};

  std::shared_mutex listener_lock_;
  std::vector<find_changed_interface*> host_listeners_;

  std::shared_mutex source_lock_;
  std::atomic<bool> sources_changed_{true};
  std::vector<plugin_source> plugin_sources_;
  std::vector<configured_source> configured_sources_;
  std::vector<Plugins::Lib::URL::parser> source_filters_;
  std::vector<plugin_source_t> source_array_;

  std::shared_mutex handle_lock_;
  std::map<plugin_recv_instance*, ZAV_plugin_interface_v2::recv_interface*> handles_;
};

}  // namespace Processing::ZAV::plugins
