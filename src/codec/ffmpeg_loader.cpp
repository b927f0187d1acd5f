/*
 * Opens the avcodec and avutil shared libraries once per process and resolves the FFmpeg functions
 * the decoders use into one shared table, with a ready flag per library that is true only when all
 * of that library's lookups succeeded. The candidate library names can be replaced only until the
 * first load copies them. The other helpers call through that table: they copy extradata and
 * packet bytes into buffers followed by zeroed padding, send packets, and free a decoder's
 * context, frame and packet together.
 */
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "codec/ffmpeg_api.h"
#include "codec/ffmpeg_dynamic_loading.h"
#include "core/dynamic_library.h"

namespace Processing::ZAV::Codecs::details {

namespace {

// Two macro levels let the version macro expand to its number before it is stringized, so with a
// major version of 59 the name becomes the single literal "libavcodec.so.59".
#define ZAV_FFMPEG_TEXT(x) #x
#define ZAV_FFMPEG_NAME(base, major) base ZAV_FFMPEG_TEXT(major)

// The "-zav" names come first in each default candidate pair.
constexpr const char* avcodec_own_name =
    ZAV_FFMPEG_NAME("libavcodec-zav.so.", LIBAVCODEC_VERSION_MAJOR);
constexpr const char* avcodec_name = ZAV_FFMPEG_NAME("libavcodec.so.", LIBAVCODEC_VERSION_MAJOR);
constexpr const char* avutil_own_name =
    ZAV_FFMPEG_NAME("libavutil-zav.so.", LIBAVUTIL_VERSION_MAJOR);
constexpr const char* avutil_name = ZAV_FFMPEG_NAME("libavutil.so.", LIBAVUTIL_VERSION_MAJOR);

#undef ZAV_FFMPEG_NAME
#undef ZAV_FFMPEG_TEXT

// Written once, under the once flag, and only read afterwards.
std::once_flag loaded;
// Once names_used is true, a replacement is refused, because the load has already copied the names
// it opens.
std::mutex names_mutex;
bool names_used = false;  // guarded by names_mutex
ffmpeg_library_names names = default_ffmpeg_library_names();
// Written only inside load. Readers that have passed ffmpeg_load_libraries see its results through
// std::call_once; before any load, both flags read false.
ffmpeg_functions functions;
bool avcodec_ready = false;
bool avutil_ready = false;

template <typename Pointer>
bool resolve(const dynamic_library& library, const char* name, Pointer& out) {
  // The symbol address is cast to the member's function-pointer type. A missing symbol leaves
  // null.
  out = reinterpret_cast<Pointer>(library.symbol(name));
  return out != nullptr;
}

dynamic_library open_library(const std::array<const char*, 2>& candidates) {
  dynamic_library library;
  library.open(candidates.data(), candidates.size());
  return library;
}

void load() {
  // The names are copied under the lock, and the libraries are opened outside it.
  ffmpeg_library_names chosen;
  {
    std::lock_guard guard(names_mutex);
    names_used = true;
    chosen = names;
  }
  const dynamic_library avcodec = open_library(chosen.avcodec);
  const dynamic_library avutil = open_library(chosen.avutil);
  ffmpeg_functions& f = functions;
  // Every lookup runs, so that a missing symbol leaves only its own pointer null.
  bool codec = true;
  codec &= resolve(avcodec, "avcodec_alloc_context3", f.avcodec_alloc_context3);
  codec &= resolve(avcodec, "avcodec_find_decoder", f.avcodec_find_decoder);
  codec &= resolve(avcodec, "avcodec_find_decoder_by_name", f.avcodec_find_decoder_by_name);
  codec &= resolve(avcodec, "avcodec_free_context", f.avcodec_free_context);
  codec &= resolve(avcodec, "avcodec_open2", f.avcodec_open2);
  codec &= resolve(avcodec, "avcodec_receive_frame", f.avcodec_receive_frame);
  codec &= resolve(avcodec, "avcodec_send_packet", f.avcodec_send_packet);
  codec &= resolve(avcodec, "avcodec_parameters_alloc", f.avcodec_parameters_alloc);
  codec &= resolve(avcodec, "avcodec_parameters_free", f.avcodec_parameters_free);
  codec &= resolve(avcodec, "avcodec_parameters_to_context", f.avcodec_parameters_to_context);
  codec &= resolve(avcodec, "av_packet_alloc", f.av_packet_alloc);
  codec &= resolve(avcodec, "av_packet_free", f.av_packet_free);
  codec &= resolve(avcodec, "avcodec_default_get_format", f.avcodec_default_get_format);
  codec &= resolve(avcodec, "avcodec_default_get_buffer2", f.avcodec_default_get_buffer2);
  bool util = true;
  util &= resolve(avutil, "av_frame_alloc", f.av_frame_alloc);
  util &= resolve(avutil, "av_frame_free", f.av_frame_free);
  util &= resolve(avutil, "av_channel_layout_default", f.av_channel_layout_default);
  util &= resolve(avutil, "av_malloc", f.av_malloc);
  util &= resolve(avutil, "av_free", f.av_free);
  // The flags are set only after every lookup of the library has run.
  avcodec_ready = codec;
  avutil_ready = util;
  // The wrappers go; the handles stay open for the life of the process.
}

}  // namespace

ffmpeg_library_names default_ffmpeg_library_names() {
  return {{avcodec_own_name, avcodec_name}, {avutil_own_name, avutil_name}};
}

bool set_ffmpeg_library_names_before_loading(const ffmpeg_library_names& replacement) {
  std::lock_guard guard(names_mutex);
  if (names_used) return false;
  names = replacement;
  return true;
}

void ffmpeg_load_libraries() {
  std::call_once(loaded, load);
}

ffmpeg_dynamic_loading::ffmpeg_dynamic_loading() {
  ffmpeg_load_libraries();
}

bool ffmpeg_avcodec_ready() {
  return avcodec_ready;
}

bool ffmpeg_avutil_ready() {
  return avutil_ready;
}

const ffmpeg_functions& ffmpeg_api() {
  return functions;
}

bool replace_ffmpeg_extradata(AVCodecContext* context, const uint8_t* data, size_t size) {
  // Nothing to copy counts as success and leaves any existing extradata in place.
  if (!context || !data || size == 0) return true;
  // This keeps size plus padding within INT_MAX, the range of extradata_size.
  if (size > size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  // An identical block is kept as it is, with no new allocation.
  if (context->extradata && context->extradata_size == int(size) &&
      std::memcmp(context->extradata, data, size) == 0)
    return true;
  // The copy is made before the old block is freed, so a failed allocation leaves the context as
  // it was.
  auto* copy = static_cast<uint8_t*>(functions.av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!copy) return false;
  std::memcpy(copy, data, size);
  // FFmpeg expects extradata to be followed by this many zero bytes.
  std::memset(copy + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  free_ffmpeg_extradata(context);
  context->extradata = copy;
  context->extradata_size = int(size);
  return true;
}

void free_ffmpeg_extradata(AVCodecContext* context) {
  if (!context) return;
  if (context->extradata) functions.av_free(context->extradata);
  context->extradata = nullptr;
  context->extradata_size = 0;
}

bool ffmpeg_packet_data::assign(const uint8_t* data, size_t size) noexcept {
  // Cleared first, so that after a failed assign, send refuses with EINVAL instead of sending
  // stale bytes.
  size_ = 0;
  if (!data || size == 0 || size > size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  try {
    // The buffer only grows and is reused for later packets.
    if (bytes_.size() < size + AV_INPUT_BUFFER_PADDING_SIZE)
      bytes_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bytes_.data(), data, size);
  std::memset(bytes_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  size_ = size;
  return true;
}

int ffmpeg_packet_data::send(AVCodecContext* context, AVPacket* packet, int64_t pts, int64_t dts,
                             bool keyframe) {
  if (size_ == 0) return AVERROR(EINVAL);
  // The packet borrows bytes_ only for the call. Clearing the pointer afterwards leaves nothing
  // pointing into the buffer.
  packet->data = bytes_.data();
  packet->size = static_cast<int>(size_);
  packet->pts = pts;
  packet->dts = dts;
  // This replaces all flags, not just the key bit.
  packet->flags = keyframe ? AV_PKT_FLAG_KEY : 0;
  const int result = functions.avcodec_send_packet(context, packet);
  packet->data = nullptr;
  packet->size = 0;
  return result;
}

// The pointers are taken by reference so that the FFmpeg free calls can reset them to null, which
// lets a later free or open see that nothing is held.
void free_ffmpeg_decoder(AVCodecContext*& context, AVFrame*& frame, AVPacket*& packet) {
  if (context) {
    free_ffmpeg_extradata(context);
    functions.avcodec_free_context(&context);
  }
  if (frame) functions.av_frame_free(&frame);
  if (packet) {
    // The borrowed packet data is cleared before the packet is freed, as after each send.
    packet->data = nullptr;
    packet->size = 0;
    functions.av_packet_free(&packet);
  }
}

}  // namespace Processing::ZAV::Codecs::details
