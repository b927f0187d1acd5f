// The FFmpeg functions the codecs call, as resolved by the loader (ffmpeg_dynamic_loading.h).
// FFmpeg's headers give the types only; nothing here is linked. A pointer is null when its library
// or symbol was missing, so a codec tests the ready flags before it calls any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace Processing::ZAV::Codecs::details {

struct ffmpeg_functions {
  // libavcodec
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
  decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_parameters_alloc) avcodec_parameters_alloc = nullptr;
  decltype(&::avcodec_parameters_free) avcodec_parameters_free = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  // What the video decoder's size checks hand on to once a picture's size passed them.
  decltype(&::avcodec_default_get_format) avcodec_default_get_format = nullptr;
  decltype(&::avcodec_default_get_buffer2) avcodec_default_get_buffer2 = nullptr;
  // libavutil
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
  // Codec-configuration bytes belong to the context, which frees them with libavutil's allocator.
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_free) av_free = nullptr;
};

// The resolved functions; every pointer null before the loader ran.
const ffmpeg_functions& ffmpeg_api();

// Replaces the context's codec-configuration bytes with a copy of `data` (size bytes) in a buffer
// from av_malloc with FFmpeg's zeroed padding after it. An empty block, or the same bytes again,
// leaves them as they are. False when the copy could not be allocated.
bool replace_ffmpeg_extradata(AVCodecContext* context, const uint8_t* data, size_t size);
// Frees the context's codec-configuration bytes and clears the pointer and length.
void free_ffmpeg_extradata(AVCodecContext* context);

// The coded data of one packet, copied with FFmpeg's zeroed padding after it (FFmpeg's parsers
// read past the end of a packet). The buffer only grows.
class ffmpeg_packet_data {
 public:
  // False, keeping nothing, for empty data (an empty packet would put the decoder into draining
  // for good), for data too large for a packet and when the copy cannot be allocated.
  bool assign(const uint8_t* data, size_t size) noexcept;
  uint8_t* data() { return bytes_.data(); }
  // Sends the data as one packet with these times; FFmpeg's result (negative: refused).
  int send(AVCodecContext* context, AVPacket* packet, int64_t pts, int64_t dts, bool keyframe);

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// Frees what an FFmpeg decoder holds: the context's codec-configuration bytes, then the context,
// the frame and the packet (which never owns its data here). Null pointers are skipped.
void free_ffmpeg_decoder(AVCodecContext*& context, AVFrame*& frame, AVPacket*& packet);

}  // namespace Processing::ZAV::Codecs::details
