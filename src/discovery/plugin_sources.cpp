/*
 * Reads the sources that the plug-in find interface lists. for_each_source pairs every get_sources
 * with release_sources, even when the callback throws. The constructor registers as a listener and
 * signals the finder at once when a listing already exists. append_sources copies every listed
 * name and URL, and find_by_name stops at the first match that ignores case.
 */
#include "discovery/plugin_sources.h"

#include "discovery/discovery_groups.h"

namespace zav::reference::mdns {

namespace {

// Calls `each` with every listed source, the listing held only meanwhile.
template <typename Each>
void for_each_source(ZAV_plugin_interface_v2::find_interface& find, Each each) {
  uint32_t count = 0;
  const plugin_source_t* sources = find.get_sources(&count);
  if (!sources) return;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      // A null name or URL is passed as an empty string. When the callback returns true, the walk
      // stops.
      if (each(sources[i].name ? sources[i].name : "", sources[i].url ? sources[i].url : "")) break;
    }
  } catch (...) {
    find.release_sources();
    // The listing is released before the exception goes on, so it is never left held.
    throw;
  }
  find.release_sources();
}

}  // namespace

plugin_sources::plugin_sources(i_discovery_update& finder)
    : finder_(finder), find_(plugins_.find()) {
  // The listener is added before the check, so a change that comes after the check still reaches
  // the finder.
  find_->add_listener(this);
  uint32_t count = 0;
  if (find_->get_sources(&count)) {
    find_->release_sources();
    // An existing listing is reported at once instead of waiting for a change notification.
    finder_.discovery_updated();
  }
}

plugin_sources::~plugin_sources() {
  find_->remove_listener(this);
}

void plugin_sources::append_sources(std::vector<service_record>& records) {
  for_each_source(*find_, [&](const char* name, const char* url) {
    service_record record;
    record.name = name;
    record.url = url;
    records.push_back(std::move(record));
    return false;
  });
}

bool plugin_sources::wanted_for(const std::vector<std::string>& receive_groups) {
  for (const std::string& group : receive_groups)
    if (equals_nocase(group, "public")) return true;
  // An empty group list, or one without "public" in any case, gets no plug-in sources.
  return false;
}

bool plugin_sources::find_by_name(ZAV_plugin_interface_v2::find_interface& find,
                                  const std::string& name, service_record& out) {
  bool found = false;
  for_each_source(find, [&](const char* source_name, const char* url) {
    if (!equals_nocase(source_name, name)) return false;
    out.name = source_name;
    out.url = url;
    found = true;
    return true;
  });
  return found;
}

}  // namespace zav::reference::mdns
