/*
 * Decodes A264/AEVC pictures by handing each packet to an inner decoder as a picture twice the
 * height, with colour in the top half and alpha in the bottom half, then splits the halves into
 * the caller's layout. process_frame doubles the height on the way in, and rewrite() halves it on
 * the way out and relabels the picture UYVA or PA16; 16-bit is chosen when the inner decoder
 * produced P216. The aspect ratio of each submitted frame waits in a bounded queue and is handed
 * back, one per output picture, in submission order. output_frame decodes into work_, and
 * recombine_8bit or recombine_16bit then fills the destination.
 */
#include "codec/alpha_video_decoder.h"

#include <climits>
#include <new>

#include "codec/compressed_frame.h"
#include "pixel/p216.h"
#include "pixel/plane_copy.h"
#include "pixel/plane_width.h"
#include "pixel/uyvy_alpha.h"
#include "pixel/uyvy_repack.h"
#include "pixel/yuv_rgb.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

namespace {

namespace px = zav::pixel;

constexpr uint32_t a264 = make_fourcc("A264");
constexpr uint32_t aevc = make_fourcc("AEVC");
constexpr uint32_t uyvy = make_fourcc("UYVY");
constexpr uint32_t uyva = make_fourcc("UYVA");
constexpr uint32_t p216 = make_fourcc("P216");
constexpr uint32_t pa16 = make_fourcc("PA16");
constexpr uint32_t nv12 = make_fourcc("NV12");

bool is_rgba(uint32_t f) { return f == make_fourcc("RGBA") || f == make_fourcc("RGBX"); }
bool is_bgra(uint32_t f) { return f == make_fourcc("BGRA") || f == make_fourcc("BGRX"); }

// Bytes of one line of the requested layout's first plane; 0 for a layout this depth does not
// make.
int64_t min_line(uint32_t layout, bool sixteen_bit, int64_t width) {
  if (is_rgba(layout) || is_bgra(layout)) return 4 * width;
  if (layout == uyvy || layout == uyva) return 2 * width;
  // NV12 is offered only from 8-bit pictures, and P216/PA16 only from 16-bit ones; RGBA, BGRA,
  // UYVY and UYVA are offered from either.
  if (!sixteen_bit && layout == nv12) return width;
  if (sixteen_bit && (layout == p216 || layout == pa16)) return 2 * width;
  return 0;
}

}  // namespace

codec_h264_hevc_alpha::codec_h264_hevc_alpha(const video_desc_t& in, uint8_t*, size_t,
                                             uint64_t flags) {
  inner_.init(flags, {});
  // Only the two alpha FourCCs are accepted; any other input marks the codec failed, although the
  // inner decoder is still initialised.
  failed = in.fourcc != a264 && in.fourcc != aevc;
}

void codec_h264_hevc_alpha::rewrite(video_desc_t& d) {
  // Fourcc 0 means no picture came out, so no aspect ratio is taken from the queue.
  if (d.fourcc == 0) return;
  sixteen_bit_ = d.fourcc == p216;
  d.fourcc = sixteen_bit_ ? pa16 : uyva;
  d.has_alpha = 1;
  // The inner picture stacks colour above alpha, so the visible height is half; for example, 2160
  // inner rows give 1080.
  d.height /= 2;
  if (!aspect_ratios_.empty()) {
    d.aspect_ratio = aspect_ratios_.front();
    aspect_ratios_.pop_front();
  }
}

bool codec_h264_hevc_alpha::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                                          size_t size) {
  const auto header = read_compressed_packet_header(data, size);
  // A header that names an alpha FourCC again is rejected. Heights above INT_MAX / 2 are also
  // rejected because they would overflow when doubled below.
  if (!header || header->fourcc == a264 || header->fourcc == aevc || in.height <= 0 ||
      in.height > INT_MAX / 2) {
    out = video_desc_t{};
    return false;
  }
  video_desc_t inner = in;
  inner.fourcc = header->fourcc;
  inner.height = 2 * in.height;
  if (!inner_.process_frame(out, inner, data, size)) {
    // A refused picture restarts the inner decoder: no picture of a queued ratio comes any more.
    if (refusing_pictures()) aspect_ratios_.clear();
    return false;
  }
  try {
    // Once max_pending ratios are waiting, the oldest is dropped, so a decoder that keeps
    // returning no pictures cannot grow the queue without bound.
    if (aspect_ratios_.size() >= max_pending) aspect_ratios_.pop_front();
    aspect_ratios_.push_back(in.aspect_ratio);
  } catch (const std::bad_alloc&) {
    out = video_desc_t{};
    return false;
  }
  rewrite(out);
  return true;
}

bool codec_h264_hevc_alpha::refusing_pictures() const {
  return inner_.codec() && inner_.codec()->refusing_pictures();
}

bool codec_h264_hevc_alpha::output_frame(video_desc_t& out, const video_desc_t& requested,
                                         uint8_t* dst, int64_t stride) {
  // The depth of the waiting picture: rewrite() below moves on to the next one.
  const bool deep = sixteen_bit_;
  const int64_t w = requested.width, h = requested.height;
  // Refused before the inner picture is taken, so that it waits for a better request.
  const int64_t line = min_line(requested.fourcc, deep, w);
  // 4 * w and 2 * h must fit an int because the recombine steps use int32 sizes and strides. The
  // stride must also cover at least one line of the requested layout.
  if (!dst || w <= 0 || h <= 0 || 4 * w > INT_MAX || 2 * h > INT_MAX || line == 0 ||
      stride < line || stride > INT_MAX)
    return false;
  // The buffer is twice the height of either UYVY (2 bytes a pixel) or P216 (2-byte luma plus
  // 2-byte chroma). For example, 1920x1080 at 8 bits needs 2160 × 3840 = 8,294,400 bytes.
  const size_t work_bytes = size_t(2 * h) * size_t(2 * w) * (deep ? 2 : 1);
  try {
    if (work_.size() < work_bytes) work_.resize(work_bytes);
    if (deep && (is_rgba(requested.fourcc) || is_bgra(requested.fourcc)) &&
        scratch_.size() < size_t(4 * w * h))
      scratch_.resize(size_t(4 * w * h));
  } catch (const std::bad_alloc&) {
    return false;
  }
  video_desc_t inner = requested;
  inner.fourcc = deep ? p216 : uyvy;
  inner.height = static_cast<int32_t>(2 * h);
  // The inner picture is written at stride 2w, which both recombine steps assume when locating the
  // alpha half.
  if (!inner_.output_frame(out, inner, work_.data(), 2 * w)) return false;
  rewrite(out);
  return deep ? recombine_16bit(requested, dst, stride) : recombine_8bit(requested, dst, stride);
}

bool codec_h264_hevc_alpha::recombine_8bit(const video_desc_t& requested, uint8_t* dst,
                                           int64_t stride) {
  const int32_t w = requested.width, h = requested.height, s = static_cast<int32_t>(stride);
  const int32_t row = 2 * w;
  uint8_t* const colour = work_.data();
  uint8_t* const alpha = colour + int64_t{row} * h;
  uint8_t* const second = dst + stride * h;
  const uint32_t layout = requested.fourcc;
  if (layout == uyva || layout == uyvy) {
    px::copy_uyvy(colour, row, dst, s, w, h);
    // The alpha plane follows the colour rows at half the destination stride: one byte per pixel
    // against UYVY's two.
    if (layout == uyva) px::convert_uyvy_to_plane8(alpha, row, second, s / 2, w, h, false);
  } else if (layout == nv12) {
    px::convert_uyvy_to_nv12(colour, row, dst, s, second, s, w, h);
  } else {
    // The alpha picture's luma, in place, as an 8-bit plane of stride w.
    px::convert_uyvy_to_plane8(alpha, row, alpha, w, w, h, false);
    if (is_rgba(layout))
      px::convert_uyva_to_rgba_bt709(colour, row, alpha, w, dst, s, w, h);
    else
      px::convert_uyva_to_bgra_bt709(colour, row, alpha, w, dst, s, w, h);
  }
  return true;
}

bool codec_h264_hevc_alpha::recombine_16bit(const video_desc_t& requested, uint8_t* dst,
                                            int64_t stride) {
  const int32_t w = requested.width, h = requested.height, s = static_cast<int32_t>(stride);
  const int32_t row = 2 * w;
  uint8_t* const luma = work_.data();
  // P216 keeps a luma plane of 2h rows, colour rows then alpha rows, followed by the chroma plane;
  // only the colour half of chroma is read.
  uint8_t* const chroma = luma + int64_t{row} * 2 * h;
  uint8_t* const alpha = luma + int64_t{row} * h;
  const uint32_t layout = requested.fourcc;
  if (layout == pa16 || layout == p216) {
    px::copy_plane(luma, row, dst, s, row, h);
    px::copy_plane(chroma, row, dst + stride * h, s, row, h);
    if (layout == pa16) px::copy_plane(alpha, row, dst + 2 * stride * h, s, row, h);
  } else if (layout == uyva || layout == uyvy) {
    px::convert_p216_to_uyvy(luma, row, chroma, row, dst, s, w, h);
    if (layout == uyva) px::convert_plane16_to_plane8(alpha, row, dst + stride * h, s / 2, w, h);
  } else {
    uint8_t* const colour = scratch_.data();
    uint8_t* const alpha8 = colour + int64_t{row} * h;
    px::convert_p216_to_uyvy(luma, row, chroma, row, colour, row, w, h);
    px::convert_plane16_to_plane8(alpha, row, alpha8, w, w, h);
    if (is_rgba(layout))
      px::convert_uyva_to_rgba_bt709(colour, row, alpha8, w, dst, s, w, h);
    else
      px::convert_uyva_to_bgra_bt709(colour, row, alpha8, w, dst, s, w, h);
  }
  return true;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
