// Row kernels of the UYVY repacking that other conversion families reuse. n counts pixels and is
// converted in whole pairs; a lone last pixel is left alone.
#pragma once

#include <cstdint>

namespace zav::pixel::detail {

// The luma bytes of n UYVY pixels. May run in place (y == src): every byte is read before the
// position it lands on is written.
void uyvy_luma_row(const uint8_t* src, uint8_t* y, int64_t n);
void uyvy_luma_row_scalar(const uint8_t* src, uint8_t* y, int64_t n);

}  // namespace zav::pixel::detail
