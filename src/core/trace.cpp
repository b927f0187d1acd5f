/*
 * Keeps one process-wide trace hook behind a reader/writer lock. set_trace_hook swaps it under the
 * exclusive side, and trace formats its text and calls the hook under the shared side. The slot is
 * made on first use and freed only when the library is unloaded.
 */
#include "core/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/unload_hook.h"

namespace Utilities::Thread {

namespace {

struct hook_slot {
  std::shared_mutex lock;
  trace_hook hook;
};

hook_slot& slot() {
  // Never destroyed at exit (an unload frees it): threads may still trace while the process exits.
  static hook_slot* s = Processing::ZAV::Plugins::Lib::keep_until_unload(new hook_slot);
  return *s;
}

}  // namespace

bool trace_hook_installed() {
  hook_slot& s = slot();
  std::shared_lock lock(s.lock);
  return static_cast<bool>(s.hook);
}

void set_trace_hook(trace_hook hook) {
  hook_slot& s = slot();
  {
    std::unique_lock lock(s.lock);
    std::swap(s.hook, hook);
  }
  // `hook` now holds the old hook and goes here, unlocked.
}

void trace(const char* tag, const char* format, ...) {
  hook_slot& s = slot();
  std::shared_lock lock(s.lock);
  if (!s.hook) return;

  if (!tag) tag = "";
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // A va_list that vsnprintf has consumed cannot be read again, so the length is measured on a
  // copy and `args` stays intact for the real write.
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    va_end(args);
    return;
  }

  const size_t tag_length = std::strlen(tag);
  // "[" tag "] " text "\n" NUL
  std::string text(tag_length + static_cast<size_t>(length) + 5, '\0');
  text[0] = '[';
  std::memcpy(text.data() + 1, tag, tag_length);
  text[tag_length + 1] = ']';
  text[tag_length + 2] = ' ';
  char* body = text.data() + tag_length + 3;
  std::vsnprintf(body, static_cast<size_t>(length) + 1, format, args);
  va_end(args);

  // Example: tag "io" and text "ok\n" give length 3 and a buffer of 10. The body is written from
  // index 5, "\n" is stripped to end 2, and c_str() then yields "[io] ok\n".
  size_t end = static_cast<size_t>(length);
  while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n')) --end;
  body[end] = '\n';
  body[end + 1] = '\0';
  s.hook(text.c_str());
}

}  // namespace Utilities::Thread
