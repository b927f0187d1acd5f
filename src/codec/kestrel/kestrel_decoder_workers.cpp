#include "codec/kestrel/kestrel_decoder_workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

namespace Processing::ZAV::Codecs {

namespace {

constexpr int thread_count = 3;  // the fourth job runs on the caller
// Polls of a word before sleeping on it: a bounded spin of a microsecond or so, which catches
// a word that is about to change. Longer spins cost more than they save on a loaded machine
// (and in virtual machines, where a pause loop makes the host take the processor away); the
// standard library's atomic wait is not used either, as after its spin it yields the processor
// a dozen times, each of which can cost a whole scheduler slice on a busy machine.
constexpr int spin_polls = 16;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint32_t* futex_word(std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&word);
}

// Sleeps while `word` holds `old` (or returns at once when it does not).
void futex_wait(std::atomic<uint32_t>& word, uint32_t old) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Returns the value of `word` once it differs from `old`: spins, then sleeps on the futex.
uint32_t wait_change(std::atomic<uint32_t>& word, uint32_t old) {
  for (int i = 0; i < spin_polls; ++i) {
    const uint32_t v = word.load(std::memory_order_acquire);
    if (v != old) return v;
    relax();
  }
  for (;;) {
    const uint32_t v = word.load(std::memory_order_acquire);
    if (v != old) return v;
    futex_wait(word, old);
  }
}

}  // namespace

struct kestrel_decoder_workers {
  // Bumped once per run (and once to stop): every worker wakes on it.
  std::atomic<uint32_t> generation{0};
  // Jobs of the current run that the workers have not finished.
  std::atomic<uint32_t> pending{0};
  std::atomic<bool> stop{false};
  // Written by the caller before it bumps the generation, read by the workers after.
  kestrel_slice_job_fn job = nullptr;
  kestrel_row_decoder_t* const* jobs = nullptr;
  std::thread threads[thread_count];
  int running = 0;  // threads started, a prefix of `threads`
  bool started = false;
};

namespace {

// `seen` is the generation when the thread was started: a run posted before the thread got
// going still counts as new.
void worker_main(kestrel_decoder_workers* pool, int index, uint32_t seen) {
  pthread_setname_np(pthread_self(), "ksqd");
  for (;;) {
    seen = wait_change(pool->generation, seen);
    if (pool->stop.load(std::memory_order_acquire)) return;
    pool->job(pool->jobs[index], nullptr);
    if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake_all(pool->pending);
  }
}

void start_threads(kestrel_decoder_workers* pool) {
  pool->started = true;
  const uint32_t now = pool->generation.load(std::memory_order_relaxed);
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

kestrel_decoder_workers* kestrel_decoder_workers_create() {
  return new (std::nothrow) kestrel_decoder_workers();
}

void kestrel_decoder_workers_destroy(kestrel_decoder_workers* pool) {
  if (!pool) return;
  pool->stop.store(true, std::memory_order_release);
  pool->generation.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(pool->generation);
  for (int k = 0; k < pool->running; ++k) pool->threads[k].join();
  delete pool;
}

void kestrel_decoder_workers_run(kestrel_decoder_workers* pool, kestrel_slice_job_fn job,
                                 kestrel_row_decoder_t* const jobs[4]) {
  if (pool && !pool->started) start_threads(pool);
  const int posted = pool ? pool->running : 0;
  if (posted > 0) {
    pool->job = job;
    pool->jobs = jobs;
    pool->pending.store(static_cast<uint32_t>(posted), std::memory_order_relaxed);
    pool->generation.fetch_add(1, std::memory_order_acq_rel);
    futex_wake_all(pool->generation);
  }
  for (int k = posted; k < 4; ++k) job(jobs[k], nullptr);
  if (posted > 0) {
    for (uint32_t left = pool->pending.load(std::memory_order_acquire); left != 0;)
      left = wait_change(pool->pending, left);
  }
}

}  // namespace Processing::ZAV::Codecs
