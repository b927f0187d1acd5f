// The selection rules behind the factories and the holders, written once for audio and video and
// for any list of candidates (the tests drive them with their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs::details {

// The FFmpeg permission bit (codec_flag_allow_ffmpeg).
constexpr uint64_t retry_flags_mask = 4;

template <typename Interface, typename Desc>
using codec_maker = std::shared_ptr<Interface> (*)(const Desc& in, uint8_t* data, size_t size,
                                                   uint64_t flags);

// Builds a Codec for the stream; empty when its constructor refuses it (or throws).
template <typename Codec, typename Interface, typename Desc>
std::shared_ptr<Interface> make_if_accepted(const Desc& in, uint8_t* data, size_t size,
                                            uint64_t flags) {
  try {
    auto codec = std::make_shared<Codec>(in, data, size, flags);
    if (!codec->failed) return codec;
  } catch (const std::exception&) {
  }
  return {};
}

// The first candidate that accepts; when none does and the flags carry more than the FFmpeg bit,
// the candidates are tried once more with only that bit.
template <typename Interface, typename Desc>
std::shared_ptr<Interface> first_accepting(std::span<const codec_maker<Interface, Desc>> makers,
                                           const Desc& in, uint8_t* data, size_t size,
                                           uint64_t flags) {
  for (;;) {
    for (const auto make : makers)
      if (auto codec = make(in, data, size, flags)) return codec;
    if ((flags & ~retry_flags_mask) == 0) return {};
    flags &= retry_flags_mask;
  }
}

// Keys of a stream: a change asks the factory for a new codec.
inline bool same_codec_key(const audio_desc_t& a, const audio_desc_t& b) {
  return a.fourcc == b.fourcc && a.channels == b.channels && a.sample_rate == b.sample_rate;
}
inline bool same_codec_key(const video_desc_t& a, const video_desc_t& b) {
  return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

// Whether a codec that failed a frame took the stream all the same and refuses its pictures only
// until the stream's next sound keyframe (a picture larger than its frames declared).
template <typename Codec>
bool refusing_until_keyframe(const Codec& codec) {
  if constexpr (requires { codec.refusing_pictures(); })
    return codec.refusing_pictures();
  else
    return false;
}

// A holder's frame step. The same key goes to the held codec, without a rebuild even after a
// failure. A new key drops the codec, asks `make(flags)` for one and stores the new key whether
// or not it got one; when no codec takes the frame, it asks once more with flags 0. A new codec
// that refuses the first frame's picture but waits for a sound keyframe is kept, so a stream
// whose first keyframe is forged decodes again from its next sound one.
template <typename Desc, typename Codec, typename Make>
bool hold_and_process(Desc& stored, std::shared_ptr<Codec>& codec, uint64_t codec_flags, Desc& out,
                      const Desc& in, uint8_t* data, size_t size, const Make& make) {
  if (same_codec_key(in, stored)) {
    if (codec && codec->process_frame(out, in, data, size)) return true;
    out = Desc{};
    return false;
  }
  codec.reset();
  stored = Desc{};
  uint64_t flags = codec_flags;
  for (;;) {
    codec = make(flags);
    stored = in;
    stored.metadata = nullptr;  // the frame's text does not outlive the frame
    if (codec && codec->process_frame(out, in, data, size)) return true;
    if (codec && refusing_until_keyframe(*codec)) {
      out = Desc{};
      return false;
    }
    codec.reset();
    if (flags == 0) {
      out = Desc{};
      return false;
    }
    flags = 0;
  }
}

// A holder's output step: `out` changes only when the codec delivers.
template <typename Desc, typename Codec, typename Stride>
bool hold_and_output(const std::shared_ptr<Codec>& codec, Desc& out, const Desc& requested,
                     uint8_t* dst, Stride stride) {
  if (!codec) return false;
  Desc local;
  local.set_defaults();
  if (!codec->output_frame(local, requested, dst, stride)) return false;
  out = local;
  return true;
}

}  // namespace Processing::ZAV::Codecs::details
