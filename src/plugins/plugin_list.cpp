/*
 * Reads the plug-in list text into a plugin_list and works out the address a configured source is
 * compared with. read_plugin_list parses the text once and checks both version members before
 * marking the list usable. Any earlier failure returns an empty, unusable list. comparison_address
 * returns plain addresses unchanged and decodes those of the encoded scheme.
 */
#include "plugins/plugin_list.h"

#include <rapidjson/document.h>

#include <cstring>

#include "core/base64_text.h"
#include "core/strings.h"
#include "core/url_parser.h"

namespace Processing::ZAV::plugins {

namespace {

// Standard JSON without recursion: a deeply nested list must not exhaust the stack.
constexpr unsigned json_parse_flags = rapidjson::kParseIterativeFlag;

// Gives null for any value that is not an object, so callers can pass members of any JSON type.
const rapidjson::Value* member_of(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Only the boolean false disables; "false" as a text does not.
bool enabled(const rapidjson::Value& entry) {
  const rapidjson::Value* flag = member_of(entry, "Enabled");
  return !(flag && flag->IsBool() && !flag->GetBool());
}

const rapidjson::Value* text_member(const rapidjson::Value& entry, const char* name) {
  const rapidjson::Value* value = member_of(entry, name);
  return value && value->IsString() ? value : nullptr;
}

std::string text_of(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

// IsInt holds only for integers that fit signed 32 bits, so 1.0 and 3000000000 both fail the
// version check.
bool is_int32_member(const rapidjson::Value& root, const char* name) {
  const rapidjson::Value* value = member_of(root, name);
  return value && value->IsInt();
}

}  // namespace

plugin_list read_plugin_list(const char* text, std::size_t length) {
  plugin_list list;
  if (!text) return list;
  rapidjson::Document document;
  document.Parse<json_parse_flags>(text, length);
  if (document.HasParseError() || !document.IsObject()) return list;
  if (!is_int32_member(document, "ZAV_MAJOR_VERSION") ||
      !is_int32_member(document, "ZAV_MINOR_VERSION")) {
    return list;
  }
  const rapidjson::Value* plugins = member_of(document, "Plugins");
  if (!plugins) return list;
  // Set as soon as "Plugins" exists; if it is not an object, the list is usable with no plug-ins.
  list.usable = true;
  if (plugins->IsObject()) {
    for (const auto& member : plugins->GetObject()) {
      if (!enabled(member.value)) continue;
      const rapidjson::Value* dylib = text_member(member.value, "dylib");
      if (!dylib) continue;
      list.plugins.push_back({text_of(member.name), text_of(*dylib)});
    }
  }
  const rapidjson::Value* sources = member_of(document, "Sources");
  if (sources && sources->IsObject()) {
    for (const auto& member : sources->GetObject()) {
      if (!enabled(member.value)) continue;
      const rapidjson::Value* name = text_member(member.value, "Name");
      const rapidjson::Value* ip = text_member(member.value, "IP");
      if (!name || !ip) continue;
      list.sources.push_back({text_of(*name), text_of(*ip)});
    }
  }
  return list;
}

std::optional<std::string> comparison_address(const std::string& ip) {
  Plugins::Lib::URL::parser url(ip);
  // The parser keeps schemes in lower case; a text it rejects keeps what parsing reached.
  if (!Plugins::Lib::strings::equals_nocase(url.scheme(), encoded_address_scheme)) return ip;
  // 16 characters of encoded_address_scheme plus 3 for "://" makes 19.
  constexpr std::size_t prefix = 19;  // the scheme and "://"
  const std::vector<uint8_t> bytes =
      base64_decode_text(ip.size() > prefix ? ip.c_str() + prefix : "");
  // An encoded address that decodes to nothing gives nullopt, so such a source hides no plug-in
  // source.
  if (bytes.empty()) return std::nullopt;
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  // strnlen is bounded by the decoded size, because the decoded bytes need not contain a NUL.
  return std::string(begin, strnlen(begin, bytes.size()));
}

}  // namespace Processing::ZAV::plugins
