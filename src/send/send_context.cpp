#include "send/send_context.h"

#include <chrono>
#include <cstring>

#include "core/config_store.h"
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
  async_worker_ = Utilities::Thread::worker_thread_create(false, "zavs:async");
  async_proxy_worker_ = Utilities::Thread::worker_thread_create(false, "zavs:async:q");
  async_full_worker_ = Utilities::Thread::worker_thread_create(false, "zavs:async:Q");
  Processing::ZAV::Codecs::kestrel_read_codec_settings(codec_settings_, store);
}

zavlib_send_context::~zavlib_send_context() {
  if (sender_) sender_->destroy();
  sender_.reset();
  Utilities::Thread::worker_thread_destroy(async_worker_);
  Utilities::Thread::worker_thread_destroy(async_proxy_worker_);
  Utilities::Thread::worker_thread_destroy(async_full_worker_);
  std::lock_guard lock(capture_mutex_);
  capture_queue_.clear();
}

void zavlib_send_context::destroy(zavlib_send_context* context) {
  if (!context) return;
  {
    std::unique_lock lock(context->submission_lock_);
    Utilities::Thread::worker_thread_wait(context->async_worker_);
    Utilities::Thread::worker_thread_wait(context->async_proxy_worker_);
    Utilities::Thread::worker_thread_wait(context->async_full_worker_);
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
