/* libzav: the listener families. A listener follows what one discovery server publishes: the
 * receive listener lists the receivers that other programs advertise there, the send listener
 * the senders. Both tell when their list changes, deliver the monitored properties of the
 * endpoints the application subscribed to as events, and the receive listener can ask a
 * receiver to connect to a source.
 *
 * A listener talks to one server: the first usable item of `server_url` (a comma-separated list
 * of "host[:port]", default port 5959), or of the configuration key "zav.networks.discovery"
 * when `server_url` is NULL or empty. It connects in the background and reconnects by itself;
 * subscriptions do not survive a lost connection (subscribe again once it is connected).
 *
 * Ownership: a receivers or senders array and every text it points to belong to the handle until
 * the next listing call on it or its destruction. An events array belongs to the application
 * until it gives it back with the family's free_events call; destroying the handle frees the
 * arrays still out. Listing calls on one handle must not overlap, and destroy must not run
 * alongside any other call on the same handle; everything else may be called from any thread.
 * Every array holds one more record than the count it reports: the last is all zero. */
#ifndef ZAV_LISTENER_H
#define ZAV_LISTENER_H

#include "zav_lib.h"

ZAVLIB_EXTERN_C_BEGIN

/* One monitored property change of a subscribed endpoint. */
typedef struct ZAVlib_listener_event_t {
  const char* uuid;  /* the endpoint's id: 36 lower-case characters */
  const char* name;  /* the property, e.g. "connection-state" */
  const char* value; /* its new value */
} ZAVlib_listener_event_t;

/* ---- Receive listener ---- */

typedef struct ZAVlib_recv_listener_instance_type* ZAVlib_recv_listener_instance_t;

typedef struct ZAVlib_recv_listener_create_t {
  const char* server_url; /* NULL or "": the configuration's discovery servers */
} ZAVlib_recv_listener_create_t;

typedef enum ZAVlib_receiver_type_e {
  ZAVlib_receiver_type_none = 0, /* list end */
  ZAVlib_receiver_type_metadata = 1,
  ZAVlib_receiver_type_video = 2,
  ZAVlib_receiver_type_audio = 3
} ZAVlib_receiver_type_e;

typedef enum ZAVlib_receiver_command_e {
  ZAVlib_receiver_command_none = 0, /* list end */
  ZAVlib_receiver_command_connect = 1
} ZAVlib_receiver_command_e;

typedef struct ZAVlib_receiver_t {
  const char* uuid;
  const char* name;
  const char* input_uuid; /* all zeros when the receiver names no input */
  const char* input_name; /* "" when it names none */
  const char* address;    /* its IP address */
  const ZAVlib_receiver_type_e* streams; /* num_streams kinds, then ZAVlib_receiver_type_none */
  int32_t num_streams;
  const ZAVlib_receiver_command_e* commands; /* num_commands, then ZAVlib_receiver_command_none */
  int32_t num_commands;
  bool events_subscribed; /* this handle is subscribed to its monitor events */
} ZAVlib_receiver_t;

/* NULL settings use the configuration. NULL when no usable server is named; connecting goes on
 * in the background. */
ZAVLIB_API ZAVlib_recv_listener_instance_t
ZAVlib_recv_listener_create(const ZAVlib_recv_listener_create_t* settings);
ZAVLIB_API void ZAVlib_recv_listener_destroy(ZAVlib_recv_listener_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_listener_is_connected(ZAVlib_recv_listener_instance_t instance);
/* "address:port" of the server; valid until destroy. */
ZAVLIB_API const char* ZAVlib_recv_listener_get_server_url(
    ZAVlib_recv_listener_instance_t instance);
/* The receivers now listed, NULL (count 0) when there are none. count may be NULL. */
ZAVLIB_API const ZAVlib_receiver_t* ZAVlib_recv_listener_get_receivers(
    ZAVlib_recv_listener_instance_t instance, uint32_t* count);
/* True once the list changed since the last ZAVlib_recv_listener_get_receivers; waits at most
 * timeout_ms (0xFFFFFFFF: without limit). */
ZAVLIB_API bool ZAVlib_recv_listener_wait_for_receivers(ZAVlib_recv_listener_instance_t instance,
                                                        uint32_t timeout_ms);
/* By the receiver's uuid text; an unlisted or malformed id is ignored. */
ZAVLIB_API void ZAVlib_recv_listener_subscribe_events(ZAVlib_recv_listener_instance_t instance,
                                                      const char* receiver_uuid);
ZAVLIB_API void ZAVlib_recv_listener_unsubscribe_events(ZAVlib_recv_listener_instance_t instance,
                                                        const char* receiver_uuid);
/* Asks the receiver to connect to the named source (NULL: to none). True when the request was
 * handed to the connection; false when the receiver is not listed or takes no "connect". */
ZAVLIB_API bool ZAVlib_recv_listener_send_connect(ZAVlib_recv_listener_instance_t instance,
                                                  const char* receiver_uuid,
                                                  const char* source_name);
/* The events queued since the last call (at most the latest 512, oldest first), waiting at most
 * timeout_ms for the first; NULL (count 0) when none came. Give the array back with
 * ZAVlib_recv_listener_free_events. */
ZAVLIB_API const ZAVlib_listener_event_t* ZAVlib_recv_listener_get_events(
    ZAVlib_recv_listener_instance_t instance, uint32_t* count, uint32_t timeout_ms);
/* Arrays this handle did not hand out, or that were already freed, are ignored. */
ZAVLIB_API void ZAVlib_recv_listener_free_events(ZAVlib_recv_listener_instance_t instance,
                                                 const ZAVlib_listener_event_t* events);

/* ---- Send listener ---- */

typedef struct ZAVlib_send_listener_instance_type* ZAVlib_send_listener_instance_t;

typedef struct ZAVlib_send_listener_create_t {
  const char* server_url; /* NULL or "": the configuration's discovery servers */
} ZAVlib_send_listener_create_t;

typedef struct ZAVlib_sender_t {
  const char* uuid;
  const char* name;
  const char* metadata; /* "" when it has none */
  const char* address;
  int32_t port;
  const char* const* groups; /* num_groups names, then NULL */
  int32_t num_groups;
  bool events_subscribed;
} ZAVlib_sender_t;

/* The twins of the receive-listener calls above, for senders. */
ZAVLIB_API ZAVlib_send_listener_instance_t
ZAVlib_send_listener_create(const ZAVlib_send_listener_create_t* settings);
ZAVLIB_API void ZAVlib_send_listener_destroy(ZAVlib_send_listener_instance_t instance);
ZAVLIB_API bool ZAVlib_send_listener_is_connected(ZAVlib_send_listener_instance_t instance);
ZAVLIB_API const char* ZAVlib_send_listener_get_server_url(
    ZAVlib_send_listener_instance_t instance);
ZAVLIB_API const ZAVlib_sender_t* ZAVlib_send_listener_get_senders(
    ZAVlib_send_listener_instance_t instance, uint32_t* count);
ZAVLIB_API bool ZAVlib_send_listener_wait_for_senders(ZAVlib_send_listener_instance_t instance,
                                                      uint32_t timeout_ms);
ZAVLIB_API void ZAVlib_send_listener_subscribe_events(ZAVlib_send_listener_instance_t instance,
                                                      const char* sender_uuid);
ZAVLIB_API void ZAVlib_send_listener_unsubscribe_events(ZAVlib_send_listener_instance_t instance,
                                                        const char* sender_uuid);
ZAVLIB_API const ZAVlib_listener_event_t* ZAVlib_send_listener_get_events(
    ZAVlib_send_listener_instance_t instance, uint32_t* count, uint32_t timeout_ms);
ZAVLIB_API void ZAVlib_send_listener_free_events(ZAVlib_send_listener_instance_t instance,
                                                 const ZAVlib_listener_event_t* events);

ZAVLIB_EXTERN_C_END

#endif
