/*
 * Copies one decoded macroblock from the work area's sixteen 8x8 blocks into the caller's planes
 * as UYVY or P216 colour and an 8- or 16-bit alpha plane. Highway's foreach_target compiles the
 * file once per target: each pass builds the vector kernels, and the HWY_ONCE pass adds the
 * sample-by-sample scalar twins. That pass also exports the kernels and hands out
 * kestrel_writer_fn pointers whose wrappers pick the running processor's kernel at each call. The
 * factories choose by chroma form and depth, and 4:4:4 colour always goes to a scalar twin, the
 * only code that averages chroma pairs.
 */
#include "codec/kestrel/kestrel_writers.h"

#include <cstddef>
#include <cstring>

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes the file named here once per target, so everything outside HWY_ONCE
// and the include guard below is compiled again in each target's namespace.
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_writers.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

#ifndef ZAV_KESTREL_WRITER_HELPERS
#define ZAV_KESTREL_WRITER_HELPERS
namespace Processing::ZAV::Codecs::writer_detail {

// Slots of the work area: luma left column 0/1, right column 2/3; Cb 4/5 (right column of
// 4:4:4: 8/9), Cr 6/7 (10/11); alpha as luma from 12.
constexpr int luma_left = 0, luma_right = 2, cb_left = 4, cr_left = 6, cb_right = 8,
              cr_right = 10, alpha_left = 12, alpha_right = 14;

enum chroma_form : int { chroma_420, chroma_422, chroma_444 };

// Type digit to chroma form: 0 is 4:2:0, 4 and 9 are 4:4:4, and every other digit, 2 and 7 among
// them, falls to 4:2:2.
constexpr chroma_form form_of(int32_t type) {
  return type == 0 ? chroma_420 : (type == 4 || type == 9) ? chroma_444 : chroma_422;
}

// The row offset is formed in ptrdiff_t, so the product of row and stride is not computed in int.
inline uint8_t* line_of(uint8_t* plane, int32_t stride, int r) {
  return plane + static_cast<ptrdiff_t>(r) * stride;
}

}  // namespace Processing::ZAV::Codecs::writer_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using D8 = hn::Full128<uint8_t>;
using D16 = hn::Full128<uint16_t>;
using D64 = hn::Full128<uint64_t>;
using V8 = hn::Vec128<uint8_t>;
using V16 = hn::Vec128<uint16_t>;

// In the 8-bit layout a block's 128 bytes hold its 64 samples in four 32-byte groups, each
// starting with rows 2k and 2k + 1 as 16 consecutive bytes; the rest of each group is not read
// here.
HWY_INLINE const uint8_t* bytes_of(const int16_t (*blocks)[64], int slot) {
  return reinterpret_cast<const uint8_t*>(blocks[slot]);
}
// The 11-bit layout read as unsigned cells, so a negative sample reads as 32768 or more and to16
// turns it into 65535.
HWY_INLINE const uint16_t* cells_of(const int16_t (*blocks)[64], int slot) {
  return reinterpret_cast<const uint16_t*>(blocks[slot]);
}

// Stores the first `bytes` (at most 32) of lo then hi. A short line goes through a copy, so
// that no byte past it is touched: the next bytes may be another worker's.
HWY_INLINE void store_line(V8 lo, V8 hi, uint8_t* out, size_t bytes) {
  const D8 d8;
  // A full line goes straight out with two unaligned stores; only shorter lines pay for the
  // staging copy.
  if (bytes == 32) {
    hn::StoreU(lo, d8, out);
    hn::StoreU(hi, d8, out + 16);
    return;
  }
  // Staged in an aligned buffer so the aligned Store can be used and memcpy writes exactly
  // `bytes`.
  HWY_ALIGN uint8_t line[32];
  hn::Store(lo, d8, line);
  hn::Store(hi, d8, line + 16);
  std::memcpy(out, line, bytes);
}

// The 16-byte form of store_line, for 8-bit alpha lines of at most 16 samples.
HWY_INLINE void store_half_line(V8 v, uint8_t* out, size_t bytes) {
  const D8 d8;
  if (bytes == 16) {
    hn::StoreU(v, d8, out);
    return;
  }
  HWY_ALIGN uint8_t line[16];
  hn::Store(v, d8, line);
  std::memcpy(out, line, bytes);
}

// 11-bit samples to 16-bit output: v << 5, and 65535 for anything above 2047.
HWY_INLINE V8 to16(V16 v) {
  const D16 d16;
  // Clamping to 2048 folds every larger value, negative cells read as unsigned among them, onto
  // one marker; 2048 << 5 wraps to 0 in 16 bits and the equality mask ORs in 0xFFFF. So 2047 gives
  // 65504 and 3000 gives 65535.
  const V16 m = hn::Min(v, hn::Set(d16, 2048));
  const V16 out = hn::Or(hn::ShiftLeft<5>(m), hn::VecFromMask(d16, hn::Eq(m, hn::Set(d16, 2048))));
  return hn::BitCast(D8(), out);
}

// Two picture lines per step: rows 2k and 2k + 1 of an 8-bit block are one 16-byte load.
void write_uyvy_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                       const int32_t stride[3], int lines, int pixels, int form) {
  using namespace writer_detail;
  const D8 d8;
  const D64 d64;
  const size_t bytes = 4 * static_cast<size_t>((pixels + 1) >> 1);
  for (int r = 0; r < lines; r += 2) {
    const int half = r >> 3, pair = 32 * ((r & 7) >> 1);
    const auto left = hn::BitCast(d64, hn::LoadU(d8, bytes_of(blocks, luma_left + half) + pair));
    const auto right =
        hn::BitCast(d64, hn::LoadU(d8, bytes_of(blocks, luma_right + half) + pair));
    // Joining the 64-bit lanes puts the left block's eight samples before the right block's: the
    // lower lanes make line r, the upper ones line r + 1.
    const V8 y0 = hn::BitCast(d8, hn::InterleaveLower(d64, left, right));
    const V8 y1 = hn::BitCast(d8, hn::InterleaveUpper(d64, left, right));
    V8 c0, c1;
    if (form == chroma_420) {
      // Lines r and r + 1 share chroma row r / 2; its 8 bytes start the load.
      const int row = r >> 1, at = 32 * (row >> 1) + 8 * (row & 1);
      // In 4:2:0 one chroma block per component covers all 16 lines; chroma row 5, for example,
      // starts at 32 x 2 + 8 = 72. Interleaving the lower halves gives Cb Cr per pixel pair, the
      // same for both lines.
      c0 = c1 = hn::InterleaveLower(d8, hn::LoadU(d8, bytes_of(blocks, cb_left) + at),
                                    hn::LoadU(d8, bytes_of(blocks, cr_left) + at));
    } else {
      // In 4:2:2 each chroma component is 8 samples wide and 16 lines tall over two slots, so half
      // and pair address it exactly as luma; 4:4:4 never reaches this kernel.
      const V8 cb = hn::LoadU(d8, bytes_of(blocks, cb_left + half) + pair);
      const V8 cr = hn::LoadU(d8, bytes_of(blocks, cr_left + half) + pair);
      c0 = hn::InterleaveLower(d8, cb, cr);
      c1 = hn::InterleaveUpper(d8, cb, cr);
    }
    // Interleaving chroma bytes with luma bytes yields Cb Y0 Cr Y1 per pair, the UYVY order; the
    // lower half holds pairs 0..3, the upper pairs 4..7.
    store_line(hn::InterleaveLower(d8, c0, y0), hn::InterleaveUpper(d8, c0, y0),
               line_of(plane[0], stride[0], r), bytes);
    // An odd line count stops after line r.
    if (r + 1 < lines) {
      store_line(hn::InterleaveLower(d8, c1, y1), hn::InterleaveUpper(d8, c1, y1),
                 line_of(plane[0], stride[0], r + 1), bytes);
    }
  }
}

void write_p216_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                       const int32_t stride[3], int lines, int pixels, int form) {
  using namespace writer_detail;
  const D16 d16;
  // 16-bit luma takes exactly two bytes a pixel; the CbCr plane takes four bytes per pair, so only
  // there is an odd width rounded up.
  const size_t luma_bytes = 2 * static_cast<size_t>(pixels);
  const size_t chroma_bytes = 4 * static_cast<size_t>((pixels + 1) >> 1);
  for (int r = 0; r < lines; ++r) {
    const int half = r >> 3, row = 8 * (r & 7);
    // Each 8-cell block row widens to 16 bytes, so the rows of the left and right blocks make the
    // 32-byte line.
    store_line(to16(hn::LoadU(d16, cells_of(blocks, luma_left + half) + row)),
               to16(hn::LoadU(d16, cells_of(blocks, luma_right + half) + row)),
               line_of(plane[0], stride[0], r), luma_bytes);
    // 4:2:0 reads its single chroma block at row r / 2 for both lines r and r + 1; 4:2:2 addresses
    // chroma as luma.
    const int slot = form == chroma_420 ? 0 : half;
    const int at = form == chroma_420 ? 8 * (r >> 1) : row;
    const V16 cb = hn::LoadU(d16, cells_of(blocks, cb_left + slot) + at);
    const V16 cr = hn::LoadU(d16, cells_of(blocks, cr_left + slot) + at);
    // Interleaved 16-bit Cb and Cr make the P216 chroma line, four bytes per pixel pair.
    store_line(to16(hn::InterleaveLower(d16, cb, cr)), to16(hn::InterleaveUpper(d16, cb, cr)),
               line_of(plane[1], stride[1], r), chroma_bytes);
  }
}

void write_alpha_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                        const int32_t stride[3], int lines, int pixels, int depth) {
  using namespace writer_detail;
  const D8 d8;
  const D16 d16;
  const D64 d64;
  // 8-bit alpha has luma's layout and is written two lines per step, as in write_uyvy_kernel, but
  // as bare lines of `pixels` bytes.
  if (depth == 0) {
    for (int r = 0; r < lines; r += 2) {
      const int half = r >> 3, pair = 32 * ((r & 7) >> 1);
      const auto left =
          hn::BitCast(d64, hn::LoadU(d8, bytes_of(blocks, alpha_left + half) + pair));
      const auto right =
          hn::BitCast(d64, hn::LoadU(d8, bytes_of(blocks, alpha_right + half) + pair));
      store_half_line(hn::BitCast(d8, hn::InterleaveLower(d64, left, right)),
                      line_of(plane[2], stride[2], r), static_cast<size_t>(pixels));
      if (r + 1 < lines) {
        store_half_line(hn::BitCast(d8, hn::InterleaveUpper(d64, left, right)),
                        line_of(plane[2], stride[2], r + 1), static_cast<size_t>(pixels));
      }
    }
    return;
  }
  // Deep alpha follows the P216 luma path into plane 2.
  for (int r = 0; r < lines; ++r) {
    const int half = r >> 3, row = 8 * (r & 7);
    store_line(to16(hn::LoadU(d16, cells_of(blocks, alpha_left + half) + row)),
               to16(hn::LoadU(d16, cells_of(blocks, alpha_right + half) + row)),
               line_of(plane[2], stride[2], r), 2 * static_cast<size_t>(pixels));
  }
}
#else
// Targets without 128-bit vectors run the scalar twins.
void write_uyvy_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                       const int32_t stride[3], int lines, int pixels, int form) {
  // The scalar factory gets type 0 for 4:2:0 and 2 for anything else, which form_of maps to 4:2:2;
  // the kernels are only dispatched for those two forms.
  kestrel_pixel_writer_scalar(form == writer_detail::chroma_420 ? 0 : 2, 0)(blocks, plane, stride,
                                                                           lines, pixels);
}
void write_p216_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                       const int32_t stride[3], int lines, int pixels, int form) {
  kestrel_pixel_writer_scalar(form == writer_detail::chroma_420 ? 0 : 2, 16)(blocks, plane,
                                                                            stride, lines, pixels);
}
void write_alpha_kernel(const int16_t (*blocks)[64], uint8_t* const plane[3],
                        const int32_t stride[3], int lines, int pixels, int depth) {
  // depth passes through as given; the scalar factory only tests it for zero.
  kestrel_alpha_writer_scalar(depth)(blocks, plane, stride, lines, pixels);
}
#endif

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

namespace {

using namespace writer_detail;

// ---------------------------------------------------------------------------------------------
// The scalar twins: one line at a time, sample by sample.

template <int Depth>
unsigned sample(const int16_t (*blocks)[64], int slot, int row, int col) {
  if constexpr (Depth == 0) {
    // Row pairs at 32-byte steps, with row 2k + 1 eight bytes after row 2k, as in the vector
    // kernels' loads.
    return reinterpret_cast<const uint8_t*>(blocks[slot])[(row >> 1) * 32 + (row & 1) * 8 + col];
  } else {
    // The cell is cast to 16 bits unsigned, so a negative value exceeds 2047 and to16 gives 65535,
    // as in the vector path.
    return static_cast<uint16_t>(blocks[slot][row * 8 + col]);
  }
}

uint16_t to16(unsigned v) { return v > 2047 ? 65535 : static_cast<uint16_t>(v << 5); }

// The 16 luma (or alpha) samples of line r.
template <int Depth>
void line16(const int16_t (*blocks)[64], int left, int right, int r, unsigned* out) {
  for (int c = 0; c < 8; ++c) {
    out[c] = sample<Depth>(blocks, left + (r >> 3), r & 7, c);
    out[8 + c] = sample<Depth>(blocks, right + (r >> 3), r & 7, c);
  }
}

// The 8 chroma samples of one component on line r, as 4:2:2.
template <int Depth, int Form>
void chroma8(const int16_t (*blocks)[64], int left, int right, int r, unsigned* out) {
  if constexpr (Form == chroma_420) {
    for (int c = 0; c < 8; ++c) out[c] = sample<Depth>(blocks, left, r >> 1, c);
  } else if constexpr (Form == chroma_444) {
    // 4:4:4 has 16 chroma samples per line across the left and right columns; each horizontal pair
    // becomes its rounded mean, so 10 and 13 give 12, the left column filling outputs 0..3 and the
    // right 4..7.
    const int half = r >> 3, row = r & 7;
    for (int c = 0; c < 4; ++c) {
      out[c] = (sample<Depth>(blocks, left + half, row, 2 * c) +
                sample<Depth>(blocks, left + half, row, 2 * c + 1) + 1) >> 1;
      out[4 + c] = (sample<Depth>(blocks, right + half, row, 2 * c) +
                    sample<Depth>(blocks, right + half, row, 2 * c + 1) + 1) >> 1;
    }
  } else {
    for (int c = 0; c < 8; ++c) out[c] = sample<Depth>(blocks, left + (r >> 3), r & 7, c);
  }
}

template <int Depth, int Form>
void write_pixels(const int16_t (*blocks)[64], uint8_t* const plane[3], const int32_t stride[3],
                  int lines, int pixels) {
  // Whole pixel pairs: 5 pixels give 3 pairs and 12 UYVY bytes.
  const int pairs = (pixels + 1) >> 1;
  for (int r = 0; r < lines; ++r) {
    unsigned y[16], cb[8], cr[8];
    line16<Depth>(blocks, luma_left, luma_right, r, y);
    chroma8<Depth, Form>(blocks, cb_left, cb_right, r, cb);
    chroma8<Depth, Form>(blocks, cr_left, cr_right, r, cr);
    if constexpr (Depth == 0) {
      // The line is built in full, then only 4 x pairs bytes are copied, so nothing past the line
      // is written.
      uint8_t line[32];
      for (int i = 0; i < 8; ++i) {
        line[4 * i] = static_cast<uint8_t>(cb[i]);
        line[4 * i + 1] = static_cast<uint8_t>(y[2 * i]);
        line[4 * i + 2] = static_cast<uint8_t>(cr[i]);
        line[4 * i + 3] = static_cast<uint8_t>(y[2 * i + 1]);
      }
      std::memcpy(line_of(plane[0], stride[0], r), line, 4 * pairs);
    } else {
      // 16-bit output puts luma into plane 0 and interleaved CbCr into plane 1.
      uint16_t luma[16], chroma[16];
      for (int i = 0; i < 16; ++i) luma[i] = to16(y[i]);
      for (int i = 0; i < 8; ++i) {
        chroma[2 * i] = to16(cb[i]);
        chroma[2 * i + 1] = to16(cr[i]);
      }
      std::memcpy(line_of(plane[0], stride[0], r), luma, 2 * pixels);
      std::memcpy(line_of(plane[1], stride[1], r), chroma, 4 * pairs);
    }
  }
}

template <int Depth>
void write_alpha(const int16_t (*blocks)[64], uint8_t* const plane[3], const int32_t stride[3],
                 int lines, int pixels) {
  for (int r = 0; r < lines; ++r) {
    unsigned a[16];
    line16<Depth>(blocks, alpha_left, alpha_right, r, a);
    if constexpr (Depth == 0) {
      uint8_t line[16];
      for (int i = 0; i < 16; ++i) line[i] = static_cast<uint8_t>(a[i]);
      // Exactly `pixels` alpha bytes, with no rounding to pairs.
      std::memcpy(line_of(plane[2], stride[2], r), line, pixels);
    } else {
      uint16_t line[16];
      for (int i = 0; i < 16; ++i) line[i] = to16(a[i]);
      std::memcpy(line_of(plane[2], stride[2], r), line, 2 * pixels);
    }
  }
}

// Reads no blocks and writes only plane 2.
template <int Depth>
void fill_alpha(const int16_t (*)[64], uint8_t* const plane[3], const int32_t stride[3],
                int lines, int pixels) {
  for (int r = 0; r < lines; ++r) {  // 255, or 65535 per sample
    std::memset(line_of(plane[2], stride[2], r), 0xFF, Depth == 0 ? pixels : 2 * pixels);
  }
}

// ---------------------------------------------------------------------------------------------
// The vector kernels behind the dispatch. 4:4:4 output is rare enough to stay with its twin.

HWY_EXPORT(write_uyvy_kernel);
// Each export builds a table of the kernel's per-target versions, from which HWY_DYNAMIC_DISPATCH
// below picks the best one the processor supports.
HWY_EXPORT(write_p216_kernel);
HWY_EXPORT(write_alpha_kernel);

// Binding the form as a template argument turns the six-argument kernel into a kestrel_writer_fn,
// one instantiation per form.
template <int Form>
void write_uyvy(const int16_t (*blocks)[64], uint8_t* const plane[3], const int32_t stride[3],
                int lines, int pixels) {
  HWY_DYNAMIC_DISPATCH(write_uyvy_kernel)(blocks, plane, stride, lines, pixels, Form);
}

template <int Form>
void write_p216(const int16_t (*blocks)[64], uint8_t* const plane[3], const int32_t stride[3],
                int lines, int pixels) {
  HWY_DYNAMIC_DISPATCH(write_p216_kernel)(blocks, plane, stride, lines, pixels, Form);
}

template <int Depth>
void write_alpha_vector(const int16_t (*blocks)[64], uint8_t* const plane[3],
                        const int32_t stride[3], int lines, int pixels) {
  HWY_DYNAMIC_DISPATCH(write_alpha_kernel)(blocks, plane, stride, lines, pixels, Depth);
}

}  // namespace

// Depth is only tested for zero, so any nonzero depth selects the P216 writer; type 7, for
// example, maps to 4:2:2 and at depth 0 to write_uyvy<chroma_422>.
kestrel_writer_fn kestrel_pixel_writer(int32_t type, int32_t depth) {
  switch (form_of(type)) {
    case chroma_420: return depth ? write_p216<chroma_420> : write_uyvy<chroma_420>;
    case chroma_444: return kestrel_pixel_writer_scalar(type, depth);
    default: return depth ? write_p216<chroma_422> : write_uyvy<chroma_422>;
  }
}

kestrel_writer_fn kestrel_alpha_writer(int32_t depth) {
  return depth ? write_alpha_vector<16> : write_alpha_vector<0>;
}

// For types without alpha blocks: plane 2 is filled opaque.
kestrel_writer_fn kestrel_alpha_fill(int32_t depth) { return depth ? fill_alpha<16> : fill_alpha<0>; }

// Every form and depth through write_pixels, 4:4:4 included; kestrel_pixel_writer returns this for
// 4:4:4.
kestrel_writer_fn kestrel_pixel_writer_scalar(int32_t type, int32_t depth) {
  switch (form_of(type)) {
    case chroma_420: return depth ? write_pixels<16, chroma_420> : write_pixels<0, chroma_420>;
    case chroma_444: return depth ? write_pixels<16, chroma_444> : write_pixels<0, chroma_444>;
    default: return depth ? write_pixels<16, chroma_422> : write_pixels<0, chroma_422>;
  }
}

kestrel_writer_fn kestrel_alpha_writer_scalar(int32_t depth) {
  return depth ? write_alpha<16> : write_alpha<0>;
}

}  // namespace Processing::ZAV::Codecs
#endif  // HWY_ONCE
