/* libzav: finding sources.
 *
 * A find handle lists the sources that this machine can see: senders announced on the local
 * network over mDNS, sources known to the configured discovery servers and peers, sources of
 * plug-ins, and the applications named in the configuration. The list is kept up to date in the
 * background from the moment the handle is created; the functions below wait for it to change
 * and hand out a snapshot.
 *
 * Sources are listed in the groups the handle was created with (or "zav.groups.recv", else
 * "public"), sorted by name the way people sort ("cam 2" before "Cam 10"), and filtered by the
 * configuration key "zav.sourcefilter.regex" when it is set: an ECMAScript expression that a
 * source's whole name must match (a pattern that does not compile filters nothing; names longer
 * than 512 bytes never match it, so that a name chosen by a remote sender cannot exhaust the
 * stack of the matcher). */
#ifndef ZAV_FIND_H
#define ZAV_FIND_H

#include "zav_lib.h"
#include "zav_structs.h"

ZAVLIB_EXTERN_C_BEGIN

typedef void* ZAVlib_find_instance_t;

/* NULL stands for {true, NULL, NULL}. */
typedef struct ZAVlib_find_settings_t {
  bool include_local;          /* list the sources of this machine too */
  const char* groups;          /* comma-separated groups; NULL or "" uses the configuration */
  const char* extra_addresses; /* comma-separated peers ("host[:port]") to ask; NULL or "" uses
                                  the configuration */
} ZAVlib_find_settings_t;

/* The settings of ZAVlib_find_create: the first two fields of ZAVlib_find_settings_t. */
typedef struct ZAVlib_find_settings_v1_t {
  bool include_local;
  const char* groups;
} ZAVlib_find_settings_v1_t;

/* Creates a find handle; NULL on failure. Discovery starts at once. Any thread. */
ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create_v2(const ZAVlib_find_settings_t* settings);
/* The same as ZAVlib_find_create_v2. */
ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create2(const ZAVlib_find_settings_t* settings);
/* ZAVlib_find_create_v2 with extra_addresses NULL. */
ZAVLIB_API ZAVlib_find_instance_t ZAVlib_find_create(const ZAVlib_find_settings_v1_t* settings);

/* Stops discovery and frees the handle and the array it handed out last. NULL does nothing. No
 * other call on the handle may be running. */
ZAVLIB_API void ZAVlib_find_destroy(ZAVlib_find_instance_t instance);

/* Waits until the source list changed since the last wait that returned true, at most timeout_ms
 * milliseconds (0 only looks, 0xFFFFFFFF waits without limit). Returns whether it changed and
 * clears that mark. May run on another thread than the get calls. */
ZAVLIB_API bool ZAVlib_find_wait_for_sources(ZAVlib_find_instance_t instance,
                                             uint32_t timeout_ms);

/* The current sources: an array of *count entries and one terminating {NULL, NULL} entry, never
 * NULL for a valid handle. `url` is the address to connect to. The array and its texts belong to
 * the handle and stay valid until the next successful get call on it or its destruction. count
 * may be NULL. Get calls on one handle must not overlap. */
ZAVLIB_API const ZAVlib_source_t* ZAVlib_find_get_current_sources(ZAVlib_find_instance_t instance,
                                                                  uint32_t* count);

/* Waits as ZAVlib_find_wait_for_sources and, when the list changed, returns it as
 * ZAVlib_find_get_current_sources does; NULL (count 0) when it did not change, and the array
 * handed out before stays valid. A timeout of 0 returns the current list at once. */
ZAVLIB_API const ZAVlib_source_t* ZAVlib_find_get_sources(ZAVlib_find_instance_t instance,
                                                          uint32_t* count, uint32_t timeout_ms);

ZAVLIB_EXTERN_C_END

#endif
