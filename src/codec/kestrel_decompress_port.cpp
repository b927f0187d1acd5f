#include "codec/kestrel_decompress_port.h"

#include <limits>

#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel {

namespace {

constexpr uint32_t uyvy = make_fourcc("UYVY");
constexpr uint32_t uyva = make_fourcc("UYVA");
constexpr uint32_t p216 = make_fourcc("P216");
constexpr uint32_t pa16 = make_fourcc("PA16");

bool is_single_field(int32_t frame_format) {
  return frame_format == frame_format_field_0 || frame_format == frame_format_field_1;
}

}  // namespace

decompress_port::decompress_port(const video_desc_t& in, const uint8_t*, size_t, uint64_t) {
  stored_.set_defaults();
  failed = !kestrel_decoder_available() || kestrel_type_from_fourcc(in.fourcc) < 0;
}

decompress_port::~decompress_port() {
  destroy_decoder();
}

void decompress_port::destroy_decoder() {
  if (decoder_.width != 0) kestrel_decoder_destroy(&decoder_);
  decoder_ = kestrel_decoder_t{};
}

bool decompress_port::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                                    size_t size) {
  const int type = kestrel_type_from_fourcc(in.fourcc);
  if (type < 0) {
    pending_ = nullptr;
    pending_size_ = 0;
    out = video_desc_t{};
    stored_ = video_desc_t{};
    return false;
  }
  alpha_ = kestrel_type_has_alpha(type);
  out = in;
  out.has_alpha = alpha_ ? 1 : 0;
  const bool high = data && size != 0 && kestrel_is_high_bit_depth(data, size);
  out.fourcc = high ? (alpha_ ? pa16 : p216) : (alpha_ ? uyva : uyvy);

  if (stored_.width == in.width && coded_height(stored_) == coded_height(in) &&
      is_single_field(stored_.frame_format) == is_single_field(in.frame_format) &&
      stored_.fourcc == in.fourcc) {
    stored_.frame_format = in.frame_format;
  } else {
    key_fourcc_ = 0;
    stored_ = in;
    stored_.metadata = nullptr;  // the frame's text does not outlive the frame
  }
  pending_ = data;
  pending_size_ = size;
  return true;
}

bool decompress_port::output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                                   int64_t stride) {
  out = video_desc_t{};
  if (!pending_ || pending_size_ == 0) return true;
  if (requested.width != stored_.width || requested.height != stored_.height ||
      requested.frame_format != stored_.frame_format)
    return false;

  const uint32_t layout = requested.fourcc;
  const bool sixteen_bit = layout == p216 || layout == pa16;
  // Every layout this port writes needs at least two bytes per pixel on a line, for whole pixel
  // pairs; the RGB layouts need a conversion kernel that this build does not have.
  if (!sixteen_bit && layout != uyvy && layout != uyva) return false;
  const int64_t w = stored_.width, h = stored_.height;
  if (!dst || w < 1 || h < 1 || stride < 4 * ((w + 1) / 2) ||
      stride > std::numeric_limits<int32_t>::max())
    return false;
  const auto s = static_cast<int32_t>(stride);

  const bool extended = kestrel_is_extended_form(pending_[0]);
  if (key_fourcc_ != layout || key_extended_ != extended || decoder_.width == 0) {
    destroy_decoder();
    const int type = kestrel_type_from_fourcc(stored_.fourcc);
    int64_t height = h;
    bool whole_frame = true;
    if (!extended && is_single_field(stored_.frame_format)) {
      height = 2 * h;
      whole_frame = false;
    }
    if (type >= 0 && height <= std::numeric_limits<int32_t>::max() &&
        kestrel_decoder_create(&decoder_, type, stored_.width, static_cast<int32_t>(height),
                               whole_frame)) {
      created_extended_ = extended;
    } else {
      decoder_ = kestrel_decoder_t{};
    }
    key_fourcc_ = layout;
    key_extended_ = extended;
  }
  if (decoder_.width == 0) return false;

  const int64_t plane = stride * h;
  bool ok;
  if (sixteen_bit) {
    ok = decode_into(stored_.frame_format, true, dst, s, dst + plane, s,
                     layout == pa16 ? dst + 2 * plane : nullptr, s);
  } else {
    ok = decode_into(stored_.frame_format, false, dst, s, nullptr, 0,
                     layout == uyva ? dst + plane : nullptr, s / 2);
  }
  pending_ = nullptr;
  pending_size_ = 0;
  return ok;
}

bool decompress_port::decode_into(int32_t frame_format, bool sixteen_bit, uint8_t* dst0,
                                  int32_t stride0, uint8_t* dst1, int32_t stride1, uint8_t* dst2,
                                  int32_t stride2) {
  const int32_t depth = sixteen_bit ? 16 : 0;
  if (!sixteen_bit) {
    dst1 = nullptr;
    stride1 = 0;
  }
  if (created_extended_ || frame_format == frame_format_progressive ||
      frame_format == frame_format_interleaved)
    return kestrel_decoder_decode(&decoder_, pending_, pending_size_, dst0, stride0, dst1, stride1,
                                  dst2, stride2, depth);
  if (frame_format == frame_format_field_0)
    return kestrel_decoder_decode_pass(&decoder_, pending_, pending_size_, dst0, stride0, dst1,
                                       stride1, dst2, stride2, 0, depth);
  if (frame_format == frame_format_field_1) {
    if (pending_size_ < kestrel_regular_header_size) return false;
    // A second field travels as a frame of its own: its slices start right after the header.
    pending_[1] = static_cast<uint8_t>(kestrel_single_pass_field);
    pending_[2] = 0;
    pending_[3] = 0;
    return kestrel_decoder_decode_pass(&decoder_, pending_, pending_size_, dst0, stride0, dst1,
                                       stride1, dst2, stride2, 1, depth);
  }
  return false;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel
