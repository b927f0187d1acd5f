// The audio decoders of the codec framework. Each delivers planar 32-bit float ("FLTp"), one plane
// per channel, channel c at dst + c x stride bytes. The audio factory tries them in this order:
// the library's own layout "fowt", then Opus (multistream, through libopus), then AAC through
// FFmpeg where it is loaded (ffmpeg_audio_decoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec_desc.h"
#include "codec/codec_interface.h"

struct OpusMSDecoder;

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

// "fowt": keeps the payload from process_frame (not owned; the caller keeps it alive until
// output_frame) and decodes it straight into the caller's planes.
class zav_audio final : public codec_interface::audio {
 public:
  zav_audio(const audio_desc_t& in, uint8_t* data, size_t size, uint64_t flags);

  bool process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                     size_t size) override;
  bool output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                    int32_t stride) override;

  bool failed = true;

 private:
  const uint8_t* pending_ = nullptr;
  size_t pending_size_ = 0;
  audio_desc_t pending_desc_{};
};

// Opus: one multistream decoder with (channels + 1) / 2 streams, channels / 2 of them coupled, and
// the identity mapping. One decoded packet waits between process_frame and output_frame.
class opus final : public codec_interface::audio {
 public:
  opus(const audio_desc_t& in, uint8_t* data, size_t size, uint64_t flags);
  ~opus() override;
  opus(const opus&) = delete;
  opus& operator=(const opus&) = delete;

  bool process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                     size_t size) override;
  bool output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                    int32_t stride) override;

  bool failed = true;

  // The largest packet duration Opus has: 120 ms at 48 kHz.
  static constexpr int max_samples = 5760;

 private:
  OpusMSDecoder* decoder_ = nullptr;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  std::vector<float> decoded_;  // interleaved; empty when nothing is pending
};

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl
