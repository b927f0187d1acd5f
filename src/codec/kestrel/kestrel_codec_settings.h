// What the sender uses around its Kestrel stream encoders: the two codec settings, the choice of
// the Kestrel FourCC for a picture, the automatic bit rate and its scaling, the output buffer size
// and the capability tests of a compressed frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace Processing::ZAV::Config {
class config_store;
}

namespace Processing::ZAV::Codecs {

struct kestrel_codec_settings_t {
  float quality_scale = 1.0f;  // 0.1 .. 5.0, multiplies the automatic bit rate
  int32_t mode = 0;            // 0 automatic, 1 force 4:2:0, 2 force 4:2:2
};

// The FourCCs a stream encoder can be configured with, and their type digits.
const std::map<uint32_t, int32_t>& kestrel_fourcc_set();

// From "zav.codec.ksq.quality" and "zav.codec.ksq.mode" of the store's lookup chain (a null store
// reads the global configuration).
void kestrel_read_codec_settings(kestrel_codec_settings_t& settings,
                                 const Config::config_store* store);

// "KSQ7" with alpha; else "KSQ0" above 1920 x 1080 pixels per frame (a field counts twice), else
// "KSQ2".
uint32_t kestrel_choose_fourcc(int32_t width, int32_t height, bool single_field, bool alpha);
uint32_t kestrel_apply_mode_setting(const kestrel_codec_settings_t& settings, uint32_t fourcc);

// Whole frames per second from a frame rate: numerator / denominator rounded half up, 0 for a
// zero denominator.
constexpr int32_t kestrel_whole_frames_per_second(int32_t numerator, int32_t denominator) {
  return denominator == 0 ? 0 : (numerator + denominator / 2) / denominator;
}

// Bytes an encode into one frame buffer may need: (width + 16) x (height + 16) x (6 with alpha,
// else 4), rounded up to a multiple of 16; 0 when the size does not fit 32 bits.
int32_t kestrel_max_compressed_size(int32_t width, int32_t height, bool alpha);

// The bit rate aimed at for a stream (bits per second), 0 for a FourCC without a rate.
int32_t kestrel_auto_bitrate(int32_t width, int32_t height, int32_t frames_per_second,
                             uint32_t fourcc);
int32_t kestrel_scale_bitrate(float quality_scale, uint32_t fourcc, int32_t bits_per_second);

// Capabilities a compressed frame needs of its receivers. False for frames too short to tell.
bool kestrel_has_extended_header(const uint8_t* frame, size_t size);
bool kestrel_uses_short_dc(const uint8_t* frame, size_t size);

constexpr bool kestrel_supports_skip_block() { return true; }
constexpr bool kestrel_supports_short_dc() { return true; }
constexpr bool kestrel_supports_16bit_input() { return true; }
// The legacy encoder serves receivers of video version 1 only; it is never preferred otherwise.
constexpr bool kestrel_legacy_encoder_preferred() { return false; }
constexpr bool kestrel_legacy_fourcc_enabled() { return false; }

}  // namespace Processing::ZAV::Codecs
