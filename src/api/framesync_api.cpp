// The frame-sync family: thin forwards to the synchroniser behind each
// ZAVlib_framesync_instance_t.
#include <new>

#include "framesync/frame_sync.h"
#include "zav_framesync.h"

using zav::reference::framesync::frame_sync_impl;

namespace {

frame_sync_impl* handle(ZAVlib_framesync_instance_t instance) {
  return reinterpret_cast<frame_sync_impl*>(instance);
}

}  // namespace

extern "C" {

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
  if (!instance || !frame) return;
  try {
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

}  // extern "C"
