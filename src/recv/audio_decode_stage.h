// The audio decoding stage: turns one received audio message into frames for the input stage's
// audio queue. Audio in the library's own layout, Opus and AAC are decoded to 32-bit float planar
// samples ("FLTp"); AAC and Opus are instead handed to the application undecoded when the receive
// settings pass them through. Timestamps that a sender leaves unchanged from frame to frame are
// filled in.
//
// Calling order, all on the input stage's audio thread: decode_packet for a message, then
// next_frame while it returns true (the message must stay alive until then), fill_timestamp on
// each frame before it is queued.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec_desc.h"
#include "codec/codec_holder.h"
#include "recv/receiver_settings.h"
#include "wire/type_headers.h"
#include "wire/wire_message.h"
#include "zav_structs.h"

namespace zav::reference::recv {

namespace codecs = Processing::ZAV::Codecs;

class audio_decode_stage {
 public:
  explicit audio_decode_stage(receiver_settings& settings);
  audio_decode_stage(const audio_decode_stage&) = delete;
  audio_decode_stage& operator=(const audio_decode_stage&) = delete;

  // True when `frame` now holds a frame with its own buffer from the audio allocator.
  bool decode_packet(const wire_message& message, ZAVlib_audio_frame_v3_t& frame);
  // A further frame of the codec's output, if any.
  bool next_frame(ZAVlib_audio_frame_v3_t& frame);
  void fill_timestamp(ZAVlib_audio_frame_v3_t& frame);

  bool has_codec() const { return holder_ != nullptr; }

 private:
  bool should_decode(uint32_t fourcc) const;
  bool pass_through(const wire_message& message, const audio_type_header& header,
                    ZAVlib_audio_frame_v3_t& frame);
  bool output_frame(ZAVlib_audio_frame_v3_t& frame);

  receiver_settings& settings_;
  int64_t last_incoming_timestamp_ = INT64_MAX;
  int64_t last_delivered_timestamp_ = 0;
  std::unique_ptr<codecs::audio_codec_holder_t> holder_;
  codecs::audio_desc_t pending_;
};

// Bounds on the decoded size of one audio message: its float planes may be up to
// max_decoded_audio_ratio times its payload (silent channels and low-rate Opus compress well),
// never less than max_decoded_audio_floor and never more than max_decoded_audio_bytes, so a few
// bytes from a peer cannot announce gigabytes of samples.
constexpr uint64_t max_decoded_audio_ratio = 1024;
constexpr uint64_t max_decoded_audio_floor = uint64_t{4} << 20;
constexpr uint64_t max_decoded_audio_bytes = uint64_t{64} << 20;
// Whether a message of this payload size may decode to `samples` x `channels` float samples.
bool decoded_size_plausible(int32_t samples, int32_t channels, uint32_t payload_size);

// Frame duration in 100 ns units of a sample count at a sample rate (0 when the rate is 0).
int64_t audio_frame_duration_100ns(int32_t samples, int32_t sample_rate);

}  // namespace zav::reference::recv
