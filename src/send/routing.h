// The object behind a routing handle (ZAVlib_routing_create). A routing handle publishes a source
// of its own name whose only content is a pointer to another source: every receiver that connects
// gets a "zav_routing" element naming the source to take its streams from, and one small black
// frame so that it has a picture format until it follows the route. The handle is a send handle
// created in routing mode (no data transports offered, "routing" in its announcement) plus the
// list of texts that its sender hands every receiver as connection metadata.
//
// Calling order: create (null on failure), change the route and query from any threads, destroy
// (which must not overlap any other call on the same handle).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "send/send_context.h"
#include "zav_send.h"
#include "zav_structs.h"

class zavlib_routing_context final {
 public:
  // The inner send handle claims the name and listens; the route starts empty ("<zav_routing/>")
  // and the black frame is sent once. Null when the send handle cannot be created. A null
  // `settings` gives no name and no groups.
  static zavlib_routing_context* create(const ZAVlib_routing_create_t* settings);
  // Takes the inner send handle down and frees the handle.
  static void destroy(zavlib_routing_context* context);
  ~zavlib_routing_context();

  zavlib_send_context* send_context() { return send_; }
  const ZAVlib_source_t* source() const { return send_->source(); }
  int get_no_connections(uint32_t timeout_ms) { return send_->get_no_connections(timeout_ms); }

  // Points every receiver, connected now or later, at `target`; a null target removes the route.
  void change(const ZAVlib_source_t* target);

  // Connection metadata after the routing element: a well-formed XML text is appended and sent to
  // the receivers already connected; anything else is ignored. Clearing keeps the routing element
  // and sends nothing.
  void add_connection_metadata(const ZAVlib_metadata_frame_t* frame);
  void clear_connection_metadata();

  // The routing element for a target: "<zav_routing/>" without one, else the attributes "name",
  // "ip" (the target's url) and "version", values escaped, a null text written as empty.
  static std::string routing_element(const ZAVlib_source_t* target);

  zavlib_routing_context(const zavlib_routing_context&) = delete;
  zavlib_routing_context& operator=(const zavlib_routing_context&) = delete;

 private:
  zavlib_routing_context() = default;

  // Hands the whole list to the sender; only the entry at `index` goes out at once (-1: none).
  // Called with mutex_ held.
  void publish_locked(int index);

  zavlib_send_context* send_ = nullptr;  // owned
  // Guards the list and its hand-over to the sender. Taken before the sender's connection-list
  // lock; the sender never calls back into this object.
  std::mutex mutex_;
  // The first entry is always the routing element.
  std::vector<std::string> connection_metadata_;
};

// The connection-metadata operations for in-process callers (no exported function reaches them);
// a null handle does nothing.
void routing_add_connection_metadata(ZAVlib_routing_instance_t instance,
                                     const ZAVlib_metadata_frame_t* metadata);
void routing_clear_connection_metadata(ZAVlib_routing_instance_t instance);
