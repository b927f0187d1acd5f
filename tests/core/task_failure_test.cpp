/*
 * Checks that report_task_failure writes an exception's message to the log file when logging is
 * turned on by configuration. The parent runs the disabled child test in its own process with
 * fresh config and home directories, SUDO_UID cleared and the logging settings passed as
 * environment, then looks for the error line in the log directory.
 */
#include "core/task_failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace {

using zav::test::scoped_temp_dir;

// The configuration is read once per process, so the report runs in a child whose environment
// turns logging on.
TEST(report_task_failure, goes_to_the_log_file_when_logging_is_on) {
  scoped_temp_dir config, home, log_dir;
  ASSERT_EQ(zav::test::run_test_in_child("task_failure_child.DISABLED_reports_a_failure",
                                         {{"ZAV_CONFIG_DIR", config.path()},
                                          {"HOME", home.path()},
                                          {"SUDO_UID", std::nullopt},
                                          {"zav.log.enable", "true"},
                                          {"zav.log.level", "info"},
                                          {"zav.log.dir", log_dir.path()}}),
            0);
  std::string text;
  // No log file name is assumed: every file in the directory is read and joined before the search.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir.path()))
    text += zav::test::read_text(entry.path().string());
  EXPECT_NE(text.find("[zav] [error] a task of zav:io ended with an exception: control failed"),
            std::string::npos)
      << text;
}

TEST(task_failure_child, DISABLED_reports_a_failure) {
  Utilities::Thread::report_task_failure(
      "zav:io", std::make_exception_ptr(std::runtime_error("control failed")));
}

}  // namespace
