// The AAC decoder: AAC frames (code 255, not its protected form) through the run-time loaded
// libavcodec's "aac" decoder, delivered as planar 32-bit float ("FLTp"), one plane per channel,
// channel c at dst + c x stride bytes. The audio factory tries it third, after "fowt" and Opus. It
// does not look at the codec flags: it needs only both FFmpeg libraries.
//
// Payloads start with the compressed packet header (compressed_frame.h); one without a valid
// header, or with no coded data, is refused. A keyframe's codec-configuration bytes (the
// AudioSpecificConfig) become the context's, copied with FFmpeg's zeroed padding, as the coded
// data is for every packet. Decoded frames may come later than their packets; each takes the
// timecode and timestamp of its own input frame (ffmpeg_frame_records.h). Decoded sample formats
// 16-bit interleaved, float interleaved and float planar are converted; any other is refused.
// One thread uses a decoder at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_interface.h"
#include "codec/ffmpeg_api.h"
#include "codec/ffmpeg_dynamic_loading.h"
#include "codec/ffmpeg_frame_records.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

class ffmpeg final : public codec_interface::audio, private ffmpeg_dynamic_loading {
 public:
  ffmpeg(const audio_desc_t& in, uint8_t* data, size_t size, uint64_t flags);
  ~ffmpeg() override;
  ffmpeg(const ffmpeg&) = delete;
  ffmpeg& operator=(const ffmpeg&) = delete;

  bool process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                     size_t size) override;
  bool output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                    int32_t stride) override;

  bool failed = true;

 private:
  bool receive_and_describe(audio_desc_t& out, const audio_desc_t& base);

  AVCodecParameters* parameters_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool frame_ready_ = false;  // frame_ holds samples that output_frame has not delivered
  ffmpeg_frame_records records_;
  ffmpeg_packet_data packet_data_;
};

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl
