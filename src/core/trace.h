// The process-wide trace hook: diagnostic texts of the clocks and thread utilities go to an
// observer that a program installs. The library installs none, so these texts exist only for a
// program that asks for them.
#pragma once

#include <functional>

namespace Utilities::Thread {

using trace_hook = std::function<void(const char* text)>;

bool trace_hook_installed();

// Replaces the hook (an empty function removes it). The old hook is destroyed after the swap,
// outside the lock, so a hook may hold resources whose release takes time.
void set_trace_hook(trace_hook hook);

// Formats "[tag] text\n" and hands it to the hook; does nothing when no hook is set. Trailing
// carriage returns and line feeds of the text are replaced by one line feed. The hook runs under
// the shared side of the hook's lock: it must not install a hook itself.
void trace(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Utilities::Thread
