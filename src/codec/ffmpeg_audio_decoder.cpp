/*
 * Runs AAC payloads through the libavcodec decoder loaded at run time and hands out the decoded
 * samples as planar float. The constructor builds the parameters, context, packet and frame and
 * opens the decoder. failed stays true unless every step up to avcodec_open2 succeeds, and while
 * it is true every payload is refused. process_frame sends one packet, then receive_and_describe
 * fetches at most one decoded frame into frame_ and describes it in out. output_frame copies that
 * frame into the caller's planes and fetches the next one, so out from either call describes what
 * the next output_frame will deliver.
 */
#include "codec/ffmpeg_audio_decoder.h"

#include <new>

#include "codec/audio_kernels.h"
#include "codec/compressed_frame.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

namespace {

constexpr uint32_t fltp = make_fourcc("FLTp");

void zero(audio_desc_t& d) { d = audio_desc_t{}; }

}  // namespace

ffmpeg::ffmpeg(const audio_desc_t& in, uint8_t* data, size_t size, uint64_t) {
  // Any early return leaves failed true; the destructor releases whatever was allocated by then.
  if (!ffmpeg_avcodec_ready() || !ffmpeg_avutil_ready() || in.fourcc != aac_fourcc) return;
  const ffmpeg_functions& f = ffmpeg_api();
  const AVCodec* decoder = f.avcodec_find_decoder_by_name("aac");
  if (!decoder) return;
  parameters_ = f.avcodec_parameters_alloc();
  if (!parameters_) return;
  parameters_->sample_rate = in.sample_rate;
  parameters_->frame_size = 1024;
  f.av_channel_layout_default(&parameters_->ch_layout, in.channels);
  parameters_->codec_tag = in.fourcc;
  context_ = f.avcodec_alloc_context3(decoder);
  if (!context_ || f.avcodec_parameters_to_context(context_, parameters_) < 0) return;
  const auto header = read_compressed_packet_header(data, size);
  // Configuration bytes are installed here only when the first payload's header marks a keyframe;
  // later keyframes replace them in process_frame.
  if (header && (header->flags & 1) != 0) {
    const payload_span config = compressed_audio_extradata(in, data, size);
    if (!replace_ffmpeg_extradata(context_, config.data, config.size)) return;
  }
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  packet_ = f.av_packet_alloc();
  frame_ = f.av_frame_alloc();
  if (!packet_ || !frame_) return;
  // The only place failed can become false.
  failed = f.avcodec_open2(context_, decoder, nullptr) < 0;
}

ffmpeg::~ffmpeg() {
  free_ffmpeg_decoder(context_, frame_, packet_);
  // free_ffmpeg_decoder does not take the parameters, so they are freed here.
  if (parameters_) ffmpeg_api().avcodec_parameters_free(&parameters_);
}

bool ffmpeg::process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data, size_t size) {
  const auto header = read_compressed_packet_header(data, size);
  // Every refusal zeroes out, so the caller never sees a stale description.
  if (failed || !header) {
    zero(out);
    return false;
  }
  const bool keyframe = (header->flags & 1) != 0;
  // Each keyframe installs its configuration bytes. An empty or identical block keeps the previous
  // bytes.
  if (keyframe) {
    const payload_span config = compressed_audio_extradata(in, data, size);
    if (!replace_ffmpeg_extradata(context_, config.data, config.size)) {
      zero(out);
      return false;
    }
  }
  const payload_span coded = compressed_audio_payload(in, data, size);
  // Empty coded data is refused here, before any record is added, so the decoder is never sent an
  // empty packet.
  if (!packet_data_.assign(coded.data, coded.size)) {
    zero(out);
    return false;
  }
  try {
    // The record is added before the send, so a frame decoded from this packet can be matched at
    // once. A bad_alloc from append becomes an ordinary refusal.
    records_.append(header->pts, in.timecode, in.timestamp, nullptr);
  } catch (const std::bad_alloc&) {
    zero(out);
    return false;
  }
  if (packet_data_.send(context_, packet_, header->pts, header->dts, keyframe) < 0) {
    // A refused packet yields no frame, so its record is removed; this keeps the records in step
    // with what the decoder holds.
    records_.drop_newest();
    zero(out);
    return false;
  }
  return receive_and_describe(out, in);
}

bool ffmpeg::receive_and_describe(audio_desc_t& out, const audio_desc_t& base) {
  const int r = ffmpeg_api().avcodec_receive_frame(context_, frame_);
  if (r < 0) {
    frame_ready_ = false;
    zero(out);
    // EAGAIN means the decoder wants more packets. The packet was accepted, so this counts as
    // success with an empty description; any other error counts as failure.
    return r == AVERROR(EAGAIN);
  }
  frame_ready_ = true;
  // Fields not set below keep the values of the input or requested descriptor.
  out = base;
  out.samples = frame_->nb_samples;
  out.channels = frame_->ch_layout.nb_channels;
  out.fourcc = fltp;
  out.metadata = nullptr;  // the records carry no text: no other frame's either
  // A frame may come out later than its packet, so it takes the times of the record with its own
  // pts. Without a match, it keeps those of base.
  if (const ffmpeg_frame_record* record = records_.match(frame_->pts)) {
    out.timecode = record->timecode;
    out.timestamp = record->timestamp;
  }
  return true;
}

bool ffmpeg::output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                          int32_t stride) {
  const int32_t samples = frame_ready_ ? frame_->nb_samples : 0;
  const int32_t channels = frame_ready_ ? frame_->ch_layout.nb_channels : 0;
  // The request must match the pending frame's format, sample count and channel count exactly.
  // stride is the byte distance between planes: 1024 samples need at least 4096, computed in 64
  // bits so it cannot overflow.
  if (!frame_ready_ || !dst || requested.fourcc != fltp || requested.samples != samples ||
      requested.channels != channels || samples <= 0 || channels <= 0 ||
      int64_t{stride} < int64_t{samples} * 4) {
    zero(out);
    return false;
  }
  auto* planes = reinterpret_cast<float*>(dst);
  switch (frame_->format) {
    case AV_SAMPLE_FMT_FLT:
      audio_interleaved_f32_to_planar_f32(reinterpret_cast<const float*>(frame_->extended_data[0]),
                                          planes, stride, samples, channels, 1.0f);
      break;
    case AV_SAMPLE_FMT_FLTP:
      // extended_data holds every channel's plane, also beyond the eight of data[].
      for (int32_t c = 0; c < channels; ++c)
        audio_planar_f32_to_planar_f32(reinterpret_cast<const float*>(frame_->extended_data[c]),
                                       0, reinterpret_cast<float*>(dst + int64_t{c} * stride), 0,
                                       samples, 1, 1.0f);
      break;
    case AV_SAMPLE_FMT_S16:
      audio_interleaved_s16_to_planar_f32(
          reinterpret_cast<const int16_t*>(frame_->extended_data[0]), planes, stride, samples,
          channels, 1.0f);
      break;
    default:
      // Planar integer formats read as interleaved would run past their first plane.
      zero(out);
      return false;
  }
  // Fetches the next pending frame, so out now describes that frame rather than the one just
  // copied. With none pending, frame_ready_ turns false.
  return receive_and_describe(out, requested);
}

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl
