// The routing family: thin forwards to the routing context behind each handle.
#include "send/routing.h"
#include "zav_send.h"

#include <cstddef>

// The record crosses the exported boundary: its layout is part of the binary interface.
static_assert(sizeof(ZAVlib_routing_create_t) == 16);
static_assert(offsetof(ZAVlib_routing_create_t, groups) == 8);

namespace {

// The handle is the context pointer itself, cast back with no check; every caller below except
// destroy tests for null first.
zavlib_routing_context* context_of(ZAVlib_routing_instance_t instance) {
  return reinterpret_cast<zavlib_routing_context*>(instance);
}

}  // namespace

// This call does not have C linkage, but like the exported calls it drops a null handle and
// swallows any exception, so a failed add gives the caller no signal.
void routing_add_connection_metadata(ZAVlib_routing_instance_t instance,
                                     const ZAVlib_metadata_frame_t* metadata) {
  if (!instance) return;
  try {
    context_of(instance)->add_connection_metadata(metadata);
  } catch (...) {
  }
}

void routing_clear_connection_metadata(ZAVlib_routing_instance_t instance) {
  if (!instance) return;
  try {
    context_of(instance)->clear_connection_metadata();
  } catch (...) {
  }
}

extern "C" {

// Any exception while building the context comes back as a null handle, which is the only failure
// signal.
ZAVLIB_API ZAVlib_routing_instance_t ZAVlib_routing_create(
    const ZAVlib_routing_create_t* create_settings) {
  try {
    return reinterpret_cast<ZAVlib_routing_instance_t>(
        zavlib_routing_context::create(create_settings));
  } catch (...) {
    return nullptr;
  }
}

// Unlike the other calls, this one does no null test here; the handle goes straight to destroy.
ZAVLIB_API void ZAVlib_routing_destroy(ZAVlib_routing_instance_t instance) {
  try {
    zavlib_routing_context::destroy(context_of(instance));
  } catch (...) {
  }
}

ZAVLIB_API bool ZAVlib_routing_change(ZAVlib_routing_instance_t instance,
                                      const ZAVlib_source_t* source) {
  if (!instance) return false;
  try {
    context_of(instance)->change(source);
    return true;
  } catch (...) {
    return false;  // the route stays as it was
  }
}

// Clearing is a change to a null source, so it reports success and failure exactly as a change
// does.
ZAVLIB_API bool ZAVlib_routing_clear(ZAVlib_routing_instance_t instance) {
  return ZAVlib_routing_change(instance, nullptr);
}

// Zero stands both for no connections and for a null handle or a thrown exception.
ZAVLIB_API int ZAVlib_routing_get_no_connections(ZAVlib_routing_instance_t instance,
                                                 uint32_t timeout_in_ms) {
  if (!instance) return 0;
  try {
    return context_of(instance)->get_no_connections(timeout_in_ms);
  } catch (...) {
    return 0;
  }
}

// This is the only routing call with no try block; the result is whatever the context's source()
// returns.
ZAVLIB_API const ZAVlib_source_t* ZAVlib_routing_get_source_name(
    ZAVlib_routing_instance_t instance) {
  return instance ? context_of(instance)->source() : nullptr;
}

}  // extern "C"
