// Tiny H.264 and HEVC streams for the tests, made at test time with the ffmpeg command-line tool
// (libx264 or libx265 with access-unit delimiters) and split at those delimiters into one
// access unit per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav::test {

struct access_unit {
  std::vector<uint8_t> bytes;  // Annex B, starting with the delimiter
  bool keyframe = false;       // holds an IDR picture (HEVC: a random access point)
};

// `frames` access units of a width x height test picture at 30 fps, a keyframe every
// `keyframe_interval` frames, no B-frames; empty when ffmpeg or the encoder is missing.
std::vector<access_unit> make_access_units(bool hevc, int width, int height, int frames,
                                           int keyframe_interval);

// The application's packet for a send handle: the 44-byte header (its own size, the codec
// FourCC at offset 4, keyframe bit 0 of the flags at offset 32, the coded size at offset 36)
// followed by the access unit.
std::vector<uint8_t> compressed_packet(const access_unit& unit, bool hevc);

// The access unit with its sequence parameter set rewritten to announce a picture of width x
// height (rounded up to whole 16 x 16 blocks for H.264, 8 x 8 for HEVC), everything else left as
// the encoder wrote it: what a sender forging a picture size sends. Empty when the unit holds no
// parameter set this rewriter reads (an H.264 set with scaling matrices).
access_unit with_forged_picture_size(const access_unit& unit, bool hevc, int width, int height);

}  // namespace zav::test
