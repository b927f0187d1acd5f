// The configuration store. Every setting is a lower-case dotted key ("zav.tcp.send.enable") whose
// value is kept as text and converted when it is read. A lookup tries, in order: the store a
// handle was created with (its own JSON settings), the environment overrides, the configuration
// file, the built-in defaults. The global store holds the file's values and owns the
// environment overrides; it is loaded once per process by the first caller of global() and never
// changes after. Every store is read without locks once it has been filled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_sources.h"

namespace Processing::ZAV::Config {

enum class config_kind : int32_t {
  boolean = 0,
  integer = 1,
  string = 2,
  object_list = 3,
  none = 4
};

// One element of a list-of-objects value: member name (lower case) to text.
using config_object = std::map<std::string, std::string>;
using config_object_list = std::vector<config_object>;

// Checks, and may rewrite, a value while it loads: the text, and for list-of-objects keys the
// list (null for every other kind). false rejects the value, so the key falls through to the next
// source.
using config_validator = bool (*)(std::string& value, config_object_list* list);

struct config_entry_t {
  config_kind kind = config_kind::none;
  // "true"/"false", decimal text, or the text itself (lists comma-separated); empty for kind
  // object_list, whose value is object_lists[list_index] of the owning store.
  std::string value;
  int64_t list_index = -1;
  // The flags and the validator are used by the key table only.
  uint8_t is_list = 0;  // comma-separated list: a JSON array of strings is joined into it
  uint8_t trim = 0;     // leading and trailing blanks are removed on load
  config_validator validator = nullptr;
};

using config_entry_map = std::map<std::string, config_entry_t, std::less<>>;

// The key table: every accepted key with its kind, default, flags and validator. A key missing
// here is ignored wherever it is set.
const config_entry_map& config_defaults();

class config_store {
 public:
  // An empty store that is not loaded; the global store and the environment store start so.
  config_store();
  // A handle's store from its JSON settings (may be null or empty). Loads the global store first.
  // Settings that do not parse leave the store empty, so its lookups fall through.
  explicit config_store(const char* json);
  // The same over a given root store (one filled by load_global) instead of the global store.
  config_store(const char* json, const config_store& root);
  ~config_store();
  config_store(const config_store&) = delete;
  config_store& operator=(const config_store&) = delete;

  // Lookups. The store may be null. A root store (the global store, or one filled by
  // load_global) given as the store is the root of its own chain, not a handle store in front of
  // it. None of them fails: an unknown key reads as "", 0, true and an empty list.
  //
  // Full chain: the store, the environment overrides, the file, the defaults.
  static const std::string& get_string(const config_store* store, std::string_view key);
  static int32_t get_int(const config_store* store, std::string_view key);
  static bool get_bool(const config_store* store, std::string_view key);
  // The store's own settings, then the defaults: for keys that only a handle may change.
  static const std::string& get_own_string(const config_store* store, std::string_view key);
  static int32_t get_own_int(const config_store* store, std::string_view key);
  static bool get_own_bool(const config_store* store, std::string_view key);
  // The built-in default alone.
  static const std::string& get_default_string(const config_store* store, std::string_view key);
  // The store's list, else the file's; never the environment's or a default.
  static const config_object_list& get_object_list(const config_store* store, std::string_view key);

  const std::string& get_string(std::string_view key) const { return get_string(this, key); }
  int32_t get_int(std::string_view key) const { return get_int(this, key); }
  bool get_bool(std::string_view key) const { return get_bool(this, key); }
  const config_object_list& get_object_list(std::string_view key) const {
    return get_object_list(this, key);
  }

  bool is_loaded() const { return loaded; }

  // The process-wide store, loaded from the process's sources on first use by any thread.
  static const config_store& global();

  // Loading.
  // Fills this store as the global store is filled: the first candidate file that opens, then
  // the environment overrides; marks it loaded and makes it a root store.
  void load_global(const config_sources& sources = config_sources::process());
  // "zav-config.v1.json" in ZAV_CONFIG_DIR, then below "/.zav/" in the homes of the effective
  // user, the real user and SUDO_UID, in that order, duplicates kept.
  static std::vector<std::string> candidate_paths(
      const config_sources& sources = config_sources::process());
  // true when the file opened, whether or not it parsed; a file that does not parse, that is
  // larger than max_file_size or that is not a regular file gives no values.
  bool load_file(const std::string& path);
  // Parses and flattens JSON text into this store; text that does not parse changes nothing.
  void load_text(const char* json);
  // Fills this store from JSON text; see the constructors. Unless no_global_load is set, the
  // global store is loaded first and becomes this store's root.
  void init_from_json(const char* json, bool no_global_load);
  // The environment variables named like the keys, as a store; null when none is set.
  static std::unique_ptr<config_store> from_environment(
      const config_sources& sources = config_sources::process());

  static constexpr std::size_t max_file_size = 16 * 1024 * 1024;
  static constexpr const char* directory_variable = "ZAV_CONFIG_DIR";
  static constexpr const char* file_name = "zav-config.v1.json";

 private:
  friend struct config_flattener;

  // The entry that answers a lookup: from the chain, the defaults or the not-found entry.
  static const config_entry_t& find_entry(const config_store* store, std::string_view key,
                                          bool defaults_only, bool own_only);
  // The root store behind a lookup on `store`, and whether `store` itself takes part as a
  // handle store.
  static const config_store& root_of(const config_store* store, bool& store_is_handle);

  std::unique_ptr<config_store> env_overrides;
  bool loaded = false;
  config_entry_map entries;
  std::vector<config_object_list> object_lists;
  // Set for the global store and every store filled by load_global.
  bool is_root = false;
  // For handle stores: the root their lookups fall through to (the global store unless given).
  const config_store* root = nullptr;
};

}  // namespace Processing::ZAV::Config
