/*
 * Keeps a sender's named property texts behind one mutex and reports changes to the subclass's
 * notify. Every update runs through set_properties, which skips names missing from the catalogue
 * and unchanged values, then issues one notification for the rest while still holding the lock.
 */
#include "send/sender_monitor.h"

namespace zav::common {

bool monitor::is_known_property(const std::string& name) const {
  for (const monitor_property& row : catalogue_)
    if (row.name == name) return true;
  return false;
}

void monitor::set_property(const std::string& name, const std::string& value) {
  set_properties({{name, value}});
}

void monitor::set_properties(const property_list& pairs) {
  std::lock_guard lock(mutex_);
  property_list changed;
  for (const auto& [name, value] : pairs) {
    if (!is_known_property(name)) continue;
    // try_emplace stores a first value outright; an existing value is replaced only when it
    // differs. A batch naming one property twice with different values reports both pairs.
    auto [at, inserted] = values_.try_emplace(name, value);
    if (!inserted) {
      if (at->second == value) continue;
      at->second = value;
    }
    changed.emplace_back(name, value);
  }
  if (!changed.empty()) notify(changed);
}

std::string monitor::get_property(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto at = values_.find(name);
  return at == values_.end() ? std::string() : at->second;
}

// A function-local static, so the rows are built on first call and shared by reference by every
// sender monitor.
const std::vector<monitor_property>& sender::monitor::catalogue() {
  static const std::vector<monitor_property> rows = {
      {"sdk-version", "string"},          {"source-name", "string"},
      {"source-url", "string"},           {"connection-state", "string"},
      {"connected-receivers", "int"},     {"metadata-frames-sent", "int64"},
      {"metadata-bytes-sent", "int64"},   {"audio-present", "bool"},
      {"audio-codec", "string"},          {"audio-channels", "int"},
      {"audio-sample-rate", "int"},       {"audio-frames-sent", "int64"},
      {"audio-bytes-sent", "int64"},      {"video-present", "bool"},
      {"video-codec", "string"},          {"video-resolution", "string"},
      {"video-frame-rate", "string"},     {"video-frame-type", "string"},
      {"video-has-alpha", "bool"},        {"video-color-primaries", "string"},
      {"video-transfer-function", "string"}, {"video-matrix-coefficients", "string"},
      {"video-frames-sent", "int64"},     {"video-bytes-sent", "int64"},
      {"tally-on-program", "bool"},       {"tally-on-preview", "bool"},
  };
  return rows;
}

}  // namespace zav::common
