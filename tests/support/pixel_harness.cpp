/*
 * Compares a conversion against its reference byte for byte: expect_matches_reference walks each
 * target given by for_each_simd_target, reseeds one generator and walks the sweep's cases through
 * compare_case. compare_case builds every plane twice as a test_plane, fills the copies with the
 * same random rows, runs reference then under_test, and reports the first stray write or differing
 * byte. A test_plane fills all of its storage with a canary and then overwrites only the picture
 * rows, so padding and fences that still hold the canary show that nothing wrote there.
 */
#include "support/pixel_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "support/simd_check.h"

namespace zav::test {

namespace {

// Guard bytes before and after a guarded plane; being a multiple of the 64-byte allocation
// alignment, they keep the lowest row exactly `offset` bytes past a 64-byte boundary.
constexpr std::size_t fence = 64;
constexpr std::align_val_t storage_alignment{64};

// Rounds up to a multiple of 16: 17 gives 32, 16 stays 16, 0 stays 0.
std::ptrdiff_t round_up16(std::ptrdiff_t n) { return (n + 15) & ~std::ptrdiff_t{15}; }

// For a 10-byte row: packed 10, padded 32, padded_odd 15, bottom_up -32, bottom_up_packed -10.
std::int32_t stride_for(stride_mode mode, std::ptrdiff_t row_bytes) {
  std::ptrdiff_t stride = row_bytes;
  switch (mode) {
    case stride_mode::packed: stride = row_bytes; break;
    case stride_mode::padded: stride = round_up16(row_bytes) + 16; break;
    case stride_mode::padded_odd: stride = row_bytes + 5; break;
    case stride_mode::bottom_up: stride = -(round_up16(row_bytes) + 16); break;
    case stride_mode::bottom_up_packed: stride = -row_bytes; break;
  }
  return static_cast<std::int32_t>(stride);
}

}  // namespace

// A negative width gives a negative row size here; test_plane clamps the width to 0 before
// calling, and the rows lambda maps any height of 0 or less to no rows.
plane_layout plane_layout::packed(std::string name, int bytes_per_pixel) {
  return {std::move(name),
          [bytes_per_pixel](std::int32_t width) {
            return std::ptrdiff_t{width} * bytes_per_pixel;
          },
          [](std::int32_t height) { return std::max(height, 0); }};
}

// Integer division rounds down: width 5 with x_div 2 and one-byte samples gives 2 bytes, height 3
// with y_div 2 gives 1 row.
plane_layout plane_layout::subsampled(std::string name, int bytes_per_sample, int x_div,
                                      int y_div) {
  return {std::move(name),
          [=](std::int32_t width) { return std::ptrdiff_t{width / x_div} * bytes_per_sample; },
          [=](std::int32_t height) { return std::max(height, 0) / y_div; }};
}

const char* to_string(stride_mode mode) {
  switch (mode) {
    case stride_mode::packed: return "packed";
    case stride_mode::padded: return "padded";
    case stride_mode::padded_odd: return "padded_odd";
    case stride_mode::bottom_up: return "bottom_up";
    case stride_mode::bottom_up_packed: return "bottom_up_packed";
  }
  return "?";
}

std::string picture_case::describe() const {
  std::ostringstream out;
  out << width << "x" << height << " strides " << to_string(strides) << " offsets "
      << source_offset << "/" << destination_offset;
  return out.str();
}

// Offsets come from the running case index (source index % 16, destination (index / 16) % 16), so
// 256 consecutive cases cover every pair; index 17 gives 1/1. A width_step of 0 or less is treated
// as 1 so the loop ends. With every_offset the derived pair is overwritten by the full 16 x 16
// walk.
void for_each_case(const sweep& s, const std::function<void(const picture_case&)>& fn) {
  std::size_t index = 0;
  for (std::int32_t width = s.min_width; width <= s.max_width; width += std::max(1, s.width_step)) {
    for (std::int32_t height : s.heights) {
      for (stride_mode mode : s.strides) {
        picture_case c{width, height, mode, index % 16, (index / 16) % 16};
        ++index;
        if (!s.every_offset) {
          fn(c);
          continue;
        }
        for (c.source_offset = 0; c.source_offset < 16; ++c.source_offset)
          for (c.destination_offset = 0; c.destination_offset < 16; ++c.destination_offset) fn(c);
      }
    }
  }
}

// Example, guarded, 10-byte rows, 3 rows, padded stride 32, offset 3: span 2 * 32 + 10 = 74,
// lowest_row_ 67, size 67 + 74 + 64 = 205. An exact plane ends right after its last row's packed
// bytes, so any read past them leaves the allocation. A size of 0 is allocated as one byte.
test_plane::test_plane(const plane_layout& layout, const picture_case& c, std::size_t offset,
                       bool exact, std::uint8_t canary)
    : canary_(canary), exact_(exact) {
  row_bytes_ = std::max<std::ptrdiff_t>(0, layout.row_bytes(std::max(c.width, 0)));
  rows_ = std::max(0, layout.rows(c.height));
  stride_ = stride_for(c.strides, row_bytes_);
  const std::ptrdiff_t step = std::abs(std::ptrdiff_t{stride_});
  const std::ptrdiff_t span = rows_ > 0 ? (rows_ - 1) * step + row_bytes_ : 0;
  lowest_row_ = (exact ? 0 : fence) + offset;
  size_ = lowest_row_ + static_cast<std::size_t>(span) + (exact ? 0 : fence);
  storage_ = static_cast<std::uint8_t*>(::operator new(std::max<std::size_t>(size_, 1),
                                                        storage_alignment));
  std::memset(storage_, canary_, size_);
  first_row_ = storage_ + lowest_row_;
  // With a negative stride row 0 is the highest row: for 3 rows of stride -32 it starts 64 bytes
  // above lowest_row_, and row(2) lands back on lowest_row_.
  if (stride_ < 0 && rows_ > 0) first_row_ += (rows_ - 1) * step;
}

// Members start at their defaults, so the assignment finds no storage to free.
test_plane::test_plane(test_plane&& other) noexcept { *this = std::move(other); }

// The source of a move loses its storage, so its destructor frees nothing; its other fields are
// left as they were.
test_plane& test_plane::operator=(test_plane&& other) noexcept {
  if (this != &other) {
    if (storage_) ::operator delete(storage_, storage_alignment);
    storage_ = std::exchange(other.storage_, nullptr);
    size_ = other.size_;
    lowest_row_ = other.lowest_row_;
    first_row_ = other.first_row_;
    stride_ = other.stride_;
    rows_ = other.rows_;
    row_bytes_ = other.row_bytes_;
    canary_ = other.canary_;
    exact_ = other.exact_;
  }
  return *this;
}

test_plane::~test_plane() {
  if (storage_) ::operator delete(storage_, storage_alignment);
}

// One generator draw per byte, low 8 bits kept, rows in order; the same seed and the same sequence
// of calls therefore gives the same bytes.
void test_plane::fill_random(std::mt19937_64& rng) {
  for (std::int32_t r = 0; r < rows_; ++r)
    for (std::ptrdiff_t b = 0; b < row_bytes_; ++b) row(r)[b] = static_cast<std::uint8_t>(rng());
}

void test_plane::copy_rows_from(const test_plane& other) {
  for (std::int32_t r = 0; r < rows_ && r < other.rows_; ++r)
    std::memcpy(row(r), other.row(r), static_cast<std::size_t>(std::min(row_bytes_, other.row_bytes_)));
}

// Maps a storage index onto the picture. With lowest_row_ 64, step 32, 10-byte rows: index 97 is
// rel 33, 33 % 32 = 1, inside; rel 45 gives 13, which is padding. A step of 0 is handled apart to
// avoid dividing by zero.
bool test_plane::inside(std::size_t index) const {
  if (rows_ == 0 || index < lowest_row_) return false;
  const std::size_t rel = index - lowest_row_;
  const std::size_t step = static_cast<std::size_t>(std::abs(std::ptrdiff_t{stride_}));
  const std::size_t span = (rows_ - 1) * step + static_cast<std::size_t>(row_bytes_);
  if (rel >= span) return false;
  return step == 0 ? rel < static_cast<std::size_t>(row_bytes_)
                   : rel % step < static_cast<std::size_t>(row_bytes_);
}

// An exact plane reports true without looking: it has no fences, and shared sources are checked
// against their copy instead.
bool test_plane::outside_intact() const {
  if (exact_) return true;
  for (std::size_t i = 0; i < size_; ++i)
    if (!inside(i) && storage_[i] != canary_) return false;
  return true;
}

// Canaries are compared too, so a stray write is reported as outside the picture. For a bottom-up
// plane the row counted from the lowest address is flipped: with 3 rows, the lowest row is picture
// row 2.
std::string test_plane::first_difference(const test_plane& other) const {
  const std::size_t n = std::min(size_, other.size_);
  for (std::size_t i = 0; i < n; ++i) {
    if (storage_[i] == other.storage_[i]) continue;
    std::ostringstream out;
    if (inside(i)) {
      const std::size_t step = static_cast<std::size_t>(std::abs(std::ptrdiff_t{stride_}));
      const std::size_t rel = i - lowest_row_;
      std::size_t r = step ? rel / step : 0;
      if (stride_ < 0) r = static_cast<std::size_t>(rows_) - 1 - r;
      out << "row " << r << " byte " << (step ? rel % step : rel);
    } else {
      out << "outside the picture (storage byte " << i << ")";
    }
    out << ": " << int{storage_[i]} << ", expected " << int{other.storage_[i]};
    return out.str();
  }
  return size_ == other.size_ ? std::string() : std::string("planes differ in size");
}

// Differs from test_plane's default canary (0xA5), which destinations use.
constexpr std::uint8_t source_canary = 0x5A;

std::string compare_case(const conversion_check& check, const picture_case& c,
                         std::mt19937_64& rng) {
  const auto in_place_source = [&](std::size_t i) {
    return check.in_place && check.in_place->second == i;
  };
  const auto in_place_destination = [&](std::size_t i) {
    return check.in_place && check.in_place->first == i;
  };

  // Sources are shared by both calls except one converted in place, which each call gets a copy of.
  std::vector<test_plane> sources, sources_ref;
  // A shared source is exact; a source converted in place is guarded, since it gets written and
  // its padding must be checked.
  for (std::size_t i = 0; i < check.sources.size(); ++i) {
    const bool shared = !in_place_source(i);
    // Source padding holds another value than the destinations' canaries, so that bytes copied
    // from outside a source row into a destination's padding are seen.
    sources.emplace_back(check.sources[i], c, c.source_offset, shared, source_canary);
    sources.back().fill_random(rng);
    sources_ref.emplace_back(check.sources[i], c, c.source_offset, shared, source_canary);
    sources_ref.back().copy_rows_from(sources.back());
  }
  // Both copies get the same random rows, so bytes a conversion leaves alone compare equal.
  std::vector<test_plane> destinations, destinations_ref;
  for (const plane_layout& layout : check.destinations) {
    destinations.emplace_back(layout, c, c.destination_offset, false);
    destinations.back().fill_random(rng);
    destinations_ref.emplace_back(layout, c, c.destination_offset, false);
    destinations_ref.back().copy_rows_from(destinations.back());
  }

  // For the reference call, shared sources still point into `sources`, the memory under_test also
  // reads, which leaves `sources_ref` as an untouched copy. An in-place destination takes the
  // memory and stride of its source plane in the same vector.
  const auto planes = [&](std::vector<test_plane>& src, std::vector<test_plane>& dst,
                          bool reference) {
    std::pair<plane_set, plane_set> p;
    for (std::size_t i = 0; i < src.size(); ++i) {
      const test_plane& plane = in_place_source(i) || !reference ? src[i] : sources[i];
      p.first.data[i] = plane.data();
      p.first.stride[i] = plane.stride();
    }
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const test_plane& plane = in_place_destination(i) ? src[check.in_place->second] : dst[i];
      p.second.data[i] = plane.data();
      p.second.stride[i] = plane.stride();
    }
    return p;
  };
  const auto [s_ref, d_ref] = planes(sources_ref, destinations_ref, true);
  const auto [s_test, d_test] = planes(sources, destinations, false);
  // The reference runs first, on its own destinations and in-place copies.
  check.reference(s_ref, d_ref, c.width, c.height);
  check.under_test(s_test, d_test, c.width, c.height);

  // A stray write by the reference is reported before any by under_test, so the reference's fault
  // is not blamed on the conversion. In-place destinations are checked below through their source
  // plane.
  for (std::size_t i = 0; i < check.destinations.size(); ++i) {
    if (in_place_destination(i)) continue;
    const std::string& name = check.destinations[i].name;
    if (!destinations_ref[i].outside_intact())
      return "the reference wrote outside destination plane " + name;
    if (!destinations[i].outside_intact()) return "wrote outside destination plane " + name;
    const std::string diff = destinations[i].first_difference(destinations_ref[i]);
    if (!diff.empty()) return "destination plane " + name + " " + diff;
  }
  for (std::size_t i = 0; i < check.sources.size(); ++i) {
    const std::string& name = check.sources[i].name;
    if (in_place_source(i)) {
      if (!sources[i].outside_intact()) return "wrote outside in-place plane " + name;
      const std::string diff = sources[i].first_difference(sources_ref[i]);
      if (!diff.empty()) return "in-place plane " + name + " " + diff;
    } else {
      // sources_ref holds the untouched copy of a shared source.
      const std::string diff = sources[i].first_difference(sources_ref[i]);
      if (!diff.empty()) return "source plane " + name + " was written: " + diff;
    }
  }
  return {};
}

// The generator is reseeded for each target so every target sees identical inputs; after the first
// failure the remaining cases of that target return at once, giving at most one gtest failure per
// target.
bool expect_matches_reference(const conversion_check& check) {
  bool all_matched = true;
  for_each_simd_target([&](const std::string& target) {
    std::mt19937_64 rng(check.sweep.seed);
    bool failed = false;
    for_each_case(check.sweep, [&](const picture_case& c) {
      if (failed) return;
      const std::string mismatch = compare_case(check, c, rng);
      if (mismatch.empty()) return;
      ADD_FAILURE() << target << ", " << c.describe() << ": " << mismatch;
      failed = true;
    });
    all_matched = all_matched && !failed;
  });
  return all_matched;
}

// Both callables capture `call` by value, so the check outlives the argument.
conversion_check twin_check(std::vector<plane_layout> sources,
                            std::vector<plane_layout> destinations, twin_call call) {
  conversion_check check;
  check.sources = std::move(sources);
  check.destinations = std::move(destinations);
  check.under_test = [call](const plane_set& s, const plane_set& d, std::int32_t w,
                            std::int32_t h) { call(true, s, d, w, h); };
  check.reference = [call](const plane_set& s, const plane_set& d, std::int32_t w,
                           std::int32_t h) { call(false, s, d, w, h); };
  return check;
}

// Row r has every plane advanced by r times its own stride and is converted with height 1; with
// stride -32, row 2 starts 64 bytes below row 0. Null entries for unused planes stay null.
conversion_call row_by_row(conversion_call call) {
  return [call = std::move(call)](const plane_set& sources, const plane_set& destinations,
                                  std::int32_t width, std::int32_t height) {
    for (std::int32_t r = 0; r < height; ++r) {
      plane_set s = sources, d = destinations;
      for (std::size_t i = 0; i < s.data.size(); ++i) {
        if (s.data[i]) s.data[i] += std::ptrdiff_t{r} * s.stride[i];
        if (d.data[i]) d.data[i] += std::ptrdiff_t{r} * d.stride[i];
      }
      call(s, d, width, 1);
    }
  };
}

// The check is taken by value, so the caller's reference and sweep are unchanged; widths become 0,
// 2, ... up to max_width.
bool expect_one_run_matches_rows(conversion_check check) {
  check.reference = row_by_row(std::move(check.reference));
  check.sweep.strides = {stride_mode::packed};
  check.sweep.min_width = 0;
  check.sweep.width_step = 2;
  return expect_matches_reference(check);
}

}  // namespace zav::test
