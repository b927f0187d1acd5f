// A private mDNS daemon for tests: its own D-Bus system bus (a socket in a temporary directory,
// named in DBUS_SYSTEM_BUS_ADDRESS of this process) and an avahi-daemon inside a network
// namespace of its own whose loopback carries multicast, allowed on lo only. Nothing of the
// machine's own bus or daemon is used or touched, and parallel test programs do not meet.
//
// Every wait is bounded: a daemon that does not come up makes the constructor throw with the
// daemon's own output, and the destructor kills what it started (SIGKILL after a grace period).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/network_namespace.h"

extern char** environ;

namespace zav::test {

// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, at the first connection, so every test
// of the program shares one private address: a socket in a directory named after the process,
// which exists only while a test's daemon runs. It is set before any test starts, so that no
// Avahi client of this program ever reaches the machine's own bus.
// A child process of such a program is given the parent's process id in ZAV_TEST_MDNS_OWNER
// to share its daemon.
inline std::string private_bus_directory() {
  const char* owner = std::getenv("ZAV_TEST_MDNS_OWNER");
  return "/tmp/zav-mdns-" + (owner ? std::string(owner) : std::to_string(::getpid()));
}
inline std::string private_bus_address() { return "unix:path=" + private_bus_directory() + "/bus"; }
inline const bool private_bus_in_use =
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", private_bus_address().c_str(), 1) == 0;

// A program started in the background, its output in a file; killed (SIGTERM, then SIGKILL
// after two seconds) when the object goes. Start it on a thread that outlives it (the test's
// main thread): it also dies when the spawning thread does.
class background_process {
 public:
  background_process(const std::vector<std::string>& argv, const std::string& log_path)
      : log_path_(log_path) {
    // Killed with the test program too, should it crash: the kernel sends SIGKILL when the
    // spawning thread ends, and the signal survives the exec chain below.
    std::vector<std::string> full{"setpriv", "--pdeathsig", "KILL"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int result = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(result));
  }
  ~background_process() { stop(); }
  background_process(const background_process&) = delete;
  background_process& operator=(const background_process&) = delete;

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string output() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

class mdns_daemon {
 public:
  mdns_daemon() : namespace_(true) {
    dir_ = private_bus_directory();
    bus_address_ = private_bus_address();
    std::filesystem::remove_all(dir_);  // left by a crashed program of the same process id
    if (::mkdir(dir_.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + dir_);
    write_file(dir_ + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>" + bus_address_ + "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "</policy></busconfig>\n");
    write_file(dir_ + "/avahi.conf",
               "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
               "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    bus_ = std::make_unique<background_process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                                 "--nopidfile"},
        dir_ + "/dbus.log");
    wait_until([this] { return bus_accepts(); }, "the test's D-Bus daemon", *bus_);
    start_avahi();
  }

  ~mdns_daemon() {
    avahi_.reset();
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  mdns_daemon(const mdns_daemon&) = delete;
  mdns_daemon& operator=(const mdns_daemon&) = delete;

  // Starts avahi-daemon in the namespace with its runtime directory (pid file, socket) in this
  // daemon's own directory; returns once it reports that start-up is complete.
  void start_avahi() {
    ++avahi_starts_;
    const std::string log = dir_ + "/avahi" + std::to_string(avahi_starts_) + ".log";
    avahi_ = std::make_unique<background_process>(
        std::vector<std::string>{"ip", "netns", "exec", namespace_.name(), "unshare", "-m", "sh",
                                 "-c",
                                 "mount --bind '" + dir_ + "' /run && exec avahi-daemon -f '" +
                                     dir_ + "/avahi.conf' --no-drop-root --no-chroot --no-rlimits"},
        log);
    wait_until(
        [this] { return avahi_->output().find("Server startup complete") != std::string::npos; },
        "avahi-daemon", *avahi_);
  }

  void stop_avahi() { avahi_.reset(); }

  // Runs a shell command with the private bus (at most `seconds`) and returns its output.
  std::string run(const std::string& command, int seconds = 10) const {
    const std::string line = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
  }

  // Announces a service with avahi-publish-service until the returned process goes.
  std::unique_ptr<background_process> publish(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"avahi-publish-service", "-s"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<background_process>(
        argv, dir_ + "/publish" + std::to_string(++publishes_) + ".log");
  }

  const std::string& bus_address() const { return bus_address_; }
  // The namespace the daemon announces in: this machine, for the tests.
  const network_namespace& network() const { return namespace_; }

 private:
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  bool bus_accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/bus";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  template <typename Ready>
  static void wait_until(Ready ready, const std::string& what, background_process& process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ready()) {
      if (!process.alive()) {
        throw std::runtime_error(what + " exited during start-up:\n" + process.output());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(what + " did not come up within 15 s:\n" + process.output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  network_namespace namespace_;
  std::string dir_;
  std::string bus_address_;
  std::unique_ptr<background_process> bus_;
  std::unique_ptr<background_process> avahi_;
  int avahi_starts_ = 0;
  int publishes_ = 0;
};

struct browsed_service {
  std::string name, address, port, txt;
};

// avahi-browse -p writes a name's special characters as "\" and three decimal digits.
inline std::string unescape_browsed(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The resolved lines ("=") of `avahi-browse -rpt`: name, address, port and the TXT field.
inline std::vector<browsed_service> browse_with_tool(mdns_daemon& daemon) {
  std::vector<browsed_service> services;
  std::istringstream lines(daemon.run("avahi-browse -rpt _zav._tcp"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
    if (fields.size() < 10) continue;
    services.push_back({unescape_browsed(fields[3]), fields[7], fields[8], fields[9]});
  }
  return services;
}

// The service of that name as avahi-browse resolves it, waiting for it up to 15 s.
inline std::optional<browsed_service> browsed(mdns_daemon& daemon, const std::string& name) {
  std::optional<browsed_service> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (auto& s : browse_with_tool(daemon))
      if (s.name == name) found = s;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

// A fixture with a private daemon; skipped where network namespaces cannot be made, failed with
// the daemon's output where the daemon cannot be started.
class mdns_daemon_test : public testing::Test {
 protected:
  void SetUp() override {
    if (!network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
    try {
      daemon = std::make_unique<mdns_daemon>();
    } catch (const std::exception& e) {
      FAIL() << "cannot start the test's mDNS daemon: " << e.what();
    }
  }
  void TearDown() override { daemon.reset(); }

  std::unique_ptr<mdns_daemon> daemon;
};

}  // namespace zav::test
