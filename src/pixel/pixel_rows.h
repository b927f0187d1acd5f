// The row walk shared by the conversion entry functions: row addresses, the packed-row test of the
// one-run rule and picture areas, all in 64-bit arithmetic so that no product of a stride, a width
// or a height can overflow, whatever the picture size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::pixel::detail {

// Row r of a plane whose rows lie `stride` bytes apart (a negative stride walks bottom-up).
inline const uint8_t* row(const uint8_t* plane, int32_t stride, int64_t r) {
  return plane + static_cast<ptrdiff_t>(stride) * r;
}
inline uint8_t* row(uint8_t* plane, int32_t stride, int64_t r) {
  return plane + static_cast<ptrdiff_t>(stride) * r;
}

// True when a plane's stride equals the packed size of a row of `width` pixels of `bytes` bytes:
// its rows then follow each other without gaps.
inline bool packed(int32_t stride, int32_t width, int64_t bytes) {
  return static_cast<int64_t>(stride) == bytes * width;
}

inline int64_t area(int32_t width, int32_t height) {
  return static_cast<int64_t>(width) * height;
}

// Every entry returns at once for an empty picture.
inline bool empty(int32_t width, int32_t height) { return width <= 0 || height <= 0; }

// The frame of the row conversions: an empty picture writes nothing; a picture of height 1, or
// whose planes all follow each other without gaps (`gapless`), is one run of width x height
// pixels starting at row 0; any other goes row by row. `convert(r, n)` converts n pixels starting
// at row r of every plane.
template <class Convert>
void for_each_run(int32_t width, int32_t height, bool gapless, Convert convert) {
  if (empty(width, height)) return;
  if (height == 1 || gapless) return convert(int64_t{0}, area(width, height));
  for (int32_t r = 0; r < height; ++r) convert(int64_t{r}, int64_t{width});
}

// Video-range luma used as alpha stretched to full range: ((a - 17) x 301) >> 8 clamped to
// 0..255 (17 and below give 0, 128 gives 130, 234 and above give 255).
inline uint8_t expand_alpha(uint8_t a) {
  const int x = ((a - 17) * 301) >> 8;
  return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}

// An 8-bit sample scaled about its black level `zero` (16 for luma, 128 for chroma) by alpha:
// (((c - zero) x (a + 1)) >> 8) + zero with an arithmetic shift; the picture composited on black.
// Alpha 255 keeps c, alpha 0 gives zero (zero - 1 for c below it); never outside 0..255.
inline uint8_t premultiply(uint8_t c, uint8_t a, int zero) {
  return static_cast<uint8_t>((((c - zero) * (a + 1)) >> 8) + zero);
}

// The same on 16-bit samples about `zero` (4096 for luma, 32768 for chroma):
// floor((c - zero) x (a + 1) / 65536) + zero, always in 0..65535.
inline uint32_t premultiply16(uint32_t c, uint32_t a, int64_t zero) {
  return static_cast<uint32_t>((((int64_t{c} - zero) * (a + 1)) >> 16) + zero) & 0xFFFF;
}

// Little-endian 16-bit samples, read and written byte by byte (the scalar twins' way: no alignment
// or aliasing assumptions).
inline uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace zav::pixel::detail
