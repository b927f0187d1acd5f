// Pins the codec's exact output: the bytes the slice encoder writes for the synthetic picture in
// several types, layouts, forms and qualities, and the pictures the decoder makes of those frames
// at both depths. The hashes were recorded from the straightforward implementations; a change
// that alters one byte of either direction (a faster kernel that rounds differently, a coder that
// picks another code) fails here even where a round trip would still look fine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "core/fnv1a.h"
#include "support/kestrel_test_pictures.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::synthetic_picture;

namespace strings = Processing::ZAV::Plugins::Lib::strings;

uint64_t hash(const std::vector<uint8_t>& bytes, uint64_t h = strings::fnv1a_64_offset_basis) {
  return strings::fnv1a_64(bytes.data(), bytes.size(), h);
}

struct pinned_case {
  const char* name;
  int width, height, type, depth;  // depth of the input: 0 UYVY (+ alpha), 16 P216 (+ PA16)
  bool extended, interleaved;
  int quality;
  uint64_t frame_hash;    // the encoder's bytes
  uint64_t picture_hash;  // the decoder's planes at depth 0, then at depth 16
};

class kestrel_pinned_output : public ::testing::TestWithParam<pinned_case> {};

TEST_P(kestrel_pinned_output, encoder_bytes_and_decoded_pictures) {
  const pinned_case& c = GetParam();
  const synthetic_picture s = zav::test::make_synthetic_picture(c.width, c.height, 3);
  const bool alpha = c.type == 7;

  const kestrel_picture_t pic = zav::test::kestrel_picture_of(s, c.depth);
  zav::test::kestrel_encoder_ptr enc(kestrel_encoder_alloc());
  const int32_t layout =
      c.depth ? kestrel_layout_p216 : alpha ? kestrel_layout_uyvy_alpha : kestrel_layout_uyvy;
  ASSERT_GT(kestrel_encoder_init(enc.get(), c.width, c.interleaved ? c.height / 2 : c.height,
                                 c.quality, c.extended, c.extended, layout, c.type, 8, 0, nullptr),
            0);
  std::vector<uint8_t> frame(
      static_cast<size_t>(kestrel_max_compressed_size(c.width, c.height, alpha)));
  const auto capacity = static_cast<int32_t>(frame.size());
  const int n =
      c.interleaved ? kestrel_encoder_encode_interleaved(enc.get(), pic, frame.data(), capacity)
      : c.extended  ? kestrel_encoder_encode_field(enc.get(), pic, frame.data(), capacity, false)
                    : kestrel_encoder_encode_progressive(enc.get(), pic, frame.data(), capacity);
  ASSERT_GT(n, 0);
  frame.resize(static_cast<size_t>(n));

  uint64_t pictures = strings::fnv1a_64_offset_basis;
  kestrel_decoder_t dec;
  ASSERT_TRUE(kestrel_decoder_create(&dec, c.type, c.width, c.height, true));
  for (int depth : {0, 16}) {
    const int pairs = (c.width + 1) / 2;
    const int32_t stride0 = 4 * pairs, stride1 = 4 * pairs;
    const int32_t stride2 = depth ? 2 * c.width : c.width;
    std::vector<uint8_t> p0(size_t(stride0) * c.height), p1(size_t(stride1) * c.height),
        p2(size_t(stride2) * c.height);
    EXPECT_TRUE(kestrel_decoder_decode(&dec, frame.data(), frame.size(), p0.data(), stride0,
                                       depth ? p1.data() : nullptr, stride1, p2.data(), stride2,
                                       depth));
    pictures = hash(p2, hash(p1, hash(p0, pictures)));
  }
  kestrel_decoder_destroy(&dec);

  EXPECT_EQ(c.frame_hash, hash(frame)) << std::hex << "frame of " << std::dec << n << " bytes";
  EXPECT_EQ(c.picture_hash, pictures) << std::hex << "decoded pictures";
}

const pinned_case pinned_cases[] = {
    // The sender's form at the benchmark's geometry and quality.
    {"ksq2_1080p_sender_form", 1920, 1080, 2, 0, true, false, 98,
     0x6d21add443231e1eull, 0x8dd7fe576e11860cull},
    {"ksq0_regular", 1000, 270, 0, 0, false, false, 80,
     0xe1cbdbe0ce0370cfull, 0xfa1e8e105548b579ull},
    {"ksq2_interleaved", 1000, 270, 2, 0, false, true, 90,
     0x42eb2977bd9d5a1dull, 0x220d56d79f3737f7ull},
    {"ksq7_extended_short_dc", 1000, 270, 7, 0, true, false, 70,
     0x4236b857601ab92dull, 0x50ac4ce51b0d98e8ull},
    {"ksq7_16bit_regular", 1000, 270, 7, 16, false, false, 60,
     0xe4a8b067518c651eull, 0xc86087f93c61e5dcull},
    {"ksq2_16bit_extended", 1000, 270, 2, 16, true, false, 99,
     0x0866f77ff77000d6ull, 0x185c7e8abd5d5450ull},
    {"ksq0_16bit_extended", 1000, 270, 0, 16, true, false, 52,
     0x96a047c83a82e8fcull, 0x2523b2d0cdc92061ull},
};

INSTANTIATE_TEST_SUITE_P(cases, kestrel_pinned_output, ::testing::ValuesIn(pinned_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
