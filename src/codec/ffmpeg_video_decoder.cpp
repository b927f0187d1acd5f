#include "codec/ffmpeg_video_decoder.h"

#include <cmath>
#include <cstring>
#include <new>

#include "codec/codec_holder.h"
#include "codec/compressed_frame.h"
#include "codec/ffmpeg_api.h"

namespace Processing::ZAV::Codecs::details::video_codec_impl {

namespace {

// FFmpeg's codec number for Kestrel payloads (a stable number of its codec list).
constexpr int kestrel_codec_id = 220;

int codec_id_of(uint32_t fourcc) {
  switch (fourcc) {
    case make_fourcc("H264"): return AV_CODEC_ID_H264;
    case make_fourcc("HEVC"): return AV_CODEC_ID_HEVC;
    case make_fourcc("VP90"): return AV_CODEC_ID_VP9;
    case make_fourcc("KSQ0"):
    case make_fourcc("KSQ2"):
    case make_fourcc("KSQ3"):
    case make_fourcc("KSQ7"): return kestrel_codec_id;
    default: return AV_CODEC_ID_NONE;
  }
}

void zero(video_desc_t& d) { d = video_desc_t{}; }

// The announced layout of a decoded pixel format; fourcc "UYVY" for formats output_frame does
// not convert.
struct announced {
  uint32_t fourcc;
  uint8_t has_alpha;
};
announced announced_of(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_P010LE: return {make_fourcc("P216"), 0};
    case AV_PIX_FMT_YUVA422P: return {make_fourcc("UYVA"), 1};
    default: return {make_fourcc("UYVY"), 0};
  }
}

// The picture's aspect ratio as FFmpeg's sample aspect ratio: (h x a + 0.5) / h, or unknown when
// the peer's values make no such fraction.
AVRational aspect_of(int32_t height, float aspect) {
  if (height <= 0 || !std::isfinite(aspect)) return {0, 1};
  const float num = std::fmaf(static_cast<float>(height), aspect, 0.5f);
  if (!(num >= 0.0f) || num >= 2147483648.0f) return {0, 1};
  return {static_cast<int>(num), height};
}

}  // namespace

ffmpeg::ffmpeg(const video_desc_t& in, uint8_t* data, size_t size, uint64_t flags) {
  const int id = codec_id_of(in.fourcc);
  if (!ffmpeg_avcodec_ready() || !ffmpeg_avutil_ready() ||
      (flags & codec_flag_allow_ffmpeg) == 0 || id == AV_CODEC_ID_NONE)
    return;
  const ffmpeg_functions& f = ffmpeg_api();
  const AVCodec* decoder = f.avcodec_find_decoder(static_cast<AVCodecID>(id));
  if (!decoder) return;
  context_ = f.avcodec_alloc_context3(decoder);
  if (!context_) return;
  context_->codec_tag = in.fourcc;
  context_->width = in.width;
  context_->height = in.height;
  context_->sample_aspect_ratio = aspect_of(in.height, in.aspect_ratio);
  kestrel_ = id == kestrel_codec_id;
  single_field_ = kestrel_ && (in.frame_format == frame_format_field_0 ||
                               in.frame_format == frame_format_field_1);
  if (!kestrel_) {
    const auto header = read_compressed_packet_header(data, size);
    if (header && (header->flags & 1) != 0) {
      const payload_span config = compressed_video_extradata(in, data, size);
      if (!replace_ffmpeg_extradata(context_, config.data, config.size)) return;
    }
  }
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  packet_ = f.av_packet_alloc();
  frame_ = f.av_frame_alloc();
  if (!packet_ || !frame_) return;
  if (f.avcodec_open2(context_, decoder, nullptr) < 0) return;
  conversion_ = make_color_conversion();
  failed = !conversion_;
}

ffmpeg::~ffmpeg() {
  free_ffmpeg_decoder(context_, frame_, packet_);
}

bool ffmpeg::process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data, size_t size) {
  if (failed) {
    zero(out);
    return false;
  }
  payload_span coded;
  int64_t pts = in.timestamp;
  int64_t dts = in.timestamp;
  bool keyframe = true;
  if (kestrel_) {
    coded = {data, data ? size : 0};
  } else {
    // The header is read only through its checked reader: its sizes come from the peer.
    const auto header = read_compressed_packet_header(data, size);
    if (!header) {
      zero(out);
      return false;
    }
    coded = compressed_video_payload(in, data, size);
    if ((header->flags & 1) != 0) {
      const payload_span config = compressed_video_extradata(in, data, size);
      if (!replace_ffmpeg_extradata(context_, config.data, config.size)) {
        zero(out);
        return false;
      }
    }
    pts = header->pts;
    dts = header->dts;
    keyframe = (header->flags & 1) != 0;
  }
  try {
    records_.append(pts, in.timecode, in.timestamp, in.metadata);
  } catch (const std::bad_alloc&) {
    zero(out);
    return false;
  }
  if (!packet_data_.assign(coded.data, coded.size)) {
    records_.drop_newest();
    zero(out);
    return false;
  }
  if (single_field_ && packet_data_.data()[0] <= 99) {
    // A single field travels as a frame of its own: marked so in the copy that is decoded.
    uint8_t* first = packet_data_.data();
    first[1] = 4;
    first[2] = 0;
    first[3] = 0;
  }
  const int sent = packet_data_.send(context_, packet_, pts, dts, keyframe);
  if (sent < 0) {
    records_.drop_newest();
    zero(out);
    return false;
  }
  return receive_and_describe(out, in);
}

bool ffmpeg::receive_and_describe(video_desc_t& out, const video_desc_t& base) {
  const int r = ffmpeg_api().avcodec_receive_frame(context_, frame_);
  if (r < 0) {
    picture_ready_ = false;
    zero(out);
    return r == AVERROR(EAGAIN);
  }
  picture_ready_ = true;
  out = base;
  out.width = frame_->width;
  out.height = frame_->height;
  const announced a = announced_of(frame_->format);
  out.fourcc = a.fourcc;
  out.has_alpha = a.has_alpha;
  // A picture without its own record keeps the base's times, and no other frame's text.
  out.metadata = nullptr;
  if (const ffmpeg_frame_record* record = records_.match(frame_->pts)) {
    out.timecode = record->timecode;
    out.timestamp = record->timestamp;
    out.metadata = record->metadata.get();
  }
  return true;
}

bool ffmpeg::output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                          int64_t stride) {
  if (!picture_ready_ || requested.width != frame_->width || requested.height != frame_->height) {
    zero(out);
    return false;
  }
  decoded_picture picture;
  for (int i = 0; i < 4; ++i) {
    picture.plane[i] = frame_->data[i];
    picture.stride[i] = frame_->linesize[i];
  }
  color_conversion& c = *conversion_;
  bool converted = false;
  switch (frame_->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      converted = c.from_i420(picture, requested, dst, stride);
      break;
    case AV_PIX_FMT_YUV422P:
      converted = c.from_yuv422p(picture, requested, dst, stride);
      break;
    case AV_PIX_FMT_NV12:
      converted = c.from_nv12(picture, requested, dst, stride);
      break;
    case AV_PIX_FMT_YUV420P10LE:
      converted = c.from_yuv420p16(picture, requested, dst, stride);
      break;
    case AV_PIX_FMT_YUVA422P:
      converted = c.from_yuva422p(picture, requested, dst, stride);
      break;
    case AV_PIX_FMT_P010LE:
      converted = c.from_p016(picture, requested, dst, stride);
      break;
    default:
      break;
  }
  if (!converted) {
    zero(out);
    return false;
  }
  return receive_and_describe(out, requested);
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
