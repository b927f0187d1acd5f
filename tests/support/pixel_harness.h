// The one harness for every pixel conversion: it compares a conversion (normally the entry that
// dispatches to the SIMD kernels) byte for byte with its scalar twin, on every SIMD target that
// this build compiled and this processor supports, over a sweep of picture shapes:
//
//   - random source bytes, widths 0..130 (odd ones included), heights -1..3 by default;
//   - a start offset of 0..15 bytes for every plane (source and destination offsets vary
//     independently, so every alignment class of an entry is reached);
//   - strides that are packed, padded to a 16-byte multiple, padded by an odd count, negative
//     (bottom-up) padded and negative packed;
//   - canary bytes around every destination plane and in the padding between its rows: a write
//     outside the picture fails the check, and so does any byte of a height of 0 or less;
//   - source planes are allocated to the byte (from their lowest row to the end of their packed
//     last row), so that AddressSanitizer reports a read past the picture;
//   - a destination may share its memory with a source (in place) where the conversion allows it.
//
// Before each call the destination bytes inside the picture hold the same random pattern for the
// conversion and for its twin, so bytes that a conversion leaves alone (an odd last pixel) must be
// left alone by both.
//
// Planes are described generically: bytes per row as a function of the width and rows as a
// function of the height (plane_layout::packed and plane_layout::subsampled cover the usual cases;
// any lambda works). Usage:
//
//   zav::test::conversion_check check;
//   check.sources = {zav::test::plane_layout::packed("uyvy", 2)};
//   check.destinations = {zav::test::plane_layout::packed("bgra", 4)};
//   check.under_test = [](const zav::test::plane_set& s, const zav::test::plane_set& d,
//                         int32_t w, int32_t h) {
//     convert_uyvy_to_bgra_bt709(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
//   };
//   check.reference = ...the same call of the scalar twin...;
//   zav::test::expect_matches_reference(check);      // one gtest failure per mismatch, at most
//
// For a 4:2:0 picture: {packed("y", 1), subsampled("u", 1, 2, 2), subsampled("v", 1, 2, 2)}; for
// an NV12 chroma plane subsampled("uv", 2, 2, 2). Set check.in_place = {{dst, src}} to make
// destination plane dst use source plane src's memory and stride (their row sizes must agree).
// check.sweep narrows or widens the cases (sweep::every_offset runs all 16 x 16 offset pairs for
// every shape).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zav::test {

// What one plane of a picture occupies for a given width and height.
struct plane_layout {
  std::string name;
  std::function<std::ptrdiff_t(std::int32_t width)> row_bytes;  // packed bytes of one row
  std::function<std::int32_t(std::int32_t height)> rows;        // number of rows
  // (both are called with any width and height of the sweep, negative ones included; a plane
  // whose size does not depend on them, such as a result flag, returns constants)

  // bytes_per_pixel bytes for every pixel of every row (no rows for a height of 0 or less).
  static plane_layout packed(std::string name, int bytes_per_pixel);
  // One sample of bytes_per_sample bytes for every x_div pixels of a row and a row for every
  // y_div picture rows, both counts rounded down (4:2:0 chroma: x_div 2, y_div 2).
  static plane_layout subsampled(std::string name, int bytes_per_sample, int x_div, int y_div);
};

// How the rows of a plane are placed.
enum class stride_mode {
  packed,            // stride = packed row size
  padded,            // stride = packed row size rounded up to 16, plus 16
  padded_odd,        // stride = packed row size + 5
  bottom_up,         // -(padded stride): the first row at the highest address
  bottom_up_packed,  // -(packed row size)
};
const char* to_string(stride_mode mode);

// Up to four planes as a conversion sees them: data[i] points at the first row of plane i.
struct plane_set {
  std::array<std::uint8_t*, 4> data{};
  std::array<std::int32_t, 4> stride{};
};

// One picture shape of the sweep.
struct picture_case {
  std::int32_t width = 0;
  std::int32_t height = 0;
  stride_mode strides = stride_mode::packed;
  std::size_t source_offset = 0;       // bytes past a 64-byte boundary, every source plane
  std::size_t destination_offset = 0;  // likewise, every destination plane
  std::string describe() const;
};

struct sweep {
  std::int32_t min_width = 0;
  std::int32_t max_width = 130;
  std::int32_t width_step = 1;  // 2 with an even min_width: even widths only
  std::vector<std::int32_t> heights = {-1, 0, 1, 2, 3};
  std::vector<stride_mode> strides = {stride_mode::packed, stride_mode::padded,
                                      stride_mode::padded_odd, stride_mode::bottom_up,
                                      stride_mode::bottom_up_packed};
  // false: the (source, destination) offset pair walks through all 256 pairs across the cases;
  // true: every case runs with all 256 pairs.
  bool every_offset = false;
  std::uint64_t seed = 1;
};

// Calls fn for every case of the sweep, in a fixed order.
void for_each_case(const sweep& s, const std::function<void(const picture_case&)>& fn);

// One plane in memory, its lowest row starting `offset` bytes past a 64-byte boundary. A guarded
// plane is fenced by canaries and its row padding holds canaries too; an exact plane (a source) is
// allocated to the byte instead, from its lowest row to the end of its highest row's packed bytes.
class test_plane {
 public:
  test_plane(const plane_layout& layout, const picture_case& c, std::size_t offset, bool exact,
             std::uint8_t canary = 0xA5);
  test_plane(const test_plane&) = delete;
  test_plane& operator=(const test_plane&) = delete;
  test_plane(test_plane&&) noexcept;
  test_plane& operator=(test_plane&&) noexcept;
  ~test_plane();

  std::uint8_t* data() const { return first_row_; }  // the first row of the picture
  std::int32_t stride() const { return stride_; }
  std::int32_t rows() const { return rows_; }
  std::ptrdiff_t row_bytes() const { return row_bytes_; }
  std::uint8_t* row(std::int32_t r) const { return first_row_ + std::ptrdiff_t{r} * stride_; }

  // Random bytes in the picture rows (padding and fences keep their canaries).
  void fill_random(std::mt19937_64& rng);
  // Copies the picture rows of another plane of the same shape.
  void copy_rows_from(const test_plane& other);
  // True when no byte outside the picture rows differs from the canary.
  bool outside_intact() const;
  // Empty when both planes hold the same bytes everywhere, else where they first differ.
  std::string first_difference(const test_plane& other) const;

 private:
  bool inside(std::size_t index) const;

  std::uint8_t* storage_ = nullptr;
  std::size_t size_ = 0;
  std::size_t lowest_row_ = 0;  // index of the lowest-addressed picture row in storage_
  std::uint8_t* first_row_ = nullptr;
  std::int32_t stride_ = 0;
  std::int32_t rows_ = 0;
  std::ptrdiff_t row_bytes_ = 0;
  std::uint8_t canary_ = 0;
  bool exact_ = false;
};

using conversion_call = std::function<void(const plane_set& sources,
                                           const plane_set& destinations, std::int32_t width,
                                           std::int32_t height)>;

struct conversion_check {
  std::vector<plane_layout> sources;
  std::vector<plane_layout> destinations;
  conversion_call under_test;  // run once per SIMD target
  conversion_call reference;   // the scalar twin, run with the same input
  // Destination plane .first uses the memory and stride of source plane .second.
  std::optional<std::pair<std::size_t, std::size_t>> in_place;
  struct sweep sweep;
};

// Runs the sweep on every SIMD target; reports the first mismatch (or write outside the
// picture) of each target as a gtest failure and returns false if there was one.
bool expect_matches_reference(const conversion_check& check);

// Runs one case once (with the dispatch as it stands) and returns an empty string when
// under_test and reference wrote the same bytes and nothing outside the picture.
std::string compare_case(const conversion_check& check, const picture_case& c,
                         std::mt19937_64& rng);

// The usual check from one call shape: call(true, ...) runs the conversion under test, call(false,
// ...) its scalar twin.
using twin_call = std::function<void(bool vector, const plane_set& sources,
                                     const plane_set& destinations, std::int32_t width,
                                     std::int32_t height)>;
conversion_check twin_check(std::vector<plane_layout> sources,
                            std::vector<plane_layout> destinations, twin_call call);

// A reference that makes `call` convert the picture one row at a time (height 1, every plane
// advanced by its own stride): the row walk that a conversion's one-run shortcut must agree with.
// For conversions whose planes all have one row per picture row.
conversion_call row_by_row(conversion_call call);

// Checks that check.under_test on gapless (packed) pictures, which entries convert as one run,
// writes what its reference writes row by row; the sweep is narrowed to packed strides and even
// widths (with an odd width a one-run conversion in pixel pairs pairs pixels across row ends).
bool expect_one_run_matches_rows(conversion_check check);

}  // namespace zav::test
