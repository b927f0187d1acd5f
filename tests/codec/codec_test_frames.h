// Descriptions of test frames for the codec framework's tests.
#pragma once

#include "codec/codec_desc.h"

namespace zav::test {

// The video defaults with this code and size.
inline Processing::ZAV::Codecs::video_desc_t video_frame(const char (&code)[5], int width,
                                                         int height) {
  Processing::ZAV::Codecs::video_desc_t d;
  d.set_defaults();
  d.fourcc = Processing::ZAV::Codecs::make_fourcc(code);
  d.width = width;
  d.height = height;
  return d;
}

}  // namespace zav::test
