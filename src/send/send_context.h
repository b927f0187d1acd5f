// The object behind a send handle (ZAVlib_send_create). It claims the sender's machine-wide name,
// owns the network sender, receives the sender's notifications (tally, connection count, stream
// demand, receivers' metadata, codec options, keyframe requests) and keeps the state that the
// exported query calls wait on. Video submitted asynchronously is sent on the handle's own
// workers: "zavs:async" for pictures, "zavs:async:Q" and "zavs:async:q" for the application's
// own compressed full and proxy streams (upper- and lower-case FourCCs). For those streams it also
// watches how quickly requested keyframes arrive and keeps a quality recommendation.
//
// Lock order: the submission lock before a compressed stream record's mutex; the state lock and
// the codec-options mutex are each taken alone.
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
#include "codec/kestrel/kestrel_rate_control.h"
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

namespace zav::reference::mdns {
class discovery_server;
}

// What the connection-state query reports: the receivers, which streams they take, the pending
// keyframe requests and the tally, with the change counter they were read at.
struct send_connection_state_t {
  int32_t connections = 0;
  int32_t proxy_video_receivers = 0;
  int32_t full_video_receivers = 0;
  int32_t audio_receivers = 0;
  bool keyframe_requested_proxy = false;
  bool keyframe_requested_full = false;
  bool on_program = false;
  bool on_preview = false;
  int32_t change_counter = 0;
};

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
  // For in-process callers (no export). Waits like get_tally until the change counter differs
  // from the one `state` holds, then fills `state`; true when it differed. A null `state` moves
  // the counter instead, which wakes every waiter of the handle (get_tally's too).
  bool get_connection_state(send_connection_state_t* state, uint32_t timeout_ms);
  // The same with a counter of its own (apart from get_tally's): whether any receiver takes the
  // proxy video, the full video and the audio (null pointers are skipped); returns the number of
  // connections.
  int get_connection_state_summary(bool* proxy_video, bool* full_video, bool* audio,
                                   uint32_t timeout_ms);
  // The number of connected receivers, waiting while there is none.
  int get_no_connections(uint32_t timeout_ms);
  // The owner's own tally.
  bool set_own_tally(const ZAVlib_tally_t* tally);
  // Connection metadata and failover, checked and forwarded to the sender.
  void add_connection_metadata(const ZAVlib_metadata_frame_t* frame);
  void clear_connection_metadata();
  void set_failover(const ZAVlib_source_t* source);
  // One video frame, synchronously: checked, timed, paced when video clocking is on (each
  // compressed stream on its own clock), compressed (or, for compressed packets, copied) and
  // sent. Waits first for an asynchronous frame still in the works. A null frame is a flush.
  void send_video_v2(const ZAVlib_video_frame_v2_t* frame);

  // Tells the owner of an asynchronous frame's buffer that the library is done with it. `frame`
  // is the library's copy of the record that was submitted (for a rejected frame, the caller's
  // own record). Runs on a "zavs:async" worker, on the sender thread that releases the last
  // message referring to a compressed packet, or on the submitting thread before the submission
  // returns when the frame is rejected. Video it submits to the same handle is refused (logged;
  // an asynchronous frame's completion runs once this one has returned), since that submission
  // would wait for the very completion it runs in.
  using completion_fn = void (*)(void* opaque, const ZAVlib_video_frame_v2_t* frame);
  // Sets (or, with a null function, clears) the completion of later asynchronous frames. For
  // in-process callers: the exported functions leave it unset.
  void set_async_completion(void* opaque, completion_fn fn);
  // One video frame, asynchronously: checked, timed and paced on the calling thread, then
  // compressed and sent on "zavs:async" while the call returns. The picture stays in use until
  // the completion runs, or until the next video call or a flush returns. A null frame is a flush.
  void send_video_async_v2(const ZAVlib_video_frame_v2_t* frame);
  // Returns when no asynchronous frame of the handle is in use any more: also a compressed
  // packet that connections still refer to.
  void flush_async_video();

  // Keyframe supervision of the compressed streams, for in-process callers. A frame names its
  // stream by its FourCC: "KSQ0", "KSQ2", "KSQ7", "H264", "HEVC", "A264", "AEVC" the full
  // stream, the lower-case codes the proxy stream, each also protected; a null frame both.
  // Whether a keyframe request of the stream is pending (false for other FourCCs).
  bool is_keyframe_requested(const ZAVlib_video_frame_v2_t* frame);
  // Waits (milliseconds; 0xFFFFFFFF without limit) until the stream has a pending request whose
  // signal is raised, lowers the signal and returns true; false at the deadline or for another
  // FourCC.
  bool wait_for_keyframe_request(uint32_t timeout_ms, const ZAVlib_video_frame_v2_t* frame);
  // The quality the rate controller recommends for a Kestrel stream, -1 for other FourCCs. With
  // options and skip blocks allowed by every receiver: that quality plus 100, and `short_dc`
  // (may be null; false otherwise) tells whether the short DC form is allowed too.
  int get_compressed_quality(const ZAVlib_video_frame_v2_t* frame, bool with_options = false,
                             bool* short_dc = nullptr);
  // The automatic Kestrel bit rate of the frame's size, whole frames per second and FourCC,
  // scaled by the handle's quality scale (none without a handle), and the bytes per frame.
  static int compressed_target_bitrate(const zavlib_send_context* handle,
                                       const ZAVlib_video_frame_v2_t* frame);
  static int compressed_target_frame_bytes(const zavlib_send_context* handle,
                                           const ZAVlib_video_frame_v2_t* frame);
  // The clock keyframe requests are timed on (nanoseconds of the realtime clock); tests set
  // their own before the first frame.
  using realtime_clock_fn = int64_t (*)();
  void set_keyframe_clock(realtime_clock_fn clock) { keyframe_clock_ = clock; }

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

  // How a submitted frame is sent: compressed packets by stream, protected or not.
  struct frame_class {
    bool compressed = false;
    bool full_stream = false;  // upper-case FourCC
    bool protected_stream = false;
  };
  // The sender's view of a submitted frame: false when it is rejected. `kind` is the layout
  // code of its FourCC (9 and above: compressed).
  static bool classify_video_frame(const ZAVlib_video_frame_v2_t& frame,
                                   zav::reference::colorspace_type& kind,
                                   zav::reference::send::video_frame& out, frame_class& what);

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
    zav::reference::colorspace_type kind = zav::reference::colorspace_none;
    std::string metadata;  // empty for none
    completion_pair completion;
    // The application's record, for its completion; the default record otherwise.
    ZAVlib_video_frame_v2_t frame_copy;
  };

  // The record of one compressed stream: one frame in the works at most, from submission until
  // the sender holds no reference to its packet (with a completion, until the send is handed
  // over; the completion then reports the rest).
  struct async_data_compressed final : async_data {
    // Until not busy.
    void wait() override;
    void wait_locked(std::unique_lock<std::mutex>& lock);
    // Until not busy and no packet of the stream is referenced any more.
    void wait_unused();
    void set_idle();

    bool full_stream = false;
    bool protected_stream = false;
    std::mutex mutex;
    std::condition_variable condition;
    bool busy = false;        // guarded by mutex
    int32_t in_use = 0;       // live completion tokens; guarded by mutex
    uint16_t sequence = 0;    // guarded by mutex
    // H.264 and HEVC: the packet header as sent, with the stream's sequence number in it; the
    // caller's own bytes are never written.
    bool stamped = false;
    uint8_t header[44] = {};
  };
  struct compressed_token;
  // Steps shared by both submissions: classification, checks, keyframe supervision, timestamp,
  // pacing and timecode. False when the frame is rejected; it has still been paced and has moved
  // the timecode.
  bool prepare_video(const ZAVlib_video_frame_v2_t& frame, zav::reference::colorspace_type& kind,
                     zav::reference::send::video_frame& out, frame_class& what);
  // Keyframe requests answered (or not) by a compressed frame that passed the checks.
  void supervise_keyframes(zav::reference::colorspace_type kind, bool full_stream,
                           const uint8_t* packet);
  void feed_rate_controller(const zav::reference::send::video_frame& frame,
                            zav::reference::colorspace_type kind, bool full_stream);
  // The full (1) or proxy (0) stream of a query's FourCC; -1 outside the families, 2 for none.
  static int keyframe_stream_of(const ZAVlib_video_frame_v2_t* frame);
  // With the submission lock held shared: waits until the stream's record is free and takes the
  // stream's next sequence number; for an accepted frame also stamps the header copy, feeds the
  // rate controller and marks the record busy, and returns it (null for a rejected frame).
  async_data_compressed* claim_compressed(bool accepted, zav::reference::send::video_frame& frame,
                                          zav::reference::colorspace_type kind,
                                          const frame_class& what);
  // Marks the record busy with the frame and hands it to the stream's worker. The record's mutex
  // is not held.
  void post_compressed(async_data_compressed& r,
                       std::unique_ptr<zav::reference::send::video_frame> frame,
                       zav::reference::colorspace_type kind, const char* metadata,
                       const completion_pair& completion, const ZAVlib_video_frame_v2_t* copy);
  static void async_compressed_video_job(Utilities::Thread::worker_thread*, void* context,
                                         void* record);
  // Sends a compressed frame through the sender and reports the full stream's format.
  void send_compressed(const zav::reference::send::video_frame& frame,
                       zav::reference::colorspace_type kind, const char* metadata,
                       async_data_compressed& r, const std::shared_ptr<compressed_token>& token,
                       bool allow_reference);
  // Reports a sent frame's format to the monitor when it changed.
  void report_video_format(uint32_t code, const char* codec, bool alpha,
                           const zav::reference::send::video_frame& frame,
                           const Processing::ZAV::color_info& colour);
  // Runs an asynchronous frame's completion; video the completion submits to this handle is
  // refused (refused_in_completion).
  void run_completion(const completion_pair& completion, const ZAVlib_video_frame_v2_t* frame);
  // True, after logging it, when this thread runs one of this handle's completions: the
  // submission would wait for itself. An asynchronous frame's completion is run afterwards.
  bool refused_in_completion(const ZAVlib_video_frame_v2_t* frame, bool asynchronous);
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
  // Synchronous compressed frames.
  void send_compressed_now(const ZAVlib_video_frame_v2_t& frame, bool accepted,
                           zav::reference::colorspace_type kind,
                           zav::reference::send::video_frame& f, const frame_class& what);

  Processing::ZAV::Plugins::Lib::strings::unique_name name_;
  std::shared_ptr<Processing::ZAV::Config::logger> logger_;
  // The process's peer discovery server (may be empty) and this source's number there (-1: none).
  std::shared_ptr<zav::reference::mdns::discovery_server> discovery_server_;
  int32_t registration_ = -1;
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

  // The state lock guards the counts, the tally, the keyframe state and the change counter.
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
  int32_t summary_seen_ = 0;  // the counter last seen by get_connection_state_summary
  // Keyframe supervision per compressed stream (0 proxy, 1 full).
  struct keyframe_state {
    int64_t seen = 0;
    bool pending = false;
    bool signal = false;
    int64_t request_ns = 0;
  } keyframes_[2];
  bool q_change_slow_ = false;
  realtime_clock_fn keyframe_clock_;

  // Quality advice for the application's Kestrel streams (0 proxy, 1 full).
  Processing::ZAV::Codecs::kestrel_rate_control_t rate_control_[2];
  std::mutex codec_options_mutex_;
  bool skip_block_allowed_ = false;
  bool short_dc_allowed_ = false;

  const bool clock_video_;
  const bool clock_audio_;
  // Uncompressed video and audio, the compressed proxy stream, the compressed full stream.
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

  // Video clocking: uncompressed frames, the compressed proxy stream, the compressed full stream.
  std::mutex video_pacing_mutex_[3];
  Utilities::Thread::pacing_clock video_pacing_[3];

  // The video format last reported to the monitor.
  std::mutex report_mutex_;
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
  // The compressed streams (0 proxy, 1 full), on "zavs:async:q" and "zavs:async:Q".
  async_data_compressed async_compressed_[2];
};
