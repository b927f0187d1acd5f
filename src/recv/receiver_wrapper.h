// The receive handle: what the application holds between ZAVlib_recv_create* and
// ZAVlib_recv_destroy. It owns everything that outlives a single connection: the receiver
// settings (layouts, pass-through mask, quality request, the two frame allocators), the
// receiver's machine-wide unique name, its logger and the application's tally, connection
// metadata and enabled streams. It never talks to a sender itself; the receiver it creates for a
// source does.
//
// Calling order: create (with a source, or idle), connect any number of times from one thread,
// capture and free frames from any threads, destroy once no other call runs. Texts the handle
// hands out are allocated with malloc and released with free_text, whatever receiver made them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/unique_name.h"
#include "core/zavlib_init.h"
#include "recv/receiver_settings.h"
#include "zav_recv.h"

namespace zav::reference::recv {

// What the create functions pass on to the handle.
struct receiver_create_params {
  const char* source_name = nullptr;
  const char* source_url = nullptr;
  const char* receiver_name = nullptr;
  const char* json = nullptr;  // the handle's own settings (internal creation only)
  bool lowest = false;
  bool metadata_only = false;
  bool audio_only = false;
  bool progressive_only = false;
  color_format_params format{};
};

// The parameters of a create record, or nothing for a colour format outside the table. A null
// record stands for the defaults (UYVY / BGRA, highest bandwidth, fields allowed).
std::optional<receiver_create_params> create_params_from(const ZAVlib_recv_create_v3_t* settings);

class receiver_wrapper : public zavlib_init {
 public:
  // A top-level handle. Throws when it cannot be built (nothing stays allocated).
  explicit receiver_wrapper(const receiver_create_params& params);
  virtual ~receiver_wrapper();
  receiver_wrapper(const receiver_wrapper&) = delete;
  receiver_wrapper& operator=(const receiver_wrapper&) = delete;

  // Internal creation: null for a colour format outside the table or a failure while building.
  static receiver_wrapper* create(const ZAVlib_recv_create_v3_t* settings, const char* json);

  // The receiver's full name, "MACHINE (claimed name)"; empty when no name could be claimed.
  const std::string& get_name() const { return name_; }
  // The streams the bandwidth choice takes (video, audio, metadata).
  void get_enabled_streams(bool& video, bool& audio, bool& metadata) const;

  // Connects to a source (name and url, either may be null); null or both absent: idle.
  void connect(const ZAVlib_source_t* source);
  void connect_by_name(const char* name, const char* url);

  // The source-name change counter behind ZAVlib_recv_get_source_name. `out` receives a malloc
  // copy of the current name, or null when there is none; true when the name changed since the
  // last call. Waits up to timeout_ms (0xFFFFFFFF: without limit) for a change.
  void set_source_name(const char* text);
  bool get_source_name(const char** out, uint32_t timeout_ms);

  // Frame release: buffers go back through the allocators, texts are freed. Any thread.
  void free_video(const ZAVlib_video_frame_v2_t* frame);
  void free_audio(const ZAVlib_audio_frame_v3_t* frame);
  static void free_metadata(const ZAVlib_metadata_frame_t* frame);
  // Every text this handle hands out is made by copy_text.
  static char* copy_text(const std::string& text);
  static void free_text(const char* text);

  // An application's own allocation functions (no exported function installs them).
  void set_video_allocator(void* user, video_frame_allocator::alloc_function alloc,
                           video_frame_allocator::free_function free);
  void set_audio_allocator(void* user, audio_frame_allocator::alloc_function alloc,
                           audio_frame_allocator::free_function free);

  receiver_settings& settings() { return *settings_; }
  int32_t layout_no_alpha() const { return layout_no_alpha_; }
  int32_t layout_alpha() const { return layout_alpha_; }
  bool keep_decoder_depth() const { return keep_decoder_depth_; }
  bool fields_separately() const { return fields_separately_; }
  bool progressive_only() const { return progressive_only_; }
  // The source being connected: name and url, empty texts when none.
  std::string source_name() const;
  std::string source_url() const;
  const std::shared_ptr<Processing::ZAV::Config::logger>& logger() const {
    return settings_->logger;
  }

 private:
  void disconnect();

  // Set-up fixed at creation.
  int32_t layout_no_alpha_;
  int32_t layout_alpha_;
  bool keep_decoder_depth_;
  bool fields_separately_;
  bool progressive_only_;
  int32_t delegation_depth_ = 8;
  bool deliver_control_replies_ = true;
  bool filter_control_elements_ = false;
  Processing::ZAV::Plugins::Lib::strings::unique_name unique_name_;
  std::string name_;
  std::unique_ptr<receiver_settings> settings_;
  bool owns_settings_ = true;

  // Guards the source and the current receiver: shared by capture and queries, exclusive while a
  // receiver is created or closed.
  mutable std::shared_mutex receivers_lock_;
  std::string source_name_;
  std::string source_url_;

  std::atomic<bool> tally_program_{false};
  std::atomic<bool> tally_preview_{false};
  std::atomic<bool> connecting_{false};
  bool enabled_streams_[3] = {true, true, true};

  // Guards the source-name change counter; never held together with receivers_lock_.
  std::mutex name_mutex_;
  std::condition_variable name_changed_;
  std::string current_source_name_;
  uint32_t name_version_ = 0;
  uint32_t name_version_seen_ = 0;
  bool source_changed_ = false;
};

}  // namespace zav::reference::recv
