// What a sender announced about itself, as the receiving side reads it from the sender's control
// elements: capabilities (PTZ, recording, KVM, web control), protocol version, recording replies,
// multicast offers, routing and failover targets. Every metadata message from the sender passes
// through parse on the input stage's "zavr:audio" thread, which also decides whether the message
// reaches the application as a metadata frame.
//
// parse and the take operations run on the audio thread only; the getters on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/address_helpers.h"
#include "wire/wire_message.h"
#include "zav_recv.h"

namespace zav::reference::recv {

// Whether a text received from a sender is one of the library's control elements: "<zav_..."
// except tally echoes, product, format, metadata and capabilities elements, and "<vlm_..." except
// recording replies.
bool sender_control_element(const char* text);

// Two stream endpoints name the same stream: address family, address (an IPv6 one with its
// scope), port and stream id are equal.
bool same_stream_endpoint(const Processing::ZAV::Plugins::Lib::network::stream_endpoint_t& a,
                          const Processing::ZAV::Plugins::Lib::network::stream_endpoint_t& b);

// What a sender's "<zav_capabilities .../>" element says it can do: "vlm_record", "vlm_ptz" and
// "vlm_kvm" are true when they say "true" in any case; "web_control" is the address of its web
// page.
struct sender_capabilities {
  bool recording = false;
  bool ptz = false;
  bool kvm = false;
  std::string web_control;
};

// Reads a metadata text from the sender that is a capabilities element; nothing for any other
// text, one that does not parse included.
std::optional<sender_capabilities> read_sender_capabilities(const char* text);

struct routing_target {
  std::string name;
  std::string address_text;
  uint32_t address = 0;  // network order
  uint16_t port = 0;
};

struct failover_target {
  std::string name;
  std::string address_text;
};

class sender_metadata_state {
 public:
  using stream_endpoint_t = Processing::ZAV::Plugins::Lib::network::stream_endpoint_t;

  sender_metadata_state(bool deliver_control_replies, bool filter_control_elements,
                        int32_t redirect_depth);

  struct parse_result {
    bool queue_here = false;
    bool to_delegate = false;
  };
  // Reads one metadata message. When either answer is true, `frame` holds a new copy of the text
  // (delete[] its data).
  parse_result parse(const wire_message& message, ZAVlib_metadata_frame_t& frame,
                     bool delegate_attached);

  bool take_changed(bool clear);
  bool routing_changed() const { return routing_changed_; }
  bool failover_changed() const { return failover_changed_; }
  bool multicast_changed() const { return multicast_changed_; }
  routing_target take_routing_target();
  failover_target take_failover_target();
  // Low-quality video, high-quality video, audio.
  void take_multicast_offers(stream_endpoint_t& low, stream_endpoint_t& high,
                             stream_endpoint_t& audio);

  int32_t announced_version() const { return version_.load(); }
  void reset_sender_version();
  bool ptz_supported() const { return ptz_.load(); }
  bool kvm_supported() const { return kvm_.load(); }
  bool recording_supported() const { return recording_.load(); }
  bool recording_active() const { return recording_active_.load(); }
  // Copies made with malloc (free with free), or null when the text is empty.
  char* recording_filename() const;
  char* recording_error() const;
  char* web_control() const;
  bool recording_times(ZAVlib_recv_recording_times_t* times) const;

 private:
  bool parse_target(const std::string& text, size_t from, std::string& name, std::string& ip) const;
  char* copy_locked(const std::string& text) const;

  const bool deliver_control_replies_;
  const bool filter_control_elements_;
  const int32_t redirect_depth_;

  bool routing_changed_ = false;
  routing_target routing_;
  bool failover_changed_ = false;
  failover_target failover_;
  std::atomic<bool> status_changed_{true};
  std::atomic<int32_t> version_{1};
  std::atomic<bool> ptz_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> recording_active_{false};
  std::atomic<bool> kvm_{false};
  // Guards the texts; the flags and the version are written under it together.
  mutable std::mutex mutex_;
  std::string recording_filename_;
  std::string recording_error_;
  std::string web_control_;
  std::atomic<int64_t> start_timecode_{0};
  std::atomic<int64_t> last_timecode_{0};
  std::atomic<int64_t> frame_count_{0};
  bool multicast_changed_ = false;
  stream_endpoint_t offers_[3];  // "vmclq", "vmchq", "amc"
};

}  // namespace zav::reference::recv
