// The HEVC parameter-set reader the video decoder runs before FFmpeg: the size it finds in both
// forms a set travels in, and damaged or cut-off sets that it leaves alone without reading past
// their bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "codec/ffmpeg_parameter_sets.h"
#include "support/h26x_fixture.h"

namespace {

using Processing::ZAV::Codecs::details::hevc_parameter_sets_fit;

// The sequence parameter set of an access unit, without its start code.
std::vector<uint8_t> sequence_set(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || ((b[i + 3] >> 1) & 0x3F) != 33) continue;
    size_t end = i + 3;
    while (end + 2 < b.size() && !(b[end] == 0 && b[end + 1] == 0 && b[end + 2] <= 1)) ++end;
    return {b.begin() + long(i + 3), end + 2 < b.size() ? b.begin() + long(end) : b.end()};
  }
  return {};
}

// A configuration record holding one array with this one unit.
std::vector<uint8_t> record_of(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> r(22, 0);
  r[0] = 1;
  r.push_back(1);     // one array
  r.push_back(0x21);  // of sequence parameter sets
  r.push_back(0);
  r.push_back(1);     // with one unit
  r.push_back(uint8_t(unit.size() >> 8));
  r.push_back(uint8_t(unit.size()));
  r.insert(r.end(), unit.begin(), unit.end());
  return r;
}

std::vector<std::pair<int64_t, int64_t>> sizes_in(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  hevc_parameter_sets_fit(bytes.data(), bytes.size(), [&](int64_t w, int64_t h) {
    seen.emplace_back(w, h);
    return true;
  });
  return seen;
}

TEST(ffmpeg_parameter_sets, the_announced_size_is_found_in_packets_and_configuration_records) {
  const auto units = zav::test::make_access_units(true, 64, 48, 1, 1);
  if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or libx265 is missing";
  const auto forged = zav::test::with_forged_picture_size(units[0], true, 16000, 9000);
  ASSERT_FALSE(forged.bytes.empty());
  using sizes = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ((sizes{{64, 48}}), sizes_in(units[0].bytes));
  EXPECT_EQ((sizes{{16000, 9000}}), sizes_in(forged.bytes));
  EXPECT_EQ((sizes{{16000, 9000}}), sizes_in(record_of(sequence_set(forged.bytes))));
  // The first set that does not fit ends the walk with false.
  const std::vector<uint8_t> set = sequence_set(forged.bytes);
  EXPECT_FALSE(hevc_parameter_sets_fit(forged.bytes.data(), forged.bytes.size(),
                                       [](int64_t w, int64_t) { return w <= 64; }));
  EXPECT_TRUE(hevc_parameter_sets_fit(units[0].bytes.data(), units[0].bytes.size(),
                                      [](int64_t w, int64_t) { return w <= 64; }));

  // Cut short anywhere, in either form, a set is read no further than its bytes (the sanitizers
  // watch) and a set too short to name a size is left to FFmpeg.
  for (size_t n = 0; n < set.size(); ++n) {
    std::vector<uint8_t> annex_b = {0, 0, 1};
    annex_b.insert(annex_b.end(), set.begin(), set.begin() + long(n));
    sizes_in(annex_b);
    std::vector<uint8_t> record = record_of(set);
    record.resize(23 + 5 + n);
    sizes_in(record);
  }
  EXPECT_TRUE(sizes_in({0, 0, 1, 0x42, 0x01}).empty());
  // Record lengths past the end, and Exp-Golomb runs of zeros, are refused reads, not crashes.
  std::vector<uint8_t> long_unit = record_of(set);
  long_unit[26] = 0xFF;
  EXPECT_TRUE(sizes_in(long_unit).empty());
  std::vector<uint8_t> zeros = {0x42, 0x01};
  zeros.resize(200, 0);
  EXPECT_TRUE(sizes_in(record_of(zeros)).empty());
}

}  // namespace
