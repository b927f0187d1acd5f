/* libzav: the receive family. A receive handle connects to one source, decodes what arrives into
 * the layout the application asked for and hands frames out through the capture calls.
 *
 * Ownership: the video and audio buffers, the per-frame metadata texts, metadata frames and the
 * texts the handle returns belong to the handle until they are given back with the matching
 * ZAVlib_recv_free_* call on the handle that produced them. Destroying a handle releases every
 * buffer it still has out: frames the application did not free become invalid and must not be
 * freed afterwards. */
#ifndef ZAV_RECV_H
#define ZAV_RECV_H

#include "zav_structs.h"

ZAVLIB_EXTERN_C_BEGIN

/* A receive handle. */
typedef struct ZAVlib_recv_instance_type* ZAVlib_recv_instance_t;

/* Colour formats: the layouts decoded pictures arrive in (without alpha / with alpha). */
#define ZAVLIB_RECV_COLOR_FORMAT_BGRX_BGRA 0
#define ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA 1
#define ZAVLIB_RECV_COLOR_FORMAT_RGBX_RGBA 2
#define ZAVLIB_RECV_COLOR_FORMAT_UYVY_RGBA 3
/* Native layouts: UYVY / UYVA, single fields delivered as they arrive. */
#define ZAVLIB_RECV_COLOR_FORMAT_FASTEST 100
/* 16-bit P216 / PA16, single fields delivered as they arrive. */
#define ZAVLIB_RECV_COLOR_FORMAT_BEST 101
/* 300 to 315 (306 excepted): native layouts, with some compressed streams handed to the
 * application as they arrive; 309 to 312 and 314 deliver decoded pictures in P216 / PA16. */

/* Bandwidth: which streams the handle takes, and the video variant it asks for. Any other value
 * behaves as HIGHEST. */
#define ZAVLIB_RECV_BANDWIDTH_METADATA_ONLY (-10)
#define ZAVLIB_RECV_BANDWIDTH_AUDIO_ONLY 10
#define ZAVLIB_RECV_BANDWIDTH_LOWEST 0
#define ZAVLIB_RECV_BANDWIDTH_HIGHEST 100

/* A NULL settings pointer stands for {{NULL, NULL}, 1 (UYVY, BGRA), 100, true, NULL}. */
typedef struct ZAVlib_recv_create_v3_t {
  ZAVlib_source_t source;    /* the source to connect to; name and url NULL (or empty): idle */
  int32_t color_format;      /* ZAVLIB_RECV_COLOR_FORMAT_* or 300..315 */
  int32_t bandwidth;         /* ZAVLIB_RECV_BANDWIDTH_* */
  bool allow_video_fields;   /* false: interleaved frames become progressive before delivery */
  const char* receiver_name; /* the receiver's own name, or NULL for one derived from the program */
} ZAVlib_recv_create_v3_t;

typedef struct ZAVlib_recv_create_v2_t {
  ZAVlib_source_t source;
  int32_t color_format;
  int32_t bandwidth;
  bool allow_video_fields;
} ZAVlib_recv_create_v2_t;

typedef struct ZAVlib_recv_create_t {
  ZAVlib_source_t source;
  int32_t color_format;
} ZAVlib_recv_create_t;

/* Frames per kind: received in total, or dropped (ZAVlib_recv_get_performance). */
typedef struct ZAVlib_recv_performance_t {
  int64_t video_frames;
  int64_t audio_frames;
  int64_t metadata_frames;
} ZAVlib_recv_performance_t;

/* Frames waiting for capture per kind (ZAVlib_recv_get_queue). */
typedef struct ZAVlib_recv_queue_t {
  int32_t video_frames;
  int32_t audio_frames;
  int32_t metadata_frames;
} ZAVlib_recv_queue_t;

/* The last recording state the sender reported. */
typedef struct ZAVlib_recv_recording_times_t {
  int64_t frame_count;
  int64_t start_timecode;
  int64_t last_timecode;
} ZAVlib_recv_recording_times_t;

/* Creates a receive handle; NULL for a colour format outside the table or when the handle could
 * not be built. The settings are read during the call only. Any thread. */
ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v3(const ZAVlib_recv_create_v3_t* settings);
/* As ZAVlib_recv_create_v3 with no receiver name. ZAVlib_recv_create2 is the same function. */
ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v2(const ZAVlib_recv_create_v2_t* settings);
ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create2(const ZAVlib_recv_create_v2_t* settings);
/* As ZAVlib_recv_create_v3 with bandwidth 100, fields allowed and no receiver name. */
ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create(const ZAVlib_recv_create_t* settings);

/* Stops the handle's threads and frees it with every frame buffer it still has out. No other call
 * on the handle may run or start. */
ZAVLIB_API void ZAVlib_recv_destroy(ZAVlib_recv_instance_t instance);

/* Connects the handle to a source: a "zav://host:port" or "host:port" url is dialled at once; a
 * source given by name alone is resolved by the handle. NULL, or a name and url both NULL or
 * empty, disconnects. Every call closes the current receiver first. One thread at a time. */
ZAVLIB_API void ZAVlib_recv_connect(ZAVlib_recv_instance_t instance, const ZAVlib_source_t* source);

/* The name of the source the handle was last connected to: *name receives a copy (free it with
 * ZAVlib_recv_free_string) or NULL when there is none. Returns true when the name changed since
 * the last call, waiting up to timeout_ms for a change (0xFFFFFFFF: without limit). */
ZAVLIB_API bool ZAVlib_recv_get_source_name(ZAVlib_recv_instance_t instance, const char** name,
                                            uint32_t timeout_ms);

/* Takes the next frame of the kinds whose records are not NULL, waiting up to timeout_ms
 * (0: no wait, 0xFFFFFFFF: until one arrives). Returns ZAVLIB_FRAME_TYPE_VIDEO, _AUDIO or
 * _METADATA with that record filled, _STATUS_CHANGE when the sender's announced state changed,
 * _SOURCE_CHANGE once after a connect changed the source, _NONE on time-out, _ERROR for a NULL
 * handle. Any number of threads. ZAVlib_recv_capture_v2 delivers audio as 32-bit float planar
 * only (compressed audio is skipped); ZAVlib_recv_capture takes the first-version records, whose
 * video frames carry no metadata. */
ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture_v3(ZAVlib_recv_instance_t instance,
                                                      ZAVlib_video_frame_v2_t* video,
                                                      ZAVlib_audio_frame_v3_t* audio,
                                                      ZAVlib_metadata_frame_t* metadata,
                                                      uint32_t timeout_ms);
ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture_v2(ZAVlib_recv_instance_t instance,
                                                      ZAVlib_video_frame_v2_t* video,
                                                      ZAVlib_audio_frame_v2_t* audio,
                                                      ZAVlib_metadata_frame_t* metadata,
                                                      uint32_t timeout_ms);
ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture(ZAVlib_recv_instance_t instance,
                                                   ZAVlib_video_frame_t* video,
                                                   ZAVlib_audio_frame_t* audio,
                                                   ZAVlib_metadata_frame_t* metadata,
                                                   uint32_t timeout_ms);

/* Give back a captured frame (its buffer and metadata text). A frame is freed once, on the handle
 * that produced it; a buffer the handle does not know is ignored. Any thread, also concurrently
 * with capture. */
ZAVLIB_API void ZAVlib_recv_free_video(ZAVlib_recv_instance_t instance, const ZAVlib_video_frame_t* frame);
ZAVLIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_instance_t instance, const ZAVlib_video_frame_v2_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v2_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v3_t* frame);
ZAVLIB_API void ZAVlib_recv_free_metadata(ZAVlib_recv_instance_t instance, const ZAVlib_metadata_frame_t* frame);
/* Sends a metadata frame to the sender: its data must be well-formed XML (a UTF-8 byte-order mark
 * is allowed); the timecode travels with it. False for a NULL handle or frame, text that is not
 * well-formed and while the handle has no connected receiver (nothing is kept for later). Any
 * thread. */
ZAVLIB_API bool ZAVlib_recv_send_metadata(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata);

/* The application's tally: sent to the sender when it changes and again on every connection,
 * also to receivers the handle creates later. Returns whether a receiver took it now (false while
 * resolving or idle, and for a NULL handle or tally). */
ZAVLIB_API bool ZAVlib_recv_set_tally(ZAVlib_recv_instance_t instance, const ZAVlib_tally_t* tally);

/* Frames received in total and dropped, per kind, since the current receiver was created; either
 * record may be NULL. Both are zeroed while there is no receiver. */
ZAVLIB_API void ZAVlib_recv_get_performance(ZAVlib_recv_instance_t instance,
                                            ZAVlib_recv_performance_t* total,
                                            ZAVlib_recv_performance_t* dropped);
/* Frames waiting for capture, per kind; zeroed while there is no receiver. */
ZAVLIB_API void ZAVlib_recv_get_queue(ZAVlib_recv_instance_t instance, ZAVlib_recv_queue_t* queue);

/* Connection metadata: texts sent to the sender on every connection. Add sends the text at once
 * when connected and keeps it (a NULL frame or an empty text is ignored; the text is not checked);
 * clear forgets every kept text (texts already sent stay with the sender). */
ZAVLIB_API void ZAVlib_recv_clear_connection_metadata(ZAVlib_recv_instance_t instance);
ZAVLIB_API void ZAVlib_recv_add_connection_metadata(ZAVlib_recv_instance_t instance,
                                                    const ZAVlib_metadata_frame_t* metadata);

/* 1 while the handle is connected to a sender, else 0. */
ZAVLIB_API int ZAVlib_recv_get_no_connections(ZAVlib_recv_instance_t instance);

/* What the sender announced: PTZ control, recording control, and the address of its web control
 * page (a copy, free it with ZAVlib_recv_free_string; NULL when none). False or NULL while there
 * is no receiver. */
ZAVLIB_API bool ZAVlib_recv_ptz_is_supported(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_recording_is_supported(ZAVlib_recv_instance_t instance);
ZAVLIB_API const char* ZAVlib_recv_get_web_control(ZAVlib_recv_instance_t instance);

/* The recorder's last reported state: whether it records, the file name, the last error (copies,
 * free them with ZAVlib_recv_free_string; NULL when none) and its times. False, NULL or false
 * while there is no receiver. */
ZAVLIB_API bool ZAVlib_recv_recording_is_recording(ZAVlib_recv_instance_t instance);
ZAVLIB_API const char* ZAVlib_recv_recording_get_filename(ZAVlib_recv_instance_t instance);
ZAVLIB_API const char* ZAVlib_recv_recording_get_error(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_recording_get_times(ZAVlib_recv_instance_t instance,
                                                ZAVlib_recv_recording_times_t* times);

/* Commands for a PTZ camera behind the source: each sends one small element to the sender as
 * metadata. Values are passed on as given (no range test). True when the current receiver took
 * the command; false for a NULL handle and while there is no connected receiver (the command is
 * not kept for later). Whether the sender takes them at all: ZAVlib_recv_ptz_is_supported. */
ZAVLIB_API bool ZAVlib_recv_ptz_zoom(ZAVlib_recv_instance_t instance, float zoom);
ZAVLIB_API bool ZAVlib_recv_ptz_zoom_speed(ZAVlib_recv_instance_t instance, float zoom_speed);
ZAVLIB_API bool ZAVlib_recv_ptz_pan_tilt(ZAVlib_recv_instance_t instance, float pan, float tilt);
ZAVLIB_API bool ZAVlib_recv_ptz_pan_tilt_speed(ZAVlib_recv_instance_t instance, float pan_speed,
                                               float tilt_speed);
ZAVLIB_API bool ZAVlib_recv_ptz_store_preset(ZAVlib_recv_instance_t instance, int preset_no);
ZAVLIB_API bool ZAVlib_recv_ptz_recall_preset(ZAVlib_recv_instance_t instance, int preset_no,
                                              float speed);
ZAVLIB_API bool ZAVlib_recv_ptz_auto_focus(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_focus(ZAVlib_recv_instance_t instance, float distance);
ZAVLIB_API bool ZAVlib_recv_ptz_focus_speed(ZAVlib_recv_instance_t instance, float focus_speed);
ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_auto(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_indoor(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_outdoor(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_oneshot(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_manual(ZAVlib_recv_instance_t instance, float red,
                                                     float blue);
ZAVLIB_API bool ZAVlib_recv_ptz_exposure_auto(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_ptz_exposure_manual(ZAVlib_recv_instance_t instance,
                                                float exposure_level);
ZAVLIB_API bool ZAVlib_recv_ptz_exposure_manual_v2(ZAVlib_recv_instance_t instance, float iris,
                                                   float gain, float shutter_speed);

/* Commands for a recorder behind the source, sent like the PTZ commands. The file-name hint is
 * passed on as it stands; one holding a double quote is refused (false) and NULL leaves the name
 * to the recorder. A level below -80 dB is sent as silence. Whether the sender takes them:
 * ZAVlib_recv_recording_is_supported. */
ZAVLIB_API bool ZAVlib_recv_recording_start(ZAVlib_recv_instance_t instance,
                                            const char* filename_hint);
ZAVLIB_API bool ZAVlib_recv_recording_stop(ZAVlib_recv_instance_t instance);
ZAVLIB_API bool ZAVlib_recv_recording_set_audio_level(ZAVlib_recv_instance_t instance,
                                                      float level_dB);

/* Gives back a text a receive handle returned (source name, web control, recording texts).
 * NULL is ignored. Any thread. */
ZAVLIB_API void ZAVlib_recv_free_string(ZAVlib_recv_instance_t instance, const char* text);

ZAVLIB_EXTERN_C_END

#endif
