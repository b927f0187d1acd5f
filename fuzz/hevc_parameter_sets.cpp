// HEVC configuration blocks and packets received from peers, read for the picture sizes their
// sequence parameter sets announce. The first byte splits the rest into a configuration block
// and a packet (its low bits give the block's share in eighths), and picks the largest size the
// check accepts.
#include <cstddef>
#include <cstdint>

#include "codec/ffmpeg_parameter_sets.h"

namespace kd = Processing::ZAV::Codecs::details;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  const size_t config_size = size * (control & 7) / 8;
  const int64_t limit = int64_t{64} << ((control >> 3) & 15);
  const kd::picture_size_check fits = [limit](int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= limit && height <= limit;
  };
  const kd::hevc_framing framing = kd::hevc_framing_of(data, config_size);
  kd::hevc_configuration_fits(data, config_size, fits);
  kd::hevc_packet_fits(framing, data + config_size, size - config_size, fits);
  // The same packet as an Annex B context reads it.
  kd::hevc_packet_fits(kd::hevc_framing{}, data + config_size, size - config_size, fits);
  return 0;
}
