// A plug-in for tests, linked into several separate libraries (each with its own panel and
// identity): ZAV_TEST_PLUGIN_MODE 0 offers finding, receiving and sending; 1 refuses in its entry
// point after filling the pointer; 2 returns true and leaves the pointer empty.
#include <strings.h>

#include <memory>

#include "test_plugin_control.h"

// The library's name, from the file compiled into this library alone.
extern "C" __attribute__((visibility("hidden"))) const char zav_test_plugin_identity[];

namespace {

using zav::test::test_plugin_control;

// Keys compare by text, not by address, so a host's own copy of the key string still matches. A
// null key never matches.
bool is_key(const void* key, const char* name) {
  return key && std::strcmp(static_cast<const char*>(key), name) == 0;
}

// Each library holds one panel, shared by every object it hands out. Tests reach it through get.
test_plugin_control panel;

class instance final : public plugin_recv_instance {
 public:
  // Each metadata text is recorded under the panel mutex; a null text is stored as an empty
  // string.
  bool send_metadata(const char* xml, int64_t) override {
    std::lock_guard guard(panel.mutex);
    panel.sent_texts.push_back(xml ? xml : "");
    return true;
  }
};

class receiving final : public ZAV_plugin_interface_v2::recv_interface {
 public:
  // The create count is atomic and is bumped before the lock. A create is accepted when accept_all
  // is set or when any listed source's name equals desc->name ignoring case. A null name matches
  // nothing unless accept_all is set. On refusal, out is left untouched.
  bool create(plugin_recv_instance** out, const plugin_recv_create_t* desc) override {
    ++panel.recv_creates;
    std::lock_guard guard(panel.mutex);
    // Source names compare without regard to case.
    bool accept = panel.accept_all;
    for (const auto& source : panel.sources)
      accept = accept || (desc->name && strcasecmp(source.first.c_str(), desc->name) == 0);
    if (!accept) return false;
    *out = new instance;
    // Only the latest accepted create's callbacks are kept.
    panel.callbacks = desc->callbacks;
    ++panel.open_instances;
    return true;
  }
  // The instance is deleted through its concrete type, since create made it with new instance.
  void destroy(plugin_recv_instance* i) override {
    ++panel.recv_destroys;
    --panel.open_instances;
    delete static_cast<instance*>(i);
  }
};

class finding final : public ZAV_plugin_interface_v2::find_interface {
 public:
  // Listeners are appended without a duplicate check; remove_listener below erases only the first
  // match.
  void add_listener(find_changed_interface* listener) override {
    std::lock_guard guard(panel.mutex);
    panel.listeners.push_back(listener);
  }
  void remove_listener(find_changed_interface* listener) override {
    std::lock_guard guard(panel.mutex);
    for (auto it = panel.listeners.begin(); it != panel.listeners.end(); ++it) {
      if (*it == listener) {
        panel.listeners.erase(it);
        break;
      }
    }
  }
  // When this returns non-null, the mutex stays locked, so the caller must call release_sources
  // once, which unlocks it. The array's entries point into panel.sources strings, which the held
  // mutex keeps from changing. On a null return the mutex is already unlocked. count is set in
  // both cases.
  const plugin_source_t* get_sources(uint32_t* count) override {
    ++panel.get_sources_calls;
    panel.mutex.lock();
    array_.clear();
    for (const auto& source : panel.sources)
      array_.push_back({source.first.c_str(), source.second.c_str()});
    if (count) *count = static_cast<uint32_t>(array_.size());
    if (array_.empty() && !panel.array_when_empty) {
      panel.mutex.unlock();
      return nullptr;
    }
    // A non-null sentinel for an empty list, given only when array_when_empty is set.
    static const plugin_source_t none{nullptr, nullptr};
    return array_.empty() ? &none : array_.data();  // the mutex stays held until release
  }
  void release_sources() override {
    ++panel.release_calls;
    panel.mutex.unlock();
  }

 private:
  std::vector<plugin_source_t> array_;
};

class sending_instance final : public ZAV_plugin_interface_v2::send_interface::send_inst_interface {
 public:
  void send_frame(const plugin_send_data_t*, ZAV_send_async_completion* c) override {
    ++panel.frames;
    finish(c);
  }
  void send_gated(const void*, ZAV_send_async_completion* c) override {
    ++panel.gated;
    finish(c);
  }
  void send_always(const void*, ZAV_send_async_completion* c) override {
    ++panel.always;
    finish(c);
  }

 private:
  // While hold_completions is set, the completion is parked in held for complete_held. Otherwise
  // it is completed after the guard is released, so a completion that takes the panel mutex cannot
  // deadlock on the non-recursive std::mutex.
  static void finish(ZAV_send_async_completion* c) {
    {
      std::lock_guard guard(panel.mutex);
      if (panel.hold_completions) {
        panel.held.push_back(c);
        return;
      }
    }
    c->complete();
  }
};

class sending final : public ZAV_plugin_interface_v2::send_interface {
 public:
  // When send_accept is false, the create is refused and out is left alone. On success the host
  // callbacks are stored for tests to call.
  bool create(send_inst_interface** out, const plugin_send_create_t* desc) override {
    std::lock_guard guard(panel.mutex);
    if (!panel.send_accept) return false;
    panel.host = desc->callbacks;
    *out = new sending_instance;
    return true;
  }
  void destroy(send_inst_interface* i) override {
    ++panel.send_destroys;
    delete static_cast<sending_instance*>(i);
  }
};

// The three services are members, so the pointers recv, send and find return live as long as the
// plugin object.
class plugin final : public ZAV_plugin_interface_v2 {
 public:
  bool valid() override { return true; }
  recv_interface* recv() override { return &receiving_; }
  send_interface* send() override { return &sending_; }
  find_interface* find() override { return &finding_; }
  // The control key gives the panel and the identity key gives this library's name. Any other key,
  // or null, gives nullptr.
  void* get(const void* key) override {
    if (is_key(key, zav::test::test_plugin_control_key)) return &panel;
    if (is_key(key, zav::test::test_plugin_identity_key))
      return const_cast<char*>(zav_test_plugin_identity);
    return nullptr;
  }

 private:
  receiving receiving_;
  finding finding_;
  sending sending_;
};

}  // namespace

// The deleter bumps panel.deleted before deleting, so a test can see when the host dropped its
// last reference to the root object. In mode 1 out is filled even though the call returns false.
extern "C" __attribute__((visibility("default"))) bool zav_plugin_v2(
    std::shared_ptr<ZAV_plugin_interface_v2>* out) {
  if (ZAV_TEST_PLUGIN_MODE == 2) return true;
  *out = std::shared_ptr<ZAV_plugin_interface_v2>(new plugin, [](ZAV_plugin_interface_v2* p) {
    ++panel.deleted;
    delete static_cast<plugin*>(p);
  });
  return ZAV_TEST_PLUGIN_MODE == 0;
}
