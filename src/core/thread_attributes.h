// Naming and prioritising the calling thread. Every named thread of the library calls
// set_thread_name first, with a short "area:role" name, so that `top -H` shows the library's own
// vocabulary.
#pragma once

namespace Utilities::Thread {

// Traces "Name=<name>" under the tag "THREAD", then sets the calling thread's name. False when
// the platform refuses it (more than 15 characters); the name is never shortened.
bool set_thread_name(const char* name);

// Asks for a priority on the scale -100 (lowest) to 100 (highest), mapped onto the range of the
// platform's default scheduling policy. Under Linux's default time-sharing policy that range is
// empty and nothing changes. Failures are traced, never returned.
void set_thread_priority(int priority);

// The value set_thread_priority asks for within [min, max]; the caller has checked max > min.
int map_thread_priority(int priority, int min, int max);

}  // namespace Utilities::Thread
