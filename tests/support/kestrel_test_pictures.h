// The Kestrel encoder's view of the synthetic test picture, and an owning encoder pointer, for the
// codec's tests.
#pragma once

#include <memory>

#include "codec/kestrel/kestrel_encoder.h"
#include "support/synthetic_picture.h"

namespace zav::test {

// Depth 0: UYVY with the 8-bit alpha plane; otherwise P216 with the 16-bit alpha plane. A height
// other than 0 takes only the picture's top lines.
inline Processing::ZAV::Codecs::kestrel_picture_t kestrel_picture_of(const synthetic_picture& s,
                                                                     int depth = 0,
                                                                     int height = 0) {
  Processing::ZAV::Codecs::kestrel_picture_t pic;
  pic.width = s.width;
  pic.height = height ? height : s.height;
  if (depth == 0) {
    pic.plane[0] = s.uyvy.data();
    pic.stride[0] = s.uyvy_stride();
    pic.plane[1] = s.alpha.data();
    pic.stride[1] = s.width;
  } else {
    pic.plane[0] = s.luma16.data();
    pic.plane[1] = s.chroma16.data();
    pic.plane[2] = s.alpha16.data();
    pic.stride[0] = pic.stride[1] = pic.stride[2] = s.plane16_stride();
  }
  return pic;
}

struct kestrel_encoder_deleter {
  void operator()(Processing::ZAV::Codecs::kestrel_encoder_t* ctx) const {
    Processing::ZAV::Codecs::kestrel_encoder_destroy(ctx);
  }
};
using kestrel_encoder_ptr =
    std::unique_ptr<Processing::ZAV::Codecs::kestrel_encoder_t, kestrel_encoder_deleter>;

}  // namespace zav::test
