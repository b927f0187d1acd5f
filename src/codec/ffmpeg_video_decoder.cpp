#include "codec/ffmpeg_video_decoder.h"

#include <algorithm>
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

// An encoder pads a picture to whole coding blocks (16 lines for H.264, up to 64 for HEVC) and
// may leave the padding uncropped: a declared size is rounded up so before pictures are held to
// it. Declared sizes come from the wire header, which the receiver caps well below overflow.
int64_t padded(int64_t declared) {
  constexpr int64_t block = 64;
  return declared <= 0 ? 0 : (declared + block - 1) / block * block;
}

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

// The configuration block a context opens with: the keyframe's, if the frame is one.
payload_span opening_configuration(const video_desc_t& in, const uint8_t* data, size_t size) {
  const auto header = read_compressed_packet_header(data, size);
  if (!header || (header->flags & 1) == 0) return {};
  return compressed_video_extradata(in, data, size);
}

}  // namespace

ffmpeg::ffmpeg(const video_desc_t& in, uint8_t* data, size_t size, uint64_t flags) {
  const int id = codec_id_of(in.fourcc);
  if (!ffmpeg_avcodec_ready() || !ffmpeg_avutil_ready() ||
      (flags & codec_flag_allow_ffmpeg) == 0 || id == AV_CODEC_ID_NONE)
    return;
  codec_ = ffmpeg_api().avcodec_find_decoder(static_cast<AVCodecID>(id));
  if (!codec_) return;
  kestrel_ = id == kestrel_codec_id;
  hevc_ = id == AV_CODEC_ID_HEVC;
  // The size the stream declared bounds its pictures (the holder builds a new decoder for
  // another size). The callbacks only read the bounds and raise an atomic flag, so they are safe
  // on any of FFmpeg's threads.
  max_width_ = padded(in.width);
  max_height_ = padded(coded_height(in));
  single_field_ = kestrel_ && (in.frame_format == frame_format_field_0 ||
                               in.frame_format == frame_format_field_1);
  if (hevc_ && !sets_fit({}, opening_configuration(in, data, size))) {
    // FFmpeg would decode the block's sets as the context opens: the context stays closed, and
    // this frame is refused like any other, until a keyframe whose sets fit.
    awaiting_keyframe_ = true;
  } else if (!open(in, data, size)) {
    return;
  }
  conversion_ = make_color_conversion();
  failed = !conversion_;
}

bool ffmpeg::open(const video_desc_t& in, uint8_t* data, size_t size) {
  const ffmpeg_functions& f = ffmpeg_api();
  context_ = f.avcodec_alloc_context3(codec_);
  if (!context_) return false;
  context_->codec_tag = in.fourcc;
  context_->width = in.width;
  context_->height = in.height;
  context_->sample_aspect_ratio = aspect_of(in.height, in.aspect_ratio);
  context_->opaque = this;
  context_->get_format = checked_format;
  context_->get_buffer2 = checked_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
  // Libraries before this flag's removal warn at every opening without it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  context_->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  context_->max_pixels = std::min(max_width_ * max_height_, max_picture_pixels);
  framing_ = {};
  if (!kestrel_) {
    const payload_span config = opening_configuration(in, data, size);
    if (!replace_ffmpeg_extradata(context_, config.data, config.size)) return false;
    if (hevc_) framing_ = hevc_framing_of(config.data, config.size);
  }
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
  if (!packet_) packet_ = f.av_packet_alloc();
  if (!frame_) frame_ = f.av_frame_alloc();
  if (!packet_ || !frame_) return false;
  return f.avcodec_open2(context_, codec_, nullptr) >= 0;
}

bool ffmpeg::sets_fit(const payload_span& coded, const payload_span& config) const {
  if (!hevc_) return true;
  const picture_size_check check = [this](int64_t width, int64_t height) {
    return fits(width, height);
  };
  // A context that opens for this packet reads the block and frames the packet by it. An open
  // context keeps the framing it opened with and reads no later block; those blocks are held to
  // their sets all the same, as a context opening with them would read them.
  const hevc_framing framing = context_ ? framing_ : hevc_framing_of(config.data, config.size);
  return hevc_configuration_fits(config.data, config.size, check) &&
         hevc_packet_fits(framing, coded.data, coded.size, check);
}

bool ffmpeg::fits(int64_t width, int64_t height) const {
  return width > 0 && height > 0 && width <= max_width_ && height <= max_height_ &&
         width * height <= max_picture_pixels;
}

AVPixelFormat ffmpeg::checked_format(AVCodecContext* context, const AVPixelFormat* formats) {
  auto* self = static_cast<ffmpeg*>(context->opaque);
  if (!self->fits(context->coded_width, context->coded_height) ||
      !self->fits(context->width, context->height)) {
    self->oversized_ = true;
    return AV_PIX_FMT_NONE;
  }
  return ffmpeg_api().avcodec_default_get_format(context, formats);
}

int ffmpeg::checked_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<ffmpeg*>(context->opaque);
  if (!self->fits(frame->width, frame->height)) {
    self->oversized_ = true;
    return AVERROR(EINVAL);
  }
  return ffmpeg_api().avcodec_default_get_buffer2(context, frame, flags);
}

void ffmpeg::restart() {
  // The frame goes too: a picture it still holds belongs to the old context's pool. The next
  // keyframe opens a fresh context with its own configuration block (FFmpeg reads codec
  // configuration only when a context opens).
  free_ffmpeg_decoder(context_, frame_, packet_);
  picture_ready_ = false;
  records_ = ffmpeg_frame_records{};
  oversized_ = false;
  awaiting_keyframe_ = true;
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
    keyframe = (header->flags & 1) != 0;
    if (awaiting_keyframe_ && !keyframe) {
      zero(out);
      return false;
    }
    const payload_span config = opening_configuration(in, data, size);
    if (!sets_fit(coded, config)) {
      restart();
      zero(out);
      return false;
    }
    if (!replace_ffmpeg_extradata(context_, config.data, config.size)) {
      zero(out);
      return false;
    }
    pts = header->pts;
    dts = header->dts;
  }
  if (!context_ && !open(in, data, size)) {
    free_ffmpeg_decoder(context_, frame_, packet_);
    failed = true;
    zero(out);
    return false;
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
  if (oversized_) {
    restart();
    zero(out);
    return false;
  }
  if (sent < 0) {
    records_.drop_newest();
    zero(out);
    return false;
  }
  const bool received = receive_and_describe(out, in);
  if (oversized_) {
    restart();
    zero(out);
    return false;
  }
  awaiting_keyframe_ = false;
  return received;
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
  const bool received = receive_and_describe(out, requested);
  if (oversized_) {
    // This picture was delivered; the next one was refused.
    restart();
    zero(out);
    return true;
  }
  return received;
}

}  // namespace Processing::ZAV::Codecs::details::video_codec_impl
