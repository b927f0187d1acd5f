/*
 * Drives the worker_thread C interface (create, post, wait, stop, start, destroy) from the test
 * thread and from helper threads. Each job is a plain function given the worker and two untyped
 * pointers. Here those pointers carry a journal, which collects entries under its mutex, or a
 * shared future that keeps a job running until the test opens it. The tests check that a post
 * blocks while a job runs, that every waiter wakes when the job ends, and that null and idle
 * workers are tolerated. They also cover thread naming, restart after stop, reporting of a thrown
 * exception, and that a job's results are visible to its owner after wait.
 */
#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_check.h"

namespace {

using namespace Utilities::Thread;
using zav::test::current_thread_name;

// Jobs append from the worker thread, so each add takes the mutex; the tests read entries without
// it, and only after worker_thread_wait or a join.
struct journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
};

// Takes the journal as the first pointer and a C string as the second; call sites const_cast
// string literals because the job pointers are non-const.
void record_job(worker_thread*, void* j, void* text) {
  static_cast<journal*>(j)->add(static_cast<const char*>(text));
}

void record_name_job(worker_thread*, void* j, void*) {
  static_cast<journal*>(j)->add(current_thread_name());
}

// Appends "first" only after the test fulfils the promise, so the worker stays busy exactly as
// long as the test needs.
void blocking_job(worker_thread*, void* gate, void* j) {
  static_cast<std::shared_future<void>*>(gate)->wait();
  static_cast<journal*>(j)->add("first");
}

void throwing_job(worker_thread*, void*, void*) {
  throw std::runtime_error("slice failed");
}

TEST(worker_thread, second_post_waits_for_the_first_job) {
  worker_thread* worker = worker_thread_create(true, "ksqc");
  journal j;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  worker_thread_post(worker, blocking_job, &gate, &j);

  std::atomic<bool> second_posted{false};
  std::thread poster([&] {
    worker_thread_post(worker, record_job, &j, const_cast<char*>("second"));
    second_posted = true;
  });
  // The 50 ms pause lets the poster reach worker_thread_post; had that call returned while the
  // gate was still shut, second_posted would already be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_posted.load());  // the first job still runs
  open.set_value();
  // Joining first guarantees the second job was posted before the wait, so the wait covers both
  // jobs.
  poster.join();
  worker_thread_wait(worker);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), j.entries);
  worker_thread_destroy(worker);
}

// Waiters that went to sleep on a long job (from the owner and another thread) all return when
// it ends, and a post right after finds the worker idle.
TEST(worker_thread, every_waiter_returns_when_the_job_ends) {
  worker_thread* worker = worker_thread_create(true, "ksqc");
  journal j;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  worker_thread_post(worker, blocking_job, &gate, &j);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      worker_thread_wait(worker);
      ++returned;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, returned.load());  // asleep on the running job
  open.set_value();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, returned.load());
  // A job posted right after the waiters return runs next, so its entry follows "first".
  worker_thread_post(worker, record_job, &j, const_cast<char*>("next"));
  worker_thread_wait(worker);
  EXPECT_EQ((std::vector<std::string>{"first", "next"}), j.entries);
  worker_thread_destroy(worker);
}

TEST(worker_thread, idle_and_null_workers_return_at_once) {
  worker_thread* worker = worker_thread_create(false, "zavs:async");
  ASSERT_NE(nullptr, worker);
  worker_thread_wait(worker);                             // never got a job
  worker_thread_stop(worker);                             // never started
  // A null job function is accepted and starts nothing, so the following wait also returns at
  // once.
  worker_thread_post(worker, nullptr, nullptr, nullptr);  // no job: nothing starts
  worker_thread_wait(worker);
  worker_thread_destroy(worker);

  // Every call on a null worker returns without effect, and start reports false.
  EXPECT_FALSE(worker_thread_start(nullptr));
  worker_thread_post(nullptr, record_job, nullptr, nullptr);
  worker_thread_wait(nullptr);
  worker_thread_stop(nullptr);
  worker_thread_destroy(nullptr);
}

TEST(worker_thread, names_its_thread_unless_the_name_is_too_long) {
  struct row {
    const char* name;
    bool applied;
  };
  const row rows[] = {{"ksqd", true}, {"zavs:lowQ", true}, {"twenty-characters-xx", false}};
  // Read on the test thread; when a name is not applied, the worker thread keeps this inherited
  // name.
  const std::string inherited = current_thread_name();
  for (const row& r : rows) {
    journal j;
    worker_thread* worker = worker_thread_create(false, r.name);
    worker_thread_post(worker, record_name_job, &j, nullptr);
    worker_thread_wait(worker);
    ASSERT_EQ(1u, j.entries.size());
    EXPECT_EQ(r.applied ? std::string(r.name) : inherited, j.entries[0]) << r.name;
    worker_thread_destroy(worker);
  }
}

TEST(worker_thread, restarts_after_stop) {
  worker_thread* worker = worker_thread_create(true, nullptr);
  journal j;
  worker_thread_post(worker, record_job, &j, const_cast<char*>("a"));
  worker_thread_stop(worker);
  EXPECT_EQ(1u, j.entries.size());                                     // stop lets the job finish
  worker_thread_post(worker, record_job, &j, const_cast<char*>("b"));  // a new thread
  worker_thread_wait(worker);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), j.entries);
  // Start is expected to report true on a worker that was stopped and then used again.
  EXPECT_TRUE(worker_thread_start(worker));
  worker_thread_destroy(worker);
}

TEST(worker_thread, throwing_job_is_reported_and_the_worker_goes_on) {
  worker_thread* worker = worker_thread_create(true, "zavs:lowQ");
  journal j;
  testing::internal::CaptureStderr();
  worker_thread_post(worker, throwing_job, nullptr, nullptr);
  worker_thread_post(worker, record_job, &j, const_cast<char*>("after"));
  worker_thread_wait(worker);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, report.find("zavs:lowQ")) << report;
  EXPECT_NE(std::string::npos, report.find("slice failed")) << report;
  // Only "after" appears: the throwing job recorded nothing, and the worker still ran the next
  // job.
  EXPECT_EQ((std::vector<std::string>{"after"}), j.entries);
  worker_thread_destroy(worker);
}

// Four workers with one owner each posting slices and waiting, as the codecs drive them.
void add_job(worker_thread*, void* counter, void* amount) {
  *static_cast<int64_t*>(counter) += reinterpret_cast<intptr_t>(amount);
}

// Each round waits on all four workers before posting again, so no two jobs touch the same counter
// at once.
TEST(worker_thread, owner_reads_job_results_after_wait) {
  worker_thread* workers[4];
  for (auto& w : workers) w = worker_thread_create(false, "ksqc");
  int64_t sums[4] = {};
  for (int round = 1; round <= 2000; ++round) {
    for (int i = 0; i < 4; ++i) {
      worker_thread_post(workers[i], add_job, &sums[i], reinterpret_cast<void*>(intptr_t{round}));
    }
    for (auto* w : workers) worker_thread_wait(w);
  }
  // Round r adds r, so each sum is 1 + 2 + ... + 2000 = 2000 * 2001 / 2 = 2001000.
  for (int64_t s : sums) EXPECT_EQ(2000 * 2001 / 2, s);
  for (auto* w : workers) worker_thread_destroy(w);
}

}  // namespace
