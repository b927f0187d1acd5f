/*
 * Classifies frame codes and parses the little-endian packet header that starts long-GOP video and
 * compressed-audio payloads. The code tables below feed the two classify functions. Every
 * keyframe, sequence and payload query first classifies the descriptor's code. For long-GOP video
 * or compressed audio it then reads the header through read_compressed_packet_header, the one
 * place that checks a header against the payload size. Kestrel and plain-audio payloads skip the
 * header and are returned whole, and any other code gives an empty span.
 */
#include "codec/compressed_frame.h"

#include <algorithm>
#include <array>

#include "wire/byte_order.h"

namespace Processing::ZAV::Codecs {

namespace {

using zav::reference::load_le;

// A linear search. The largest table holds fourteen codes, so a lookup makes at most fourteen
// comparisons.
template <size_t N>
constexpr bool contains(const std::array<uint32_t, N>& set, uint32_t code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

// The video codes whose payloads carry the packet header. Each of these codes is listed with its
// protected form, except "VP90" and "M2V1", which appear only plain.
constexpr std::array long_gop_video = {
    make_fourcc("VP90"),
    make_fourcc("M2V1"),
    make_fourcc("A264"),
    make_fourcc("H264"),
    make_fourcc("AEVC"),
    make_fourcc("HEVC"),
    protected_fourcc(make_fourcc("A264")),
    protected_fourcc(make_fourcc("H264")),
    protected_fourcc(make_fourcc("AEVC")),
    protected_fourcc(make_fourcc("HEVC")),
};

// Both classify_video_code and compressed_video_payload check these codes. They classify as intra
// video, but their payloads are handed on whole, with no header read.
constexpr std::array kestrel_payload = {
    make_fourcc("KSQ0"),
    make_fourcc("KSQ2"),
    make_fourcc("KSQ3"),
    make_fourcc("KSQ7"),
    protected_fourcc(make_fourcc("KSQ0")),
    protected_fourcc(make_fourcc("KSQ2")),
    protected_fourcc(make_fourcc("KSQ3")),
    protected_fourcc(make_fourcc("KSQ7")),
};

// Intra-coded and uncompressed codes besides the Kestrel payload codes.
constexpr std::array intra_video = {
    make_fourcc("BGR "), make_fourcc("YA20"), make_fourcc("NV12"), make_fourcc("YV12"),
    make_fourcc("YA22"), make_fourcc("YUY2"), make_fourcc("NV24"), make_fourcc("YA44"),
    make_fourcc("NV16"), make_fourcc("BGRA"), make_fourcc("UYVA"), make_fourcc("AYUV"),
    make_fourcc("BGRX"), make_fourcc("UYVY"),
};

constexpr std::array compressed_audio = {aac_fourcc, protected_fourcc(aac_fourcc)};

// The audio codes whose payloads are passed on whole, with no header read.
constexpr std::array plain_audio = {
    make_fourcc("PCMp"), make_fourcc("FLTp"), make_fourcc("twos"),
    make_fourcc("sowt"), make_fourcc("Opus"), make_fourcc("fowt"),
};

// The coded data and the configuration bytes of a valid header.
payload_span coded_data(const compressed_packet_header& h, const uint8_t* data) {
  // Use only a header that read_compressed_packet_header accepted: then header_size is at least 44
  // and header_size + data_size lies inside the payload.
  return {data + h.header_size, h.data_size};
}
payload_span extradata(const compressed_packet_header& h, const uint8_t* data) {
  // Starts right after the coded data: header_size 44 and data_size 100 put it at byte 144.
  return {data + h.header_size + h.data_size, h.extradata_size};
}

}  // namespace

frame_code_class classify_video_code(uint32_t fourcc) {
  // The tables share no code, so testing long-GOP first changes no result.
  if (contains(long_gop_video, fourcc)) return frame_code_class::long_gop_video;
  if (contains(kestrel_payload, fourcc) || contains(intra_video, fourcc))
    return frame_code_class::intra_video;
  return frame_code_class::other;
}

frame_code_class classify_audio_code(uint32_t fourcc) {
  if (contains(compressed_audio, fourcc)) return frame_code_class::compressed_audio;
  if (contains(plain_audio, fourcc)) return frame_code_class::plain_audio;
  return frame_code_class::other;
}

bool is_kestrel_payload_code(uint32_t fourcc) {
  return contains(kestrel_payload, fourcc);
}

std::optional<compressed_packet_header> read_compressed_packet_header(const uint8_t* data,
                                                                      size_t size) {
  // A null pointer, or fewer than 44 bytes, is refused before any load. The last field loaded ends
  // at byte 44, so every load below stays inside the payload.
  if (!data || size < compressed_packet_header_min_size) return std::nullopt;
  compressed_packet_header h;
  h.header_size = load_le<int32_t>(data);
  h.fourcc = load_le<uint32_t>(data + 4);
  h.pts = load_le<int64_t>(data + 8);
  h.dts = load_le<int64_t>(data + 16);
  h.sequence = load_le<uint16_t>(data + 24);
  h.flags = load_le<uint32_t>(data + 32);
  h.data_size = load_le<uint32_t>(data + 36);
  h.extradata_size = load_le<uint32_t>(data + 40);
  // header_size is signed, so a negative value is refused here too. The unsigned cast below
  // therefore only ever sees values of at least 44.
  if (h.header_size < static_cast<int32_t>(compressed_packet_header_min_size)) return std::nullopt;
  // 64-bit sums: three 32-bit lengths cannot wrap.
  const uint64_t end = uint64_t(uint32_t(h.header_size)) + h.data_size + h.extradata_size;
  // Example: header_size 44, data_size 100 and extradata_size 10 give an end of 154. A 153-byte
  // payload is refused, and one of 154 bytes or more is accepted.
  if (end > size) return std::nullopt;
  return h;
}

bool compressed_keyframe_ok(const video_desc_t& in, const uint8_t* data, size_t size) {
  // Intra, Kestrel and unknown codes never hold back a start; only long-GOP frames need bit 0 of
  // flags.
  if (classify_video_code(in.fourcc) != frame_code_class::long_gop_video) return true;
  const auto h = read_compressed_packet_header(data, size);
  return h && (h->flags & 1) != 0;
}

bool video_sequence_broken(uint16_t& counter, const video_desc_t& in, const uint8_t* data,
                           size_t size) {
  switch (classify_video_code(in.fourcc)) {
    case frame_code_class::intra_video:
      // An intra frame needs no earlier frame, so the count restarts.
      counter = 0;
      return false;
    case frame_code_class::long_gop_video: {
      const auto h = read_compressed_packet_header(data, size);
      if (!h) return true;
      // The expected number wraps in 16 bits: with counter 65535, a sequence of 0 continues the
      // run. A keyframe is accepted whatever its sequence, and the count continues from it.
      if ((h->flags & 1) != 0 || h->sequence == static_cast<uint16_t>(counter + 1)) {
        counter = h->sequence;
        return false;
      }
      // The counter is kept, so a later frame carrying the expected number is still accepted.
      return true;
    }
    default:
      // An unknown code breaks the sequence and clears the counter.
      counter = 0;
      return true;
  }
}

payload_span compressed_video_payload(const video_desc_t& in, const uint8_t* data, size_t size) {
  // Kestrel codes are tested before the long-GOP check. A null pointer gives size 0, so the span
  // is (null, 0).
  if (is_kestrel_payload_code(in.fourcc)) return {data, data ? size : 0};
  if (classify_video_code(in.fourcc) != frame_code_class::long_gop_video) return {};
  const auto h = read_compressed_packet_header(data, size);
  return h ? coded_data(*h, data) : payload_span{};
}

payload_span compressed_video_extradata(const video_desc_t& in, const uint8_t* data, size_t size) {
  if (classify_video_code(in.fourcc) != frame_code_class::long_gop_video) return {};
  const auto h = read_compressed_packet_header(data, size);
  return h ? extradata(*h, data) : payload_span{};
}

payload_span compressed_audio_payload(const audio_desc_t& in, const uint8_t* data, size_t size) {
  switch (classify_audio_code(in.fourcc)) {
    case frame_code_class::plain_audio:
      // Plain audio is used whole; a null pointer again gives (null, 0).
      return {data, data ? size : 0};
    case frame_code_class::compressed_audio: {
      const auto h = read_compressed_packet_header(data, size);
      return h ? coded_data(*h, data) : payload_span{};
    }
    default:
      return {};
  }
}

payload_span compressed_audio_extradata(const audio_desc_t& in, const uint8_t* data, size_t size) {
  // Only compressed audio carries configuration bytes; plain audio and unknown codes get (null,
  // 0).
  if (classify_audio_code(in.fourcc) != frame_code_class::compressed_audio) return {};
  const auto h = read_compressed_packet_header(data, size);
  return h ? extradata(*h, data) : payload_span{};
}

}  // namespace Processing::ZAV::Codecs
