/*
 * Builds the table of accepted keys with their defaults, and answers every configuration lookup by
 * walking a fixed chain of stores. global() creates the process-wide store once and loads it under
 * a mutex; after that, an atomic flag lets later callers skip the lock. root_of finds the root
 * behind any store. find_entry searches the handle store, the root's environment overrides and the
 * root itself, then falls back to the defaults table. The typed getters differ only in which part
 * of the chain they allow and how they convert the text they find.
 */
#include "core/config_store.h"

#include <atomic>
#include <mutex>

#include "core/config_validators.h"
#include "core/config_values.h"
#include "core/unload_hook.h"

namespace Processing::ZAV::Config {

namespace {

using Processing::ZAV::Plugins::Lib::keep_until_unload;

config_entry_map* build_defaults() {
  constexpr auto boolean = config_kind::boolean;
  constexpr auto integer = config_kind::integer;
  constexpr auto string = config_kind::string;
  struct row {
    const char* key;
    config_kind kind;
    const char* value;
    bool is_list;
    bool trim;
    config_validator validator;
  };
  // README.md documents every key; keep the two in step.
  static const row rows[] = {
      {"zav.machinename", string, "", false, true, nullptr},
      {"zav.networks.apps", config_kind::object_list, "", false, false, validate_apps_list},
      {"zav.networks.discovery", string, "", false, false, normalise_discovery_list},
      {"zav.networks.ips", string, "", true, false, nullptr},
      {"zav.adapters.allowed", string, "", true, false, nullptr},
      {"zav.groups.recv", string, "", true, false, nullptr},
      {"zav.groups.send", string, "", true, false, nullptr},
      {"zav.send.metadata", string, "", false, false, nullptr},
      {"zav.send.max_connections", integer, "128", false, false, nullptr},
      {"zav.sourcefilter.regex", string, "", false, false, nullptr},
      {"zav.multicast.send.enable", boolean, "false", false, false, nullptr},
      {"zav.multicast.send.netprefix", string, "239.255.0.0", false, false, nullptr},
      {"zav.multicast.send.netmask", string, "255.255.0.0", false, false, nullptr},
      {"zav.multicast.send.ttl", integer, "1", false, false, nullptr},
      {"zav.multicast.send.congestion_control", boolean, "true", false, false, nullptr},
      {"zav.multicast.recv.enable", boolean, "true", false, false, nullptr},
      {"zav.multicast.recv.subnets", string, "", true, false, nullptr},
      {"zav.unicast.send.enable", boolean, "false", false, false, nullptr},
      {"zav.unicast.send.congestion_control", boolean, "true", false, false, nullptr},
      {"zav.unicast.recv.enable", boolean, "true", false, false, nullptr},
      {"zav.unicast.recv.loopback", boolean, "false", false, false, nullptr},
      {"zav.tcp.send.enable", boolean, "true", false, false, nullptr},
      {"zav.tcp.send.congestion_control", boolean, "true", false, false, nullptr},
      {"zav.tcp.recv.enable", boolean, "true", false, false, nullptr},
      {"zav.tcp.recv.loopback", boolean, "false", false, false, nullptr},
      {"zav.rudp.send.enable", boolean, "true", false, false, nullptr},
      {"zav.rudp.recv.enable", boolean, "true", false, false, nullptr},
      {"zav.rudp.recv.loopback", boolean, "false", false, false, nullptr},
      {"zav.embedded.send.always_copy", boolean, "false", false, false, nullptr},
      {"zav.embedded.send.max_copy_size", integer, "0", false, false, nullptr},
      {"zav.log.enable", boolean, "false", false, false, nullptr},
      {"zav.log.level", string, "info", false, false, validate_log_level},
      {"zav.log.dir", string, "", false, false, nullptr},
      // Hexadecimal, two digits per byte; a text that is not gives the default.
      {"zav.discovery.message_key", string,
       "9c2ea32608c3495d5f2a40780d660a5b45b44dbb1863522660"
       "d3a9e43bb91fa737b8a1e93b21447db0146a78d2ec4002212f"
       "a7af1c54c557978bfe42c75f87a7c5953d37e9a1d16910394b"
       "650625534e5ccdb594deecd592b1b7a1bc71394b59e2535cb5"
       "432f3672a2020260816b141d1fee27df5200f5d51d1a0e06f6",
       false, false, nullptr},
      {"zav.codec.ksq.quality", integer, "100", false, false, nullptr},
      {"zav.codec.ksq.mode", string, "auto", false, false, nullptr},
      // Read with the own-store accessors: only a handle's JSON and the default apply.
      {"zav.codec.ksq.new_format_passthrough", boolean, "false", false, false, nullptr},
      {"zav.codec.ksq.passthrough", boolean, "true", false, false, nullptr},
      {"zav.codec.h264.passthrough", boolean, "true", false, false, nullptr},
      {"zav.codec.h265.passthrough", boolean, "true", false, false, nullptr},
      {"zav.codec.aac.passthrough", boolean, "true", false, false, nullptr},
      {"zav.codec.opus.passthrough", boolean, "true", false, false, nullptr},
      {"zav.codec.protected.passthrough", boolean, "true", false, false, nullptr},
  };
  auto* table = new config_entry_map;
  // Each default gets list_index -1, so an object_list key never has a default list. emplace keeps
  // the first row for a key, so a key repeated in rows would keep only its first row.
  for (const row& r : rows)
    table->emplace(r.key, config_entry_t{r.kind, r.value, -1, r.is_list, r.trim, r.validator});
  return table;
}

// These outlive every reader: the process-wide objects are never destroyed at exit (an unload
// frees them), so a thread that reads configuration while the process exits still finds them.
const config_entry_t& not_found_entry() {
  // The entry is default-constructed, with kind none and an empty value. So an unknown key reads
  // as "", as 0 through to_int and as true through to_bool.
  static const config_entry_t* entry = keep_until_unload(new config_entry_t{});
  return *entry;
}

const config_object_list& empty_object_list() {
  static const config_object_list* list = keep_until_unload(new config_object_list);
  return *list;
}

// Any text that to_int32 rejects reads as 0. "abc" gives 0, "12abc" gives 12, and "3000000000"
// gives 0 because it does not fit 32 bits.
int32_t to_int(const std::string& text) {
  int32_t value = 0;
  return to_int32(text.c_str(), value) ? value : 0;
}

// Only the exact text "false" is false. "true", "0", "FALSE" and the empty value all read as true.
bool to_bool(const std::string& text) {
  return text != "false";
}

}  // namespace

const config_entry_map& config_defaults() {
  static const config_entry_map* table = keep_until_unload(build_defaults());
  return *table;
}

config_store::config_store() = default;
config_store::~config_store() = default;

const config_store& config_store::global() {
  static config_store* store = keep_until_unload(new config_store);
  static std::atomic<bool> ready{false};
  static std::mutex load_mutex;  // held only while the global store loads
  // The acquire load pairs with the release store below. A caller that sees ready therefore also
  // sees every entry that load_global wrote.
  if (ready.load(std::memory_order_acquire)) return *store;
  // Callers that arrive before ready is set wait here. The loaded check stops the next of them
  // from loading a second time once the first has finished.
  std::lock_guard<std::mutex> lock(load_mutex);
  if (!store->loaded) store->load_global();
  ready.store(true, std::memory_order_release);
  return *store;
}

// A null store means the global store with no handle in front of it. A root store stands for
// itself. Any other store, including a default-constructed one that was never loaded, is a handle
// whose root is the one it was given, or the global store when none was set.
const config_store& config_store::root_of(const config_store* store, bool& store_is_handle) {
  store_is_handle = false;
  if (!store) return global();
  if (store->is_root) return *store;
  store_is_handle = true;
  return store->root ? *store->root : global();
}

const config_entry_t& config_store::find_entry(const config_store* store, std::string_view key,
                                               bool defaults_only, bool own_only) {
  if (!defaults_only) {
    bool store_is_handle = false;
    const config_store& root = root_of(store, store_is_handle);
    // There are at most three candidates: the handle, the root's environment overrides (null when
    // no variable was set) and the root. With own_only only the handle remains, so an own lookup
    // on a root or null store goes straight to the defaults.
    const config_store* candidates[3] = {};
    std::size_t count = 0;
    if (store_is_handle) candidates[count++] = store;
    if (!own_only) {
      if (root.env_overrides) candidates[count++] = root.env_overrides.get();
      candidates[count++] = &root;
    }
    // The first candidate holding the key wins, even when its value is empty. A key missing from
    // every candidate falls to the defaults, and then to the not-found entry.
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = candidates[i]->entries.find(key);
      if (found != candidates[i]->entries.end()) return found->second;
    }
  }
  const auto found = config_defaults().find(key);
  return found != config_defaults().end() ? found->second : not_found_entry();
}

const std::string& config_store::get_string(const config_store* store, std::string_view key) {
  return find_entry(store, key, false, false).value;
}

int32_t config_store::get_int(const config_store* store, std::string_view key) {
  return to_int(find_entry(store, key, false, false).value);
}

bool config_store::get_bool(const config_store* store, std::string_view key) {
  return to_bool(find_entry(store, key, false, false).value);
}

const std::string& config_store::get_own_string(const config_store* store, std::string_view key) {
  return find_entry(store, key, false, true).value;
}

int32_t config_store::get_own_int(const config_store* store, std::string_view key) {
  return to_int(find_entry(store, key, false, true).value);
}

bool config_store::get_own_bool(const config_store* store, std::string_view key) {
  return to_bool(find_entry(store, key, false, true).value);
}

// The store argument is ignored. Passing nullptr with defaults_only skips the chain entirely.
const std::string& config_store::get_default_string(const config_store*, std::string_view key) {
  return find_entry(nullptr, key, true, false).value;
}

const config_object_list& config_store::get_object_list(const config_store* store,
                                                        std::string_view key) {
  bool store_is_handle = false;
  const config_store& root = root_of(store, store_is_handle);
  // Only the handle and the root are searched, never the environment store or the defaults. A
  // handle entry whose index is outside its own object_lists ends the search with an empty list,
  // without trying the root.
  for (const config_store* candidate : {store_is_handle ? store : nullptr, &root}) {
    if (!candidate) continue;
    const auto found = candidate->entries.find(key);
    if (found == candidate->entries.end()) continue;
    const int64_t index = found->second.list_index;
    if (index < 0 || static_cast<std::size_t>(index) >= candidate->object_lists.size())
      return empty_object_list();
    return candidate->object_lists[static_cast<std::size_t>(index)];
  }
  return empty_object_list();
}

}  // namespace Processing::ZAV::Config
