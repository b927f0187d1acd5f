// Filling configuration stores: the file, the environment, a handle's JSON settings.
#include "core/config_sources.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

#include "core/config_store.h"
#include "core/config_values.h"

namespace Processing::ZAV::Config {

namespace {

// The grammar of RapidJSON's default flags, parsed without recursion: a deeply nested file or
// settings text must not exhaust the stack.
constexpr unsigned json_parse_flags = rapidjson::kParseIterativeFlag;

std::string home_directory_of(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !result || !result->pw_dir) return {};
    return result->pw_dir;
  }
}

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string lower_ascii(const char* text, std::size_t length) {
  std::string out(text, length);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_blanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string text_of(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace

config_sources config_sources::process() {
  config_sources sources;
  sources.variable = [](const char* name) -> const char* { return secure_getenv(name); };
  sources.home_of = home_directory_of;
  sources.effective_uid = geteuid();
  sources.real_uid = getuid();
  sources.secure = getauxval(AT_SECURE) != 0;
  return sources;
}

const char* config_sources::trusted_variable(const char* name) const {
  if (secure || !variable) return nullptr;
  const char* value = variable(name);
  return value && *value ? value : nullptr;
}

std::vector<std::string> config_sources::home_directories() const {
  std::vector<uid_t> users{effective_uid};
  if (!secure && real_uid != effective_uid) users.push_back(real_uid);
  if (const char* sudo_uid = trusted_variable("SUDO_UID")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
    if (end != sudo_uid && errno != ERANGE && uid <= UINT_MAX)
      users.push_back(static_cast<uid_t>(uid));
  }
  std::vector<std::string> homes;
  for (const uid_t uid : users) {
    const std::string home = home_of ? home_of(uid) : std::string();
    if (!home.empty()) homes.push_back(without_trailing_slashes(home));
  }
  return homes;
}

// The length of the longest key there is: a member whose key is already that long cannot lead
// to a known key, however deep the objects under it go.
std::size_t longest_known_key() {
  static const std::size_t longest = [] {
    std::size_t n = 0;
    for (const auto& [key, definition] : config_defaults()) n = std::max(n, key.size());
    return n;
  }();
  return longest;
}

// Turns a parsed JSON document into flat key entries of a store.
struct config_flattener {
  config_store& store;

  // A list-of-objects value; the list is empty when no element kept a member.
  static config_object_list object_list_of(const rapidjson::Value& array) {
    config_object_list list;
    for (const auto& element : array.GetArray()) {
      if (!element.IsObject()) continue;
      config_object object;
      for (const auto& member : element.GetObject()) {
        if (member.name.GetStringLength() == 0) continue;
        const std::string name =
            lower_ascii(member.name.GetString(), member.name.GetStringLength());
        if (member.value.IsString())
          object[name] = text_of(member.value);
        else if (member.value.IsBool())
          object[name] = member.value.GetBool() ? "true" : "false";
      }
      if (!object.empty()) list.push_back(std::move(object));
    }
    return list;
  }

  // The non-empty strings of an array joined with ","; an element holding a "," is quoted.
  static std::string joined_list_of(const rapidjson::Value& array) {
    std::string text;
    for (const auto& element : array.GetArray()) {
      if (!element.IsString() || element.GetStringLength() == 0) continue;
      if (!text.empty()) text += ',';
      const std::string item = text_of(element);
      text += item.find(',') == std::string::npos ? item : '"' + item + '"';
    }
    return text;
  }

  // One member with its flat key; objects queue their members instead.
  void visit(const rapidjson::Value::Member& member, const std::string& key,
             std::deque<std::pair<const rapidjson::Value::Member*, std::string>>& queue) {
    const rapidjson::Value& value = member.value;
    if (value.IsObject()) {
      // A child's key is longer than its parent's: past the longest known key there is nothing to
      // find, and deep nesting would otherwise cost time in the square of its depth.
      if (key.size() >= longest_known_key()) return;
      for (const auto& child : value.GetObject()) queue.emplace_back(&child, key);
      return;
    }
    const auto known = config_defaults().find(key);
    if (known == config_defaults().end()) return;
    const config_entry_t& definition = known->second;

    config_kind served = config_kind::none;
    std::string text;
    int64_t list_index = -1;
    if (value.IsBool()) {
      served = config_kind::boolean;
      text = value.GetBool() ? "true" : "false";
    } else if (value.IsString()) {
      served = config_kind::string;
      text = text_of(value);
    } else if (value.IsInt()) {
      served = config_kind::integer;
      text = std::to_string(value.GetInt());
    } else if (value.IsArray() && definition.kind == config_kind::object_list) {
      served = config_kind::object_list;
      config_object_list list = object_list_of(value);
      if (!list.empty()) {
        store.object_lists.push_back(std::move(list));
        list_index = static_cast<int64_t>(store.object_lists.size() - 1);
      }
    } else if (value.IsArray() && definition.is_list) {
      served = config_kind::string;
      text = joined_list_of(value);
    }
    if (served != definition.kind) return;
    if (definition.trim) text = trim_blanks(text);
    if (definition.validator) {
      config_object_list* list =
          list_index >= 0 ? &store.object_lists[static_cast<std::size_t>(list_index)] : nullptr;
      if (!definition.validator(text, list)) {
        if (list_index >= 0) store.object_lists.pop_back();
        return;
      }
    }
    store.entries[key] = config_entry_t{served, std::move(text), list_index};
  }

  // The root's members are taken in document order and each one's subtree level by level, so of
  // two members that give the same key the later root member wins, and within one root member the
  // deeper one (visited later).
  void flatten(const rapidjson::Value& root) {
    if (!root.IsObject()) return;
    std::deque<std::pair<const rapidjson::Value::Member*, std::string>> queue;
    for (const auto& root_member : root.GetObject()) {
      queue.emplace_back(&root_member, std::string());
      while (!queue.empty()) {
        const auto [member, prefix] = queue.front();
        queue.pop_front();
        const rapidjson::Value& value = member->value;
        if (value.IsNull() || (value.IsObject() && value.MemberCount() == 0) ||
            (value.IsString() && value.GetStringLength() == 0) ||
            (value.IsArray() && value.Empty()))
          continue;
        const std::string name =
            lower_ascii(member->name.GetString(), member->name.GetStringLength());
        visit(*member, prefix.empty() ? name : prefix + "." + name, queue);
      }
    }
  }
};

config_store::config_store(const char* json) {
  init_from_json(json, false);
}

config_store::config_store(const char* json, const config_store& root_store) {
  init_from_json(json, true);
  root = &root_store;
}

void config_store::init_from_json(const char* json, bool no_global_load) {
  env_overrides.reset();
  loaded = false;
  entries.clear();
  object_lists.clear();
  if (!is_root && !no_global_load) root = &global();
  if (!json || !*json) return;
  load_text(json);
  loaded = true;
}

void config_store::load_text(const char* json) {
  if (!json) return;
  rapidjson::Document document;
  document.Parse<json_parse_flags>(json);
  if (document.HasParseError()) return;
  config_flattener{*this}.flatten(document);
}

bool config_store::load_file(const std::string& path) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the loading thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text;
  struct stat info {};
  bool readable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  static_cast<unsigned long long>(info.st_size) <= max_file_size;
  if (readable) {
    // Read in pieces up to one byte past the cap: the file may grow while it is read.
    char piece[4096];
    for (;;) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readable = false;
      if (got <= 0) break;
      text.append(piece, static_cast<std::size_t>(got));
      if (text.size() > max_file_size) {
        readable = false;
        break;
      }
    }
  }
  ::close(fd);
  if (readable) {
    rapidjson::Document document;
    document.Parse<json_parse_flags>(text.data(), text.size());
    if (!document.HasParseError()) config_flattener{*this}.flatten(document);
  }
  return true;
}

std::vector<std::string> config_store::candidate_paths(const config_sources& sources) {
  std::vector<std::string> paths;
  if (const char* dir = sources.trusted_variable(directory_variable))
    paths.push_back(without_trailing_slashes(dir) + "/");

  for (const std::string& home : sources.home_directories()) paths.push_back(home + "/.zav/");
  for (std::string& path : paths) path += file_name;
  return paths;
}

std::unique_ptr<config_store> config_store::from_environment(const config_sources& sources) {
  rapidjson::StringBuffer json;
  rapidjson::Writer<rapidjson::StringBuffer> writer(json);
  writer.StartObject();
  std::size_t members = 0;
  for (const auto& [key, definition] : config_defaults()) {
    if (definition.kind == config_kind::object_list) continue;
    const char* value = sources.trusted_variable(key.c_str());
    if (!value) continue;
    switch (definition.kind) {
      case config_kind::integer: {
        int32_t number = 0;
        if (!to_int32(value, number)) continue;
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.Int(number);
        break;
      }
      case config_kind::boolean: {
        const std::string_view text(value);
        if (text != "true" && text != "false") continue;
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.Bool(text == "true");
        break;
      }
      default:
        writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(value);
        break;
    }
    ++members;
  }
  writer.EndObject();
  if (members == 0) return nullptr;
  auto store = std::make_unique<config_store>();
  // Built while the global store loads, under its mutex: it must not ask for the global store.
  store->init_from_json(json.GetString(), true);
  return store;
}

void config_store::load_global(const config_sources& sources) {
  for (const std::string& path : candidate_paths(sources))
    if (load_file(path)) break;
  env_overrides = from_environment(sources);
  is_root = true;
  loaded = true;
}

}  // namespace Processing::ZAV::Config
