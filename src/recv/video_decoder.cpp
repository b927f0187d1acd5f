#include "recv/video_decoder.h"

#include <atomic>
#include <cstdint>

#include "recv/placeholder_picture.h"

namespace zav::reference::recv {

using codecs::make_fourcc;
using codecs::video_desc_t;

video_decoder::video_decoder(uint64_t codec_flags, const codecs::gpu_preference_list& preferences)
    : codec_flags_(codec_flags), preferences_(preferences) {
  static std::atomic<uint64_t> decoders_made{0};
  serial_ = ++decoders_made;
  primary_.init(codec_flags_, preferences_);
  last_input_.set_defaults();
  placeholder_.set_defaults();
  placeholder_.fourcc = make_fourcc("KSQ2");
  placeholder_.width = placeholder_width;
  placeholder_.height = placeholder_height;
  placeholder_.aspect_ratio = 16.0f / 9.0f;
  placeholder_.data_size_in_bytes = uint32_t(placeholder_picture().size());
}

video_decoder::~video_decoder() = default;

bool video_decoder::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                                  size_t size) {
  const bool same_format = in.fourcc == last_input_.fourcc && in.width == last_input_.width &&
                           in.height == last_input_.height;
  if (!same_format) {
    last_input_ = in;
    no_decoder_ = false;
  }
  if (!no_decoder_) {
    if (primary_.process_frame(out, in, data, size)) {
      refused_ = false;
      if (!same_format) {
        fallback_.reset();
        placeholder_frame_.clear();
      }
      return true;
    }
    // A decoder that refused an oversized picture stays, and takes the stream back from its
    // next sound keyframe; the placeholder stands in meanwhile.
    const auto& codec = primary_.codec();
    refused_ = codec && codec->refusing_pictures();
    if (!refused_) {
      if (same_format) return false;
      no_decoder_ = true;
    }
  }
  if (!fallback_) {
    fallback_ = std::make_unique<codecs::video_codec_holder_t>();
    fallback_->init(codec_flags_, preferences_);
    placeholder_frame_.assign(placeholder_picture().begin(), placeholder_picture().end());
  }
  // One placeholder picture per message, at the stream's own picture rate (one per field).
  const bool single_field = in.frame_format == codecs::frame_format_field_0 ||
                            in.frame_format == codecs::frame_format_field_1;
  placeholder_.frame_rate_n = in.frame_rate_n;
  placeholder_.frame_rate_d = in.frame_rate_d;
  if (single_field) {
    // The rate comes from the peer: a numerator too large to double halves an even denominator
    // instead, or else stops at the largest rate there is.
    const int64_t doubled = int64_t{in.frame_rate_n} * 2;
    if (doubled >= INT32_MIN && doubled <= INT32_MAX)
      placeholder_.frame_rate_n = static_cast<int32_t>(doubled);
    else if (in.frame_rate_d % 2 == 0)
      placeholder_.frame_rate_d = in.frame_rate_d / 2;
    else
      placeholder_.frame_rate_n = doubled > 0 ? INT32_MAX : INT32_MIN;
  }
  placeholder_.extra = in.extra;
  placeholder_.timecode = in.timecode;
  placeholder_.timestamp = in.timestamp;
  placeholder_.metadata = in.metadata;
  return fallback_->process_frame(out, placeholder_, placeholder_frame_.data(),
                                  placeholder_frame_.size());
}

bool video_decoder::output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                                 int64_t stride) {
  if (showing_placeholder()) return fallback_->output_frame(out, requested, dst, stride);
  return primary_.output_frame(out, requested, dst, stride);
}

}  // namespace zav::reference::recv
