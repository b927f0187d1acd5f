// Runs one test of the current test program in a fresh process. For behaviour that hangs on
// process-wide state read once per process (the global configuration, the log sink, resource
// limits): the child starts clean, with the environment the test gives it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::test {

// Environment changes for the child: a value sets the variable, nullopt removes it.
using env_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the test `suite.name` of this program in a child process with the environment changed as
// given, and returns its exit status (0 when the test passed), or -1 when it could not run. The
// child test is usually named DISABLED_... so that it runs only this way; its output goes to this
// process's standard output.
int run_test_in_child(const std::string& full_test_name, const env_changes& changes);

}  // namespace zav::test
