// Feeds arbitrary bytes to the Kestrel decoder as a frame. The first four bytes choose the type,
// the picture size, the output depth and the field mode; the rest is the frame.
//
// One decoder serves the whole run: creating one per input would start and join its four worker
// threads every time. Between inputs it is set to the stream that the input describes, as create
// would set it; the workers and row decoders are the same for every stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/kestrel/kestrel_decoder.h"

namespace kc = Processing::ZAV::Codecs;

namespace {

kc::kestrel_decoder_t& decoder_for(int type, int width, int height, bool whole_frame) {
  static kc::kestrel_decoder_t shared = [] {
    kc::kestrel_decoder_t ctx;
    if (!kc::kestrel_decoder_create(&ctx, 0, 16, 16, true)) __builtin_trap();
    return ctx;
  }();
  shared.type = type;
  shared.width = width;
  shared.height = height;
  shared.whole_frame = whole_frame ? 1 : 0;
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int types[5] = {0, 2, 4, 7, 9};
  const int type = types[data[0] % 5];
  const int width = 1 + data[1] % 80;
  const int height = 1 + data[2] % 72;
  const int depth = (data[3] & 1) ? 16 : 0;
  const bool whole_frame = (data[3] & 2) == 0;
  const bool alpha = (data[3] & 4) != 0;
  // An exact-size copy, so that the sanitizer sees any read past the frame's end.
  const std::vector<uint8_t> frame(data + 4, data + size);

  kc::kestrel_decoder_t& ctx = decoder_for(type, width, height, whole_frame);
  const int32_t stride0 = depth ? 2 * width : 4 * ((width + 1) / 2);
  const int32_t stride1 = depth ? 4 * ((width + 1) / 2) : 0;
  const int32_t stride2 = depth ? 2 * width : width;
  std::vector<uint8_t> p0(size_t(stride0) * height), p1(size_t(stride1) * height + 1),
      p2(size_t(stride2) * height);
  if (whole_frame) {
    kc::kestrel_decoder_decode(&ctx, frame.data(), frame.size(), p0.data(), stride0, p1.data(),
                               stride1, alpha ? p2.data() : nullptr, stride2, depth);
  } else {
    // A decoder of single fields writes half of the lines.
    kc::kestrel_decoder_decode_pass(&ctx, frame.data(), frame.size(), p0.data(), stride0,
                                    p1.data(), stride1, alpha ? p2.data() : nullptr, stride2,
                                    data[3] >> 7, depth);
  }
  return 0;
}
