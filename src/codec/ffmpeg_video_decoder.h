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
// output_frame converts the waiting picture into `dst` when the requested width and height are
// the picture's (a request of another size fails and keeps the picture for the next request),
// then describes the next decoded picture, if any. One thread uses a decoder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/codec_interface.h"
#include "codec/color_conversion.h"
#include "codec/ffmpeg_api.h"
#include "codec/ffmpeg_dynamic_loading.h"
#include "codec/ffmpeg_frame_records.h"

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

  bool failed = true;

  // For tests: the packet records held.
  size_t pending_records() const { return records_.size(); }

 private:
  // Takes the next decoded picture out of the context and describes it from `base`.
  bool receive_and_describe(video_desc_t& out, const video_desc_t& base);

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool kestrel_ = false;
  bool single_field_ = false;
  bool picture_ready_ = false;  // frame_ holds a picture that output_frame has not delivered
  std::shared_ptr<color_conversion> conversion_;
  ffmpeg_frame_records records_;
  ffmpeg_packet_data packet_data_;
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
