/*
 * Turns one received audio message into frames for the application. The type header is checked
 * against sample, channel and decoded-size limits, and the payload is then either handed on
 * undecoded by pass_through or fed to a codec holder created on first use. next_frame has the
 * codec write its output into allocator buffers one frame at a time. pending_ carries the codec's
 * output description from decode_packet to next_frame, and setting its samples to 0 ends that
 * drain.
 */
#include "recv/audio_decode_stage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/clock.h"
#include "recv/frame_handout.h"
#include "wire/audio_format.h"

namespace zav::reference::recv {

using codecs::audio_desc_t;
using codecs::make_fourcc;

namespace {


// Whether the mask passes this FourCC through undecoded.
bool passed_through(uint32_t fourcc, uint32_t mask) {
  // AAC and Opus each have their own mask bit. Their protected forms pass only when the protected
  // bit is also set, and any other FourCC is always decoded.
  const bool aac = (mask & passthrough_aac) != 0;
  const bool opus = (mask & passthrough_opus) != 0;
  const bool protect = (mask & passthrough_protected) != 0;
  switch (fourcc) {
    case codecs::aac_fourcc:
      return aac;
    case fourcc_opus:
      return opus;
    case codecs::protected_fourcc(codecs::aac_fourcc):
      return aac && protect;
    case codecs::protected_fourcc(fourcc_opus):
      return opus && protect;
    default:
      return false;
  }
}

audio_desc_t output_description() {
  audio_desc_t d;
  d.set_defaults();
  return d;
}

}  // namespace

// The decoded size is samples x channels x 4 bytes. It is capped at 1024 times the payload, but
// never below 4 MiB and never above 64 MiB. Example: a 1000-byte payload allows max(4 MiB,
// 1,024,000) = 4 MiB, and a 100,000-byte payload is held to 64 MiB.
bool decoded_size_plausible(int32_t samples, int32_t channels, uint32_t payload_size) {
  if (samples <= 0 || channels <= 0) return false;
  const uint64_t decoded = uint64_t(samples) * uint64_t(channels) * sizeof(float);
  const uint64_t by_payload =
      std::max(max_decoded_audio_floor, uint64_t(payload_size) * max_decoded_audio_ratio);
  return decoded <= std::min(max_decoded_audio_bytes, by_payload);
}

int64_t audio_frame_duration_100ns(int32_t samples, int32_t sample_rate) {
  return frame_duration_100ns(samples, sample_rate);
}

audio_decode_stage::audio_decode_stage(receiver_settings& settings) : settings_(settings) {
  pending_ = output_description();
}

bool audio_decode_stage::should_decode(uint32_t fourcc) const {
  // A passthrough class of 0 decodes every FourCC, whatever the mask says.
  return settings_.audio_passthrough_class == 0 ||
         !passed_through(fourcc, settings_.passthrough_mask);
}

bool audio_decode_stage::decode_packet(const wire_message& message,
                                       ZAVlib_audio_frame_v3_t& frame) {
  audio_type_header header;
  if (!read_audio_type_header(message, header)) return false;
  if (message.part_count() != 1) return false;
  uint8_t* payload = const_cast<uint8_t*>(message.part_data(0));
  const uint32_t size = message.part_size(0);

  audio_desc_t in = output_description();
  in.data_size_in_bytes = size;
  in.fourcc = header.fourcc;
  in.samples = header.samples;
  in.channels = header.channels;
  in.sample_rate = header.sample_rate;
  in.timecode = header.timecode;
  // Metadata is taken only from a header that carries a timestamp, and only when its text is
  // non-empty. Without a timestamp, the frame gets the current clock.
  if (header.has_timestamp) {
    in.timestamp = header.timestamp;
    if (header.metadata && *header.metadata) in.metadata = header.metadata;
  } else {
    in.timestamp = Utilities::Thread::now_100ns();
  }
  if (in.samples <= 0 || in.channels <= 0 || in.samples > frame_limits::max_audio_samples ||
      in.channels > frame_limits::max_audio_channels || in.sample_rate <= 0) {
    return false;
  }
  // Only audio that will be decoded is held to the size bound; passed-through packets meet
  // pass_through's buffer check instead.
  if (should_decode(in.fourcc) && !decoded_size_plausible(in.samples, in.channels, size))
    return false;

  if (!should_decode(in.fourcc)) {
    holder_.reset();
    return pass_through(message, header, frame);
  }
  if (!holder_) {
    holder_ = std::make_unique<codecs::audio_codec_holder_t>();
    holder_->init(codecs::codec_flag_allow_ffmpeg);
  }
  audio_desc_t out = output_description();
  if (!holder_->process_frame(out, in, payload, size)) return false;
  pending_ = out;
  pending_.metadata = in.metadata;
  return next_frame(frame);
}

bool audio_decode_stage::pass_through(const wire_message& message, const audio_type_header& header,
                                      ZAVlib_audio_frame_v3_t& frame) {
  if (!passed_through(header.fourcc, settings_.passthrough_mask)) return false;
  const uint32_t size = message.part_size(0);
  if (size == 0 || size > frame_limits::max_buffer_bytes) return false;
  frame = {};
  frame.fourcc = header.fourcc;
  frame.sample_rate = header.sample_rate;
  frame.channel_count = header.channels;
  frame.sample_count = header.samples;
  frame.timecode = header.timecode;
  frame.stride_or_size = int32_t(size);
  return hand_out_packet(settings_.audio_allocator, frame, header.has_timestamp, header.timestamp,
                         header.metadata, message.part_data(0), size);
}

bool audio_decode_stage::next_frame(ZAVlib_audio_frame_v3_t& frame) {
  // These are cleared first, so a false return leaves no pointer from an earlier frame in the
  // caller's struct.
  frame.data = nullptr;
  frame.metadata = nullptr;
  if (pending_.samples <= 0 || pending_.channels <= 0 || !holder_) return false;
  const bool result = output_frame(frame);
  // Clearing the pointer after the first output keeps later frames of the same message from
  // repeating its metadata.
  pending_.metadata = nullptr;
  return result;
}

bool audio_decode_stage::output_frame(ZAVlib_audio_frame_v3_t& frame) {
  frame = {};
  frame.fourcc = fourcc_fltp;
  frame.sample_rate = pending_.sample_rate;
  frame.channel_count = pending_.channels;
  frame.sample_count = pending_.samples;
  frame.timecode = pending_.timecode;
  frame.timestamp = pending_.timestamp;
  try {
    // A metadata copy that fails for lack of memory is dropped, and the frame is still delivered
    // without it.
    if (pending_.metadata) frame.metadata = copy_metadata_text(pending_.metadata);
  } catch (const std::bad_alloc&) {
  }
  settings_.audio_allocator.allocate(&frame);
  if (!frame.data) {
    delete[] frame.metadata;
    frame.metadata = nullptr;
    pending_.samples = 0;  // nothing more of this message is attempted
    return false;
  }
  audio_desc_t requested = pending_;
  requested.fourcc = fourcc_fltp;
  // The codec writes straight into the allocator's buffer using the allocator's stride. On
  // failure, the buffer and metadata copy are given back and pending_ is zeroed.
  if (holder_->output_frame(pending_, requested, const_cast<uint8_t*>(frame.data),
                            frame.stride_or_size)) {
    return true;
  }
  pending_.samples = 0;
  delete[] frame.metadata;
  frame.metadata = nullptr;
  settings_.audio_allocator.release(&frame);
  frame.data = nullptr;
  return false;
}

void audio_decode_stage::fill_timestamp(ZAVlib_audio_frame_v3_t& frame) {
  // Example: 1920 samples at 48000 Hz last 0.04 s, which is 400,000 units of 100 ns.
  fill_repeated_timestamp(frame.timestamp,
                          audio_frame_duration_100ns(frame.sample_count, frame.sample_rate),
                          last_incoming_timestamp_, last_delivered_timestamp_);
}

}  // namespace zav::reference::recv
