/*
 * Gives the receiver's stages one codec per stream. Each holder keeps the last stream key, its
 * codec and its flags, and hands them to hold_and_process and hold_and_output, which decide when
 * to rebuild through the factories.
 */
#include "codec/codec_holder.h"

#include <utility>

#include "codec/codec_factory.h"
#include "codec/codec_select.h"

namespace Processing::ZAV::Codecs {

using details::hold_and_output;
using details::hold_and_process;

// Members start default-initialized, then the move assignment takes over the other's state.
audio_codec_holder_t::audio_codec_holder_t(audio_codec_holder_t&& other) noexcept {
  *this = std::move(other);
}

audio_codec_holder_t& audio_codec_holder_t::operator=(audio_codec_holder_t&& other) noexcept {
  if (this != &other) {
    // The source is left with a zeroed description and no codec, but keeps its flags.
    desc_ = std::exchange(other.desc_, audio_desc_t{});
    codec_ = std::move(other.codec_);
    other.codec_.reset();
    codec_flags_ = other.codec_flags_;
  }
  return *this;
}

void audio_codec_holder_t::init(uint64_t codec_flags) {
  // Resetting first drops the old codec, so any frame with a nonzero fourcc, channel count or
  // sample rate counts as a new key.
  reset();
  codec_flags_ = codec_flags;
}

void audio_codec_holder_t::reset() {
  codec_.reset();
  desc_ = audio_desc_t{};
}

bool audio_codec_holder_t::process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                                         size_t size) {
  // The maker captures this frame by reference and is called only within hold_and_process. Flags 5
  // reach the factory as 5, which itself retries with 4, and, when nothing takes the frame, once
  // more as 0.
  return hold_and_process(desc_, codec_, codec_flags_, out, in, data, size,
                          [&](uint64_t flags) { return make_audio_codec(in, data, size, flags); });
}

bool audio_codec_holder_t::output_frame(audio_desc_t& out, const audio_desc_t& requested,
                                        uint8_t* dst, int32_t stride) {
  return hold_and_output(codec_, out, requested, dst, stride);
}

video_codec_holder_t::video_codec_holder_t(video_codec_holder_t&& other) noexcept {
  *this = std::move(other);
}

video_codec_holder_t& video_codec_holder_t::operator=(video_codec_holder_t&& other) noexcept {
  if (this != &other) {
    desc_ = std::exchange(other.desc_, video_desc_t{});
    codec_ = std::move(other.codec_);
    other.codec_.reset();
    codec_flags_ = other.codec_flags_;
    preferences_ = std::move(other.preferences_);
  }
  return *this;
}

void video_codec_holder_t::init(uint64_t codec_flags, const gpu_preference_list& preferences) {
  reset();
  codec_flags_ = codec_flags;
  preferences_ = preferences;
}

void video_codec_holder_t::reset() {
  codec_.reset();
  desc_ = video_desc_t{};
}

bool video_codec_holder_t::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                                         size_t size) {
  return hold_and_process(desc_, codec_, codec_flags_, out, in, data, size, [&](uint64_t flags) {
    return make_video_codec(in, data, size, flags, preferences_);
  });
}

bool video_codec_holder_t::output_frame(video_desc_t& out, const video_desc_t& requested,
                                        uint8_t* dst, int64_t stride) {
  return hold_and_output(codec_, out, requested, dst, stride);
}

}  // namespace Processing::ZAV::Codecs
