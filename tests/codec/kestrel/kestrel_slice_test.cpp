// A slice codes the same bytes whichever kernels run: the portable members, the vector members,
// and the fused fetch and transform of packed 4:2:2, also when the kernels in use change after
// the slice was set up (a target without the fused kernel falls back to fetch and transform).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_slice.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel/kestrel_vlc_tables.h"
#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;

std::vector<uint8_t> code_slice(kestrel_slice_t& slice, const kestrel_picture_t& picture) {
  std::vector<uint8_t> out(kestrel_slice_max_bytes(slice) + 16);
  kestrel_bit_writer_t writer;
  writer.init(out.data(), static_cast<uint32_t>(out.size()));
  kestrel_slice_begin(slice, false);
  out.resize(kestrel_slice_encode(slice, picture, writer));
  EXPECT_FALSE(writer.overflowed());
  return out;
}

TEST(kestrel_slice, packed_422_codes_alike_on_every_target) {
  // 4 x 3 macroblocks and a ragged edge of 3 columns and 5 rows; smooth areas and noise, so that
  // flat, DC-only and busy blocks all occur.
  constexpr int width = 67, height = 53;
  kestrel_quantiser_t quant;
  kestrel_quantiser_reciprocals(90, quant.natural);
  kestrel_quantiser_prepare(quant, quant.natural);
  std::mt19937_64 rng(23);
  for (int32_t layout : {kestrel_layout_uyvy, kestrel_layout_yuy2}) {
    const int32_t stride = 2 * (width + 1) + 6;
    std::vector<uint8_t> bytes(size_t(stride) * height);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i % size_t(stride) < 60 ? 100 + (i / 7) % 5 : rng());
    kestrel_picture_t picture;
    picture.width = width;
    picture.height = height;
    picture.plane[0] = bytes.data();
    picture.stride[0] = stride;
    for (bool extended : {false, true}) {
      const std::string form = std::string(layout == kestrel_layout_uyvy ? "UYVY" : "YUY2") +
                               (extended ? " extended" : " regular");
      auto portable = std::make_unique<kestrel_slice_t>();
      auto vector = std::make_unique<kestrel_slice_t>();
      const int index = extended ? 0 : kestrel_regular_slices - 1;
      ASSERT_TRUE(kestrel_slice_setup(*portable, &quant, &kestrel_shared_vlc_tables(), 0, width,
                                      height, layout, 2, extended, false, 0, index));
      // Set up with the best kernels, then run with each target's.
      ASSERT_TRUE(kestrel_slice_setup(*vector, &quant, &kestrel_shared_vlc_tables(), 0, width,
                                      height, layout, 2, extended, false, 8, index));
      const std::vector<uint8_t> want = code_slice(*portable, picture);
      ASSERT_GT(want.size(), 100u) << form;
      zav::test::for_each_simd_target([&](const std::string& target) {
        EXPECT_EQ(want, code_slice(*vector, picture)) << form << " on " << target;
      });
    }
  }
}

}  // namespace
