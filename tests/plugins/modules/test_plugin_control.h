// The test plug-ins' control panel: a test reaches a loaded test plug-in's panel through
// get(test_plugin_control_key) and drives it from there (sources to list, whether to accept, the
// host callbacks it was given). Host and plug-in are built from this one declaration.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/plugin_interface.h"

namespace zav::test {

inline constexpr const char* test_plugin_control_key = "zav-test-plugin-control";
// get(test_plugin_identity_key) gives the library's own name (const char*), e.g.
// "zav_test_plugin_a".
inline constexpr const char* test_plugin_identity_key = "zav-test-plugin-identity";
// How many plug-ins the series libzav_test_plugin_01.so ... holds (tests/plugins/modules).
inline constexpr int test_plugin_series = 20;

struct test_plugin_control {
  using find_changed = ZAV_plugin_interface_v2::find_interface::find_changed_interface;
  using send_callbacks = ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type;

  std::mutex mutex;

  // Finding: the listed sources; get_sources gives null when there are none, unless
  // array_when_empty is set (then a non-null array with a count of 0).
  std::vector<std::pair<std::string, std::string>> sources;
  bool array_when_empty = false;
  std::vector<find_changed*> listeners;
  std::atomic<int> get_sources_calls{0};
  std::atomic<int> release_calls{0};
  // Tells every registered listener that the list changed.
  void notify() {
    std::vector<find_changed*> copy;
    {
      std::lock_guard guard(mutex);
      copy = listeners;
    }
    for (find_changed* listener : copy) listener->on_changed();
  }

  // Receiving: a create is accepted for any source when accept_all, else for a listed name.
  bool accept_all = false;
  std::atomic<int> recv_creates{0};
  std::atomic<int> recv_destroys{0};
  std::atomic<int> open_instances{0};
  ZAV_recv_callbacks* callbacks = nullptr;  // the last accepted instance's host
  std::vector<std::string> sent_texts;       // texts the host sent to the instances
  std::vector<std::string> texts() {
    std::lock_guard guard(mutex);
    return sent_texts;
  }

  // Sending: create accepts when send_accept; completions are held (not completed) while
  // hold_completions is set.
  bool send_accept = true;
  bool hold_completions = false;
  send_callbacks* host = nullptr;  // the last accepted instance's host
  std::atomic<int> frames{0};
  std::atomic<int> gated{0};
  std::atomic<int> always{0};
  std::atomic<int> send_destroys{0};
  std::vector<ZAV_send_async_completion*> held;
  void complete_held() {
    std::vector<ZAV_send_async_completion*> copy;
    {
      std::lock_guard guard(mutex);
      copy.swap(held);
    }
    for (ZAV_send_async_completion* c : copy) c->complete();
  }

  // Lifetime: the root object's deleter ran.
  std::atomic<int> deleted{0};
};

}  // namespace zav::test
