/* libzav: the frame and settings records that cross the exported boundary.
 *
 * Plain C records with the platform's natural alignment. Their field order, widths and special
 * values are part of the library's binary interface. The library keeps no pointer to a caller's
 * record after the call that received it, and reads the data and texts a record points to only
 * until that call returns (except the picture of an asynchronous video frame, see zav_send.h).
 *
 * Times are signed 64-bit counts of 100-nanosecond units. ZAVLIB_SYNTHESIZE_TIMECODE in a
 * timecode field asks the library to synthesise the timecode; in a timestamp field that value and
 * 0 both ask the library to fill in the current time (since 1970-01-01 UTC). */
#ifndef ZAV_STRUCTS_H
#define ZAV_STRUCTS_H

#include "zav_lib.h"

ZAVLIB_EXTERN_C_BEGIN

#define ZAVLIB_SYNTHESIZE_TIMECODE INT64_MAX

/* Builds a FourCC code from its four characters, first character in the lowest byte. */
#define ZAVLIB_FOURCC(a, b, c, d)                                                      \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* Result of the capture calls. The send handle's capture returns NONE or METADATA; the receive
 * side uses the other values too. */
typedef int32_t ZAVlib_frame_type_t;
#define ZAVLIB_FRAME_TYPE_NONE 0
#define ZAVLIB_FRAME_TYPE_VIDEO 1
#define ZAVLIB_FRAME_TYPE_AUDIO 2
#define ZAVLIB_FRAME_TYPE_METADATA 3
#define ZAVLIB_FRAME_TYPE_ERROR 4
#define ZAVLIB_FRAME_TYPE_STATUS_CHANGE 100
#define ZAVLIB_FRAME_TYPE_SOURCE_CHANGE 101

/* Field modes of a video frame. */
#define ZAVLIB_FRAME_FORMAT_INTERLEAVED 0
#define ZAVLIB_FRAME_FORMAT_PROGRESSIVE 1
#define ZAVLIB_FRAME_FORMAT_FIELD_0 2
#define ZAVLIB_FRAME_FORMAT_FIELD_1 3

typedef struct ZAVlib_video_frame_v2_t {
  int32_t width;            /* pixels */
  int32_t height;           /* lines; for a single field (modes 2, 3) the field's height */
  uint32_t fourcc;          /* layout of data: a pixel layout or a compressed stream */
  int32_t rate_numerator;   /* 0 in either part stands for 60000/1001 */
  int32_t rate_denominator;
  float aspect_ratio;       /* 0 means width / height */
  int32_t field_mode;       /* ZAVLIB_FRAME_FORMAT_* */
  int64_t timecode;         /* ZAVLIB_SYNTHESIZE_TIMECODE = synthesise */
  const uint8_t* data;      /* first byte of the picture or of the compressed packet */
  int32_t stride_or_size;   /* line stride (0 = natural), or packet size for compressed codes */
  const char* metadata;     /* NUL-terminated XML sent with the frame, or NULL */
  int64_t timestamp;        /* 0 or ZAVLIB_SYNTHESIZE_TIMECODE = now */
} ZAVlib_video_frame_v2_t;

typedef struct ZAVlib_video_frame_t {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  int32_t rate_numerator;
  int32_t rate_denominator;
  float aspect_ratio;
  int32_t field_mode;
  int64_t timecode;
  const uint8_t* data;
  int32_t stride_or_size;
} ZAVlib_video_frame_t;

typedef struct ZAVlib_audio_frame_v3_t {
  int32_t sample_rate;
  int32_t channel_count;
  int32_t sample_count;     /* samples per channel */
  int64_t timecode;
  uint32_t fourcc;          /* "FLTp", "Opus" (0x7375704F), 0x000000FF (AAC), or protected forms */
  const uint8_t* data;      /* samples, channel after channel, or the compressed packet */
  int32_t stride_or_size;   /* "FLTp": bytes between channels; compressed: packet size */
  const char* metadata;
  int64_t timestamp;
} ZAVlib_audio_frame_v3_t;

typedef struct ZAVlib_audio_frame_v2_t {
  int32_t sample_rate;
  int32_t channel_count;
  int32_t sample_count;
  int64_t timecode;
  float* data;              /* 32-bit float planar */
  int32_t channel_stride;   /* bytes */
  const char* metadata;
  int64_t timestamp;
} ZAVlib_audio_frame_v2_t;

typedef struct ZAVlib_audio_frame_t {
  int32_t sample_rate;
  int32_t channel_count;
  int32_t sample_count;
  int64_t timecode;
  float* data;
  int32_t channel_stride;
} ZAVlib_audio_frame_t;

typedef struct ZAVlib_metadata_frame_t {
  int32_t length;           /* bytes including the NUL when the library fills it; ignored on input */
  int64_t timecode;
  char* data;               /* NUL-terminated XML */
} ZAVlib_metadata_frame_t;

typedef struct ZAVlib_tally_t {
  bool on_program;
  bool on_preview;
} ZAVlib_tally_t;

typedef struct ZAVlib_source_t {
  const char* name;         /* full source name, "MACHINE (name)" */
  const char* url;          /* an address of the source, or NULL */
} ZAVlib_source_t;

/* A NULL settings pointer stands for {NULL, NULL, true, true}. */
typedef struct ZAVlib_send_create_t {
  const char* name;         /* the sender's own name, or NULL for one derived from the program */
  const char* groups;       /* comma-separated groups, or NULL for the configured default */
  bool clock_video;
  bool clock_audio;
} ZAVlib_send_create_t;

typedef struct ZAVlib_routing_create_t {
  const char* name;
  const char* groups;
} ZAVlib_routing_create_t;

ZAVLIB_EXTERN_C_END

#endif
