// A small Kestrel frame of a flat picture, as a sender writes one, for the receiver's tests over
// a connection.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"

namespace zav::test {

// A 64 x 16 "KSQ2" frame whose every pixel has the given luma and mid-grey chroma.
inline std::vector<uint8_t> flat_kestrel_frame(uint8_t luma) {
  std::vector<uint8_t> uyvy(64 * 2 * 16);
  for (size_t i = 0; i < uyvy.size(); i += 2) {
    uyvy[i] = 128;
    uyvy[i + 1] = luma;
  }
  Processing::ZAV::Codecs::kestrel_stream_encoder encoder;
  const float q = 1.0f;
  encoder.configure(0, false, 64, 16, 30000, 1001, 0, 3,
                    Processing::ZAV::Codecs::kestrel_fourcc_ksq2, &q);
  std::vector<uint8_t> out(Processing::ZAV::Codecs::kestrel_max_compressed_size(64, 16, false));
  const int32_t n =
      encoder.encode_uyvy(uyvy.data(), 128, nullptr, 0, 0, out.data(), int32_t(out.size()));
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

}  // namespace zav::test
