/*
 * Implements the property store shared by sender and receiver monitors, and the two fixed property
 * catalogues. Each write checks the name against the catalogue and stores the value under the
 * mutex. It calls notify, with the mutex still held, only with the pairs whose value changed. The
 * catalogues are built on first use and handed to keep_until_unload. The two advertised_monitor
 * instantiations for the library's advertiser types are emitted here.
 */
#include "common/monitor.h"

#include <initializer_list>
#include <memory>

#include "core/unload_hook.h"
#include "tdns/endpoint_advertisers.h"

namespace zav::common {

// A linear scan of the catalogue, a const reference that is read without the mutex.
bool monitor::is_known_property(const std::string& name) const {
  for (const monitor_property& row : catalogue_)
    if (row.name == name) return true;
  return false;
}

void monitor::set_property(const std::string& name, const std::string& value) {
  // The name test runs before the lock is taken, because it touches only the catalogue.
  if (!is_known_property(name)) return;
  std::lock_guard lock(mutex_);
  // try_emplace stores the value only for a new name; for an existing entry the value is compared.
  // Setting "audio-codec" to "aac" twice therefore notifies once. Clearing a name never written
  // still notifies, because the empty entry is new.
  auto [at, inserted] = values_.try_emplace(name, value);
  if (!inserted) {
    if (at->second == value) return;
    at->second = value;
  }
  notify({{name, value}});
}

void monitor::set_properties(const property_list& pairs) {
  // The lock is held for the whole batch, so no other writer's change can fall between the pairs
  // of one notification.
  std::lock_guard lock(mutex_);
  property_list changed;
  for (const auto& [name, value] : pairs) {
    if (!is_known_property(name)) continue;
    auto [at, inserted] = values_.try_emplace(name, value);
    if (!inserted) {
      if (at->second == value) continue;
      at->second = value;
    }
    changed.emplace_back(name, value);
  }
  // A batch in which nothing changed notifies nobody.
  if (!changed.empty()) notify(changed);
}

std::string monitor::get_property(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto at = values_.find(name);
  // Returns a copy, so the text stays valid after the lock is released.
  return at == values_.end() ? std::string() : at->second;
}

property_list monitor::stored_values() const {
  // Reads the map without locking, relying on the caller to hold the mutex. The map's order makes
  // the list ascending by name.
  return property_list(values_.begin(), values_.end());
}

template class advertised_monitor<tDNS::Source::advertiser>;
template class advertised_monitor<tDNS::Receiver::advertiser>;

namespace {

// Catalogue rows from (name, type) pairs; no row is auto-subscribed. Never destroyed at exit (an
// unload frees it): the threads of a handle the application never destroyed still publish.
const monitor_catalogue* make_catalogue(
    std::initializer_list<std::pair<const char*, const char*>> rows) {
  auto catalogue = std::make_unique<monitor_catalogue>();
  catalogue->reserve(rows.size());
  for (const auto& [name, type] : rows) catalogue->emplace_back(name, type, false);
  // Ownership passes to keep_until_unload, and the pointer it returns is the one callers use.
  return Processing::ZAV::Plugins::Lib::keep_until_unload(catalogue.release());
}

}  // namespace

const monitor_catalogue& sender::monitor::catalogue() {
  // A function-local static, so the rows are built once, on the first call, even when threads race
  // for it.
  static const monitor_catalogue* rows = make_catalogue({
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
  });
  return *rows;
}

const monitor_catalogue& receiver::monitor::catalogue() {
  static const monitor_catalogue* rows = make_catalogue({
      {"sdk-version", "string"},           {"source-name", "string"},
      {"source-url", "string"},            {"connection-state", "string"},
      {"audio-present", "bool"},           {"audio-codec", "string"},
      {"audio-channels", "int"},           {"audio-sample-rate", "int"},
      {"audio-receive-mode", "string"},    {"video-present", "bool"},
      {"video-codec", "string"},           {"video-resolution", "string"},
      {"video-frame-rate", "string"},      {"video-frame-type", "string"},
      {"video-color-primaries", "string"}, {"video-transfer-function", "string"},
      {"video-matrix-coefficients", "string"}, {"video-has-alpha", "bool"},
      {"video-receive-mode", "string"},
  });
  return *rows;
}

}  // namespace zav::common
