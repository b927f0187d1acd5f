#include "support/child_process.h"

#include "support/file_text.h"
#include "support/test_env.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>

extern char** environ;

namespace zav::test {

int run_test_in_child(const std::string& full_test_name, const env_changes& changes) {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto& [name, value] : changes) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  // The child's report shows whether the filter matched: gtest passes a filter that matches
  // nothing.
  const scoped_temp_dir report_dir;
  const std::string report = report_dir.path() + "/report.json";
  std::string filter = "--gtest_filter=" + full_test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string output = "--gtest_output=json:" + report;
  char* argv[] = {self, filter.data(), disabled.data(), output.data(), nullptr};

  pid_t child = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (!WIFEXITED(status)) return -1;

  const std::string text = read_text(report);
  const std::string name = full_test_name.substr(full_test_name.find('.') + 1);
  if (text.find("\"name\": \"" + name + "\"") == std::string::npos) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zav::test
