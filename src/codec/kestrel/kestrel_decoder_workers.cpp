#include "codec/kestrel/kestrel_decoder_workers.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "codec/kestrel/kestrel_work_share.h"
#include "core/futex_word.h"

namespace Processing::ZAV::Codecs {

namespace {

constexpr int thread_count = kestrel_decoder_threads - 1;  // and the caller

using clock = std::chrono::steady_clock;

// How long the workers watch for the next run after one, before they sleep, while runs come back
// to back (the last one started within this time of the end of the one before): longer than what
// a caller does between two passes or frames (rate control, a join, the next call's set-up), so
// that the next run finds them awake; a few hundred microseconds of CPU at most when none comes.
// A caller that paces its frames (one every 16 ms or more) keeps idle workers asleep instead.
constexpr std::chrono::microseconds linger_time{100};

// Lingering pays only on a machine with processors to spare. Where other threads wait for one, a
// worker that never sleeps leaves the scheduler no idle processor to put them on, so it takes
// the worker's, often in the middle of a piece that the whole pass then waits for: measured at a
// load of 11-12 on 8 processors, the mean frame took 10-17 % longer with workers that always
// lingered. So a worker lingers only after this many runs in a row in which no other thread took
// its processor. Fewer runs catch more back-to-back frames on a lightly loaded machine (at a load
// of 4-7, four workers gained 12-21 % with 4 runs, 7-12 % with 8, 5-9 % with 32).
constexpr int calm_runs = 4;

// A worker reads its count of preemptions (a system call) once every calm_runs runs, not after
// every run: it lingers after a window of calm_runs runs in which no other thread took its
// processor, and the first window with a preemption stops it lingering.

// Times the calling thread has been taken off its processor for another thread so far.
long preemptions() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nivcsw;
}

}  // namespace

struct kestrel_decoder_workers {
  // The generation of the open run (and a new value to stop): every worker wakes on it.
  std::atomic<uint32_t> wake{0};
  kestrel_work_share share;
  std::atomic<bool> stop{false};
  // Written by the caller before it opens a run, read by the threads that take its pieces.
  kestrel_piece_fn fn = nullptr;
  void* arg = nullptr;
  // How the open run is shared: from the front in turn or in lanes, and how many workers take
  // part. Written before the run's generation; a worker that wakes late may see the next run's,
  // but takes nothing then.
  std::atomic<bool> in_turn{false};
  std::atomic<int> taking{thread_count};
  // Whether the workers may linger after the open run: it started within linger_time of the end
  // of the one before (last_end, the caller's own).
  std::atomic<bool> linger{false};
  clock::time_point last_end{};
  std::thread threads[thread_count];
  int running = 0;  // threads started, a prefix of `threads`
  bool started = false;
  char name[16] = "ksqd";
};

namespace {

void take_pieces(kestrel_decoder_workers* pool, uint32_t generation, int thread) {
  if (thread < thread_count && thread >= pool->taking.load(std::memory_order_relaxed)) return;
  const int lane = pool->in_turn.load(std::memory_order_relaxed) ? 0 : thread;
  for (int32_t k; (k = pool->share.take(generation, lane)) >= 0;) {
    pool->fn(pool->arg, k, thread);
    pool->share.finish();
  }
}

// `seen` is the generation when the thread was started: a run opened before the thread got
// going still counts as new.
void worker_main(kestrel_decoder_workers* pool, int index, uint32_t seen) {
  pthread_setname_np(pthread_self(), pool->name);
  long preempted = preemptions();
  int runs = 0;       // runs in the current window
  bool calm = false;  // no other thread took this one's processor in the last whole window
  for (bool linger = false;;) {
    seen = Utilities::Thread::futex_wait_change_lingering(
        pool->wake, seen, linger ? linger_time : clock::duration::zero());
    if (pool->stop.load(std::memory_order_acquire)) return;
    take_pieces(pool, seen, index);
    if (++runs == calm_runs) {
      const long now = preemptions();
      calm = now == preempted;
      preempted = now;
      runs = 0;
    }
    linger = calm && pool->linger.load(std::memory_order_relaxed);
  }
}

void start_threads(kestrel_decoder_workers* pool) {
  pool->started = true;
  const uint32_t now = pool->wake.load(std::memory_order_relaxed);
  for (int k = 0; k < thread_count; ++k) {
    try {
      pool->threads[k] = std::thread(worker_main, pool, k, now);
    } catch (const std::system_error&) {
      return;
    }
    pool->running = k + 1;
  }
}

}  // namespace

kestrel_decoder_workers* kestrel_decoder_workers_create(const char* name) {
  auto* pool = new (std::nothrow) kestrel_decoder_workers();
  if (pool && name) {
    std::strncpy(pool->name, name, sizeof pool->name - 1);
    pool->name[sizeof pool->name - 1] = '\0';
  }
  return pool;
}

void kestrel_decoder_workers_destroy(kestrel_decoder_workers* pool) {
  if (!pool) return;
  pool->stop.store(true, std::memory_order_release);
  pool->wake.fetch_add(1, std::memory_order_acq_rel);
  Utilities::Thread::futex_wake_all(pool->wake);
  for (int k = 0; k < pool->running; ++k) pool->threads[k].join();
  delete pool;
}

namespace {

// `lanes`: null for lanes of equal numbers; `threads`: how many take part, the caller included.
void run(kestrel_decoder_workers* pool, kestrel_piece_fn fn, void* arg, int pieces,
         const int* lanes, bool in_turn, int threads) {
  if (pool && !pool->started && pieces > 1 && threads > 1) start_threads(pool);
  if (!pool || pool->running == 0 || pieces < 2 || threads < 2) {
    for (int k = 0; k < pieces; ++k) fn(arg, k, thread_count);
    return;
  }
  pool->linger.store(clock::now() - pool->last_end <= linger_time, std::memory_order_relaxed);
  pool->fn = fn;
  pool->arg = arg;
  pool->in_turn.store(in_turn, std::memory_order_relaxed);
  pool->taking.store(threads - 1, std::memory_order_relaxed);
  uint32_t generation;
  if (in_turn) {
    generation = pool->share.open(static_cast<uint32_t>(pieces), 1);
  } else if (lanes) {
    uint32_t first[kestrel_decoder_threads + 1];
    for (int j = 0; j <= kestrel_decoder_threads; ++j) first[j] = static_cast<uint32_t>(lanes[j]);
    generation = pool->share.open(kestrel_decoder_threads, first);
  } else {
    generation = pool->share.open(static_cast<uint32_t>(pieces), kestrel_decoder_threads);
  }
  pool->wake.store(generation, std::memory_order_release);
  Utilities::Thread::futex_wake_all(pool->wake);
  take_pieces(pool, generation, thread_count);
  pool->share.wait();
  pool->last_end = clock::now();
}

}  // namespace

void kestrel_decoder_workers_run(kestrel_decoder_workers* pool, kestrel_piece_fn fn, void* arg,
                                 int pieces, const int* lanes) {
  run(pool, fn, arg, pieces, lanes, false, kestrel_decoder_threads);
}

void kestrel_decoder_workers_run_in_turn(kestrel_decoder_workers* pool, kestrel_piece_fn fn,
                                         void* arg, int pieces, int threads) {
  run(pool, fn, arg, pieces, nullptr, true, threads);
}

}  // namespace Processing::ZAV::Codecs
