#include "codec/kestrel_decompress_port.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/kestrel/kestrel_tables.h"
#include "pixel/yuv_rgb.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel {

namespace {

constexpr uint32_t uyvy = make_fourcc("UYVY");
constexpr uint32_t uyva = make_fourcc("UYVA");
constexpr uint32_t p216 = make_fourcc("P216");
constexpr uint32_t pa16 = make_fourcc("PA16");

bool is_single_field(int32_t frame_format) {
  return frame_format == frame_format_field_0 || frame_format == frame_format_field_1;
}

constexpr int32_t bt709 = 709;

using rgb_conversion = decompress_port::rgb_conversion_t;

template <void (*Convert)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, int32_t)>
void without_alpha(const uint8_t* uyvy, int32_t uyvy_stride, const uint8_t*, int32_t,
                   uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  Convert(uyvy, uyvy_stride, dst, dst_stride, width, height, bt709);
}
template <void (*Convert)(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t,
                          int32_t, int32_t, int32_t)>
void with_alpha(const uint8_t* uyvy, int32_t uyvy_stride, const uint8_t* alpha,
                int32_t alpha_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                int32_t height) {
  Convert(uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride, width, height, bt709);
}

struct rgb_output {
  rgb_conversion convert;
  int32_t bytes_per_pixel;
};

// The conversion for a requested RGB layout; none for any other layout.
rgb_output rgb_output_of(uint32_t layout, bool alpha) {
  using namespace zav::pixel;
  switch (layout) {
    case make_fourcc("BGRA"):
      return {alpha ? with_alpha<convert_uyva_to_bgra> : without_alpha<convert_uyvy_to_bgra>, 4};
    case make_fourcc("RGBA"):
      return {alpha ? with_alpha<convert_uyva_to_rgba> : without_alpha<convert_uyvy_to_rgba>, 4};
    case make_fourcc("BGRX"): return {without_alpha<convert_uyvy_to_bgrx>, 4};
    case make_fourcc("RGBX"): return {without_alpha<convert_uyvy_to_rgbx>, 4};
    case make_fourcc("RGB "): return {without_alpha<convert_uyvy_to_bgr24>, 3};
    default: return {nullptr, 0};
  }
}

// The smallest frame that can carry the picture described. A regular-form interleaved frame
// holds two fields of half the height, or one pass when its pass field says so; a single field
// or an extended-form frame holds one pass.
uint64_t min_frame_size(int type, const video_desc_t& in, bool extended) {
  const uint64_t one_pass = kestrel_min_frame_size(type, in.width, in.height, 1, extended);
  if (extended || in.frame_format != frame_format_interleaved) return one_pass;
  return std::min(one_pass, kestrel_min_frame_size(type, in.width, in.height / 2, 2, false));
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
  if (!data || size < min_frame_size(type, in, kestrel_is_extended_form(data[0]))) {
    // Too few bytes for the picture announced: a damaged or hostile frame, refused before the
    // receiver sizes a picture from it.
    pending_ = nullptr;
    pending_size_ = 0;
    out = video_desc_t{};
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
  const auto rgb = rgb_output_of(layout, alpha_);
  // The layouts the decoder writes need whole pixel pairs on a line; any other layout than those
  // and the RGB ones is refused.
  if (!sixteen_bit && layout != uyvy && layout != uyva && !rgb.convert) return false;
  const int64_t w = stored_.width, h = stored_.height;
  const int64_t min_row = rgb.convert ? rgb.bytes_per_pixel * w : 4 * ((w + 1) / 2);
  if (!dst || w < 1 || h < 1 || stride < min_row || stride > std::numeric_limits<int32_t>::max())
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
  if (rgb.convert) {
    ok = convert_output(rgb.convert, rgb.bytes_per_pixel, dst, s);
  } else if (sixteen_bit) {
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

bool decompress_port::convert_output(rgb_conversion_t convert, int32_t bytes_per_pixel,
                                     uint8_t* dst, int32_t stride) {
  const int32_t width = stored_.width, height = stored_.height;
  const int64_t h = height;
  // The decoder writes whole pixel pairs: UYVY lines of 4 x ceil(w / 2) bytes, alpha lines of
  // half that; eight bytes per line after them take the last pixels of odd-width lines.
  const int32_t uyvy_stride = 4 * ((width + 1) / 2);
  const int32_t alpha_stride = uyvy_stride / 2;
  const int64_t bytes = (int64_t{uyvy_stride} + alpha_stride + 8) * h;
  if (scratch_.size() < static_cast<size_t>(bytes)) scratch_.resize(static_cast<size_t>(bytes));
  uint8_t* const uyvy_plane = scratch_.data();
  uint8_t* const alpha_plane = uyvy_plane + int64_t{uyvy_stride} * h;
  uint8_t* const tail = alpha_plane + int64_t{alpha_stride} * h;

  if (!decode_into(stored_.frame_format, false, uyvy_plane, uyvy_stride, nullptr, 0, alpha_plane,
                   alpha_stride))
    return false;
  convert(uyvy_plane, uyvy_stride, alpha_plane, alpha_stride, dst, stride, width, height);
  if (width % 2 != 0) {
    // Neither the decoder nor the conversion writes the lone last pixel of an odd width: it
    // repeats its left neighbour (video black for a picture one pixel wide), converted aside as
    // a pair and copied from there.
    const int32_t last = width - 1;
    for (int64_t r = 0; r < h; ++r) {
      uint8_t* pair = uyvy_plane + r * uyvy_stride + 2 * last;
      uint8_t* a = alpha_plane + r * alpha_stride + last;
      if (last > 0) {
        const uint8_t p[4] = {pair[-4], pair[-1], pair[-2], pair[-1]};
        std::memcpy(pair, p, 4);
        a[0] = a[1] = a[-1];
      } else {
        const uint8_t black[4] = {128, 16, 128, 16};
        std::memcpy(pair, black, 4);
        a[0] = a[1] = 255;
      }
    }
    convert(uyvy_plane + 2 * last, uyvy_stride, alpha_plane + last, alpha_stride, tail, 8, 2,
            height);
    for (int64_t r = 0; r < h; ++r)
      std::memcpy(dst + r * stride + int64_t{last} * bytes_per_pixel, tail + 8 * r,
                  static_cast<size_t>(bytes_per_pixel));
  }
  return true;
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
