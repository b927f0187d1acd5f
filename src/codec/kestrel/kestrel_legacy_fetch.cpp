#include "codec/kestrel/kestrel_legacy_fetch.h"

#include <algorithm>
#include <cstddef>

namespace Processing::ZAV::Codecs {

namespace {

constexpr int16_t opaque = 255 * 8;

const uint8_t* line_of(const void* plane, int32_t stride, int32_t line) {
  return static_cast<const uint8_t*>(plane) + static_cast<ptrdiff_t>(line) * stride;
}

// Row r (0..15) of a 16-wide area split over the left/right blocks `first`, `first` + 1 (top)
// and `first` + 2, `first` + 3 (bottom), the layout of luma and alpha.
void put_wide_row(kestrel_block_t* b, int first, int r, const int16_t* v) {
  const int top = r < 8 ? 0 : 2;
  std::copy(v, v + 8, &b[first + top][8 * (r & 7)]);
  std::copy(v + 8, v + 16, &b[first + top + 1][8 * (r & 7)]);
}

// Row r of one chroma component: 8 samples (4:2:2) into slot `first` or `first` + 1, or 16
// (4:4:4) into the left column (`first`, `first` + 1) and the right one (`first` + 2, + 3).
template <bool full_chroma>
void put_chroma_row(kestrel_block_t* b, int first, int r, const int16_t* v) {
  const int bottom = r < 8 ? 0 : 1;
  std::copy(v, v + 8, &b[first + bottom][8 * (r & 7)]);
  if (full_chroma) std::copy(v + 8, v + 16, &b[first + 2 + bottom][8 * (r & 7)]);
}

template <bool full_chroma, bool with_alpha>
void load(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y) {
  const int lines = std::clamp(p.height - y, 0, 16);
  const int columns = std::clamp(p.width - x, 0, 16);
  constexpr int chroma_width = full_chroma ? 16 : 8;
  for (int r = 0; r < 16; ++r) {
    int16_t luma[16], cb[16], cr[16], alpha[16];
    std::fill(luma, luma + 16, kestrel_legacy_pad);
    std::fill(cb, cb + 16, kestrel_legacy_pad);
    std::fill(cr, cr + 16, kestrel_legacy_pad);
    std::fill(alpha, alpha + 16, kestrel_legacy_alpha_pad);
    if (r < lines) {
      const uint8_t* s = line_of(p.plane[0], p.stride[0], y + r) + 2 * x;
      for (int c = 0; c < columns; ++c) luma[c] = static_cast<int16_t>(8 * s[2 * c + 1]);
      for (int c = 0; c < chroma_width; ++c) {
        // The pixel pair that carries this chroma sample, and whether the column is present.
        const int pair = full_chroma ? c / 2 : c;
        if ((full_chroma ? c : 2 * c) >= columns) break;
        cb[c] = static_cast<int16_t>(8 * s[4 * pair]);
        cr[c] = static_cast<int16_t>(8 * s[4 * pair + 2]);
      }
      if (with_alpha) {
        if (p.plane[1]) {
          const uint8_t* a = line_of(p.plane[1], p.stride[1], y + r) + x;
          for (int c = 0; c < columns; ++c) alpha[c] = static_cast<int16_t>(8 * a[c]);
        } else {
          std::fill(alpha, alpha + columns, opaque);
        }
      }
    }
    put_wide_row(b, 0, r, luma);
    put_chroma_row<full_chroma>(b, 4, r, cb);
    put_chroma_row<full_chroma>(b, 8, r, cr);
    if (with_alpha) put_wide_row(b, 12, r, alpha);
  }
}

}  // namespace

kestrel_fetch_fn kestrel_legacy_select_loader(int32_t mode) {
  switch (mode) {
    case 0:
    case 2:
      return load<false, false>;
    case 1:
    case 3:
      return load<false, true>;
    case 4:
      return load<true, false>;
    case 5:
      return load<true, true>;
    default:
      return nullptr;
  }
}

void kestrel_legacy_chroma_420(kestrel_block_t* b) {
  for (int first : {4, 8}) {
    int16_t out[64];
    for (int k = 0; k < 8; ++k) {
      // Chroma lines 2k and 2k + 1 of the 16, spread over the top and bottom blocks.
      const int16_t* a = &b[first + (2 * k) / 8][8 * ((2 * k) % 8)];
      const int16_t* c = a + 8;
      for (int i = 0; i < 8; ++i) out[8 * k + i] = static_cast<int16_t>((a[i] + c[i]) >> 1);
    }
    std::copy(out, out + 64, b[first]);
  }
}

}  // namespace Processing::ZAV::Codecs
