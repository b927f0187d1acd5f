// Where an exception that escaped a task of a pool or worker thread is reported. The thread that
// ran the task goes on with the next one: a task that throws (a remote control request, say) must
// not end the process.
#pragma once

#include <exception>

namespace Utilities::Thread {

// Reports the exception held by `error` as having escaped a task run by `runner` (a short text
// such as "thread_pool" or the worker's name). Never throws.
void report_task_failure(const char* runner, const std::exception_ptr& error) noexcept;

}  // namespace Utilities::Thread
