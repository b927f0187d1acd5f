#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/config_store.h"

namespace {

using Processing::ZAV::Config::config_store;

// The first callers from many threads share one load; every one of them sees it finished.
TEST(config_store_concurrency, global_loads_once_for_concurrent_first_users) {
  std::vector<const config_store*> seen(8, nullptr);
  std::vector<std::string> levels(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      seen[i] = &config_store::global();
      levels[i] = config_store::get_string(nullptr, "zav.log.level");
      EXPECT_TRUE(seen[i]->is_loaded());
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[0], seen[i]);
    EXPECT_EQ(levels[0], levels[i]);
  }
}

}  // namespace
