#include "send/video_frame.h"

#include <algorithm>
#include <cstring>

namespace zav::reference::send {

namespace {

constexpr int64_t even(int64_t v) { return v & ~int64_t{1}; }

template <typename T>
const T* row_of(const uint8_t* base, int32_t stride, int32_t row) {
  return reinterpret_cast<const T*>(base + int64_t{stride} * row);
}

uint32_t bilinear(uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br, uint32_t fx, uint32_t fy) {
  return ((br * fx + bl * (256 - fx)) * fy + (tr * fx + tl * (256 - fx)) * (256 - fy)) >> 16;
}

int32_t step(int32_t source, int32_t target) {
  return static_cast<int32_t>((int64_t{source} * 65536 - 1) / target);
}

// The rows and weight of a y position; the lower row stays inside the picture.
struct vertical {
  int32_t upper, lower;
  uint32_t fy;
};
vertical vertical_at(int64_t d, int32_t height) {
  const int32_t r = static_cast<int32_t>(d >> 16);
  return {r, std::min(r + 1, height - 1), static_cast<uint32_t>((d >> 8) & 255)};
}

template <typename T>
void scale_plane(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                 uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  const int32_t sx = step(src_width, width), sy = step(src_height, height);
  for (int32_t j = 0; j < height; ++j) {
    const vertical v = vertical_at(int64_t{j} * sy, src_height);
    const T* upper = row_of<T>(src, src_stride, v.upper);
    const T* lower = row_of<T>(src, src_stride, v.lower);
    T* out = reinterpret_cast<T*>(dst + int64_t{dst_stride} * j);
    int64_t e = 0;
    for (int32_t i = 0; i < width; ++i, e += sx) {
      const int32_t c = static_cast<int32_t>(e >> 16);
      const int32_t c1 = std::min(c + 1, src_width - 1);
      const uint32_t fx = static_cast<uint32_t>((e >> 8) & 255);
      out[i] = static_cast<T>(bilinear(upper[c], upper[c1], lower[c], lower[c1], fx, v.fy));
    }
  }
}

}  // namespace

proxy_size_t proxy_size(int32_t width, int32_t height, int32_t field_mode) {
  const bool field = field_mode == 1 || field_mode == 2;
  const int64_t W = width, H = height, F = field ? 2 * H : H;
  int64_t w, h;
  if (W > 640) {
    const int64_t h1 = even(F * 640 / W);
    if (h1 <= 640) {
      w = 640;
      h = std::min(h1, H);
    } else {
      w = std::min(W, h1 > 0 ? even(640 * 640 / h1) : W);
      h = std::min<int64_t>(640, H);
    }
  } else if (F > 640) {
    w = std::min(W, even(W * 640 / F));
    h = std::min<int64_t>(640, H);
  } else {
    w = W;
    h = H;
  }
  proxy_size_t out;
  out.needed = !(w == W && h == F);
  // Extreme aspect ratios round to nothing: a proxy keeps at least 2 x 2 pixels.
  out.width = static_cast<int32_t>(std::max<int64_t>(2, even(w)));
  out.height = static_cast<int32_t>(std::max<int64_t>(2, even(h)));
  return out;
}

void scale_uyvy(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  const int32_t sx = step(src_width, width), sy = step(src_height, height);
  const int32_t pairs = (width - 1) / 2 + 1;
  auto luma = [](const uint8_t* row, int32_t c) { return uint32_t{row[2 * c + 1]}; };
  for (int32_t j = 0; j < height; ++j) {
    const vertical v = vertical_at(int64_t{j} * sy, src_height);
    const uint8_t* upper = src + int64_t{src_stride} * v.upper;
    const uint8_t* lower = src + int64_t{src_stride} * v.lower;
    uint8_t* out = dst + int64_t{dst_stride} * j;
    int64_t e = 0;
    for (int32_t p = 0; p < pairs; ++p, e += 2 * int64_t{sx}) {
      const int32_t c = static_cast<int32_t>(e >> 16);
      const uint8_t* pair = upper + 4 * (c / 2);
      out[4 * p + 0] = pair[0];
      out[4 * p + 2] = pair[2];
      for (int k = 0; k < 2; ++k) {
        const int64_t x = e + k * int64_t{sx};
        const int32_t cx = std::min(static_cast<int32_t>(x >> 16), src_width - 1);
        const int32_t cx1 = std::min(cx + 1, src_width - 1);
        const uint32_t fx = static_cast<uint32_t>((x >> 8) & 255);
        out[4 * p + 1 + 2 * k] = static_cast<uint8_t>(bilinear(
            luma(upper, cx), luma(upper, cx1), luma(lower, cx), luma(lower, cx1), fx, v.fy));
      }
    }
  }
}

void scale_plane8(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  scale_plane<uint8_t>(src, src_stride, src_width, src_height, dst, dst_stride, width, height);
}

void scale_plane16(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                   uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  scale_plane<uint16_t>(src, src_stride, src_width, src_height, dst, dst_stride, width, height);
}

void scale_cbcr16(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  const int32_t sx = step(src_width, width), sy = step(src_height, height);
  const int32_t pairs = (width - 1) / 2 + 1;
  for (int32_t j = 0; j < height; ++j) {
    const int32_t r = static_cast<int32_t>((int64_t{j} * sy) >> 16);
    const uint16_t* upper = row_of<uint16_t>(src, src_stride, r);
    uint16_t* out = reinterpret_cast<uint16_t*>(dst + int64_t{dst_stride} * j);
    int64_t e = 0;
    for (int32_t p = 0; p < pairs; ++p, e += 2 * int64_t{sx}) {
      const int32_t pair = static_cast<int32_t>(e >> 17);
      out[2 * p] = upper[2 * pair];
      out[2 * p + 1] = upper[2 * pair + 1];
    }
  }
}

}  // namespace zav::reference::send
