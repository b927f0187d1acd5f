/*
 * Runs one test of this program again in a spawned child process, with a gtest filter naming that
 * test, an edited copy of this process's environment and a JSON report written into a fresh
 * temporary directory. child_test then owns the child's pid and that directory. wait reaps the
 * child and reads the report to tell a real run from a filter that matched nothing. kill and the
 * destructor reap the child after SIGKILL, and the destructor also removes the report directory.
 */
#include "support/child_process.h"

#include "support/file_text.h"
#include "support/test_env.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace zav::test {

child_test::child_test(pid_t pid, std::string full_test_name, std::string report_dir)
    : pid_(pid), name_(std::move(full_test_name)), report_dir_(std::move(report_dir)) {}

// kill does nothing once wait has reaped the child, so the report directory is removed whether or
// not the child was waited for.
child_test::~child_test() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(report_dir_, ignored);
}

int child_test::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  // pid_ is cleared before the status is checked, so a later kill or destructor never signals a
  // pid the system may have reused.
  pid_ = -1;
  if (waited <= 0 || !WIFEXITED(status)) return -1;
  // The child's report shows whether the filter matched: gtest passes a filter that matches
  // nothing.
  const std::string text = read_text(report_dir_ + "/report.json");
  // The report lists the test without its suite: for "suite.DISABLED_x" the search is for
  // "\"name\": \"DISABLED_x\"". With no '.', find gives npos, npos + 1 wraps to 0, and the whole
  // name is searched.
  const std::string name = name_.substr(name_.find('.') + 1);
  if (text.find("\"name\": \"" + name + "\"") == std::string::npos) return -1;
  return WEXITSTATUS(status);
}

void child_test::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::unique_ptr<child_test> start_test_in_child(const std::string& full_test_name,
                                                const env_changes& changes) {
  char self[PATH_MAX] = {};
  // readlink does not write a terminating zero; the buffer is zeroed and one byte is held back, so
  // self stays terminated.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return nullptr;

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Entries without '=' are dropped; the name ends at the first '=', so a value may itself
    // contain '='.
    if (equals) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  // Changes apply in order, so a later change to the same name wins, and removing an absent name
  // does nothing.
  for (const auto& [name, value] : changes) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of env_text, which must stay alive and unchanged until
  // posix_spawn has run.
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string report_dir = (std::filesystem::temp_directory_path() / "zav-child-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so report_dir holds the created directory's real path
  // afterwards.
  if (!mkdtemp(report_dir.data())) return nullptr;
  std::string filter = "--gtest_filter=" + full_test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string output = "--gtest_output=json:" + report_dir + "/report.json";
  char* argv[] = {self, filter.data(), disabled.data(), output.data(), nullptr};

  pid_t child = 0;
  // No child_test exists yet to remove the directory, so it is removed here on failure.
  if (posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()) != 0) {
    std::filesystem::remove_all(report_dir);
    return nullptr;
  }
  return std::make_unique<child_test>(child, full_test_name, report_dir);
}

int run_test_in_child(const std::string& full_test_name, const env_changes& changes) {
  const auto child = start_test_in_child(full_test_name, changes);
  return child ? child->wait() : -1;
}

}  // namespace zav::test
