// The send fan-out of the plug-in detection: one parent instance per sender, one child per
// plug-in that accepted. A frame given to the parent goes to every child with one shared
// completion counter, so the sender's completion fires once, after the last plug-in is done with
// the data. Children pass a frame on only while their plug-in wants its kind, and merge what the
// plug-ins report into one report to the sender.
#include <algorithm>
#include <new>

#include "core/block_pool.h"
#include "plugins/plugin_detection.h"

namespace Processing::ZAV::plugins {

namespace {

using Plugins::Lib::memory::block_pool;
using Plugins::Lib::memory::process_block_pool;

// The counters' pool: a counter per fanned-out call, reused so that sending does not allocate
// in the steady state. Made on first use, so that loading the library allocates nothing.
block_pool& completion_pool() {
  static process_block_pool pool;
  return pool.get();
}

// Counts the children still to complete one call; the last one completes the caller's completion
// and gives the counter back.
class async_completion_count final : public ZAV_send_async_completion {
 public:
  async_completion_count(int32_t children, ZAV_send_async_completion* host)
      : count_(children), host_(host) {}

  static async_completion_count* make(int32_t children, ZAV_send_async_completion* host) {
    void* block = completion_pool().allocate(sizeof(async_completion_count), 8);
    return new (block) async_completion_count(children, host);
  }

  void complete() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ZAV_send_async_completion* const host = host_;
    this->~async_completion_count();
    completion_pool().release(this);
    if (host) host->complete();
  }

 private:
  ~async_completion_count() = default;

  std::atomic<int32_t> count_;
  ZAV_send_async_completion* const host_;
};

void complete_now(ZAV_send_async_completion* completion) {
  if (completion) completion->complete();
}

// Stores a 0-or-1 state and gives the difference it made.
int32_t exchange_flag(std::atomic<int32_t>& flag, bool value) {
  const int32_t now = value ? 1 : 0;
  return now - flag.exchange(now, std::memory_order_acq_rel);
}

}  // namespace

class plugin_detection::send_parent_instance final : public send_inst_interface {
 public:
  explicit send_parent_instance(send_data_callbacks_type* host) : host_(host) {}

  void send_frame(const plugin_send_data_t* data, ZAV_send_async_completion* completion) override;
  void send_gated(const void* data, ZAV_send_async_completion* completion) override;
  void send_always(const void* data, ZAV_send_async_completion* completion) override;

  void add_child(send_child_instance* child) {
    std::unique_lock guard(children_lock_);
    children_.push_back(child);
  }
  // Destroys the children, last first; no call may run on the parent.
  void destroy_children();
  bool has_children() const { return !children_.empty(); }

  void merge_pair_flags(int32_t first, int32_t second) {
    std::unique_lock guard(flags_lock_);
    first_pair_sum_ += first;
    second_pair_sum_ += second;
    host_->set_pair_flags(first_pair_sum_ != 0, second_pair_sum_ != 0);
  }
  void merge_wanted_flags(int32_t video, int32_t audio, int32_t gated) {
    std::unique_lock guard(flags_lock_);
    wanted_video_sum_ += video;
    wanted_audio_sum_ += audio;
    wanted_gated_sum_ += gated;
    host_->set_wanted_flags(wanted_video_sum_ != 0, wanted_audio_sum_ != 0,
                            wanted_gated_sum_ != 0);
  }
  send_data_callbacks_type* host() const { return host_; }

 private:
  template <typename Call>
  void fan_out(ZAV_send_async_completion* completion, Call call);

  std::shared_mutex children_lock_;
  std::vector<send_child_instance*> children_;
  std::shared_mutex flags_lock_;
  int32_t wanted_video_sum_ = 0;
  int32_t wanted_audio_sum_ = 0;
  int32_t wanted_gated_sum_ = 0;
  int32_t first_pair_sum_ = 0;
  int32_t second_pair_sum_ = 0;
  send_data_callbacks_type* const host_;
};

class plugin_detection::send_child_instance final : public send_data_callbacks_type,
                                                    public send_inst_interface {
 public:
  send_child_instance(send_parent_instance* parent, ZAV_plugin_interface_v2::send_interface* send)
      : parent_(parent), send_(send) {}

  // Towards the host, called by the plug-in.
  void forward(void* argument) override { parent_->host()->forward(argument); }
  void set_pair_flags(bool first, bool second) override {
    const int32_t d1 = exchange_flag(first_pair_, first);
    const int32_t d2 = exchange_flag(second_pair_, second);
    if (d1 != 0 || d2 != 0) parent_->merge_pair_flags(d1, d2);
  }
  void set_wanted_flags(bool video, bool audio, bool gated) override {
    const int32_t d1 = exchange_flag(wanted_video_, video);
    const int32_t d2 = exchange_flag(wanted_audio_, audio);
    const int32_t d3 = exchange_flag(wanted_gated_, gated);
    if (d1 != 0 || d2 != 0 || d3 != 0) parent_->merge_wanted_flags(d1, d2, d3);
  }

  // Towards the plug-in.
  void send_frame(const plugin_send_data_t* data, ZAV_send_async_completion* completion) override {
    const uint32_t kind = data ? data->kind : 2;
    const bool wanted = (kind == 0 && wanted_video_.load(std::memory_order_acquire)) ||
                        (kind == 1 && wanted_audio_.load(std::memory_order_acquire));
    if (wanted)
      instance_->send_frame(data, completion);
    else
      complete_now(completion);
  }
  void send_gated(const void* data, ZAV_send_async_completion* completion) override {
    if (wanted_gated_.load(std::memory_order_acquire))
      instance_->send_gated(data, completion);
    else
      complete_now(completion);
  }
  void send_always(const void* data, ZAV_send_async_completion* completion) override {
    instance_->send_always(data, completion);
  }

  // Asks the plug-in for its instance; true when it accepted.
  bool open(const void* settings) {
    const plugin_send_create_t desc{settings, static_cast<send_data_callbacks_type*>(this)};
    if (send_->create(&instance_, &desc) && instance_) return true;
    instance_ = nullptr;
    return false;
  }
  void close() {
    if (instance_) send_->destroy(instance_);
    instance_ = nullptr;
  }

 private:
  send_inst_interface* instance_ = nullptr;
  send_parent_instance* const parent_;
  ZAV_plugin_interface_v2::send_interface* const send_;
  std::atomic<int32_t> wanted_video_{0};
  std::atomic<int32_t> wanted_audio_{0};
  std::atomic<int32_t> wanted_gated_{0};
  std::atomic<int32_t> first_pair_{0};
  std::atomic<int32_t> second_pair_{0};
};

template <typename Call>
void plugin_detection::send_parent_instance::fan_out(ZAV_send_async_completion* completion,
                                                     Call call) {
  std::shared_lock guard(children_lock_);
  async_completion_count* counter = nullptr;
  try {
    counter = async_completion_count::make(static_cast<int32_t>(children_.size()), completion);
  } catch (const std::bad_alloc&) {
    // No counter: the data goes nowhere, and the caller may reuse it at once.
    complete_now(completion);
    return;
  }
  for (send_child_instance* child : children_) call(*child, counter);
}

void plugin_detection::send_parent_instance::send_frame(const plugin_send_data_t* data,
                                                        ZAV_send_async_completion* completion) {
  fan_out(completion, [data](send_child_instance& c, ZAV_send_async_completion* counter) {
    c.send_frame(data, counter);
  });
}

void plugin_detection::send_parent_instance::send_gated(const void* data,
                                                        ZAV_send_async_completion* completion) {
  fan_out(completion, [data](send_child_instance& c, ZAV_send_async_completion* counter) {
    c.send_gated(data, counter);
  });
}

void plugin_detection::send_parent_instance::send_always(const void* data,
                                                         ZAV_send_async_completion* completion) {
  fan_out(completion, [data](send_child_instance& c, ZAV_send_async_completion* counter) {
    c.send_always(data, counter);
  });
}

void plugin_detection::send_parent_instance::destroy_children() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    (*it)->close();
    delete *it;
  }
  children_.clear();
}

bool plugin_detection::send_create(send_inst_interface** out, const plugin_send_create_t* desc) {
  if (!out) return false;
  *out = nullptr;
  if (!desc || !desc->callbacks) return false;
  auto* parent = new (std::nothrow) send_parent_instance(desc->callbacks);
  if (!parent) return false;
  *out = parent;
  {
    std::shared_lock guard(plugins_lock_);
    for (const plugin_entry& entry : plugins_) {
      if (!entry.send) continue;
      auto* child = new (std::nothrow) send_child_instance(parent, entry.send);
      if (!child) continue;
      if (!child->open(desc->settings)) {
        delete child;
        continue;
      }
      try {
        parent->add_child(child);
      } catch (const std::bad_alloc&) {
        child->close();
        delete child;
      }
    }
  }
  if (parent->has_children()) return true;
  send_destroy(parent);
  *out = nullptr;
  return false;
}

void plugin_detection::send_destroy(send_inst_interface* instance) {
  if (!instance) return;
  // Only send_create hands out send instances: every one is a parent.
  auto* parent = static_cast<send_parent_instance*>(instance);
  parent->destroy_children();
  delete parent;
}

int64_t plugin_detection::completion_allocations() {
  return completion_pool().system_allocations();
}

}  // namespace Processing::ZAV::plugins
