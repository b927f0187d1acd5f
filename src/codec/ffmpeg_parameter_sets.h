// The picture size HEVC sequence parameter sets announce, read before FFmpeg sees them. FFmpeg's
// HEVC decoder sizes its per-block tables for a new parameter set before it tells its caller the
// picture size, so the video decoder looks at the sets itself and refuses a packet whose sets
// announce more than the stream declared. Parameter sets come in Annex B form (start codes) in
// packets and configuration blocks, or in the length-prefixed arrays of a configuration record.
// Everything read is bounds-checked: the bytes come from the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Processing::ZAV::Codecs::details {

// Calls `fits` (width, height in luma samples, before any cropping) for every HEVC sequence
// parameter set in `data`, whichever of the two forms it has; false as soon as one returns
// false. Sets too damaged to read are left to FFmpeg.
bool hevc_parameter_sets_fit(const uint8_t* data, size_t size,
                             const std::function<bool(int64_t, int64_t)>& fits);

}  // namespace Processing::ZAV::Codecs::details
