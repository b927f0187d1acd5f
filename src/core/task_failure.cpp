#include "core/task_failure.h"

#include <cstdio>
#include <exception>

#include "core/logger.h"

namespace Utilities::Thread {

namespace {
// To the log file when logging is on, else to standard error: a failed task must leave a trace
// either way.
void write_report(const char* runner, const char* what) noexcept {
  using namespace Processing::ZAV::Config;
  constexpr const char* format = "a task of %s ended with an exception: %s";
  runner = runner ? runner : "a worker";
  try {
    const auto log = get_logger("zav");
    if (log->is_enabled_for(log_level::error)) {
      log->log(log_level::error, format, runner, what);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "zav: ");
  std::fprintf(stderr, format, runner, what);
  std::fprintf(stderr, "\n");
}
}  // namespace

void report_task_failure(const char* runner, const std::exception_ptr& error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
    write_report(runner, "no exception");
  } catch (const std::exception& e) {
    write_report(runner, e.what());
  } catch (...) {
    write_report(runner, "an exception that is not a std::exception");
  }
}

}  // namespace Utilities::Thread
