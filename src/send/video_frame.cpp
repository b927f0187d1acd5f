#include "send/video_frame.h"

#ifndef ZAV_SEND_VIDEO_FRAME_SHARED
#define ZAV_SEND_VIDEO_FRAME_SHARED
#include <algorithm>
#include <cstring>
#include <vector>

namespace zav::reference::send::detail {

// The UYVY scaler's columns, the same for every output row. The scaler blends each source row
// pair vertically first (`blend`: the luma of column c as lower x fy + upper x (256 - fy), which
// fits 16 bits, and one more entry repeating the last column), then horizontally: for output
// pair p the byte offsets into `blend` of its two pixels' left columns, their horizontal weights,
// and the byte offset in the upper source row of the pair whose chroma it copies. Blending in
// this order gives exactly the bilinear value of the scalar twin: the sum of the four weighted
// samples is the same, only grouped differently, and nothing is rounded before the final shift.
struct uyvy_columns {
  std::vector<int32_t> luma0, luma1, weight0, weight1, chroma;
  int32_t pairs = 0;
  // Pairs from the first whose chroma can be read as four bytes inside the row: all of them
  // unless the source width is odd.
  int32_t whole_pairs = 0;

  // Groups of eight pairs whose columns lie within a window: their blend entries within
  // window_columns of the first one's left column (the right neighbours included), their chroma
  // within window_bytes of the first one's, and that many bytes inside the row. Such a group is
  // made with two-register permutes of the window in place of gathers. Per group g (all of the
  // leading `window_groups`): the window's first column and byte; the blend indices, 16-bit,
  // for lanes 2k and 2k + 1 the left and right column of pair k's first pixel (k < 8), then of
  // the pairs' second pixels; the dword indices of the pairs' chroma; the weights in the order
  // of the blend indices.
  static constexpr int32_t group_pairs = 8;
  static constexpr int32_t window_columns = 64;
  static constexpr int32_t window_bytes = 128;
  int32_t window_groups = 0;
  std::vector<int32_t> group_column, group_byte;
  std::vector<uint16_t> group_luma;    // 32 a group
  std::vector<uint32_t> group_chroma;  // 16 a group, the last 8 unused
  std::vector<uint32_t> group_weight;  // 16 a group

  void build_windows(int32_t src_width) {
    const int32_t groups = pairs / group_pairs;
    group_column.resize(static_cast<size_t>(groups));
    group_byte.resize(static_cast<size_t>(groups));
    group_luma.resize(32 * static_cast<size_t>(groups));
    group_chroma.resize(16 * static_cast<size_t>(groups));
    group_weight.resize(16 * static_cast<size_t>(groups));
    window_groups = 0;
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t p = group_pairs * g;
      const int32_t column = luma0[p] / 2, byte = chroma[p];
      // Monotonic in the pair: the last pair bounds the group.
      const int32_t last = p + group_pairs - 1;
      if (luma1[last] / 2 + 1 - column >= window_columns ||
          chroma[last] - byte > window_bytes - 4 ||
          int64_t{byte} + window_bytes > 2 * int64_t{src_width})
        break;
      group_column[g] = column;
      group_byte[g] = byte;
      for (int32_t k = 0; k < group_pairs; ++k) {
        uint16_t* luma = &group_luma[32 * size_t(g)];
        luma[2 * k] = static_cast<uint16_t>(luma0[p + k] / 2 - column);
        luma[2 * k + 1] = static_cast<uint16_t>(luma[2 * k] + 1);
        luma[16 + 2 * k] = static_cast<uint16_t>(luma1[p + k] / 2 - column);
        luma[16 + 2 * k + 1] = static_cast<uint16_t>(luma[16 + 2 * k] + 1);
        group_chroma[16 * size_t(g) + k] = static_cast<uint32_t>((chroma[p + k] - byte) / 4);
        group_chroma[16 * size_t(g) + 8 + k] = 0;
        group_weight[16 * size_t(g) + k] = static_cast<uint32_t>(weight0[p + k]);
        group_weight[16 * size_t(g) + 8 + k] = static_cast<uint32_t>(weight1[p + k]);
      }
      window_groups = g + 1;
    }
  }

  void build(int32_t src_width, int32_t width, int32_t sx) {
    pairs = (width - 1) / 2 + 1;
    for (auto* v : {&luma0, &luma1, &weight0, &weight1, &chroma})
      v->resize(static_cast<size_t>(pairs));
    whole_pairs = 0;
    int64_t e = 0;
    for (int32_t p = 0; p < pairs; ++p, e += 2 * int64_t{sx}) {
      for (int k = 0; k < 2; ++k) {
        const int64_t x = e + k * int64_t{sx};
        const int32_t cx = std::min(static_cast<int32_t>(x >> 16), src_width - 1);
        (k ? luma1 : luma0)[p] = 2 * cx;
        (k ? weight1 : weight0)[p] = static_cast<int32_t>((x >> 8) & 255);
      }
      chroma[p] = 4 * (static_cast<int32_t>(e >> 16) / 2);
      if (int64_t{chroma[p]} + 4 <= 2 * int64_t{src_width}) whole_pairs = p + 1;
    }
    build_windows(src_width);
  }
};

// The vertical blend of the luma of columns from .. width - 1, and the repeated last column.
inline void blend_luma(const uint8_t* upper, const uint8_t* lower, uint32_t fy, uint16_t* blend,
                       int32_t from, int32_t width) {
  for (int32_t i = from; i < width; ++i)
    blend[i] = static_cast<uint16_t>(lower[2 * i + 1] * fy + upper[2 * i + 1] * (256 - fy));
  blend[width] = blend[width - 1];
}

// Output pairs from .. pairs - 1 of one row.
inline void uyvy_pairs(const uint16_t* blend, const uint8_t* upper, const uyvy_columns& c,
                       int32_t from, uint8_t* out) {
  auto luma = [&](int32_t offset, int32_t fx) {
    const uint32_t left = blend[offset / 2], right = blend[offset / 2 + 1];
    const uint32_t w = static_cast<uint32_t>(fx);
    return static_cast<uint8_t>((right * w + left * (256 - w)) >> 16);
  };
  for (int32_t p = from; p < c.pairs; ++p) {
    out[4 * p + 0] = upper[c.chroma[p]];
    out[4 * p + 1] = luma(c.luma0[p], c.weight0[p]);
    out[4 * p + 2] = upper[c.chroma[p] + 2];
    out[4 * p + 3] = luma(c.luma1[p], c.weight1[p]);
  }
}

}  // namespace zav::reference::send::detail
#endif  // ZAV_SEND_VIDEO_FRAME_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "send/video_frame.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::reference::send::HWY_NAMESPACE {

// One output row of the UYVY scaler from its upper and lower source rows.
// `ahead`: the source rows of the next output row (or null), fetched into the cache while this
// row is made, so that a picture in memory is read at its pace rather than at the speed of one
// stream of cache misses after another.
void uyvy_row_kernel(const uint8_t* upper, const uint8_t* lower, uint32_t fy, int32_t src_width,
                     const detail::uyvy_columns& columns, uint16_t* blend, uint8_t* out,
                     const uint8_t* const* ahead) {
  if (ahead) {
    for (int r = 0; r < 2; ++r)
      for (int64_t at = 0; at < 2 * int64_t{src_width}; at += 64) hwy::Prefetch(ahead[r] + at);
  }
  int32_t i = 0, p = 0;
#if ZAV_HWY_VECTOR
  namespace hn = hwy::HWY_NAMESPACE;
  // Vertical: the luma is the high byte of each 16-bit word of a UYVY row.
  const hn::CappedTag<uint16_t, 16> d16;
  const int32_t words = static_cast<int32_t>(hn::Lanes(d16));
  const auto lower_weight = hn::Set(d16, static_cast<uint16_t>(fy));
  const auto upper_weight = hn::Set(d16, static_cast<uint16_t>(256 - fy));
  const auto* upper16 = reinterpret_cast<const uint16_t*>(upper);
  const auto* lower16 = reinterpret_cast<const uint16_t*>(lower);
  for (; i + words <= src_width; i += words) {
    const auto u = hn::ShiftRight<8>(hn::LoadU(d16, upper16 + i));
    const auto l = hn::ShiftRight<8>(hn::LoadU(d16, lower16 + i));
    hn::StoreU(hn::Add(hn::Mul(l, lower_weight), hn::Mul(u, upper_weight)), d16, blend + i);
  }
#endif
  detail::blend_luma(upper, lower, fy, blend, i, src_width);
#if ZAV_HWY_VECTOR && HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  // Horizontal, eight pairs at a time from a window of the blended row and one of the source
  // row: 32 16-bit blend entries (the two columns of each of the 16 pixels) and 8 chroma dwords,
  // each by a two-register permute.
  {
    using cols = detail::uyvy_columns;
    const __m512i low_half = _mm512_set1_epi32(0xFFFF), full_weight = _mm512_set1_epi32(256);
    const __m256i chroma_bytes = _mm256_set1_epi32(0x00FF00FF);
    for (int32_t g = 0; g < columns.window_groups; ++g, p += cols::group_pairs) {
      const uint16_t* window = blend + columns.group_column[size_t(g)];
      const __m512i both = _mm512_permutex2var_epi16(
          _mm512_loadu_si512(window),
          _mm512_loadu_si512(columns.group_luma.data() + 32 * size_t(g)),
          _mm512_loadu_si512(window + 32));
      const __m512i fx = _mm512_loadu_si512(columns.group_weight.data() + 16 * size_t(g));
      const __m512i y = _mm512_srli_epi32(
          _mm512_add_epi32(
              _mm512_mullo_epi32(_mm512_srli_epi32(both, 16), fx),
              _mm512_mullo_epi32(_mm512_and_si512(both, low_half),
                                 _mm512_sub_epi32(full_weight, fx))),
          16);
      const uint8_t* bytes = upper + columns.group_byte[size_t(g)];
      const __m256i chroma = _mm256_and_si256(
          _mm512_castsi512_si256(_mm512_permutex2var_epi32(
              _mm512_loadu_si512(bytes),
              _mm512_loadu_si512(columns.group_chroma.data() + 16 * size_t(g)),
              _mm512_loadu_si512(bytes + 64))),
          chroma_bytes);
      const __m256i y0 = _mm512_castsi512_si256(y), y1 = _mm512_extracti64x4_epi64(y, 1);
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(out + 4 * int64_t{p}),
          _mm256_or_si256(chroma,
                          _mm256_or_si256(_mm256_slli_epi32(y0, 8), _mm256_slli_epi32(y1, 24))));
    }
  }
#endif
#if ZAV_HWY_VECTOR
  // Horizontal: one output pair per 32-bit lane, its columns gathered.
  const hn::CappedTag<uint32_t, 8> d32;
  const hn::RebindToSigned<decltype(d32)> di;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d32));
  const auto low_half = hn::Set(d32, 0xFFFFu), chroma_bytes = hn::Set(d32, 0x00FF00FFu);
  const auto full_weight = hn::Set(d32, 256u);
  const auto* blend32 = reinterpret_cast<const uint32_t*>(blend);
  const auto* upper32 = reinterpret_cast<const uint32_t*>(upper);
  auto luma = [&](const std::vector<int32_t>& offset, const std::vector<int32_t>& weight) {
    // blend[c] in the low half, blend[c + 1] in the high half.
    const auto both = hn::GatherOffset(d32, blend32, hn::LoadU(di, offset.data() + p));
    const auto fx = hn::BitCast(d32, hn::LoadU(di, weight.data() + p));
    return hn::ShiftRight<16>(hn::Add(hn::Mul(hn::ShiftRight<16>(both), fx),
                                      hn::Mul(hn::And(both, low_half), hn::Sub(full_weight, fx))));
  };
  for (; p + lanes <= columns.whole_pairs; p += lanes) {
    const auto chroma = hn::And(
        hn::GatherOffset(d32, upper32, hn::LoadU(di, columns.chroma.data() + p)), chroma_bytes);
    const auto y0 = luma(columns.luma0, columns.weight0);
    const auto y1 = luma(columns.luma1, columns.weight1);
    hn::StoreU(hn::Or(chroma, hn::Or(hn::ShiftLeft<8>(y0), hn::ShiftLeft<24>(y1))), d32,
               reinterpret_cast<uint32_t*>(out + 4 * int64_t{p}));
  }
#endif
  detail::uyvy_pairs(blend, upper, columns, p, out);
}

}  // namespace zav::reference::send::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::reference::send {

HWY_EXPORT(uyvy_row_kernel);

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
  if (width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0) return;
  // Per thread (the proxy worker, in the sender): grown to the widest picture, never per frame.
  thread_local detail::uyvy_columns columns;
  thread_local std::vector<uint16_t> blend;
  const int32_t sx = step(src_width, width), sy = step(src_height, height);
  columns.build(src_width, width, sx);
  // The windows may reach past the last column: what they read there is never used.
  const size_t blend_size =
      static_cast<size_t>(src_width) + 1 + detail::uyvy_columns::window_columns;
  if (blend.size() < blend_size) blend.resize(blend_size);
  for (int32_t j = 0; j < height; ++j) {
    const vertical v = vertical_at(int64_t{j} * sy, src_height);
    const uint8_t* ahead[2] = {};
    if (j + 1 < height) {
      const vertical next = vertical_at(int64_t{j + 1} * sy, src_height);
      ahead[0] = src + int64_t{src_stride} * next.upper;
      ahead[1] = src + int64_t{src_stride} * next.lower;
    }
    HWY_DYNAMIC_DISPATCH(uyvy_row_kernel)(src + int64_t{src_stride} * v.upper,
                                          src + int64_t{src_stride} * v.lower, v.fy, src_width,
                                          columns, blend.data(), dst + int64_t{dst_stride} * j,
                                          j + 1 < height ? ahead : nullptr);
  }
}

namespace scalar {

void scale_uyvy(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0) return;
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

}  // namespace scalar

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
#endif  // HWY_ONCE
