// The H.264/HEVC-with-alpha decoder. Streams "A264" and "AEVC" carry colour and alpha as one
// H.264 or HEVC picture of twice the height: the upper half is the colour picture, the luma of the
// lower half the alpha plane. The packet header's code names the coded data ("H264", "HEVC"); an
// inner codec holder builds the FFmpeg decoder for it and this decoder recombines the halves.
// The video factory tries it fourth. It is built for "A264" and "AEVC" whatever the flags: without
// codec_flag_allow_ffmpeg its inner holder finds no decoder.
//
// Frames without a valid packet header, or whose header names "A264" or "AEVC" again (which would
// nest decoders without end), are refused.
//
// The inner picture (W x 2H) is decoded into a work buffer as UYVY, or as P216 when the decoder
// announces it (a stream of more than 8 bits); descriptions are rewritten to W x H, has_alpha 1,
// "UYVA" or "PA16", each with the aspect ratio of its own input frame. Requested layouts (stride
// s, picture height H):
//   8-bit:  "UYVA" (alpha at s x H, stride s / 2), "UYVY", "NV12" (chroma at s x H), "RGBA",
//           "RGBX", "BGRA", "BGRX" (BT.709, the X forms carrying the alpha too)
//   16-bit: "PA16" (chroma at s x H, 16-bit alpha at 2 x s x H, stride s), "P216", "UYVA" (alpha
//           from the high bytes), "UYVY", and the four RGB layouts
// Any other layout fails. One thread uses a decoder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "codec/codec_holder.h"
#include "codec/codec_interface.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

class codec_h264_hevc_alpha final : public codec_interface::video {
 public:
  codec_h264_hevc_alpha(const video_desc_t& in, uint8_t* data, size_t size, uint64_t flags);

  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                     size_t size) override;
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                    int64_t stride) override;
  // The inner decoder's: its double-height picture is held to twice the declared height.
  bool refusing_pictures() const override;

  bool failed = true;

  // At most this many aspect ratios wait for their pictures; the oldest go first.
  static constexpr size_t max_pending = 64;

 private:
  // Rewrites a description of the inner holder into the outer picture's.
  void rewrite(video_desc_t& d);
  bool recombine_8bit(const video_desc_t& requested, uint8_t* dst, int64_t stride);
  bool recombine_16bit(const video_desc_t& requested, uint8_t* dst, int64_t stride);

  video_codec_holder_t inner_;
  bool sixteen_bit_ = false;
  std::deque<float> aspect_ratios_;
  std::vector<uint8_t> work_;     // the inner picture; grows only
  std::vector<uint8_t> scratch_;  // 16-bit to RGB; grows only
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
