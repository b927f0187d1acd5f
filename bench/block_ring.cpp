// Push-and-pop throughput of the lock-free block ring against a std::mutex + std::deque queue
// doing the same work, with 1, 2, 4 and 8 threads sharing one queue.
#include "core/sequence_ring.h"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "core/spin_wait.h"
#include "ratio_report.h"

namespace {

using Processing::ZAV::Plugins::Lib::memory::block_ring;

class mutex_deque {
 public:
  bool push(void* item) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= 256) return false;
    items_.push_back(item);
    return true;
  }
  void* pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return nullptr;
    void* item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<void*> items_;
};

// A failed step waits for the thread in the middle of its own step: briefly spinning, then giving
// up the processor in case that thread was pre-empted (the machine may run more threads than it
// has cores).
void back_off(int spins) {
  if (spins < 64) {
    Utilities::Thread::spin_pause();
  } else {
    sched_yield();
  }
}

template <typename Queue>
void push_pop(benchmark::State& state) {
  // One queue for all runs: every thread pops what it pushed, so it never holds more than one
  // item per thread between runs.
  static Queue queue_storage;
  Queue* const queue = &queue_storage;
  void* const item = reinterpret_cast<void*>(static_cast<uintptr_t>(state.thread_index()) + 1);
  // Both steps retry until they succeed, so that only completed hand-overs count: a ring slot
  // held by a pre-empted thread makes the others' attempts fail fast, and those are not work.
  // Each thread holds at most one item, so a pop always finds one in the end.
  for (auto _ : state) {
    for (int spins = 0; !queue->push(item); ++spins) back_off(spins);
    void* popped;
    for (int spins = 0; !(popped = queue->pop()); ++spins) back_off(spins);
    benchmark::DoNotOptimize(popped);
  }
  state.SetItemsProcessed(state.iterations());
}

void ring_push_pop(benchmark::State& state) {
  push_pop<block_ring>(state);
}
void mutex_deque_push_pop(benchmark::State& state) {
  push_pop<mutex_deque>(state);
}

BENCHMARK(ring_push_pop)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(mutex_deque_push_pop)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({ratio_report::pair{"ring_push_pop", "mutex_deque_push_pop"}});
  return report.run(argc, argv);
}
