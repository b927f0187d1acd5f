// The picture sizes HEVC sequence parameter sets announce, read before FFmpeg sees them. FFmpeg's
// HEVC decoder sizes its per-picture tables for a new sequence parameter set, and per-block tables
// for every picture parameter set that refers to one, before it tells its caller the picture size.
// So the video decoder reads every sequence parameter set FFmpeg would decode, found exactly where
// FFmpeg's own splitter finds it, and refuses what announces more than the stream declared.
//
// Where units lie depends on the decoder context. The rules are those of libavcodec 59 (FFmpeg
// 5.1, which the loader opens here); another major version needs them checked again:
// - A configuration block is read once, when a context opens. FFmpeg takes a block of more than 3
//   bytes that does not start with 00 00 00 or 00 00 01 for a configuration record, whatever its
//   version byte: 22 bytes (byte 21 names the length size), the number of arrays, then per array
//   a type byte, a 16-bit unit count and per unit a 16-bit length and the unit. Any other block
//   is Annex B.
// - A context opened with a record reads its packets as units each behind a big-endian length of
//   (byte 21 & 3) + 1 bytes (1 byte when the record is too short to hold byte 21); any other
//   context reads Annex B.
// - In Annex B a unit starts after 00 00 01 and ends before the next 00 00 01 or 00 00 02 (a
//   00 00 00 does not end one). A length-prefixed unit ends there too, and a 00 00 01 inside it
//   starts another unit, which ends at the length's end at the latest. The units of a record's
//   arrays are split the same way, with 2-byte lengths.
// - Units with the forbidden bit, a temporal-id field of 0 or a layer above 0 are skipped.
// Bytes FFmpeg cannot split (a length past the end, no start code at all), and any sequence
// parameter set that ends or breaks before its size, are refused rather than left to FFmpeg.
// Everything read is bounds-checked: the bytes come from the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Processing::ZAV::Codecs::details {

// Whether a picture of this many luma samples (width, height, before cropping) is acceptable.
using picture_size_check = std::function<bool(int64_t, int64_t)>;

// How a decoder context splits its packets into units.
struct hevc_framing {
  int length_size = 0;  // bytes of each unit's length prefix, 1 to 4; 0 for Annex B start codes

  bool operator==(const hevc_framing&) const = default;
};

// The framing of a context opened with this configuration block ((null, 0): none).
hevc_framing hevc_framing_of(const uint8_t* config, size_t size);

// Whether the configuration block, read as a context opening with it reads it, splits soundly and
// every sequence parameter set in it announces a size `fits` accepts.
bool hevc_configuration_fits(const uint8_t* config, size_t size, const picture_size_check& fits);

// The same for a packet that a context of `framing` decodes.
bool hevc_packet_fits(hevc_framing framing, const uint8_t* data, size_t size,
                      const picture_size_check& fits);

}  // namespace Processing::ZAV::Codecs::details
