#include "core/task_failure.h"

#include <cstdio>
#include <exception>

namespace Utilities::Thread {

namespace {
void write_report(const char* runner, const char* what) noexcept {
  std::fprintf(stderr, "zav: a task of %s ended with an exception: %s\n",
               runner ? runner : "a worker", what);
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
