/*
 * Messages enter through push_message, which files them into packet queues under the video or
 * audio mutex. The two worker threads drain those queues, decode them through the stages and push
 * the resulting records into frame queues under the capture mutex, where capture takes them.
 * Queued frame records own their buffers, which go back through the receiver's allocators, and
 * their metadata texts, which are freed with delete[]. The trimming and clearing paths collect
 * what they remove and release it after leaving the queue's lock. The stop flag, flush's empty
 * packet entries and the wake condition variables let the destructor end both threads before its
 * final clear_queues.
 */
#include "recv/input.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "core/thread_attributes.h"
#include "core/trace.h"
#include "recv/frame_handout.h"
#include "wire/type_headers.h"

namespace zav::reference::recv {

using codecs::make_fourcc;

namespace {

// The trim loop pops only while more than 64 packets wait, so a new packet is still taken with 64
// queued and up to 65 sit in the queue.
constexpr size_t max_audio_packets = 64;  // a 65th pushes the oldest out
// Trimmed while 65 or more wait, so this also caps the queue at 65 after a push.
constexpr size_t max_metadata_packets = 65;
// Video packets beyond this count are refused rather than trimmed; see push_message.
constexpr size_t max_video_packets = 10;
constexpr size_t max_audio_frames = 64;  // more than 64 queued: the oldest goes
constexpr size_t max_metadata_frames = 64;
// Frames of other layouts push the oldest out at this count; long-GOP frames are refused instead.
constexpr size_t max_video_frames = 10;

// Byte budgets beside the counts: a peer sending few but huge messages (16 MiB metadata texts,
// audio that decodes to megabytes) cannot make the queues hold gigabytes. The oldest entries go
// first, counted as drops; the newest is always kept.
constexpr uint64_t max_audio_packet_bytes = uint64_t{32} << 20;
constexpr uint64_t max_metadata_packet_bytes = uint64_t{32} << 20;
constexpr uint64_t max_video_packet_bytes = uint64_t{64} << 20;
constexpr uint64_t max_audio_frame_bytes = uint64_t{64} << 20;
constexpr uint64_t max_metadata_frame_bytes = uint64_t{32} << 20;
constexpr uint64_t max_video_frame_bytes = uint64_t{192} << 20;

// A null reference, such as the empty entries flush queues, counts as zero bytes.
uint64_t bytes_of(const wire_message_ref& m) {
  return m ? uint64_t{m->type_header_size()} + m->payload_size() : 0;
}

// A record the default layout refuses counts as zero and adds nothing toward a budget.
uint64_t bytes_of(const ZAVlib_video_frame_v2_t& f) {
  int32_t stride = 0;
  uint64_t bytes = 0;
  return default_video_layout(f, stride, bytes) ? bytes : 0;
}

uint64_t bytes_of(const ZAVlib_audio_frame_v3_t& f) {
  int32_t stride = 0;
  uint64_t bytes = 0;
  return default_audio_layout(f, stride, bytes) ? bytes : 0;
}

// A positive length is taken as given; otherwise the text's length plus its terminator, or zero
// with no text.
uint64_t bytes_of(const ZAVlib_metadata_frame_t& f) {
  return f.length > 0 ? uint64_t(f.length) : (f.data ? std::strlen(f.data) + 1 : 0);
}

// Whether a queue with `incoming` more bytes would be over its budget (ever false when empty).
template <typename Queue>
bool over_budget(const Queue& queue, uint64_t incoming, uint64_t budget) {
  // The whole queue is summed on each call, so a trim loop rescans after each pop; the count
  // limits keep queues short.
  uint64_t total = incoming;
  for (const auto& entry : queue) total += bytes_of(entry);
  // The empty test keeps the newest entry: a single message over the budget still goes in once the
  // queue is empty. Example with the 64 MiB audio frame budget: 40 MiB and 30 MiB queued and 10
  // MiB incoming gives 80 MiB, so the 40 MiB frame is popped, and then 40 MiB fits.
  return !queue.empty() && total > budget;
}

// Indexes into total_ and dropped_, in the order get_performance reports them.
enum kind_index { video_kind = 0, audio_kind = 1, metadata_kind = 2 };

// Sets the top bit of each of the four bytes; both FourCC tests accept a code in either form.
constexpr uint32_t protect(uint32_t code) {
  return code | 0x80808080u;
}

// Packets are matched against the upper-case codes only; is_long_gop_frame_fourcc also takes the
// lower-case ones.
bool is_long_gop_packet_fourcc(uint32_t f) {
  for (uint32_t c :
       {make_fourcc("H264"), make_fourcc("A264"), make_fourcc("HEVC"), make_fourcc("AEVC")}) {
    if (f == c || f == protect(c)) return true;
  }
  return false;
}

// The records a decoding pass starts from: the allocators' defaults.
ZAVlib_video_frame_v2_t fresh_video_frame() {
  return frame_traits<ZAVlib_video_frame_v2_t>::release_record(nullptr);
}

ZAVlib_audio_frame_v3_t fresh_audio_frame() {
  return frame_traits<ZAVlib_audio_frame_v3_t>::release_record(nullptr);
}

}  // namespace

bool is_long_gop_frame_fourcc(uint32_t f) {
  for (uint32_t c :
       {make_fourcc("H264"), make_fourcc("A264"), make_fourcc("HEVC"), make_fourcc("AEVC"),
        make_fourcc("h264"), make_fourcc("a264"), make_fourcc("hevc"), make_fourcc("aevc")}) {
    if (f == c || f == protect(c)) return true;
  }
  return false;
}

void blend_rows_121(uint8_t* data, int64_t stride, int64_t row_bytes, int32_t rows,
                    uint8_t* scratch) {
  // A single row would only blend with itself and is left as is.
  if (rows < 2 || row_bytes <= 0) return;
  // scratch holds the row above as it was before this pass.
  std::memcpy(scratch, data, size_t(row_bytes));
  for (int32_t y = 0; y < rows; ++y) {
    // y is widened to 64 bits by the int64 stride, so offsets into large frames do not overflow.
    uint8_t* row = data + y * stride;
    // The last row stands in as its own row below. The row above comes from scratch, because the
    // real one has already been overwritten.
    const uint8_t* below = y + 1 < rows ? row + stride : row;
    for (int64_t x = 0; x < row_bytes; ++x) {
      const uint8_t self = row[x];
      // Example: above 10, self 20 and below 31 give (10 + 40 + 31) >> 2 = 20.
      row[x] = uint8_t((scratch[x] + 2 * self + below[x]) >> 2);
      scratch[x] = self;
    }
  }
}

void blend_rows_121_16(uint8_t* data, int64_t stride, int64_t row_samples, int32_t rows,
                       uint8_t* scratch) {
  if (rows < 2 || row_samples <= 0) return;
  // Two bytes per sample; the first row again becomes its own row above.
  std::memcpy(scratch, data, size_t(row_samples) * 2);
  // Loads and stores go through memcpy, so rows need no 2-byte alignment and samples keep the
  // machine's byte order.
  const auto load = [](const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return uint32_t(v);
  };
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* row = data + y * stride;
    const uint8_t* below = y + 1 < rows ? row + stride : row;
    for (int64_t x = 0; x < row_samples; ++x) {
      const uint32_t self = load(row + 2 * x);
      // The sum is at most 4 x 65535, which fits in 32 bits before the shift.
      const uint16_t out = uint16_t((load(scratch + 2 * x) + 2 * self + load(below + 2 * x)) >> 2);
      std::memcpy(row + 2 * x, &out, 2);
      const uint16_t kept = uint16_t(self);
      std::memcpy(scratch + 2 * x, &kept, 2);
    }
  }
}

bool blend_frame_121(ZAVlib_video_frame_v2_t& f, std::vector<uint8_t>& scratch) {
  if (!f.data || f.width <= 0 || f.height <= 0 || f.stride_or_size <= 0) return false;
  uint8_t* data = const_cast<uint8_t*>(f.data);
  const int64_t stride = f.stride_or_size, w = f.width, h = f.height;
  // Width rounded up to even, the sample count of the 16-bit layouts' interleaved chroma rows.
  // Example: width 1919 gives 1920 and a scratch of 7680 bytes, which also holds an RGBA row of
  // 7676.
  const int64_t even = (w + 1) & ~int64_t{1};
  // The buffer only grows, and it lives in blend_scratch_, so a steady frame size allocates once.
  if (scratch.size() < size_t(4 * even)) scratch.resize(size_t(4 * even));
  uint8_t* row = scratch.data();
  switch (f.fourcc) {
    case make_fourcc("BGRX"):
    case make_fourcc("BGRA"):
    case make_fourcc("RGBX"):
    case make_fourcc("RGBA"):
      // The four channels are blended as one byte run; each byte meets only the bytes at the same
      // offset above and below, so channels stay apart.
      blend_rows_121(data, stride, w * 4, f.height, row);
      return true;
    case make_fourcc("UYVY"):
    case make_fourcc("UYVA"):
      blend_rows_121(data, stride, w * 2, f.height, row);
      if (f.fourcc == make_fourcc("UYVA"))
        blend_rows_121(data + stride * h, stride / 2, w, f.height, row);
      return true;
    case make_fourcc("P216"):
    case make_fourcc("PA16"):
      // 16-bit samples on every plane: luma, interleaved chroma, then alpha.
      blend_rows_121_16(data, stride, w, f.height, row);
      // The chroma plane starts after stride x height bytes, with `even` 16-bit samples per row
      // and as many rows as luma.
      blend_rows_121_16(data + stride * h, stride, even, f.height, row);
      if (f.fourcc == make_fourcc("PA16"))
        blend_rows_121_16(data + 2 * stride * h, stride, w, f.height, row);
      return true;
    default:
      return false;
  }
}

// Interleaved frames are blended only when the settings choose no pass-through class above zero.
input::input(input_owner& owner, const options& o)
    : owner_(owner),
      settings_(owner.settings()),
      video_stage_(settings_, o.layout_no_alpha, o.layout_alpha, o.keep_decoder_depth,
                   o.fields_separately),
      progressive_only_(o.progressive_only && settings_.video_passthrough_class <= 0),
      audio_stage_(settings_),
      sender_state_(o.deliver_control_replies, o.filter_control_elements, o.redirect_depth) {
  // The threads start in the body, after every member they use has been constructed; the audio
  // thread starts first.
  audio_thread_ = std::thread([this] { audio_thread(); });
  video_thread_ = std::thread([this] { video_thread(); });
}

input::~input() {
  // Set before flush, so each thread sees it when flush's empty packets wake it.
  stop_ = true;
  flush();
  // No thread can push once both are joined; the final clear_queues then releases frames pushed
  // during shutdown.
  if (video_thread_.joinable()) video_thread_.join();
  if (audio_thread_.joinable()) audio_thread_.join();
  clear_queues();
}

void input::release_video(ZAVlib_video_frame_v2_t& frame) {
  give_back_frame(settings_.video_allocator, frame);
}

void input::release_audio(ZAVlib_audio_frame_v3_t& frame) {
  give_back_frame(settings_.audio_allocator, frame);
}

void input::request_keyframe() {
  // Sent from the thread that dropped: the caller of push_message for a refused packet, the video
  // thread for a refused frame.
  owner_.send_to_sender(keyframe_request_text);
  Utilities::Thread::trace("ZAVR",
                           "*** Dropping a video packet and requesting a keyframe from the "
                           "source ***");
}

bool input::push_message(wire_message* message) {
  if (!message) return false;
  switch (message->type()) {
    case message_type_audio: {
      // While a delegate serves the receiver the packet is discarded, yet reported as taken.
      if (owner_.has_delegate()) return true;
      // Trimmed references are moved here and dropped when the call ends, after audio_mutex_ is
      // left.
      std::vector<wire_message_ref> removed;
      wire_message_ref incoming = wire_message_ref::share(message);
      {
        std::lock_guard guard(audio_mutex_);
        // Pops until at most 64 remain and the queue plus the incoming bytes fit 32 MiB, or until
        // the queue is empty.
        while (audio_packets_.size() > max_audio_packets ||
               over_budget(audio_packets_, bytes_of(incoming), max_audio_packet_bytes)) {
          removed.push_back(std::move(audio_packets_.front()));
          audio_packets_.pop_front();
        }
        audio_packets_.push_back(std::move(incoming));
      }
      // Notified after the lock is left, so the woken thread does not block on it at once.
      audio_wake_.notify_all();
      // Each trimmed packet counts as a drop, and the incoming one always counts toward the total.
      dropped_[audio_kind] += int64_t(removed.size());
      ++total_[audio_kind];
      return true;
    }
    case message_type_metadata: {
      std::vector<wire_message_ref> removed;
      wire_message_ref incoming = wire_message_ref::share(message);
      {
        // Metadata shares audio_mutex_ and audio_wake_ because the audio thread drains both
        // queues.
        std::lock_guard guard(audio_mutex_);
        while (metadata_packets_.size() >= max_metadata_packets ||
               over_budget(metadata_packets_, bytes_of(incoming), max_metadata_packet_bytes)) {
          Utilities::Thread::trace("ZAVR", "Dropping metadata buffer. Q size is %d",
                                   int(metadata_packets_.size()));
          removed.push_back(std::move(metadata_packets_.front()));
          metadata_packets_.pop_front();
        }
        metadata_packets_.push_back(std::move(incoming));
      }
      audio_wake_.notify_all();
      dropped_[metadata_kind] += int64_t(removed.size());
      ++total_[metadata_kind];
      return true;
    }
    case message_type_video: {
      if (owner_.has_delegate()) return true;
      video_type_header header;
      const bool has_header = read_video_type_header(*message, header);
      // Only long-GOP packets with a readable header take part in keyframe waiting; any other
      // packet is refused only for count or bytes.
      const bool long_gop = has_header && is_long_gop_packet_fourcc(header.fourcc);
      bool acceptable = true;
      // While waiting, a long-GOP packet gets in only as a single part whose data carries the
      // keyframe flag.
      if (long_gop && packet_waiting_for_keyframe_) {
        acceptable = message->part_count() == 1 &&
                     long_gop_keyframe_flag(message->part_data(0), message->part_size(0));
      }
      // Starts true, so a refused packet that is not long-GOP asks for no keyframe.
      bool was_waiting = true;
      {
        std::unique_lock guard(video_mutex_);
        // The incoming packet is the one dropped when 10 wait or the 64 MiB budget would be
        // exceeded.
        if (video_packets_.size() < max_video_packets && acceptable &&
            !over_budget(video_packets_, uint64_t{message->type_header_size()} +
                                             message->payload_size(),
                         max_video_packet_bytes)) {
          // Any accepted packet ends the wait, whatever its FourCC.
          packet_waiting_for_keyframe_ = false;
          video_packets_.push_back(wire_message_ref::share(message));
          guard.unlock();
          video_wake_.notify_all();
          ++total_[video_kind];
          return true;
        }
        // exchange returns the previous state, so only the first refused long-GOP packet of a wait
        // requests a keyframe.
        if (long_gop) was_waiting = packet_waiting_for_keyframe_.exchange(true);
      }
      ++dropped_[video_kind];
      if (!was_waiting) request_keyframe();
      return false;
    }
    default:
      return true;
  }
}

void input::push_audio_frame(ZAVlib_audio_frame_v3_t& frame) {
  // The timestamp is filled in decode order, before queueing, even for a frame that a later push
  // trims.
  audio_stage_.fill_timestamp(frame);
  std::vector<ZAVlib_audio_frame_v3_t> removed;
  {
    std::lock_guard guard(capture_mutex_);
    // As with the packet queue: at most 65 frames after the push, within 64 MiB by the default
    // audio layout.
    while (audio_frames_.size() > max_audio_frames ||
           over_budget(audio_frames_, bytes_of(frame), max_audio_frame_bytes)) {
      // The record is copied out; the buffer it names is released after capture_mutex_ is left.
      removed.push_back(audio_frames_.front());
      audio_frames_.pop_front();
      ++dropped_[audio_kind];
    }
    audio_frames_.push_back(frame);
  }
  capture_changed_.notify_all();
  for (auto& f : removed) release_audio(f);
}

bool input::push_metadata_frame(const ZAVlib_metadata_frame_t& frame) {
  std::vector<char*> removed;
  {
    std::lock_guard guard(capture_mutex_);
    while (metadata_frames_.size() > max_metadata_frames ||
           over_budget(metadata_frames_, bytes_of(frame), max_metadata_frame_bytes)) {
      // Only the text pointer is kept, since a metadata frame owns nothing else.
      removed.push_back(metadata_frames_.front().data);
      metadata_frames_.pop_front();
      ++dropped_[metadata_kind];
    }
    metadata_frames_.push_back(frame);
  }
  capture_changed_.notify_all();
  // Freed with delete[], as process_metadata_packet and clear_queues free texts.
  for (char* text : removed) delete[] text;
  return true;
}

void input::reapply_multicast_offers() {
  {
    std::lock_guard guard(audio_mutex_);
    // Set under the mutex the audio thread waits on, so the wake below cannot fall between its
    // check and its wait.
    multicast_refresh_ = true;
  }
  audio_wake_.notify_all();
}

void input::hand_over_multicast_offers() {
  sender_metadata_state::stream_endpoint_t low, high, audio;
  sender_state_.take_multicast_offers(low, high, audio);
  owner_.set_multicast_endpoints(low, high, audio);
}

void input::audio_thread() {
  Utilities::Thread::set_thread_name("zavr:audio");
  std::unique_lock guard(audio_mutex_);
  // Checked with audio_mutex_ held; the destructor's flush takes that mutex after setting stop_,
  // so the thread wakes to see it.
  while (!stop_) {
    // A multicast refresh goes before queued audio, and audio before metadata.
    if (multicast_refresh_) {
      multicast_refresh_ = false;
      // Without the audio mutex: the owner may close a stream, whose transport thread may be
      // waiting for that mutex to queue a packet.
      guard.unlock();
      hand_over_multicast_offers();
      guard.lock();
    } else if (!audio_packets_.empty()) {
      wire_message_ref packet = std::move(audio_packets_.front());
      audio_packets_.pop_front();
      // Decoding runs unlocked, so push_message can keep queueing meanwhile.
      guard.unlock();
      // An empty entry from flush only wakes the thread.
      if (packet) {
        ZAVlib_audio_frame_v3_t frame = fresh_audio_frame();
        for (bool got = audio_stage_.decode_packet(*packet, frame); got;
             got = audio_stage_.next_frame(frame)) {
          push_audio_frame(frame);
          // A fresh record for each frame, because the pushed copy now owns the buffer and text.
          frame = fresh_audio_frame();
        }
      }
      // The message reference is dropped before relocking.
      packet.reset();
      guard.lock();
    } else if (!metadata_packets_.empty()) {
      wire_message_ref packet = std::move(metadata_packets_.front());
      metadata_packets_.pop_front();
      guard.unlock();
      if (packet) process_metadata_packet(*packet);
      packet.reset();
      guard.lock();
    } else {
      // No predicate: after any wake the loop checks the flag and all three sources again.
      audio_wake_.wait(guard);
    }
  }
}

void input::process_metadata_packet(const wire_message& message) {
  ZAVlib_metadata_frame_t frame{0, INT64_MAX, nullptr};
  const bool delegate = owner_.has_delegate();
  // Whether a delegate exists decides where parse sends the frame: r.queue_here or r.to_delegate.
  const sender_metadata_state::parse_result r = sender_state_.parse(message, frame, delegate);
  // Wakes waiting capture calls, which then report the status change.
  if (sender_state_.take_changed(false)) capture_changed_.notify_all();
  if (sender_state_.routing_changed()) {
    const routing_target target = sender_state_.take_routing_target();
    owner_.route_to(target.name, target.address_text);
  }
  if (sender_state_.failover_changed()) {
    const failover_target target = sender_state_.take_failover_target();
    owner_.set_failover(target.name, target.address_text);
  }
  // Handed over directly, since this already runs on the audio thread with no lock held.
  if (sender_state_.multicast_changed()) hand_over_multicast_offers();
  if (r.queue_here) {
    push_metadata_frame(frame);
  } else if (r.to_delegate) {
    owner_.deliver_to_delegate(frame);
  } else {
    // Neither queued nor delegated, so the text is freed here.
    delete[] frame.data;
  }
}

void input::video_thread() {
  Utilities::Thread::set_thread_name("zavr:video");
  for (;;) {
    wire_message_ref packet;
    {
      std::unique_lock guard(video_mutex_);
      // stop_ wins over queued packets, which the destructor's clear_queues then releases.
      video_wake_.wait(guard, [&] { return stop_ || !video_packets_.empty(); });
      if (stop_) return;
      packet = std::move(video_packets_.front());
      video_packets_.pop_front();
    }
    // An empty entry from flush.
    if (!packet) continue;
    ZAVlib_video_frame_v2_t frame = fresh_video_frame();
    bool keyframe_request = false;
    video_type_header header;
    // FourCC 0 when the header cannot be read; next_frame receives it either way.
    const uint32_t fourcc = read_video_type_header(*packet, header) ? header.fourcc : 0;
    if (video_stage_.decode_packet(*packet, frame)) {
      do {
        store_video_frame(frame, keyframe_request);
        frame = fresh_video_frame();
      } while (video_stage_.next_frame(fourcc, frame));
    } else {
      // Nothing was decoded; the stage reports whether the stream needs a keyframe to continue.
      keyframe_request = video_stage_.keyframe_needed();
    }
    // store_video_frame also sets this when it refuses a long-GOP frame.
    if (keyframe_request) request_keyframe();
  }
}

void input::store_video_frame(ZAVlib_video_frame_v2_t& frame, bool& keyframe_request) {
  video_stage_.fill_timestamp(frame);
  // The field mode becomes progressive whatever blend_frame_121 returns.
  if (progressive_only_ && frame.field_mode == ZAVLIB_FRAME_FORMAT_INTERLEAVED) {
    blend_frame_121(frame, blend_scratch_);
    frame.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  }
  std::vector<ZAVlib_video_frame_v2_t> removed;
  bool drop_new = false;
  {
    std::lock_guard guard(capture_mutex_);
    // Frames of other layouts trim the oldest until at most 9 remain and the new frame fits in 192
    // MiB.
    if (!is_long_gop_frame_fourcc(frame.fourcc)) {
      // A frame that is not long-GOP ends any keyframe wait.
      frame_waiting_for_keyframe_ = false;
      while (video_frames_.size() >= max_video_frames ||
             over_budget(video_frames_, bytes_of(frame), max_video_frame_bytes)) {
        removed.push_back(video_frames_.front());
        video_frames_.pop_front();
        ++dropped_[video_kind];
      }
      video_frames_.push_back(frame);
    } else if (video_frames_.size() >= max_video_frames ||
               over_budget(video_frames_, bytes_of(frame), max_video_frame_bytes) ||
               (frame_waiting_for_keyframe_ &&
                !long_gop_keyframe_flag(frame.data, size_t(frame.stride_or_size)))) {
      frame_waiting_for_keyframe_ = true;
      ++dropped_[video_kind];
      drop_new = true;
    } else {
      frame_waiting_for_keyframe_ = false;
      video_frames_.push_back(frame);
    }
  }
  // The refused frame goes back to the allocator and the video thread asks for a keyframe.
  if (drop_new) {
    release_video(frame);
    keyframe_request = true;
    return;
  }
  // Only a changed queue wakes capture; trimmed frames are released after the notify.
  capture_changed_.notify_all();
  for (auto& f : removed) release_video(f);
}

int32_t input::capture(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                       ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms, bool float_only) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::unique_lock guard(capture_mutex_);
  // An abort raised while no capture was waiting makes the next call return at once, and only that
  // one.
  if (capture_abort_) {
    capture_abort_ = false;
    return ZAVLIB_FRAME_TYPE_NONE;
  }
  for (;;) {
    // Status changes are reported before any queued frame.
    if (sender_state_.take_changed(true)) return ZAVLIB_FRAME_TYPE_STATUS_CHANGE;
    const size_t v = video ? video_frames_.size() : 0;
    const size_t a = audio ? audio_frames_.size() : 0;
    const size_t m = metadata ? metadata_frames_.size() : 0;
    // The longest wanted queue is served first, with ties going to video, then audio, then
    // metadata. Example: 2 video, 5 audio and 1 metadata wanted gives a target of 5, so audio is
    // returned. With all queues empty the target of 1 matches none and the call waits.
    const size_t target = std::max({v, a, m, size_t{1}});
    if (video && v >= target) {
      *video = video_frames_.front();
      video_frames_.pop_front();
      return ZAVLIB_FRAME_TYPE_VIDEO;
    }
    bool audio_taken = false;
    if (audio && a >= target) {
      ZAVlib_audio_frame_v3_t frame = audio_frames_.front();
      audio_frames_.pop_front();
      // Under float_only, records that are not FLTp are released and skipped.
      if (!float_only || frame.fourcc == make_fourcc("FLTp")) {
        *audio = frame;
        return ZAVLIB_FRAME_TYPE_AUDIO;
      }
      release_audio(frame);  // a compressed packet the older record cannot carry
      audio_taken = true;
    }
    if (metadata && m >= target) {
      *metadata = metadata_frames_.front();
      metadata_frames_.pop_front();
      return ZAVLIB_FRAME_TYPE_METADATA;
    }
    if (audio_taken) continue;  // look at the queues again before waiting
    // Zero only polls; 0xFFFFFFFF waits without limit.
    if (timeout_ms == 0) return ZAVLIB_FRAME_TYPE_NONE;
    if (timeout_ms == 0xFFFFFFFFu) {
      capture_changed_.wait(guard);
    } else {
      // The deadline counts from the call's start, so wakes that find nothing do not extend the
      // total wait.
      const auto deadline = start + std::chrono::milliseconds(timeout_ms);
      if (clock::now() >= deadline) return ZAVLIB_FRAME_TYPE_NONE;
      capture_changed_.wait_until(guard, deadline);
    }
    if (capture_abort_) {
      capture_abort_ = false;
      return ZAVLIB_FRAME_TYPE_NONE;
    }
  }
}

int32_t input::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                          ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  ZAVlib_audio_frame_v3_t local = fresh_audio_frame();
  // With float_only set, capture itself releases audio that is not FLTp.
  const int32_t result = capture(video, audio ? &local : nullptr, metadata, timeout_ms, true);
  if (result != ZAVLIB_FRAME_TYPE_AUDIO) return result;
  if (local.fourcc != make_fourcc("FLTp")) {
    release_audio(local);
    return ZAVLIB_FRAME_TYPE_NONE;
  }
  // The v2 record takes over the same buffer and text, so local is not released here.
  to_planar_audio(local, *audio);
  return result;
}

void input::get_performance(ZAVlib_recv_performance_t* total,
                            ZAVlib_recv_performance_t* dropped) const {
  // Each counter is loaded on its own, so the three need not come from one instant.
  if (total) *total = {total_[0].load(), total_[1].load(), total_[2].load()};
  if (dropped) *dropped = {dropped_[0].load(), dropped_[1].load(), dropped_[2].load()};
}

void input::get_queue(ZAVlib_recv_queue_t* queue) {
  if (!queue) return;
  // Counts frame queues only; packets awaiting decoding are not included.
  std::lock_guard guard(capture_mutex_);
  *queue = {int32_t(video_frames_.size()), int32_t(audio_frames_.size()),
            int32_t(metadata_frames_.size())};
}

void input::clear_queues() {
  std::deque<ZAVlib_video_frame_v2_t> video;
  std::deque<ZAVlib_audio_frame_v3_t> audio;
  std::deque<ZAVlib_metadata_frame_t> metadata;
  std::deque<wire_message_ref> packets[3];
  {
    // scoped_lock takes the three mutexes with a deadlock-avoidance algorithm rather than a fixed
    // order.
    std::scoped_lock guard(capture_mutex_, video_mutex_, audio_mutex_);
    video.swap(video_frames_);
    audio.swap(audio_frames_);
    metadata.swap(metadata_frames_);
    packets[0].swap(video_packets_);
    packets[1].swap(audio_packets_);
    packets[2].swap(metadata_packets_);
  }
  // Released after the locks are left; the swapped-out packet references are dropped when
  // `packets` goes out of scope.
  for (auto& f : video) release_video(f);
  for (auto& f : audio) release_audio(f);
  for (auto& f : metadata) delete[] f.data;
}

void input::flush() {
  clear_queues();
  {
    std::lock_guard guard(video_mutex_);
    // Both threads skip such an entry; the video thread's wait predicate needs a non-empty queue
    // to wake.
    video_packets_.emplace_back();
  }
  video_wake_.notify_all();
  {
    std::lock_guard guard(audio_mutex_);
    audio_packets_.emplace_back();
  }
  audio_wake_.notify_all();
}

void input::abort_capture() {
  {
    std::lock_guard guard(capture_mutex_);
    // Set under capture_mutex_, so a capture between its checks and its wait cannot miss the
    // notify.
    capture_abort_ = true;
  }
  capture_changed_.notify_all();
}

}  // namespace zav::reference::recv
