/*
 * Runs the genlock: a clock thread takes video frames from the genlock's own receiver, and each
 * frame adds its duration to the source clock under the lock, then wakes any waiting consumer.
 * Each wait call paces one consumer clock: it sleeps until that clock's due time, then runs free
 * if no source frame came within the tolerance, jumps to the source clock if the gap is larger
 * than the tolerance, or else waits in bounded slices while ahead. After that it advances the
 * consumer's position by the output's duration and sets the next due time at 95% of it. The
 * C-style wrappers return false or do nothing when given null pointers.
 */
#include "framesync/genlock.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "core/clock.h"
#include "framesync/video_rate.h"
#include "recv/receiver_wrapper.h"

namespace zav::reference::framesync {

using Utilities::Thread::clock_ticks_per_second;
using Utilities::Thread::now_ns;

namespace {

int64_t ticks_of_ms(int64_t ms) {
  // Rounds to the nearest tick; at 1,000,000,000 ticks per second, 250 ms is 250,000,000 ticks.
  return (int64_t(clock_ticks_per_second()) * ms + 500) / 1000;
}

const int64_t tolerance_ticks = ticks_of_ms(250);
const int64_t wake_span_ticks = ticks_of_ms(950);

// Colour format and bandwidth of the genlock's receiver: native layouts, full quality.
constexpr int32_t genlock_color_format = 308;
constexpr int32_t genlock_bandwidth = 0;
// A capture waits at most this long, so the thread sees stop_ and the destructor's join returns
// within about that time.
constexpr uint32_t genlock_capture_timeout_ms = 500;
constexpr auto ahead_wait_slice = std::chrono::milliseconds(250);

int64_t video_duration_ns(const ZAVlib_video_frame_v2_t& frame) {
  return step_duration_ns(frame.rate_denominator, picture_rate_numerator(frame));
}

}  // namespace

int64_t genlock_tolerance() { return tolerance_ticks; }
int64_t genlock_wake_span() { return wake_span_ticks; }

int64_t step_duration_ns(int64_t a, int64_t b) {
  if (b <= 0 || a < 0) return 0;
  // For example, a=1001 and b=30000 at 1,000,000,000 ticks per second give 33,366,667 ticks.
  return (int64_t(clock_ticks_per_second()) * a + b / 2) / b;
}

zav_genlock_type::zav_genlock_type(const ZAVlib_source_t* source, const char* settings) {
  const ZAVlib_recv_create_v3_t create = {{nullptr, nullptr}, genlock_color_format,
                                          genlock_bandwidth, true, nullptr};
  recv::receiver_wrapper* receiver = recv::receiver_wrapper::create(&create, settings);
  // Without a receiver no thread starts and last_frame_time_ never advances.
  if (!receiver) return;
  receiver_ = reinterpret_cast<ZAVlib_recv_instance_t>(receiver);
  try {
    receiver->set_enabled_streams_always(true, false, false);
    if (source) ZAVlib_recv_connect(receiver_, source);
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // A constructor that throws runs no destructor, so the receiver is destroyed here.
    ZAVlib_recv_destroy(receiver_);
    throw;
  }
}

zav_genlock_type::~zav_genlock_type() {
  stop_.store(true);
  // The thread uses the receiver, so it is joined before the receiver is destroyed.
  if (thread_.joinable()) thread_.join();
  if (receiver_) ZAVlib_recv_destroy(receiver_);
}

bool zav_genlock_type::connect(const ZAVlib_source_t* source) {
  if (!receiver_) return false;
  ZAVlib_recv_connect(receiver_, source);
  return true;
}

bool zav_genlock_type::is_active() const {
  return now_ns() - last_frame_time_.load() <= tolerance_ticks;
}

void zav_genlock_type::run() {
  while (!stop_.load()) {
    ZAVlib_video_frame_v2_t video{};
    if (ZAVlib_recv_capture_v3(receiver_, &video, nullptr, nullptr, genlock_capture_timeout_ms) !=
        ZAVLIB_FRAME_TYPE_VIDEO)
      continue;
    // Only the record's rate fields are read afterwards.
    ZAVlib_recv_free_video_v2(receiver_, &video);  // the record keeps its rate and field mode
    add_source_frame(video);
  }
}

void zav_genlock_type::add_source_frame(const ZAVlib_video_frame_v2_t& frame) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    source_clock_ += video_duration_ns(frame);
  }
  // Notified after unlocking, so woken waiters can take the lock at once.
  source_advanced_.notify_all();
  last_frame_time_.store(now_ns());
}

int64_t zav_genlock_type::source_clock() const {
  std::lock_guard<std::mutex> lock(lock_);
  return source_clock_;
}

bool zav_genlock_type::wait_video(const ZAVlib_video_frame_v2_t& frame) {
  return pace(video_clock_, frame.rate_denominator, picture_rate_numerator(frame));
}

bool zav_genlock_type::wait_audio(const ZAVlib_audio_frame_v2_t& frame) {
  return pace(audio_clock_, frame.sample_count, frame.sample_rate);
}

bool zav_genlock_type::pace(consumer_clock& clock, int64_t a, int64_t b) {
  int64_t start = now_ns();
  if (start < clock.due) {
    Utilities::Thread::sleep_until_ns(clock.due);
    start = clock.due;
  }
  const int64_t d = step_duration_ns(a, b);
  // Judged from the time after sleeping.
  if (start - last_frame_time_.load() > tolerance_ticks) {
    // The source is gone: run free at the nominal rate and resynchronise once it is back.
    clock.due = start + d;
    clock.position = 0;
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (std::llabs(clock.position - source_clock_) > tolerance_ticks) {
      clock.position = source_clock_;
    } else {
      // While the consumer is ahead, each wait lasts at most 250 ms; a timeout stops the waiting
      // even if it is still ahead.
      while (source_clock_ < clock.position) {
        const auto deadline = std::chrono::steady_clock::now() + ahead_wait_slice;
        if (source_advanced_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
    }
  }
  clock.position += d;
  // For 1920 samples at 48000 Hz, a 40 ms output makes the next call due 38 ms later.
  clock.due = start + (b > 0 && a >= 0 ? (wake_span_ticks * a + b / 2) / b : 0);
  return true;
}

zav_genlock_type* zav_genlock_create(const ZAVlib_source_t* source, const char* settings) {
  try {
    return new zav_genlock_type(source, settings);
  } catch (...) {
    return nullptr;  // no thread could be started or memory ran out
  }
}

void zav_genlock_destroy(zav_genlock_type* genlock) { delete genlock; }

void zav_genlock_connect(zav_genlock_type* genlock, const ZAVlib_source_t* source) {
  if (genlock) genlock->connect(source);
}

bool zav_genlock_is_active(const zav_genlock_type* genlock) {
  return genlock && genlock->is_active();
}

bool zav_genlock_wait_video(zav_genlock_type* genlock, const ZAVlib_video_frame_v2_t* frame) {
  return genlock && frame && genlock->wait_video(*frame);
}

bool zav_genlock_wait_audio(zav_genlock_type* genlock, const ZAVlib_audio_frame_v2_t* frame) {
  return genlock && frame && genlock->wait_audio(*frame);
}

}  // namespace zav::reference::framesync
