// The library's own audio layout, "fowt": what planar float audio becomes on the wire.
//
// Payload, little-endian: one 32-bit float per channel, the channel's peak (its largest absolute
// sample; 0 marks a silent channel, which carries no samples), then for every sample index i one
// signed 16-bit value for each non-silent channel in channel order. A sample x of a channel with
// peak p travels as x * (32767 / p) + 0.5 truncated toward zero (one fused multiply-add in single
// precision) and comes back as value * (p / 32767), so a round trip stays within p / 32767.
//
// Samples that are not finite count as 0, and a channel whose peak would not be finite is sent
// as silence, so no undefined conversion ever happens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

// Bytes of the largest payload for a frame: 4 x channels + 2 x channels x samples; 0 when either
// count is negative or the size does not fit 32 bits.
size_t fowt_max_size(int32_t samples, int32_t channels);

// Encodes planar float audio (channel c at data + c x stride bytes) into `out`, which holds
// `capacity` bytes. Returns the payload's size, or 0 when the frame is refused (null pointers,
// counts that are not positive, or a capacity below fowt_max_size).
size_t fowt_encode(const float* data, int32_t stride, int32_t samples, int32_t channels,
                   uint8_t* out, size_t capacity);

// Bytes a payload of this many samples and channels needs given its peak table (which must hold
// 4 x channels bytes), or 0 when the counts are not positive.
size_t fowt_payload_size(const uint8_t* payload, int32_t samples, int32_t channels);

// Decodes a payload of `size` bytes into planar floats (channel c at dst + c x stride bytes);
// silent channels become zeros. False, writing nothing, when the counts are not positive or the
// payload is shorter than its peak table says.
bool fowt_decode(const uint8_t* payload, size_t size, int32_t samples, int32_t channels,
                 float* dst, int32_t stride);

}  // namespace Processing::ZAV::Codecs
