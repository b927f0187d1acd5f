// Runs one test of the current test program in a fresh process. For behaviour that hangs on
// process-wide state read once per process (the global configuration, the log sink, resource
// limits): the child starts clean, with the environment the test gives it. The child is made in
// the calling thread's network namespace.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::test {

// Environment changes for the child: a value sets the variable, nullopt removes it.
using env_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A test running in a child process; killed (SIGKILL) when the object goes before wait().
class child_test {
 public:
  child_test(pid_t pid, std::string full_test_name, std::string report_dir);
  ~child_test();
  child_test(const child_test&) = delete;
  child_test& operator=(const child_test&) = delete;

  // The child's exit status (0 when the test passed), or -1 when it did not run to its end.
  int wait();
  // Ends the child at once, as a crash would.
  void kill();

 private:
  pid_t pid_;
  std::string name_;
  std::string report_dir_;
};

// Starts the test `suite.name` of this program in a child process with the environment changed
// as given; null when it cannot start. The child test is usually named DISABLED_... so that it
// runs only this way; its output goes to this process's standard output.
std::unique_ptr<child_test> start_test_in_child(const std::string& full_test_name,
                                                const env_changes& changes);

// start_test_in_child and wait: the exit status, or -1 when it could not run.
int run_test_in_child(const std::string& full_test_name, const env_changes& changes);

}  // namespace zav::test
