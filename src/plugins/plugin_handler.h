// What the rest of the library holds to reach the plug-ins: a forwarding handle on the process's
// plug-in detection that keeps it alive. The receive handle, the plug-in-backed receiver and the
// finder each keep one as a member; the first one made loads the plug-ins and the last one to go
// unloads them.
#pragma once

#include <memory>

#include "plugins/plugin_detection.h"

namespace Processing::ZAV::plugins {

class zav_plugin_handler final : public ZAV_plugin_interface_v2_ex {
 public:
  zav_plugin_handler() : detection_(plugin_detection::p_get()), target_(detection_.get()) {}
  ~zav_plugin_handler() = default;
  zav_plugin_handler(const zav_plugin_handler&) = delete;
  zav_plugin_handler& operator=(const zav_plugin_handler&) = delete;

  bool valid() override { return target_->valid(); }
  recv_interface* recv() override { return target_->recv(); }
  send_interface* send() override { return target_->send(); }
  find_interface* find() override { return target_->find(); }
  void* get(const void* key) override { return target_->get(key); }
  bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2> plugin) override {
    return target_->add_plugin(name, plugin);
  }
  void* get_by_name(const char* name, const void* key) override {
    return target_->get_by_name(name, key);
  }

 private:
  std::shared_ptr<plugin_detection> detection_;
  ZAV_plugin_interface_v2_ex* target_;
};

}  // namespace Processing::ZAV::plugins
