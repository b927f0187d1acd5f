#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/unique_name.h"
#include "support/test_env.h"

namespace {

using Processing::ZAV::Plugins::Lib::strings::unique_name;

// Whether this process holds a POSIX lock on the file, as the kernel lists it (true when the
// kernel does not list locks here).
bool process_holds_lock(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  std::string line;
  // Built with appends: g++ 12 at -O3 warns falsely about a literal + temporary string.
  std::string pid = " ";
  pid.append(std::to_string(::getpid())).append(" ");
  std::string inode = ":";
  inode.append(std::to_string(st.st_ino)).append(" ");
  while (std::getline(locks, line)) {
    if (line.find("POSIX") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

// Threads claim and give back one name in a tight loop: never two owners at once, and whoever
// owns it holds the file lock too (a release must not drop the lock under the next claim).
TEST(unique_name_concurrency, one_owner_at_a_time_and_the_owner_holds_the_lock) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir("TMPDIR", dir.path());
  const std::string path = dir.path() + "/VLM_SEND_race";

  std::atomic<int> owners{0}, max_owners{0}, claims{0}, unlocked_owners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto holder = unique_name::claim_name_only("VLM_SEND_race");
        if (!holder.is_owned()) continue;
        const int now = ++owners;
        int seen = max_owners.load();
        while (now > seen && !max_owners.compare_exchange_weak(seen, now)) {
        }
        if (i % 16 == 0 && !process_holds_lock(path)) ++unlocked_owners;
        ++claims;
        --owners;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, max_owners.load());
  EXPECT_GT(claims.load(), 0);
  EXPECT_EQ(0, unlocked_owners.load());
}

}  // namespace
