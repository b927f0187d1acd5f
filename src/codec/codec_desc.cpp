/*
 * Gives each frame description its defaults: the record is reset to all zero first, then its size,
 * FourCC and rate fields are set.
 */
#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs {

void audio_desc_t::set_defaults() {
  *this = audio_desc_t{};
  struct_size = sizeof(audio_desc_t);
  fourcc = make_fourcc("FLTp");
  channels = 2;
  sample_rate = 48000;
}

void video_desc_t::set_defaults() {
  *this = video_desc_t{};
  struct_size = sizeof(video_desc_t);
  fourcc = make_fourcc("UYVY");
  frame_rate_n = 30000;
  frame_rate_d = 1001;
  stream_kind = 1;
}

}  // namespace Processing::ZAV::Codecs
