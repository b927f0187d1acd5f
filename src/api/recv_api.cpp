// The receive family: thin forwards to the receive handle behind each ZAVlib_recv_instance_t.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "core/strings.h"
#include "recv/receiver_wrapper.h"
#include "wire/audio_format.h"
#include "zav_recv.h"

using Processing::ZAV::Plugins::Lib::strings::format_string;
using zav::reference::recv::receiver_wrapper;
using zav::reference::fourcc_fltp;

namespace {

// Casts a receive handle back to the wrapper built by ZAVlib_recv_create_v3; null stays null.
receiver_wrapper* handle(ZAVlib_recv_instance_t instance) {
  return reinterpret_cast<receiver_wrapper*>(instance);
}

// The inverse cast, used when a new wrapper is handed to the caller.
ZAVlib_recv_instance_t instance_of(receiver_wrapper* h) {
  return reinterpret_cast<ZAVlib_recv_instance_t>(h);
}

// The texts the receive family has handed out and not yet taken back: the free calls delete only
// those, once, so a pointer the library never handed out (or a second free of one) is ignored
// instead of corrupting the heap.
class handed_out_texts {
 public:
  template <typename Text>
  Text* add(Text* text) {
    // A null text is returned as is and never recorded, so a getter's result can be passed
    // straight through.
    if (!text) return text;
    // Every access to the set holds lock_, so add and take may run at the same time from different
    // threads.
    std::lock_guard guard(lock_);
    try {
      // Inserting a pointer that is already present changes nothing, so a text recorded twice
      // still allows only one free.
      texts_.insert(text);
    } catch (...) {
      // Not recorded: its free is ignored and the text leaks, which is safe.
    }
    return text;
  }
  // True when the text was handed out and is now the caller's to delete.
  bool take(const void* text) {
    if (!text) return false;
    std::lock_guard guard(lock_);
    // erase returns 1 or 0, so only the first take of a handed-out text returns true. A second
    // free of the same pointer finds nothing and does nothing.
    return texts_.erase(text) != 0;
  }

 private:
  std::mutex lock_;
  // Keys are untyped pointers, so char and const char texts from different getters share one set
  // and are compared by address.
  std::unordered_set<const void*> texts_;
};

// One registry serves every receive handle, so a text handed out through one handle can be taken
// back through another.
handed_out_texts& texts() {
  static handed_out_texts registry;  // goes with the library, so unloading it leaks nothing
  return registry;
}

// Deletes a frame text only when the receive family handed it out and it was not freed yet.
void delete_frame_text(const char* text) {
  // Frame texts are released with delete[]. Texts from the getters are released through
  // ZAVlib_recv_free_string instead.
  if (texts().take(text)) delete[] text;
}

// Records the texts of a frame just captured.
template <typename Audio>
ZAVlib_frame_type_t record_texts(ZAVlib_frame_type_t result, ZAVlib_video_frame_v2_t* video,
                                 Audio* audio, ZAVlib_metadata_frame_t* metadata) {
  // Only the record that matches the result is read, so records for the other frame types may be
  // null.
  if (result == ZAVLIB_FRAME_TYPE_VIDEO) texts().add(video->metadata);
  if (result == ZAVLIB_FRAME_TYPE_AUDIO) texts().add(audio->metadata);
  if (result == ZAVLIB_FRAME_TYPE_METADATA) texts().add(metadata->data);
  return result;
}

// The exported capture loop over the handle's one-slice capture of either audio record.
template <typename Audio>
ZAVlib_frame_type_t capture_loop(ZAVlib_recv_instance_t instance, ZAVlib_video_frame_v2_t* video,
                                 Audio* audio, ZAVlib_metadata_frame_t* metadata,
                                 uint32_t timeout_ms) {
  // A null instance reports an error frame type without waiting.
  if (!instance) return ZAVLIB_FRAME_TYPE_ERROR;
  receiver_wrapper* h = handle(instance);
  // The wrapper's capture_loop drives the lambda with a slice of the timeout. Whatever it returns
  // then passes through record_texts, so a captured frame's text can later be freed once.
  return record_texts(h->capture_loop(timeout_ms,
                                      [&](uint32_t slice) {
                                        // Decided at compile time: a v3 audio record goes to
                                        // capture_v3 and any other audio record to capture_v2, so
                                        // one template serves both exported versions.
                                        if constexpr (std::is_same_v<Audio,
                                                                     ZAVlib_audio_frame_v3_t>)
                                          return h->capture_v3(video, audio, metadata, slice);
                                        else
                                          return h->capture_v2(video, audio, metadata, slice);
                                      }),
                      video, audio, metadata);
}


}  // namespace

extern "C" {

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v3(const ZAVlib_recv_create_v3_t* settings) {
  // Every creation entry point ends here. The settings, which may be null, go to the wrapper's
  // create, and the result is handed out as the opaque handle.
  return instance_of(receiver_wrapper::create(settings, nullptr));
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create_v2(const ZAVlib_recv_create_v2_t* settings) {
  // Null settings are forwarded as null rather than replaced, leaving the defaults to
  // receiver_wrapper::create.
  if (!settings) return ZAVlib_recv_create_v3(nullptr);
  // The four v2 fields map one to one. The fifth v3 field has no v2 counterpart and is set to
  // null.
  const ZAVlib_recv_create_v3_t v3 = {settings->source, settings->color_format, settings->bandwidth,
                                      settings->allow_video_fields, nullptr};
  return ZAVlib_recv_create_v3(&v3);
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create2(const ZAVlib_recv_create_v2_t* settings) {
  // Another name for ZAVlib_recv_create_v2 that takes the same settings record.
  return ZAVlib_recv_create_v2(settings);
}

ZAVLIB_API ZAVlib_recv_instance_t ZAVlib_recv_create(const ZAVlib_recv_create_t* settings) {
  if (!settings) return ZAVlib_recv_create_v3(nullptr);
  // The first-version record has no bandwidth or fields setting, so it gets
  // ZAVLIB_RECV_BANDWIDTH_HIGHEST and video fields are allowed.
  const ZAVlib_recv_create_v3_t v3 = {settings->source, settings->color_format,
                                      ZAVLIB_RECV_BANDWIDTH_HIGHEST, true, nullptr};
  return ZAVlib_recv_create_v3(&v3);
}

ZAVLIB_API void ZAVlib_recv_destroy(ZAVlib_recv_instance_t instance) {
  // Deleting a null handle does nothing.
  delete handle(instance);
}

ZAVLIB_API void ZAVlib_recv_connect(ZAVlib_recv_instance_t instance,
                                    const ZAVlib_source_t* source) {
  if (!instance) return;
  try {
    // The source is passed to the wrapper unchanged, including when it is null.
    handle(instance)->connect(source);
  } catch (...) {
    // No receiver could be started (threads or memory exhausted): the handle stays idle.
  }
}

ZAVLIB_API bool ZAVlib_recv_get_source_name(ZAVlib_recv_instance_t instance, const char** name,
                                            uint32_t timeout_ms) {
  // The name is cleared first, so a null instance leaves the caller holding no name.
  if (name) *name = nullptr;
  if (!instance) return false;
  const bool changed = handle(instance)->get_source_name(name, timeout_ms);
  // The text the wrapper stored in name is recorded, so ZAVlib_recv_free_string can release it
  // once; a null text is skipped.
  if (name) texts().add(*name);
  return changed;
}

ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture_v3(ZAVlib_recv_instance_t instance,
                                                      ZAVlib_video_frame_v2_t* video,
                                                      ZAVlib_audio_frame_v3_t* audio,
                                                      ZAVlib_metadata_frame_t* metadata,
                                                      uint32_t timeout_ms) {
  return capture_loop(instance, video, audio, metadata, timeout_ms);
}

ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture_v2(ZAVlib_recv_instance_t instance,
                                                      ZAVlib_video_frame_v2_t* video,
                                                      ZAVlib_audio_frame_v2_t* audio,
                                                      ZAVlib_metadata_frame_t* metadata,
                                                      uint32_t timeout_ms) {
  return capture_loop(instance, video, audio, metadata, timeout_ms);
}

ZAVLIB_API ZAVlib_frame_type_t ZAVlib_recv_capture(ZAVlib_recv_instance_t instance,
                                                   ZAVlib_video_frame_t* video,
                                                   ZAVlib_audio_frame_t* audio,
                                                   ZAVlib_metadata_frame_t* metadata,
                                                   uint32_t timeout_ms) {
  // These start zeroed, so fields the capture does not write convert as zero.
  ZAVlib_video_frame_v2_t v2{};
  ZAVlib_audio_frame_v2_t a2{};
  // A null first-version pointer is passed on as null rather than pointing at the local record.
  const ZAVlib_frame_type_t result = ZAVlib_recv_capture_v2(
      instance, video ? &v2 : nullptr, audio ? &a2 : nullptr, metadata, timeout_ms);
  // Only the record for the returned type is copied back; the others stay as the caller passed
  // them.
  if (result == ZAVLIB_FRAME_TYPE_VIDEO) {
    *video = {v2.width,        v2.height,     v2.fourcc,   v2.rate_numerator, v2.rate_denominator,
              v2.aspect_ratio, v2.field_mode, v2.timecode, v2.data,           v2.stride_or_size};
    delete_frame_text(v2.metadata);  // the first-version record has no room for it
  } else if (result == ZAVLIB_FRAME_TYPE_AUDIO) {
    *audio = {a2.sample_rate, a2.channel_count, a2.sample_count,
              a2.timecode,    a2.data,          a2.channel_stride};
    // The first-version audio record has no metadata field either, so its text is taken back and
    // deleted at once.
    delete_frame_text(a2.metadata);
  }
  return result;
}

ZAVLIB_API void ZAVlib_recv_free_video_v2(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_video_frame_v2_t* frame) {
  if (!instance || !frame) return;
  // A copy is made because the caller's record is const. Its metadata is cleared after the
  // registry has dealt with the text, so the wrapper never receives that pointer.
  ZAVlib_video_frame_v2_t copy = *frame;
  delete_frame_text(copy.metadata);
  copy.metadata = nullptr;
  handle(instance)->free_video(&copy);
}

ZAVLIB_API void ZAVlib_recv_free_video(ZAVlib_recv_instance_t instance,
                                       const ZAVlib_video_frame_t* frame) {
  if (!instance || !frame) return;
  // The first-version record has no metadata or timestamp, so these are set to null and 0.
  // delete_frame_text ignores the null.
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
  ZAVlib_recv_free_video_v2(instance, &v2);
}

ZAVLIB_API void ZAVlib_recv_free_audio_v3(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_audio_frame_v3_t* frame) {
  if (!instance || !frame) return;
  // Same pattern as free_video_v2: the text is taken back through the registry, the pointer is
  // cleared, and the frame is passed on.
  ZAVlib_audio_frame_v3_t copy = *frame;
  delete_frame_text(copy.metadata);
  copy.metadata = nullptr;
  handle(instance)->free_audio(&copy);
}

ZAVLIB_API void ZAVlib_recv_free_audio_v2(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_audio_frame_v2_t* frame) {
  if (!instance || !frame) return;
  // The v2 record carries float samples, so the v3 record gets fourcc_fltp, the float pointer
  // viewed as bytes, and channel_stride as stride_or_size. The metadata is kept so free_audio_v3
  // releases it, and the timestamp is set to 0.
  const ZAVlib_audio_frame_v3_t v3 = {
      frame->sample_rate,    frame->channel_count, frame->sample_count,
      frame->timecode,       fourcc_fltp,          reinterpret_cast<const uint8_t*>(frame->data),
      frame->channel_stride, frame->metadata,      0};
  ZAVlib_recv_free_audio_v3(instance, &v3);
}

ZAVLIB_API void ZAVlib_recv_free_audio(ZAVlib_recv_instance_t instance,
                                       const ZAVlib_audio_frame_t* frame) {
  // There is no instance check here because ZAVlib_recv_free_audio_v2 returns early on a null
  // instance.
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
  // A metadata frame holds only its text, so freeing the frame means taking back and deleting that
  // text.
  if (instance && frame) delete_frame_text(frame->data);
}

ZAVLIB_API void ZAVlib_recv_free_string(ZAVlib_recv_instance_t instance, const char* text) {
  // Getter texts are released through receiver_wrapper::free_text, and only when this family
  // recorded them.
  if (instance && texts().take(text)) receiver_wrapper::free_text(text);
}

ZAVLIB_API bool ZAVlib_recv_send_metadata(ZAVlib_recv_instance_t instance,
                                          const ZAVlib_metadata_frame_t* metadata) {
  if (!instance || !metadata) return false;
  // A null instance or record returns false. Otherwise the text and timecode go to the wrapper,
  // and its result is returned.
  return handle(instance)->send_application_text(metadata->data, metadata->timecode);
}

ZAVLIB_API bool ZAVlib_recv_set_tally(ZAVlib_recv_instance_t instance, const ZAVlib_tally_t* tally) {
  if (!instance || !tally) return false;
  // Only the two flags are passed on; a null instance or tally returns false.
  return handle(instance)->set_tally(tally->on_program, tally->on_preview);
}

ZAVLIB_API void ZAVlib_recv_get_performance(ZAVlib_recv_instance_t instance,
                                            ZAVlib_recv_performance_t* total,
                                            ZAVlib_recv_performance_t* dropped) {
  // With an instance, the wrapper fills the outputs. Without one, each non-null output is zeroed.
  if (instance) {
    handle(instance)->get_performance(total, dropped);
    return;
  }
  if (total) *total = {};
  if (dropped) *dropped = {};
}

ZAVLIB_API void ZAVlib_recv_get_queue(ZAVlib_recv_instance_t instance, ZAVlib_recv_queue_t* queue) {
  // A null instance zeroes the queue record, if one was given.
  if (instance)
    handle(instance)->get_queue(queue);
  else if (queue)
    *queue = {};
}

ZAVLIB_API void ZAVlib_recv_clear_connection_metadata(ZAVlib_recv_instance_t instance) {
  if (instance) handle(instance)->clear_connection_metadata();
}

ZAVLIB_API void ZAVlib_recv_add_connection_metadata(ZAVlib_recv_instance_t instance,
                                                    const ZAVlib_metadata_frame_t* metadata) {
  if (instance && metadata) handle(instance)->add_connection_metadata(metadata->data);
}

ZAVLIB_API int ZAVlib_recv_get_no_connections(ZAVlib_recv_instance_t instance) {
  // Reports at most one connection: 1 while the wrapper is connected, otherwise 0, including for a
  // null instance.
  return instance && handle(instance)->is_connected() ? 1 : 0;
}

ZAVLIB_API bool ZAVlib_recv_ptz_is_supported(ZAVlib_recv_instance_t instance) {
  return instance && handle(instance)->ptz_is_supported();
}

ZAVLIB_API bool ZAVlib_recv_recording_is_supported(ZAVlib_recv_instance_t instance) {
  return instance && handle(instance)->recording_is_supported();
}

ZAVLIB_API const char* ZAVlib_recv_get_web_control(ZAVlib_recv_instance_t instance) {
  // The text is recorded before it is returned, so the caller releases it with
  // ZAVlib_recv_free_string. A null result passes through unrecorded.
  return instance ? texts().add(handle(instance)->get_web_control()) : nullptr;
}

ZAVLIB_API bool ZAVlib_recv_recording_is_recording(ZAVlib_recv_instance_t instance) {
  return instance && handle(instance)->recording_is_recording();
}

ZAVLIB_API const char* ZAVlib_recv_recording_get_filename(ZAVlib_recv_instance_t instance) {
  // Same handling as get_web_control: the text is recorded for ZAVlib_recv_free_string.
  return instance ? texts().add(handle(instance)->recording_get_filename()) : nullptr;
}

ZAVLIB_API const char* ZAVlib_recv_recording_get_error(ZAVlib_recv_instance_t instance) {
  // Same handling as get_web_control for the error text.
  return instance ? texts().add(handle(instance)->recording_get_error()) : nullptr;
}

ZAVLIB_API bool ZAVlib_recv_recording_get_times(ZAVlib_recv_instance_t instance,
                                                ZAVlib_recv_recording_times_t* times) {
  // A null instance returns false without touching times.
  return instance && handle(instance)->recording_get_times(times);
}

}  // extern "C"

namespace {

// Sends one command element as application metadata; the sender side fills in the timecode.
bool send_command(ZAVlib_recv_instance_t instance, const std::string& text) {
  // The record points into text, which lives until this function returns. The const_cast is needed
  // because the record's data field is not const.
  const ZAVlib_metadata_frame_t frame = {0, INT64_MAX, const_cast<char*>(text.c_str())};
  // A null instance returns false inside ZAVlib_recv_send_metadata, so every command function
  // below inherits that result.
  return ZAVlib_recv_send_metadata(instance, &frame);
}

}  // namespace

extern "C" {

ZAVLIB_API bool ZAVlib_recv_ptz_zoom(ZAVlib_recv_instance_t instance, float zoom) {
  // %f writes six decimals, so a zoom of 0.5 goes out as zoom="0.500000". Floats are widened to
  // double for the variadic call.
  return send_command(instance, format_string("<vlm_ptz_zoom zoom=\"%f\"/>", double(zoom)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_zoom_speed(ZAVlib_recv_instance_t instance, float zoom_speed) {
  return send_command(
      instance, format_string("<vlm_ptz_zoom_speed zoom_speed=\"%f\"/>", double(zoom_speed)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_pan_tilt(ZAVlib_recv_instance_t instance, float pan, float tilt) {
  // Pan comes before tilt: 10 and -5 give pan="10.000000" tilt="-5.000000".
  return send_command(instance, format_string("<vlm_ptz_pan_tilt pan=\"%f\" tilt=\"%f\"/>",
                                              double(pan), double(tilt)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_pan_tilt_speed(ZAVlib_recv_instance_t instance, float pan_speed,
                                               float tilt_speed) {
  return send_command(
      instance, format_string("<vlm_ptz_pan_tilt_speed pan_speed=\"%f\" tilt_speed=\"%f\"/>",
                              double(pan_speed), double(tilt_speed)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_store_preset(ZAVlib_recv_instance_t instance, int preset_no) {
  // %d writes the index as a plain integer, so preset 3 gives index="3".
  return send_command(instance, format_string("<vlm_ptz_store_preset index=\"%d\"/>", preset_no));
}

ZAVLIB_API bool ZAVlib_recv_ptz_recall_preset(ZAVlib_recv_instance_t instance, int preset_no,
                                              float speed) {
  // Preset 2 at speed 0.5 gives index="2" speed="0.500000".
  return send_command(instance, format_string("<vlm_ptz_recall_preset index=\"%d\" speed=\"%f\"/>",
                                              preset_no, double(speed)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_auto_focus(ZAVlib_recv_instance_t instance) {
  // Fixed commands need no formatting and are sent as literal text.
  return send_command(instance, "<vlm_ptz_focus mode=\"auto\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_focus(ZAVlib_recv_instance_t instance, float distance) {
  return send_command(
      instance, format_string("<vlm_ptz_focus mode=\"manual\" distance=\"%f\"/>", double(distance)));
}

// The speed travels in an attribute named distance.
ZAVLIB_API bool ZAVlib_recv_ptz_focus_speed(ZAVlib_recv_instance_t instance, float focus_speed) {
  return send_command(instance,
                      format_string("<vlm_ptz_focus_speed mode=\"manual\" distance=\"%f\"/>",
                                    double(focus_speed)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_auto(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_ptz_white_balance mode=\"auto\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_indoor(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_ptz_white_balance mode=\"indoor\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_outdoor(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_ptz_white_balance mode=\"outdoor\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_oneshot(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_ptz_white_balance mode=\"one_shot\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_white_balance_manual(ZAVlib_recv_instance_t instance, float red,
                                                     float blue) {
  // Red comes before blue: 0.25 and 0.75 give red="0.250000" blue="0.750000".
  return send_command(
      instance, format_string("<vlm_ptz_white_balance mode=\"manual\" red=\"%f\" blue=\"%f\"/>",
                              double(red), double(blue)));
}

ZAVLIB_API bool ZAVlib_recv_ptz_exposure_auto(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_ptz_exposure mode=\"auto\"/>");
}

ZAVLIB_API bool ZAVlib_recv_ptz_exposure_manual(ZAVlib_recv_instance_t instance,
                                                float exposure_level) {
  return send_command(instance, format_string("<vlm_ptz_exposure mode=\"manual\" value=\"%f\"/>",
                                              double(exposure_level)));
}

// The iris travels in the attribute value.
ZAVLIB_API bool ZAVlib_recv_ptz_exposure_manual_v2(ZAVlib_recv_instance_t instance, float iris,
                                                   float gain, float shutter_speed) {
  // Gain and shutter speed follow in the attributes gain and shutter, each with six decimals.
  return send_command(
      instance,
      format_string("<vlm_ptz_exposure mode=\"manual\" value=\"%f\" gain=\"%f\" shutter=\"%f\"/>",
                    double(iris), double(gain), double(shutter_speed)));
}

ZAVLIB_API bool ZAVlib_recv_recording_start(ZAVlib_recv_instance_t instance,
                                            const char* filename_hint) {
  // The hint goes into the attribute as it stands: one with a double quote cannot be carried
  // (it would end the attribute and let the rest read as markup), so it is refused. No hint
  // leaves the choice of name to the recorder.
  if (!filename_hint) filename_hint = "";
  // A hint such as a"b is refused before anything is sent. An empty hint goes out as filename="".
  if (std::strchr(filename_hint, '"')) return false;
  return send_command(instance,
                      format_string("<vlm_record_start filename=\"%s\"/>", filename_hint));
}

ZAVLIB_API bool ZAVlib_recv_recording_stop(ZAVlib_recv_instance_t instance) {
  return send_command(instance, "<vlm_record_stop/>");
}

ZAVLIB_API bool ZAVlib_recv_recording_set_audio_level(ZAVlib_recv_instance_t instance,
                                                      float level_dB) {
  // Levels below -80 are sent as -inf, so -90 becomes level_dB="-inf", while -80 itself goes out
  // as level_dB="-80.000000". A NaN level fails the comparison and is formatted by %f.
  if (level_dB < -80.0f) return send_command(instance, "<vlm_record_set_level level_dB=\"-inf\"/>");
  return send_command(
      instance, format_string("<vlm_record_set_level level_dB=\"%f\"/>", double(level_dB)));
}

}  // extern "C"
