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
