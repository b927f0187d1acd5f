// Streams fed straight into a sender's server at a steady pace, and receivers that take them at
// their own, for the send-queue tests and the slow-receiver measurement: compressed video whose
// keyframes the application makes only when it was asked for one, numbered audio frames whose
// send times are kept, metadata messages, a receiver that reads one message an interval and
// notes how late each audio frame came, and one that reads so many bytes a second.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver_peer.h"
#include "recording_owner.h"
#include "send/connection.h"
#include "send/server.h"
#include "video_messages.h"
#include "wire/frame_messages.h"

namespace zav::test {

using paced_clock = std::chrono::steady_clock;

// Compressed frame `number` (its width) of `bytes`: a frame other than a keyframe depends on the
// frame before it, which its timecode names (a keyframe's is 0), so that a receiver can tell
// whether it could show it. The caller holds its one reference.
inline zav::reference::wire_message* video_frame_message(int number, bool compressed, bool key,
                                                         uint32_t bytes) {
  using namespace zav::reference;
  wire_message* m = video_message(bytes, number);
  video_type_header f;
  read_video_type_header(*m, f);
  f.timecode = key ? 0 : number - 1;
  write_video_type_header(m->type_header(), f, "");
  m->flag1() = compressed ? 1 : 0;
  m->flag2() = key ? 1 : 0;
  return m;
}

// Sends a message of video_frame_message and lets go of its reference.
inline void send_video_message(zav::reference::send::server& s, zav::reference::wire_message* m) {
  using namespace zav::reference;
  buffer_pack pack(message_type_video, true);
  pack.slots[m->flag2() ? 0 : 1] = m;
  s.send(pack, nullptr);
}

inline void send_video_frame(zav::reference::send::server& s, int number, bool compressed, bool key,
                             uint32_t bytes) {
  send_video_message(s, video_frame_message(number, compressed, key, bytes));
}

// An audio message numbered `number` (the payload's first four bytes): `samples` samples of
// `channels` channels at `rate`, two bytes each.
inline zav::reference::wire_message* numbered_audio_message(uint32_t number, uint32_t samples,
                                                            uint32_t channels, uint32_t rate) {
  using namespace zav::reference;
  const uint32_t bytes = samples * channels * 2;
  wire_message* m = wire_message::wire_message_owned(message_type_audio, 0, 0, bytes, 0);
  audio_type_header f;
  f.fourcc = make_fourcc("FLTp");
  f.samples = int32_t(samples);
  f.channels = int32_t(channels);
  f.sample_rate = int32_t(rate);
  write_audio_type_header(m->type_header(), f, "");
  std::vector<uint8_t> payload(bytes, 0);
  std::memcpy(payload.data(), &number, 4);
  m->append_payload(payload.data(), bytes);
  return m;
}

// Audio frame `number`: 10 ms of 32 channels at 96 kHz, 61 KB, so that a few seconds of it are
// far more than the socket buffers hold.
inline void send_numbered_audio(zav::reference::send::server& s, uint32_t number) {
  zav::reference::buffer_pack pack(zav::reference::message_type_audio, true);
  pack.slots[0] = numbered_audio_message(number, 960, 32, 96000);
  s.send(pack, nullptr);
}

// A metadata message of `bytes` text.
inline zav::reference::wire_message* text_metadata_message(size_t bytes) {
  using namespace zav::reference;
  wire_message* m =
      wire_message::wire_message_owned(message_type_metadata, 0, 0, uint32_t(bytes + 1), 0);
  std::string text = "<m>" + std::string(bytes > 7 ? bytes - 7 : 0, 'x') + "</m>";
  m->append_payload(text.c_str(), uint32_t(text.size() + 1));
  return m;
}

// A metadata message of `bytes` text to every receiver.
inline void send_text_metadata(zav::reference::send::server& s, size_t bytes) {
  zav::reference::buffer_pack pack(zav::reference::message_type_metadata, true);
  pack.slots[0] = text_metadata_message(bytes);
  s.send(pack, nullptr);
}

// The process's backlog budget lowered to `limit` while it lives, so that a test passes it with a
// few messages.
class scoped_backlog_budget {
 public:
  explicit scoped_backlog_budget(uint64_t limit) {
    zav::reference::send::connection::set_backlog_budget_for_tests(limit);
  }
  ~scoped_backlog_budget() { zav::reference::send::connection::set_backlog_budget_for_tests(0); }
  scoped_backlog_budget(const scoped_backlog_budget&) = delete;
  scoped_backlog_budget& operator=(const scoped_backlog_budget&) = delete;
};

// The address and port a sender sees a receiver at, as its log names it ("127.0.0.1:40000").
inline std::string address_of(const receiver_peer& peer) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// Runs step(0), step(1), ... one an interval on its own thread until stop() or destruction.
class paced_loop {
 public:
  template <typename Step>
  paced_loop(std::chrono::nanoseconds interval, Step step)
      : thread_([this, interval, step]() mutable {
          const auto begin = paced_clock::now();
          for (uint32_t n = 0; !stop_; ++n) {
            step(n);
            std::this_thread::sleep_until(begin + (n + 1) * interval);
          }
        }) {}
  ~paced_loop() { stop(); }
  paced_loop(const paced_loop&) = delete;
  paced_loop& operator=(const paced_loop&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// When each numbered message was handed to the server.
class send_times {
 public:
  void record(uint32_t number, paced_clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (times_.size() <= number) times_.resize(number + 1);
    times_[number] = at;
  }
  paced_clock::time_point at(uint32_t number) {
    std::lock_guard lock(mutex_);
    return number < times_.size() ? times_[number] : paced_clock::time_point{};
  }

 private:
  std::mutex mutex_;
  std::vector<paced_clock::time_point> times_;
};

// Numbered audio frames (send_numbered_audio) one an interval, their send times kept in `times`.
class paced_audio {
 public:
  paced_audio(zav::reference::send::server& s, std::chrono::nanoseconds interval, send_times& times)
      : loop_(interval, [this, &s, &times](uint32_t n) {
          times.record(n, paced_clock::now());
          send_numbered_audio(s, n);
          sent = n + 1;
        }) {}
  void stop() { loop_.stop(); }

  std::atomic<uint32_t> sent{0};

 private:
  paced_loop loop_;  // last: it uses the members above
};

// An application whose encoder makes a keyframe only for its first frame and when the owner was
// asked for one since the last: compressed frames (send_video_frame) numbered from 1, one an
// interval.
class keyframes_on_request {
 public:
  keyframes_on_request(zav::reference::send::server& s, recording_owner& owner,
                       std::chrono::nanoseconds interval, uint32_t frame_bytes, uint32_t key_bytes)
      : loop_(interval, [this, &s, &owner, frame_bytes, key_bytes](uint32_t n) {
          const size_t asked = owner.count(owner.keyframe_requests);
          const bool key = n == 0 || asked > answered_;
          answered_ = asked;
          send_video_frame(s, int(n + 1), true, key, key ? key_bytes : frame_bytes);
          if (key) ++keyframes;
          frames = n + 1;
        }) {}
  void stop() { loop_.stop(); }

  std::atomic<uint32_t> frames{0}, keyframes{0};

 private:
  size_t answered_ = 0;
  paced_loop loop_;  // last: it uses the members above
};

// Reads a peer's bytes on its own thread at `rate` bytes a second from its start, however late
// the thread wakes, and besides as many bytes in all as `more()` allows (none without it), and
// once `steady_for` has passed as fast as they come, until the sender closes the connection,
// stop() or destruction: the bytes and the whole messages it got, and of those the ones of
// 1000 bytes or more after their header.
class steady_reader {
 public:
  steady_reader(receiver_peer& peer, double rate,
                std::chrono::nanoseconds steady_for = std::chrono::nanoseconds::max(),
                std::function<double()> more = {})
      : thread_([this, &peer, rate, steady_for, more = std::move(more)] {
          read_loop(peer.fd(), rate, steady_for, more);
        }) {}
  ~steady_reader() { stop(); }
  steady_reader(const steady_reader&) = delete;
  steady_reader& operator=(const steady_reader&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> messages{0}, large{0};
  std::atomic<bool> ended{false};  // the sender closed the connection

 private:
  void read_loop(int fd, double rate, std::chrono::nanoseconds steady_for,
                 const std::function<double()>& more) {
    std::vector<uint8_t> buffer(16 << 10);
    const auto begin = paced_clock::now();
    while (!stop_) {
      const auto elapsed = paced_clock::now() - begin;
      const bool steady = elapsed < steady_for;
      const double allowed = steady ? rate * std::chrono::duration<double>(elapsed).count() +
                                          (more ? more() : 0.0)
                                    : std::numeric_limits<double>::infinity();
      while (double(bytes) < allowed) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) {
          ended = true;
          return;
        }
        if (n < 0) break;
        count(buffer.data(), size_t(n));
      }
      if (steady) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
    }
  }

  // Follows the message boundaries: a 12-byte header, then its type header and payload.
  void count(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (header_bytes_ < sizeof header_) {
        const size_t take = std::min(n, sizeof header_ - header_bytes_);
        std::memcpy(header_ + header_bytes_, data, take);
        header_bytes_ += take;
        data += take;
        n -= take;
        bytes += take;
        if (header_bytes_ < sizeof header_) continue;
        uint32_t type_header = 0, payload = 0;
        std::memcpy(&type_header, header_ + 4, 4);
        std::memcpy(&payload, header_ + 8, 4);
        body_left_ = uint64_t(type_header) + payload;
        large_body_ = body_left_ >= 1000;
      } else {
        const size_t take = size_t(std::min<uint64_t>(n, body_left_));
        body_left_ -= take;
        data += take;
        n -= take;
        bytes += take;
      }
      if (body_left_ == 0) {
        ++messages;
        if (large_body_) ++large;
        header_bytes_ = 0;
      }
    }
  }

  uint8_t header_[12] = {};
  size_t header_bytes_ = 0;
  uint64_t body_left_ = 0;
  bool large_body_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it uses the members above
};

// A receiver that connects to a sender's server, takes the streams it is told, and reads one
// message an interval (0: as they come) on its own thread until the sender closes the connection
// or stop(): the video frames it got, the audio frames and the latest any of them came (against
// `audio_times`), and the metadata messages of at least 1000 bytes.
class paced_reader {
 public:
  paced_reader(uint16_t port, std::chrono::milliseconds interval, send_times* audio_times,
               int receive_buffer = 0)
      : peer(port, "127.0.0.1", receive_buffer), interval_(interval), audio_times_(audio_times) {}
  ~paced_reader() { stop(); }

  // Greets the sender with the streams wanted (metadata always comes) and starts reading.
  void start(bool video, bool audio) {
    peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
    peer.send_metadata(std::string("<zav_enabled_streams video=\"") + (video ? "true" : "false") +
                       "\" audio=\"" + (audio ? "true" : "false") + "\"/>");
    thread_ = std::thread([this] { read_loop(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  receiver_peer peer;
  std::atomic<uint32_t> video{0}, audio{0}, metadata{0};
  std::atomic<int64_t> worst_audio_lag_ms{0};
  std::atomic<paced_clock::rep> last_video_at{0};  // since the clock's epoch
  std::atomic<bool> ended{false};  // the sender closed the connection

 private:
  void read_loop() {
    while (!stop_) {
      pollfd p{peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      auto m = peer.read(5000);
      if (!m) {
        ended = true;
        return;
      }
      if (m->type == zav::reference::message_type_video) {
        ++video;
        last_video_at = paced_clock::now().time_since_epoch().count();
      }
      if (m->type == zav::reference::message_type_metadata && m->payload.size() >= 1000) ++metadata;
      if (m->type == zav::reference::message_type_audio && audio_times_ && m->payload.size() >= 4) {
        ++audio;
        uint32_t number;
        std::memcpy(&number, m->payload.data(), 4);
        const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(
                             paced_clock::now() - audio_times_->at(number))
                             .count();
        if (lag > worst_audio_lag_ms) worst_audio_lag_ms = lag;
      }
      if (interval_.count() > 0) std::this_thread::sleep_for(interval_);
    }
  }

  std::chrono::milliseconds interval_;
  send_times* audio_times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zav::test
