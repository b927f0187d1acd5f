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

#include "codec/kestrel/kestrel_pool_fitting.h"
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

// How long workers woken ahead of a run (kestrel_decoder_workers_wake) watch for it before they
// sleep again: the caller wakes them when its frame arrives, a conversion or a reassembly before
// the pass, so that they are running when it opens.
constexpr std::chrono::microseconds ahead_linger_time{200};

// Set in the wake word by kestrel_decoder_workers_wake beside the generation of the last run.
constexpr uint32_t wake_bit = 1u << 31;
constexpr uint32_t generation_mask = kestrel_work_share::generation_mask;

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
  // The generation of the open run, with wake_bit set by a call to wake (and a new value to
  // stop): the workers wait for it to change, each on a bit of its own, so that one call wakes
  // just the workers that take part.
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
  // What each worker took of the run it last took part in: the run's generation in the high
  // half, its pieces in the low. Stored before the worker finishes its last piece, so the caller
  // reads it after the join.
  std::atomic<uint64_t> took[thread_count] = {};
  // The workers that runs use now (0 .. thread_count), fitted to the frame budget; read by wake.
  std::atomic<int> fitted{thread_count};
  kestrel_pool_fitting fitting;  // the caller's own
  std::thread threads[thread_count];
  std::atomic<int> running{0};  // threads started, a prefix of `threads`
  bool started = false;
  char name[16] = "ksqd";
};

namespace {

// One call wakes just the first `workers` workers: each sleeps on a bit of its own.
void wake_workers(kestrel_decoder_workers* pool, int workers) {
  if (workers > 0) Utilities::Thread::futex_wake_all(pool->wake, (1u << workers) - 1);
}

// Takes pieces of run `generation` until none is left. The last piece is finished only after
// the thread's count is stored, so the caller sees every count once the run has ended.
void take_pieces(kestrel_decoder_workers* pool, uint32_t generation, int thread) {
  if (thread < thread_count && thread >= pool->taking.load(std::memory_order_relaxed)) return;
  const int lane = pool->in_turn.load(std::memory_order_relaxed) ? 0 : thread;
  uint32_t count = 0;
  for (int32_t k = pool->share.take(generation, lane); k >= 0;) {
    pool->fn(pool->arg, k, thread);
    ++count;
    const int32_t next = pool->share.take(generation, lane);
    if (next < 0 && thread < thread_count)
      pool->took[thread].store(uint64_t{generation} << 32 | count, std::memory_order_relaxed);
    pool->share.finish();
    k = next;
  }
}

// `seen` is the generation when the thread was started: a run opened before the thread got
// going still counts as new.
void worker_main(kestrel_decoder_workers* pool, int index, uint32_t seen) {
  pthread_setname_np(pthread_self(), pool->name);
  long preempted = preemptions();
  int runs = 0;       // runs in the current window
  bool calm = false;  // no other thread took this one's processor in the last whole window
  for (clock::duration linger = clock::duration::zero();;) {
    seen = Utilities::Thread::futex_wait_change_lingering(pool->wake, seen, linger, 1u << index);
    if (pool->stop.load(std::memory_order_acquire)) return;
    take_pieces(pool, seen & generation_mask, index);  // the run may be open still
    if (seen & wake_bit) {
      // Woken ahead of a run: watch for it while nothing else wants the processor.
      linger = calm ? clock::duration(ahead_linger_time) : clock::duration::zero();
      continue;
    }
    if (++runs == calm_runs) {
      const long now = preemptions();
      calm = now == preempted;
      preempted = now;
      runs = 0;
    }
    linger = calm && pool->linger.load(std::memory_order_relaxed) ? clock::duration(linger_time)
                                                                  : clock::duration::zero();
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
    pool->running.store(k + 1, std::memory_order_release);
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
  wake_workers(pool, thread_count);
  const int running = pool->running.load(std::memory_order_relaxed);
  for (int k = 0; k < running; ++k) pool->threads[k].join();
  delete pool;
}

void kestrel_decoder_workers_wake(kestrel_decoder_workers* pool) {
  if (!pool) return;
  const int workers =
      std::min(pool->fitted.load(std::memory_order_relaxed),
               pool->running.load(std::memory_order_acquire));
  if (workers <= 0) return;
  if ((pool->wake.fetch_or(wake_bit, std::memory_order_acq_rel) & wake_bit) == 0)
    wake_workers(pool, workers);
}

int kestrel_decoder_workers_fitted(const kestrel_decoder_workers* pool) {
  return pool ? pool->fitted.load(std::memory_order_relaxed) : 0;
}

namespace {

// `lanes`: null for lanes of equal numbers; `threads`: how many take part, the caller included.
void run(kestrel_decoder_workers* pool, kestrel_piece_fn fn, void* arg, int pieces,
         const int* lanes, bool in_turn, int threads) {
  if (pool && !pool->started && pieces > 1 && threads > 1) start_threads(pool);
  if (!pool || pool->running.load(std::memory_order_relaxed) == 0 || pieces < 2 ||
      threads < 2) {
    for (int k = 0; k < pieces; ++k) fn(arg, k, thread_count);
    return;
  }
  const auto start = clock::now();
  const int workers = std::min({threads - 1, pool->running.load(std::memory_order_relaxed),
                                pool->fitted.load(std::memory_order_relaxed)});
  if (workers == 0) {
    for (int k = 0; k < pieces; ++k) fn(arg, k, thread_count);
    const auto end = clock::now();
    const int fitted = pool->fitting.run_done(start, end, nullptr, 0, pieces);
    pool->fitted.store(fitted, std::memory_order_relaxed);
    pool->last_end = end;
    return;
  }
  pool->linger.store(start - pool->last_end <= linger_time, std::memory_order_relaxed);
  pool->fn = fn;
  pool->arg = arg;
  pool->in_turn.store(in_turn, std::memory_order_relaxed);
  pool->taking.store(workers, std::memory_order_relaxed);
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
  wake_workers(pool, workers);
  take_pieces(pool, generation, thread_count);
  pool->share.wait();
  const auto end = clock::now();
  int took[thread_count] = {};
  for (int k = 0; k < workers; ++k) {
    const uint64_t t = pool->took[k].load(std::memory_order_relaxed);
    took[k] = static_cast<uint32_t>(t >> 32) == generation ? static_cast<int>(t & 0xffffffffu) : 0;
  }
  pool->fitted.store(pool->fitting.run_done(start, end, took, workers, pieces),
                     std::memory_order_relaxed);
  pool->last_end = end;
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
