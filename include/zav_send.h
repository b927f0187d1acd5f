/* libzav: the send family. A send handle publishes one source on the network: receivers connect
 * to it, and it carries video, audio and metadata to each of them. The routing family, built on a
 * send handle, follows it.
 *
 * Every function accepts any application thread; a handle may be used by several threads at once,
 * except that ZAVlib_send_destroy must not overlap any other call on the same handle. Wait times
 * are milliseconds: 0xFFFFFFFF waits without limit, 0 does not wait. */
#ifndef ZAV_SEND_H
#define ZAV_SEND_H

#include "zav_lib.h"
#include "zav_structs.h"

ZAVLIB_EXTERN_C_BEGIN

typedef struct ZAVlib_send_instance_type* ZAVlib_send_instance_t;

/* Creates a sender and starts listening for receivers (the first free TCP port from 5961). The
 * name is claimed on the whole machine; the full source name is "MACHINE (name)" and may not
 * exceed 253 characters. A NULL settings pointer stands for {NULL, NULL, true, true}. Returns NULL
 * when the name is taken or too long, or no port can be opened. The caller owns the handle and
 * frees it with ZAVlib_send_destroy. */
ZAVLIB_API ZAVlib_send_instance_t ZAVlib_send_create(const ZAVlib_send_create_t* settings);

/* Closes every connection, waits for frames still in flight and frees the handle. NULL does
 * nothing. */
ZAVLIB_API void ZAVlib_send_destroy(ZAVlib_send_instance_t instance);

/* The source this handle publishes: name is the full name, url is NULL. The record belongs to the
 * handle and stays valid until it is destroyed. NULL for a NULL handle. */
ZAVLIB_API const ZAVlib_source_t* ZAVlib_send_get_source_name(ZAVlib_send_instance_t instance);

/* Sends one video frame to every connected receiver and returns once the library no longer needs
 * the caller's picture. Uncompressed pictures ("UYVY", "UYVA", "BGRA", "BGRX", "RGBA", "RGBX",
 * "I420", "YV12", "NV12", "P216", "PA16") are compressed into a full-quality and a proxy variant
 * (no larger than 640x640); compressed streams are not taken yet. Pictures larger than 16384 in
 * either direction are refused. With video clocking (the default) the call is held to the frame
 * rate. A timecode of ZAVLIB_SYNTHESIZE_TIMECODE is synthesised; a timestamp of 0 becomes the
 * current time. An asynchronous frame still in the works is finished first. A NULL frame waits
 * until no frame is pending. Frames the library cannot send are dropped silently. */
ZAVLIB_API void ZAVlib_send_send_video_v2(ZAVlib_send_instance_t instance,
                                          const ZAVlib_video_frame_v2_t* video_data);

/* The same for the first version of the frame record (sent without metadata, timestamped now). */
ZAVLIB_API void ZAVlib_send_send_video(ZAVlib_send_instance_t instance,
                                       const ZAVlib_video_frame_t* video_data);

/* Hands one video frame over and returns as soon as it is queued; the frame is checked, timed and
 * (with video clocking) held to the frame rate on the calling thread, then compressed and sent on
 * the handle's own thread. The picture (video_data->data) stays in the library's use until the
 * next video call on the handle (a NULL frame is one) or ZAVlib_send_destroy returns: the caller
 * must neither change nor free it before then. The record itself and its metadata text are
 * copied. Frames the library cannot send are dropped silently and their picture is not used after
 * the call. Takes the same layouts as ZAVlib_send_send_video_v2; compressed streams are not taken
 * yet. A NULL frame waits until no frame of the handle is in use any more. */
ZAVLIB_API void ZAVlib_send_send_video_async_v2(ZAVlib_send_instance_t instance,
                                                const ZAVlib_video_frame_v2_t* video_data);

/* The same for the first version of the frame record (sent without metadata, timestamped now). */
ZAVLIB_API void ZAVlib_send_send_video_async(ZAVlib_send_instance_t instance,
                                             const ZAVlib_video_frame_t* video_data);

/* Sends one audio frame to every receiver that takes audio and returns once the library no longer
 * needs the caller's buffer. "FLTp" frames are 32-bit float planar samples (channel c starts
 * stride_or_size bytes after channel c - 1) and travel in the library's own 16-bit layout;
 * "Opus" (0x7375704F) and AAC (0x000000FF) packets, and their protected forms, travel as they are.
 * Opus frames must last 2.5, 5, 10, 20, 40 or 60 ms at 8, 12, 16, 24 or 48 kHz; AAC packets carry
 * 1024 samples and a configuration that matches the frame's rate and channels. Sample, channel
 * and rate counts must be positive. With audio clocking (the default) the call is held to the
 * frame's duration. A timecode of ZAVLIB_SYNTHESIZE_TIMECODE is synthesised; a timestamp of 0
 * becomes the current time. Frames the library cannot send are dropped silently. */
ZAVLIB_API void ZAVlib_send_send_audio_v3(ZAVlib_send_instance_t instance,
                                          const ZAVlib_audio_frame_v3_t* audio_data);

/* The same for planar float samples in the older frame records. */
ZAVLIB_API void ZAVlib_send_send_audio_v2(ZAVlib_send_instance_t instance,
                                          const ZAVlib_audio_frame_v2_t* audio_data);
ZAVLIB_API void ZAVlib_send_send_audio(ZAVlib_send_instance_t instance,
                                       const ZAVlib_audio_frame_t* audio_data);

/* Sends one XML text to every receiver that takes metadata. Text that is not well-formed XML is
 * ignored. A timecode of ZAVLIB_SYNTHESIZE_TIMECODE is synthesised. The library copies the text. */
ZAVLIB_API void ZAVlib_send_send_metadata(ZAVlib_send_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata);

/* Takes the oldest XML text a receiver sent (the handle keeps the last 9), waiting up to the given
 * time for one. Returns ZAVLIB_FRAME_TYPE_METADATA with *metadata filled (free it with
 * ZAVlib_send_free_metadata; a NULL metadata pointer discards the text), or ZAVLIB_FRAME_TYPE_NONE
 * when none came in time. */
ZAVLIB_API ZAVlib_frame_type_t ZAVlib_send_capture(ZAVlib_send_instance_t instance,
                                                   ZAVlib_metadata_frame_t* metadata,
                                                   uint32_t timeout_in_ms);

/* Frees the text of a frame returned by ZAVlib_send_capture. */
ZAVLIB_API void ZAVlib_send_free_metadata(ZAVlib_send_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata);

/* The tally combined over every receiver. Waits until the handle's state (tally, connections,
 * streams receivers take, keyframe requests) changed since the previous call, or the time is up;
 * true when it changed. The first call returns true at once. *tally (may be NULL) receives the
 * current values either way. */
ZAVLIB_API bool ZAVlib_send_get_tally(ZAVlib_send_instance_t instance, ZAVlib_tally_t* tally,
                                      uint32_t timeout_in_ms);

/* The number of connected receivers; with a wait time, waits while there is none. */
ZAVLIB_API int ZAVlib_send_get_no_connections(ZAVlib_send_instance_t instance,
                                              uint32_t timeout_in_ms);

/* Adds XML that every receiver gets when it connects; receivers already connected get it now.
 * Text that is not well-formed XML is ignored. The library copies the text. */
ZAVLIB_API void ZAVlib_send_add_connection_metadata(ZAVlib_send_instance_t instance,
                                                    const ZAVlib_metadata_frame_t* metadata);

/* Forgets all connection metadata (receivers already connected are not told). */
ZAVLIB_API void ZAVlib_send_clear_connection_metadata(ZAVlib_send_instance_t instance);

/* Tells every receiver, now and later, which source to turn to when this one goes away. NULL
 * clears it. The library copies the texts. */
ZAVLIB_API void ZAVlib_send_set_failover(ZAVlib_send_instance_t instance,
                                         const ZAVlib_source_t* failover_source);

/* The routing family. A routing handle publishes a source of its own name ("MACHINE (name)", with
 * the same naming rules as a send handle) whose only content is a pointer to another source:
 * receivers of this library that connect to it turn to that source and take their streams from
 * there, and stay connected to the routing source to learn of later changes. Until it follows
 * the route a receiver sees one small black frame. The same threading rules as for send handles
 * hold: any thread, ZAVlib_routing_destroy overlapping no other call on the handle. */
typedef struct ZAVlib_routing_instance_type* ZAVlib_routing_instance_t;

/* Creates a routing handle with an empty route. A NULL settings pointer gives a name derived from
 * the program and the configured default groups. Returns NULL when a send handle of those
 * settings could not be created. The caller owns the handle and frees it with
 * ZAVlib_routing_destroy. */
ZAVLIB_API ZAVlib_routing_instance_t ZAVlib_routing_create(
    const ZAVlib_routing_create_t* create_settings);

/* Closes every connection and frees the handle. NULL does nothing. */
ZAVLIB_API void ZAVlib_routing_destroy(ZAVlib_routing_instance_t instance);

/* Points every connected receiver, and every later one, at `source` (its name and url; a NULL
 * text counts as empty). A NULL source removes the route. The library copies the texts. False for
 * a NULL handle. */
ZAVLIB_API bool ZAVlib_routing_change(ZAVlib_routing_instance_t instance,
                                      const ZAVlib_source_t* source);

/* Removes the route: ZAVlib_routing_change with a NULL source. */
ZAVLIB_API bool ZAVlib_routing_clear(ZAVlib_routing_instance_t instance);

/* The number of receivers connected to the routing source; with a wait time, waits while there
 * is none. */
ZAVLIB_API int ZAVlib_routing_get_no_connections(ZAVlib_routing_instance_t instance,
                                                 uint32_t timeout_in_ms);

/* The source this handle publishes: name is the full name, url is NULL. The record belongs to the
 * handle and stays valid until it is destroyed. NULL for a NULL handle. */
ZAVLIB_API const ZAVlib_source_t* ZAVlib_routing_get_source_name(
    ZAVlib_routing_instance_t instance);

ZAVLIB_EXTERN_C_END

#endif
