// The object behind a send handle (ZAVlib_send_create). It claims the sender's machine-wide name,
// owns the network sender, receives the sender's notifications (tally, connection count, stream
// demand, receivers' metadata, codec options, keyframe requests) and keeps the state that the
// exported query calls wait on. Video submitted asynchronously is sent on the handle's own
// "zavs:async" worker.
//
// Every call may come from any application thread, except that destruction must not overlap any
// other call on the same handle. The notifications arrive on the sender's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "core/color_info.h"
#include "core/logger.h"
#include "core/pacing_clock.h"
#include "core/unique_name.h"
#include "core/worker_thread.h"
#include "core/zavlib_init.h"
#include "send/frame_timing.h"
#include "send/send_callbacks.h"
#include "send/sender.h"
#include "common/advertisable.h"
#include "common/monitor.h"
#include "zav_structs.h"

class zavlib_send_context final : public zav::reference::send::callbacks,
                                  public zavlib_init,
                                  public zav::common::sender::i_advertisable {
 public:
  // Creates a handle: the name claimed machine-wide, a sender whose server listens. Null when the
  // name cannot be claimed (taken, or too long for a full name of at most 253 characters) or the
  // server cannot listen. `config_json` (may be null) is the handle's own settings.
  static zavlib_send_context* create(const ZAVlib_send_create_t* settings, const char* config_json,
                                     bool routing,
                                     const zav::reference::send::server_options& options = {});
  // Waits for submissions in flight, takes the sender down and frees the handle.
  static void destroy(zavlib_send_context* context);

  const ZAVlib_source_t* source() const { return &source_; }
  zav::reference::send::sender* get_sender() { return sender_.get(); }
  zav::common::sender::monitor& monitor() { return monitor_; }
  const std::string& name() const { return name_.value(); }

  // The sender's server port, 65535 without a server.
  uint16_t get_port() override;
  // What the discovery advertisers publish: the full name, groups, "zav.send.metadata", monitor.
  const char* get_name() override;
  std::vector<std::string> get_groups() override;
  const char* get_metadata() override;
  zav::common::sender::monitor* get_monitor() override { return &monitor_; }

  // Waits (milliseconds; 0xFFFFFFFF without limit, 0 not at all) until the state changed since the
  // last call; true when it did. `tally` receives the current tally either way.
  bool get_tally(ZAVlib_tally_t* tally, uint32_t timeout_ms);
  // The number of connected receivers, waiting while there is none.
  int get_no_connections(uint32_t timeout_ms);
  // The owner's own tally.
  bool set_own_tally(const ZAVlib_tally_t* tally);
  // Connection metadata and failover, checked and forwarded to the sender.
  void add_connection_metadata(const ZAVlib_metadata_frame_t* frame);
  void clear_connection_metadata();
  void set_failover(const ZAVlib_source_t* source);
  // One video frame, synchronously: checked, timed, paced when video clocking is on, compressed
  // and sent. Uncompressed frames only in this build; compressed ones are dropped (still paced).
  // Waits first for an asynchronous frame still in the works. A null frame is a flush.
  void send_video_v2(const ZAVlib_video_frame_v2_t* frame);

  // Tells the owner of an asynchronous frame's buffer that the library is done with it. `frame`
  // is the library's copy of the record that was submitted (for a rejected frame, the caller's
  // own record). Runs on "zavs:async", or on the submitting thread before the submission returns
  // when the frame is rejected; it must not submit video to the same handle.
  using completion_fn = void (*)(void* opaque, const ZAVlib_video_frame_v2_t* frame);
  // Sets (or, with a null function, clears) the completion of later asynchronous frames. For
  // in-process callers: the exported functions leave it unset.
  void set_async_completion(void* opaque, completion_fn fn);
  // One video frame, asynchronously: checked, timed and paced on the calling thread, then
  // compressed and sent on "zavs:async" while the call returns. The picture stays in use until
  // the completion runs, or until the next video call or a flush returns. A null frame is a flush.
  void send_video_async_v2(const ZAVlib_video_frame_v2_t* frame);
  // Returns when no asynchronous frame of the handle is in use any more.
  void flush_async_video();

  // One audio frame, synchronously: timed, paced when audio clocking is on, checked and sent.
  // Planar float samples go out in the library's own layout, Opus and AAC packets as they are.
  void send_audio_v3(const ZAVlib_audio_frame_v3_t* frame);
  // The same with the packet given as pieces (the list ends at the first null or empty piece);
  // pieces of a compressed packet are joined into one buffer.
  void send_audio_pieces(const ZAVlib_audio_frame_v3_t& frame,
                         std::span<const std::pair<const uint8_t*, int64_t>> pieces);
  // One metadata text to every receiver; nothing when it is not well-formed XML.
  void send_metadata(const ZAVlib_metadata_frame_t* frame);
  // Whether a compressed packet passes the checks of its FourCC (a plain code: Opus or AAC).
  static bool compressed_audio_acceptable(uint32_t code, const uint8_t* data, int64_t size,
                                          int32_t samples, int32_t channels, int32_t sample_rate);

  // The sender's view of a submitted frame: false when it is rejected. `kind` is the layout
  // code of its FourCC (9 and above: compressed).
  static bool classify_video_frame(const ZAVlib_video_frame_v2_t& frame,
                                   zav::reference::colorspace_type& kind,
                                   zav::reference::send::video_frame& out, bool& compressed);

  // Takes the oldest metadata text a receiver sent; false when none came in time.
  bool capture_metadata(int64_t& timecode, std::string& text, uint32_t timeout_ms);

  // Notifications from the sender.
  void on_metadata(const int64_t* timecode, const char* xml) override;
  void on_tally(bool on_program, bool on_preview) override;
  void on_connection_count(int connections) override;
  void on_stream_demand(int low, int high, int audio) override;
  void on_codec_options(bool skip_block, bool short_dc) override;
  void on_keyframe_request(int variant) override;

  ~zavlib_send_context() override;

 private:
  zavlib_send_context(Processing::ZAV::Plugins::Lib::strings::unique_name name,
                      const Processing::ZAV::Config::config_store* store, bool clock_video,
                      bool clock_audio);

  // Waits on the state condition until `ready` or the deadline of `timeout_ms`.
  template <typename Ready>
  bool wait_state(std::unique_lock<std::mutex>& lock, uint32_t timeout_ms, Ready ready);

  struct completion_pair {
    completion_fn fn = nullptr;
    void* opaque = nullptr;
  };

  // The frame an asynchronous submission hands to its worker. One pending job at most: the record
  // is written only after wait() has returned, and read only by the job.
  struct async_data {
    async_data();
    async_data(const async_data&) = delete;
    async_data& operator=(const async_data&) = delete;
    virtual ~async_data();
    // Returns once the record is idle: its worker has no job pending or running.
    virtual void wait();

    Utilities::Thread::worker_thread* worker = nullptr;
    std::unique_ptr<zav::reference::send::video_frame> frame;
    zav::reference::colorspace_type kind = -1;
    std::string metadata;  // empty for none
    completion_pair completion;
    // The application's record, for its completion; the default record otherwise.
    ZAVlib_video_frame_v2_t frame_copy;
  };

  // Steps shared by both submissions: classification, timestamp, pacing and timecode. False when
  // the frame is rejected; it has still been paced and has moved the timecode.
  bool prepare_video(const ZAVlib_video_frame_v2_t& frame, zav::reference::colorspace_type& kind,
                     zav::reference::send::video_frame& out);
  // Sends an accepted uncompressed frame and reports a changed format to the monitor. Runs with
  // every other video submission held off: under the submission lock, or as the async job.
  void send_video(zav::reference::send::video_frame& frame, zav::reference::colorspace_type kind,
                  const char* metadata);
  // With the submission lock held exclusively: until no asynchronous frame is in the works.
  void wait_async_idle();
  // Queues an asynchronous frame; false when it is rejected (or cannot be queued), and then
  // nothing refers to the caller's buffer any more.
  bool queue_async_video(const ZAVlib_video_frame_v2_t& frame, const completion_pair& completion);
  static void async_video_job(Utilities::Thread::worker_thread*, void* context, void* record);

  Processing::ZAV::Plugins::Lib::strings::unique_name name_;
  std::shared_ptr<Processing::ZAV::Config::logger> logger_;
  std::unique_ptr<zav::reference::send::sender> sender_;
  std::string full_name_;
  ZAVlib_source_t source_{nullptr, nullptr};
  Processing::ZAV::Codecs::kestrel_codec_settings_t codec_settings_;

  // Uncompressed video submissions, flushes and destruction take it exclusively, other
  // submissions shared. Taken before the asynchronous records are waited for.
  std::shared_mutex submission_lock_;
  std::mutex metadata_lock_;

  std::mutex capture_mutex_;
  std::condition_variable capture_condition_;
  std::deque<std::pair<int64_t, std::string>> capture_queue_;

  // The state lock guards the counts, the tally, the codec options and the change counter.
  std::mutex state_mutex_;
  std::condition_variable state_condition_;
  bool on_program_ = false;
  bool on_preview_ = false;
  int32_t tally_seen_ = 0;
  int32_t connections_ = 0;
  int32_t proxy_receivers_ = 0;
  int32_t full_receivers_ = 0;
  int32_t audio_receivers_ = 0;
  int32_t change_counter_ = 1;
  bool skip_block_allowed_ = false;
  bool short_dc_allowed_ = false;
  bool keyframe_requested_[2] = {false, false};

  const bool clock_video_;
  const bool clock_audio_;
  zav::reference::send::timecode_synthesiser timecodes_[3];
  zav::common::sender::monitor monitor_;

  // Audio submission: the lock serialises the sending, the clock paces before it.
  std::mutex audio_lock_;
  std::mutex audio_pacing_mutex_;
  Utilities::Thread::pacing_clock audio_pacing_;
  uint16_t audio_sequence_ = 0;
  struct reported_audio_format {
    bool valid = false;
    uint32_t fourcc = 0;
    int32_t channels = 0, sample_rate = 0;
  } reported_audio_;

  // Video clocking of uncompressed frames.
  std::mutex video_pacing_mutex_;
  Utilities::Thread::pacing_clock video_pacing_;

  // The video format last reported to the monitor.
  struct reported_format {
    bool valid = false;
    uint32_t fourcc = 0;
    int32_t width = 0, height = 0, numerator = 0, denominator = 0, progressive = -1;
    Processing::ZAV::color_info colour;
  } reported_video_;

  // The completion of asynchronous frames, read by each submission.
  std::shared_mutex completion_lock_;
  completion_pair completion_;

  // Uncompressed asynchronous frames, on "zavs:async".
  async_data async_video_;
  // The compressed streams' workers.
  Utilities::Thread::worker_thread* async_proxy_worker_ = nullptr;
  Utilities::Thread::worker_thread* async_full_worker_ = nullptr;
};
