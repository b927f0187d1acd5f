/*
 * Turns a finder's merged source list into the null-terminated ZAVlib_source_t array that a find
 * handle hands out, leaving out names the configured regular expression rejects. A find_instance
 * builds an application finder from the caller's settings and waits on that finder's change flag.
 * On each get call it takes a fresh list, filters it, and replaces both the list and the array
 * together, so the pointers it hands out stay valid until the next get call. source_name_filter
 * compiles the pattern once and keeps it behind a pointer, so the header does not need to include
 * <regex>.
 */
#include "discovery/find_instance.h"

#include <limits>

// g++ 12 warns about its own std::function inside <regex> at -O2 (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace zav::reference {

namespace Config = Processing::ZAV::Config;

struct source_name_filter::compiled {
  std::regex expression;
};

source_name_filter::~source_name_filter() = default;

source_name_filter::source_name_filter(const std::string& pattern) {
  if (pattern.empty()) return;
  try {
    expression_.reset(new compiled{std::regex(pattern, std::regex::ECMAScript)});
  } catch (const std::regex_error&) {
    // A pattern that does not compile filters nothing.
  }
}

bool source_name_filter::accepts(const std::string& name) const {
  if (!expression_) return true;
  if (name.size() > max_filtered_name_length) return false;
  try {
    return std::regex_match(name, expression_->expression);
  } catch (const std::regex_error&) {
    return false;  // the matcher gave up (complexity): not a match
  }
}

std::vector<ZAVlib_source_t> source_array(const std::vector<mdns::service_record>& records,
                                          const source_name_filter& filter) {
  std::vector<ZAVlib_source_t> array;
  // The extra slot is for the {nullptr, nullptr} terminator, so push_back never reallocates.
  array.reserve(records.size() + 1);
  for (const auto& record : records) {
    if (!filter.accepts(record.name)) continue;
    // The pointers refer into records, so the array is valid only while that vector is neither
    // changed nor destroyed.
    const std::string& url = record.url.empty() ? record.address : record.url;
    array.push_back(ZAVlib_source_t{record.name.c_str(), url.c_str()});
  }
  array.push_back(ZAVlib_source_t{nullptr, nullptr});
  return array;
}

namespace {

mdns::finder_settings settings_for_applications(const ZAVlib_find_settings_t& settings) {
  mdns::finder_settings s;
  s.service_type = "_zav._tcp";
  s.group_filter = true;
  // Null C strings become empty texts; an empty groups text makes the finder read zav.groups.recv
  // instead, and then fall back to "public".
  s.groups = settings.groups ? settings.groups : "";
  s.use_peer_discovery = true;
  s.extra_addresses = settings.extra_addresses ? settings.extra_addresses : "";
  s.show_local = settings.include_local;
  s.show_remote = true;
  s.use_plugins = true;
  s.use_applications = true;
  return s;
}

}  // namespace

find_instance::find_instance(const Config::config_store* store,
                             const ZAVlib_find_settings_t& settings)
    : finder_(store, settings_for_applications(settings)),
      filter_(Config::config_store::get_string(store, "zav.sourcefilter.regex")) {}

bool find_instance::wait_for_sources(uint32_t timeout_ms) {
  // 0xFFFFFFFF maps to the finder's int64 maximum, which waits for a change with no deadline; 0
  // returns the current flag at once.
  return finder_.wait_for_change(timeout_ms == 0xFFFFFFFFu ? std::numeric_limits<int64_t>::max()
                                                           : int64_t{timeout_ms});
}

const ZAVlib_source_t* find_instance::get_current_sources(uint32_t* count) {
  if (count) *count = 0;
  std::vector<mdns::service_record> records = finder_.get_sources();
  std::vector<ZAVlib_source_t> array = source_array(records, filter_);
  // The new array points into the new list: both replace the old ones together.
  cached_ = std::move(records);
  handed_out_ = std::move(array);
  // Subtracting one leaves the terminator out of the count: three accepted records give a
  // four-entry array and a count of 3.
  if (count) *count = static_cast<uint32_t>(handed_out_.size() - 1);
  return handed_out_.data();
}

const ZAVlib_source_t* find_instance::get_sources(uint32_t* count, uint32_t timeout_ms) {
  if (count) *count = 0;
  if (timeout_ms == 0) return get_current_sources(count);
  // When the timeout passes with no change, this returns null and keeps the previous array and
  // list as they are.
  if (!wait_for_sources(timeout_ms)) return nullptr;
  return get_current_sources(count);
}

find_instance* find_create_with_config(const char* json, const ZAVlib_find_settings_t* settings) {
  const ZAVlib_find_settings_t defaults{true, nullptr, nullptr};
  // The store is destroyed when this function returns, so it serves only the construction.
  const Config::config_store store(json);
  return new find_instance(&store, settings ? *settings : defaults);
}

}  // namespace zav::reference
