// The record behind a receive-listener or send-listener handle: the listener, its server's
// address text, and the receivers or senders array handed out last (freed by the next listing
// call and by destroy). Event arrays live in the listener itself until they are freed.
#pragma once

#include <memory>
#include <string>

#include "common/endpoint_listeners.h"
#include "zav_listener.h"

namespace zav::common {

template <typename Listener, typename Listing>
struct listener_instance {
  std::unique_ptr<Listener> listener;
  std::string server_url;
  std::unique_ptr<Listing> current;
};

using recv_listener_instance = listener_instance<receiver::listener, receiver::receiver_listing>;
using send_listener_instance = listener_instance<sender::listener, sender::sender_listing>;

// The exported create calls with a configuration JSON text (null: the library's configuration)
// and the connection's timing (tests shorten it). Null when no usable server is named.
std::unique_ptr<recv_listener_instance> recv_listener_instance_create(
    const ZAVlib_recv_listener_create_t* settings, const char* config_json,
    const Processing::ZAV::tDNS::Common::connection_timing& timing = {});
std::unique_ptr<send_listener_instance> send_listener_instance_create(
    const ZAVlib_send_listener_create_t* settings, const char* config_json,
    const Processing::ZAV::tDNS::Common::connection_timing& timing = {});

}  // namespace zav::common
