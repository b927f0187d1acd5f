/*
 * Builds the codec for a new stream by walking fixed candidate tables through first_accepting.
 * Each entry constructs its codec from the frame's description, payload and flags. A constructor
 * that sets failed, or throws a std::exception, yields an empty pointer, and the next entry is
 * tried. So the first acceptor wins, and each refused object is destroyed at once.
 */
#include "codec/codec_factory.h"

#include <array>

#include "codec/alpha_video_decoder.h"
#include "codec/audio_codecs.h"
#include "codec/codec_select.h"
#include "codec/ffmpeg_audio_decoder.h"
#include "codec/ffmpeg_video_decoder.h"
#include "codec/kestrel_compress_port.h"
#include "codec/kestrel_decompress_port.h"

namespace Processing::ZAV::Codecs {

namespace {

using audio_maker = details::codec_maker<codec_interface::audio, audio_desc_t>;
using video_maker = details::codec_maker<codec_interface::video, video_desc_t>;

// In the order they are tried.
constexpr std::array<audio_maker, 3> audio_candidates = {
    details::make_if_accepted<details::audio_codec_impl::zav_audio, codec_interface::audio,
                              audio_desc_t>,
    details::make_if_accepted<details::audio_codec_impl::opus, codec_interface::audio,
                              audio_desc_t>,
    details::make_if_accepted<details::audio_codec_impl::ffmpeg, codec_interface::audio,
                              audio_desc_t>,
};
// The Kestrel ports precede the FFmpeg decoder, so a stream that both accept goes to a Kestrel
// port; the alpha decoder only gets what the other three refuse.
constexpr std::array<video_maker, 4> video_candidates = {
    details::make_if_accepted<details::video_codec_impl::kestrel::decompress_port,
                              codec_interface::video, video_desc_t>,
    details::make_if_accepted<details::video_codec_impl::kestrel::compress_port,
                              codec_interface::video, video_desc_t>,
    details::make_if_accepted<details::video_codec_impl::ffmpeg, codec_interface::video,
                              video_desc_t>,
    details::make_if_accepted<details::video_codec_impl::codec_h264_hevc_alpha,
                              codec_interface::video, video_desc_t>,
};

}  // namespace

std::shared_ptr<codec_interface::audio> make_audio_codec(const audio_desc_t& in, uint8_t* data,
                                                         size_t size, uint64_t flags) {
  // Flags 5 try every candidate with 5, then again with 4; flags 4 or 0 get a single pass. An
  // empty pointer means no candidate took the stream.
  return details::first_accepting<codec_interface::audio, audio_desc_t>(audio_candidates, in, data,
                                                                        size, flags);
}

std::shared_ptr<codec_interface::video> make_video_codec(const video_desc_t& in, uint8_t* data,
                                                         size_t size, uint64_t flags,
                                                         const gpu_preference_list&) {
  // No codec of this build reads the preferences.
  return details::first_accepting<codec_interface::video, video_desc_t>(video_candidates, in, data,
                                                                        size, flags);
}

}  // namespace Processing::ZAV::Codecs
