// The object behind a find handle: a finder configured for applications, the list it returned at
// the last get call, the array of ZAVlib_source_t handed out from that list, and the optional
// name filter ("zav.sourcefilter.regex").
//
// The instance takes no lock of its own: waiting only touches the finder's change flag and may
// run on any thread, while get calls on one instance must not overlap (each frees the array of
// the one before).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/zavlib_init.h"
#include "discovery/finder.h"
#include "zav_find.h"

namespace zav::reference {

// The source-name filter. Names come from remote senders and libstdc++'s matcher recurses per
// character, so names longer than this are never matched (and so never listed while a filter is
// on) instead of risking the caller's stack.
inline constexpr std::size_t max_filtered_name_length = 512;

class source_name_filter {
 public:
  // An empty or malformed pattern gives a filter that is off.
  explicit source_name_filter(const std::string& pattern);
  ~source_name_filter();
  source_name_filter(const source_name_filter&) = delete;
  source_name_filter& operator=(const source_name_filter&) = delete;
  bool enabled() const { return expression_ != nullptr; }
  // Whole-name match; true for every name while the filter is off.
  bool accepts(const std::string& name) const;

 private:
  struct compiled;  // std::regex, kept out of this header
  std::unique_ptr<compiled> expression_;
};

// The handed-out form of a list: {name, url (the address when the URL is empty)} per accepted
// record, then {NULL, NULL}. The texts point into `records`.
std::vector<ZAVlib_source_t> source_array(const std::vector<mdns::service_record>& records,
                                          const source_name_filter& filter);

class find_instance : public zavlib_init {
 public:
  find_instance(const Processing::ZAV::Config::config_store* store,
                const ZAVlib_find_settings_t& settings);

  bool wait_for_sources(uint32_t timeout_ms);
  const ZAVlib_source_t* get_current_sources(uint32_t* count);
  const ZAVlib_source_t* get_sources(uint32_t* count, uint32_t timeout_ms);

 private:
  mdns::finder finder_;
  std::vector<mdns::service_record> cached_;
  std::vector<ZAVlib_source_t> handed_out_;
  source_name_filter filter_;
};

// Builds a per-handle store from no JSON text and the instance on it; null when construction
// fails.
find_instance* find_create_with_config(const char* json, const ZAVlib_find_settings_t* settings);

}  // namespace zav::reference
