/*
 * Checks thread naming, priority setting and the mapping of a priority onto a scheduler's range.
 * Name and priority changes run on a fresh std::thread that is joined, so the test's own thread
 * keeps its name and scheduling.
 */
#include "core/thread_attributes.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "support/thread_check.h"

namespace {

using namespace Utilities::Thread;
using zav::test::current_thread_name;

TEST(thread_attributes, names_up_to_15_characters) {
  std::thread([] {
    EXPECT_TRUE(set_thread_name("zav:udp-dec"));
    EXPECT_EQ("zav:udp-dec", current_thread_name());
    EXPECT_TRUE(set_thread_name("exactly15chars."));
    EXPECT_EQ("exactly15chars.", current_thread_name());
    // 16 characters: refused, not shortened.
    EXPECT_FALSE(set_thread_name("sixteen-chars-xx"));
    EXPECT_EQ("exactly15chars.", current_thread_name());
    EXPECT_FALSE(set_thread_name(nullptr));
  }).join();
}

TEST(thread_attributes, naming_traces_under_thread_tag) {
  std::vector<std::string> texts;
  // The hook collects every trace text; it is cleared before the check so later traces can't reach
  // the captured vector.
  set_trace_hook([&](const char* text) { texts.emplace_back(text); });
  std::thread([] { set_thread_name("zavs:send"); }).join();
  set_trace_hook({});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("[THREAD] Name=zavs:send\n", texts[0]);
}

TEST(thread_attributes, priority_under_default_policy_changes_nothing) {
  std::thread([] {
    int policy_before = -1;
    sched_param before{};
    pthread_getschedparam(pthread_self(), &policy_before, &before);
    // Under the default policy none of these values, out-of-range ones included, changes the
    // policy or its priority.
    for (int priority : {-100, 0, 100, 1000}) set_thread_priority(priority);
    int policy_after = -1;
    sched_param after{};
    pthread_getschedparam(pthread_self(), &policy_after, &after);
    EXPECT_EQ(policy_before, policy_after);
    EXPECT_EQ(before.sched_priority, after.sched_priority);
  }).join();
}

TEST(thread_attributes, priority_maps_onto_the_range) {
  struct row {
    int priority, min, max, value;
  };
  // The rows fit a linear map of -100..100 onto min..max that rounds halves up: 50 gives 1 + 150 *
  // 98 / 200 = 74.5, so 75, and -50 gives 25.5, so 26.
  const row rows[] = {
      {-100, 1, 99, 1},  {0, 1, 99, 50},   {100, 1, 99, 99},
      {50, 1, 99, 75},   {-50, 1, 99, 26}, {-1000, 1, 99, 1},  // clamped
      {1000, 1, 99, 99},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.value, map_thread_priority(r.priority, r.min, r.max)) << r.priority;
  }
}

}  // namespace
