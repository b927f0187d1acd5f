// The Kestrel compress port: the video codec that compresses uncompressed pictures into Kestrel
// frames. The video factory tries it second, after the decompress port; it takes a stream whose
// picture is in one of its input layouts and whose first frame's metadata carries a settings
// element
//
//   <compress FourCC="KSQ" Q="auto" version="2"/>
//
// FourCC: "KSQ0", "KSQ2", "KSQ3" or "KSQ7" (any case), or "KSQ" for the automatic choice ("KSQ7"
// with alpha, else "KSQ0" from 3840 pixels wide or 2160 lines up, else "KSQ2"). Q: 50 to 99, or
// automatic ("auto" or any start of it, absent, or a number outside 50..99), which aims at the
// bit rate of kestrel_port_auto_bitrate. version: 1 codes a progressive picture as the two fields
// of one interleaved frame. A later frame without the element, or whose FourCC names no code,
// keeps the settings in force.
//
// Pictures in "UYVY", "UYVA" (with an 8-bit alpha plane at stride x height, half the stride),
// "P216" and "PA16" go to the encoder as they are. The other input layouts ("BGR ", "NV12",
// "YV12", "YUY2", "BGRA", "AYUV", "BGRX") need a pixel conversion that this build does not have:
// their frames are refused.
//
// The input's line stride comes from the payload size and the layout's line count (1 x height
// for UYVY, 1.5 for UYVA, 2 for P216, 3 for PA16); a payload too short for the picture is refused.
//
// process_frame encodes the picture on the port's four "ksqc" workers; output_frame hands the
// compressed frame out once (`stride` is the capacity of `dst`). One thread drives a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_interface.h"
#include "codec/kestrel/kestrel_encoder.h"

namespace Utilities::Thread {
struct worker_thread;
}

namespace Processing::ZAV::Codecs {

// Bits per second aimed at for pictures of width x height at fps whole frames per second; boost
// for the types with alpha or 4:4:4.
int32_t kestrel_port_auto_bitrate(int32_t width, int32_t height, int32_t fps, bool boost);

// The input layouts the port knows.
bool kestrel_compress_input_supported(uint32_t fourcc);

}  // namespace Processing::ZAV::Codecs

namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel {

class compress_port final : public codec_interface::video {
 public:
  // Code and quality: −1 automatic, 0 none (code) .
  static constexpr int32_t automatic = -1;

  // Accepts a known input layout whose metadata carries a settings element with a code.
  compress_port(const video_desc_t& in, const uint8_t* data, size_t size, uint64_t flags);
  ~compress_port() override;
  compress_port(const compress_port&) = delete;
  compress_port& operator=(const compress_port&) = delete;

  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                     size_t size) override;
  // Copies the waiting frame when `requested` names its code, width, coded height and size and
  // `stride` (the capacity of dst) holds it.
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                    int64_t stride) override;

  // Reads the first top-level "compress" element of the text: true when there is one, with the
  // code (a FourCC, automatic or 0) and quality (50..99 or automatic) it gives; `version` is
  // updated when the element carries one.
  bool parse_settings(const char* text, int32_t& fourcc_out, int32_t& quality_out);

  bool failed = true;

  // For tests and diagnostics.
  const kestrel_encoder_t* encoder() const { return encoder_; }
  int32_t version() const { return version_; }
  uint32_t pending_size() const { return length_; }

 private:
  struct key_type {
    uint32_t input = 0;
    int32_t width = 0;
    int64_t coded_height = 0;
    bool fields = false;
    bool interleaved = false;
    uint32_t code = 0;
    int32_t quality = 0;
    bool operator==(const key_type&) const = default;
  };
  struct planes_type {
    const uint8_t* plane[3] = {};
    int32_t stride[3] = {};
  };

  bool rebuild_encoder(const key_type& key, bool alpha);
  void destroy_encoder();
  bool prepare_input(const video_desc_t& in, const uint8_t* data, size_t size,
                     planes_type& planes) const;

  std::string settings_text_;
  int32_t version_ = 0;
  int32_t code_ = 0;     // in force: a FourCC or automatic
  int32_t quality_ = 0;  // in force: 50..99 or automatic
  kestrel_encoder_t* encoder_ = nullptr;
  key_type key_;
  Utilities::Thread::worker_thread* workers_[4] = {};
  std::vector<uint8_t> output_;
  uint32_t length_ = 0;
};

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl::kestrel
