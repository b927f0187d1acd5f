// Many threads logging at once, and loggers (with them the sink) coming and going while others
// log: every record queued reaches the file once, whole, in its thread's order.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/file_text.h"
#include "support/thread_check.h"
#include "support/test_env.h"

namespace {

using namespace Processing::ZAV::Config;

// Checks that the file holds, for each of `threads` writers, the records 0..count-1 in order and
// nothing else. Lines end in "w<writer> <index>".
void expect_every_record_once_in_order(const std::string& path, int threads, int count) {
  std::map<int, int> next;
  for (const std::string& line : zav::test::lines_of(zav::test::read_text(path))) {
    const size_t at = line.rfind(" w");
    ASSERT_NE(at, std::string::npos) << line;
    const int writer = std::stoi(line.substr(at + 2));
    const int index = std::stoi(line.substr(line.find(' ', at + 2) + 1));
    ASSERT_EQ(index, next[writer]) << "writer " << writer;
    ++next[writer];
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(threads));
  for (const auto& [writer, seen] : next) EXPECT_EQ(seen, count) << "writer " << writer;
}

TEST(logger_concurrency, writers_sharing_one_logger) {
  zav::test::scoped_temp_dir dir;
  constexpr int threads = 8;
  constexpr int count = 2000;
  {
    auto shared = std::make_shared<logger>("shared", log_settings{true, "info", dir.path()});
    std::vector<std::thread> writers;
    for (int w = 0; w < threads; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < count; ++i) shared->log(log_level::info, "w%d %d", w, i);
      });
    for (std::thread& t : writers) t.join();
  }
  expect_every_record_once_in_order(log_file_path(dir.path()), threads, count);
}

TEST(logger_concurrency, loggers_and_the_sink_coming_and_going) {
  // Each writer builds and drops its own logger again and again, so the sink is created and
  // destroyed many times while other threads are logging through it.
  zav::test::scoped_temp_dir dir;
  constexpr int threads = 6;
  constexpr int rounds = 300;
  constexpr int per_round = 3;
  std::vector<std::thread> writers;
  for (int w = 0; w < threads; ++w)
    writers.emplace_back([&, w] {
      int index = 0;
      for (int round = 0; round < rounds; ++round) {
        std::string name = "w";
        name += std::to_string(w);
        auto own = std::make_shared<logger>(name, log_settings{true, "info", dir.path()});
        own->set_level(round % 2 ? log_level::info : log_level::trace);
        for (int i = 0; i < per_round; ++i) own->log(log_level::info, "w%d %d", w, index++);
      }
    });
  for (std::thread& t : writers) t.join();
  expect_every_record_once_in_order(log_file_path(dir.path()), threads, rounds * per_round);
  EXPECT_EQ(zav::test::settled_threads_named("logger", 0), 0);
}

TEST(logger_concurrency, registry_hands_one_logger_per_name) {
  constexpr int threads = 8;
  std::vector<std::shared_ptr<logger>> got(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] { got[t] = get_logger(t % 2 ? "odd" : "even"); });
  for (std::thread& t : callers) t.join();
  for (int t = 2; t < threads; ++t) EXPECT_EQ(got[t], got[t % 2]);
  EXPECT_NE(got[0], got[1]);
}

}  // namespace
