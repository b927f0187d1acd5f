// The input stage of a native receiver: every message from the sender ends here. It sorts them by
// kind into three bounded packet queues, turns them into frame records on two threads of its own
// ("zavr:audio" for audio and metadata, "zavr:video" for video), keeps the frames in three
// bounded frame queues until the application captures them, and counts what it accepted and
// dropped.
//
// Drop rules keep a slow application or decoder from building up delay: the newest data wins,
// except for long-GOP compressed video, where the stage drops up to the next keyframe and asks
// the sender for one. At most 65 audio and 65 metadata packets, 10 video packets, 65 audio and
// 65 metadata frames and 10 video frames wait, and each queue also stays within a byte budget
// (oldest dropped first, counted as drops), so few but huge messages cannot hold gigabytes.
//
// Lock order: the video, audio and capture mutexes are never held together except in
// clear_queues, which takes all three at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recv/audio_decode_stage.h"
#include "recv/receiver_settings.h"
#include "recv/sender_metadata_state.h"
#include "recv/video_decode_stage.h"
#include "wire/wire_message.h"
#include "zav_recv.h"

namespace zav::reference::recv {

// What the input stage needs of the receiver that owns it.
class input_owner {
 public:
  using stream_endpoint_t = sender_metadata_state::stream_endpoint_t;

  virtual ~input_owner() = default;
  virtual receiver_settings& settings() = 0;
  // While a delegate serves the receiver, received audio and video are discarded.
  virtual bool has_delegate() = 0;
  // Sends one of the library's own elements to the sender (timecode 0, not filtered).
  virtual bool send_to_sender(const char* text) = 0;
  // A metadata frame that belongs to the delegate; the owner queues it here when it has none.
  virtual void deliver_to_delegate(ZAVlib_metadata_frame_t& frame) = 0;
  // The sender routes the receiver to another source (both texts empty: back to itself).
  virtual void route_to(const std::string& /*name*/, const std::string& /*url*/) {}
  // The sender names the source to fall back on while it cannot be reached.
  virtual void set_failover(const std::string& /*name*/, const std::string& /*url*/) {}
  // The sender's multicast groups (low-quality video, high-quality video, audio), on the audio
  // thread with none of the stage's locks held.
  virtual void set_multicast_endpoints(const stream_endpoint_t& /*low*/,
                                       const stream_endpoint_t& /*high*/,
                                       const stream_endpoint_t& /*audio*/) {}
};

// The keyframe request the stage sends when it drops long-GOP video.
constexpr const char* keyframe_request_text = "<zav_video request_keyframe=\"true\"/>";

class input {
 public:
  struct options {
    int32_t layout_no_alpha = 0;
    int32_t layout_alpha = 0;
    bool keep_decoder_depth = false;
    bool fields_separately = false;
    bool progressive_only = false;
    bool deliver_control_replies = true;
    bool filter_control_elements = false;
    int32_t redirect_depth = 8;
  };

  // Starts the audio thread, then the video thread.
  input(input_owner& owner, const options& o);
  // Stops and joins both threads and releases everything still queued.
  ~input();
  input(const input&) = delete;
  input& operator=(const input&) = delete;

  // Takes one received message (the caller keeps its own reference). False for no message and
  // when a video packet was dropped; true otherwise.
  bool push_message(wire_message* message);
  void push_audio_frame(ZAVlib_audio_frame_v3_t& frame);
  bool push_metadata_frame(const ZAVlib_metadata_frame_t& frame);

  // Capture: the kind of the one frame written (1 video, 2 audio, 3 metadata), 100 for a status
  // change, 0 on time-out or abort. Null records are kinds not wanted. Any thread.
  int32_t capture(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                  ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms, bool float_only);
  int32_t capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms);

  void get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) const;
  void get_queue(ZAVlib_recv_queue_t* queue);
  // Releases every queued frame and packet (a connection ended).
  void clear_queues();
  // clear_queues, then wakes both threads.
  void flush();
  // The current or next capture call returns 0.
  void abort_capture();
  // Hands the sender's multicast groups to the owner again from the audio thread (the quality
  // preference that selects the video group has changed).
  void reapply_multicast_offers();

  sender_metadata_state& sender_state() { return sender_state_; }
  bool passes_video_through() const { return video_stage_.passes_video_through(); }
  bool new_format_passthrough() const { return video_stage_.new_format_passthrough(); }
  void set_decoder_preferences(uint64_t flags, const codecs::gpu_preference_list& list) {
    video_stage_.set_decoder_preferences(flags, list);
  }

 private:
  void audio_thread();
  void video_thread();
  void process_metadata_packet(const wire_message& message);
  // Takes the sender's multicast offers and gives them to the owner (audio thread).
  void hand_over_multicast_offers();
  void store_video_frame(ZAVlib_video_frame_v2_t& frame, bool& keyframe_request);
  void request_keyframe();
  void release_video(ZAVlib_video_frame_v2_t& frame);
  void release_audio(ZAVlib_audio_frame_v3_t& frame);

  input_owner& owner_;
  receiver_settings& settings_;
  std::atomic<bool> stop_{false};
  video_decode_stage video_stage_;
  bool progressive_only_;
  audio_decode_stage audio_stage_;
  sender_metadata_state sender_state_;

  std::mutex capture_mutex_;
  std::condition_variable capture_changed_;
  bool capture_abort_ = false;
  std::deque<ZAVlib_video_frame_v2_t> video_frames_;
  std::deque<ZAVlib_audio_frame_v3_t> audio_frames_;
  std::deque<ZAVlib_metadata_frame_t> metadata_frames_;

  std::mutex video_mutex_;
  std::condition_variable video_wake_;
  std::deque<wire_message_ref> video_packets_;  // an empty entry wakes the thread

  std::mutex audio_mutex_;
  std::condition_variable audio_wake_;
  std::deque<wire_message_ref> audio_packets_;
  std::deque<wire_message_ref> metadata_packets_;
  bool multicast_refresh_ = false;

  std::atomic<bool> packet_waiting_for_keyframe_{false};
  std::atomic<bool> frame_waiting_for_keyframe_{false};
  std::atomic<int64_t> total_[3] = {0, 0, 0};  // video, audio, metadata
  std::atomic<int64_t> dropped_[3] = {0, 0, 0};

  std::vector<uint8_t> blend_scratch_;  // video thread only
  std::thread audio_thread_;
  std::thread video_thread_;
};

// The vertical 1-2-1 blend that turns an interleaved picture progressive, in place: every output
// sample is (above + 2 x self + below) / 4 rounded down, from the values before the pass, the
// first and last rows standing in for their missing neighbours. `row_bytes` bytes of each of
// `rows` rows; `scratch` holds one row.
void blend_rows_121(uint8_t* data, int64_t stride, int64_t row_bytes, int32_t rows,
                    uint8_t* scratch);
// The same on 16-bit samples (`row_samples` of them per row).
void blend_rows_121_16(uint8_t* data, int64_t stride, int64_t row_samples, int32_t rows,
                       uint8_t* scratch);
// Blends every plane of a frame of this layout, 16-bit layouts as 16-bit samples; false when the
// layout is not known. `scratch` grows to one row and is kept for the next frame.
bool blend_frame_121(ZAVlib_video_frame_v2_t& frame, std::vector<uint8_t>& scratch);

// Whether a queued frame of this FourCC is long-GOP video (its drop rules wait for keyframes).
bool is_long_gop_frame_fourcc(uint32_t fourcc);

}  // namespace zav::reference::recv
