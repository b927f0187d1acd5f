/*
 * Implements the send handle. create claims a unique name, builds the sender and registers it with
 * the peer discovery server. Video frames are turned into a picture or compressed-packet
 * description, paced and timecoded, then sent either on the caller's thread or through worker
 * records: one for pictures and one per compressed stream. Audio and metadata use the same
 * timecode synthesisers. The sender's callbacks update tally, connection, demand, codec-option and
 * keyframe state under state_mutex_ and bump change_counter_ to wake waiters. submission_lock_
 * orders submissions against flushes and destroy. Completions run on whichever thread lets a frame
 * go.
 */
#include "send/send_context.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "wire/frame_messages.h"
#include "core/strings.h"
#include "core/xml_text.h"
#include "discovery/discovery_server.h"

namespace {

using Processing::ZAV::Config::config_store;
using Processing::ZAV::Plugins::Lib::strings::format_string;
using Processing::ZAV::Plugins::Lib::strings::unique_name;

// The timeout value that every wait below treats as waiting without a deadline.
constexpr uint32_t wait_forever = 0xFFFFFFFFu;

// Wall-clock nanoseconds, the clock that keyframe lateness is measured on; for example, 2 s and
// 500 ns give 2'000'000'500.
int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The longest sender name whose full name "MACHINE (name)" stays within 253 characters.
size_t full_name_length_check(const std::string& machine, const std::string& candidate) {
  // Three extra characters cover the space and the two parentheses. With a 10-character machine
  // name n is 13: a 240-character candidate (253 in all) is kept whole, while a 241-character one
  // is cut to 240. A machine name over 250 characters leaves 0.
  const size_t n = machine.size() + 3;  // "M ()"
  if (candidate.size() + n < 254) return candidate.size();
  return n > 253 ? 0 : 253 - n;
}

}  // namespace

zavlib_send_context* zavlib_send_context::create(const ZAVlib_send_create_t* settings,
                                                 const char* config_json, bool routing,
                                                 const zav::reference::send::server_options& options) {
  // A null settings pointer takes these defaults: no name, no groups and both clock flags set.
  static const ZAVlib_send_create_t defaults{nullptr, nullptr, true, true};
  if (!settings) settings = &defaults;
  // The configuration parsed from config_json, read by the name claim, the constructor's codec
  // settings and sender creation.
  auto store = std::make_unique<config_store>(config_json);

  unique_name name = Processing::ZAV::Plugins::Lib::strings::claim_unique_send_name(
      store.get(), settings->name, full_name_length_check);
  // A name that could not be claimed fails creation before anything else is built.
  if (!name.is_owned()) return nullptr;

  // The unique_ptr deletes the context on each early return below.
  std::unique_ptr<zavlib_send_context> context(new zavlib_send_context(
      std::move(name), store.get(), settings->clock_video, settings->clock_audio));
  // The process's peer discovery server; without one (it could not start) the sender is
  // announced without a peer discovery port and registered nowhere.
  context->discovery_server_ = zav::reference::mdns::discovery_server::get_instance();
  const uint16_t discovery_port =
      context->discovery_server_ ? context->discovery_server_->get_port() : 0;
  context->sender_.reset(zav::reference::send::sender::create(
      store.get(), &context->monitor_, context->logger_, context->name_.value(), context.get(),
      discovery_port, settings->groups, true, routing, nullptr, false, options));
  if (!context->sender_) return nullptr;
  // full_name_ owns the text that source_.name points into, so the source stays valid for as long
  // as the handle does.
  context->full_name_ = context->sender_->full_name();
  context->source_.name = context->full_name_.c_str();
  context->source_.url = nullptr;
  // Without a server no registration is made; destroy unregisters only a non-negative
  // registration.
  if (context->discovery_server_) {
    context->registration_ = context->discovery_server_->register_service(
        context->full_name_, static_cast<uint16_t>(context->sender_->port()),
        context->sender_->groups(), routing, false);
  }
  return context.release();
}

zavlib_send_context::zavlib_send_context(unique_name name, const config_store* store,
                                         bool clock_video, bool clock_audio)
    : name_(std::move(name)),
      logger_(Processing::ZAV::Config::get_logger("zavs|" + name_.value())),
      keyframe_clock_(&realtime_ns),
      clock_video_(clock_video),
      clock_audio_(clock_audio) {
  // The proxy and full streams' rate controllers start with the same parameters.
  for (Processing::ZAV::Codecs::kestrel_rate_control_t& r : rate_control_)
    r.init(98, &Processing::ZAV::Codecs::kestrel_auto_bitrate);
  // One worker for uncompressed asynchronous frames and one per compressed stream; index 1 is the
  // full stream's record.
  async_video_.worker = Utilities::Thread::worker_thread_create(false, "zavs:async");
  async_compressed_[0].worker = Utilities::Thread::worker_thread_create(false, "zavs:async:q");
  async_compressed_[1].worker = Utilities::Thread::worker_thread_create(false, "zavs:async:Q");
  async_compressed_[1].full_stream = true;
  Processing::ZAV::Codecs::kestrel_read_codec_settings(codec_settings_, store);
}

zavlib_send_context::~zavlib_send_context() {
  // Also runs when create fails after the sender was made. There the sender is destroyed here,
  // before the worker threads.
  if (sender_) sender_->destroy();
  sender_.reset();
  Utilities::Thread::worker_thread_destroy(async_video_.worker);
  for (async_data_compressed& r : async_compressed_) Utilities::Thread::worker_thread_destroy(r.worker);
  std::lock_guard lock(capture_mutex_);
  capture_queue_.clear();
}

void zavlib_send_context::destroy(zavlib_send_context* context) {
  if (!context) return;
  {
    // The exclusive submission lock keeps new frames from being claimed while every worker drains,
    // before the service and the sender go.
    std::unique_lock lock(context->submission_lock_);
    context->wait_async_idle();
    for (async_data_compressed& r : context->async_compressed_)
      Utilities::Thread::worker_thread_wait(r.worker);
  }
  // The service is withdrawn before its sender is destroyed.
  if (context->registration_ >= 0) {
    context->discovery_server_->unregister_service(context->registration_);
    context->registration_ = -1;
  }
  if (context->sender_) {
    // Clears the handle's own tally before the sender goes.
    context->sender_->set_tally(false, false);
    context->sender_->destroy();
  }
  delete context;
}

uint16_t zavlib_send_context::get_port() {
  // 65535 when there is no sender or its port is negative.
  if (!sender_ || sender_->port() < 0) return 65535;
  return static_cast<uint16_t>(sender_->port());
}

const char* zavlib_send_context::get_name() {
  return sender_ ? sender_->full_name().c_str() : nullptr;
}

std::vector<std::string> zavlib_send_context::get_groups() {
  return sender_ ? sender_->groups() : std::vector<std::string>();
}

const char* zavlib_send_context::get_metadata() {
  return sender_ ? sender_->metadata().c_str() : nullptr;
}

template <typename Ready>
bool zavlib_send_context::wait_state(std::unique_lock<std::mutex>& lock, uint32_t timeout_ms,
                                     Ready ready) {
  // wait_forever waits with no deadline and returns true. Any other timeout waits until a
  // system_clock deadline and returns the predicate's value at that point, so a timeout of 0 just
  // checks the predicate.
  if (timeout_ms == wait_forever) {
    state_condition_.wait(lock, ready);
    return true;
  }
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
  return state_condition_.wait_until(lock, deadline, ready);
}

// tally_seen_ holds the change_counter_ value of the last call, so true means something counted in
// change_counter_ (tally, connections, demand or keyframes) changed since then. For example, with
// the counter at 7 and seen at 5, the call returns true at once and seen becomes 7. Seen is
// updated even after a timeout.
bool zavlib_send_context::get_tally(ZAVlib_tally_t* tally, uint32_t timeout_ms) {
  std::unique_lock lock(state_mutex_);
  bool changed = change_counter_ != tally_seen_;
  if (!changed && timeout_ms != 0)
    changed = wait_state(lock, timeout_ms, [this] { return change_counter_ != tally_seen_; });
  if (tally) {
    tally->on_program = on_program_;
    tally->on_preview = on_preview_;
  }
  tally_seen_ = change_counter_;
  return changed;
}

bool zavlib_send_context::get_connection_state(send_connection_state_t* state,
                                               uint32_t timeout_ms) {
  std::unique_lock lock(state_mutex_);
  // A null state is a poke: it bumps the counter and wakes every waiter, who then see a change.
  if (!state) {
    ++change_counter_;
    state_condition_.notify_all();
    return true;
  }
  // The caller passes the counter it last saw. The call waits for a different value, fills the
  // state whether or not the wait timed out, and reports whether the counter moved.
  const int32_t seen = state->change_counter;
  if (timeout_ms != 0) wait_state(lock, timeout_ms, [&] { return change_counter_ != seen; });
  state->connections = connections_;
  state->proxy_video_receivers = proxy_receivers_;
  state->full_video_receivers = full_receivers_;
  state->audio_receivers = audio_receivers_;
  state->keyframe_requested_proxy = keyframes_[0].pending;
  state->keyframe_requested_full = keyframes_[1].pending;
  state->on_program = on_program_;
  state->on_preview = on_preview_;
  state->change_counter = change_counter_;
  return change_counter_ != seen;
}

// Keeps its own last-seen counter in summary_seen_, apart from other callers. The lock is released
// around get_connection_state, which takes state_mutex_ itself.
int zavlib_send_context::get_connection_state_summary(bool* proxy_video, bool* full_video,
                                                      bool* audio, uint32_t timeout_ms) {
  send_connection_state_t state{};
  {
    std::lock_guard lock(state_mutex_);
    state.change_counter = summary_seen_;
  }
  get_connection_state(&state, timeout_ms);
  {
    std::lock_guard lock(state_mutex_);
    summary_seen_ = state.change_counter;
  }
  if (proxy_video) *proxy_video = state.proxy_video_receivers > 0;
  if (full_video) *full_video = state.full_video_receivers > 0;
  if (audio) *audio = state.audio_receivers > 0;
  return state.connections;
}

int zavlib_send_context::get_no_connections(uint32_t timeout_ms) {
  std::unique_lock lock(state_mutex_);
  // Waits only while there are no connections; returns the count as soon as there is one.
  if (timeout_ms != 0) wait_state(lock, timeout_ms, [this] { return connections_ != 0; });
  return connections_;
}

bool zavlib_send_context::set_own_tally(const ZAVlib_tally_t* tally) {
  if (!sender_) return false;
  // A null tally clears both flags.
  sender_->set_tally(tally && tally->on_program, tally && tally->on_preview);
  return true;
}

void zavlib_send_context::add_connection_metadata(const ZAVlib_metadata_frame_t* frame) {
  if (!frame || !frame->data || !is_valid_xml(frame->data) || !sender_) return;
  std::lock_guard lock(metadata_lock_);
  int64_t timecode = frame->timecode;
  // A timecode left to the library takes synthesiser 0's current timecode, the one shared by
  // pictures and audio.
  if (timecode == INT64_MAX) timecode = timecodes_[0].current_timecode();
  sender_->add_connection_metadata(frame->data, timecode, false);
}

void zavlib_send_context::clear_connection_metadata() {
  if (sender_) sender_->clear_connection_metadata();
}

void zavlib_send_context::set_failover(const ZAVlib_source_t* source) {
  if (!sender_) return;
  // A null source or a null field becomes an empty string.
  const char* name = source && source->name ? source->name : "";
  const char* url = source && source->url ? source->url : "";
  sender_->set_failover(name, url);
}

bool zavlib_send_context::capture_metadata(int64_t& timecode, std::string& text,
                                           uint32_t timeout_ms) {
  std::unique_lock lock(capture_mutex_);
  auto ready = [this] { return !capture_queue_.empty(); };
  // A timeout of 0 only checks the queue. Otherwise the call takes the oldest text, or returns
  // false when none arrived in time.
  if (timeout_ms == wait_forever) {
    capture_condition_.wait(lock, ready);
  } else if (timeout_ms != 0) {
    capture_condition_.wait_until(
        lock, std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms), ready);
  }
  if (capture_queue_.empty()) return false;
  timecode = capture_queue_.front().first;
  text = std::move(capture_queue_.front().second);
  capture_queue_.pop_front();
  return true;
}

// ---------------------------------------------------------------------------------------------
// video

namespace {

using zav::reference::make_fourcc;

// The compressed kinds by upper-case FourCC, with the code handed to the sender (always the
// upper-case one), the codec reported to the monitor and whether it carries alpha.
struct compressed_kind_row {
  uint32_t code;
  zav::reference::colorspace_type kind;
  const char* codec;
  bool alpha;
};
// compressed_row_of scans these rows in order; each row matches its own code and that code's
// lower-case form.
constexpr compressed_kind_row compressed_kinds[] = {
    {make_fourcc("KSQ0"), zav::reference::colorspace_ksq0, "ksq0", false},
    {make_fourcc("KSQ2"), zav::reference::colorspace_ksq2, "ksq2", false},
    {make_fourcc("KSQ7"), zav::reference::colorspace_ksq7, "ksq7", true},
    {make_fourcc("H264"), zav::reference::colorspace_h264, "h264", false},
    {make_fourcc("HEVC"), zav::reference::colorspace_hevc, "h265", false},
    {make_fourcc("A264"), zav::reference::colorspace_h264_alpha, "h264", true},
    {make_fourcc("AEVC"), zav::reference::colorspace_hevc_alpha, "h265", true}};

// The upper-case letters of a FourCC made lower-case (digits stay): the proxy stream's code.
constexpr uint32_t lower_case(uint32_t code) {
  // Works byte by byte and adds 32 to A–Z only; for example, KSQ2 becomes ksq2 and the digit is
  // kept.
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t c = (code >> (8 * i)) & 0xFF;
    if (c >= 'A' && c <= 'Z') c += 32;
    out |= c << (8 * i);
  }
  return out;
}

// The row of a plain compressed FourCC, and whether the code is the full stream's.
const compressed_kind_row* compressed_row_of(uint32_t plain, bool& full_stream) {
  // full_stream is written for every row tried. On a match it tells whether the upper-case code
  // matched; with no match it is left false.
  for (const compressed_kind_row& row : compressed_kinds) {
    full_stream = plain == row.code;
    if (full_stream || plain == lower_case(row.code)) return &row;
  }
  return nullptr;
}

const compressed_kind_row* compressed_row(zav::reference::colorspace_type kind) {
  for (const compressed_kind_row& row : compressed_kinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

// A FourCC without its protection.
constexpr uint32_t plain_code(uint32_t code) {
  return zav::reference::is_protected_fourcc(code) ? zav::reference::unprotected_fourcc(code)
                                                   : code;
}

// Relies on the H.264 and HEVC kinds, alpha ones included, forming one contiguous range of the
// enum.
constexpr bool is_h26x_kind(zav::reference::colorspace_type kind) {
  return kind >= zav::reference::colorspace_h264 && kind <= zav::reference::colorspace_hevc_alpha;
}

// The smallest H.264 or HEVC packet: the application's header.
constexpr uint32_t packet_header_size = 44;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  // memcpy reads the word without an alignment or aliasing hazard, in the machine's byte order.
  std::memcpy(&v, p, 4);
  return v;
}

// The handle whose completion this thread runs, and the completions of asynchronous frames that
// such a completion submitted and that were refused: they run once the outermost completion has
// returned, one after another rather than nested.
struct deferred_completion {
  zavlib_send_context::completion_fn fn;
  void* opaque;
  ZAVlib_video_frame_v2_t frame;
};
// Per-thread: set while a completion of a handle runs, so that a submission made from inside it
// can be recognised.
thread_local const zavlib_send_context* completing_for = nullptr;
thread_local std::deque<deferred_completion> deferred_completions;

}  // namespace

// Fills a sender frame description from the caller's frame: field mode, aspect and rate defaults,
// then planes by FourCC. It returns false for an unknown field mode, a size past the limits or an
// unknown compressed code. kind is set for every picture code even when the frame is rejected, and
// planes are added only while data is usable.
bool zavlib_send_context::classify_video_frame(const ZAVlib_video_frame_v2_t& frame,
                                               zav::reference::colorspace_type& kind,
                                               zav::reference::send::video_frame& out,
                                               frame_class& what) {
  using namespace zav::reference;
  out = {};
  what = {};
  out.width = frame.width;
  out.height = frame.height;
  out.rate_numerator = frame.rate_numerator;
  out.rate_denominator = frame.rate_denominator;
  out.aspect_ratio = frame.aspect_ratio;
  out.timecode = frame.timecode;
  out.timestamp = frame.timestamp;
  bool rejected = false;
  switch (frame.field_mode) {
    case ZAVLIB_FRAME_FORMAT_INTERLEAVED: out.field_mode = frame_format_interleaved; break;
    case ZAVLIB_FRAME_FORMAT_PROGRESSIVE: out.field_mode = frame_format_progressive; break;
    case ZAVLIB_FRAME_FORMAT_FIELD_0: out.field_mode = frame_format_field_0; break;
    case ZAVLIB_FRAME_FORMAT_FIELD_1: out.field_mode = frame_format_field_1; break;
    default: rejected = true;
  }
  const bool field =
      out.field_mode == frame_format_field_0 || out.field_mode == frame_format_field_1;
  // A zero aspect ratio is derived from the pixel size, with a field's height counted twice; for
  // example, a 1920x540 field gives 1920/1080, about 1.78.
  if (out.aspect_ratio == 0) {
    const int64_t w = out.width <= 0 ? 1 : out.width;
    int64_t h = int64_t{out.height} * (field ? 2 : 1);
    if (h <= 0) h = 1;
    out.aspect_ratio = static_cast<float>(w) / static_cast<float>(h);
  }
  // A zero or negative part of the rate stands for 60000/1001.
  if (out.rate_numerator <= 0 || out.rate_denominator <= 0) {
    out.rate_numerator = 60000;
    out.rate_denominator = 1001;
  }

  const uint32_t code = frame.fourcc;
  const int64_t w = frame.width > 0 ? frame.width : 0;
  const int64_t h = frame.height > 0 ? frame.height : 0;
  const int64_t s = frame.stride_or_size;
  const uint8_t* d = frame.data;
  // Sizes beyond the sender's limit are refused before any plane address is formed.
  if (w > zav::reference::send::max_picture_side || h > zav::reference::send::max_picture_side ||
      s > int64_t{8} * zav::reference::send::max_picture_side)
    d = nullptr, rejected = true;
  // A zero stride takes the format's natural one; for example, UYVY 1920 pixels wide gives 3840.
  auto stride_or = [&](int64_t natural) { return s != 0 ? s : natural; };
  auto plane = [](const uint8_t* p, int64_t stride) {
    return zav::reference::send::video_plane{p, static_cast<int32_t>(stride)};
  };
  if (code == make_fourcc("UYVY") || code == make_fourcc("UYVA")) {
    kind = colorspace_uyvy;
    const int64_t st = stride_or(2 * w);
    if (d) {
      out.planes.push_back(plane(d, st));
      // The alpha plane follows the h rows of UYVY, at half the stride because it has one byte per
      // pixel.
      if (code == make_fourcc("UYVA")) out.planes.push_back(plane(d + h * st, st / 2));
    }
  } else if (code == make_fourcc("BGRA") || code == make_fourcc("BGRX") ||
             code == make_fourcc("RGBA") || code == make_fourcc("RGBX")) {
    kind = code == make_fourcc("BGRA")   ? colorspace_bgra
           : code == make_fourcc("BGRX") ? colorspace_bgrx
           : code == make_fourcc("RGBA") ? colorspace_rgba
                                         : colorspace_rgbx;
    if (d) out.planes.push_back(plane(d, stride_or(4 * w)));
  } else if (code == make_fourcc("I420") || code == make_fourcc("YV12")) {
    kind = code == make_fourcc("I420") ? colorspace_i420 : colorspace_yv12;
    const int64_t st = stride_or(w);
    if (d) {
      // Both chroma planes have half the stride and (h + 1) / 2 rows; for example, h = 1081 gives
      // 541 rows before the third plane.
      const uint8_t* second = d + h * st;
      out.planes = {plane(d, st), plane(second, st / 2),
                    plane(second + ((h + 1) / 2) * (st / 2), st / 2)};
    }
  } else if (code == make_fourcc("NV12")) {
    kind = colorspace_nv12;
    const int64_t st = stride_or(w);
    // The interleaved chroma plane uses the luma stride.
    if (d) out.planes = {plane(d, st), plane(d + h * st, st)};
  } else if (code == make_fourcc("P216") || code == make_fourcc("PA16")) {
    kind = colorspace_p216;
    const int64_t st = stride_or(2 * w);
    if (d) {
      out.planes = {plane(d, st), plane(d + h * st, st)};
      // The alpha plane comes after the luma and chroma planes, each of h rows at stride st.
      if (code == make_fourcc("PA16")) out.planes.push_back(plane(d + 2 * h * st, st));
    }
  } else {
    // A compressed packet: its size is not a picture's, so only the packet itself is checked.
    what.protected_stream = zav::reference::is_protected_fourcc(code);
    const uint32_t plain = plain_code(code);
    const compressed_kind_row* row = compressed_row_of(plain, what.full_stream);
    if (!row) {
      kind = zav::reference::colorspace_none;
      return false;
    }
    kind = row->kind;
    what.compressed = true;
    // Only the packet is checked: its size and dimensions are not those of a picture here.
    rejected = frame.field_mode < 0 || frame.field_mode > 3;
    if (frame.data && frame.stride_or_size > 0) {
      // stride_or_size is the packet's byte count here. A null or non-positive one adds no plane,
      // and prepare_video then refuses the frame.
      out.planes.push_back({frame.data, frame.stride_or_size});
      out.data_size = static_cast<uint32_t>(frame.stride_or_size);
    }
  }
  return !rejected;
}

// Classifies the frame and checks compressed packets further. Then, for accepted and refused
// frames alike, it fills in the timestamp, paces the caller and assigns or anchors the timecode.
// Pacing and timecodes are kept per stream: 0 for pictures, 1 for the proxy and 2 for the full
// stream.
bool zavlib_send_context::prepare_video(const ZAVlib_video_frame_v2_t& frame,
                                        zav::reference::colorspace_type& kind,
                                        zav::reference::send::video_frame& f, frame_class& what) {
  bool accepted = classify_video_frame(frame, kind, f, what);
  if (what.compressed && accepted) {
    if (f.planes.empty()) {
      accepted = false;
    } else if (is_h26x_kind(kind)) {
      const zav::reference::send::video_plane& first = f.planes[0];
      // An H.264 or HEVC packet must hold the 44-byte header, whose second word names the codec. A
      // first plane shorter than that reads as codec 0 and is refused.
      const uint32_t codec = first.stride >= int32_t{packet_header_size}
                                 ? read_u32(first.data + 4)
                                 : 0;
      accepted = f.data_size >= packet_header_size &&
                 (codec == make_fourcc("H264") || codec == make_fourcc("HEVC"));
    }
    // Only accepted packets reach keyframe supervision, so it reads only headers that passed the
    // checks above.
    if (accepted) supervise_keyframes(kind, what.full_stream, f.planes[0].data);
  }
  // Both 0 and INT64_MAX ask for the current time.
  if (f.timestamp == 0 || f.timestamp == INT64_MAX) f.timestamp = Utilities::Thread::now_100ns();
  const bool field = f.field_mode == zav::reference::frame_format_field_0 ||
                     f.field_mode == zav::reference::frame_format_field_1;
  const int stream = what.compressed ? (what.full_stream ? 2 : 1) : 0;
  if (clock_video_) {
    std::lock_guard lock(video_pacing_mutex_[stream]);
    // Fields are paced at twice the frame rate; for example, 30000/1001 fields pace as 60000/1001.
    video_pacing_[stream].pace(static_cast<uint32_t>(f.rate_denominator),
                               static_cast<int32_t>(int64_t{f.rate_numerator} * (field ? 2 : 1)));
  }
  // A timecode left to the library advances by one frame duration, halved for a field. A timecode
  // the caller gives re-anchors the stream's synthesiser, so later synthesised timecodes continue
  // from it.
  if (f.timecode == INT64_MAX) {
    int64_t duration =
        zav::reference::frame_duration_100ns(f.rate_denominator, f.rate_numerator);
    if (field) duration /= 2;
    f.timecode = timecodes_[stream].next_video(duration);
  } else {
    timecodes_[stream].anchor(f.timecode);
  }
  return accepted;
}

void zavlib_send_context::wait_async_idle() {
  // The picture worker first, then each compressed record until its job has let it go.
  async_video_.wait();
  async_compressed_[0].wait();
  async_compressed_[1].wait();
}

// Waits for the picture worker, then for each compressed record until no token refers to it, then
// for that record's worker. It is refused inside a completion of this handle, where it would wait
// for itself.
void zavlib_send_context::flush_async_video() {
  if (refused_in_completion(nullptr, false)) return;
  std::unique_lock lock(submission_lock_);
  async_video_.wait();
  for (async_data_compressed& r : async_compressed_) {
    r.wait_unused();
    Utilities::Thread::worker_thread_wait(r.worker);
  }
}

void zavlib_send_context::send_video_v2(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) {
    flush_async_video();
    return;
  }
  if (refused_in_completion(frame, false)) return;
  zav::reference::colorspace_type kind = zav::reference::colorspace_none;
  zav::reference::send::video_frame f;
  frame_class what;
  const bool accepted = prepare_video(*frame, kind, f, what);
  // Compressed packets take their stream's record; send_compressed_now returns once that record is
  // free again.
  if (what.compressed) {
    send_compressed_now(*frame, accepted, kind, f, what);
    return;
  }
  {
    // The picture waits for any asynchronous picture first, so frames leave in submission order.
    // It is then sent under the exclusive lock.
    std::unique_lock lock(submission_lock_);
    wait_async_idle();
    if (accepted) send_video(f, kind, frame->metadata);
  }
  // The call returns only after every asynchronous frame queued before it is done with.
  flush_async_video();
}

void zavlib_send_context::send_video(zav::reference::send::video_frame& f,
                                     zav::reference::colorspace_type kind, const char* metadata) {
  if (!sender_) return;
  Processing::ZAV::color_info colour;
  uint32_t code = 0;
  // The sender reports the code it compressed to; a false return leaves the monitor as it was.
  if (!sender_->send_video(f, kind, metadata, &colour, &code)) return;
  const char* codec = code == make_fourcc("KSQ2")   ? "ksq2"
                      : code == make_fourcc("KSQ7") ? "ksq7"
                      : code == make_fourcc("KSQ0") ? "ksq0"
                                                           : "";
  report_video_format(code, codec, code == make_fourcc("KSQ7"), f, colour);
}

// Updates the monitor only when the format or colour differs from the last report. The height is
// doubled for a field, so 1920x540 fields are reported as 1920x1080.
void zavlib_send_context::report_video_format(uint32_t code, const char* codec, bool alpha,
                                              const zav::reference::send::video_frame& f,
                                              const Processing::ZAV::color_info& colour) {
  const bool field = f.field_mode == zav::reference::frame_format_field_0 ||
                     f.field_mode == zav::reference::frame_format_field_1;
  const int32_t height = f.height * (field ? 2 : 1);
  const int32_t progressive = f.field_mode == zav::reference::frame_format_progressive ? 1 : 0;
  {
    std::lock_guard lock(report_mutex_);
    reported_format& r = reported_video_;
    if (r.valid && r.fourcc == code && r.width == f.width && r.height == height &&
        r.numerator == f.rate_numerator && r.denominator == f.rate_denominator &&
        r.progressive == progressive && !(r.colour != colour))
      return;
    r = {true, code, f.width, height, f.rate_numerator, f.rate_denominator, progressive, colour};
  }
  monitor_.set_properties(
      {{"video-present", "true"},
       {"video-codec", codec},
       {"video-resolution", format_string("%dx%d", f.width, height)},
       {"video-frame-rate", format_string("%d/%d", f.rate_numerator, f.rate_denominator)},
       {"video-frame-type", progressive ? "progressive" : "interlaced"},
       {"video-has-alpha", alpha ? "true" : "false"},
       {"video-color-primaries", Processing::ZAV::color_primaries_name(colour.primaries(), true)},
       {"video-transfer-function", Processing::ZAV::color_transfer_name(colour.transfer(), true)},
       {"video-matrix-coefficients", Processing::ZAV::color_matrix_name(colour.matrix(), true)}});
}

// ---------------------------------------------------------------------------------------------
// completions

void zavlib_send_context::run_completion(const completion_pair& completion,
                                         const ZAVlib_video_frame_v2_t* frame) {
  // Runs the completion with completing_for set to this handle. Only the outermost call then
  // drains the thread's deferred completions, one at a time, each with completing_for set, so a
  // submission refused inside one is deferred again rather than nested.
  if (!completion.fn) return;
  const zavlib_send_context* outer = completing_for;
  completing_for = this;
  completion.fn(completion.opaque, frame);
  completing_for = outer;
  if (outer) return;
  while (!deferred_completions.empty()) {
    // Copied out before the pop, because the completion may push more onto the same queue.
    const deferred_completion d = deferred_completions.front();
    deferred_completions.pop_front();
    completing_for = this;
    d.fn(d.opaque, &d.frame);
    completing_for = nullptr;
  }
}

bool zavlib_send_context::refused_in_completion(const ZAVlib_video_frame_v2_t* frame,
                                                bool asynchronous) {
  // Only submissions from a completion of this handle are refused; another handle's completion may
  // submit here.
  if (completing_for != this) return false;
  logger_->log(Processing::ZAV::Config::log_level::warning,
               "%s refused: submitted from a completion of the same sender, it would wait for "
               "itself",
               frame ? "video frame" : "flush");
  // A synchronous frame or a flush is dropped. An asynchronous frame's completion is queued
  // instead, so its buffer still goes back once the running completion returns.
  if (!asynchronous || !frame) return true;
  completion_pair completion;
  {
    std::shared_lock lock(completion_lock_);
    completion = completion_;
  }
  if (completion.fn) deferred_completions.push_back({completion.fn, completion.opaque, *frame});
  return true;
}

// ---------------------------------------------------------------------------------------------
// asynchronous video

zavlib_send_context::async_data::async_data()
    : frame_copy{0, 0, make_fourcc("UYVY"), 30000, 1001, 0, 1, INT64_MAX, nullptr, 0,
                 nullptr, 0} {}

zavlib_send_context::async_data::~async_data() = default;

void zavlib_send_context::async_data::wait() { Utilities::Thread::worker_thread_wait(worker); }

void zavlib_send_context::async_data_compressed::wait() {
  std::unique_lock lock(mutex);
  wait_locked(lock);
}

void zavlib_send_context::async_data_compressed::wait_locked(std::unique_lock<std::mutex>& lock) {
  // Waits until the record is no longer busy, that is, until its job or its token has let it go.
  condition.wait(lock, [this] { return !busy; });
}

void zavlib_send_context::async_data_compressed::wait_unused() {
  std::unique_lock lock(mutex);
  // Also waits until no token counts itself in, meaning the sender holds no message that uses a
  // packet of this stream.
  condition.wait(lock, [this] { return !busy && in_use == 0; });
}

void zavlib_send_context::async_data_compressed::set_idle() {
  {
    std::lock_guard lock(mutex);
    busy = false;
  }
  condition.notify_all();
}

void zavlib_send_context::set_async_completion(void* opaque, completion_fn fn) {
  std::unique_lock lock(completion_lock_);
  // A null function also clears opaque, so a copied pair is either whole or empty.
  completion_ = {fn, fn ? opaque : nullptr};
}

// A null frame is a flush. The completion is copied under the shared lock, so the frame keeps the
// function that was set when it was submitted.
void zavlib_send_context::send_video_async_v2(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) {
    flush_async_video();
    return;
  }
  if (refused_in_completion(frame, true)) return;
  completion_pair completion;
  {
    std::shared_lock lock(completion_lock_);
    completion = completion_;
  }
  bool queued = false;
  try {
    queued = queue_async_video(*frame, completion);
  } catch (...) {
    // Out of memory before the job was handed over: the frame is dropped like a rejected one.
  }
  // The buffer goes back at once, on this thread and with no lock of the handle held.
  if (!queued && completion.fn) completion.fn(completion.opaque, frame);
}

// Returns whether a job took the frame; false means the caller hands the buffer back.
bool zavlib_send_context::queue_async_video(const ZAVlib_video_frame_v2_t& frame,
                                            const completion_pair& completion) {
  auto description = std::make_unique<zav::reference::send::video_frame>();
  zav::reference::colorspace_type kind = zav::reference::colorspace_none;
  frame_class what;
  const bool accepted = prepare_video(frame, kind, *description, what);

  if (what.compressed) {
    // The shared lock lets the proxy and full streams be claimed on different threads at once;
    // pictures take the lock exclusively.
    std::shared_lock lock(submission_lock_);
    async_data_compressed* r = claim_compressed(accepted, *description, kind, what);
    if (!r) return false;
    post_compressed(*r, std::move(description), kind, frame.metadata, completion, &frame);
    return true;
  }

  std::unique_lock lock(submission_lock_);
  // There is one picture record, so the previous asynchronous picture must be gone before the
  // record is overwritten.
  wait_async_idle();
  if (!accepted) return false;
  async_data& r = async_video_;
  r.metadata = frame.metadata ? frame.metadata : "";
  r.frame = std::move(description);
  r.kind = kind;
  r.completion = completion;
  // The frame is copied only when there is a completion to hand it back to.
  if (completion.fn) r.frame_copy = frame;
  if (Utilities::Thread::worker_thread_start(r.worker)) {
    Utilities::Thread::worker_thread_post(r.worker, &zavlib_send_context::async_video_job, this,
                                          &r);
  } else {
    // Without its thread the frame is sent here, still under the lock, rather than lost.
    async_video_job(nullptr, this, &r);
  }
  return true;
}

void zavlib_send_context::async_video_job(Utilities::Thread::worker_thread*, void* context,
                                          void* record) {
  auto* self = static_cast<zavlib_send_context*>(context);
  auto* r = static_cast<async_data*>(record);
  // The frame and completion are moved out of the record first. The record is not reused until
  // this job returns, because wait_async_idle waits for the worker.
  std::unique_ptr<zav::reference::send::video_frame> frame = std::move(r->frame);
  const completion_pair completion = std::exchange(r->completion, {});
  try {
    self->send_video(*frame, r->kind, r->metadata.empty() ? nullptr : r->metadata.c_str());
  } catch (...) {
    // A frame the sender could not take (out of memory) is dropped; its completion still runs.
  }
  frame.reset();
  // Runs after the description is freed, on the worker thread, or on the submitting thread when
  // the worker could not start.
  self->run_completion(completion, &r->frame_copy);
}

// ---------------------------------------------------------------------------------------------
// compressed video

// The completion token of one compressed frame: the sender's messages keep it alive while they
// refer to the packet. Its release runs the frame's completion, or, without one, frees the
// stream's record. It also holds the stamped copy of an H.264 or HEVC packet header.
struct zavlib_send_context::compressed_token {
  // Counts itself into the record's in_use, which wait_unused and flushes wait on.
  compressed_token(zavlib_send_context* context, async_data_compressed* record)
      : context(context), record(record) {
    std::lock_guard lock(record->mutex);
    ++record->in_use;
  }
  compressed_token(const compressed_token&) = delete;
  compressed_token& operator=(const compressed_token&) = delete;
  ~compressed_token() {
    // With a completion, the caller's buffer goes back here, on whichever thread drops the last
    // reference. Without one, clearing busy is what frees the record for the next packet.
    if (completion.fn) context->run_completion(completion, &frame_copy);
    // Notified under the lock: a flush that sees the stream unused may let the handle go.
    std::lock_guard lock(record->mutex);
    if (!completion.fn) record->busy = false;
    --record->in_use;
    record->condition.notify_all();
  }

  zavlib_send_context* context;
  async_data_compressed* record;
  completion_pair completion;
  ZAVlib_video_frame_v2_t frame_copy{};
  uint8_t header[packet_header_size] = {};
};

void zavlib_send_context::supervise_keyframes(zav::reference::colorspace_type kind,
                                              bool full_stream, const uint8_t* packet) {
  int announce = -1;  // 1 slow, 0 not slow
  {
    std::lock_guard lock(state_mutex_);
    keyframe_state& s = keyframes_[full_stream ? 1 : 0];
    if (!is_h26x_kind(kind)) {
      // Every Kestrel frame is a keyframe.
      s.pending = false;
      return;
    }
    // Lateness limits in keyframe_clock_ nanoseconds: 100 ms for the full stream and 150 ms for
    // the proxy.
    const int64_t limit = full_stream ? 100'000'000 : 150'000'000;
    // No request counts as late until at least one keyframe has been seen on either stream.
    const bool late = s.pending && keyframes_[0].seen + keyframes_[1].seen > 0 &&
                      keyframe_clock_() - s.request_ns > limit;
    // The slow flag changes only on a transition, and the sender is told after state_mutex_ is
    // released.
    if (late && !q_change_slow_) {
      q_change_slow_ = true;
      announce = 1;
    }
    // Bit 0 of the header word at offset 32 marks a keyframe, which ends a pending request and
    // wakes state waiters. A keyframe that arrives late leaves the slow flag set.
    if ((read_u32(packet + 32) & 1) != 0) {
      if (s.pending) {
        if (!late && q_change_slow_) {
          q_change_slow_ = false;
          announce = 0;
        }
        s.pending = false;
        ++change_counter_;
        state_condition_.notify_all();
      }
      ++s.seen;
    }
  }
  if (announce >= 0 && sender_) sender_->set_q_change_slow(announce == 1);
}

void zavlib_send_context::feed_rate_controller(const zav::reference::send::video_frame& f,
                                               zav::reference::colorspace_type kind,
                                               bool full_stream) {
  const compressed_kind_row* row = compressed_row(kind);
  // Only Kestrel packets feed the controller, and of a field pair only field 0 does. The packet's
  // first byte is read as its quality.
  if (!row || is_h26x_kind(kind) || f.field_mode == zav::reference::frame_format_field_1 ||
      f.planes.empty() || f.planes[0].stride <= 0)
    return;
  int32_t quality = f.planes[0].data[0];
  // Values of 100 or more have 100 taken off, matching the q + 100 that get_compressed_quality
  // gives when options are allowed.
  if (quality >= 100) quality -= 100;
  // An interleaved packet holds both fields while the controller's target is one field's.
  int64_t size = f.data_size;
  if (f.field_mode == zav::reference::frame_format_interleaved) size /= 2;
  // Field 0 is fed with the frame's height; for example, a 1920x540 field is fed as 1920x1080. The
  // size is capped at INT32_MAX.
  rate_control_[full_stream ? 1 : 0].update(
      row->code, f.width, f.height * (f.field_mode == zav::reference::frame_format_field_0 ? 2 : 1),
      f.rate_numerator, f.rate_denominator,
      f.field_mode == zav::reference::frame_format_progressive, quality,
      codec_settings_.quality_scale, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
}

// Waits for the picture worker and for the stream's record to be free, then takes a sequence
// number, including for a refused packet. An accepted packet marks the record busy and has its
// H.264 or HEVC header copied. Bytes 24 to 31 of the copy are zeroed and the sequence is written
// little-endian into bytes 24 and 25; for example, 0x0102 gives 0x02 and then 0x01. The packet
// then feeds the rate controller.
zavlib_send_context::async_data_compressed* zavlib_send_context::claim_compressed(
    bool accepted, zav::reference::send::video_frame& f, zav::reference::colorspace_type kind,
    const frame_class& what) {
  async_video_.wait();
  async_data_compressed& r = async_compressed_[what.full_stream ? 1 : 0];
  std::unique_lock record_lock(r.mutex);
  r.wait_locked(record_lock);
  const uint16_t sequence = r.sequence++;
  if (!accepted) return nullptr;
  r.busy = true;
  r.protected_stream = what.protected_stream;
  r.stamped = is_h26x_kind(kind);
  if (r.stamped) {
    std::memcpy(r.header, f.planes[0].data, packet_header_size);
    std::memset(r.header + 24, 0, 8);
    r.header[24] = static_cast<uint8_t>(sequence & 0xFF);
    r.header[25] = static_cast<uint8_t>(sequence >> 8);
  }
  feed_rate_controller(f, kind, r.full_stream);
  return &r;
}

void zavlib_send_context::post_compressed(async_data_compressed& r,
                                          std::unique_ptr<zav::reference::send::video_frame> frame,
                                          zav::reference::colorspace_type kind,
                                          const char* metadata, const completion_pair& completion,
                                          const ZAVlib_video_frame_v2_t* copy) {
  // The record is busy: nobody else writes it until the job has let it go.
  r.frame = std::move(frame);
  r.kind = kind;
  r.metadata = metadata ? metadata : "";
  r.completion = completion;
  if (completion.fn && copy) r.frame_copy = *copy;
  // Without a worker thread the job runs here, still under the caller's shared submission lock.
  if (Utilities::Thread::worker_thread_start(r.worker))
    Utilities::Thread::worker_thread_post(r.worker, &zavlib_send_context::async_compressed_video_job,
                                          this, &r);
  else
    async_compressed_video_job(nullptr, this, &r);
}

// Makes the token that the sender's messages keep alive. If the token cannot be made, nothing is
// sent and the completion runs here. The record is freed here when the frame has a completion or
// no token was made; otherwise the token's release frees it.
void zavlib_send_context::async_compressed_video_job(Utilities::Thread::worker_thread*,
                                                     void* context, void* record) {
  auto* self = static_cast<zavlib_send_context*>(context);
  auto* r = static_cast<async_data_compressed*>(record);
  std::unique_ptr<zav::reference::send::video_frame> frame = std::move(r->frame);
  const completion_pair completion = r->completion;
  const ZAVlib_video_frame_v2_t frame_copy = r->frame_copy;
  std::shared_ptr<compressed_token> token;
  try {
    token = std::make_shared<compressed_token>(self, r);
    token->completion = completion;
    token->frame_copy = frame_copy;
    std::memcpy(token->header, r->header, packet_header_size);
  } catch (...) {
  }
  if (token) {
    try {
      self->send_compressed(*frame, r->kind, r->metadata.empty() ? nullptr : r->metadata.c_str(),
                            *r, token, completion.fn != nullptr);
    } catch (...) {
      // A frame the sender could not take (out of memory) is dropped; the token still runs.
    }
  }
  frame.reset();
  if (completion.fn || !token) {
    r->completion = {};
    r->set_idle();
  }
  if (!token) self->run_completion(completion, &frame_copy);
  // The last reference of the token may be this one: then the completion runs here.
  token.reset();
}

void zavlib_send_context::send_compressed(const zav::reference::send::video_frame& f,
                                          zav::reference::colorspace_type kind,
                                          const char* metadata, async_data_compressed& r,
                                          const std::shared_ptr<compressed_token>& token,
                                          bool allow_reference) {
  const compressed_kind_row* row = compressed_row(kind);
  if (!sender_ || !row) return;
  // A protected stream's code has the top bit of each byte set.
  const uint32_t code = r.protected_stream ? row->code | 0x80808080u : row->code;
  // The first part of an H.264 or HEVC packet is the stamped copy of its header.
  zav::reference::send::video_frame frame = f;
  // The stamped header stands in for the packet's first 44 bytes, and the rest of the packet
  // follows as a second part when there is any.
  if (r.stamped) {
    const zav::reference::send::video_plane first = f.planes[0];
    frame.planes[0] = {token->header, int32_t{packet_header_size}};
    if (first.stride > int32_t{packet_header_size})
      frame.planes.insert(frame.planes.begin() + 1,
                          {first.data + packet_header_size,
                           first.stride - int32_t{packet_header_size}});
  }
  // The owner ties the caller's packet to the token. allow_reference is true only when there is a
  // completion; without one the caller's buffer is not held.
  zav::reference::send::sender::compressed_owner owner{f.planes[0].data, token};
  Processing::ZAV::color_info colour;
  // The full stream passes its frame in the first pair and gets the colour back; the proxy passes
  // the second pair, and only the full stream updates the monitor.
  const bool sent =
      r.full_stream
          ? sender_->send_compressed_video(code, &frame, std::move(owner), nullptr, {},
                                           allow_reference, metadata, &colour)
          : sender_->send_compressed_video(code, nullptr, {}, &frame, std::move(owner),
                                           allow_reference, metadata, nullptr);
  if (sent && r.full_stream) report_video_format(code, row->codec, row->alpha, f, colour);
}

void zavlib_send_context::send_compressed_now(const ZAVlib_video_frame_v2_t& frame, bool accepted,
                                              zav::reference::colorspace_type kind,
                                              zav::reference::send::video_frame& f,
                                              const frame_class& what) {
  std::shared_lock lock(submission_lock_);
  async_data_compressed* r = claim_compressed(accepted, f, kind, what);
  if (!r) return;
  // Without a completion the sender copies the packet: the record is free once it has.
  post_compressed(*r, std::make_unique<zav::reference::send::video_frame>(std::move(f)), kind,
                  frame.metadata, {}, nullptr);
  // Blocks until the record is free, which without a completion happens when the sender drops the
  // token.
  r->wait();
}

// ---------------------------------------------------------------------------------------------
// keyframe supervision and quality advice

int zavlib_send_context::keyframe_stream_of(const ZAVlib_video_frame_v2_t* frame) {
  // 2 stands for both streams when there is no frame; -1 for a code that is not compressed.
  if (!frame) return 2;
  bool full_stream = false;
  if (!compressed_row_of(plain_code(frame->fourcc), full_stream)) return -1;
  return full_stream ? 1 : 0;
}

bool zavlib_send_context::is_keyframe_requested(const ZAVlib_video_frame_v2_t* frame) {
  const int stream = keyframe_stream_of(frame);
  if (stream < 0) return false;
  std::lock_guard lock(state_mutex_);
  return stream == 2 ? keyframes_[0].pending || keyframes_[1].pending : keyframes_[stream].pending;
}

bool zavlib_send_context::wait_for_keyframe_request(uint32_t timeout_ms,
                                                    const ZAVlib_video_frame_v2_t* frame) {
  const int stream = keyframe_stream_of(frame);
  if (stream < 0) return false;
  // signal is cleared by a successful wait and pending only by a keyframe, so each request ends
  // one wait while is_keyframe_requested keeps returning true.
  auto raised = [this](int s) { return keyframes_[s].pending && keyframes_[s].signal; };
  std::unique_lock lock(state_mutex_);
  const bool ready = wait_state(lock, timeout_ms, [&] {
    return stream == 2 ? raised(0) || raised(1) : raised(stream);
  });
  if (!ready) return false;
  for (int s = 0; s < 2; ++s)
    if (stream == 2 || stream == s) keyframes_[s].signal = false;
  return true;
}

int zavlib_send_context::get_compressed_quality(const ZAVlib_video_frame_v2_t* frame,
                                                bool with_options, bool* short_dc) {
  if (short_dc) *short_dc = false;
  if (!frame) return -1;
  bool full_stream = false;
  const compressed_kind_row* row = compressed_row_of(plain_code(frame->fourcc), full_stream);
  if (!row || is_h26x_kind(row->kind)) return -1;
  const int stream = full_stream ? 1 : 0;
  const int q = rate_control_[stream].get_quality();
  // Returns -1 when the controller gives -1, or for an H.264, HEVC or unknown code. With options
  // allowed the advice is q + 100, for example 70 becomes 170, and short_dc says whether that
  // option is allowed too.
  if (q == -1 || !with_options) return q;
  std::lock_guard lock(codec_options_mutex_);
  if (!skip_block_allowed_) return q;
  if (short_dc) *short_dc = short_dc_allowed_;
  return q + 100;
}

int zavlib_send_context::compressed_target_bitrate(const zavlib_send_context* handle,
                                                   const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) return 0;
  const int64_t n = frame->rate_numerator, d = frame->rate_denominator;
  // Frames per second rounded to nearest: 30000/1001 gives (30000 + 500) / 1001 = 30.
  const auto fps = static_cast<int32_t>(d == 0 ? 0 : (n + d / 2) / d);
  const bool field = frame->field_mode == ZAVLIB_FRAME_FORMAT_FIELD_0 ||
                     frame->field_mode == ZAVLIB_FRAME_FORMAT_FIELD_1;
  const int32_t bits = Processing::ZAV::Codecs::kestrel_auto_bitrate(
      frame->width, frame->height * (field ? 2 : 1), fps, frame->fourcc);
  // Without a handle the automatic rate is returned unscaled.
  return handle ? Processing::ZAV::Codecs::kestrel_scale_bitrate(
                      handle->codec_settings_.quality_scale, frame->fourcc, bits)
                : bits;
}

int zavlib_send_context::compressed_target_frame_bytes(const zavlib_send_context* handle,
                                                       const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) return 0;
  const int64_t n = frame->rate_numerator, d = frame->rate_denominator;
  const int64_t fps = d == 0 ? 0 : (n + d / 2) / d;
  // Bits per second divided by eight times the frame rate, for example 240 at 30 fps; a rate of 0
  // divides by 1.
  const int64_t divisor = fps * 8 > 0 ? fps * 8 : 1;
  return static_cast<int>(compressed_target_bitrate(handle, frame) / divisor);
}

// ---------------------------------------------------------------------------------------------
// audio and metadata

namespace {

using zav::reference::make_fourcc;

constexpr uint32_t fltp_code = make_fourcc("FLTp");
constexpr uint32_t opus_code = make_fourcc("Opus");
constexpr uint32_t protected_opus_code = 0xF3F5F0CFu;
constexpr uint32_t aac_code = 0x000000FFu;
constexpr uint32_t protected_aac_code = 0x808080FFu;

}  // namespace

bool zavlib_send_context::compressed_audio_acceptable(uint32_t code, const uint8_t* data,
                                                      int64_t size, int32_t samples,
                                                      int32_t channels, int32_t sample_rate) {
  if (!data || size <= 0) return false;
  // Opus needs one of five sample rates and a frame of 2.5 to 60 ms; at 48000 Hz that is 120, 240,
  // 480, 960, 1920 or 2880 samples.
  if (code == opus_code || code == protected_opus_code) {
    if (sample_rate != 8000 && sample_rate != 12000 && sample_rate != 16000 &&
        sample_rate != 24000 && sample_rate != 48000)
      return false;
    // 2.5, 5, 10, 20, 40 or 60 ms.
    for (int64_t n : {int64_t{sample_rate} / 400, int64_t{sample_rate} / 200,
                      int64_t{sample_rate} / 100, int64_t{sample_rate} / 50,
                      int64_t{sample_rate} / 25, int64_t{3} * sample_rate / 50})
      if (samples == n) return true;
    return false;
  }
  if (code != aac_code && code != protected_aac_code) return false;
  // An AAC packet carries a 44-byte header. The word at offset 4 must repeat the AAC code, bit 0
  // of the word at 32 must be set, the word at 40 must be at least 2, and the frame must be 1024
  // samples.
  if (size < 44 || read_u32(data + 4) != aac_code || (read_u32(data + 32) & 1) == 0 ||
      read_u32(data + 40) < 2 || samples != 1024)
    return false;
  // A protected packet's configuration is not read.
  if (code == protected_aac_code) return true;
  // The AudioSpecificConfig must lie inside the packet; one that does not is refused.
  const uint64_t at = 44 + uint64_t{read_u32(data + 36)};
  if (at + 2 > static_cast<uint64_t>(size)) return false;
  const uint8_t b0 = data[at], b1 = data[at + 1];
  if (b0 == 0xFF && (b1 & 0xF0) == 0xF0) return false;  // an ADTS header, not a configuration
  static const int32_t rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                    16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  static const int32_t layouts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint16_t config = static_cast<uint16_t>(b0 << 8 | b1);
  // The two bytes read as one value: bits 7 to 10 index the rate table and bits 3 to 6 the channel
  // table, and both must match the frame.
  return rates[(config >> 7) & 0xF] == sample_rate && layouts[(config >> 3) & 0xF] == channels;
}

void zavlib_send_context::send_audio_v3(const ZAVlib_audio_frame_v3_t* frame) {
  if (!frame) return;
  const std::pair<const uint8_t*, int64_t> piece{frame->data, frame->stride_or_size};
  send_audio_pieces(*frame, std::span(&piece, 1));
}

// Pieces are counted up to the first null or empty one. A single piece keeps its own size, which
// may be a stride; several give the sum of their positive sizes.
void zavlib_send_context::send_audio_pieces(
    const ZAVlib_audio_frame_v3_t& frame,
    std::span<const std::pair<const uint8_t*, int64_t>> pieces) {
  // Counts that are not positive leave nothing to time or send.
  if (frame.sample_count <= 0 || frame.channel_count <= 0 || frame.sample_rate <= 0) return;
  size_t piece_count = 0;
  int64_t total = 0;
  for (const auto& [data, size] : pieces) {
    if (!data || size == 0) break;
    ++piece_count;
    if (size > 0) total += size;
  }
  zav::reference::send::audio_frame f;
  f.data = piece_count ? pieces[0].first : nullptr;
  f.size = piece_count ? (piece_count == 1 ? pieces[0].second : total) : 0;
  f.samples = frame.sample_count;
  f.channels = frame.channel_count;
  f.sample_rate = frame.sample_rate;
  f.timecode = frame.timecode;
  f.timestamp = frame.timestamp;
  if (f.timestamp == 0 || f.timestamp == INT64_MAX) f.timestamp = Utilities::Thread::now_100ns();
  // Pacing and timecoding happen before the format is checked, so an unsupported frame still paces
  // the caller and moves synthesiser 0.
  if (clock_audio_) {
    std::lock_guard lock(audio_pacing_mutex_);
    audio_pacing_.pace(static_cast<uint32_t>(f.samples), f.sample_rate);
  }
  if (f.timecode == INT64_MAX)
    f.timecode = timecodes_[0].next_audio(
        zav::reference::frame_duration_100ns(f.samples, f.sample_rate));
  else
    timecodes_[0].anchor(f.timecode);

  std::lock_guard lock(audio_lock_);
  const uint32_t code = frame.fourcc;
  const bool is_fltp = code == fltp_code;
  const bool is_opus = code == opus_code || code == protected_opus_code;
  const bool is_aac = code == aac_code || code == protected_aac_code;
  if (!is_fltp && !is_opus && !is_aac) return;

  std::shared_ptr<std::vector<uint8_t>> joined;
  if (!is_fltp) {
    // The sequence advances for each compressed frame that gets this far, including one refused
    // just below.
    const uint16_t sequence = audio_sequence_++;
    if (piece_count == 0 || total <= 0 || total > int64_t{0xFFFFFFFF}) return;
    // Several pieces are joined; an AAC packet is copied as well, since its header gets the
    // sequence number and the caller's bytes are never written.
    if (piece_count > 1 || is_aac) {
      joined = std::make_shared<std::vector<uint8_t>>();
      joined->reserve(static_cast<size_t>(total));
      for (size_t i = 0; i < piece_count; ++i)
        joined->insert(joined->end(), pieces[i].first, pieces[i].first + pieces[i].second);
      // The copy's bytes 24 to 31 are zeroed and the sequence is written little-endian into bytes
      // 24 and 25; joined keeps the bytes alive for the sender.
      if (is_aac && joined->size() > 43) {
        std::memset(joined->data() + 24, 0, 8);
        (*joined)[24] = static_cast<uint8_t>(sequence & 0xFF);
        (*joined)[25] = static_cast<uint8_t>(sequence >> 8);
      }
      f.data = joined->data();
      f.size = static_cast<int64_t>(joined->size());
    }
    if (!compressed_audio_acceptable(code, f.data, f.size, f.samples, f.channels, f.sample_rate))
      return;
  } else if (piece_count != 1 || f.size < int64_t{f.samples} * int64_t{sizeof(float)}) {
    return;  // planes must not overlap: a shorter or negative stride reads outside the frame
  }

  if (sender_) {
    if (is_fltp)
      sender_->send_float_audio(f, frame.metadata);
    else
      sender_->send_compressed_audio(code, f, joined, frame.metadata);
  }

  // Protected and plain codes are reported alike, so only a change of codec, channels or rate
  // updates the monitor.
  const uint32_t reported = is_fltp ? fltp_code : is_opus ? opus_code : aac_code;
  reported_audio_format& r = reported_audio_;
  if (r.valid && r.fourcc == reported && r.channels == f.channels &&
      r.sample_rate == f.sample_rate)
    return;
  r = {true, reported, f.channels, f.sample_rate};
  monitor_.set_properties({{"audio-present", "true"},
                           {"audio-codec", is_fltp ? "pcm" : is_opus ? "opus" : "aac"},
                           {"audio-channels", format_string("%d", f.channels)},
                           {"audio-sample-rate", format_string("%d", f.sample_rate)}});
}

void zavlib_send_context::send_metadata(const ZAVlib_metadata_frame_t* frame) {
  if (!frame || !frame->data || !is_valid_xml(frame->data) || !sender_) return;
  std::lock_guard lock(metadata_lock_);
  int64_t timecode = frame->timecode;
  // A metadata frame without a timecode takes synthesiser 0's current timecode.
  if (timecode == INT64_MAX) timecode = timecodes_[0].current_timecode();
  sender_->send_metadata(frame->data, timecode);
}

// ---------------------------------------------------------------------------------------------
// notifications

void zavlib_send_context::on_metadata(const int64_t* timecode, const char* xml) {
  if (!xml) return;
  std::string text(xml);
  {
    std::lock_guard lock(capture_mutex_);
    // A missing timecode is stored as 0. The queue keeps the newest 9 texts, so a tenth drops the
    // oldest.
    capture_queue_.emplace_back(timecode ? *timecode : 0, std::move(text));
    if (capture_queue_.size() > 9) capture_queue_.pop_front();
  }
  capture_condition_.notify_all();
}

void zavlib_send_context::on_tally(bool on_program, bool on_preview) {
  std::lock_guard lock(state_mutex_);
  // Only a real change bumps the counter, so repeated identical callbacks wake nobody.
  if (on_program == on_program_ && on_preview == on_preview_) return;
  on_program_ = on_program;
  on_preview_ = on_preview;
  ++change_counter_;
  state_condition_.notify_all();
}

void zavlib_send_context::on_connection_count(int connections) {
  std::lock_guard lock(state_mutex_);
  if (connections == connections_) return;
  connections_ = connections;
  // The monitor is updated under state_mutex_, only when the count changes.
  monitor_.set_properties({{"connection-state", connections ? "connected" : "disconnected"},
                           {"connected-receivers", format_string("%d", connections)}});
  ++change_counter_;
  state_condition_.notify_all();
}

void zavlib_send_context::on_stream_demand(int low, int high, int audio) {
  std::lock_guard lock(state_mutex_);
  if (low == proxy_receivers_ && high == full_receivers_ && audio == audio_receivers_) return;
  proxy_receivers_ = low;
  full_receivers_ = high;
  audio_receivers_ = audio;
  ++change_counter_;
  state_condition_.notify_all();
}

void zavlib_send_context::on_codec_options(bool skip_block, bool short_dc) {
  // Read by get_compressed_quality under the same mutex.
  std::lock_guard lock(codec_options_mutex_);
  skip_block_allowed_ = skip_block;
  short_dc_allowed_ = short_dc;
}

void zavlib_send_context::on_keyframe_request(int variant) {
  std::lock_guard lock(state_mutex_);
  auto request = [this](keyframe_state& s) {
    // A request already pending keeps its time: lateness counts from the first one.
    if (!s.pending) s.request_ns = keyframe_clock_();
    s.pending = s.signal = true;
  };
  if (variant == 0 || variant == 2) request(keyframes_[0]);
  if (variant == 1 || variant == 2) request(keyframes_[1]);
  // An unknown variant requests nothing, but it still bumps the counter while either stream's
  // signal is raised from an earlier request.
  if (variant < 0 || variant > 2) {
    if (!keyframes_[0].signal && !keyframes_[1].signal) return;
  }
  ++change_counter_;
  state_condition_.notify_all();
}
