#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_decoder_workers.h"
#include "support/kestrel_frame_builder.h"
#include "support/thread_check.h"

namespace {

using namespace Processing::ZAV::Codecs;
using namespace zav::test::kestrel;

// The four workers decode disjoint rows of the same planes; several contexts decode at once on
// their own threads. The result of every decode must equal a decode with no other activity.
TEST(kestrel_decoder_concurrency, parallel_slices_and_contexts_give_identical_pictures) {
  for (bool extended : {false, true}) {
    frame_layout f;
    f.type = 7;
    f.width = 16 * 9 + 6;
    f.height = 16 * 11 + 3;
    const macroblock_source source = [](int pass, int row, int column) {
      macroblock_spec mb;
      mb.skipped = column == 2;
      for (int i = 0; i < 12; ++i) {
        block_spec b;
        b.dc = 300 + (row * 37 + column * 11 + i * 5 + pass) % 1400;
        if ((row + i) % 2) b.ac = {{0, 5}, {3, -2}, {1, 30}};
        mb.blocks.push_back(b);
      }
      return mb;
    };
    const auto frame = extended ? build_extended(f, source) : build_regular(f, source);
    const int stride = 4 * ((f.width + 1) / 2);
    auto decode = [&](std::vector<uint8_t>& out, int times) {
      kestrel_decoder_t ctx;
      ASSERT_TRUE(kestrel_decoder_create(&ctx, f.type, f.width, f.height, true));
      out.assign(size_t(stride) * f.height + size_t(f.width) * f.height, 0);
      for (int i = 0; i < times; ++i) {
        ASSERT_TRUE(kestrel_decoder_decode(&ctx, frame.data(), frame.size(), out.data(), stride,
                                           nullptr, 0, out.data() + size_t(stride) * f.height,
                                           f.width, 0));
      }
      kestrel_decoder_destroy(&ctx);
    };
    std::vector<uint8_t> reference;
    decode(reference, 1);
    std::vector<std::vector<uint8_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { decode(r, 5); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(reference, r);
  }
}

// The pool runs every piece of a run exactly once, run after run: in lanes of equal numbers, in
// the lanes the caller gives (some of them empty), or taken in turn by no more threads than asked
// (the calling thread is thread 3, the workers 0 to 2).
TEST(kestrel_decoder_concurrency, the_pool_runs_every_piece_once_in_any_lanes) {
  kestrel_decoder_workers* pool = kestrel_decoder_workers_create("ksqt");
  ASSERT_NE(nullptr, pool);
  struct counts {
    std::atomic<int> runs[64];
    std::atomic<unsigned> threads;
  } seen;
  const struct {
    int pieces;
    std::vector<int> lanes;  // empty: equal numbers
    int in_turn = 0;         // threads taking the pieces in turn, 0: lanes
  } cases[] = {{64, {}},       {64, {0, 40, 50, 60, 64}}, {9, {0, 0, 5, 5, 9}},
               {2, {0, 0, 0, 0, 2}}, {7, {0, 1, 2, 3, 7}}, {64, {}, 4},
               {64, {}, 2},    {5, {}, 3},                {64, {}, 1}};
  for (int round = 0; round < 50; ++round) {
    for (const auto& c : cases) {
      for (auto& r : seen.runs) r.store(0, std::memory_order_relaxed);
      seen.threads.store(0, std::memory_order_relaxed);
      const auto piece = [](void* arg, int k, int thread) {
        auto& s = *static_cast<counts*>(arg);
        s.runs[k].fetch_add(1, std::memory_order_relaxed);
        s.threads.fetch_or(1u << thread, std::memory_order_relaxed);
      };
      if (c.in_turn)
        kestrel_decoder_workers_run_in_turn(pool, piece, &seen, c.pieces, c.in_turn);
      else
        kestrel_decoder_workers_run(pool, piece, &seen, c.pieces,
                                    c.lanes.empty() ? nullptr : c.lanes.data());
      for (int k = 0; k < 64; ++k)
        ASSERT_EQ(k < c.pieces ? 1 : 0, seen.runs[k].load()) << c.pieces << " piece " << k;
      if (c.in_turn) {
        const unsigned allowed = 8u | ((1u << (c.in_turn - 1)) - 1);
        EXPECT_EQ(0u, seen.threads.load() & ~allowed) << c.in_turn << " threads";
      }
    }
  }
  kestrel_decoder_workers_destroy(pool);
}

// Runs that come back to back keep the workers awake between them for a short while; once the
// runs stop, the workers must go to sleep and use no processor time, and destroying the pool
// must still stop them.
TEST(kestrel_decoder_concurrency, idle_workers_use_no_processor_after_back_to_back_runs) {
  kestrel_decoder_workers* pool = kestrel_decoder_workers_create("ksqi");
  ASSERT_NE(nullptr, pool);
  std::atomic<int> done{0};
  const auto piece = [](void* arg, int, int) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
  };
  for (int run = 0; run < 500; ++run) kestrel_decoder_workers_run(pool, piece, &done, 16);
  EXPECT_EQ(500 * 16, done.load());
  ASSERT_EQ(3, zav::test::settled_threads_named("ksqi", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // far past any lingering
  const long long before = zav::test::thread_cpu_ns_named("ksqi");
  if (before < 0) GTEST_SKIP() << "no per-thread processor times here";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long long used = zav::test::thread_cpu_ns_named("ksqi") - before;
  EXPECT_LT(used, 2'000'000) << "idle workers used " << used << " ns in 200 ms";
  kestrel_decoder_workers_run(pool, piece, &done, 16);  // they still wake
  EXPECT_EQ(501 * 16, done.load());
  kestrel_decoder_workers_destroy(pool);
}

// The pool may keep its workers off the calling thread's processor, but only ever within the
// processor sets they have: held to four processors by the thread that created the pool, they
// stay within those, and a set the application gives a worker later (one processor, or two: never
// a set the pool itself would write, three of the four) is never widened or replaced. The caller's own set is never touched, and every piece runs once.
TEST(kestrel_decoder_concurrency, workers_stay_within_the_processor_sets_they_were_given) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 4) GTEST_SKIP() << "needs four processors";
  cpu_set_t given, single, pair;
  CPU_ZERO(&given);
  CPU_ZERO(&single);
  CPU_ZERO(&pair);
  for (int k = 0; k < 4; ++k) CPU_SET(cpus[size_t(k)], &given);
  CPU_SET(cpus[1], &single);
  CPU_SET(cpus[0], &pair);
  CPU_SET(cpus[2], &pair);
  const auto tid_of = [](const std::string& dir) {
    return static_cast<pid_t>(std::stoi(dir.substr(dir.rfind('/') + 1)));
  };
  const auto set_of = [](pid_t tid) {
    cpu_set_t now;
    CPU_ZERO(&now);
    EXPECT_EQ(0, sched_getaffinity(tid, sizeof now, &now)) << tid;
    return now;
  };
  const auto within = [](cpu_set_t a, cpu_set_t b) {
    cpu_set_t both;
    CPU_AND(&both, &a, &b);
    return CPU_COUNT(&a) > 0 && CPU_EQUAL(&both, &a);
  };
  std::atomic<int> done{0};
  std::thread caller([&] {  // the test's own thread keeps its processors
    ASSERT_EQ(0, sched_setaffinity(0, sizeof given, &given));
    kestrel_decoder_workers* pool = kestrel_decoder_workers_create("ksqa");
    ASSERT_NE(nullptr, pool);
    const auto piece = [](void* arg, int, int) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
    };
    const auto runs = [&](int count) {
      for (int run = 0; run < count; ++run) {
        kestrel_decoder_workers_run(pool, piece, &done, 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    runs(100);
    ASSERT_EQ(3, zav::test::settled_threads_named("ksqa", 3));
    std::vector<pid_t> workers;
    zav::test::for_each_thread_named("ksqa", [&](const std::string& dir) {
      workers.push_back(tid_of(dir));
      EXPECT_TRUE(within(set_of(workers.back()), given)) << "worker " << workers.back();
    });
    ASSERT_EQ(3u, workers.size());
    // The application places two of the workers itself.
    ASSERT_EQ(0, sched_setaffinity(workers[0], sizeof single, &single));
    ASSERT_EQ(0, sched_setaffinity(workers[1], sizeof pair, &pair));
    runs(100);
    const cpu_set_t first = set_of(workers[0]);
    EXPECT_TRUE(CPU_EQUAL(&single, &first));
    EXPECT_TRUE(within(set_of(workers[1]), pair));
    EXPECT_TRUE(within(set_of(workers[2]), given));
    cpu_set_t own = set_of(0);
    EXPECT_TRUE(CPU_EQUAL(&own, &given));
    kestrel_decoder_workers_destroy(pool);
  });
  caller.join();
  EXPECT_EQ(200 * 8, done.load());
}

}  // namespace
