// What the receiver's data-transport tests share: receive handles made from JSON settings, a
// feed of small video and audio frames from a send handle, and waiting for frames to come by a
// given transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "zav.h"

namespace zav::test::recv_streams {

using zav::reference::recv::receiver_wrapper;

constexpr int video = 0, audio = 1;

struct handle_deleter {
  void operator()(receiver_wrapper* h) const { delete h; }
};
using handle_ptr = std::unique_ptr<receiver_wrapper, handle_deleter>;

inline handle_ptr make_receiver(const std::string& url, const char* json,
                                int32_t bandwidth = ZAVLIB_RECV_BANDWIDTH_HIGHEST) {
  const ZAVlib_recv_create_v3_t s = {
      {"STUDIO (Source)", url.c_str()}, ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA, bandwidth, true, "Cam"};
  return handle_ptr(receiver_wrapper::create(&s, json));
}

// The value of an attribute of an element text; empty when it is not there.
inline std::string attribute(const std::string& element, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return element.substr(from, element.find('"', from) - from);
}

// Small video and audio frames that a thread of its own sends until the object goes.
class media_feed {
 public:
  explicit media_feed(zavlib_send_context* sender)
      : sender_(reinterpret_cast<ZAVlib_send_instance_t>(sender)) {
    video_.width = 64;
    video_.height = 36;
    video_.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
    video_.rate_numerator = 60000;
    video_.rate_denominator = 1001;
    video_.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
    video_.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
    video_.data = picture_.data();
    video_.stride_or_size = 64 * 2;
    audio_.sample_rate = 48000;
    audio_.channel_count = 2;
    audio_.sample_count = 480;
    audio_.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
    audio_.fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
    audio_.data = reinterpret_cast<const uint8_t*>(samples_.data());
    audio_.stride_or_size = 480 * sizeof(float);
    thread_ = std::thread([this] {
      while (sending_) {
        ZAVlib_send_send_video_v2(sender_, &video_);
        ZAVlib_send_send_audio_v3(sender_, &audio_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~media_feed() {
    sending_ = false;
    thread_.join();
  }

 private:
  ZAVlib_send_instance_t sender_;
  std::vector<uint8_t> picture_ = std::vector<uint8_t>(64 * 2 * 36, 0x80);
  std::vector<float> samples_ = std::vector<float>(2 * 480, 0.25f);
  ZAVlib_video_frame_v2_t video_{};
  ZAVlib_audio_frame_v3_t audio_{};
  std::atomic<bool> sending_{true};
  std::thread thread_;
};

// Captures frames of the kind until one has come by the path `mode` (frames may come by another
// until the sender has opened the transport it chose).
inline bool arrives_by(receiver_wrapper& h, int kind, int32_t mode) {
  ZAVlib_recv_instance_t handle = reinterpret_cast<ZAVlib_recv_instance_t>(&h);
  // Long: the first frame comes only after a connection and an offer, slow under ThreadSanitizer.
  return zav::test::eventually([&] {
    ZAVlib_video_frame_v2_t v{};
    ZAVlib_audio_frame_v3_t a{};
    const int32_t got = ZAVlib_recv_capture_v3(handle, kind == video ? &v : nullptr,
                                               kind == audio ? &a : nullptr, nullptr, 100);
    if (got == ZAVLIB_FRAME_TYPE_VIDEO) {
      EXPECT_EQ(64, v.width);
      EXPECT_EQ(36, v.height);
      ZAVlib_recv_free_video_v2(handle, &v);
    }
    if (got == ZAVLIB_FRAME_TYPE_AUDIO) {
      EXPECT_EQ(2, a.channel_count);
      ZAVlib_recv_free_audio_v3(handle, &a);
    }
    return h.native_receiver()->receive_mode(kind) == mode;
  }, std::chrono::seconds(60));
}

}  // namespace zav::test::recv_streams
