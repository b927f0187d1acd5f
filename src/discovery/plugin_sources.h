// The finder's plug-in path: the sources the loaded plug-ins list, and the sources the plug-in
// list configures, merged into the finder's list. A plug-in's change notification marks the
// finder changed; the list itself is read from the plug-ins when the finder merges.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/finder.h"
#include "plugins/plugin_handler.h"

namespace zav::reference::mdns {

class plugin_sources final : public source_path,
                             public ZAV_plugin_interface_v2::find_interface::find_changed_interface {
 public:
  explicit plugin_sources(i_discovery_update& finder);
  ~plugin_sources() override;
  plugin_sources(const plugin_sources&) = delete;
  plugin_sources& operator=(const plugin_sources&) = delete;

  std::size_t source_count() override { return 0; }  // read only when merging
  void append_sources(std::vector<service_record>& records) override;
  void on_changed() override { finder_.discovery_updated(); }

  // Whether a finder with these receive groups lists plug-in sources: only one that receives
  // "public".
  static bool wanted_for(const std::vector<std::string>& receive_groups);

  // The plug-in source named `name` (without regard to case) as listed now; false when none is.
  static bool find_by_name(ZAV_plugin_interface_v2::find_interface& find, const std::string& name,
                           service_record& out);

 private:
  i_discovery_update& finder_;
  Processing::ZAV::plugins::zav_plugin_handler plugins_;
  ZAV_plugin_interface_v2::find_interface* find_;
};

}  // namespace zav::reference::mdns
