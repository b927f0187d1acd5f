// The video vocabulary both ends of a connection spell the same way: FourCC codes and their
// families, the layout codes of picture data, the field mode of a frame, and how long a frame
// lasts.
#pragma once

#include <cstdint>

namespace zav::reference {

// A FourCC from its four characters, first character in the lowest byte: make_fourcc("UYVY").
constexpr uint32_t make_fourcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// The protected form of a compressed code: bit 7 set in every byte.
constexpr uint32_t protected_fourcc(uint32_t code) { return code | 0x80808080u; }
// Every byte of the FourCC has bit 7 set.
constexpr bool is_protected_fourcc(uint32_t code) { return (code & 0x80808080u) == 0x80808080u; }
// The code with bit 7 cleared in every byte.
constexpr uint32_t unprotected_fourcc(uint32_t code) { return code & 0x7F7F7F7Fu; }

// "KSQ?" or "ksq?", plain or protected.
constexpr bool is_kestrel_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code) & 0x00FFFFFFu;
  return plain == (make_fourcc("KSQ0") & 0x00FFFFFFu) ||
         plain == (make_fourcc("ksq0") & 0x00FFFFFFu);
}
// "H264", "A264" (plain or protected).
constexpr bool is_h264_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code);
  return plain == make_fourcc("H264") || plain == make_fourcc("A264");
}
// "HEVC", "AEVC" (plain or protected).
constexpr bool is_hevc_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code);
  return plain == make_fourcc("HEVC") || plain == make_fourcc("AEVC");
}

// The layout of picture data: what an application submits to a sender (1 to 7 are converted to
// UYVY before compression) and what a receiver hands out. The sender also classifies compressed
// frames it is given into the kinds from 9 on; colorspace_none is a frame it does not take.
enum colorspace_type : int32_t {
  colorspace_none = -1,
  colorspace_uyvy = 0,  // UYVY, or UYVA with alpha
  colorspace_bgra = 1,
  colorspace_bgrx = 2,
  colorspace_rgba = 3,
  colorspace_rgbx = 4,
  colorspace_i420 = 5,
  colorspace_yv12 = 6,  // Y, V, U as they lie in memory
  colorspace_nv12 = 7,
  colorspace_p216 = 8,  // P216, or PA16 with alpha
  colorspace_ksq0 = 9,
  colorspace_ksq2 = 10,
  colorspace_ksq7 = 11,
  colorspace_h264 = 12,
  colorspace_hevc = 13,
  colorspace_h264_alpha = 14,  // "A264"
  colorspace_hevc_alpha = 15,  // "AEVC"
};

// The field mode of a video frame as the type header carries it. A single field's height is
// that of the one field.
enum video_frame_format : int32_t {
  frame_format_progressive = 0,
  frame_format_field_0 = 1,  // the first field alone
  frame_format_field_1 = 2,  // the second field alone
  frame_format_interleaved = 3,
};

// (a x 10,000,000 + b / 2) / b in 100 ns units; 0 when b is 0. A video frame lasts
// frame_duration_100ns(rate denominator, rate numerator), an audio frame
// frame_duration_100ns(sample count, sample rate).
constexpr int64_t frame_duration_100ns(int a, int b) {
  if (b == 0) return 0;
  return (int64_t{a} * 10'000'000 + b / 2) / b;
}

}  // namespace zav::reference
