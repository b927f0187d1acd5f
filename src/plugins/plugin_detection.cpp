/*
 * Builds and runs the process's plug-in detection. p_get hands out one shared detection per
 * process through a weak reference and builds a new one after the last holder lets go. Building
 * reads the first usable plug-in list from the candidate homes, loads each listed library, then
 * loads any built-in not already loaded under the same name, and turns the list's configured
 * sources into host filters. Each plug-in's find, recv and send interfaces are fetched on first
 * use under the exclusive plug-in lock, and the detection answers each as one merged interface.
 * Receive instances are mapped to the plug-in that made them, so destroy reaches that plug-in and
 * the destructor can close any left open.
 */
#include "plugins/plugin_detection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/dynamic_library.h"
#include "core/logger.h"
#include "core/strings.h"
#include "core/trace.h"
#include "core/unload_hook.h"
#include "plugins/trusted_file.h"

namespace Processing::ZAV::plugins {

namespace {

using Plugins::Lib::keep_until_unload;
using Plugins::Lib::strings::equals_nocase;

// The process-wide state below is never destroyed at exit (an unload frees it): the threads of
// handles the application never destroyed may still open plug-in receivers while the process
// exits.
std::mutex& process_mutex() {
  static std::mutex* mutex = keep_until_unload(new std::mutex);
  return *mutex;
}

// Weak, so the detection dies with its last holder and the next p_get builds a fresh one that
// reads the list again.
std::weak_ptr<plugin_detection>& process_detection() {
  static auto* detection = keep_until_unload(new std::weak_ptr<plugin_detection>);
  return *detection;
}

// Set by tests; read under process_mutex().
std::optional<plugin_environment>& environment_override() {
  static auto* environment = keep_until_unload(new std::optional<plugin_environment>);
  return *environment;
}

Config::logger& plugin_logger() {
  static const auto* logger =
      keep_until_unload(new std::shared_ptr<Config::logger>(Config::get_logger("zav|plugins")));
  return **logger;
}

// The detection itself adds nothing; this lets make_shared reach the protected constructor, so
// that object and control block are one allocation.
class plugin_detection_impl final : public plugin_detection {
 public:
  explicit plugin_detection_impl(const plugin_environment& environment)
      : plugin_detection(environment) {}
};

}  // namespace

plugin_environment plugin_environment::process() {
  // One built-in, loaded after the list's plug-ins unless one of them already has its name
  // (compared without case).
  return {Config::config_sources::process(), {{"ZAV-QJ-1", "libzavqj.so"}}};
}

std::shared_ptr<plugin_detection> plugin_detection::p_get() {
  // The weak reference is read under the mutex only: locking it while another thread assigns it
  // would race.
  std::lock_guard guard(process_mutex());
  // A live detection is shared; only when every holder has released it does the code below build
  // and load a new one.
  if (std::shared_ptr<plugin_detection> existing = process_detection().lock()) return existing;
  // The test override, when set, wins over the running process's environment.
  const plugin_environment environment =
      environment_override() ? *environment_override() : plugin_environment::process();
  std::shared_ptr<plugin_detection> detection = create(environment);
  process_detection() = detection;
  return detection;
}

std::shared_ptr<plugin_detection> plugin_detection::create(const plugin_environment& environment) {
  return std::make_shared<plugin_detection_impl>(environment);
}

void plugin_detection::set_process_environment(std::optional<plugin_environment> environment) {
  std::lock_guard guard(process_mutex());
  environment_override() = std::move(environment);
}

// Strict checking applies when the process runs with AT_SECURE or as root (effective uid 0); any
// other process accepts every list and library file without the ownership check.
plugin_detection::plugin_detection(const plugin_environment& environment)
    : strict_ownership_(environment.sources.secure || environment.sources.effective_uid == 0),
      effective_uid_(environment.sources.effective_uid) {
  try {
    load(environment);
  } catch (...) {
    // Out of memory while loading: what was loaded stays, the rest is left out.
  }
}

// Teardown order: stop plug-in notifications, close receive instances the application left open
// through their owning plug-ins, then drop every interface and the owning shared_ptr before
// dlclose, so no plug-in code runs from an unloaded library.
plugin_detection::~plugin_detection() {
  {
    std::shared_lock guard(plugins_lock_);
    for (const plugin_entry& entry : plugins_)
      if (entry.find) entry.find->remove_listener(this);
  }
  {
    std::shared_lock guard(listener_lock_);
    if (!host_listeners_.empty())
      Utilities::Thread::trace("ERROR", "Host application did nore remove all of it's find instances.");
  }
  for (const auto& [instance, owner] : handles_) owner->destroy(instance);
  handles_.clear();
  for (plugin_entry& entry : plugins_) {
    entry.interface = nullptr;
    entry.recv = nullptr;
    entry.find = nullptr;
    entry.send = nullptr;
    entry.owner.reset();
    if (entry.library) dlclose(entry.library);
    entry.library = nullptr;
  }
}

bool plugin_detection::trusted_file(int fd, const struct ::stat& info,
                                    const std::string& path) const {
  // Without strict ownership every file passes and nothing is logged; with it, any reason from
  // distrust_reason refuses the file.
  if (!strict_ownership_) return true;
  const std::optional<std::string> reason = distrust_reason(fd, info, effective_uid_);
  if (!reason) return true;
  plugin_logger().log(Config::log_level::warning, "plug-in file %s refused: %s", path.c_str(),
                      reason->c_str());
  return false;
}

// Homes are tried in order. A file that fails to open, fstat or the ownership check moves on to
// the next home, but a file that passes those is the answer even when it turns out unusable.
std::optional<std::string> plugin_detection::read_list_file(const plugin_environment& environment) {
  for (const std::string& home : environment.sources.home_directories()) {
    const std::string path = home + "/.zav/" + plugin_list_file_name;
    // Non-blocking, so that a FIFO planted under the name cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct ::stat info {};
    if (fstat(fd, &info) != 0 || !trusted_file(fd, info, path)) {
      ::close(fd);
      continue;
    }
    std::string text;
    // A non-regular file, or one already over plugin_list_max_size, is never read and yields an
    // empty list: a file one byte over the limit returns "", not the next home's list.
    bool readable = S_ISREG(info.st_mode) &&
                    static_cast<unsigned long long>(info.st_size) <= plugin_list_max_size;
    char piece[4096];
    while (readable) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      // An interrupted read is retried; any other error ends reading and empties the result.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readable = got == 0;
        break;
      }
      text.append(piece, static_cast<std::size_t>(got));
      // Catches a file that grows between fstat and the reads.
      if (text.size() > plugin_list_max_size) readable = false;
    }
    ::close(fd);
    // The first list that opens is the list, also when it cannot be read.
    return readable ? std::optional<std::string>(std::move(text)) : std::optional<std::string>("");
  }
  return std::nullopt;
}

void plugin_detection::load(const plugin_environment& environment) {
  // No list file means no listed plug-ins and no configured sources, but the built-ins still load.
  const std::optional<std::string> text = read_list_file(environment);
  plugin_list list;
  if (text) list = read_plugin_list(text->data(), text->size());
  for (const plugin_list_entry& entry : list.plugins) load_library(entry.name, entry.dylib);
  // Built-ins come after the list, so a listed plug-in with the same name takes their place.
  load_builtins(environment.builtins);
  for (const configured_source& source : list.sources) {
    configured_sources_.push_back(source);
    // Every configured source is listed as given; only those that comparison_address turns into an
    // address also become filters, which hide a plug-in source with the same scheme and host.
    if (std::optional<std::string> address = comparison_address(source.address))
      source_filters_.emplace_back(std::move(*address));
  }
}

void plugin_detection::load_library(const std::string& name, const std::string& path) {
  void* library = nullptr;
  // A path is checked like the list, and what was checked is what gets loaded: the file opened
  // for the check. A bare file name goes through the system's search, which ignores the caller's
  // environment in a process with elevated rights.
  if (strict_ownership_ && path.find('/') != std::string::npos) {
    // Non-blocking and regular files only: the loader's own open must not stall on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct ::stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && trusted_file(fd, info, path))
      library = dlopen_descriptor(fd);
    ::close(fd);
  } else {
    library = dlopen(path.c_str(), RTLD_LAZY);
  }
  if (!library) return;
  const auto entry_point =
      reinterpret_cast<zav_plugin_entry_point>(dlsym(library, zav_plugin_entry_name));
  if (!entry_point) {
    dlclose(library);
    return;
  }
  std::shared_ptr<ZAV_plugin_interface_v2> plugin;
  bool offered = false;
  try {
    // An entry point that throws counts as a refusal; to be kept, it must return true and fill
    // `plugin`.
    offered = entry_point(&plugin);
  } catch (...) {
    offered = false;
  }
  if (offered && plugin) {
    try {
      ZAV_plugin_interface_v2* interface = plugin.get();
      // The raw interface pointer is cached beside the owning shared_ptr, and the library handle
      // is kept for dlclose in the destructor.
      plugins_.push_back({name, library, interface, std::move(plugin)});
      return;
    } catch (...) {
      // No room to keep it: refused like any other.
    }
  }
  // The plug-in's own deleter runs before its library goes.
  plugin.reset();
  dlclose(library);
}

void plugin_detection::load_builtins(const std::vector<builtin_plugin>& builtins) {
  for (const builtin_plugin& builtin : builtins) {
    // Names compare without case, so a listed "zav-qj-1" suppresses the built-in "ZAV-QJ-1".
    const bool loaded = std::any_of(plugins_.begin(), plugins_.end(), [&](const plugin_entry& e) {
      return equals_nocase(e.name, builtin.name);
    });
    if (!loaded) load_library(builtin.name, builtin.library);
  }
}

std::vector<std::string> plugin_detection::plugin_names() const {
  std::shared_lock guard(plugins_lock_);
  std::vector<std::string> names;
  for (const plugin_entry& entry : plugins_) names.push_back(entry.name);
  return names;
}

void* plugin_detection::get_by_name(const char* name, const void* key) {
  std::shared_lock guard(plugins_lock_);
  for (const plugin_entry& entry : plugins_) {
    // A null name searches every plug-in; the first non-null answer in load order wins.
    if (name && !equals_nocase(entry.name, name)) continue;
    if (void* answer = entry.interface->get(key)) return answer;
  }
  return nullptr;
}

bool plugin_detection::add_plugin(const char* name,
                                  std::shared_ptr<ZAV_plugin_interface_v2> plugin) {
  // valid() runs before any lock is taken; a name already loaded, in any case, is refused.
  if (!name || !plugin || !plugin->valid()) return false;
  std::unique_lock guard(plugins_lock_);
  for (const plugin_entry& entry : plugins_)
    if (equals_nocase(entry.name, name)) return false;
  plugin_entry entry{name, nullptr, plugin.get(), plugin};
  // A plug-in added after an interface was fetched gets that interface at once and joins the
  // merged find, recv or send like the loaded ones; otherwise the first fetch picks it up.
  if (find_fetched_.load(std::memory_order_acquire)) entry.find = plugin->find();
  if (recv_fetched_.load(std::memory_order_acquire)) entry.recv = plugin->recv();
  if (send_fetched_.load(std::memory_order_acquire)) entry.send = plugin->send();
  if (entry.find) entry.find->add_listener(this);
  plugins_.push_back(std::move(entry));
  return true;
}

ZAV_plugin_interface_v2::find_interface* plugin_detection::find() {
  // Double-checked: the acquire load skips the lock once the interfaces are fetched, the exclusive
  // lock orders the relaxed re-check, and the release store publishes the entry pointers to any
  // reader that sees the flag.
  if (!find_fetched_.load(std::memory_order_acquire)) {
    std::unique_lock guard(plugins_lock_);
    if (!find_fetched_.load(std::memory_order_relaxed)) {
      for (plugin_entry& entry : plugins_) {
        entry.find = entry.interface->find();
        if (entry.find) entry.find->add_listener(this);
      }
      find_fetched_.store(true, std::memory_order_release);
    }
  }
  // The detection itself is the merged find interface.
  return this;
}

ZAV_plugin_interface_v2::recv_interface* plugin_detection::recv() {
  if (!recv_fetched_.load(std::memory_order_acquire)) {
    std::unique_lock guard(plugins_lock_);
    if (!recv_fetched_.load(std::memory_order_relaxed)) {
      for (plugin_entry& entry : plugins_) entry.recv = entry.interface->recv();
      recv_fetched_.store(true, std::memory_order_release);
    }
  }
  return this;
}

ZAV_plugin_interface_v2::send_interface* plugin_detection::send() {
  if (!send_fetched_.load(std::memory_order_acquire)) {
    std::unique_lock guard(plugins_lock_);
    if (!send_fetched_.load(std::memory_order_relaxed)) {
      for (plugin_entry& entry : plugins_) entry.send = entry.interface->send();
      send_fetched_.store(true, std::memory_order_release);
    }
  }
  return this;
}

// Null listeners are ignored. A listener added twice is called twice, and since removal erases
// only the first match, it needs two removals.
void plugin_detection::add_listener(find_changed_interface* listener) {
  if (!listener) return;
  std::unique_lock guard(listener_lock_);
  host_listeners_.push_back(listener);
}

void plugin_detection::remove_listener(find_changed_interface* listener) {
  std::unique_lock guard(listener_lock_);
  const auto it = std::find(host_listeners_.begin(), host_listeners_.end(), listener);
  if (it != host_listeners_.end()) host_listeners_.erase(it);
}

// The flag is set before the listeners run, so a listener that calls get_sources from on_changed
// gets a rebuilt list.
void plugin_detection::on_changed() {
  sources_changed_.store(true, std::memory_order_release);
  std::shared_lock guard(listener_lock_);
  for (find_changed_interface* listener : host_listeners_) listener->on_changed();
}

bool plugin_detection::hidden_by_configured(const plugin_source_t& source) {
  // Parsing happens only when filters exist and the source has a URL; a URL the parser throws on
  // is kept.
  if (source_filters_.empty() || !source.url) return false;
  try {
    Plugins::Lib::URL::parser url{std::string(source.url)};
    const std::string& scheme = url.scheme();
    const std::string& host = url.host();
    for (Plugins::Lib::URL::parser& filter : source_filters_) {
      if (equals_nocase(filter.host(), host) && equals_nocase(filter.scheme(), scheme)) return true;
    }
  } catch (...) {
    // The comparison ends here; the source is kept.
  }
  return false;
}

const plugin_source_t* plugin_detection::get_sources(uint32_t* count) {
  std::unique_lock sources(source_lock_);
  // exchange clears the flag, so a change arriving during this rebuild triggers the next one; the
  // flag starts true, so the first call builds.
  if (sources_changed_.exchange(false, std::memory_order_acq_rel)) {
    try {
      plugin_sources_.clear();
      std::shared_lock guard(plugins_lock_);
      for (const plugin_entry& entry : plugins_) {
        if (!entry.find) continue;
        uint32_t listed = 0;
        // A plug-in's array is valid only until its release_sources, so names and URLs are copied
        // into owned strings; null fields become empty strings.
        const plugin_source_t* array = entry.find->get_sources(&listed);
        if (!array) continue;
        try {
          for (uint32_t i = 0; i < listed; ++i) {
            const plugin_source_t& source = array[i];
            if (hidden_by_configured(source)) continue;
            plugin_sources_.push_back(
                {source.name ? source.name : "", source.url ? source.url : ""});
          }
        } catch (...) {
          // The plug-in's release still runs on failure, before the error reaches the outer
          // handler.
          entry.find->release_sources();
          throw;
        }
        entry.find->release_sources();
      }
      // The pointer array is built only after plugin_sources_ stops growing, because reallocation
      // could move the strings' characters and leave c_str pointers dangling. Plug-in sources come
      // first, configured ones after.
      source_array_.clear();
      source_array_.reserve(plugin_sources_.size() + configured_sources_.size());
      for (const plugin_source& source : plugin_sources_)
        source_array_.push_back({source.name.c_str(), source.url.c_str()});
      for (const configured_source& source : configured_sources_)
        source_array_.push_back({source.name.c_str(), source.address.c_str()});
    } catch (...) {
      // Out of memory: nothing is listed, and the next call tries again.
      plugin_sources_.clear();
      source_array_.clear();
      sources_changed_.store(true, std::memory_order_release);
    }
  }
  const uint32_t entries = static_cast<uint32_t>(source_array_.size());
  if (count) *count = entries;
  // An empty result returns null with the lock already released by the guard; release_sources
  // pairs only with a non-null result.
  if (entries == 0) return nullptr;
  sources.release();  // held until release_sources
  return source_array_.data();
}

void plugin_detection::release_sources() {
  source_lock_.unlock();
}

bool plugin_detection::recv_create(plugin_recv_instance** out, const plugin_recv_create_t* desc) {
  if (!out) return false;
  *out = nullptr;
  if (!desc || !desc->callbacks) return false;
  // Plug-ins with a recv interface are asked in load order. The first that returns true with a
  // non-null instance owns it; a refusal's output is cleared before the next plug-in is asked.
  ZAV_plugin_interface_v2::recv_interface* winner = nullptr;
  {
    std::shared_lock guard(plugins_lock_);
    for (const plugin_entry& entry : plugins_) {
      if (!entry.recv) continue;
      if (entry.recv->create(out, desc) && *out) {
        winner = entry.recv;
        break;
      }
      *out = nullptr;
    }
  }
  if (!winner) return false;
  try {
    std::unique_lock guard(handle_lock_);
    // Recording the owner lets destroy send the instance back to the plug-in that made it.
    handles_.emplace(*out, winner);
  } catch (...) {
    // An instance nobody could close later is closed now.
    winner->destroy(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

void plugin_detection::recv_destroy(plugin_recv_instance* instance) {
  ZAV_plugin_interface_v2::recv_interface* owner = nullptr;
  {
    std::unique_lock guard(handle_lock_);
    const auto it = handles_.find(instance);
    // An instance not in the map, never made here or already destroyed, is ignored; the owner's
    // destroy runs after the handle lock is dropped.
    if (it == handles_.end()) return;
    owner = it->second;
    handles_.erase(it);
  }
  owner->destroy(instance);
}

}  // namespace Processing::ZAV::plugins
