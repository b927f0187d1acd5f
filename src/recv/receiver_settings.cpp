/*
 * Maps a receive handle's colour-format code to its layouts, decoding choices and two pass-through
 * classes through a fixed lookup table. It also turns those classes and the handle's own codec
 * pass-through settings into a bit mask, and formats the quality request element.
 * color_format_params_for comes first, because the video and audio classes it returns are the
 * inputs to passthrough_mask_for.
 */
#include "recv/receiver_settings.h"

#include <cinttypes>
#include <cstdio>

namespace zav::reference::recv {

namespace {

// One table row: an accepted colour-format code and the parameters it selects.
struct color_format_row {
  int32_t code;
  color_format_params params;
};

constexpr int32_t uyvy = colorspace_uyvy, p216 = colorspace_p216;

// Each code appears once, so the linear search in color_format_params_for finds at most one row. A
// code that is not listed, such as 200, yields nothing.
constexpr color_format_row color_formats[] = {
    {0, {colorspace_bgrx, colorspace_bgra, false, false, 0, 0}},
    {1, {uyvy, colorspace_bgra, false, false, 0, 0}},
    {2, {colorspace_rgbx, colorspace_rgba, false, false, 0, 0}},
    {3, {uyvy, colorspace_rgba, false, false, 0, 0}},
    {100, {uyvy, uyvy, false, true, 0, 0}},
    {101, {p216, p216, true, true, 0, 0}},
    {300, {uyvy, uyvy, false, true, 1, 0}},
    {301, {uyvy, uyvy, false, true, 2, 0}},
    {302, {uyvy, uyvy, false, true, 3, 0}},
    {303, {uyvy, uyvy, false, true, 4, 0}},
    {304, {uyvy, uyvy, false, true, 3, 3}},
    {305, {uyvy, uyvy, false, true, 4, 4}},
    {307, {uyvy, uyvy, false, true, 5, 0}},
    {308, {uyvy, uyvy, false, true, 5, 5}},
    {309, {p216, p216, true, true, 2, 0}},
    {310, {p216, p216, true, true, 3, 0}},
    {311, {p216, p216, true, true, 4, 0}},
    {312, {p216, p216, true, true, 5, 0}},
    {313, {uyvy, uyvy, false, true, 6, 0}},
    {314, {p216, p216, true, true, 6, 0}},
    {315, {uyvy, uyvy, false, true, 6, 6}},
};

}  // namespace

std::optional<color_format_params> color_format_params_for(int32_t color_format) {
  for (const color_format_row& row : color_formats) {
    if (row.code == color_format) return row.params;
  }
  return std::nullopt;
}

uint32_t passthrough_mask_for(int32_t video_class, int32_t audio_class,
                              const Processing::ZAV::Config::config_store* store) {
  using Processing::ZAV::Config::config_store;
  // A class outside its accepted range counts as 0, so a stray value sets no bits. For example,
  // video class 7 and audio class 2 both become 0.
  const int32_t v = (video_class >= 1 && video_class <= 6) ? video_class : 0;
  const int32_t a = (audio_class >= 3 && audio_class <= 6) ? audio_class : 0;
  const auto key = [store](const char* name) { return config_store::get_own_bool(store, name); };
  const bool ksq = key("zav.codec.ksq.passthrough");
  const bool h264 = key("zav.codec.h264.passthrough");
  const bool h265 = key("zav.codec.h265.passthrough");
  const bool aac = key("zav.codec.aac.passthrough");
  const bool opus = key("zav.codec.opus.passthrough");
  const bool protect = key("zav.codec.protected.passthrough");
  uint32_t mask = 0;
  // The thresholds are cumulative. Video class 5 with the Kestrel, H.264 and HEVC settings all on
  // gives 0x01|0x02|0x04|0x08|0x10 = 0x1F. Class 1 with the same settings gives only 0x01.
  if (v >= 1 && ksq) mask |= passthrough_kestrel;
  if (v >= 3 && h264) mask |= passthrough_h264;
  if (v >= 5 && h264) mask |= passthrough_h264_alpha;
  if (v >= 4 && h265) mask |= passthrough_hevc;
  if (v >= 5 && h265) mask |= passthrough_hevc_alpha;
  if (a >= 3 && aac) mask |= passthrough_aac;
  if (a >= 5 && opus) mask |= passthrough_opus;
  // The protected bit needs class 6 on either side, as well as its own setting.
  if ((v == 6 || a == 6) && protect) mask |= passthrough_protected;
  return mask;
}

std::string quality_request_text(bool low, uint64_t timestamp) {
  // The fixed text is 44 characters, plus "high" and at most 20 digits for a uint64. That totals
  // 68, which fits in 128, so snprintf never truncates.
  char text[128];
  std::snprintf(text, sizeof text, "<zav_video quality=\"%s\" quality_timestamp=\"%" PRIu64 "\"/>",
                low ? "low" : "high", timestamp);
  return text;
}

}  // namespace zav::reference::recv
