// The FFmpeg video decoder: H.264 ("H264"), HEVC ("HEVC"), VP9 ("VP90") and Kestrel payloads
// ("KSQ0", "KSQ2", "KSQ3", "KSQ7") through the run-time loaded libavcodec, each decoded picture
// delivered through the colour conversion (color_conversion.h). The video factory tries it third,
// after the Kestrel ports; the H.264/HEVC-with-alpha decoder uses it for its double-height
// picture. It takes a stream only with codec_flag_allow_ffmpeg and both FFmpeg libraries loaded.
//
// Long-GOP payloads start with the compressed packet header (compressed_frame.h); a payload
// without a valid header, or with no coded data, is refused. The coded data and the
// codec-configuration bytes (taken from keyframes) are copied into buffers with FFmpeg's zeroed
// padding. Kestrel payloads are sent whole, as keyframes timed by the frame's timestamp.
//
// Pictures may come out later than their packets (decoder latency, reordering): process_frame
// describes in `out` the picture that output_frame will deliver next, fourcc 0 while there is
// none, and each picture carries the timecode, timestamp and metadata of the frame whose packet
// held it (ffmpeg_frame_records.h). Announced layouts by decoded pixel format:
//   YUV420P, YUVJ420P, YUV422P, NV12  "UYVY"      YUV420P10LE, P010LE  "P216"
//   YUVA422P                          "UYVA" (has_alpha 1)
// Any other pixel format is announced as "UYVY" and fails output_frame.
//
// Pictures are bounded by what the stream declared: a picture wider or taller than the frame's
// declared width and height (twice the height for a single field, which FFmpeg may put out as a
// field pair), each rounded up to 64 for the coding blocks an encoder pads to, or of more than
// max_picture_pixels, is refused when FFmpeg announces its size, before FFmpeg allocates its
// tables or buffers. FFmpeg sizes its HEVC tables before it announces the size, so HEVC parameter
// sets are read here first (ffmpeg_parameter_sets.h), in every configuration block and packet,
// split as the context FFmpeg decodes them with splits them: a configuration block is read when
// a context opens, and a context opened with a configuration record takes length-prefixed
// packets. A set that does not fit, or that cannot be read through, is refused likewise. H.264
// needs no such reading: FFmpeg's H.264 decoder asks for the format before it allocates anything
// sized by a parameter set, whatever the framing.
//
// A refused packet fails and the context is dropped; every packet up to the stream's next
// keyframe is refused unseen (refusing_pictures() is true meanwhile), and that keyframe opens a
// fresh context with its own configuration block (a first frame whose block does not fit leaves
// the context closed the same way). A forged size so costs one header's parsing per packet, not a
// picture's memory or its concealment.
//
// output_frame converts the waiting picture into `dst` when the requested width and height are
// the picture's (a request of another size fails and keeps the picture for the next request),
// then describes the next decoded picture, if any. One thread uses a decoder at a time.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/codec_interface.h"
#include "codec/color_conversion.h"
#include "codec/compressed_frame.h"
#include "codec/ffmpeg_api.h"
#include "codec/ffmpeg_dynamic_loading.h"
#include "codec/ffmpeg_frame_records.h"
#include "codec/ffmpeg_parameter_sets.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

class ffmpeg final : public codec_interface::video, private ffmpeg_dynamic_loading {
 public:
  ffmpeg(const video_desc_t& in, uint8_t* data, size_t size, uint64_t flags);
  ~ffmpeg() override;
  ffmpeg(const ffmpeg&) = delete;
  ffmpeg& operator=(const ffmpeg&) = delete;

  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                     size_t size) override;
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                    int64_t stride) override;

  bool refusing_pictures() const override { return awaiting_keyframe_; }

  bool failed = true;

  // Above every level of the codecs taken (8192 x 4320 at most), an 8K picture with alpha too.
  static constexpr int64_t max_picture_pixels = int64_t{16384} * 8192;

  // For tests: the packet records held.
  size_t pending_records() const { return records_.size(); }

 private:
  // Sets up and opens a context for the stream of `in`; false when FFmpeg refuses.
  bool open(const video_desc_t& in, uint8_t* data, size_t size);
  // Takes the next decoded picture out of the context and describes it from `base`.
  bool receive_and_describe(video_desc_t& out, const video_desc_t& base);
  // Whether a picture of this size is within what the stream declared.
  bool fits(int64_t width, int64_t height) const;
  // Whether the HEVC parameter sets of a packet and the keyframe's configuration block, if any,
  // announce pictures that fit, read as the context that would decode them frames them: FFmpeg
  // sizes its HEVC tables for a set before its callbacks see the size.
  bool sets_fit(const payload_span& coded, const payload_span& config) const;
  // FFmpeg's callbacks, which see each picture's size before anything of that size is allocated.
  static AVPixelFormat checked_format(AVCodecContext* context, const AVPixelFormat* formats);
  static int checked_buffer(AVCodecContext* context, AVFrame* frame, int flags);
  // After an oversized picture: drops the context; the next keyframe opens a fresh one.
  void restart();

  const AVCodec* codec_ = nullptr;
  int64_t max_width_ = 0;
  int64_t max_height_ = 0;
  std::atomic<bool> oversized_{false};  // set by the callbacks during a send or receive
  bool awaiting_keyframe_ = false;  // packets are refused until the next keyframe
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool kestrel_ = false;
  bool hevc_ = false;
  hevc_framing framing_;  // how the open HEVC context splits packets, fixed when it opens
  bool single_field_ = false;
  bool picture_ready_ = false;  // frame_ holds a picture that output_frame has not delivered
  std::shared_ptr<color_conversion> conversion_;
  ffmpeg_frame_records records_;
  ffmpeg_packet_data packet_data_;
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
