// The plug-in list "zav-plugins.v1.json": which plug-in libraries to load and which sources to
// list without asking any plug-in. Reading it is kept apart from loading, so that the rules run
// on any text.
//
// {"ZAV_MAJOR_VERSION": 1, "ZAV_MINOR_VERSION": 0,
//  "Plugins": {"NAME": {"Enabled": true, "dylib": "/path/libname.so"}, ...},
//  "Sources": {"any": {"Enabled": true, "Name": "Camera", "IP": "rtsp://10.0.0.5/x"}, ...}}
//
// A list is used only when it parses as standard JSON, both version members are integers that
// fit 32 bits and "Plugins" is present. A plug-in is skipped only when "Enabled" is the boolean
// false or "dylib" is missing or not a text; a source only when "Enabled" is the boolean false or
// "Name" or "IP" is missing or not a text. Members that are not objects have no members.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Processing::ZAV::plugins {

struct plugin_list_entry {
  std::string name;
  std::string dylib;
};

struct configured_source {
  std::string name;
  std::string address;  // the "IP" text as written
};

struct plugin_list {
  bool usable = false;
  std::vector<plugin_list_entry> plugins;  // enabled plug-ins with a library, in file order
  std::vector<configured_source> sources;  // usable sources, in file order
};

// The file is looked for below "/.zav/" in each candidate home directory.
inline constexpr const char* plugin_list_file_name = "zav-plugins.v1.json";
// Larger files are not read.
inline constexpr std::size_t plugin_list_max_size = 4 * 1024 * 1024;

plugin_list read_plugin_list(const char* text, std::size_t length);

// The scheme that marks a configured source's address as encoded (Base64 after "scheme://").
inline constexpr const char* encoded_address_scheme = "ZAV-QJ-CRYPTO-V1";

// The address that plug-in sources are compared with: the "IP" text itself, or for the encoded
// scheme the decoded text up to its first NUL (encoded, not secret). When an encoded address
// decodes to no bytes
// (the source then hides no plug-in source): nothing.
std::optional<std::string> comparison_address(const std::string& ip);

}  // namespace Processing::ZAV::plugins
