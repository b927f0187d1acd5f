// Tiny H.264 and HEVC streams for the tests, made at test time with the ffmpeg command-line tool
// (libx264 or libx265 with access-unit delimiters) and split at those delimiters into one
// access unit per frame; and the forms in which a sender forging a picture size sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav::test {

struct access_unit {
  std::vector<uint8_t> bytes;  // the coded data: Annex B, starting with the delimiter, as encoded
  bool keyframe = false;       // holds an IDR picture (HEVC: a random access point)
  std::vector<uint8_t> config;  // codec-configuration bytes sent with it; none as encoded
};

using nal_unit = std::vector<uint8_t>;  // without its start code or length

// `frames` access units of a width x height test picture at 30 fps, a keyframe every
// `keyframe_interval` frames, no B-frames; HEVC in 16 x 16 coding blocks, the smallest, for
// which a decoder's per-block tables are largest. Empty when ffmpeg or the encoder is missing.
std::vector<access_unit> make_access_units(bool hevc, int width, int height, int frames,
                                           int keyframe_interval);

// The application's packet for a send handle: the 44-byte header (its own size, the codec
// FourCC at offset 4, keyframe bit 0 of the flags at offset 32, the coded size at offset 36, the
// configuration size at offset 40) followed by the access unit and its configuration bytes.
std::vector<uint8_t> compressed_packet(const access_unit& unit, bool hevc);

// The access unit with its sequence parameter set rewritten to announce a picture of width x
// height (rounded up to whole 16 x 16 blocks for H.264, 8 x 8 for HEVC), everything else left as
// the encoder wrote it: what a sender forging a picture size sends. Empty when the unit holds no
// parameter set this rewriter reads (an H.264 set with scaling matrices).
access_unit with_forged_picture_size(const access_unit& unit, bool hevc, int width, int height);

// The units of Annex B bytes an encoder wrote (start codes of three or four bytes).
std::vector<nal_unit> nal_units(const std::vector<uint8_t>& annex_b);
int nal_type(bool hevc, const nal_unit& unit);
// Units behind four-byte start codes, or behind big-endian lengths of `length_size` bytes.
std::vector<uint8_t> annex_b_of(const std::vector<nal_unit>& units);
std::vector<uint8_t> length_prefixed(const std::vector<nal_unit>& units, int length_size);
// A configuration record (the MP4 layout) holding the parameter sets among `units`, naming
// `length_size` for the packets and starting with `first_byte` (the record's version, 1).
std::vector<uint8_t> configuration_record(bool hevc, const std::vector<nal_unit>& units,
                                          int length_size, uint8_t first_byte = 1);

// How a forged sequence parameter set is escaped: soundly, or with its 00 00 00 runs left as they
// are, which is all a decoder needs escaped to read it (a 00 00 01, 00 00 02 or 00 00 03 still
// is).
enum class set_escaping { sound, zero_runs_left };

// A sequence parameter set unit announcing width x height (rounded as above); empty when its
// syntax is beyond the rewriter.
nal_unit forged_sequence_set(const nal_unit& unit, bool hevc, int width, int height,
                             set_escaping escaping = set_escaping::sound);
// `count` copies of a picture parameter set unit, numbered 0 to count - 1.
std::vector<nal_unit> numbered_picture_sets(const nal_unit& unit, bool hevc, int count);

// The forms in which a sender carries its sequence parameter sets, each with one way of forging
// them. The forged set announces the size given to sent_form.
enum class set_form {
  annex_b,            // in keyframes, Annex B, soundly escaped
  annex_b_zero_runs,  // in keyframes, Annex B, 00 00 00 runs left unescaped
  annex_b_zero_runs_64_sets,  // the same, each keyframe with 64 picture parameter sets
  record,  // in every keyframe's configuration record, packets length-prefixed (4 bytes); a
           // forged HEVC keyframe's record starts with the byte 0 in place of its version
  length_prefixed,  // the same, but forged keyframes keep a sound record and carry the forged
                    // set in their length-prefixed packet
};

// `unit` as a sender of `form` sends it; a keyframe forged when `forge` is set (then empty when
// its set is beyond the rewriter).
access_unit sent_form(const access_unit& unit, bool hevc, set_form form, bool forge = false,
                      int width = 16000, int height = 16000);

}  // namespace zav::test
