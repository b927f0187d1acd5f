// The native receiver: receives one source from a sender of this library. It owns the source
// address, the reconnect thread "zavr:reconn" that dials the sender, announces the receiver and
// sends queued commands, the command queue of outgoing metadata, the receiver-to-sender control
// texts (version, identify, quality, enabled streams, tally, connection metadata) and the input
// stage that queues and decodes what arrives.
//
// Video and audio travel over the sender-receiver connection itself or over a data transport:
// the enabled-streams offer names the local UDP unicast and multi-TCP endpoints the settings
// allow (tcp_udp_stream), and the receiver joins the sender's multicast groups itself when the
// sender is on a nearby network. The first frame of a kind over one path closes the endpoints of
// the others.
//
// Calling order: construct, hand over the application's tally and connection metadata, start
// (the thread dials: the first connect already carries them), use from any threads, destroy
// (stops the thread, closes the connection, releases the queues).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/network_adapters.h"
#include "recv/connection.h"
#include "recv/control_elements.h"
#include "recv/input.h"
#include "recv/receiver_properties.h"
#include "recv/receiver_settings.h"
#include "recv/tcp_udp_stream.h"
#include "wire/wire_message.h"

namespace zav::reference::recv {

class receiver_wrapper;
class receiver;

struct receiver_params {
  std::string source_name;
  std::string source_url;
  std::string receiver_name;
  input::options decode;
  bool enabled_video = true;
  bool enabled_audio = true;
  bool enabled_metadata = true;
  // The native receiver whose delegate handle owns this one; null for a handle's own.
  receiver* parent = nullptr;
};

class receiver final : public input_owner, public stream_owner {
 public:
  using stream_list = std::vector<std::unique_ptr<tcp_udp_stream>>;

  receiver(const receiver_params& params, receiver_settings& settings);
  ~receiver() override;
  // Starts the reconnect thread.
  void start();
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  // input_owner.
  receiver_settings& settings() override { return settings_; }
  bool has_delegate() override;
  bool send_to_sender(const char* text) override { return send_metadata(text, 0, false, false); }
  void deliver_to_delegate(ZAVlib_metadata_frame_t& frame) override;
  void route_to(const std::string& name, const std::string& url) override { connect(name, url); }
  void set_failover(const std::string& name, const std::string& url) override;

  // stream_owner.
  Processing::ZAV::Config::logger& stream_logger() override { return *settings_.logger; }
  const std::string& stream_source_name() const override { return source_name_; }
  void on_stream_message(wire_message* message, int32_t kind) override {
    on_message(message, kind);
  }

  // Served by the delegate handle while one is attached, else by the input stage.
  int32_t capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
  int32_t capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);
  // Waits while a routing switch runs; true when it had to wait.
  bool wait_connect_done();
  // Routing switch: hands the work to a delegate handle for the source (a new one replaces the
  // old), or, with both texts empty, takes it back.
  void connect(const std::string& name, const std::string& url);
  // The delegate handle (tests): null when none is attached.
  receiver_wrapper* delegate();
  // The receiver name of the top-level receiver (used in the identify element).
  const std::string& top_receiver_name() const;
  // Connected to the own sender, or served by a connected delegate.
  bool is_connected();
  input& input_stage() { return *input_; }

  // What the sender announced and the stage counted: the delegate's answers while one is
  // attached, else the input stage's. Texts are malloc copies (null when empty).
  void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped);
  void get_queue(ZAVlib_recv_queue_t* queue);
  bool ptz_is_supported();
  bool kvm_is_supported();
  bool recording_is_supported();
  bool recording_is_recording();
  char* get_web_control();
  char* recording_get_filename();
  char* recording_get_error();
  bool recording_get_times(ZAVlib_recv_recording_times_t* times);
  // Ends a waiting capture (the delegate's while one is attached).
  void signal_status_change();

  // Control.
  bool set_tally(bool on_program, bool on_preview);
  // Application metadata or one of the library's own elements; false while not connected.
  bool send_metadata(const char* text, int64_t timecode, bool filter_control_elements,
                     bool first_version);
  void add_connection_metadata(const char* text);
  void clear_connection_metadata();
  // A new choice of streams (null: the full offer after a connect); queued when connected and
  // send_now is set. True when the choice changed (always for the full offer). While a delegate
  // serves the receiver, a choice goes to the delegate. The offer opens a local endpoint for
  // every data transport it names (UDP unicast, multi-TCP: with their enable settings, and for a
  // sender on this machine only with their loopback settings; multicast: when the sender may be
  // received so), and closes those of streams switched off or of transports no longer offered.
  bool write_enabled_streams(const bool* streams, bool send_now);
  // The same with the delegate lock held exclusively by the caller; the endpoints it retires go
  // to `closing`, which the caller destroys once it has released the delegate lock (closing an
  // endpoint joins transport threads, which take that lock through on_message).
  bool write_enabled_streams_locked(const bool* streams, bool send_now, stream_list& closing);

  // The sender's multicast groups (an unspecified address: none): a changed group closes the
  // stream of its slot; the video slot follows the settings' quality preference; while multicast
  // is allowed the selected groups are joined at once.
  void set_multicast_endpoints(const stream_endpoint_t& low, const stream_endpoint_t& high,
                               const stream_endpoint_t& audio) override;
  // The path the last video (0) or audio (1) message came by (see on_message); -1 when none has
  // come since the last connect.
  int32_t receive_mode(int kind);
  // The open data-transport endpoints of video (0) or audio (1), by stream kind (tests).
  bool has_stream(int kind, int32_t stream_kind);

  // Every received message enters here (borrowed); null when a connection ended. `mode` is the
  // path it came by: 0 the sender-receiver connection, else the stream kind of its transport.
  void on_message(wire_message* message, int32_t mode);
  // Queues a wake-up mark for the reconnect thread.
  void wake();

  // The sender's address as resolved from the source (network order; 0 when unknown).
  uint32_t address() const;
  uint16_t port() const;
  std::string address_text() const;
  // Local port of the current connection (tests): 0 when there is none.
  uint16_t local_port() const { return local_port_.load(); }

  // Applies a source text ("zav://host:port", "host:port"); a host that is one of this
  // machine's addresses becomes 127.0.0.1.
  void set_source_url(const std::string& url);

 private:
  bool queue_metadata(const char* text, int64_t timecode, bool filter_control_elements,
                      bool first_version);
  // Calls `to_delegate` with the attached delegate handle, else `here`, under the delegate lock
  // (shared).
  template <typename ToDelegate, typename Here>
  auto delegated(ToDelegate to_delegate, Here here);
  void reconnect_thread();
  void announce();
  void resend_tally_and_metadata();
  void drain_commands();
  // After a failed dial: attaches a delegate for the sender's failover source; true while one
  // serves. end_failover takes the work back once the own sender answers again.
  bool start_failover();
  void end_failover();
  // A delegate handle for the source serving this receiver (caller holds the delegate lock
  // exclusively); null when none could be started.
  receiver_wrapper* make_delegate(const std::string& name, const std::string& url,
                                  const bool streams[3]);
  std::vector<Processing::ZAV::Plugins::Lib::network::network_adapter_t> adapters();
  bool sleep_unless_stopping(int milliseconds);

  // The endpoints of one kind (0 video, 1 audio) for the offer; caller holds stream_lock_.
  void offer_endpoints(int kind, bool udp, bool tcp, bool quic, stream_endpoints_offer& offer,
                       stream_list& closing);
  // Joins the selected video group and the audio group where no stream is open yet; caller
  // holds stream_lock_.
  void join_multicast(bool video, bool audio);
  // Move the streams out for closing and forget the multicast groups (close_multicast also
  // clears multicast_allowed_); caller holds stream_lock_.
  void close_multicast(stream_list& closing);
  void close_unicast_streams(stream_list& closing);
  // Every endpoint, retired ones included, closed on the calling thread.
  void close_all_streams();
  // Endpoints that on_message retired on a transport thread, closed here on another thread.
  void close_retired_streams();

  receiver_settings& settings_;
  const std::string source_name_;
  // The url the receiver was made with: dialled whenever the finder lists no source of its name.
  const std::string given_url_;
  const std::string receiver_name_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> logged_single_tcp_{false};
  std::atomic<uint16_t> local_port_{0};

  mutable std::mutex address_mutex_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  std::string address_text_;

  // Command queue: an empty entry is a wake-up mark.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<wire_message_ref> commands_;

  const std::string version_text_;
  // Guards the enabled flags and the stored offer text.
  std::mutex streams_mutex_;
  bool enabled_video_ = true;
  bool enabled_audio_ = true;
  bool enabled_metadata_ = true;
  std::string enabled_streams_text_;

  std::mutex tally_mutex_;
  std::string tally_text_;
  std::atomic<bool> on_program_{false};
  std::atomic<bool> on_preview_{false};

  std::mutex metadata_mutex_;
  std::vector<std::string> connection_metadata_;

  std::mutex adapter_mutex_;
  std::vector<Processing::ZAV::Plugins::Lib::network::network_adapter_t> adapter_cache_;
  int64_t adapters_refreshed_ns_ = 0;
  bool adapters_filled_ = false;
  std::vector<uint32_t> allowed_local_addresses_;

  receiver* const parent_;
  const int32_t redirect_depth_;
  input::options decode_;
  // Guards delegate_ and detaching_; forwarding calls hold it shared for their whole call.
  // Lock order: the delegate lock before streams_mutex_, and both before every lock of a
  // transport: offering endpoints opens transports with them held (a QUIC endpoint waits for the
  // QUIC worker). Transport callbacks (on_message, on the transport's threads, inside the
  // transport's own callback lock) therefore never take the delegate lock: has_delegate reads
  // delegated_, which changes with delegate_ under the lock held exclusively.
  std::shared_mutex delegate_lock_;
  receiver_wrapper* delegate_ = nullptr;
  std::atomic<bool> delegated_{false};
  // Replaces delegate_ (under the delegate lock, held exclusively) and returns the one it was.
  receiver_wrapper* exchange_delegate(receiver_wrapper* next);
  bool detaching_ = false;
  std::mutex switch_mutex_;
  std::condition_variable switch_done_;
  bool connect_in_progress_ = false;

  std::mutex failover_mutex_;
  std::string failover_name_;
  std::string failover_url_;
  bool failover_active_ = false;  // reconnect thread only

  // Transport flags, read once.
  const bool unicast_enable_, unicast_loopback_;
  const bool tcp_enable_, tcp_loopback_;
  const bool quic_enable_, quic_loopback_;
  // The local addresses of "zav.adapters.allowed" as subnets, for the transports.
  std::vector<Processing::ZAV::Plugins::Lib::network::subnet_t> allowed_subnets_;

  // The stream lock: guards the data-transport endpoints and the multicast state. Lock order:
  // the delegate lock, then streams_mutex_, then this; this before adapter_mutex_. on_message
  // only tries it, so closing a stream (which joins its transport's threads) never waits on it.
  std::mutex stream_lock_;
  std::atomic<bool> multicast_allowed_{false};  // written under the stream lock
  struct multicast_slot {
    std::unique_ptr<tcp_udp_stream> stream;
    stream_endpoint_t endpoint;
  };
  multicast_slot video_multicast_[2];  // high quality, low quality
  int selected_video_ = 0;
  multicast_slot audio_multicast_;
  // Per kind: video, audio.
  std::unique_ptr<tcp_udp_stream> udp_streams_[2];
  std::unique_ptr<tcp_udp_stream> tcp_streams_[2];
  std::unique_ptr<tcp_udp_stream> quic_streams_[2];
  uint32_t udp_ids_[2] = {0, 0};
  std::string udp_id_texts_[2];
  uint32_t quic_ids_[2] = {0, 0};
  std::string quic_id_texts_[2];

  std::mutex retired_mutex_;
  stream_list retired_;

  std::mutex receive_mode_mutex_;
  int32_t receive_modes_[2] = {-1, -1};

  std::unique_ptr<input> input_;
  // What this receiver reports to the handle's monitor.
  receiver_properties properties_;
  std::thread reconnect_;
};

}  // namespace zav::reference::recv
