// XOR of one byte range into another: the parity packets of the UDP transport are built and used
// with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZAV_multicast {

// dst[i] ^= src[i] for i < size. The ranges may not overlap unless they are identical.
void xor_into(uint8_t* dst, const uint8_t* src, size_t size);

// The scalar twin of xor_into.
void xor_into_scalar(uint8_t* dst, const uint8_t* src, size_t size);

}  // namespace ZAV_multicast
