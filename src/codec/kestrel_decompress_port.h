// The Kestrel decompress port: the video codec that decodes Kestrel frames ("KSQ0", "KSQ2",
// "KSQ4", "KSQ7", "KSQ9") with the library's Kestrel decoder. The video factory tries it first.
//
// process_frame takes one frame and names the layout it decodes to without conversion: "UYVY"
// (or "UYVA" with alpha) for 8-bit streams, "P216" (or "PA16") for high-bit-depth ones.
// output_frame decodes that frame, exactly once, straight into the caller's buffer (stride s,
// picture height h, the field's height for single fields):
//
//   "UYVY"  one plane, 2 bytes per pixel
//   "UYVA"  the UYVY plane, then an 8-bit alpha plane at s x h bytes, stride s / 2
//   "P216"  16-bit luma, then 16-bit interleaved chroma at s x h bytes, stride s
//   "PA16"  as "P216", then 16-bit alpha at 2 x s x h bytes, stride s
//
// An 8-bit request of a high-bit-depth stream decodes at 8 bits, and the other way round.
// "BGRA", "RGBA" (alpha from the stream's alpha plane, else 255), "BGRX", "RGBX" and "RGB " (three
// bytes B, G, R per pixel) are decoded into the port's UYVY scratch picture and converted with
// BT.709 into the caller's buffer (stride at least 4 x width, 3 x width for "RGB "). Any other
// requested layout fails and nothing is written.
//
// The decoder context is created by the first output and re-created when the requested layout,
// the header kind (regular or extended form) or the stream's geometry changes; it holds three
// "ksqd" workers, which decode with the calling thread. The port keeps the payload pointer from
// process_frame until the output that decodes it; a second-field frame has its first four bytes
// rewritten there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec_interface.h"
#include "codec/kestrel/kestrel_decoder.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel {

class decompress_port final : public codec_interface::video {
 public:
  // Accepts the five Kestrel codes while the decoder is available.
  decompress_port(const video_desc_t& in, const uint8_t* data, size_t size, uint64_t flags);
  ~decompress_port() override;
  decompress_port(const decompress_port&) = delete;
  decompress_port& operator=(const decompress_port&) = delete;

  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                     size_t size) override;
  // `requested` must match the stored width, height and frame format. True without writing
  // anything when no frame is pending.
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                    int64_t stride) override;

  bool failed = true;

  // UYVY (with its alpha plane for a stream with alpha) to one RGB layout.
  using rgb_conversion_t = void (*)(const uint8_t* uyvy, int32_t uyvy_stride,
                                    const uint8_t* alpha, int32_t alpha_stride, uint8_t* dst,
                                    int32_t dst_stride, int32_t width, int32_t height);

  // For tests and diagnostics.
  const kestrel_decoder_t& decoder() const { return decoder_; }
  bool decoder_created() const { return decoder_.width != 0; }

 private:
  bool convert_output(rgb_conversion_t convert, int32_t bytes_per_pixel, uint8_t* dst,
                      int32_t stride);
  bool decode_into(int32_t frame_format, bool sixteen_bit, uint8_t* dst0, int32_t stride0,
                   uint8_t* dst1, int32_t stride1, uint8_t* dst2, int32_t stride2);
  void destroy_decoder();

  bool alpha_ = false;
  kestrel_decoder_t decoder_{};
  uint32_t key_fourcc_ = 0;  // 0: the next output creates the context again
  bool key_extended_ = false;
  bool created_extended_ = false;
  uint8_t* pending_ = nullptr;
  size_t pending_size_ = 0;
  video_desc_t stored_{};
  std::vector<uint8_t> scratch_;  // grows, never shrinks
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel
