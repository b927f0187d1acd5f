// The single-job worker thread: one named thread that runs one job at a time. Its owner posts a
// job, may post the next one (which waits until the first has finished), and waits for idleness
// before it reads what the job wrote; that wait is the only ordering point between owner and job.
// Posting passes three pointers and allocates nothing, which keeps codec slices cheap to hand out.
//
// One owner drives a worker at a time. Every function accepts a null worker and then does
// nothing (returning false where it returns a value).
#pragma once

namespace Utilities::Thread {

struct worker_thread;

// Runs on the worker's thread, without the worker's lock. An exception that escapes it is
// reported and the worker goes on.
using worker_thread_job_fn = void (*)(worker_thread* worker, void* first, void* second);

// Creates a worker named `name` (null: unnamed; a name the platform refuses, longer than 15
// characters, leaves the thread with the name it inherits). With start_now the thread starts
// here, otherwise with the first post. Null when memory runs out.
worker_thread* worker_thread_create(bool start_now, const char* name);

// Starts the thread unless it runs; true when a thread runs afterwards.
bool worker_thread_start(worker_thread* worker);

// Hands one job to the worker, starting it when needed; waits first until a previous job has
// finished. A null job, or a worker whose thread cannot be started, runs nothing.
void worker_thread_post(worker_thread* worker, worker_thread_job_fn job, void* first, void* second);

// Returns when the worker has no job pending or running.
void worker_thread_wait(worker_thread* worker);

// Waits until idle, then ends the thread and joins it. The worker can be started again.
void worker_thread_stop(worker_thread* worker);

// Stops the worker and frees it.
void worker_thread_destroy(worker_thread* worker);

}  // namespace Utilities::Thread
