/*
 * Turns configuration and picture parameters into encoder choices: the quality scale and chroma
 * mode read from a config store, the FourCC for a picture and its remapping by mode, the
 * worst-case output buffer size, and a target bit rate. The rate is interpolated from per-codec
 * tables of pixel rate against megabits per second, then scaled by the quality setting. Both rate
 * functions end in saturate, so out-of-range results become int32 limits. The frame tests read
 * only the first byte and, for the extended form, the flags byte.
 */
#include "codec/kestrel/kestrel_codec_settings.h"

#include <cmath>
#include <limits>
#include <string>

#include "codec/kestrel/kestrel_tables.h"
#include "core/config_store.h"
#include "core/unload_hook.h"

namespace Processing::ZAV::Codecs {

namespace {

using zav::reference::protected_fourcc;

// A code matches a listed FourCC either as written or in its protected_fourcc form.
bool one_of(uint32_t code, std::initializer_list<uint32_t> plain) {
  for (uint32_t p : plain)
    if (code == p || code == protected_fourcc(p)) return true;
  return false;
}

// Converting an out-of-range float to int32 is undefined, so values at or beyond ±2^31 clamp to
// the limits and NaN becomes 0.
int32_t saturate(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

struct rate_point {
  int64_t pixels_per_second;
  int32_t mbps;
};
// Ends each table, so rates past its last real point interpolate toward an equal value and stay
// flat there.
constexpr int64_t beyond = std::numeric_limits<int64_t>::max();
// Pixel rates (width × height × frames per second), ascending, against megabits per second.
constexpr rate_point kestrel_rates[] = {{0, 5},           {6912000, 15},     {10368000, 50},
                                        {62208000, 90},   {497664000, 200},  {1990656000, 500},
                                        {7962624000, 700}, {beyond, 700}};
constexpr rate_point h264_rates[] = {{0, 2},          {13824000, 6},     {55296000, 10},
                                     {124416000, 16}, {497664000, 30},   {1990656000, 100},
                                     {beyond, 100}};
constexpr rate_point hevc_rates[] = {{0, 2},          {13824000, 4},     {55296000, 7},
                                     {124416000, 11}, {497664000, 21},   {1990656000, 70},
                                     {beyond, 70}};

template <size_t N>
float interpolate_mbps(const rate_point (&table)[N], int64_t rate) {
  // Stops at the first point not below the rate. For example, 1080p30 is 62,208,000: k stops at 3,
  // part is 1.0, and the result is 90.
  size_t k = 1;
  while (k < N - 1 && table[k].pixels_per_second < rate) ++k;
  const rate_point& lo = table[k - 1];
  const rate_point& hi = table[k];
  const float part = static_cast<float>(rate - lo.pixels_per_second) /
                     static_cast<float>(hi.pixels_per_second - lo.pixels_per_second);
  return std::fma(part, static_cast<float>(hi.mbps - lo.mbps), static_cast<float>(lo.mbps));
}

}  // namespace

const std::map<uint32_t, int32_t>& kestrel_fourcc_set() {
  // Never destroyed at exit (an unload frees it): encoders left running may still ask.
  static const auto* set = Plugins::Lib::keep_until_unload(new std::map<uint32_t, int32_t>{
      {kestrel_fourcc_ksq0, 0}, {kestrel_fourcc_ksq2, 2}, {kestrel_fourcc_ksq7, 7}});
  return *set;
}

void kestrel_read_codec_settings(kestrel_codec_settings_t& settings,
                                 const Config::config_store* store) {
  if (!store) store = &Config::config_store::global();
  const int32_t q = Config::config_store::get_int(store, "zav.codec.ksq.quality");
  const float scale = static_cast<float>(q) / 100.0f;
  // The percentage becomes a factor clamped to 0.1..5.0: 100 gives 1.0, 0 gives 0.1 and 1000 gives
  // 5.0.
  settings.quality_scale = scale >= 5.0f ? 5.0f : std::max(scale, 0.1f);
  const std::string& mode = Config::config_store::get_string(store, "zav.codec.ksq.mode");
  // Any unrecognised string, the empty one included, leaves the mode automatic.
  if (mode == "4:2:2" || mode == "4:2:2:4" || mode == "4:4:4" || mode == "4:4:4:4")
    settings.mode = 2;
  else if (mode == "4:2:0" || mode == "4:2:0:4")
    settings.mode = 1;
  else
    settings.mode = 0;
}

uint32_t kestrel_choose_fourcc(int32_t width, int32_t height, bool single_field, bool alpha) {
  if (alpha) return kestrel_fourcc_ksq7;
  // For example, a 1920 × 540 field counts as 2,073,600 pixels, which is not above 1920 × 1080, so
  // the result is ksq2.
  const int64_t pixels = static_cast<int64_t>(width) * height * (single_field ? 2 : 1);
  return pixels > 1920 * 1080 ? kestrel_fourcc_ksq0 : kestrel_fourcc_ksq2;
}

uint32_t kestrel_apply_mode_setting(const kestrel_codec_settings_t& settings, uint32_t code) {
  // Automatic mode (0) leaves both groups unchanged.
  if (code == make_fourcc("KSQ0") || code == make_fourcc("KSQ2") || code == make_fourcc("KSQ4")) {
    if (settings.mode == 2) return kestrel_fourcc_ksq2;
    if (settings.mode == 1) return kestrel_fourcc_ksq0;
    return code;
  }
  if (code == make_fourcc("KSQ1") || code == make_fourcc("KSQ3") || code == make_fourcc("KSQ5") ||
      code == make_fourcc("KSQ7") || code == make_fourcc("KSQ9"))
    return settings.mode == 1 || settings.mode == 2 ? kestrel_fourcc_ksq7 : code;
  return code;
}

int32_t kestrel_max_compressed_size(int32_t width, int32_t height, bool alpha) {
  // For example, 1920 × 1080 without alpha gives 1936 × 1096 × 4 = 8,487,424 bytes, already a
  // multiple of 16.
  if (width < 0 || height < 0) return 0;
  const int64_t bytes = (static_cast<int64_t>(width) + 16) * (static_cast<int64_t>(height) + 16) *
                        (alpha ? 6 : 4);
  const int64_t rounded = (bytes + 15) & ~int64_t{15};
  return rounded > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(rounded);
}

int32_t kestrel_auto_bitrate(int32_t width, int32_t height, int32_t frames_per_second,
                             uint32_t code) {
  const int64_t rate = static_cast<int64_t>(width) * height * frames_per_second;
  float mbps, factor;
  // KSQ0 and KSQ2 take the Kestrel table × 1.25, KSQ7 takes it × 1.5625, and H264 and HEVC use
  // their own tables unscaled.
  if (one_of(code, {make_fourcc("KSQ0"), make_fourcc("KSQ2"), make_fourcc("ksq0"),
                    make_fourcc("ksq2")})) {
    mbps = interpolate_mbps(kestrel_rates, rate);
    factor = 1.25f;
  } else if (one_of(code, {make_fourcc("KSQ7"), make_fourcc("ksq7")})) {
    mbps = interpolate_mbps(kestrel_rates, rate);
    factor = 1.5625f;
  } else if (one_of(code, {make_fourcc("H264"), make_fourcc("h264")})) {
    mbps = interpolate_mbps(h264_rates, rate);
    factor = 1.0f;
  } else if (one_of(code, {make_fourcc("HEVC"), make_fourcc("hevc")})) {
    mbps = interpolate_mbps(hevc_rates, rate);
    factor = 1.0f;
  } else {
    return 0;
  }
  // Adding 0.5 before truncation rounds to the nearest value. For example, 1080p30 KSQ2 gives 90 ×
  // 1.25 = 112.5 Mbps, which is 112,500,000.
  return saturate(std::fma(mbps * factor, 1000000.0f, 0.5f));
}

int32_t kestrel_scale_bitrate(float quality_scale, uint32_t code, int32_t bits) {
  // Only these uppercase Kestrel codes are scaled; a scale of 0.5 turns 112,500,000 into
  // 56,250,000.
  for (uint32_t kestrel :
       {make_fourcc("KSQ0"), make_fourcc("KSQ1"), make_fourcc("KSQ2"), make_fourcc("KSQ3"),
        make_fourcc("KSQ4"), make_fourcc("KSQ5"), make_fourcc("KSQ7"), make_fourcc("KSQ9")})
    if (code == kestrel) return saturate(std::fma(quality_scale, static_cast<float>(bits), 0.5f));
  return bits;
}

// The same threshold as the decoder's: a quality byte of 100 is still the regular form.
bool kestrel_has_extended_header(const uint8_t* frame, size_t size) {
  return frame && size >= 1 && kestrel_is_extended_form(frame[0]);
}

bool kestrel_uses_short_dc(const uint8_t* frame, size_t size) {
  // Either of the flags byte's two low bits marks short DC; the size check keeps that byte inside
  // the frame.
  return frame && size > kestrel_extended_flags_byte && kestrel_is_extended_form(frame[0]) &&
         (frame[kestrel_extended_flags_byte] & 3) != 0;
}

}  // namespace Processing::ZAV::Codecs
