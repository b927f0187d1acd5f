// The send family: thin forwards to the send context behind each handle.
#include "send/send_context.h"
#include "zav_send.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// The records cross the exported boundary: their layout is part of the binary interface.
static_assert(sizeof(ZAVlib_video_frame_v2_t) == 72);
static_assert(offsetof(ZAVlib_video_frame_v2_t, field_mode) == 24);
static_assert(offsetof(ZAVlib_video_frame_v2_t, timecode) == 32);
static_assert(offsetof(ZAVlib_video_frame_v2_t, data) == 40);
static_assert(offsetof(ZAVlib_video_frame_v2_t, stride_or_size) == 48);
static_assert(offsetof(ZAVlib_video_frame_v2_t, metadata) == 56);
static_assert(offsetof(ZAVlib_video_frame_v2_t, timestamp) == 64);
// The first video record is the v2 record cut off before metadata, with the same offsets through
// stride_or_size at 48, hence 56 bytes against 72.
static_assert(sizeof(ZAVlib_video_frame_t) == 56);
static_assert(offsetof(ZAVlib_video_frame_t, stride_or_size) == 48);
// Version 3 inserts a FourCC at 24 after the timecode, so data moves from 24 in version 2 to 32
// here.
static_assert(sizeof(ZAVlib_audio_frame_v3_t) == 64);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, timecode) == 16);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, fourcc) == 24);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, data) == 32);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, stride_or_size) == 40);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, metadata) == 48);
static_assert(offsetof(ZAVlib_audio_frame_v3_t, timestamp) == 56);
static_assert(sizeof(ZAVlib_audio_frame_v2_t) == 56);
static_assert(offsetof(ZAVlib_audio_frame_v2_t, data) == 24);
static_assert(offsetof(ZAVlib_audio_frame_v2_t, channel_stride) == 32);
static_assert(offsetof(ZAVlib_audio_frame_v2_t, metadata) == 40);
static_assert(offsetof(ZAVlib_audio_frame_v2_t, timestamp) == 48);
// The first audio record is version 2 without metadata and timestamp, with matching offsets
// through channel_stride at 32.
static_assert(sizeof(ZAVlib_audio_frame_t) == 40);
static_assert(offsetof(ZAVlib_audio_frame_t, channel_stride) == 32);
static_assert(sizeof(ZAVlib_metadata_frame_t) == 24);
static_assert(offsetof(ZAVlib_metadata_frame_t, timecode) == 8);
static_assert(offsetof(ZAVlib_metadata_frame_t, data) == 16);
static_assert(sizeof(ZAVlib_tally_t) == 2);
static_assert(sizeof(ZAVlib_source_t) == 16);
static_assert(sizeof(ZAVlib_send_create_t) == 24);
static_assert(offsetof(ZAVlib_send_create_t, clock_video) == 16);
// Two one-byte flags sit side by side at 16 and 17, and the record pads out to 24 bytes.
static_assert(offsetof(ZAVlib_send_create_t, clock_audio) == 17);

namespace {

// The handle is the context pointer itself, cast back with no check, so every caller except
// destroy tests for null first.
zavlib_send_context* context_of(ZAVlib_send_instance_t instance) {
  return reinterpret_cast<zavlib_send_context*>(instance);
}

// The first version of the record, without metadata and timestamped now.
ZAVlib_video_frame_v2_t widened(const ZAVlib_video_frame_t& f) {
  // Fields are copied in v2 order, and the trailing nullptr and 0 fill the metadata and timestamp
  // slots; only the pixel pointer is copied, not the picture.
  return {f.width,        f.height,     f.fourcc,   f.rate_numerator, f.rate_denominator,
          f.aspect_ratio, f.field_mode, f.timecode, f.data,           f.stride_or_size,
          nullptr,        0};
}

}  // namespace

extern "C" {

// Exceptions while building the context come back as a null handle, which is the only failure
// signal.
ZAVLIB_API ZAVlib_send_instance_t ZAVlib_send_create(const ZAVlib_send_create_t* settings) {
  try {
    return reinterpret_cast<ZAVlib_send_instance_t>(
        zavlib_send_context::create(settings, nullptr, false));
  } catch (...) {
    return nullptr;
  }
}

ZAVLIB_API void ZAVlib_send_destroy(ZAVlib_send_instance_t instance) {
  try {
    zavlib_send_context::destroy(context_of(instance));
  } catch (...) {
  }
}

// There is no try block here; the pointer is whatever the context's source() returns.
ZAVLIB_API const ZAVlib_source_t* ZAVlib_send_get_source_name(ZAVlib_send_instance_t instance) {
  return instance ? context_of(instance)->source() : nullptr;
}

ZAVLIB_API void ZAVlib_send_send_video_v2(ZAVlib_send_instance_t instance,
                                          const ZAVlib_video_frame_v2_t* video_data) {
  if (!instance) return;
  try {
    context_of(instance)->send_video_v2(video_data);
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_send_video(ZAVlib_send_instance_t instance,
                                       const ZAVlib_video_frame_t* video_data) {
  if (!instance) return;
  // A null frame is forwarded as null rather than dropped, so the context decides what a null
  // video frame means.
  if (!video_data) {
    ZAVlib_send_send_video_v2(instance, nullptr);
    return;
  }
  // The widened record is a local that ends when this function returns.
  const ZAVlib_video_frame_v2_t frame = widened(*video_data);
  ZAVlib_send_send_video_v2(instance, &frame);
}

ZAVLIB_API void ZAVlib_send_send_video_async_v2(ZAVlib_send_instance_t instance,
                                                const ZAVlib_video_frame_v2_t* video_data) {
  if (!instance) return;
  try {
    context_of(instance)->send_video_async_v2(video_data);
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_send_video_async(ZAVlib_send_instance_t instance,
                                             const ZAVlib_video_frame_t* video_data) {
  if (!instance) return;
  if (!video_data) {
    ZAVlib_send_send_video_async_v2(instance, nullptr);
    return;
  }
  // The widened record ends when this function returns, while the pixels it points at remain in
  // the caller's buffer.
  const ZAVlib_video_frame_v2_t frame = widened(*video_data);
  ZAVlib_send_send_video_async_v2(instance, &frame);
}

ZAVLIB_API bool ZAVlib_send_get_tally(ZAVlib_send_instance_t instance, ZAVlib_tally_t* tally,
                                      uint32_t timeout_in_ms) {
  if (!instance) {
    // A null handle still zeroes the caller's tally; if an exception is thrown below, false comes
    // back with no write to the tally here.
    if (tally) *tally = ZAVlib_tally_t{false, false};
    return false;
  }
  try {
    return context_of(instance)->get_tally(tally, timeout_in_ms);
  } catch (...) {
    return false;
  }
}

ZAVLIB_API int ZAVlib_send_get_no_connections(ZAVlib_send_instance_t instance,
                                              uint32_t timeout_in_ms) {
  // Zero stands both for no connections and for a null handle or a thrown exception.
  if (!instance) return 0;
  try {
    return context_of(instance)->get_no_connections(timeout_in_ms);
  } catch (...) {
    return 0;
  }
}

ZAVLIB_API void ZAVlib_send_add_connection_metadata(ZAVlib_send_instance_t instance,
                                                    const ZAVlib_metadata_frame_t* metadata) {
  if (!instance) return;
  try {
    context_of(instance)->add_connection_metadata(metadata);
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_clear_connection_metadata(ZAVlib_send_instance_t instance) {
  if (!instance) return;
  try {
    context_of(instance)->clear_connection_metadata();
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_set_failover(ZAVlib_send_instance_t instance,
                                         const ZAVlib_source_t* failover_source) {
  if (!instance) return;
  try {
    context_of(instance)->set_failover(failover_source);
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_send_audio_v3(ZAVlib_send_instance_t instance,
                                          const ZAVlib_audio_frame_v3_t* audio_data) {
  // Audio differs from video here: a null frame stops at this check and does not reach the
  // context.
  if (!instance || !audio_data) return;
  try {
    context_of(instance)->send_audio_v3(audio_data);
  } catch (...) {
  }
}

ZAVLIB_API void ZAVlib_send_send_audio_v2(ZAVlib_send_instance_t instance,
                                          const ZAVlib_audio_frame_v2_t* audio_data) {
  if (!instance || !audio_data) return;
  // Version 2 audio has no FourCC, so it is labelled FLTp. Its data pointer is passed as raw
  // bytes, and channel_stride fills stride_or_size.
  const ZAVlib_audio_frame_v3_t widened{
      audio_data->sample_rate,
      audio_data->channel_count,
      audio_data->sample_count,
      audio_data->timecode,
      ZAVLIB_FOURCC('F', 'L', 'T', 'p'),
      reinterpret_cast<const uint8_t*>(audio_data->data),
      audio_data->channel_stride,
      audio_data->metadata,
      audio_data->timestamp};
  ZAVlib_send_send_audio_v3(instance, &widened);
}

ZAVLIB_API void ZAVlib_send_send_audio(ZAVlib_send_instance_t instance,
                                       const ZAVlib_audio_frame_t* audio_data) {
  if (!instance || !audio_data) return;
  // The first record gains a null metadata pointer and timestamp 0, then takes the v2 path, so it
  // reaches the context as version 3.
  const ZAVlib_audio_frame_v2_t widened{audio_data->sample_rate, audio_data->channel_count,
                                        audio_data->sample_count, audio_data->timecode,
                                        audio_data->data,        audio_data->channel_stride,
                                        nullptr,                 0};
  ZAVlib_send_send_audio_v2(instance, &widened);
}

ZAVLIB_API void ZAVlib_send_send_metadata(ZAVlib_send_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata) {
  if (!instance) return;
  try {
    context_of(instance)->send_metadata(metadata);
  } catch (...) {
  }
}

ZAVLIB_API ZAVlib_frame_type_t ZAVlib_send_capture(ZAVlib_send_instance_t instance,
                                                   ZAVlib_metadata_frame_t* metadata,
                                                   uint32_t timeout_in_ms) {
  if (!instance) {
    if (metadata) *metadata = ZAVlib_metadata_frame_t{0, 0, nullptr};
    return ZAVLIB_FRAME_TYPE_NONE;
  }
  try {
    int64_t timecode = 0;
    std::string text;
    // When nothing is captured within the timeout, NONE comes back and the caller's record is not
    // written.
    if (!context_of(instance)->capture_metadata(timecode, text, timeout_in_ms))
      return ZAVLIB_FRAME_TYPE_NONE;
    // With a null record the capture still counts and METADATA is returned, but the text is
    // discarded.
    if (metadata) {
      // The stored length counts the terminating NUL and must fit int32_t, so text of INT32_MAX
      // bytes or more is refused. For example, "abc" is stored with length 4.
      if (text.size() >= static_cast<size_t>(INT32_MAX)) return ZAVLIB_FRAME_TYPE_NONE;
      // This malloc pairs with the std::free in ZAVlib_send_free_metadata, which callers use to
      // release the copy. A refusal here or above comes after the capture, so that item is not
      // delivered.
      char* copy = static_cast<char*>(std::malloc(text.size() + 1));
      if (!copy) return ZAVLIB_FRAME_TYPE_NONE;
      std::memcpy(copy, text.c_str(), text.size() + 1);
      *metadata = ZAVlib_metadata_frame_t{static_cast<int32_t>(text.size() + 1), timecode, copy};
    }
    return ZAVLIB_FRAME_TYPE_METADATA;
  } catch (...) {
    return ZAVLIB_FRAME_TYPE_NONE;
  }
}

ZAVLIB_API void ZAVlib_send_free_metadata(ZAVlib_send_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata) {
  // A null handle also skips the release, even though freeing does not use the handle.
  if (!instance || !metadata || !metadata->data) return;
  std::free(metadata->data);
}

}  // extern "C"
