/*
 * Checks the codec settings functions. Configuration values become a quality scale and a mode, and
 * the mode then rewrites a chosen fourcc within the KSQ family. The fourcc, frame size and rate
 * select an automatic bit rate, which the quality scale then multiplies. The last test covers the
 * worst-case compressed buffer size and reading the extended header and short DC flags from a
 * frame's first eight bytes.
 */
#include "codec/kestrel/kestrel_codec_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/kestrel/kestrel_tables.h"
#include "core/config_store.h"
#include "support/fake_config_sources.h"

namespace {

using namespace Processing::ZAV::Codecs;
using Processing::ZAV::Config::config_store;

using zav::reference::protected_fourcc;

TEST(kestrel_codec_settings, read_from_configuration) {
  zav::test::fake_config_sources sources;
  sources.variables["ZAV_CONFIG_DIR"] = "/nonexistent";
  const auto root = sources.load();
  struct case_t {
    std::string json;
    float scale;
    int mode;
  };
  // Quality is divided by 100 and clamped to 0.1..5.0: 5 gives 0.05, raised to 0.1, and 1000 gives
  // 10, cut to 5. Mode strings must match exactly, so the one with a trailing space falls back to
  // the default mode 0.
  const case_t cases[] = {
      {"{}", 1.0f, 0},
      {R"({"zav.codec.ksq.quality": 1000})", 5.0f, 0},
      {R"({"zav.codec.ksq.quality": 5})", 0.1f, 0},
      {R"({"zav.codec.ksq.quality": 250})", 2.5f, 0},
      {R"({"zav.codec.ksq.mode": "4:4:4"})", 1.0f, 2},
      {R"({"zav.codec.ksq.mode": "4:4:4:4"})", 1.0f, 2},
      {R"({"zav.codec.ksq.mode": "4:2:2:4"})", 1.0f, 2},
      {R"({"zav.codec.ksq.mode": "4:2:0"})", 1.0f, 1},
      {R"({"zav.codec.ksq.mode": "4:2:0:4"})", 1.0f, 1},
      {R"({"zav.codec.ksq.mode": "4:2:2 "})", 1.0f, 0},
      {R"({"zav.codec.ksq.mode": "4:2:0", "zav.codec.ksq.quality": 50})", 0.5f, 1},
  };
  for (const auto& c : cases) {
    const config_store store(c.json.c_str(), *root);
    kestrel_codec_settings_t s;
    kestrel_read_codec_settings(s, &store);
    EXPECT_FLOAT_EQ(c.scale, s.quality_scale) << c.json;
    EXPECT_EQ(c.mode, s.mode) << c.json;
  }
}

TEST(kestrel_codec_settings, fourcc_choice_and_mode) {
  struct choice {
    int w, h;
    bool field, alpha;
    uint32_t expected;
  };
  const choice choices[] = {
      {1920, 1080, false, false, make_fourcc("KSQ2")}, {1920, 1088, false, false, make_fourcc("KSQ0")},
      {1920, 540, true, false, make_fourcc("KSQ2")},   {1920, 544, true, false, make_fourcc("KSQ0")},
      {3840, 2160, false, true, make_fourcc("KSQ7")},  {64, 64, false, true, make_fourcc("KSQ7")},
  };
  // KSQ2 for heights 1080 and field 540, KSQ0 for 1088 and 544; alpha picks KSQ7 at any size.
  for (const auto& c : choices)
    EXPECT_EQ(c.expected, kestrel_choose_fourcc(c.w, c.h, c.field, c.alpha)) << c.w << "x" << c.h;

  struct mode_case {
    int mode;
    uint32_t in, out;
  };
  // Mode 2 maps KSQ0 and KSQ4 to KSQ2, and mode 1 maps KSQ2 to KSQ0 and KSQ9 to KSQ7. Mode 0
  // changes nothing, and other fourccs, lowercase ones included, pass through unchanged.
  const mode_case modes[] = {
      {2, make_fourcc("KSQ0"), make_fourcc("KSQ2")}, {1, make_fourcc("KSQ2"), make_fourcc("KSQ0")},
      {1, make_fourcc("KSQ7"), make_fourcc("KSQ7")}, {0, make_fourcc("KSQ0"), make_fourcc("KSQ0")},
      {2, make_fourcc("KSQ4"), make_fourcc("KSQ2")}, {1, make_fourcc("KSQ9"), make_fourcc("KSQ7")},
      {0, make_fourcc("KSQ9"), make_fourcc("KSQ9")}, {2, make_fourcc("H264"), make_fourcc("H264")},
      {2, make_fourcc("ksq0"), make_fourcc("ksq0")},
  };
  for (const auto& m : modes) {
    kestrel_codec_settings_t s;
    s.mode = m.mode;
    EXPECT_EQ(m.out, kestrel_apply_mode_setting(s, m.in)) << m.mode;
  }
  EXPECT_EQ(3u, kestrel_fourcc_set().size());
  EXPECT_EQ(7, kestrel_fourcc_set().at(make_fourcc("KSQ7")));
}

TEST(kestrel_codec_settings, bit_rates) {
  struct rate_case {
    int w, h, fps;
    uint32_t fourcc;
    int32_t bits;
  };
  // The KSQ2 rates are 1.25 times the points the comments name: 90 Mbps gives 112,500,000 and 700
  // gives 875,000,000. 50 + 40/3 Mbps gives 79,166,666.7, which single precision stores as
  // 79,166,664. Lowercase and protected KSQ2 get the same rate, while KSQ9 and KSQ4 at 640x360 get
  // 0.
  const rate_case cases[] = {
      {1920, 1080, 30, make_fourcc("KSQ2"), 112500000},
      {1920, 1080, 30, make_fourcc("ksq0"), 112500000},
      {1920, 1080, 30, protected_fourcc(make_fourcc("KSQ2")), 112500000},
      // 140.625 Mbps in single precision: the nearest float to 140,625,000.5 is 140,625,008.
      {1920, 1080, 30, make_fourcc("KSQ7"), 140625008},
      {640, 360, 30, make_fourcc("KSQ2"), 18750000},
      {640, 360, 30, make_fourcc("KSQ9"), 0},
      {640, 360, 30, make_fourcc("KSQ4"), 0},
      {7680, 4320, 300, make_fourcc("KSQ2"), 875000000},  // beyond the last point: 700 Mbps
      {1920, 1080, 60, make_fourcc("H264"), 16000000 + 0},  // 124,416,000 px/s is the H.264 row 3
      {1920, 1080, 60, make_fourcc("hevc"), 11000000},
      {1280, 720, 30, make_fourcc("KSQ2"), 79166664},  // a third of the way from 50 to 90 Mbps
      {0, 0, 0, make_fourcc("KSQ2"), 6250000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.bits, kestrel_auto_bitrate(c.w, c.h, c.fps, c.fourcc)) << c.w << "x" << c.h;

  // 5.0 times 875,000,000 exceeds the int32 range and saturates at 2,147,483,647. 0.5 halves the
  // KSQ0 rate, but the lowercase ksq0 and H264 rates are returned unscaled.
  EXPECT_EQ(2147483647, kestrel_scale_bitrate(5.0f, make_fourcc("KSQ2"), 875000000));
  EXPECT_EQ(56250000, kestrel_scale_bitrate(0.5f, make_fourcc("KSQ0"), 112500000));
  EXPECT_EQ(112500000, kestrel_scale_bitrate(0.5f, make_fourcc("ksq0"), 112500000));
  EXPECT_EQ(1000, kestrel_scale_bitrate(0.5f, make_fourcc("H264"), 1000));
}

TEST(kestrel_codec_settings, buffer_size_and_frame_capabilities) {
  // Each dimension is padded by 16 before multiplying, at 4 bytes per pixel or 6 with the flag
  // set: 17x1 gives 33 * 17 * 4 = 2244. Sizes too large or negative return 0.
  EXPECT_EQ(1936 * 1096 * 4, kestrel_max_compressed_size(1920, 1080, false));  // 8,487,424
  EXPECT_EQ(1936 * 1096 * 6, kestrel_max_compressed_size(1920, 1080, true));
  EXPECT_EQ(2256, kestrel_max_compressed_size(17, 1, false));  // 2244 rounded up
  EXPECT_EQ(0, kestrel_max_compressed_size(65535, 65535, true));
  EXPECT_EQ(0, kestrel_max_compressed_size(-100, 10, false));

  const uint8_t regular[8] = {98, 4, 0, 0, 0, 0, 3, 0};
  const uint8_t extended[8] = {198, 0x80, 7, 0x38, 4, 0x20, 3, 0};
  const uint8_t extended_long_dc[8] = {188, 0x80, 7, 0x38, 4, 0x20, 4, 0};
  // A first byte above 100 marks the extended header. The short DC form also needs byte 6 to be 3
  // and a buffer long enough to hold it, so a length of 6 reads false.
  EXPECT_FALSE(kestrel_has_extended_header(regular, 8));
  EXPECT_TRUE(kestrel_has_extended_header(extended, 8));
  EXPECT_FALSE(kestrel_uses_short_dc(regular, 8));
  EXPECT_TRUE(kestrel_uses_short_dc(extended, 8));
  EXPECT_FALSE(kestrel_uses_short_dc(extended_long_dc, 8));
  EXPECT_FALSE(kestrel_uses_short_dc(extended, 6));
  EXPECT_FALSE(kestrel_has_extended_header(nullptr, 0));
  // Quality byte 100 is the regular form's highest code, not the extended form.
  const uint8_t regular_100[8] = {100, 4, 0, 0, 0, 0, 3, 0};
  EXPECT_FALSE(kestrel_has_extended_header(regular_100, 8));
  EXPECT_FALSE(kestrel_uses_short_dc(regular_100, 8));
  const uint8_t extended_1[8] = {101, 0x80, 7, 0x38, 4, 0x20, 3, 0};
  EXPECT_TRUE(kestrel_has_extended_header(extended_1, 8));
  EXPECT_TRUE(kestrel_uses_short_dc(extended_1, 8));
}

}  // namespace
