#include "pixel/word30.h"

#include "pixel/pixel_rows.h"

namespace zav::pixel {

using detail::load16;
using detail::row;
using detail::store16;

void convert_planes16_to_word30(const uint8_t* src_0, int32_t src_0_stride, const uint8_t* src_1,
                                int32_t src_1_stride, const uint8_t* src_2, int32_t src_2_stride,
                                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  const int64_t pixels = width / 2 * 2;
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* s0 = row(src_0, src_0_stride, r);
    const uint8_t* s1 = row(src_1, src_1_stride, r);
    const uint8_t* s2 = row(src_2, src_2_stride, r);
    uint8_t* o = row(dst, dst_stride, r);
    for (int64_t j = 0; j < pixels; ++j) {
      const uint32_t word = uint32_t{load16(s0 + 2 * j)} >> 6 |
                            (uint32_t{load16(s1 + 2 * j)} >> 6) << 10 |
                            (uint32_t{load16(s2 + 2 * j)} >> 6) << 20;
      store16(o + 4 * j, word & 0xFFFF);
      store16(o + 4 * j + 2, word >> 16);
    }
  }
}

void convert_word30_to_planes16(const uint8_t* src, int32_t src_stride, uint8_t* dst_0,
                                int32_t dst_0_stride, uint8_t* dst_1, int32_t dst_1_stride,
                                uint8_t* dst_2, int32_t dst_2_stride, int32_t width,
                                int32_t height) {
  if (detail::empty(width, height)) return;
  const int64_t pixels = width / 2 * 2;
  for (int32_t r = 0; r < height; ++r) {
    const uint8_t* s = row(src, src_stride, r);
    uint8_t* d0 = row(dst_0, dst_0_stride, r);
    uint8_t* d1 = row(dst_1, dst_1_stride, r);
    uint8_t* d2 = row(dst_2, dst_2_stride, r);
    for (int64_t j = 0; j < pixels; ++j) {
      const uint32_t word = load16(s + 4 * j) | uint32_t{load16(s + 4 * j + 2)} << 16;
      store16(d0 + 2 * j, (word & 0x3FF) << 6);
      store16(d1 + 2 * j, (word >> 10 & 0x3FF) << 6);
      store16(d2 + 2 * j, (word >> 20 & 0x3FF) << 6);
    }
  }
}

}  // namespace zav::pixel
