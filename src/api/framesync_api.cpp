// The frame-sync family: thin forwards to the synchroniser behind each
// ZAVlib_framesync_instance_t.
#include <cstdint>
#include <new>

#include "framesync/frame_sync.h"
#include "wire/audio_format.h"
#include "zav_framesync.h"

using zav::reference::framesync::frame_sync_impl;
using zav::reference::fourcc_fltp;

namespace {

// Casts an opaque handle back to the synchroniser it was created from; a null handle stays null,
// and deleting null in destroy does nothing.
frame_sync_impl* handle(ZAVlib_framesync_instance_t instance) {
  return reinterpret_cast<frame_sync_impl*>(instance);
}


}  // namespace

extern "C" {

// A null receiver returns null before anything is allocated. Otherwise the caller owns the new
// synchroniser until ZAVlib_framesync_destroy.
ZAVLIB_API ZAVlib_framesync_instance_t ZAVlib_framesync_create(ZAVlib_recv_instance_t receiver) {
  if (!receiver) return nullptr;
  try {
    return reinterpret_cast<ZAVlib_framesync_instance_t>(new frame_sync_impl(receiver));
  } catch (...) {
    return nullptr;  // no thread could be started or memory ran out
  }
}

ZAVLIB_API void ZAVlib_framesync_destroy(ZAVlib_framesync_instance_t instance) {
  delete handle(instance);
}

ZAVLIB_API void ZAVlib_framesync_capture_video(ZAVlib_framesync_instance_t instance,
                                               ZAVlib_video_frame_v2_t* frame,
                                               int32_t field_mode) {
  // A null instance or frame leaves the caller's frame untouched.
  if (!instance || !frame) return;
  try {
    // Only std::bad_alloc is caught here. The frame is then reset to an empty record, so the
    // caller has nothing to free.
    handle(instance)->capture_video(*frame, field_mode);
  } catch (const std::bad_alloc&) {
    *frame = ZAVlib_video_frame_v2_t{};  // no room to record the hand-out: nothing is handed out
  }
}

ZAVLIB_API void ZAVlib_framesync_free_video(ZAVlib_framesync_instance_t instance,
                                            const ZAVlib_video_frame_v2_t* frame) {
  if (!instance || !frame) return;
  handle(instance)->free_video(*frame);
}

ZAVLIB_API void ZAVlib_framesync_capture_audio(ZAVlib_framesync_instance_t instance,
                                               ZAVlib_audio_frame_v2_t* frame, int32_t sample_rate,
                                               int32_t channels, int32_t samples) {
  if (!instance || !frame) return;
  try {
    handle(instance)->capture_audio(*frame, sample_rate, channels, samples);
  } catch (const std::bad_alloc&) {
    frame->data = nullptr;  // no buffer for that many samples: nothing is handed out
    frame->sample_count = 0;
    frame->channel_stride = 0;
  }
}

// When the instance is null, the forward below returns at once. The v3 frame then gets the
// defaults set here: 48000 Hz, 2 channels, zero samples, ZAVLIB_SYNTHESIZE_TIMECODE and no data.
ZAVLIB_API void ZAVlib_framesync_capture_audio_v2(ZAVlib_framesync_instance_t instance,
                                                  ZAVlib_audio_frame_v3_t* frame,
                                                  int32_t sample_rate, int32_t channels,
                                                  int32_t samples) {
  if (!frame) return;
  ZAVlib_audio_frame_v2_t v2 = {48000, 2, 0, ZAVLIB_SYNTHESIZE_TIMECODE, nullptr, 0, nullptr, 0};
  ZAVlib_framesync_capture_audio(instance, &v2, sample_rate, channels, samples);
  frame->sample_rate = v2.sample_rate;
  frame->channel_count = v2.channel_count;
  frame->sample_count = v2.sample_count;
  frame->timecode = v2.timecode;
  // The format is fourcc_fltp in every case, even when nothing was captured.
  frame->fourcc = fourcc_fltp;
  // The v2 float pointer is handed out as bytes, and channel_stride becomes stride_or_size.
  // ZAVlib_framesync_free_audio_v2 undoes both conversions.
  frame->data = reinterpret_cast<const uint8_t*>(v2.data);
  frame->stride_or_size = v2.channel_stride;
  frame->metadata = v2.metadata;
  frame->timestamp = v2.timestamp;
}

ZAVLIB_API void ZAVlib_framesync_free_audio(ZAVlib_framesync_instance_t instance,
                                            const ZAVlib_audio_frame_v2_t* frame) {
  if (!instance || !frame) return;
  // release_audio_buffer takes back the buffer that the matching capture handed out.
  handle(instance)->release_audio_buffer(*frame);
}

ZAVLIB_API void ZAVlib_framesync_free_audio_v2(ZAVlib_framesync_instance_t instance,
                                               const ZAVlib_audio_frame_v3_t* frame) {
  if (!frame) return;
  // Rebuilds the v2 record that the capture produced. The const_cast is needed because the v2
  // record stores a non-const float pointer.
  const ZAVlib_audio_frame_v2_t v2 = {
      frame->sample_rate, frame->channel_count, frame->sample_count,
      frame->timecode,    reinterpret_cast<float*>(const_cast<uint8_t*>(frame->data)),
      frame->stride_or_size, frame->metadata, frame->timestamp};
  // There is no instance check here because ZAVlib_framesync_free_audio returns early on a null
  // instance.
  ZAVlib_framesync_free_audio(instance, &v2);
}

ZAVLIB_API int32_t ZAVlib_framesync_audio_queue_depth(ZAVlib_framesync_instance_t instance) {
  // A null instance reports a depth of 0.
  if (!instance) return 0;
  return handle(instance)->audio_queue_depth();
}

}  // extern "C"
