// The receive-listener and send-listener families: thin forwards to the listener instance behind
// each handle. No exception crosses this boundary.
#include <type_traits>

#include "common/listener_instance.h"
#include "zav_listener.h"

using zav::common::recv_listener_instance;
using zav::common::send_listener_instance;

// These checks fail the build if either enum stops being 4 bytes, if the event record stops being
// three pointers wide, or if either endpoint record loses standard layout. C callers depend on all
// of these when they read the arrays this file hands out.
static_assert(sizeof(ZAVlib_receiver_type_e) == 4 && sizeof(ZAVlib_receiver_command_e) == 4);
static_assert(sizeof(ZAVlib_listener_event_t) == 3 * sizeof(void*));
static_assert(std::is_standard_layout_v<ZAVlib_receiver_t> && std::is_standard_layout_v<ZAVlib_sender_t>);

namespace {

// The two overloads are chosen by the distinct handle types, so each family's calls cast to its
// own instance type.
recv_listener_instance* instance_of(ZAVlib_recv_listener_instance_t handle) {
  return reinterpret_cast<recv_listener_instance*>(handle);
}

send_listener_instance* instance_of(ZAVlib_send_listener_instance_t handle) {
  return reinterpret_cast<send_listener_instance*>(handle);
}

template <typename Instance>
const char* server_url(Instance* instance) {
  // The text belongs to the instance; a null instance gives null.
  return instance ? instance->server_url.c_str() : nullptr;
}

template <typename Instance>
bool is_connected(Instance* instance) {
  // A null instance reports not connected without touching a listener.
  return instance && instance->listener->is_connected();
}

template <typename Instance>
bool wait_for_endpoints(Instance* instance, uint32_t timeout_ms) {
  if (!instance) return false;
  try {
    // Any exception from the wait is reported as false, the same result as an unsuccessful wait.
    return instance->listener->wait_for_endpoints(timeout_ms);
  } catch (...) {
    return false;
  }
}

template <typename Instance>
void change_subscription(Instance* instance, const char* uuid, bool subscribe) {
  if (!instance) return;
  try {
    // A failed change is dropped silently. These entry points return void, so the caller gets no
    // indication either way.
    instance->listener->change_subscription(uuid, subscribe);
  } catch (...) {
  }
}

template <typename Instance, typename List>
auto get_endpoints(Instance* instance, uint32_t* count, List list)
    -> decltype(instance->current->records.data()) {
  // The count is zeroed first, so every early or failing return reports zero entries alongside a
  // null pointer.
  if (count) *count = 0;
  if (!instance) return nullptr;
  try {
    // Releasing the previous list first means that an array returned by the last get call on this
    // handle is no longer valid once this call starts.
    instance->current.reset();
    // The lambda supplied by each entry point picks the receiver or sender list. The return type
    // follows that list's records, so each family gets its own record pointer type.
    instance->current = list(*instance->listener);
    if (!instance->current) return nullptr;
    // The last record is left out of the count, so a list of 4 records reports 3.
    if (count) *count = static_cast<uint32_t>(instance->current->records.size() - 1);
    // The array stays owned by the instance in current until the next get call on this handle or
    // until the instance is destroyed.
    return instance->current->records.data();
  } catch (...) {
    // After a failure, nothing from the old or the new list is held.
    instance->current.reset();
    return nullptr;
  }
}

template <typename Instance>
const ZAVlib_listener_event_t* get_events(Instance* instance, uint32_t* count,
                                          uint32_t timeout_ms) {
  if (count) *count = 0;
  if (!instance) return nullptr;
  try {
    auto batch = instance->listener->wait_for_events(timeout_ms);
    if (!batch) return nullptr;
    // The size is read before the batch is moved into keep_events; after the move, the local batch
    // can no longer be relied on for it.
    const uint32_t n = static_cast<uint32_t>(batch->entries.size());
    // The listener keeps the batch and returns its records. The caller gives them back through
    // free_events.
    const ZAVlib_listener_event_t* records = instance->listener->keep_events(std::move(batch));
    // The count is written only after keep_events succeeds, so an exception leaves it at 0.
    if (count) *count = n;
    return records;
  } catch (...) {
    return nullptr;
  }
}

template <typename Instance>
void free_events(Instance* instance, const ZAVlib_listener_event_t* events) {
  // Only arrays this handle handed out and has not taken back are freed.
  if (instance) instance->listener->free_events(events);
}

}  // namespace

extern "C" {

ZAVLIB_API ZAVlib_recv_listener_instance_t
ZAVlib_recv_listener_create(const ZAVlib_recv_listener_create_t* settings) {
  try {
    // The factory's owning pointer is released, so the caller owns the instance until the matching
    // destroy deletes it. Any exception during creation yields null.
    return reinterpret_cast<ZAVlib_recv_listener_instance_t>(
        zav::common::recv_listener_instance_create(settings, nullptr).release());
  } catch (...) {
    return nullptr;
  }
}

ZAVLIB_API void ZAVlib_recv_listener_destroy(ZAVlib_recv_listener_instance_t instance) {
  // Deleting null does nothing, so destroy may be called with the null result of a failed create.
  delete instance_of(instance);
}

ZAVLIB_API bool ZAVlib_recv_listener_is_connected(ZAVlib_recv_listener_instance_t instance) {
  return is_connected(instance_of(instance));
}

ZAVLIB_API const char* ZAVlib_recv_listener_get_server_url(
    ZAVlib_recv_listener_instance_t instance) {
  return server_url(instance_of(instance));
}

ZAVLIB_API const ZAVlib_receiver_t* ZAVlib_recv_listener_get_receivers(
    ZAVlib_recv_listener_instance_t instance, uint32_t* count) {
  // The lambda receives the listener and returns a fresh receiver list, which get_endpoints keeps
  // in current.
  return get_endpoints(instance_of(instance), count,
                       [](auto& listener) { return listener.list_receivers(); });
}

ZAVLIB_API bool ZAVlib_recv_listener_wait_for_receivers(ZAVlib_recv_listener_instance_t instance,
                                                        uint32_t timeout_ms) {
  return wait_for_endpoints(instance_of(instance), timeout_ms);
}

ZAVLIB_API void ZAVlib_recv_listener_subscribe_events(ZAVlib_recv_listener_instance_t instance,
                                                      const char* receiver_uuid) {
  change_subscription(instance_of(instance), receiver_uuid, true);
}

ZAVLIB_API void ZAVlib_recv_listener_unsubscribe_events(ZAVlib_recv_listener_instance_t instance,
                                                        const char* receiver_uuid) {
  change_subscription(instance_of(instance), receiver_uuid, false);
}

ZAVLIB_API bool ZAVlib_recv_listener_send_connect(ZAVlib_recv_listener_instance_t instance,
                                                  const char* receiver_uuid,
                                                  const char* source_name) {
  // A null instance and an exception from the send both return false.
  if (!instance) return false;
  try {
    return instance_of(instance)->listener->send_connect(receiver_uuid, source_name);
  } catch (...) {
    return false;
  }
}

ZAVLIB_API const ZAVlib_listener_event_t* ZAVlib_recv_listener_get_events(
    ZAVlib_recv_listener_instance_t instance, uint32_t* count, uint32_t timeout_ms) {
  return get_events(instance_of(instance), count, timeout_ms);
}

ZAVLIB_API void ZAVlib_recv_listener_free_events(ZAVlib_recv_listener_instance_t instance,
                                                 const ZAVlib_listener_event_t* events) {
  free_events(instance_of(instance), events);
}

ZAVLIB_API ZAVlib_send_listener_instance_t
ZAVlib_send_listener_create(const ZAVlib_send_listener_create_t* settings) {
  try {
    // Same ownership hand-over as the receive-listener create: the caller owns the result until
    // ZAVlib_send_listener_destroy.
    return reinterpret_cast<ZAVlib_send_listener_instance_t>(
        zav::common::send_listener_instance_create(settings, nullptr).release());
  } catch (...) {
    return nullptr;
  }
}

ZAVLIB_API void ZAVlib_send_listener_destroy(ZAVlib_send_listener_instance_t instance) {
  delete instance_of(instance);
}

ZAVLIB_API bool ZAVlib_send_listener_is_connected(ZAVlib_send_listener_instance_t instance) {
  return is_connected(instance_of(instance));
}

ZAVLIB_API const char* ZAVlib_send_listener_get_server_url(
    ZAVlib_send_listener_instance_t instance) {
  return server_url(instance_of(instance));
}

ZAVLIB_API const ZAVlib_sender_t* ZAVlib_send_listener_get_senders(
    ZAVlib_send_listener_instance_t instance, uint32_t* count) {
  // Same flow as get_receivers, using the sender list instead.
  return get_endpoints(instance_of(instance), count,
                       [](auto& listener) { return listener.list_senders(); });
}

ZAVLIB_API bool ZAVlib_send_listener_wait_for_senders(ZAVlib_send_listener_instance_t instance,
                                                      uint32_t timeout_ms) {
  return wait_for_endpoints(instance_of(instance), timeout_ms);
}

ZAVLIB_API void ZAVlib_send_listener_subscribe_events(ZAVlib_send_listener_instance_t instance,
                                                      const char* sender_uuid) {
  change_subscription(instance_of(instance), sender_uuid, true);
}

ZAVLIB_API void ZAVlib_send_listener_unsubscribe_events(ZAVlib_send_listener_instance_t instance,
                                                        const char* sender_uuid) {
  change_subscription(instance_of(instance), sender_uuid, false);
}

ZAVLIB_API const ZAVlib_listener_event_t* ZAVlib_send_listener_get_events(
    ZAVlib_send_listener_instance_t instance, uint32_t* count, uint32_t timeout_ms) {
  return get_events(instance_of(instance), count, timeout_ms);
}

ZAVLIB_API void ZAVlib_send_listener_free_events(ZAVlib_send_listener_instance_t instance,
                                                 const ZAVlib_listener_event_t* events) {
  free_events(instance_of(instance), events);
}

}  // extern "C"
