#include "send/send_context.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config_store.h"
#include "send/frame_messages.h"
#include "core/strings.h"
#include "core/xml_text.h"

namespace {

using Processing::ZAV::Config::config_store;
using Processing::ZAV::Plugins::Lib::strings::format_string;
using Processing::ZAV::Plugins::Lib::strings::unique_name;

constexpr uint32_t wait_forever = 0xFFFFFFFFu;

// The longest sender name whose full name "MACHINE (name)" stays within 253 characters.
size_t full_name_length_check(const std::string& machine, const std::string& candidate) {
  const size_t n = machine.size() + 3;  // "M ()"
  if (candidate.size() + n < 254) return candidate.size();
  return n > 253 ? 0 : 253 - n;
}

}  // namespace

zavlib_send_context* zavlib_send_context::create(const ZAVlib_send_create_t* settings,
                                                 const char* config_json, bool routing,
                                                 const zav::reference::send::server_options& options) {
  static const ZAVlib_send_create_t defaults{nullptr, nullptr, true, true};
  if (!settings) settings = &defaults;
  auto store = std::make_unique<config_store>(config_json);

  unique_name name = Processing::ZAV::Plugins::Lib::strings::claim_unique_send_name(
      store.get(), settings->name, full_name_length_check);
  if (!name.is_owned()) return nullptr;

  std::unique_ptr<zavlib_send_context> context(new zavlib_send_context(
      std::move(name), store.get(), settings->clock_video, settings->clock_audio));
  context->sender_.reset(zav::reference::send::sender::create(
      store.get(), &context->monitor_, context->logger_, context->name_.value(), context.get(),
      0, settings->groups, true, routing, nullptr, false, options));
  if (!context->sender_) return nullptr;
  context->full_name_ = context->sender_->full_name();
  context->source_.name = context->full_name_.c_str();
  context->source_.url = nullptr;
  // Registration with the process's peer discovery server joins here once that server exists.
  return context.release();
}

zavlib_send_context::zavlib_send_context(unique_name name, const config_store* store,
                                         bool clock_video, bool clock_audio)
    : name_(std::move(name)),
      logger_(Processing::ZAV::Config::get_logger("zavs|" + name_.value())),
      clock_video_(clock_video),
      clock_audio_(clock_audio) {
  async_video_.worker = Utilities::Thread::worker_thread_create(false, "zavs:async");
  async_proxy_worker_ = Utilities::Thread::worker_thread_create(false, "zavs:async:q");
  async_full_worker_ = Utilities::Thread::worker_thread_create(false, "zavs:async:Q");
  Processing::ZAV::Codecs::kestrel_read_codec_settings(codec_settings_, store);
}

zavlib_send_context::~zavlib_send_context() {
  if (sender_) sender_->destroy();
  sender_.reset();
  Utilities::Thread::worker_thread_destroy(async_video_.worker);
  Utilities::Thread::worker_thread_destroy(async_proxy_worker_);
  Utilities::Thread::worker_thread_destroy(async_full_worker_);
  std::lock_guard lock(capture_mutex_);
  capture_queue_.clear();
}

void zavlib_send_context::destroy(zavlib_send_context* context) {
  if (!context) return;
  {
    std::unique_lock lock(context->submission_lock_);
    context->wait_async_idle();
  }
  if (context->sender_) {
    context->sender_->set_tally(false, false);
    context->sender_->destroy();
  }
  delete context;
}

uint16_t zavlib_send_context::get_port() {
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
  if (timeout_ms == wait_forever) {
    state_condition_.wait(lock, ready);
    return true;
  }
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
  return state_condition_.wait_until(lock, deadline, ready);
}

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

int zavlib_send_context::get_no_connections(uint32_t timeout_ms) {
  std::unique_lock lock(state_mutex_);
  if (timeout_ms != 0) wait_state(lock, timeout_ms, [this] { return connections_ != 0; });
  return connections_;
}

bool zavlib_send_context::set_own_tally(const ZAVlib_tally_t* tally) {
  if (!sender_) return false;
  sender_->set_tally(tally && tally->on_program, tally && tally->on_preview);
  return true;
}

void zavlib_send_context::add_connection_metadata(const ZAVlib_metadata_frame_t* frame) {
  if (!frame || !frame->data || !is_valid_xml(frame->data) || !sender_) return;
  std::lock_guard lock(metadata_lock_);
  int64_t timecode = frame->timecode;
  if (timecode == INT64_MAX) timecode = timecodes_[0].current_timecode();
  sender_->add_connection_metadata(frame->data, timecode, false);
}

void zavlib_send_context::clear_connection_metadata() {
  if (sender_) sender_->clear_connection_metadata();
}

void zavlib_send_context::set_failover(const ZAVlib_source_t* source) {
  if (!sender_) return;
  const char* name = source && source->name ? source->name : "";
  const char* url = source && source->url ? source->url : "";
  sender_->set_failover(name, url);
}

bool zavlib_send_context::capture_metadata(int64_t& timecode, std::string& text,
                                           uint32_t timeout_ms) {
  std::unique_lock lock(capture_mutex_);
  auto ready = [this] { return !capture_queue_.empty(); };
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

bool zavlib_send_context::classify_video_frame(const ZAVlib_video_frame_v2_t& frame,
                                               zav::reference::colorspace_type& kind,
                                               zav::reference::send::video_frame& out,
                                               bool& compressed) {
  using zav::reference::send::fourcc;
  out = {};
  out.width = frame.width;
  out.height = frame.height;
  out.rate_numerator = frame.rate_numerator;
  out.rate_denominator = frame.rate_denominator;
  out.aspect_ratio = frame.aspect_ratio;
  out.timecode = frame.timecode;
  out.timestamp = frame.timestamp;
  bool rejected = false;
  switch (frame.field_mode) {
    case ZAVLIB_FRAME_FORMAT_INTERLEAVED: out.field_mode = 3; break;
    case ZAVLIB_FRAME_FORMAT_PROGRESSIVE: out.field_mode = 0; break;
    case ZAVLIB_FRAME_FORMAT_FIELD_0: out.field_mode = 1; break;
    case ZAVLIB_FRAME_FORMAT_FIELD_1: out.field_mode = 2; break;
    default: rejected = true;
  }
  const bool field = out.field_mode == 1 || out.field_mode == 2;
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
  const uint32_t plain = zav::reference::send::unprotected_fourcc(code);
  compressed = false;
  const int64_t w = frame.width > 0 ? frame.width : 0;
  const int64_t h = frame.height > 0 ? frame.height : 0;
  const int64_t s = frame.stride_or_size;
  const uint8_t* d = frame.data;
  // Sizes beyond the sender's limit are refused before any plane address is formed.
  if (w > zav::reference::send::max_picture_side || h > zav::reference::send::max_picture_side ||
      s > int64_t{8} * zav::reference::send::max_picture_side)
    d = nullptr, rejected = true;
  auto stride_or = [&](int64_t natural) { return s != 0 ? s : natural; };
  auto plane = [](const uint8_t* p, int64_t stride) {
    return zav::reference::send::video_plane{p, static_cast<int32_t>(stride)};
  };
  if (code == fourcc('U', 'Y', 'V', 'Y') || code == fourcc('U', 'Y', 'V', 'A')) {
    kind = 0;
    const int64_t st = stride_or(2 * w);
    if (d) {
      out.planes.push_back(plane(d, st));
      if (code == fourcc('U', 'Y', 'V', 'A')) out.planes.push_back(plane(d + h * st, st / 2));
    }
  } else if (code == fourcc('B', 'G', 'R', 'A') || code == fourcc('B', 'G', 'R', 'X') ||
             code == fourcc('R', 'G', 'B', 'A') || code == fourcc('R', 'G', 'B', 'X')) {
    kind = code == fourcc('B', 'G', 'R', 'A')   ? 1
           : code == fourcc('B', 'G', 'R', 'X') ? 2
           : code == fourcc('R', 'G', 'B', 'A') ? 3
                                                : 4;
    if (d) out.planes.push_back(plane(d, stride_or(4 * w)));
  } else if (code == fourcc('I', '4', '2', '0') || code == fourcc('Y', 'V', '1', '2')) {
    kind = code == fourcc('I', '4', '2', '0') ? 5 : 6;
    const int64_t st = stride_or(w);
    if (d) {
      const uint8_t* second = d + h * st;
      out.planes = {plane(d, st), plane(second, st / 2),
                    plane(second + ((h + 1) / 2) * (st / 2), st / 2)};
    }
  } else if (code == fourcc('N', 'V', '1', '2')) {
    kind = 7;
    const int64_t st = stride_or(w);
    if (d) out.planes = {plane(d, st), plane(d + h * st, st)};
  } else if (code == fourcc('P', '2', '1', '6') || code == fourcc('P', 'A', '1', '6')) {
    kind = 8;
    const int64_t st = stride_or(2 * w);
    if (d) {
      out.planes = {plane(d, st), plane(d + h * st, st)};
      if (code == fourcc('P', 'A', '1', '6')) out.planes.push_back(plane(d + 2 * h * st, st));
    }
  } else {
    static const std::pair<uint32_t, int32_t> compressed_kinds[] = {
        {fourcc('K', 'S', 'Q', '0'), 9},  {fourcc('K', 'S', 'Q', '2'), 10},
        {fourcc('K', 'S', 'Q', '7'), 11}, {fourcc('H', '2', '6', '4'), 12},
        {fourcc('H', 'E', 'V', 'C'), 13}, {fourcc('A', '2', '6', '4'), 14},
        {fourcc('A', 'E', 'V', 'C'), 15}};
    const uint32_t upper = plain & ~0x20202020u;
    kind = -1;
    for (const auto& [c, k] : compressed_kinds)
      if (upper == (c & ~0x20202020u)) kind = k;
    if (kind < 0) return false;
    compressed = true;
    if (d && s > 0) {
      out.planes.push_back(plane(d, s));
      out.data_size = static_cast<uint32_t>(s);
    }
  }
  return !rejected;
}

bool zavlib_send_context::prepare_video(const ZAVlib_video_frame_v2_t& frame,
                                        zav::reference::colorspace_type& kind,
                                        zav::reference::send::video_frame& f) {
  bool compressed = false;
  bool accepted = classify_video_frame(frame, kind, f, compressed);
  // Compressed streams take their own path, which this build does not carry.
  if (compressed) accepted = false;
  if (f.timestamp == 0 || f.timestamp == INT64_MAX) f.timestamp = Utilities::Thread::now_100ns();
  const bool field = f.field_mode == 1 || f.field_mode == 2;
  if (clock_video_) {
    std::lock_guard lock(video_pacing_mutex_);
    video_pacing_.pace(static_cast<uint32_t>(f.rate_denominator),
                       static_cast<int32_t>(int64_t{f.rate_numerator} * (field ? 2 : 1)));
  }
  if (f.timecode == INT64_MAX) {
    int64_t duration =
        zav::reference::send::frame_duration_100ns(f.rate_denominator, f.rate_numerator);
    if (field) duration /= 2;
    f.timecode = timecodes_[0].next_video(duration);
  } else {
    timecodes_[0].anchor(f.timecode);
  }
  return accepted;
}

void zavlib_send_context::wait_async_idle() {
  async_video_.wait();
  Utilities::Thread::worker_thread_wait(async_proxy_worker_);
  Utilities::Thread::worker_thread_wait(async_full_worker_);
}

void zavlib_send_context::flush_async_video() {
  std::unique_lock lock(submission_lock_);
  wait_async_idle();
}

void zavlib_send_context::send_video_v2(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) {
    flush_async_video();
    return;
  }
  zav::reference::colorspace_type kind = -1;
  zav::reference::send::video_frame f;
  const bool accepted = prepare_video(*frame, kind, f);
  {
    std::unique_lock lock(submission_lock_);
    wait_async_idle();
    if (accepted) send_video(f, kind, frame->metadata);
  }
  flush_async_video();
}

void zavlib_send_context::send_video(zav::reference::send::video_frame& f,
                                     zav::reference::colorspace_type kind, const char* metadata) {
  if (!sender_) return;
  const bool field = f.field_mode == 1 || f.field_mode == 2;
  Processing::ZAV::color_info colour;
  uint32_t code = 0;
  if (!sender_->send_video(f, kind, metadata, &colour, &code)) return;

  const bool alpha = code == zav::reference::send::fourcc('K', 'S', 'Q', '7');
  const int32_t height = f.height * (field ? 2 : 1);
  const int32_t progressive = f.field_mode == 0 ? 1 : 0;
  reported_format& r = reported_video_;
  if (r.valid && r.fourcc == code && r.width == f.width && r.height == height &&
      r.numerator == f.rate_numerator && r.denominator == f.rate_denominator &&
      r.progressive == progressive && !(r.colour != colour))
    return;
  r = {true, code, f.width, height, f.rate_numerator, f.rate_denominator, progressive, colour};
  const char* codec = code == zav::reference::send::fourcc('K', 'S', 'Q', '2')   ? "ksq2"
                      : code == zav::reference::send::fourcc('K', 'S', 'Q', '7') ? "ksq7"
                      : code == zav::reference::send::fourcc('K', 'S', 'Q', '0') ? "ksq0"
                                                                                 : "";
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
// asynchronous video

zavlib_send_context::async_data::async_data()
    : frame_copy{0, 0, zav::reference::send::fourcc('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 1,
                 INT64_MAX, nullptr, 0, nullptr, 0} {}

zavlib_send_context::async_data::~async_data() = default;

void zavlib_send_context::async_data::wait() { Utilities::Thread::worker_thread_wait(worker); }

void zavlib_send_context::set_async_completion(void* opaque, completion_fn fn) {
  std::unique_lock lock(completion_lock_);
  completion_ = {fn, fn ? opaque : nullptr};
}

void zavlib_send_context::send_video_async_v2(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) {
    flush_async_video();
    return;
  }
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

bool zavlib_send_context::queue_async_video(const ZAVlib_video_frame_v2_t& frame,
                                            const completion_pair& completion) {
  auto description = std::make_unique<zav::reference::send::video_frame>();
  zav::reference::colorspace_type kind = -1;
  const bool accepted = prepare_video(frame, kind, *description);

  std::unique_lock lock(submission_lock_);
  wait_async_idle();
  if (!accepted) return false;
  async_data& r = async_video_;
  r.metadata = frame.metadata ? frame.metadata : "";
  r.frame = std::move(description);
  r.kind = kind;
  r.completion = completion;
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
  std::unique_ptr<zav::reference::send::video_frame> frame = std::move(r->frame);
  const completion_pair completion = std::exchange(r->completion, {});
  try {
    self->send_video(*frame, r->kind, r->metadata.empty() ? nullptr : r->metadata.c_str());
  } catch (...) {
    // A frame the sender could not take (out of memory) is dropped; its completion still runs.
  }
  frame.reset();
  if (completion.fn) completion.fn(completion.opaque, &r->frame_copy);
}

// ---------------------------------------------------------------------------------------------
// audio and metadata

namespace {

using zav::reference::send::fourcc;

constexpr uint32_t fltp_code = fourcc('F', 'L', 'T', 'p');
constexpr uint32_t opus_code = fourcc('O', 'p', 'u', 's');
constexpr uint32_t protected_opus_code = 0xF3F5F0CFu;
constexpr uint32_t aac_code = 0x000000FFu;
constexpr uint32_t protected_aac_code = 0x808080FFu;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool zavlib_send_context::compressed_audio_acceptable(uint32_t code, const uint8_t* data,
                                                      int64_t size, int32_t samples,
                                                      int32_t channels, int32_t sample_rate) {
  if (!data || size <= 0) return false;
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
  if (size < 44 || read_u32(data + 4) != aac_code || (read_u32(data + 32) & 1) == 0 ||
      read_u32(data + 40) < 2 || samples != 1024)
    return false;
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
  return rates[(config >> 7) & 0xF] == sample_rate && layouts[(config >> 3) & 0xF] == channels;
}

void zavlib_send_context::send_audio_v3(const ZAVlib_audio_frame_v3_t* frame) {
  if (!frame) return;
  const std::pair<const uint8_t*, int64_t> piece{frame->data, frame->stride_or_size};
  send_audio_pieces(*frame, std::span(&piece, 1));
}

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
  if (clock_audio_) {
    std::lock_guard lock(audio_pacing_mutex_);
    audio_pacing_.pace(static_cast<uint32_t>(f.samples), f.sample_rate);
  }
  if (f.timecode == INT64_MAX)
    f.timecode = timecodes_[0].next_audio(
        zav::reference::send::frame_duration_100ns(f.samples, f.sample_rate));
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
    const uint16_t sequence = audio_sequence_++;
    if (piece_count == 0 || total <= 0 || total > int64_t{0xFFFFFFFF}) return;
    // Several pieces are joined; an AAC packet is copied as well, since its header gets the
    // sequence number and the caller's bytes are never written.
    if (piece_count > 1 || is_aac) {
      joined = std::make_shared<std::vector<uint8_t>>();
      joined->reserve(static_cast<size_t>(total));
      for (size_t i = 0; i < piece_count; ++i)
        joined->insert(joined->end(), pieces[i].first, pieces[i].first + pieces[i].second);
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
  } else if (piece_count != 1) {
    return;
  }

  if (sender_) {
    if (is_fltp)
      sender_->send_float_audio(f, frame.metadata);
    else
      sender_->send_compressed_audio(code, f, joined, frame.metadata);
  }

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
    capture_queue_.emplace_back(timecode ? *timecode : 0, std::move(text));
    if (capture_queue_.size() > 9) capture_queue_.pop_front();
  }
  capture_condition_.notify_all();
}

void zavlib_send_context::on_tally(bool on_program, bool on_preview) {
  std::lock_guard lock(state_mutex_);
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
  std::lock_guard lock(state_mutex_);
  skip_block_allowed_ = skip_block;
  short_dc_allowed_ = short_dc;
}

void zavlib_send_context::on_keyframe_request(int variant) {
  std::lock_guard lock(state_mutex_);
  if (variant == 0 || variant == 2) keyframe_requested_[0] = true;
  if (variant == 1 || variant == 2) keyframe_requested_[1] = true;
  ++change_counter_;
  state_condition_.notify_all();
}
