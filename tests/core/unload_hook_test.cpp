// Kept objects survive process exit: only an unload frees them (the load and unload cycles of
// tests/api show that side).
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/unload_hook.h"
#include "support/child_process.h"

namespace {

TEST(unload_hook, process_exit_releases_no_kept_object) {
  EXPECT_EQ(0, zav::test::run_test_in_child("unload_hook_child.DISABLED_keep_and_exit", {}));
}

TEST(unload_hook_child, DISABLED_keep_and_exit) {
  static int object = 0;
  // A release at exit would end the child with status 3 instead of gtest's 0.
  Processing::ZAV::Plugins::Lib::keep_until_unload(&object, [](void*) noexcept { _exit(3); });
}

}  // namespace
