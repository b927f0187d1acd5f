/* libzav: the frame synchroniser. A frame-sync handle sits on a receive handle that the
 * application keeps and lets the application take that receiver's video at its own clock: a
 * thread of the handle pulls every frame the receiver delivers, and each video capture returns
 * the next suitable frame, or the last one again when no newer frame has come, dropping frames
 * when they come faster than the application takes them.
 *
 * Ownership: the receive handle stays the application's; destroy it only after
 * ZAVlib_framesync_destroy, and do not capture from it directly while a frame-sync handle is on
 * it. Video records that ZAVlib_framesync_capture_video fills share the receiver's picture
 * buffer; every such record is given back with ZAVlib_framesync_free_video on the same handle.
 * Destroying the handle gives back every frame it still has out: records not yet freed become
 * invalid and must not be freed afterwards. */
#ifndef ZAV_FRAMESYNC_H
#define ZAV_FRAMESYNC_H

#include "zav_recv.h"

ZAVLIB_EXTERN_C_BEGIN

/* A frame-sync handle. */
typedef struct ZAVlib_framesync_instance_type* ZAVlib_framesync_instance_t;

/* Creates a frame-sync handle on a receive handle and starts pulling its frames; NULL for a NULL
 * receive handle or when the handle could not be built. Any thread. */
ZAVLIB_API ZAVlib_framesync_instance_t ZAVlib_framesync_create(ZAVlib_recv_instance_t receiver);

/* Stops the handle's thread (within about half a second), gives every frame back to the receiver
 * and frees the handle. The receive handle is left as it is. No other call on the handle may run
 * or start. */
ZAVLIB_API void ZAVlib_framesync_destroy(ZAVlib_framesync_instance_t instance);

/* Fills *frame with the video frame to show now. field_mode ZAVLIB_FRAME_FORMAT_PROGRESSIVE asks
 * for whole frames, ZAVLIB_FRAME_FORMAT_FIELD_0 or _FIELD_1 for that field (a single field handed
 * out is labelled with the field asked for), ZAVLIB_FRAME_FORMAT_INTERLEAVED for field 0 and
 * field 1 alternately, starting with field 0. When no frame has arrived yet *frame is all zeros
 * (NULL data): test the data pointer. Any thread. */
ZAVLIB_API void ZAVlib_framesync_capture_video(ZAVlib_framesync_instance_t instance,
                                               ZAVlib_video_frame_v2_t* frame, int32_t field_mode);

/* Gives back one record that ZAVlib_framesync_capture_video filled; a record with NULL data is
 * ignored. Any thread. */
ZAVLIB_API void ZAVlib_framesync_free_video(ZAVlib_framesync_instance_t instance,
                                            const ZAVlib_video_frame_v2_t* frame);

ZAVLIB_EXTERN_C_END

#endif
