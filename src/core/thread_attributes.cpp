/*
 * Names the calling thread with pthread_setname_np and sets its priority by mapping a -100..100
 * request linearly onto the range of the default attribute policy; failures are only traced.
 */
#include "core/thread_attributes.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "core/trace.h"

namespace Utilities::Thread {

namespace {
constexpr char no_range[] = "Can't change thread priority because there is no priority range.";
}

bool set_thread_name(const char* name) {
  if (!name) return false;
  trace("THREAD", "Name=%s", name);
  return pthread_setname_np(pthread_self(), name) == 0;
}

int map_thread_priority(int priority, int min, int max) {
  const long long span = static_cast<long long>(max) - min;
  // Computed in long long so a wide range cannot overflow, and the +100 rounds to nearest. With
  // min 1 and max 99, -100 gives 1, 100 gives 99 and 0 gives 1 + 9900 / 200 = 50. The clamp
  // catches requests outside -100..100.
  const long long value = min + (span * (static_cast<long long>(priority) + 100) + 100) / 200;
  return static_cast<int>(std::clamp<long long>(value, min, max));
}

void set_thread_priority(int priority) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    trace("THREAD", "Can't create thread attributes");
    return;
  }
  // The policy of a fresh attribute object is the platform's default, not this thread's own.
  int policy = SCHED_OTHER;
  pthread_attr_getschedpolicy(&attributes, &policy);
  const int min = sched_get_priority_min(policy);
  const int max = sched_get_priority_max(policy);
  if (max <= min || max < 1) {
    trace("THREAD", "%s", no_range);
  } else {
    sched_param parameters{};
    parameters.sched_priority = map_thread_priority(priority, min, max);
    if (pthread_setschedparam(pthread_self(), policy, &parameters) != 0) {
      trace("THREAD", "Failure to set the thread priority level");
    }
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace Utilities::Thread
