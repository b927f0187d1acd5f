// Lifetime of the library context: held by handles, optionally by ZAVlib_initialize.
#include "core/zavlib_init.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "support/child_process.h"
#include "zav_lib.h"

namespace {

TEST(zavlib_init, handles_alone_hold_the_context) {
  // A process that never calls ZAVlib_initialize: the first handle creates the context, later
  // handles share it, and it goes with the last one.
  ASSERT_FALSE(zavlib_init::context_alive());
  std::optional<zavlib_init> first(std::in_place);
  EXPECT_TRUE(zavlib_init::context_alive());
  std::optional<zavlib_init> second(std::in_place);
  first.reset();
  EXPECT_TRUE(zavlib_init::context_alive());
  second.reset();
  EXPECT_FALSE(zavlib_init::context_alive());
  // A fresh context for the next holder.
  zavlib_init again;
  EXPECT_TRUE(zavlib_init::context_alive());
}

TEST(zavlib_init, initialise_calls_nest) {
  ASSERT_TRUE(ZAVlib_initialize());
  ASSERT_TRUE(ZAVlib_initialize());
  ZAVlib_destroy();
  EXPECT_TRUE(zavlib_lifetime::holds_context());
  EXPECT_TRUE(zavlib_init::context_alive());
  ZAVlib_destroy();
  EXPECT_FALSE(zavlib_lifetime::holds_context());
  EXPECT_FALSE(zavlib_init::context_alive());
}

TEST(zavlib_init, destroy_before_initialise_is_not_clamped) {
  ZAVlib_destroy();  // count -1
  ASSERT_TRUE(ZAVlib_initialize());  // count 0: no hold
  EXPECT_FALSE(zavlib_lifetime::holds_context());
  EXPECT_FALSE(zavlib_init::context_alive());
  ASSERT_TRUE(ZAVlib_initialize());  // count 1: hold
  EXPECT_TRUE(zavlib_lifetime::holds_context());
  ZAVlib_destroy();
  EXPECT_FALSE(zavlib_lifetime::holds_context());
}

TEST(zavlib_init, a_handle_outlives_the_application_hold) {
  ASSERT_TRUE(ZAVlib_initialize());
  std::optional<zavlib_init> handle(std::in_place);
  ZAVlib_destroy();
  EXPECT_TRUE(zavlib_init::context_alive());
  handle.reset();
  EXPECT_FALSE(zavlib_init::context_alive());
}

TEST(zavlib_init, first_context_raises_the_open_file_limit) {
  // The limit is a process-wide fact, so the check runs in a child that lowers it first.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lowered{1024, 4096};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(2);
    if (zavlib_init::context_alive()) _exit(3);
    {
      zavlib_init handle;
      rlimit now{};
      if (getrlimit(RLIMIT_NOFILE, &now) != 0) _exit(4);
      if (now.rlim_cur != 4096 || now.rlim_max != 4096) _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 setrlimit, 3 context already alive, 4 getrlimit, "
                                       "5 soft limit not raised";
}

TEST(zavlib_init, first_context_reads_the_configuration) {
  EXPECT_EQ(zav::test::run_test_in_child("zavlib_init_child.DISABLED_reads_configuration_once",
                                         {{"zav.multicast.send.ttl", "7"}}),
            0);
}

TEST(zavlib_init_child, DISABLED_reads_configuration_once) {
  {
    zavlib_init handle;
  }
  // Read when the context was created, so a later change of the environment is not seen.
  setenv("zav.multicast.send.ttl", "9", 1);
  EXPECT_EQ(Processing::ZAV::Config::config_store::global().get_int("zav.multicast.send.ttl"), 7);
}

TEST(zavlib_init, version_is_one_constant) {
  EXPECT_EQ(ZAVlib_version(), ZAVlib_version());
  EXPECT_STREQ(ZAVlib_version(), "ZAV SDK LINUX 13:10:53 Apr 13 2026 6.3.2.0");
  EXPECT_TRUE(ZAVlib_is_supported_CPU());
}

}  // namespace
