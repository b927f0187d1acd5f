#include "codec/kestrel/kestrel_decoder_workers.h"

#include <pthread.h>
#include <sched.h>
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

// Where the scheduler finds no idle processor for a woken thread (machines that describe no shared
// cache, as many virtual machines do), it puts the thread beside its waker: the workers gather on
// the calling thread's processor and take turns with it there, and four threads code little faster
// than one (measured with 1080p frames one every 16.7 ms on a lightly loaded machine: in three
// frames of four some worker had not started when the caller finished the run). The pool watches
// for that: each worker notes the processor it starts a run's pieces on, and after watch_runs runs
// in which at least crowded_runs found one on the caller's processor or not yet started, the
// workers are kept off the caller's processor, within the processor sets they have (rewritten only
// when the caller moves). Where the scheduler places them well they keep their sets. On a busy
// machine (a worker taken off its processor for another thread in a window of calm_runs runs)
// every processor is taken anyway and keeping the workers off one only adds migrations, so the
// sets are given back, as they are when the workers still start late, and the pool watches again.
constexpr int watch_runs = 8;
constexpr int crowded_runs = 3;
constexpr int max_pause = 64;  // windows: about 8 s of frames at 60 a second

bool same_set(const cpu_set_t& a, const cpu_set_t& b) {
  return CPU_EQUAL(&a, &b);
}

}  // namespace

// A worker's processor set while the pool keeps it off the caller's processor.
struct kestrel_worker_placement {
  cpu_set_t found;  // as found before the pool narrowed it, given back afterwards
  cpu_set_t given;  // as the pool set it
  bool narrowed = false;
  bool not_ours = false;  // changed by someone else after the pool narrowed it: left alone
};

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
  // The processor each worker started the open run's pieces on (-1: not yet).
  std::atomic<int> started_on[thread_count];
  // Windows of calm_runs runs in which some worker was taken off its processor.
  std::atomic<uint32_t> busy_windows{0};
  // The caller's watch: runs in the window, those in which a worker started on the caller's
  // processor or had not started by the run's end, busy_windows at the window's start, the
  // processor the workers are kept off (-1: none).
  int watched = 0;
  int crowded = 0;
  uint32_t busy_seen = 0;
  int kept_off = -1;
  // Windows to wait after the sets were given back before keeping the workers off again, and
  // those left of that wait.
  int pause = 0;
  int held_back = 0;
  kestrel_worker_placement placement[thread_count];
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
    pool->started_on[index].store(sched_getcpu(), std::memory_order_relaxed);
    take_pieces(pool, seen, index);
    if (++runs == calm_runs) {
      const long now = preemptions();
      calm = now == preempted;
      if (!calm) pool->busy_windows.fetch_add(1, std::memory_order_relaxed);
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
  if (pool)
    for (auto& cpu : pool->started_on) cpu.store(-1, std::memory_order_relaxed);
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

// Keeps every worker the pool may place off processor `cpu`, or gives each its set back (cpu -1).
// A set is read before it is written: one that someone else changed since the pool wrote it is
// theirs from then on (one changed to the very set the pool wrote cannot be told apart), and one
// of a single processor, or without `cpu`, is left as it is.
void place_workers(kestrel_decoder_workers* pool, int cpu) {
  pool->kept_off = cpu;
  for (int k = 0; k < pool->running; ++k) {
    kestrel_worker_placement& p = pool->placement[k];
    if (p.not_ours) continue;
    const pthread_t thread = pool->threads[k].native_handle();
    cpu_set_t now;
    CPU_ZERO(&now);
    if (pthread_getaffinity_np(thread, sizeof now, &now) != 0) continue;
    if (p.narrowed && !same_set(now, p.given)) {
      p.narrowed = false;
      p.not_ours = true;
      continue;
    }
    if (!p.narrowed) p.found = now;
    cpu_set_t next = p.found;
    if (cpu >= 0 && CPU_COUNT(&next) > 1) CPU_CLR(cpu, &next);
    if (same_set(next, now)) continue;
    if (pthread_setaffinity_np(thread, sizeof next, &next) != 0) continue;
    p.given = next;
    p.narrowed = !same_set(next, p.found);
  }
}

// After a run that started on processor `cpu`: counts the runs in which a worker started on the
// caller's processor or had not started when the run ended, and at the end of each window keeps
// the workers off the caller's processor, or gives their sets back when they still start late
// there. A busy window of any worker gives them back at once. Each time the sets are given back
// the pool waits twice as many windows as the time before (up to max_pause) before it keeps the
// workers off again, and one window less after each window that paid: on a machine whose load
// comes and goes, the sets do not swing with every busy window.
void watch_placement(kestrel_decoder_workers* pool, int cpu, int workers) {
  if (cpu < 0) return;
  for (int k = 0; k < workers; ++k) {
    const int on = pool->started_on[k].load(std::memory_order_relaxed);
    if (on == cpu || on < 0) {
      ++pool->crowded;
      break;
    }
  }
  const uint32_t busy = pool->busy_windows.load(std::memory_order_relaxed);
  const bool kept = pool->kept_off >= 0;
  bool give_back = kept && busy != pool->busy_seen;
  if (!give_back) {
    if (kept && cpu != pool->kept_off) place_workers(pool, cpu);
    if (++pool->watched < watch_runs) return;
    if (kept) {
      give_back = pool->crowded >= crowded_runs;
      if (!give_back && pool->pause > 0) --pool->pause;
    } else if (pool->held_back > 0) {
      --pool->held_back;
    } else if (pool->crowded >= crowded_runs && busy == pool->busy_seen) {
      place_workers(pool, cpu);
    }
  }
  if (give_back) {
    place_workers(pool, -1);
    pool->pause = std::min(std::max(2 * pool->pause, 1), max_pause);
    pool->held_back = pool->pause;
  }
  pool->busy_seen = busy;
  pool->watched = 0;
  pool->crowded = 0;
}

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
  const int cpu = sched_getcpu();
  for (int k = 0; k < threads - 1; ++k) pool->started_on[k].store(-1, std::memory_order_relaxed);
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
  watch_placement(pool, cpu, std::min(threads - 1, pool->running));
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
