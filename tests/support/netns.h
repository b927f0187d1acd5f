// Tests that need a network of their own: a child process enters a fresh, empty network
// namespace (only a down loopback interface), where it may create interfaces freely without
// touching the machine's network. The namespace vanishes with the child.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zav::test {

// Runs fn in a forked child inside a new network namespace and returns the text fn returned.
// nullopt when the namespace cannot be created here (not privileged); throws std::runtime_error
// when the child fails (fn throws, crashes, or runs past timeout_seconds and is killed).
std::optional<std::string> run_in_new_netns(const std::function<std::string()>& fn, unsigned timeout_seconds = 60);

// Runs a command with /bin/sh inside the calling process's namespace; throws std::runtime_error
// when it does not exit with status 0. For use inside run_in_new_netns.
void netns_shell(const std::string& command);

}  // namespace zav::test
