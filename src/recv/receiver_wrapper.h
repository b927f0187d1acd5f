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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/advertisable.h"
#include "core/unique_name.h"
#include "core/zavlib_init.h"
#include "recv/receiver.h"
#include "recv/receiver_plugin.h"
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

// A url the handle dials itself: "zav://..." or a plain "host:port" with a non-zero port; any
// other scheme, and a name alone, are resolved instead.
bool is_direct_address(const std::string& url);

// What a native receiver gives the delegate handle it routes its work to.
struct delegate_params {
  std::string source_name;
  std::string source_url;
  receiver* parent = nullptr;
  int32_t delegation_depth = 0;
  std::string identify_name;  // the top-level receiver's name
  input::options decode;
  bool enabled_streams[3] = {true, true, true};
};

class receiver_wrapper : public zav::common::receiver::i_advertisable, public zavlib_init {
 public:
  // A top-level handle. Throws when it cannot be built (nothing stays allocated).
  explicit receiver_wrapper(const receiver_create_params& params);
  // A delegate: serves `parent` with the parent's settings, connects to the given source.
  receiver_wrapper(const delegate_params& params, receiver_settings& settings);
  ~receiver_wrapper() override;
  receiver_wrapper(const receiver_wrapper&) = delete;
  receiver_wrapper& operator=(const receiver_wrapper&) = delete;

  // Internal creation: null for a colour format outside the table or a failure while building.
  static receiver_wrapper* create(const ZAVlib_recv_create_v3_t* settings, const char* json);

  // The receiver's full name, "MACHINE (claimed name)"; empty when no name could be claimed.
  const std::string& full_name() const { return name_; }
  // The streams the bandwidth choice takes (video, audio, metadata).
  void get_enabled_streams(bool& video, bool& audio, bool& metadata) const;

  // What the receive advertisers read and drive: the full name, the monitor, the streams.
  const char* get_name() override { return name_.c_str(); }
  zav::common::receiver::monitor* get_monitor() override { return settings_->monitor.get(); }
  void get_enabled_streams(bool* video, bool* audio, bool* metadata) override;

  // Connects to a source (name and url, either may be null); null or both absent: idle.
  void connect(const ZAVlib_source_t* source);
  void connect_by_name(const char* name, const char* url) override;

  // The source-name change counter behind ZAVlib_recv_get_source_name. `out` receives a malloc
  // copy of the current name, or null when there is none; true when the name changed since the
  // last call. Waits up to timeout_ms (0xFFFFFFFF: without limit) for a change.
  void set_source_name(const char* text);
  bool get_source_name(const char** out, uint32_t timeout_ms);

  // Capture: one slice of at most timeout_ms against the current receiver (0 while there is none
  // yet, 101 once after each source change).
  int32_t capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
  int32_t capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
  // The exported capture loop: slices of at most 250 ms until a result or the time-out
  // (0xFFFFFFFF: none).
  template <typename Slice>
  int32_t capture_loop(uint32_t timeout_ms, Slice slice);
  // Whether a connect call is running.
  bool connecting() const { return connecting_.load(); }
  // Sends a text to the current receiver's sender; false without a receiver. The receiver
  // filters the application's control texts only when `filter` is asked for and this handle
  // filters control elements, which it never does.
  bool send_metadata(const char* text, int64_t timecode, bool filter, bool first_version);
  // The application's metadata: refused (false) when null or not well-formed XML, else sent
  // with the filter asked for.
  bool send_application_text(const char* text, int64_t timecode);
  bool push_metadata_frame(ZAVlib_metadata_frame_t& frame);
  void get_application_streams(bool streams[3]);
  // Tally replayed to every receiver this handle creates, and forwarded to the current one.
  bool set_tally(bool on_program, bool on_preview);
  // Connection metadata: kept for every receiver this handle creates, and forwarded to the
  // current one, which sends it at once when connected and again on every new connection.
  void add_connection_metadata(const char* text);
  void clear_connection_metadata();

  // Answers of the current receiver; without one the neutral answer (false, null, zeroed
  // records). Texts are malloc copies for free_text.
  void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
  void get_queue(ZAVlib_recv_queue_t* queue);
  bool is_connected();
  bool ptz_is_supported();
  bool kvm_is_supported();
  bool recording_is_supported();
  bool recording_is_recording();
  char* get_web_control();
  char* recording_get_filename();
  char* recording_get_error();
  bool recording_get_times(ZAVlib_recv_recording_times_t* times);
  // Ends a capture waiting on the current receiver.
  void signal_status_change();

  // Asks the sender for a keyframe; false without a receiver.
  bool request_keyframe();
  // 0 asks for the low-quality variant, 100 for the high one; other codes, and a request that
  // changes nothing, give false. A request made while disconnected goes out on the next connect.
  bool set_quality(int32_t code);
  // The streams the application takes, kept for later receivers and forwarded to the current
  // one; false without a receiver or when the choice did not change. The first form needs the
  // handle's stream control.
  bool set_enabled_streams(bool video, bool audio, bool metadata);
  bool set_enabled_streams_always(bool video, bool audio, bool metadata);

  // Commands for a sender that takes remote keyboard and pointer control: each writer builds
  // one binary message and kvm_send sends it Base64-encoded in a "zav_kvm" element. False for a
  // refused argument, a text that cannot be sent or no receiver.
  bool kvm_send(const uint8_t* bytes, int32_t length);
  // Opcodes 4 to 9: the opcode alone.
  bool kvm_send_opcode(uint8_t opcode);
  // Opcodes 10 and 11: the opcode and a 32-bit float.
  bool kvm_send_float(uint8_t opcode, float value);
  // Opcode 3: the caller's 8 bytes unchanged, then 1.
  bool kvm_send_pair(const uint8_t value[8]);
  // Opcode 12: a signed 32-bit value, then the 32-bit flag 1 or 0.
  bool kvm_send_integer(int32_t value, bool flag);
  // Opcode 13: four zero bytes, then the text with its terminator.
  bool kvm_send_text(const char* text);
  // Opcode 14: two zero bytes, then `count` items of 8 bytes (none for a count of 0 or less).
  bool kvm_send_array(int32_t count, const uint8_t* items);
  bool kvm_send_empty_array();

  // The native receiver, when one serves the handle (tests).
  receiver* native_receiver() const;
  // The plug-in-backed receiver, when a plug-in serves the handle's source (tests).
  receiver_plugin* plugin_receiver() const;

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
  // Ends the resolver thread, if one runs (at most one finder wait).
  void stop_resolver();
  // Watches the finder until a source named `name` (ignoring case) is listed, then creates a
  // native receiver for it ("zavr:wrap").
  void resolve(const std::string& name);
  // With receivers_lock_ held exclusively.
  void create_native_receiver(const std::string& address);
  // A receiver through the plug-ins for a source they list; false when none accepts it. With
  // receivers_lock_ held exclusively.
  bool create_plugin_receiver(const std::string& url);
  // The url of the plug-in source named `name` (without regard to case); false when none lists it.
  bool find_plugin_source(const std::string& name, std::string& url);
  void close_receivers();
  // A source naming one of the configured applications ("zav-app:NAME" or the name itself) is
  // looked up by that application's name.
  void apply_application_reference();
  // Waits for a receiver for at most timeout_ms, the shared lock released meanwhile.
  void wait_for_receiver(std::shared_lock<std::shared_mutex>& lock, uint32_t timeout_ms);
  // Calls `call` with the current receiver (native or plug-in-backed) under receivers_lock_
  // (shared), or returns `neutral` when there is none.
  template <typename Forward, typename Result>
  Result forward(Forward call, Result neutral);
  bool store_enabled_streams(bool video, bool audio, bool metadata);
  template <typename Audio>
  int32_t capture_slice(ZAVlib_video_frame_v2_t* video, Audio* audio,
                        ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);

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
  std::unique_ptr<receiver_settings> owned_settings_;  // null for a delegate
  receiver_settings* settings_;
  receiver* parent_ = nullptr;
  std::string identify_name_;

  // Guards the source and the current receiver: shared by capture and queries, exclusive while a
  // receiver is created or closed.
  mutable std::shared_mutex receivers_lock_;
  std::string source_name_;
  std::string source_url_;
  std::unique_ptr<receiver> native_receiver_;
  // Serves the source instead of a native receiver when a plug-in lists it; never both.
  std::unique_ptr<receiver_plugin> plugin_receiver_;
  // The handle's own hold on the plug-ins, for their source lists; the resolver registers
  // plugin_finder_ with it while it runs, so that a plug-in's change wakes it.
  Processing::ZAV::plugins::zav_plugin_handler plugins_;
  class plugin_finder;
  std::unique_ptr<plugin_finder> plugin_finder_;
  // Resolves a source given by name; only connect starts and ends it.
  std::thread resolver_;
  std::atomic<bool> stop_resolver_{false};
  // Signalled when a receiver is created.
  std::mutex receiver_ready_mutex_;
  std::condition_variable_any receiver_ready_;
  std::mutex connection_metadata_lock_;
  std::vector<std::string> connection_metadata_;

  std::atomic<bool> tally_program_{false};
  std::atomic<bool> tally_preview_{false};
  std::atomic<bool> connecting_{false};
  // Written under receivers_lock_ shared, hence atomic.
  std::atomic<bool> enabled_streams_[3] = {true, true, true};

  // Guards the source-name change counter; never held together with receivers_lock_.
  std::mutex name_mutex_;
  std::condition_variable name_changed_;
  std::string current_source_name_;
  uint32_t name_version_ = 0;
  uint32_t name_version_seen_ = 0;
  bool source_changed_ = false;
};

template <typename Slice>
int32_t receiver_wrapper::capture_loop(uint32_t timeout_ms, Slice slice) {
  using clock = std::chrono::system_clock;
  const bool forever = timeout_ms == 0xFFFFFFFFu;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  if (connecting_) {
    if (timeout_ms == 0) return ZAVLIB_FRAME_TYPE_NONE;
    while (connecting_) {
      const auto left = deadline - clock::now();
      if (!forever && left <= clock::duration::zero()) return ZAVLIB_FRAME_TYPE_NONE;
      std::this_thread::sleep_for(
          forever || left > std::chrono::milliseconds(10)
              ? std::chrono::milliseconds(10)
              : std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  } else if (timeout_ms == 0) {
    return slice(0u);
  }
  for (;;) {
    int64_t left_ms = 250;
    if (!forever) {
      left_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left_ms > 250) left_ms = 250;
      if (left_ms < 0) left_ms = 0;
    }
    const int32_t result = slice(uint32_t(left_ms));
    if (result != ZAVLIB_FRAME_TYPE_NONE) return result;
    if (!forever && clock::now() >= deadline) return ZAVLIB_FRAME_TYPE_NONE;
  }
}

}  // namespace zav::reference::recv
