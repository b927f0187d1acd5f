// Compressed video frames received from peers: the packet-header rules, the stream gate and the
// Kestrel decompress port. The first byte picks the frame's code and frame format, the next two
// its size (up to 64 x 64); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/compressed_frame.h"
#include "codec/kestrel_decompress_port.h"
#include "codec/video_stream_gate.h"

namespace kc = Processing::ZAV::Codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr uint32_t codes[] = {
      kc::make_fourcc("H264"), kc::make_fourcc("HEVC"), kc::make_fourcc("KSQ2"),
      kc::make_fourcc("KSQ7"), kc::make_fourcc("KSQ4"), kc::make_fourcc("KSQ9"),
      kc::make_fourcc("KSQ0"), kc::make_fourcc("UYVY"),
  };
  kc::video_desc_t in;
  in.set_defaults();
  in.fourcc = codes[data[0] % 8];
  in.frame_format = (data[0] >> 3) & 3;
  in.width = 1 + data[1] % 64;
  in.height = 1 + data[2] % 64;
  std::vector<uint8_t> payload(data + 3, data + size);

  kc::video_stream_gate_t gate;
  gate.accept(in, payload.data(), payload.size());
  const auto coded = kc::compressed_video_payload(in, payload.data(), payload.size());
  const auto extra = kc::compressed_video_extradata(in, payload.data(), payload.size());
  volatile uint8_t sink = 0;
  if (coded.size) sink = sink + coded.data[coded.size - 1];
  if (extra.size) sink = sink + extra.data[extra.size - 1];

  kc::details::video_codec_impl::kestrel::decompress_port port(in, nullptr, 0, 0);
  if (port.failed) return 0;
  kc::video_desc_t ready{}, next{};
  if (!port.process_frame(ready, in, payload.data(), payload.size())) return 0;
  const int64_t stride = 4 * in.width;
  std::vector<uint8_t> picture(static_cast<size_t>(stride) * in.height * 3);
  port.output_frame(next, ready, picture.data(), stride);
  return 0;
}
