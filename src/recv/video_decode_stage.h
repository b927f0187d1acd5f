// The video decoding stage: turns one received video message into the frames the application
// captures. It reads the wire video header, checks the stream's continuity, and then either hands
// the compressed packet to the application as it arrived (when the receive settings pass that
// format through) or decodes it into the layout the application asked for. When the application
// does not take single fields, the two fields of a field-coded stream are woven into one
// interleaved frame of double height.
//
// Calling order, all on the input stage's video thread: decode_packet for a message, then
// next_frame while it returns true (the message must stay alive until then), fill_timestamp on
// each frame before it is queued. set_decoder_preferences may come from any other thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "codec/codec_desc.h"
#include "codec/codec_holder.h"
#include "codec/video_stream_gate.h"
#include "recv/receiver_settings.h"
#include "recv/video_decoder.h"
#include "wire/type_headers.h"
#include "wire/wire_message.h"
#include "zav_structs.h"

namespace zav::reference::recv {

class video_decode_stage {
 public:
  video_decode_stage(receiver_settings& settings, int32_t layout_no_alpha, int32_t layout_alpha,
                     bool keep_decoder_depth, bool fields_separately);
  // Releases a pending first field.
  ~video_decode_stage();
  video_decode_stage(const video_decode_stage&) = delete;
  video_decode_stage& operator=(const video_decode_stage&) = delete;

  // True when `frame` now holds a frame with its own buffer from the video allocator (and its
  // own metadata text, or none).
  bool decode_packet(const wire_message& message, ZAVlib_video_frame_v2_t& frame);
  // A further frame of the message decoded last, if the decoder has one.
  bool next_frame(uint32_t message_fourcc, ZAVlib_video_frame_v2_t& frame);
  // The stream gate refused the last message: the sender should be asked for a keyframe.
  bool keyframe_needed() const { return keyframe_needed_; }
  // Replaces a timestamp that repeats the previous frame's by one frame duration more.
  void fill_timestamp(ZAVlib_video_frame_v2_t& frame);

  bool passes_video_through() const { return settings_.video_passthrough_class > 0; }
  bool new_format_passthrough() const {
    return settings_.video_passthrough_class >= 1 && new_format_passthrough_;
  }
  void set_decoder_preferences(uint64_t codec_flags, const codecs::gpu_preference_list& list);

  // Whether the decoder shows the placeholder picture (for tests and statistics).
  bool showing_placeholder() const { return decoder_ && decoder_->showing_placeholder(); }
  bool has_decoder() const { return decoder_ != nullptr; }
  const video_decoder* decoder() const { return decoder_.get(); }

 private:
  bool should_decode(uint32_t fourcc) const;
  bool pass_through(const wire_message& message, const video_type_header& header,
                    ZAVlib_video_frame_v2_t& frame);
  bool output_picture(uint32_t message_fourcc, codecs::video_desc_t& desc,
                      ZAVlib_video_frame_v2_t& frame);
  // Fills a frame record for the description in the target layout and gives it a buffer.
  void describe(ZAVlib_video_frame_v2_t& frame, const codecs::video_desc_t& desc, uint32_t fourcc,
                int32_t bytes_per_pixel, int32_t height, int32_t field_mode);
  uint8_t* scratch(uint32_t fourcc, int32_t bytes_per_pixel, int32_t width, int32_t height);
  uint8_t* scratch_of_size(uint64_t size);
  void release(ZAVlib_video_frame_v2_t& frame);
  void release_pending();
  bool weave_uyva_second_field(codecs::video_desc_t& desc, const codecs::video_desc_t& requested,
                               ZAVlib_video_frame_v2_t& frame);

  receiver_settings& settings_;
  const int32_t layout_no_alpha_;
  const int32_t layout_alpha_;
  const bool keep_decoder_depth_;
  const bool fields_separately_;
  const bool new_format_passthrough_;
  int64_t last_incoming_timestamp_ = INT64_MAX;
  int64_t last_delivered_timestamp_ = 0;
  std::unique_ptr<video_decoder> decoder_;
  codecs::video_stream_gate_t gate_;
  codecs::video_desc_t current_;
  ZAVlib_video_frame_v2_t pending_{};
  std::vector<uint8_t> scratch_;
  bool keyframe_needed_ = false;

  // Guards the four fields below; the decoder itself is used on the video thread only.
  mutable std::shared_mutex preference_lock_;
  uint64_t requested_codec_flags_ = codecs::codec_flag_allow_ffmpeg;
  uint64_t decoder_codec_flags_ = codecs::codec_flag_allow_ffmpeg;
  codecs::gpu_preference_list preferences_;
  int32_t preference_generation_ = 0;
  int32_t decoder_generation_ = 0;
};

// Frame duration in 100 ns units for a rate numerator / denominator (0 when the numerator is 0).
int64_t video_frame_duration_100ns(int32_t rate_numerator, int32_t rate_denominator);
}  // namespace zav::reference::recv
