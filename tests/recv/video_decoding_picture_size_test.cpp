// H.264 and HEVC streams whose parameter sets announce pictures far larger than their frames
// declare: the receiver refuses such pictures before FFmpeg sizes anything for them, shows the
// placeholder meanwhile and decodes the stream again from its next sound keyframe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recv/receiver_settings.h"
#include "recv/video_decode_stage.h"
#include "recv_test_messages.h"
#include "support/h26x_fixture.h"
#include "support/peak_rss.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
using zav::test::access_unit;
using zav::test::video_fields;

constexpr int w = 64;
constexpr int h = 64;

struct stream_stage {
  receiver_settings settings;
  video_decode_stage stage{settings, colorspace_uyvy, colorspace_uyvy, false, false};
  video_fields fields;
  uint16_t sequence = 0;

  bool hevc = false;
  bool config_blocks = false;  // parameter sets travel in keyframes' configuration blocks

  // Decodes one access unit; the pictures it gave, freed again, by their size.
  std::vector<std::pair<int, int>> decode(const access_unit& unit, uint32_t header_code) {
    std::vector<uint8_t> coded = unit.bytes, config;
    if (config_blocks && unit.keyframe) split_parameter_sets(coded, config);
    const std::vector<uint8_t> payload = zav::test::long_gop_payload(
        header_code, sequence, unit.keyframe, coded, sequence, sequence, config);
    ++sequence;
    fields.timestamp = 1000 + sequence;
    std::vector<std::pair<int, int>> sizes;
    ZAVlib_video_frame_v2_t frame{};
    bool got = stage.decode_packet(*zav::test::video_message(7, fields, payload), frame);
    while (got) {
      sizes.emplace_back(frame.width, frame.height);
      delete[] frame.metadata;
      settings.video_allocator.release(&frame);
      got = stage.next_frame(fields.fourcc, frame);
    }
    return sizes;
  }

  // Moves the parameter-set units of `coded` (Annex B, four-byte start codes) to `config`.
  void split_parameter_sets(std::vector<uint8_t>& coded, std::vector<uint8_t>& config) const {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < coded.size(); ++i)
      if (coded[i] == 0 && coded[i + 1] == 0 && coded[i + 2] == 0 && coded[i + 3] == 1)
        starts.push_back(i);
    starts.push_back(coded.size());
    std::vector<uint8_t> rest;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      const uint8_t header = coded[starts[k] + 4];
      const int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
      const bool set = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
      std::vector<uint8_t>& to = set ? config : rest;
      to.insert(to.end(), coded.begin() + long(starts[k]), coded.begin() + long(starts[k + 1]));
    }
    coded = rest;
  }
};

// A stream of four keyframe intervals: sound, forged, forged, sound. The forged intervals
// announce `forged_w` x `forged_h` on their keyframes' parameter sets and keep the real coded
// pictures, as a hostile sender would.
TEST(video_decoding_picture_size, forged_sizes_are_refused_and_the_next_sound_keyframe_decodes) {
  struct row {
    const char* name;
    bool hevc;
    char code[5];  // the wire FourCC; the packets' header names H.264 or HEVC
    int declared_h;    // the wire header's height
    int forged_w, forged_h;
    int picture_h;     // of the pictures delivered
    bool config_blocks = false;
  };
  const row rows[] = {
      {"H.264 at 16000 x 16000", false, "H264", h, 16000, 16000, h},
      {"H.264 at 8192 x 8192", false, "H264", h, 8192, 8192, h},
      {"H.264 one block row taller than declared", false, "H264", h, w, h + 16, h},
      {"HEVC at 16000 x 16000", true, "HEVC", h, 16000, 16000, h},
      {"H.264 with alpha at 8192 x 8192", false, "A264", h / 2, 8192, 8192, h / 2},
      {"HEVC with alpha at 16000 x 16000", true, "AEVC", h / 2, 16000, 16000, h / 2},
      // FFmpeg reads a configuration block only when a context opens: the context after a
      // refusal opens with the next keyframe's.
      {"HEVC with configuration blocks", true, "HEVC", h, 16000, 16000, h, true},
  };
  constexpr int interval = 4;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<access_unit> units = zav::test::make_access_units(r.hevc, w, h, 16, interval);
    if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or its encoder is missing";
    ASSERT_EQ(16u, units.size());
    stream_stage s;
    s.fields.fourcc = make_fourcc(r.code);
    s.fields.width = w;
    s.fields.height = r.declared_h;
    s.hevc = r.hevc;
    s.config_blocks = r.config_blocks;
    const uint32_t header_code = make_fourcc(r.hevc ? "HEVC" : "H264");

    for (int k = 0; k < interval; ++k) {
      for (const auto& size : s.decode(units[size_t(k)], header_code)) {
        EXPECT_EQ(w, size.first);
        EXPECT_EQ(r.picture_h, size.second);
      }
    }
    EXPECT_FALSE(s.stage.showing_placeholder());

    const uint64_t before = zav::test::reset_peak_rss();
    const auto started = std::chrono::steady_clock::now();
    for (int k = interval; k < 3 * interval; ++k) {
      access_unit unit = units[size_t(k)];
      if (unit.keyframe) {
        unit = zav::test::with_forged_picture_size(unit, r.hevc, r.forged_w, r.forged_h);
        ASSERT_FALSE(unit.bytes.empty());
      }
      // Every message of the forged intervals shows the placeholder, never a forged picture.
      const auto sizes = s.decode(unit, header_code);
      ASSERT_EQ(1u, sizes.size()) << "message " << k;
      EXPECT_EQ(1920, sizes[0].first);
      EXPECT_EQ(1080, sizes[0].second);
      EXPECT_TRUE(s.stage.showing_placeholder());
    }
    // Nothing of the forged size was held, nor concealed at length (a generous bound that only
    // a decode of the forged pictures breaks, even under the sanitizers).
    EXPECT_LT(zav::test::peak_rss_growth(before), uint64_t{64} << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    size_t pictures = 0;
    for (int k = 3 * interval; k < 4 * interval; ++k) {
      for (const auto& size : s.decode(units[size_t(k)], header_code)) {
        EXPECT_EQ(w, size.first);
        EXPECT_EQ(r.picture_h, size.second);
        ++pictures;
      }
    }
    EXPECT_FALSE(s.stage.showing_placeholder());
    EXPECT_GE(pictures, size_t(interval - 1));
  }
}

}  // namespace
