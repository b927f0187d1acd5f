// The receive family: thin forwards to the receive handle behind each ZAVlib_recv_instance_t.
#include "recv/receiver_wrapper.h"
#include "zav_recv.h"

using zav::reference::recv::receiver_wrapper;

namespace {

receiver_wrapper* handle(ZAVlib_recv_instance_t instance) {
  return reinterpret_cast<receiver_wrapper*>(instance);
}

ZAVlib_recv_instance_t instance_of(receiver_wrapper* h) {
  return reinterpret_cast<ZAVlib_recv_instance_t>(h);
}

constexpr uint32_t fourcc_fltp = ZAVLIB_FOURCC('F', 'L', 'T', 'p');

}  // namespace

extern "C" {

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v3(const ZAVlib_recv_create_v3_t* settings) {
  return instance_of(receiver_wrapper::create(settings, nullptr));
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v2(const ZAVlib_recv_create_v2_t* settings) {
  if (!settings) return ZAVlib_recv_create_v3(nullptr);
  const ZAVlib_recv_create_v3_t v3 = {settings->source, settings->color_format, settings->bandwidth,
                                      settings->allow_video_fields, nullptr};
  return ZAVlib_recv_create_v3(&v3);
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create2(const ZAVlib_recv_create_v2_t* settings) {
  return ZAVlib_recv_create_v2(settings);
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create(const ZAVlib_recv_create_t* settings) {
  if (!settings) return ZAVlib_recv_create_v3(nullptr);
  const ZAVlib_recv_create_v3_t v3 = {settings->source, settings->color_format,
                                      ZAVLIB_RECV_BANDWIDTH_HIGHEST, true, nullptr};
  return ZAVlib_recv_create_v3(&v3);
}

ZAVLIB_API void ZAVlib_recv_destroy(ZAVlib_recv_instance_t instance) {
  delete handle(instance);
}

ZAVLIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_video_frame_v2_t* frame) {
  if (instance) handle(instance)->free_video(frame);
}

ZAVLIB_API void ZAVlib_recv_free_video(ZAVlib_recv_instance_t instance,
                                       const ZAVlib_video_frame_t* frame) {
  if (!instance || !frame) return;
  const ZAVlib_video_frame_v2_t v2 = {frame->width,
                                      frame->height,
                                      frame->fourcc,
                                      frame->rate_numerator,
                                      frame->rate_denominator,
                                      frame->aspect_ratio,
                                      frame->field_mode,
                                      frame->timecode,
                                      frame->data,
                                      frame->stride_or_size,
                                      nullptr,
                                      0};
  handle(instance)->free_video(&v2);
}

ZAVLIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_audio_frame_v3_t* frame) {
  if (instance) handle(instance)->free_audio(frame);
}

ZAVLIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_audio_frame_v2_t* frame) {
  if (!instance || !frame) return;
  const ZAVlib_audio_frame_v3_t v3 = {
      frame->sample_rate,    frame->channel_count, frame->sample_count,
      frame->timecode,       fourcc_fltp,          reinterpret_cast<const uint8_t*>(frame->data),
      frame->channel_stride, frame->metadata,      0};
  handle(instance)->free_audio(&v3);
}

ZAVLIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_instance_t instance,
                                       const ZAVlib_audio_frame_t* frame) {
  if (!frame) return;
  const ZAVlib_audio_frame_v2_t v2 = {frame->sample_rate,
                                      frame->channel_count,
                                      frame->sample_count,
                                      frame->timecode,
                                      frame->data,
                                      frame->channel_stride,
                                      nullptr,
                                      0};
  ZAVlib_recv_free_audio_v2(instance, &v2);
}

ZAVLIB_API void ZAVlib_recv_free_metadata(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_metadata_frame_t* frame) {
  if (instance) receiver_wrapper::free_metadata(frame);
}

ZAVLIB_API void ZAVlib_recv_free_string(ZAVlib_recv_instance_t instance, const char* text) {
  if (instance) receiver_wrapper::free_text(text);
}

}  // extern "C"
