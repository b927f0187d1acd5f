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

/* Give back a captured frame (its buffer and metadata text). A frame is freed once, on the handle
 * that produced it; a buffer the handle does not know is ignored. Any thread, also concurrently
 * with capture. */
ZAVLIB_API void ZAVlib_recv_free_video(ZAVlib_recv_instance_t instance, const ZAVlib_video_frame_t* frame);
ZAVLIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_instance_t instance, const ZAVlib_video_frame_v2_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v2_t* frame);
ZAVLIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v3_t* frame);
ZAVLIB_API void ZAVlib_recv_free_metadata(ZAVlib_recv_instance_t instance, const ZAVlib_metadata_frame_t* frame);
/* Gives back a text a receive handle returned (source name, web control, recording texts).
 * NULL is ignored. Any thread. */
ZAVLIB_API void ZAVlib_recv_free_string(ZAVlib_recv_instance_t instance, const char* text);

ZAVLIB_EXTERN_C_END

#endif
