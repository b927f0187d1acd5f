#include "pixel/yuv10b.h"

#include "pixel/pixel_rows.h"

namespace zav::pixel {

namespace {

using detail::load16;
using detail::premultiply16;
using detail::row;
using detail::store16;

// The four 16-bit samples of one pair, in block order.
struct pair16 {
  uint32_t ye, u, yo, v;
};

// The position of pair k of a row: its high bytes and its low-bit byte.
struct pair_place {
  int64_t high, low;
};
pair_place place(int64_t k) {
  const int64_t block = k / 8, in_block = k % 8;
  return {40 * block + 4 * in_block, 40 * block + 32 + in_block};
}

void write_pair(uint8_t* row_start, int64_t k, const pair16& s) {
  const pair_place at = place(k);
  uint8_t* h = row_start + at.high;
  h[0] = static_cast<uint8_t>(s.ye >> 8);
  h[1] = static_cast<uint8_t>(s.u >> 8);
  h[2] = static_cast<uint8_t>(s.yo >> 8);
  h[3] = static_cast<uint8_t>(s.v >> 8);
  row_start[at.low] = static_cast<uint8_t>((s.ye >> 6 & 3) | (s.u >> 6 & 3) << 2 |
                                           (s.yo >> 6 & 3) << 4 | (s.v >> 6 & 3) << 6);
}

pair16 read_pair(const uint8_t* row_start, int64_t k) {
  const pair_place at = place(k);
  const uint8_t* h = row_start + at.high;
  const uint32_t low = row_start[at.low];
  auto sample = [&](int i) { return uint32_t{h[i]} << 8 | (low >> (2 * i) & 3) << 6; };
  // Low-bit fields are in the order Y even, U, Y odd, V, as the high bytes.
  return {sample(0), sample(1), sample(2), sample(3)};
}

// Calls fn(r, k) for every pair k of every row r.
template <class Fn>
void for_each_pair(int32_t width, int32_t height, Fn fn) {
  if (detail::empty(width, height)) return;
  for (int32_t r = 0; r < height; ++r)
    for (int64_t k = 0; k < width / 2; ++k) fn(r, k);
}

}  // namespace

void convert_yuv10b_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                            int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                            int32_t width, int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    const pair16 s = read_pair(row(src, src_stride, r), k);
    uint8_t* y = row(dst_y, dst_y_stride, r) + 4 * k;
    uint8_t* uv = row(dst_uv, dst_uv_stride, r) + 4 * k;
    store16(y, s.ye), store16(y + 2, s.yo), store16(uv, s.u), store16(uv + 2, s.v);
  });
}

void convert_yuv10b_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    const uint8_t* h = row(src, src_stride, r) + place(k).high;
    uint8_t* o = row(dst, dst_stride, r) + 4 * k;
    o[0] = h[1], o[1] = h[0], o[2] = h[3], o[3] = h[2];
  });
}

void convert_p216_to_yuv10b(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    const uint8_t* y = row(src_y, src_y_stride, r) + 4 * k;
    const uint8_t* uv = row(src_uv, src_uv_stride, r) + 4 * k;
    write_pair(row(dst, dst_stride, r), k, {load16(y), load16(uv), load16(y + 2), load16(uv + 2)});
  });
}

void convert_pa16_to_yuv10b_premul(const uint8_t* src_y, int32_t src_y_stride,
                                   const uint8_t* src_uv, int32_t src_uv_stride,
                                   const uint8_t* src_alpha, int32_t src_alpha_stride,
                                   uint8_t* dst, int32_t dst_stride, int32_t width,
                                   int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    const uint8_t* y = row(src_y, src_y_stride, r) + 4 * k;
    const uint8_t* uv = row(src_uv, src_uv_stride, r) + 4 * k;
    const uint8_t* a = row(src_alpha, src_alpha_stride, r) + 4 * k;
    const uint32_t ae = load16(a), ao = load16(a + 2);
    write_pair(row(dst, dst_stride, r), k,
               {premultiply16(load16(y), ae, 4096), premultiply16(load16(uv), ae, 32768),
                premultiply16(load16(y + 2), ao, 4096), premultiply16(load16(uv + 2), ae, 32768)});
  });
}

void convert_plane16_to_yuv10b(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    const uint8_t* y = row(src, src_stride, r) + 4 * k;
    write_pair(row(dst, dst_stride, r), k, {load16(y), 0x8000, load16(y + 2), 0x8000});
  });
}

void fill_yuv10b_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height) {
  for_each_pair(width, height, [&](int32_t r, int64_t k) {
    write_pair(row(dst, stride, r), k, {0x1000, 0x8000, 0x1000, 0x8000});
  });
}

}  // namespace zav::pixel
