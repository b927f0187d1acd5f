// Codec holders: what the receiver's audio stage and video decoding stage keep to reach their
// codec. A holder owns at most one codec; it asks the factory for one on the first frame and
// whenever the stream's key changes ((fourcc, channels, sample_rate) for audio, (fourcc, width,
// height) for video), and forwards every frame to it.
//
// A rebuild stores the new key whether or not a codec could be built, so a format without a codec
// stays without one until a frame of another format arrives; a codec that fails on a frame of an
// unchanged format is not rebuilt either. A new codec that fails its first frame is dropped, but
// for one that refuses that frame's picture only until the stream's next sound keyframe
// (refusing_pictures()), which stays. When no codec takes a new format with the holder's
// flags, the factory is asked once more with flags 0.
//
// One thread uses a holder at a time; holders take no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_desc.h"
#include "codec/codec_interface.h"

namespace Processing::ZAV::Codecs {

// Lets the FFmpeg-based video decoders be used.
constexpr uint64_t codec_flag_allow_ffmpeg = 4;

// A decoder preference that the receiver fills in and the holder hands to the video factory.
struct gpu_preference_t {
  std::string name;
  int32_t mode = 0;  // how `name` is compared
};
using gpu_preference_list = std::vector<gpu_preference_t>;

class audio_codec_holder_t {
 public:
  audio_codec_holder_t() = default;
  audio_codec_holder_t(audio_codec_holder_t&& other) noexcept;
  audio_codec_holder_t& operator=(audio_codec_holder_t&& other) noexcept;

  // Zero description, no codec, these flags.
  void init(uint64_t codec_flags);
  // Drops the codec and zeroes the stored description.
  void reset();

  bool process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data, size_t size);
  // False without a codec or when the codec refuses the request; `out` is then untouched.
  bool output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst, int32_t stride);

  const audio_desc_t& description() const { return desc_; }
  const std::shared_ptr<codec_interface::audio>& codec() const { return codec_; }
  uint64_t codec_flags() const { return codec_flags_; }

 private:
  audio_desc_t desc_{};
  std::shared_ptr<codec_interface::audio> codec_;
  uint64_t codec_flags_ = 0;
};

class video_codec_holder_t {
 public:
  video_codec_holder_t() = default;
  video_codec_holder_t(video_codec_holder_t&& other) noexcept;
  video_codec_holder_t& operator=(video_codec_holder_t&& other) noexcept;

  // Zero description, no codec, these flags and a copy of the preferences.
  void init(uint64_t codec_flags, const gpu_preference_list& preferences);
  // Drops the codec and zeroes the stored description.
  void reset();

  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data, size_t size);
  // False without a codec or when the codec refuses the request; `out` is then untouched.
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst, int64_t stride);

  const video_desc_t& description() const { return desc_; }
  const std::shared_ptr<codec_interface::video>& codec() const { return codec_; }
  uint64_t codec_flags() const { return codec_flags_; }
  const gpu_preference_list& preferences() const { return preferences_; }

 private:
  video_desc_t desc_{};
  std::shared_ptr<codec_interface::video> codec_;
  uint64_t codec_flags_ = 0;
  gpu_preference_list preferences_;
};

}  // namespace Processing::ZAV::Codecs
