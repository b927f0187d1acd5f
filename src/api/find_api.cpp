// Finding sources: thin forwards to the find instance behind the handle.
#include "discovery/find_instance.h"
#include "zav_find.h"

using zav::reference::find_instance;

namespace {

// The handle is the find_instance object itself; no check is made of where it came from.
find_instance* instance_of(ZAVlib_find_instance_t handle) {
  return static_cast<find_instance*>(handle);
}

}  // namespace

extern "C" {

// Creation passes no configuration text; any exception becomes nullptr for the C caller.
ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create_v2(const ZAVlib_find_settings_t* settings) {
  try {
    return zav::reference::find_create_with_config(nullptr, settings);
  } catch (...) {
    return nullptr;
  }
}

ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create2(const ZAVlib_find_settings_t* settings) {
  return ZAVlib_find_create_v2(settings);
}

// The older settings record lacks the third field, which is set to null; null settings take the
// same path as the newer form with null.
ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create(const ZAVlib_find_settings_v1_t* settings) {
  if (!settings) return ZAVlib_find_create_v2(nullptr);
  const ZAVlib_find_settings_t full{settings->include_local, settings->groups, nullptr};
  return ZAVlib_find_create_v2(&full);
}

// Deleting a null pointer does nothing, so a null handle needs no separate check.
ZAVLIB_API void ZAVlib_find_destroy(ZAVlib_find_instance_t instance) {
  delete instance_of(instance);
}

ZAVLIB_API bool ZAVlib_find_wait_for_sources(ZAVlib_find_instance_t instance, uint32_t timeout_ms) {
  if (!instance) return false;
  try {
    return instance_of(instance)->wait_for_sources(timeout_ms);
  } catch (...) {
    return false;
  }
}

// The count is zeroed before anything else, so a null handle returns nullptr with a count of 0.
ZAVLIB_API const ZAVlib_source_t* ZAVlib_find_get_current_sources(ZAVlib_find_instance_t instance,
                                                                  uint32_t* count) {
  if (count) *count = 0;
  if (!instance) return nullptr;
  try {
    return instance_of(instance)->get_current_sources(count);
  } catch (...) {
    return nullptr;
  }
}

// Same as the current-sources call, with the timeout handed to the instance's own wait.
ZAVLIB_API const ZAVlib_source_t* ZAVlib_find_get_sources(ZAVlib_find_instance_t instance,
                                                          uint32_t* count, uint32_t timeout_ms) {
  if (count) *count = 0;
  if (!instance) return nullptr;
  try {
    return instance_of(instance)->get_sources(count, timeout_ms);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
