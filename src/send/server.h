// The sender's server: the TCP port receivers connect to, and the list of their connections.
//
// A server binds the first free port counting up from 5961 (one counter per process; a destroyed
// server hands its port back to the counter), accepts receivers on its "zavs:accept" thread and
// wraps each in a connection (connection.h), which first gets the sender's version, identify and
// capabilities elements, then the multicast offer, failover, tally echo and connection metadata
// the server holds. It sums up what its receivers report (tally, stream demand, lowest protocol
// versions) and tells its owner through `callbacks`; its "zavs:resend" thread gives the owner a
// periodic tick, publishes send statistics and serves receivers that need a new picture.
//
// Calling order: construct, test is_listening(), use, destroy. Destruction closes every
// connection and returns once each has removed itself; the owner sees on_connection_count(0) last.
//
// Lock order: the connection-list lock before any lock of a connection, before the multicast lock
// and before the packetizer mutex; the multicast lock before the housekeeping mutex; the
// housekeeping mutex is never held while the connection-list lock is taken. The owner's callbacks
// run with the connection-list lock held and must not call back into the server.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/address_helpers.h"
#include "core/logger.h"
#include "send/send_callbacks.h"
#include "common/monitor.h"
#include "transport/quic/send.h"
#include "transport/udp_send.h"
#include "wire/wire_message.h"

namespace zav::reference::send {

class connection;

struct server_options {
  // Connections the server keeps at once; a receiver beyond it is closed at accept.
  int32_t max_connections = 128;
  // Connections one peer address may hold at once.
  int32_t max_connections_per_address = 64;
  // The accept call on the listening socket (tests put failures in here); null: accept4 with
  // close-on-exec.
  int (*accept_call)(int listen_socket) = nullptr;
};

class server {
 public:
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;
  using stream_endpoint_t = Processing::ZAV::Plugins::Lib::network::stream_endpoint_t;

  // What the server asks its owner (the sender) besides the owner's notifications.
  class callbacks : public send::callbacks {
   public:
    virtual void on_minimum_versions(int video, int audio, int metadata) = 0;
    virtual void on_receiver_codec_options(bool skip_block_ok, bool short_dc_ok) = 0;
    virtual void on_housekeeping() = 0;
    virtual int housekeeping_interval_ms() = 0;
    virtual bool tcp_send_enabled() = 0;
    virtual bool tcp_send_congestion_control() = 0;
    virtual bool unicast_send_enabled() = 0;
    virtual bool unicast_send_congestion_control() = 0;
    virtual bool rudp_send_enabled() = 0;
    virtual bool multicast_send_enabled() = 0;
    virtual bool multicast_send_congestion_control() = 0;
    // The multicast stream of a quality (0 proxy, 1 full) or of audio; null when there is none.
    virtual const stream_endpoint_t* video_multicast_endpoint(int quality, uint32_t* hops) = 0;
    virtual const stream_endpoint_t* audio_multicast_endpoint(uint32_t* hops) = 0;
    virtual const std::vector<subnet_t>& allowed_adapters() = 0;
    // The low-quality variant of the last video frame, coded now for a resend to a receiver that
    // takes low quality because the frame went out without one (nothing took low quality then);
    // `full` is the kept full-quality message that stood in for it. The caller owns the result.
    // Null when there is none to code. Called on "zavs:resend" without the server's locks:
    // frames go on out meanwhile.
    virtual wire_message* encode_deferred_proxy(const wire_message* full) {
      (void)full;
      return nullptr;
    }

   protected:
    ~callbacks() override = default;
  };

  server(common::monitor* monitor, std::shared_ptr<Processing::ZAV::Config::logger> logger,
         callbacks* owner, bool resend_last_frame, const char* name, const char* full_name,
         const char* web_control_template, bool keyframe_requests_as_metadata,
         const server_options& options = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The listening socket is open and the accept thread runs.
  bool is_listening();
  uint16_t port() const { return port_; }
  int connection_count();
  // Frames counted as sent of a message type (0 video, 1 audio, 2 metadata), and whether the three
  // multicast senders exist (diagnostics and tests).
  int64_t frames_sent(uint16_t type);
  bool multicast_ready();
  // Visits every connection under the connection-list read lock (diagnostics and tests).
  template <typename Visit>
  void for_each_connection(Visit visit) {
    std::shared_lock lock(list_lock_);
    for (connection* c : connections_) visit(*c);
  }

  // The first port the next server of this process tries.
  static uint32_t next_port();

  // --- control elements to receivers
  void send_version(connection* c);
  void send_identify(connection* c);
  void send_capabilities(connection* c);
  void send_multicast_offer(connection* c);
  // To one connection, or with null to all (taking the list lock; for the tally echo only when
  // `lock` is set).
  void send_failover(connection* c);
  void send_tally_echo(connection* c, bool lock);
  void send_connection_metadata(connection* c);
  // Null values give empty attributes.
  void set_failover(const char* name, const char* ip);
  void add_connection_metadata(const char* text, int64_t timecode, bool as_capabilities, bool lock,
                               bool send_now);
  void set_connection_metadata(const std::vector<std::string>& texts, int index);
  void clear_connection_metadata(bool lock);
  void set_quality_change_slow(bool value);
  // With one reference for the caller; null when the server has no capabilities to tell.
  wire_message* capabilities_message(uint32_t local_address_host_order);

  // --- receiver aggregates (the lock flag says whether to take the connection-list lock)
  void update_tally(int program_change, int preview_change, bool lock);
  // Entries 4 and 5 of the changes (video receivers refusing skip blocks, short DC) are not
  // counted here: the connection hands them to update_codec_demand itself.
  void update_stream_demand(const int32_t (&changes)[8], bool lock);
  // Called by a connection with its state still locked, so that the encoder follows a receiver's
  // codec options before any frame is made for that receiver's new state. Takes only its own lock.
  void update_codec_demand(int32_t refusing_skip_block, int32_t refusing_short_dc);
  void update_minimum_versions(bool lock);

  // --- keyframe requests, resending and statistics
  void queue_keyframe_request(connection* c, int receiver_video_version);
  void request_keyframe();
  void forward_metadata(wire_message* message);
  void count_sent(uint16_t type, uint64_t bytes);
  void publish_statistics_locked();
  void stop_resending();
  // Codes the last frame's low-quality variant for a resend when a receiver waits for it and only
  // the full-quality message stood in for it; `lock` holds the housekeeping mutex, let go while
  // the owner codes. False when no waiting receiver took low quality as it looked (it coded
  // nothing then).
  bool code_deferred_proxy(std::unique_lock<std::mutex>& lock);
  // The compressed-format placeholders to every receiver that can take only them (video versions
  // 3 and 4), once; and to one receiver.
  void send_placeholders_once();
  void send_placeholders_to(connection* c);

  // --- fan-out of one frame; to every connection, or to `c` alone.
  void send(const buffer_pack& pack, connection* c);
  // Whether a low-quality variant of the next video frame can reach anyone now: a receiver (or
  // the low-quality multicast group) takes low-quality video. Without one, the full-quality
  // message may serve in its place; a later resend asks the owner for the variant it skipped
  // (callbacks::encode_deferred_proxy).
  bool low_quality_wanted();
  void create_multicast_senders();

  // Called by the last of a connection's threads; destroys the connection.
  void remove_connection(connection* c);

  // Read by the connections.
  callbacks* owner() const { return owner_; }
  bool keyframe_requests_as_metadata() const { return keyframe_requests_as_metadata_; }
  const std::shared_ptr<Processing::ZAV::Config::logger>& logger() const { return logger_; }

  // The texts of the first elements, for tests.
  static std::string version_text();
  static std::string identify_text(const char* full_name);
  static std::string tally_echo_text(bool on_program, bool on_preview);

 private:
  void accept_thread();
  // Whether a connection on `fd` may join the list (under the list lock), closing a silent one
  // to make room when a limit is reached.
  bool make_room_for(int fd);
  void housekeeping_thread();
  bool accepts_local_address(const asio::ip::address_v4& local) const;
  void send_to_all(wire_message* message);
  void send_one(wire_message* message, connection* c);

  common::monitor* monitor_;
  std::shared_ptr<Processing::ZAV::Config::logger> logger_;
  callbacks* owner_;
  std::atomic<bool> resend_last_frame_;
  const bool keyframe_requests_as_metadata_;
  const server_options options_;
  std::string web_control_;
  wire_message_ref version_message_;
  wire_message_ref identify_message_;

  std::mutex socket_mutex_;
  int listen_socket_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool accept_running_ = false;

  // Guarded by list_lock_.
  std::shared_mutex list_lock_;
  std::condition_variable_any list_empty_;
  std::vector<connection*> connections_;
  std::string capabilities_text_;
  std::map<uint32_t, wire_message_ref> capabilities_cache_;
  wire_message_ref failover_message_;
  wire_message_ref tally_echo_message_;
  std::vector<wire_message_ref> connection_metadata_;
  int32_t program_count_ = 0;
  int32_t preview_count_ = 0;
  int32_t min_versions_[3] = {2147483647, 2147483647, 2147483647};
  int32_t demand_[8] = {};

  // Video receivers refusing skip blocks and short DC; guarded by codec_demand_mutex_, which is
  // taken under a connection's state lock and before the encoders' locks.
  std::mutex codec_demand_mutex_;
  int32_t codec_demand_[2] = {};

  // Guarded by housekeeping_mutex_.
  std::mutex housekeeping_mutex_;
  std::condition_variable housekeeping_condition_;
  std::deque<connection*> pending_;
  bool stop_marker_ = false;
  wire_message_ref kept_high_;
  wire_message_ref kept_low_;
  // Video frames between the start of their fan-out and their keeping: each is newer than the
  // kept frame, which a resend must not send after it.
  int frames_going_out_ = 0;
  int64_t statistics_[3][2] = {};
  bool statistics_changed_ = false;

  // Guarded by multicast_lock_.
  std::shared_mutex multicast_lock_;
  std::unique_ptr<ZAV_multicast::send> multicast_[3];
  wire_message_ref multicast_offer_;

  std::mutex udp_packetizer_mutex_;
  std::unique_ptr<ZAV_multicast::packetize> udp_packetizer_;
  std::mutex quic_packetizer_mutex_;
  ZAV_quic::send_type::packetize_type quic_packetizer_;

  std::atomic<bool> placeholders_sent_{false};

  std::thread accept_thread_;
  std::thread housekeeping_thread_;
};

}  // namespace zav::reference::send
