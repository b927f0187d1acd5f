// The network half of a send handle. A sender gets its full name ("MACHINE (name)") and groups,
// draws the addresses, ports and stream ids of its three multicast streams, starts its proxy
// worker "zavs:lowQ" and its server (server.h), and answers the server's questions about settings
// (sender_callbacks). It exists only while its server listens: create() returns null otherwise.
//
// Calling order: create, use, destroy (which stops the server before anything it reads is freed),
// then delete. The settings, names, streams and transport flags never change after create.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codec/kestrel/kestrel_stream_encoder.h"
#include "core/address_helpers.h"
#include "core/block_pool.h"
#include "core/color_info.h"
#include "core/logger.h"
#include "core/worker_thread.h"
#include "send/send_callbacks.h"
#include "send/sender_config.h"
#include "common/monitor.h"
#include "send/server.h"
#include "send/video_frame.h"

namespace zav::reference::mdns {
class publisher;
}

namespace Processing::ZAV::Config {
class config_store;
}

namespace Processing::ZAV::tDNS::Source {
class announcer;
}

namespace zav::reference::send {

// One audio frame as the send handle hands it over: for planar float audio `size` is the channel
// stride in bytes, for compressed audio the packet size.
struct audio_frame {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int32_t samples = 0;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int64_t timecode = 0;
  int64_t timestamp = 0;
};

class sender {
 public:
  using stream_endpoint_t = Processing::ZAV::Plugins::Lib::network::stream_endpoint_t;
  using subnet_t = Processing::ZAV::Plugins::Lib::network::subnet_t;

  // The sender as its server's callback table: the owner's six notifications pass through, the
  // rest the sender answers itself.
  class sender_callbacks final : public server::callbacks {
   public:
    sender* self = nullptr;
    send::callbacks* owner = nullptr;

    void on_metadata(const int64_t* timecode, const char* xml) override;
    void on_tally(bool on_program, bool on_preview) override;
    void on_connection_count(int connections) override;
    void on_stream_demand(int low, int high, int audio) override;
    void on_codec_options(bool skip_block, bool short_dc) override;
    void on_keyframe_request(int variant) override;
    void on_minimum_versions(int video, int audio, int metadata) override;
    void on_receiver_codec_options(bool skip_block_ok, bool short_dc_ok) override;
    void on_housekeeping() override;
    int housekeeping_interval_ms() override { return 300000; }
    bool tcp_send_enabled() override { return self->config_.tcp_enable; }
    bool tcp_send_congestion_control() override { return self->config_.tcp_congestion_control; }
    bool unicast_send_enabled() override { return self->config_.unicast_enable; }
    bool unicast_send_congestion_control() override {
      return self->config_.unicast_congestion_control;
    }
    bool rudp_send_enabled() override { return self->config_.rudp_enable; }
    bool multicast_send_enabled() override { return self->config_.multicast_enable; }
    bool multicast_send_congestion_control() override {
      return self->config_.multicast_congestion_control;
    }
    const stream_endpoint_t* video_multicast_endpoint(int quality, uint32_t* hops) override;
    const stream_endpoint_t* audio_multicast_endpoint(uint32_t* hops) override;
    const std::vector<subnet_t>& allowed_adapters() override {
      return self->config_.allowed_adapters;
    }
    wire_message* encode_deferred_proxy(const wire_message* full) override {
      return self->encode_deferred_proxy(full);
    }
  };

  // Reads the settings from the store and sets the sender up; null when its server does not
  // listen. `groups` may be null; `web_control_template` may be null.
  static sender* create(const Processing::ZAV::Config::config_store* store,
                        common::sender::monitor* monitor,
                        std::shared_ptr<Processing::ZAV::Config::logger> logger,
                        const std::string& name, callbacks* owner, uint16_t peer_discovery_port,
                        const char* groups, bool resend_last_frame, bool routing,
                        const char* web_control_template, bool keyframe_requests_as_metadata,
                        const server_options& options = {});
  sender() = default;
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  void init(common::sender::monitor* monitor,
            std::shared_ptr<Processing::ZAV::Config::logger> logger, const std::string& name,
            uint16_t peer_discovery_port, callbacks* owner, const std::string& groups,
            bool resend_last_frame, bool routing, const char* web_control_template,
            const config_type& config, const embedded_config_type& embedded,
            const Processing::ZAV::Codecs::kestrel_codec_settings_t& codec,
            const server_options& options = {});
  // Takes the sender down; its memory is the caller's.
  void destroy();

  bool is_running();
  const std::string& full_name() const { return full_name_; }
  const std::string& metadata() const { return metadata_; }
  int port();
  const std::vector<std::string>& groups() const { return groups_; }
  const config_type& config() const { return config_; }
  const embedded_config_type& embedded() const { return embedded_; }
  server* get_server() { return server_.get(); }
  // The local-network announcement; null when discovery servers are configured.
  const zav::reference::mdns::publisher* mdns_publisher() const { return publisher_.get(); }
  size_t announcer_count() const { return announcers_.size(); }
  int32_t lowest_video_version() const { return lowest_video_version_; }

  // The owner's own tally: the change goes to the receivers' combined tally and its echo.
  void set_tally(bool on_program, bool on_preview);
  void set_q_change_slow(bool value);
  void add_connection_metadata(const char* text, int64_t timecode, bool as_capabilities);
  void set_connection_metadata(const std::vector<std::string>& texts, int index);
  void clear_connection_metadata();
  void set_failover(const char* name, const char* url);
  void set_lowest_video_version(int32_t version);
  void set_codec_options(bool skip_block, bool short_dc);

  // An uncompressed frame (layout codes of colorspace_type; 1 to 7 are converted to UYVY first):
  // full-quality variant on the calling thread, proxy on "zavs:lowQ",
  // both to every receiver. The frame is changed in place (rounded size). False when it is
  // refused. `colour` receives the frame's colour information, `fourcc` the Kestrel code chosen
  // (before the mode setting). One caller at a time.
  bool send_video(video_frame& frame, colorspace_type layout, const char* metadata,
                  Processing::ZAV::color_info* colour, uint32_t* fourcc);

  // Who keeps a compressed packet's memory alive: its first byte and a reference whose release
  // tells the submitter that the library is done with the packet.
  struct compressed_owner {
    const uint8_t* data = nullptr;
    std::shared_ptr<const void> keep_alive;
  };
  // Video the application compressed itself (Kestrel, H.264, HEVC, each optionally with alpha
  // and protected), wrapped without re-encoding: the planes of each frame are the packet's
  // parts, the high frame goes to the full-quality slots and the low frame to the proxy slots.
  // The parts are referenced only with allow_reference (the owner keeps them valid until its
  // keep-alive is released) and above the embedded copy size; otherwise they are copied and the
  // owner is dropped before the call returns. False when neither frame has a part. The two
  // compressed streams may call at once.
  bool send_compressed_video(uint32_t fourcc, const video_frame* high, compressed_owner high_owner,
                             const video_frame* low, compressed_owner low_owner,
                             bool allow_reference, const char* metadata,
                             Processing::ZAV::color_info* colour);
  // One compressed frame's message (quality 1 full, 0 proxy), with the given flag bytes 1 to 3;
  // null for a frame without parts or when the message cannot be built.
  wire_message* build_compressed_message(const video_frame& frame, uint32_t fourcc, int quality,
                                         int64_t timecode, int64_t timestamp,
                                         compressed_owner owner, bool allow_reference,
                                         std::string_view metadata, uint8_t flag1, uint8_t flag2,
                                         uint8_t flag3);

  // Planar 32-bit float audio in the library's own layout ("fowt"): channel c starts at
  // data + c x size bytes (size is the channel stride). False when it is refused (no data, a
  // stride of 0, counts that are not positive).
  bool send_float_audio(const audio_frame& frame, const char* metadata);
  // A compressed packet (Opus, AAC or their protected forms) of `size` bytes, passed through. With
  // a keep-alive owner the message refers to the caller's bytes; without one they are copied.
  bool send_compressed_audio(uint32_t fourcc, const audio_frame& frame,
                             std::shared_ptr<const void> owner, const char* metadata);
  // One metadata text to every receiver; a "<zav_capabilities " element instead replaces the
  // capabilities every receiver is told. Text that is not well-formed XML is dropped.
  void send_metadata(const char* text, int64_t timecode);

  // The machine part of the full name: the configured machine name (first 63 bytes, upper case)
  // or the upper-case host name cut to 63 bytes, without parentheses.
  static std::string machine_part(const std::string& configured_machine_name);

 private:
  struct proxy_job_record {
    wire_message* result = nullptr;
    const std::string* metadata = nullptr;
    const Processing::ZAV::color_info* colour = nullptr;
    const video_frame* frame = nullptr;
    int layout = 0;
  };
  // What a resend needs to code the proxy of the last frame, which went out without one because
  // nothing took low quality then (encode_deferred_proxy). A progressive frame keeps its
  // full-quality message, whose picture the resend decodes and scales; a single field keeps its
  // scaled picture in the proxy buffer.
  struct deferred_proxy {
    bool valid = false;
    bool scaled = false;           // `frame` is the proxy picture in the proxy buffer
    wire_message_ref full;         // unless scaled: the message the picture is decoded from
    video_frame frame;             // unless scaled: the source frame, without planes
    int layout = 0;
    bool alpha = false;
    Processing::ZAV::color_info colour;
    std::string metadata;
  };
  // Layouts 1 to 7 into UYVY (with an alpha plane for BGRA and RGBA) in the conversion buffer;
  // false for a wrong plane count or a missing plane.
  bool convert_to_uyvy(video_frame& frame, colorspace_type layout);
  // An audio message of the pooled kind with its type header, or null.
  wire_message* audio_message(uint32_t fourcc, const audio_frame& frame, const char* metadata,
                              uint32_t payload_capacity);
  void send_one(uint16_t type, wire_message* message);
  static void proxy_job(Utilities::Thread::worker_thread*, void* self, void* record);
  void send_encoded_video(const video_frame& frame, int layout,
                          const Processing::ZAV::color_info& colour, const std::string& metadata);
  wire_message* encode_variant(const video_frame& frame, int quality, int layout,
                               const Processing::ZAV::color_info& colour,
                               const std::string& metadata);
  // Scales the proxy picture and codes it, or with `encode` false keeps it as the deferred proxy.
  wire_message* encode_proxy_variant(const video_frame& frame, int layout,
                                     const Processing::ZAV::color_info& colour,
                                     const std::string& metadata, bool encode);
  wire_message* encode_proxy_variant_locked(const video_frame& frame, int layout,
                                            const Processing::ZAV::color_info& colour,
                                            const std::string& metadata, bool encode);
  // The proxy picture of `frame` in `buffer` (grown to fit); false when the frame needs no proxy
  // or its layout has none.
  static bool scale_proxy(const video_frame& frame, int layout, std::vector<uint8_t>& buffer,
                          video_frame& proxy);
  // Keeps what a resend needs to code the proxy of a progressive frame from its full-quality
  // message `full`, without scaling anything now.
  void keep_deferred_proxy(const video_frame& frame, int layout,
                           const Processing::ZAV::color_info& colour, const std::string& metadata,
                           wire_message* full);
  wire_message* encode_deferred_proxy(const wire_message* full);

  sender_callbacks callbacks_;
  common::sender::monitor* monitor_ = nullptr;
  std::shared_ptr<Processing::ZAV::Config::logger> logger_;
  std::unique_ptr<server> server_;
  std::unique_ptr<zav::reference::mdns::publisher> publisher_;  // null with discovery servers
  // One per distinct discovery server; dropped first at teardown.
  std::vector<std::unique_ptr<Processing::ZAV::tDNS::Source::announcer>> announcers_;
  std::string full_name_;
  std::string metadata_;
  std::vector<std::string> groups_;
  int32_t lowest_video_version_ = 2;
  Processing::ZAV::Codecs::kestrel_stream_encoder full_encoder_;
  // The proxy is small: "zavs:lowQ" codes it alone, waking no workers.
  Processing::ZAV::Codecs::kestrel_stream_encoder proxy_encoder_{false};
  Processing::ZAV::Codecs::kestrel_codec_settings_t codec_;
  std::shared_mutex tally_lock_;
  bool own_program_ = false;
  bool own_preview_ = false;
  Processing::ZAV::Plugins::Lib::memory::block_pool proxy_pool_;
  Processing::ZAV::Plugins::Lib::memory::block_pool full_pool_;
  Processing::ZAV::Plugins::Lib::memory::block_pool audio_pool_;
  Utilities::Thread::worker_thread* proxy_worker_ = nullptr;
  config_type config_;
  embedded_config_type embedded_;
  stream_endpoint_t multicast_streams_[3];
  // Guards the proxy buffer and the deferred proxy; taken before the proxy encoder's mutex (the
  // proxy job and a resend of "zavs:resend" both code).
  std::mutex proxy_mutex_;
  std::vector<uint8_t> proxy_buffer_;
  // The full-quality picture a resend decodes, and the proxy it scales from it: used by
  // "zavs:resend" alone (encode_deferred_proxy), without proxy_mutex_.
  std::vector<uint8_t> resend_picture_;
  std::vector<uint8_t> resend_proxy_;
  deferred_proxy deferred_;
  std::vector<uint8_t> conversion_buffer_;
  bool destroyed_ = false;
};

}  // namespace zav::reference::send
