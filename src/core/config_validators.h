// The validators of the key table: they run while a value loads, from the file, the environment
// or a handle's settings, and may rewrite it. A rejected value is not stored.
#pragma once

#include <functional>
#include <string>

#include "core/config_store.h"

namespace Processing::ZAV::Config {

// "zav.networks.discovery": each item "host[:port]" becomes "a.b.c.d[:port]". Host names are
// resolved (IPv4) once, here; items that do not resolve are dropped, a port that is not a number
// in 1..65535 is left off. Always true: an empty result is a valid value.
bool normalise_discovery_list(std::string& value, config_object_list* list);

// The same with a given resolver: host name to dotted IPv4 text, empty when it does not resolve.
std::string normalise_discovery_text(const std::string& value,
                                     const std::function<std::string(const std::string&)>& resolve);

// "zav.networks.apps": keeps the enabled entries with a name and a Base64 "path" that names an
// existing file-system entry; "path", and "args" where it decodes, are replaced by their decoded
// text. true when an entry remains.
bool validate_apps_list(std::string& value, config_object_list* list);

// "zav.log.level": one of trace, debug, info, warning, error, critical, exactly.
bool validate_log_level(std::string& value, config_object_list* list);

}  // namespace Processing::ZAV::Config
