/* libzav: the frame synchroniser. A frame-sync handle sits on a receive handle that the
 * application keeps and lets the application take that receiver's video and audio at its own
 * clock: a thread of the handle pulls every frame the receiver delivers; each video capture
 * returns the next suitable frame, or the last one again when no newer frame has come, dropping
 * frames when they come faster than the application takes them; each audio capture returns
 * exactly the samples asked for, resampled to follow the application's clock.
 *
 * Ownership: the receive handle stays the application's; destroy it only after
 * ZAVlib_framesync_destroy, and do not capture from it directly while a frame-sync handle is on
 * it. A video record that ZAVlib_framesync_capture_video fills holds the receiver's picture
 * buffer, or a copy of it when the same frame is repeated while an earlier record of it is still
 * out, so that every record has data of its own; every such record is given back, once, with
 * ZAVlib_framesync_free_video on the same handle (a second free of a record is ignored).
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

/* Fills *frame with exactly `samples` samples per channel of 32-bit float planar audio at
 * sample_rate with `channels` channels (0 for either: the source's own, which stay 0 until audio
 * has arrived), channel stride 4 x samples bytes, converted from what the receiver delivered and
 * resampled by up to 1% so that the handle's audio queue neither runs dry nor grows. When the
 * queue holds no more than that many samples the record is silence of the asked size. A new rate
 * or channel count empties the queue. Rate, channels or samples not above 0 (after 0 has been
 * replaced) give a record with no samples and NULL data. The buffer is the handle's: give it back
 * with ZAVlib_framesync_free_audio. Any thread; it never waits for audio. */
ZAVLIB_API void ZAVlib_framesync_capture_audio(ZAVlib_framesync_instance_t instance,
                                               ZAVlib_audio_frame_v2_t* frame, int32_t sample_rate,
                                               int32_t channels, int32_t samples);
/* As ZAVlib_framesync_capture_audio into a third-version record with FourCC "FLTp" and the
 * channel stride in stride_or_size. A NULL handle gives the record's defaults (48000 Hz,
 * 2 channels, no samples). */
ZAVLIB_API void ZAVlib_framesync_capture_audio_v2(ZAVlib_framesync_instance_t instance,
                                                  ZAVlib_audio_frame_v3_t* frame,
                                                  int32_t sample_rate, int32_t channels,
                                                  int32_t samples);

/* Give back a record that the matching capture filled (its buffer and metadata text), once, on
 * the handle that filled it. Any thread. */
ZAVLIB_API void ZAVlib_framesync_free_audio(ZAVlib_framesync_instance_t instance,
                                            const ZAVlib_audio_frame_v2_t* frame);
ZAVLIB_API void ZAVlib_framesync_free_audio_v2(ZAVlib_framesync_instance_t instance,
                                               const ZAVlib_audio_frame_v3_t* frame);

/* Samples per channel waiting in the handle's audio queue; before the first audio capture, the
 * source samples received so far. 0 for a NULL handle. Any thread. */
ZAVLIB_API int32_t ZAVlib_framesync_audio_queue_depth(ZAVlib_framesync_instance_t instance);

ZAVLIB_EXTERN_C_END

#endif
