/* libzav: the advertiser families. An advertiser publishes the application's receive or send
 * handles on discovery servers: every server of its create call's comma-separated list of
 * "host[:port]" items (port 5959 by default), or of "zav.networks.discovery" when the list is
 * NULL or empty. Listeners on other machines then list the handles, read their monitored
 * properties (connection state, codecs, formats, counters, tally) and, for receivers published
 * with allow_controlling, tell them which source to connect to.
 *
 * Security: the discovery-server protocol has no access control. Any client of a server can send
 * "connect" to every receiver published there with allow_controlling (the receiver then connects
 * to the named source; each request is logged), and read every property of every handle
 * published with allow_monitoring.
 *
 * An advertiser keeps plain pointers to the handles it publishes: remove a handle from every
 * advertiser, or destroy the advertiser, before destroying the handle. Servers that cannot be
 * reached make no call fail; the advertiser keeps trying and publishes once a server answers.
 * Every function accepts any application thread. */
#ifndef ZAV_ADVERTISER_H
#define ZAV_ADVERTISER_H

#include "zav_lib.h"
#include "zav_recv.h"
#include "zav_send.h"

ZAVLIB_EXTERN_C_BEGIN

typedef struct ZAVlib_recv_advertiser_instance_type* ZAVlib_recv_advertiser_instance_t;
typedef struct ZAVlib_send_advertiser_instance_type* ZAVlib_send_advertiser_instance_t;

typedef struct ZAVlib_recv_advertiser_create_t {
  /* The discovery servers, "host[:port]" separated by commas; NULL or "" for the configured ones.
   * Read during the create call only. */
  const char* server_url;
} ZAVlib_recv_advertiser_create_t;

typedef struct ZAVlib_send_advertiser_create_t {
  /* As server_url above. */
  const char* servers;
} ZAVlib_send_advertiser_create_t;

/* NULL when no server of the list is usable. The caller frees the advertiser with
 * ZAVlib_recv_advertiser_destroy. settings may be NULL. */
ZAVLIB_API ZAVlib_recv_advertiser_instance_t
ZAVlib_recv_advertiser_create(const ZAVlib_recv_advertiser_create_t* settings);

/* Withdraws every published receiver from every server, then frees the advertiser. NULL does
 * nothing. */
ZAVLIB_API void ZAVlib_recv_advertiser_destroy(ZAVlib_recv_advertiser_instance_t instance);

/* Publishes a receive handle. allow_controlling: listeners may send it "connect";
 * allow_monitoring: its properties are published (a receiver is monitored through one advertiser
 * at a time). input_name (may be NULL) names the input it feeds: receivers whose input names
 * differ only in letter case share one input id. False for NULL arguments, for a handle already
 * published here, or when monitoring is asked for while another advertiser monitors it. */
ZAVLIB_API bool ZAVlib_recv_advertiser_add_receiver(ZAVlib_recv_advertiser_instance_t instance,
                                                    ZAVlib_recv_instance_t receiver,
                                                    bool allow_controlling, bool allow_monitoring,
                                                    const char* input_name);

/* Withdraws a receive handle from every server. False for NULL arguments or a handle not
 * published here. */
ZAVLIB_API bool ZAVlib_recv_advertiser_del_receiver(ZAVlib_recv_advertiser_instance_t instance,
                                                    ZAVlib_recv_instance_t receiver);

/* As the receive family above, for send handles (published as sources; no "connect"). */
ZAVLIB_API ZAVlib_send_advertiser_instance_t
ZAVlib_send_advertiser_create(const ZAVlib_send_advertiser_create_t* settings);
ZAVLIB_API void ZAVlib_send_advertiser_destroy(ZAVlib_send_advertiser_instance_t instance);
ZAVLIB_API bool ZAVlib_send_advertiser_add_sender(ZAVlib_send_advertiser_instance_t instance,
                                                  ZAVlib_send_instance_t sender,
                                                  bool allow_monitoring);
ZAVLIB_API bool ZAVlib_send_advertiser_del_sender(ZAVlib_send_advertiser_instance_t instance,
                                                  ZAVlib_send_instance_t sender);

ZAVLIB_EXTERN_C_END

#endif
