/*
 * Bridges a plug-in receive instance to the capture calls of the library. The plug-in asks for
 * buffers through alloc_video, alloc_audio and alloc_metadata, fills them and hands each back
 * through on_video, on_audio or on_metadata. Those callbacks rewrite compressed headers, apply the
 * queue bounds and counters under capture_mutex_, and wake capture_v3, which hands frames out by
 * moving the frame record to the caller. Control texts (version, quality, enabled streams, tally,
 * connection metadata) are stored as they change and sent again in a fixed order by
 * on_connection_changed each time a connection comes up; with an owner set, tally and connection
 * metadata are left to the owner.
 */
#include "recv/receiver_plugin.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "core/strings.h"
#include "core/xml_parse.h"
#include "recv/frame_handout.h"
#include "recv/sender_metadata_state.h"
#include "wire/audio_format.h"
#include "wire/video_format.h"

namespace zav::reference::recv {

namespace {

using Processing::ZAV::Plugins::Lib::strings::equals_nocase;

// Upper-case codes are the full-quality compressed formats; proxy_fourcc maps each to its
// lower-case proxy code.
constexpr uint32_t fourcc_h264 = make_fourcc("H264");
constexpr uint32_t fourcc_a264 = make_fourcc("A264");
constexpr uint32_t fourcc_hevc = make_fourcc("HEVC");
constexpr uint32_t fourcc_aevc = make_fourcc("AEVC");

// Built once in the constructor and sent first on every connect.
constexpr const char* version_format = "<zav_version text=\"%d\" video=\"%d\" audio=\"%d\"/>";

// The pass-through bit of a compressed video FourCC; 0 for any other.
uint32_t video_passthrough_bit(uint32_t fourcc) {
  switch (fourcc) {
    case fourcc_h264: return passthrough_h264;
    case fourcc_a264: return passthrough_h264_alpha;
    case fourcc_hevc: return passthrough_hevc;
    case fourcc_aevc: return passthrough_hevc_alpha;
    default: return 0;
  }
}

bool is_compressed_audio(uint32_t fourcc) {
  return fourcc == fourcc_aac || fourcc == fourcc_opus;
}

// The lower-case FourCC a proxy stream is delivered as.
uint32_t proxy_fourcc(uint32_t fourcc) {
  switch (fourcc) {
    case fourcc_h264: return make_fourcc("h264");
    case fourcc_a264: return make_fourcc("a264");
    case fourcc_hevc: return make_fourcc("hevc");
    case fourcc_aevc: return make_fourcc("aevc");
    default: return fourcc;
  }
}

// A video buffer lent for compressed data, full-quality or proxy: it starts with the header.
bool lent_compressed(uint32_t fourcc) {
  // Matches both spellings, because alloc_video may already have swapped a proxy stream to lower
  // case before the buffer comes back.
  for (const uint32_t code : {fourcc_h264, fourcc_a264, fourcc_hevc, fourcc_aevc})
    if (fourcc == code || fourcc == proxy_fourcc(code)) return true;
  return false;
}

// memcpy reads an unaligned word in host byte order; write_u32 mirrors it.
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void write_u32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// The header template lent with a compressed buffer: its size, "H264" and zeros.
void fill_header_template(uint8_t* data) {
  // The plug-in writes the real header over this; rewrite_compressed_header then checks the size
  // word at offset 0 against the buffer.
  std::memset(data, 0, receiver_plugin::header_size);
  write_u32(data, receiver_plugin::header_size);
  write_u32(data + 4, fourcc_h264);
}

// Must run only after rewrite_compressed_header, which moves the flags word from offset 24 to
// offset 32; bit 0 of flags marks a keyframe.
bool is_keyframe(const uint8_t* delivered_header) {
  return (read_u32(delivered_header + 32) & 1u) != 0;
}

// The frame format of a codec description as the exported record spells it.
int32_t exported_frame_format(int32_t desc_format) {
  switch (desc_format) {
    case 0: return 1;  // progressive
    case 1: return 2;  // field 0
    case 2: return 3;  // field 1
    case 3: return 0;  // interleaved
    default: return 1;
  }
}

// Color format 8 never arrives here: the constructor maps it to 0, so it gets UYVY.
uint32_t layout_for(int32_t color_format) {
  switch (color_format) {
    case 0: return make_fourcc("UYVY");
    case 1:
    case 2: return make_fourcc("BGRX");
    default: return make_fourcc("RGBX");
  }
}

// A decimal 64-bit value: absent gives 0, a text that is not one keeps `old`.
int64_t decimal_attribute(rapidxml::xml_node<char>* node, const char* name, int64_t old) {
  // An empty value or one with trailing characters, such as "12x", keeps the previous value; only
  // a missing attribute resets it to 0.
  rapidxml::xml_attribute<char>* a = node->first_attribute(name);
  if (!a) return 0;
  int64_t value = 0;
  const char* end = a->value() + a->value_size();
  const auto [ptr, error] = std::from_chars(a->value(), end, value);
  return error == std::errc() && ptr == end && a->value_size() > 0 ? value : old;
}

// Parses a copy of the text; null root when it does not parse or has no element.
rapidxml::xml_node<char>* parse_root(rapidxml::xml_document<char>& doc, std::vector<char>& copy,
                                     const char* text) {
  // The terminating NUL is copied as well, because the document is parsed inside this buffer and
  // its names point into it.
  copy.assign(text, text + std::strlen(text) + 1);
  try {
    parse_xml_bounded(doc, copy.data());
  } catch (const std::exception&) {
    return nullptr;
  }
  return doc.first_node();
}

}  // namespace

receiver_plugin::receiver_plugin(const char* source_name, const char* url, int32_t color_format,
                                 owner_type* owner, receiver_settings* settings,
                                 const bool enabled[3])
    : settings_(settings),
      video_allocator_(settings ? &settings->video_allocator : nullptr),
      audio_allocator_(settings ? &settings->audio_allocator : nullptr),
      source_name_(source_name ? source_name : ""),
      color_format_(color_format == 8 ? 0 : color_format),
      owner_(owner) {
  char version[128];
  // The snprintf result fits the 128-byte buffer; version_text_ is then reused unchanged for every
  // connect.
  std::snprintf(version, sizeof version, version_format, 3, 7, 5);
  version_text_ = version;
  const bool all[3] = {true, true, true};
  // Forced so that streams_text_ is always filled, even when the flags match last_streams_; there
  // is no connection yet, so nothing is sent.
  set_enabled_streams(enabled ? enabled : all, false, true);
  // Only a top-level receiver, one without an owner, reports to the monitor.
  if (!owner_ && settings_ && settings_->monitor) {
    settings_->monitor->set_properties(
        {{"source-url", url ? url : ""}, {"connection-state", "disconnected"}});
  }
  // Without a non-empty url no instance is made, and send_metadata then always returns false.
  if (url && *url) {
    const plugin_recv_create_t desc{source_name, url, this, 1, nullptr, nullptr};
    plugins_.recv()->create(&instance_, &desc);
  }
  // tally_text_ is still empty, so the text is built; sending fails while unconnected, but the
  // stored text is sent again at connect.
  set_tally(false, false);
}

receiver_plugin::~receiver_plugin() {
  // The instance is destroyed before the queues are emptied below.
  if (instance_) plugins_.recv()->destroy(instance_);
  instance_ = nullptr;
  // Queued video and audio frames give their buffers back through the allocators; queued texts are
  // new[] arrays owned by the queue.
  for (ZAVlib_video_frame_v2_t* frame : video_queue_) drop_video(frame);
  for (ZAVlib_audio_frame_v3_t* frame : audio_queue_) drop_audio(frame);
  for (const ZAVlib_metadata_frame_t& frame : text_queue_) delete[] frame.data;
}

void receiver_plugin::drop_video(ZAVlib_video_frame_v2_t* frame) {
  // Returns the buffer and the handed-over metadata before the frame record itself is deleted.
  give_back_frame(*video_allocator_, *frame);
  delete frame;
}

void receiver_plugin::drop_audio(ZAVlib_audio_frame_v3_t* frame) {
  give_back_frame(*audio_allocator_, *frame);
  delete frame;
}

bool receiver_plugin::rewrite_compressed_header(uint8_t* data, uint64_t size, uint16_t sequence) {
  // Rejects a null buffer, a buffer shorter than the header, or a declared size plus payload plus
  // config that exceeds the buffer; the sums use 64 bits so they cannot wrap.
  if (!data || size < header_size) return false;
  const uint32_t written_size = read_u32(data);
  const uint32_t flags = read_u32(data + 24);
  const uint32_t payload = read_u32(data + 28);
  const uint32_t config = read_u32(data + 32);
  if (written_size < header_size ||
      uint64_t(written_size) + uint64_t(payload) + uint64_t(config) > size) {
    return false;
  }
  // Example: sequence 0x1234 is stored as bytes 34 12 00 00, so the word at 24 holds the sequence
  // and the old flags, payload and config move one word up to 32, 36 and 40.
  const uint8_t sequence_bytes[4] = {uint8_t(sequence), uint8_t(sequence >> 8), 0, 0};
  std::memcpy(data + 24, sequence_bytes, 4);
  write_u32(data + 28, 0);
  write_u32(data + 32, flags);
  write_u32(data + 36, payload);
  write_u32(data + 40, config);
  return true;
}

void* receiver_plugin::alloc_video(const video_desc_t* desc, uint32_t* fourcc_out,
                                   uint32_t* stride_out, void** data_out) {
  // Outputs are cleared first so that every early return leaves them defined.
  if (fourcc_out) *fourcc_out = 0;
  if (stride_out) *stride_out = 0;
  if (data_out) *data_out = nullptr;
  if (!desc) return nullptr;
  // The frame record is the opaque handle the plug-in passes back to on_video.
  auto* frame = video_allocator_ ? new (std::nothrow) ZAVlib_video_frame_v2_t{} : nullptr;
  if (!frame) {
    delete[] desc->metadata;  // handed over with the description even when no frame is made
    return nullptr;
  }
  frame->width = desc->width;
  frame->height = desc->height;
  frame->fourcc = desc->fourcc;
  frame->rate_numerator = desc->frame_rate_n;
  frame->rate_denominator = desc->frame_rate_d;
  frame->aspect_ratio = desc->aspect_ratio;
  frame->field_mode = exported_frame_format(desc->frame_format);
  frame->timecode = desc->timecode;
  frame->timestamp = desc->timestamp;
  // Handed over with the description: the frame's from now on, deleted by whoever ends the frame
  // (the application's free, or give_back_frame on every path that drops it here).
  frame->metadata = desc->metadata;
  uint32_t fourcc = desc->fourcc;
  uint32_t stride = 0;
  const uint32_t bit = video_passthrough_bit(desc->fourcc);
  // Pass-through only when this codec's bit is set in the settings mask; otherwise the plug-in
  // must decode to the layout chosen below.
  if (bit != 0 && (settings_->passthrough_mask & bit) != 0) {
    // Sizes beyond one frame buffer get none.
    const uint64_t size = uint64_t(desc->data_size_in_bytes) + header_size;
    if (size <= frame_limits::max_buffer_bytes) {
      frame->stride_or_size = int32_t(size);
      video_allocator_->allocate(frame);
      if (frame->data) fill_header_template(const_cast<uint8_t*>(frame->data));
    }
    // Stream kind 1 keeps the upper-case code; any other kind is marked as a proxy by its
    // lower-case code.
    if (desc->stream_kind != 1) frame->fourcc = proxy_fourcc(desc->fourcc);
  } else {
    // A zero or oversized dimension leaves data null; on_video then counts the frame as dropped
    // instead of queueing it.
    frame->fourcc = fourcc = layout_for(color_format_);
    if (frame->width > 0 && frame->height > 0 &&
        frame->width <= frame_limits::max_video_dimension &&
        frame->height <= frame_limits::max_video_dimension) {
      video_allocator_->allocate(frame);
      if (frame->data) stride = uint32_t(frame->stride_or_size);
    }
  }
  if (fourcc_out) *fourcc_out = fourcc;
  if (stride_out) *stride_out = stride;
  if (data_out) *data_out = const_cast<uint8_t*>(frame->data);
  return frame;
}

void* receiver_plugin::alloc_audio(const audio_desc_t* desc, uint32_t* fourcc_out,
                                   uint32_t* stride_out, void** data_out) {
  if (fourcc_out) *fourcc_out = 0;
  if (stride_out) *stride_out = 0;
  if (data_out) *data_out = nullptr;
  if (!desc) return nullptr;
  // As for video, the record is the handle for on_audio; a null allocator makes no frame.
  auto* frame = audio_allocator_ ? new (std::nothrow) ZAVlib_audio_frame_v3_t{} : nullptr;
  if (!frame) {
    delete[] desc->metadata;  // handed over with the description even when no frame is made
    return nullptr;
  }
  frame->sample_rate = desc->sample_rate;
  frame->channel_count = desc->channels;
  frame->sample_count = desc->samples;
  frame->timecode = desc->timecode;
  frame->fourcc = desc->fourcc;
  frame->timestamp = desc->timestamp;
  frame->metadata = desc->metadata;  // handed over, as for video
  const uint32_t mask = settings_->passthrough_mask;
  uint32_t stride = 0;
  // Only AAC gets the lent header; Opus pass-through buffers carry just the payload, and a zero
  // total size gets no buffer.
  if ((desc->fourcc == fourcc_aac && (mask & passthrough_aac)) ||
      (desc->fourcc == fourcc_opus && (mask & passthrough_opus))) {
    const uint64_t size =
        uint64_t(desc->data_size_in_bytes) + (desc->fourcc == fourcc_aac ? header_size : 0);
    if (size > 0 && size <= frame_limits::max_buffer_bytes) {
      frame->stride_or_size = int32_t(size);
      audio_allocator_->allocate(frame);
      if (frame->data && desc->fourcc == fourcc_aac)
        fill_header_template(const_cast<uint8_t*>(frame->data));
    }
  } else {
    // Decoded audio is always delivered as planar float.
    frame->fourcc = fourcc_fltp;
    audio_allocator_->allocate(frame);  // refuses counts beyond the frame limits
    if (frame->data) stride = uint32_t(frame->stride_or_size);
  }
  if (fourcc_out) *fourcc_out = frame->fourcc;
  if (stride_out) *stride_out = stride;
  if (data_out) *data_out = const_cast<uint8_t*>(frame->data);
  return frame;
}

// A text buffer lent to a plug-in remembers its size in the word before the text, since the
// description handed back with it may claim another length.
constexpr size_t text_prefix = 8;

void* receiver_plugin::alloc_metadata(const metadata_desc_t* desc, char** data_out) {
  if (data_out) *data_out = nullptr;
  // Texts longer than max_text_length get no buffer.
  if (!desc || desc->length > max_text_length) return nullptr;
  // Block layout: an 8-byte length, then the text, then a NUL; the returned text pointer is the
  // handle, so on_metadata steps 8 bytes back to reach the block.
  char* block = new (std::nothrow) char[text_prefix + desc->length + 1];
  if (!block) return nullptr;
  const uint64_t length = desc->length;
  std::memcpy(block, &length, sizeof length);
  char* text = block + text_prefix;
  std::memset(text, 0, desc->length + 1);
  if (data_out) *data_out = text;
  return text;
}

void receiver_plugin::on_video(void* handle, bool discard, const video_desc_t* desc) {
  auto* frame = static_cast<ZAVlib_video_frame_v2_t*>(handle);
  if (!frame) return;
  // A discarded handle only gives its buffer back and is not counted.
  if (discard) {
    drop_video(frame);
    return;
  }
  (void)desc;
  // What was lent decides, not what the plug-in says now: only a compressed buffer has a header.
  const bool compressed = lent_compressed(frame->fourcc);
  bool usable = frame->data != nullptr;
  // The sequence advances only for a header that passes the check and is reset to 0 at each
  // connect, so it numbers the usable compressed frames of one connection.
  if (usable && compressed) {
    usable = rewrite_compressed_header(const_cast<uint8_t*>(frame->data),
                                       uint64_t(uint32_t(frame->stride_or_size)), video_sequence_);
    if (usable) ++video_sequence_;
  }
  {
    std::unique_lock guard(capture_mutex_);
    count(total_video);
    if (!usable) {
      count(dropped_video);
      guard.unlock();
      drop_video(frame);
      return;
    }
    if (compressed) {
      // A keyframe ends any wait and, when more than compressed_flush frames are queued, drops the
      // whole backlog so that delivery restarts at this decodable point.
      const bool key = is_keyframe(frame->data);
      if (key) {
        video_waits_for_keyframe_ = false;
        if (video_queue_.size() > compressed_flush) {
          count(dropped_video, int64_t(video_queue_.size()));
          for (ZAVlib_video_frame_v2_t* queued : video_queue_) drop_video(queued);
          video_queue_.clear();
        }
      } else if (video_waits_for_keyframe_ || video_queue_.size() >= max_compressed) {
        // Past the hard bound nothing is queued until a keyframe restarts the stream.
        video_waits_for_keyframe_ = true;
        count(dropped_video);
        guard.unlock();
        drop_video(frame);
        return;
      }
    } else if (video_queue_.size() >= max_uncompressed) {
      count(dropped_video);
      guard.unlock();
      drop_video(frame);
      return;
    }
    video_queue_.push_back(frame);
  }
  // Notified after the lock is released so that woken captures do not block on it at once.
  capture_condition_.notify_all();
}

void receiver_plugin::on_audio(void* handle, bool discard, const audio_desc_t* desc) {
  auto* frame = static_cast<ZAVlib_audio_frame_v3_t*>(handle);
  if (!frame) return;
  if (discard) {
    drop_audio(frame);
    return;
  }
  (void)desc;
  const bool compressed = is_compressed_audio(frame->fourcc);
  bool usable = frame->data != nullptr;
  // Only AAC buffers carry the header; Opus counts as compressed but is queued as lent.
  if (usable && frame->fourcc == fourcc_aac) {
    usable = rewrite_compressed_header(const_cast<uint8_t*>(frame->data),
                                       uint64_t(uint32_t(frame->stride_or_size)), audio_sequence_);
    if (usable) ++audio_sequence_;
  }
  {
    std::unique_lock guard(capture_mutex_);
    count(total_audio);
    // Compressed audio has no hard bound; it is trimmed only by the flush below.
    if (!usable || (!compressed && audio_queue_.size() >= max_uncompressed)) {
      count(dropped_audio);
      guard.unlock();
      drop_audio(frame);
      return;
    }
    // With no keyframes in audio, any compressed frame arriving over compressed_flush clears the
    // backlog before being queued.
    if (compressed && audio_queue_.size() > compressed_flush) {
      count(dropped_audio, int64_t(audio_queue_.size()));
      for (ZAVlib_audio_frame_v3_t* queued : audio_queue_) drop_audio(queued);
      audio_queue_.clear();
    }
    audio_queue_.push_back(frame);
  }
  capture_condition_.notify_all();
}

void receiver_plugin::queue_text(char* text, uint32_t length, int64_t timecode) {
  {
    std::lock_guard guard(capture_mutex_);
    count(total_text);
    if (text_queue_.size() < max_texts) {
      // The recorded size includes the terminating NUL; the queue now owns the text.
      text_queue_.push_back({int32_t(length + 1), timecode, text});
      text = nullptr;
    } else {
      count(dropped_text);
    }
  }
  if (text) {
    delete[] text;
    return;
  }
  capture_condition_.notify_all();
}

void receiver_plugin::on_metadata(void* handle, bool discard, const metadata_desc_t* desc) {
  char* const buffer = static_cast<char*>(handle);
  if (!buffer) return;
  char* const block = buffer - text_prefix;
  if (discard || !desc) {
    delete[] block;
    return;
  }
  // The text ends at its first NUL within both the buffer lent and the length described now;
  // the copy queued is always terminated.
  uint64_t lent = 0;
  std::memcpy(&lent, block, sizeof lent);
  // Example: 100 bytes lent, a described length of 40 and a NUL at offset 10 give a length of 10,
  // so a plug-in claiming more than it was lent cannot push the copy past the buffer.
  const uint32_t length = uint32_t(strnlen(buffer, std::min<uint64_t>(lent, desc->length)));
  char* text = new (std::nothrow) char[length + 1];
  if (text) {
    std::memcpy(text, buffer, length);
    text[length] = 0;
  }
  delete[] block;
  // A failed copy still counts as received and dropped.
  if (!text) {
    count(total_text);
    count(dropped_text);
    return;
  }
  // Recording replies and capability texts update state here but are still queued for the
  // application.
  if (std::strncmp(text, "<vlm_record", 11) == 0)
    read_recording_reply(text);
  else if (std::strncmp(text, "<zav_capabilities", 17) == 0)
    read_capabilities(text);
  queue_text(text, length, desc->timecode);
}

void receiver_plugin::read_recording_reply(const char* text) {
  rapidxml::xml_document<char> doc;
  std::vector<char> copy;
  rapidxml::xml_node<char>* root = parse_root(doc, copy, text);
  if (!root) return;
  // Started, stopped and error replies raise a status change; the periodic recording reply only
  // updates the times.
  const std::string_view name(root->name(), root->name_size());
  bool status = false;
  {
    std::lock_guard guard(capture_mutex_);
    if (equals_nocase(name, "vlm_record_started")) {
      recording_ = true;
      // A new recording clears any earlier error.
      recording_filename_ = xml_attribute_text(root, "filename");
      recording_error_.clear();
      status = true;
    } else if (equals_nocase(name, "vlm_record_stopped")) {
      recording_ = false;
      status = true;
    } else if (equals_nocase(name, "vlm_recording")) {
      recording_start_ = decimal_attribute(root, "start_timecode", recording_start_.load());
      recording_last_ = decimal_attribute(root, "last_timecode", recording_last_.load());
      recording_frames_ = decimal_attribute(root, "num_frames", recording_frames_.load());
    } else if (equals_nocase(name, "vlm_record_error")) {
      recording_error_ = xml_attribute_text(root, "error");
      status = true;
    }
    if (status) status_changed_ = true;
  }
  if (status) capture_condition_.notify_all();
}

void receiver_plugin::read_capabilities(const char* text) {
  std::optional<sender_capabilities> said = read_sender_capabilities(text);
  if (!said) return;
  {
    // All four capabilities are replaced together from one announcement, and a status change is
    // raised.
    std::lock_guard guard(capture_mutex_);
    recording_supported_ = said->recording;
    web_control_ = std::move(said->web_control);
    ptz_supported_ = said->ptz;
    kvm_supported_ = said->kvm;
    status_changed_ = true;
  }
  capture_condition_.notify_all();
}

int32_t receiver_plugin::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                                    ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms,
                                    bool planar_float_only) {
  using clock = std::chrono::system_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock guard(capture_mutex_);
  for (;;) {
    // A pending status change is reported before any frame and is cleared by being reported.
    if (status_changed_.exchange(false)) return ZAVLIB_FRAME_TYPE_STATUS_CHANGE;
    // The threshold is the size of the fullest requested queue, at least 1, so that queue is
    // served first; example: video 2 and audio 5 give 5, and audio is returned. Ties go to video,
    // then audio, then metadata.
    size_t threshold = 1;
    if (video) threshold = std::max(threshold, video_queue_.size());
    if (audio) threshold = std::max(threshold, audio_queue_.size());
    if (metadata) threshold = std::max(threshold, text_queue_.size());
    if (video && video_queue_.size() >= threshold) {
      ZAVlib_video_frame_v2_t* frame = video_queue_.front();
      video_queue_.pop_front();
      *video = *frame;
      delete frame;
      return ZAVLIB_FRAME_TYPE_VIDEO;
    }
    if (audio && audio_queue_.size() >= threshold) {
      ZAVlib_audio_frame_v3_t* frame = audio_queue_.front();
      audio_queue_.pop_front();
      // With planar_float_only, a pass-through audio frame is given back and the loop looks again.
      if (!planar_float_only || frame->fourcc == fourcc_fltp) {
        *audio = *frame;
        delete frame;
        return ZAVLIB_FRAME_TYPE_AUDIO;
      }
      drop_audio(frame);
      continue;
    }
    if (metadata && text_queue_.size() >= threshold) {
      *metadata = text_queue_.front();
      text_queue_.pop_front();
      return ZAVLIB_FRAME_TYPE_METADATA;
    }
    // A timeout of 0 polls once; 0xFFFFFFFF waits with no deadline; any other value waits until
    // the system-clock deadline, with each wake-up rechecking the queues.
    if (timeout_ms == 0) return ZAVLIB_FRAME_TYPE_NONE;
    if (timeout_ms == 0xFFFFFFFFu) {
      capture_condition_.wait(guard);
    } else {
      if (clock::now() >= deadline) return ZAVLIB_FRAME_TYPE_NONE;
      capture_condition_.wait_until(guard, deadline);
    }
  }
}

int32_t receiver_plugin::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                                    ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  ZAVlib_audio_frame_v3_t planar{};
  // Planar float is enforced because only decoded audio can be converted to the v2 layout.
  const int32_t type = capture_v3(video, audio ? &planar : nullptr, metadata, timeout_ms, true);
  if (type == ZAVLIB_FRAME_TYPE_AUDIO) to_planar_audio(planar, *audio);
  return type;
}

bool receiver_plugin::push_metadata_frame(const ZAVlib_metadata_frame_t* frame) {
  if (!frame) return false;
  {
    std::lock_guard guard(capture_mutex_);
    count(total_text);
    // On a full queue false is returned and the caller keeps the frame's data; when accepted, the
    // record and the data it points to belong to the queue.
    if (text_queue_.size() >= max_texts) {
      count(dropped_text);
      return false;
    }
    text_queue_.push_back(*frame);
  }
  capture_condition_.notify_all();
  return true;
}

void receiver_plugin::get_performance(ZAVlib_recv_performance_t* total,
                                      ZAVlib_recv_performance_t* dropped) {
  // The counters are read without the capture lock.
  if (total) *total = {counters_[total_video], counters_[total_audio], counters_[total_text]};
  if (dropped)
    *dropped = {counters_[dropped_video], counters_[dropped_audio], counters_[dropped_text]};
}

void receiver_plugin::get_queue(ZAVlib_recv_queue_t* out) {
  if (!out) return;
  std::lock_guard guard(capture_mutex_);
  *out = {int32_t(video_queue_.size()), int32_t(audio_queue_.size()),
          int32_t(text_queue_.size())};
}

bool receiver_plugin::send_metadata(const char* xml, int64_t timecode, bool filter) {
  // False without an instance or a connection, so the texts stored elsewhere are only sent again
  // at the next connect.
  if (!xml || !*xml || !instance_ || !connected_) return false;
  // Filtered video and enabled-streams texts are swallowed, yet true is returned as if they were
  // sent.
  if (filter && (std::strncmp(xml, "<zav_video ", 11) == 0 ||
                 std::strncmp(xml, "<zav_enabled_streams ", 21) == 0)) {
    return true;
  }
  instance_->send_metadata(xml, timecode);
  return true;
}

bool receiver_plugin::set_tally(bool on_program, bool on_preview) {
  std::lock_guard guard(tally_mutex_);
  // The text is built and sent on the first call and on each change; it is stored even when
  // sending fails so the connect path can send it.
  if (tally_text_.empty() || on_program != on_program_ || on_preview != on_preview_) {
    char text[256];
    std::snprintf(text, sizeof text, "<zav_tally on_program=\"%s\" on_preview=\"%s\"/>",
                  on_program ? "true" : "false", on_preview ? "true" : "false");
    send_metadata(text, 0, false);
    tally_text_ = text;
  }
  on_program_ = on_program;
  on_preview_ = on_preview;
  return true;
}

bool receiver_plugin::set_enabled_streams(const bool streams[3], bool send_now, bool force) {
  bool flags[3] = {streams[0], streams[1], streams[2]};
  // metadata_only removes video and audio and audio_only removes video; example: {true, true,
  // true} with audio_only becomes {false, true, true}.
  if (settings_ && settings_->metadata_only) flags[0] = flags[1] = false;
  if (settings_ && settings_->audio_only) flags[0] = false;
  std::lock_guard guard(streams_mutex_);
  const bool same = std::equal(flags, flags + 3, last_streams_);
  // With force an unchanged choice still rebuilds and may send the text, but the result stays
  // false.
  if (same && !force) return false;
  std::copy(flags, flags + 3, last_streams_);
  char text[128];
  std::snprintf(text, sizeof text, "<zav_enabled_streams video=\"%s\" audio=\"%s\" text=\"%s\"/>",
                flags[0] ? "true" : "false", flags[1] ? "true" : "false",
                flags[2] ? "true" : "false");
  streams_text_ = text;
  if (send_now) send_metadata(text, 0, false);
  return !same;
}

void receiver_plugin::add_connection_metadata(const char* xml) {
  // Video and enabled-streams texts are neither sent nor kept, because this receiver writes those
  // itself.
  if (!xml || std::strncmp(xml, "<zav_video ", 11) == 0 ||
      std::strncmp(xml, "<zav_enabled_streams ", 21) == 0) {
    return;
  }
  // Sent at once when connected, and stored so every later connect sends it again.
  send_metadata(xml, 0, false);
  std::lock_guard guard(connection_metadata_mutex_);
  connection_metadata_.push_back(xml);
}

void receiver_plugin::clear_connection_metadata() {
  std::lock_guard guard(connection_metadata_mutex_);
  connection_metadata_.clear();
}

void receiver_plugin::on_connection_changed(bool connected) {
  // On disconnect the owner is told, and nothing else changes.
  connected_ = connected;
  if (!owner_ && settings_ && settings_->monitor)
    settings_->monitor->set_property("connection-state", connected ? "connected" : "disconnected");
  if (!connected) {
    if (owner_) owner_->resend_tally_and_metadata(false);
    return;
  }
  // Each connection numbers compressed frames from 0 again.
  video_sequence_ = 0;
  audio_sequence_ = 0;
  // The order is fixed: version, quality, enabled streams, then tally and connection metadata, or
  // the owner's copies of those.
  send_metadata(version_text_.c_str(), 0, false);
  if (settings_) {
    std::shared_lock guard(settings_->quality_lock);
    send_metadata(settings_->quality_text.c_str(), 0, false);
  }
  {
    std::lock_guard guard(streams_mutex_);
    send_metadata(streams_text_.c_str(), 0, false);
  }
  if (owner_) {
    owner_->resend_tally_and_metadata(true);
    return;
  }
  {
    std::lock_guard guard(tally_mutex_);
    send_metadata(tally_text_.c_str(), 0, false);
  }
  std::lock_guard guard(connection_metadata_mutex_);
  for (const std::string& text : connection_metadata_) send_metadata(text.c_str(), 0, false);
}

namespace {

char* copy_or_null(const std::string& text) {
  // An empty text gives null, as does a failed allocation; the caller owns the new[] copy.
  if (text.empty()) return nullptr;
  char* copy = new (std::nothrow) char[text.size() + 1];
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

char* receiver_plugin::get_web_control() {
  std::lock_guard guard(capture_mutex_);
  return copy_or_null(web_control_);
}

char* receiver_plugin::recording_get_filename() {
  std::lock_guard guard(capture_mutex_);
  return copy_or_null(recording_filename_);
}

char* receiver_plugin::recording_get_error() {
  std::lock_guard guard(capture_mutex_);
  return copy_or_null(recording_error_);
}

bool receiver_plugin::recording_get_times(ZAVlib_recv_recording_times_t* out) {
  if (!out) return false;
  *out = {recording_frames_.load(), recording_start_.load(), recording_last_.load()};
  return true;
}

void receiver_plugin::allowed_streams(bool* video, bool* audio, bool* metadata) const {
  bool v = true, a = true, m = true;
  // Mirrors the rule set_enabled_streams applies; metadata is always allowed.
  if (settings_ && settings_->metadata_only) v = a = false;
  if (settings_ && settings_->audio_only) v = false;
  if (video) *video = v;
  if (audio) *audio = a;
  if (metadata) *metadata = m;
}

}  // namespace zav::reference::recv
