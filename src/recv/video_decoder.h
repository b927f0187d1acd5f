// The receiver's video codec: a codec holder that picks a real decoder for each stream format,
// and a built-in placeholder picture for formats no decoder takes (an H.264 stream on a machine
// without the FFmpeg libraries, say). Instead of going dark, the receiver then shows the
// placeholder at the stream's own picture rate until a format arrives that a decoder takes; the
// real decoder is tried again at every change of FourCC, width or height. A decoder that refuses a
// picture larger than its stream declared (refusing_pictures()) is kept and tried on every
// message; the placeholder stands in until it decodes again.
//
// One thread uses a decoder at a time (the input stage's video thread).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec_holder.h"
#include "codec/codec_interface.h"

namespace zav::reference::recv {

namespace codecs = Processing::ZAV::Codecs;

class video_decoder final : public codecs::codec_interface::video {
 public:
  video_decoder(uint64_t codec_flags, const codecs::gpu_preference_list& preferences);
  ~video_decoder() override;
  video_decoder(const video_decoder&) = delete;
  video_decoder& operator=(const video_decoder&) = delete;

  bool process_frame(codecs::video_desc_t& out, const codecs::video_desc_t& in, uint8_t* data,
                     size_t size) override;
  // The placeholder's output while it is shown, else the real decoder's.
  bool output_frame(codecs::video_desc_t& out, const codecs::video_desc_t& requested, uint8_t* dst,
                    int64_t stride) override;

  bool showing_placeholder() const { return no_decoder_ || refused_; }
  uint64_t codec_flags() const { return codec_flags_; }
  const codecs::gpu_preference_list& preferences() const { return preferences_; }
  // Tells decoders of one process apart (statistics and tests): 1 for the first one made.
  uint64_t serial() const { return serial_; }

 private:
  uint64_t codec_flags_;
  uint64_t serial_;
  codecs::gpu_preference_list preferences_;
  codecs::video_codec_holder_t primary_;
  codecs::video_desc_t last_input_;
  codecs::video_desc_t placeholder_;
  bool no_decoder_ = false;  // no decoder takes the current format
  bool refused_ = false;     // the real decoder refuses pictures until the stream's next keyframe
  std::unique_ptr<codecs::video_codec_holder_t> fallback_;  // decodes the placeholder
  // The placeholder frame, writable as codecs expect their input to be.
  std::vector<uint8_t> placeholder_frame_;
};

}  // namespace zav::reference::recv
