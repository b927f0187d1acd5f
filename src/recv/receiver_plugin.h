// The plug-in-backed receiver: stands behind a receive handle whose source a plug-in serves. It
// opens a receive instance in the first plug-in that accepts the source, lends the plug-in frame
// buffers from the handle's frame allocators, takes the filled frames back into three bounded
// queues and serves the application's capture calls from them as the native receiver does. On
// the control side it sends the receiver's texts (version, quality, enabled streams, tally,
// connection metadata, the application's commands) through the instance, re-announces the
// receiver on every connect, and reads the source's capability and recording replies.
//
// Life: construct (test failed(): no plug-in accepted, destroy at once), hand over the handle's
// connection metadata and tally, capture and control from the application's threads while the
// plug-in delivers on its own threads, destroy (closes the instance first, so no callback runs
// into a half-destroyed object, then returns every queued buffer to its allocator). The object
// has no thread of its own.
//
// What reaches the application, and the bounds: uncompressed video and audio queues hold at most
// 5 frames (a newer one is dropped); compressed video is flushed on a keyframe once more than 60
// frames wait, and beyond 600 waiting frames drops everything up to the next keyframe; AAC and
// Opus are flushed once more than 60 wait; at most 64 texts wait. Every drop is counted. A frame
// handed back with no data, or with a header that claims more than its buffer, is a counted
// drop. Compressed video and AAC carry a 44-byte header in front of the payload (see
// rewrite_compressed_header). Metadata texts crossing the boundary are copied: the application
// frees only what this library allocated.
//
// Locks: the capture mutex guards the queues and the recording texts; the enabled-streams, tally
// and connection-metadata mutexes each guard their text and are never held together, nor with the
// capture mutex. A plug-in must not report a connection change from inside send_metadata.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/plugin_handler.h"
#include "recv/receiver_settings.h"
#include "zav_recv.h"

namespace zav::reference::recv {

class receiver_plugin final : public ZAV_recv_callbacks {
 public:
  // A native receiver that handed its source to this object keeps the connection-state
  // properties and its own tally and connection metadata.
  class owner_type {
   public:
    virtual void resend_tally_and_metadata(bool connected) = 0;

   protected:
    ~owner_type() = default;
  };

  // The compressed-frame header's size.
  static constexpr uint32_t header_size = 44;
  // Queue bounds.
  static constexpr size_t max_uncompressed = 5;
  static constexpr size_t compressed_flush = 60;
  static constexpr size_t max_compressed = 600;
  static constexpr size_t max_texts = 64;
  // The longest text a plug-in may deliver.
  static constexpr uint32_t max_text_length = 16 * 1024 * 1024;

  // `color_format` is the uncompressed layout to ask for: 0 (and 8) UYVY, 1 and 2 BGRX, else RGBX.
  // `enabled` holds video, audio, metadata.
  receiver_plugin(const char* source_name, const char* url, int32_t color_format,
                  owner_type* owner, receiver_settings* settings, const bool enabled[3]);
  ~receiver_plugin();
  receiver_plugin(const receiver_plugin&) = delete;
  receiver_plugin& operator=(const receiver_plugin&) = delete;

  bool failed() const { return instance_ == nullptr; }

  // Capture, as the native receiver's: the longest requested queue wins (ties: video, audio,
  // metadata); 100 once after a capability or recording change.
  int32_t capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms,
                     bool planar_float_only = false);
  // Planar float only: queued compressed audio is dropped here.
  int32_t capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
  // Queues a text for capture, taking over its buffer; false (the caller keeps it) when full.
  bool push_metadata_frame(const ZAVlib_metadata_frame_t* frame);
  void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
  void get_queue(ZAVlib_recv_queue_t* out);
  // Wakes a waiting capture (it returns at its time-out or with a frame).
  void signal_status_change() { capture_condition_.notify_all(); }

  // Control. send_metadata is false for an empty text, without an instance or while not
  // connected; with `filter`, quality and enabled-streams texts are kept back (true).
  bool send_metadata(const char* xml, int64_t timecode, bool filter);
  bool set_tally(bool on_program, bool on_preview);
  bool set_enabled_streams(const bool streams[3], bool send_now, bool force);
  void add_connection_metadata(const char* xml);
  void clear_connection_metadata();
  bool is_connected() const { return connected_.load(); }
  bool ptz_is_supported() const { return ptz_supported_.load(); }
  bool recording_is_supported() const { return recording_supported_.load(); }
  bool kvm_is_supported() const { return kvm_supported_.load(); }
  bool recording_is_recording() const { return recording_.load(); }
  // New texts made with new[] (free_string), null when empty.
  char* get_web_control();
  char* recording_get_filename();
  char* recording_get_error();
  static void free_string(const char* text) { delete[] text; }
  bool recording_get_times(ZAVlib_recv_recording_times_t* out);
  void allowed_streams(bool* video, bool* audio, bool* metadata) const;

  // ZAV_recv_callbacks: the plug-in's threads.
  void* alloc_video(const video_desc_t* desc, uint32_t* fourcc_out, uint32_t* stride_out,
                    void** data_out) override;
  void* alloc_audio(const audio_desc_t* desc, uint32_t* fourcc_out, uint32_t* stride_out,
                    void** data_out) override;
  void* alloc_metadata(const metadata_desc_t* desc, char** data_out) override;
  void on_video(void* frame, bool discard, const video_desc_t* desc) override;
  void on_audio(void* frame, bool discard, const audio_desc_t* desc) override;
  void on_metadata(void* frame, bool discard, const metadata_desc_t* desc) override;
  void on_connection_changed(bool connected) override;

  // Turns a header the plug-in wrote into the delivered form, with `sequence` in bytes 24-25.
  // False, changing nothing, when the header claims more bytes than `size`.
  static bool rewrite_compressed_header(uint8_t* data, uint64_t size, uint16_t sequence);

 private:
  enum counter { total_video, dropped_video, total_audio, dropped_audio, total_text, dropped_text };

  void count(counter which, int64_t n = 1) { counters_[which].fetch_add(n); }
  void drop_video(ZAVlib_video_frame_v2_t* frame);
  void drop_audio(ZAVlib_audio_frame_v3_t* frame);
  // Appends a text (taking it over) or frees and counts it when 64 wait.
  void queue_text(char* text, uint32_t length, int64_t timecode);
  void read_recording_reply(const char* text);
  void read_capabilities(const char* text);
  void send_all(const std::vector<std::string>& texts);

  receiver_settings* const settings_;
  video_frame_allocator* const video_allocator_;
  audio_frame_allocator* const audio_allocator_;
  const std::string source_name_;
  const int32_t color_format_;
  uint16_t video_sequence_ = 0;
  uint16_t audio_sequence_ = 0;
  owner_type* const owner_;
  std::atomic<bool> connected_{false};
  plugin_recv_instance* instance_ = nullptr;

  std::mutex capture_mutex_;
  std::condition_variable capture_condition_;
  std::atomic<int64_t> counters_[6] = {};
  std::deque<ZAVlib_video_frame_v2_t*> video_queue_;
  std::deque<ZAVlib_audio_frame_v3_t*> audio_queue_;
  std::deque<ZAVlib_metadata_frame_t> text_queue_;
  // Compressed video past its hard bound waits for a keyframe.
  bool video_waits_for_keyframe_ = false;

  std::string version_text_;
  std::mutex streams_mutex_;
  std::string streams_text_;
  bool last_streams_[3] = {true, true, true};
  std::mutex tally_mutex_;
  std::string tally_text_;
  std::atomic<bool> on_program_{false};
  std::atomic<bool> on_preview_{false};
  std::mutex connection_metadata_mutex_;
  std::vector<std::string> connection_metadata_;

  std::atomic<bool> status_changed_{false};
  std::atomic<bool> ptz_supported_{false};
  std::atomic<bool> recording_supported_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> kvm_supported_{false};
  std::string recording_filename_;  // capture mutex
  std::string recording_error_;     // capture mutex
  std::string web_control_;         // capture mutex
  std::atomic<int64_t> recording_start_{0};
  std::atomic<int64_t> recording_last_{0};
  std::atomic<int64_t> recording_frames_{0};

  Processing::ZAV::plugins::zav_plugin_handler plugins_;
};

}  // namespace zav::reference::recv
