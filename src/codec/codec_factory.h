// The codec factories: each constructs its candidates in a fixed order and returns the first that
// accepts the stream, or an empty reference.
//
// Video: the Kestrel decompress port, the Kestrel compress port, the FFmpeg decoder, then the
// H.264/HEVC-with-alpha decoder. Audio: the library's own layout "fowt", Opus, then AAC through
// FFmpeg.
// When no candidate accepts and the flags carry any bit besides codec_flag_allow_ffmpeg, the
// factory tries once more with only that bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/codec_desc.h"
#include "codec/codec_holder.h"
#include "codec/codec_interface.h"

namespace Processing::ZAV::Codecs {

std::shared_ptr<codec_interface::audio> make_audio_codec(const audio_desc_t& in, uint8_t* data,
                                                         size_t size, uint64_t flags);

std::shared_ptr<codec_interface::video> make_video_codec(const video_desc_t& in, uint8_t* data,
                                                         size_t size, uint64_t flags,
                                                         const gpu_preference_list& preferences);

}  // namespace Processing::ZAV::Codecs
