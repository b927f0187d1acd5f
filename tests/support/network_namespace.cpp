#include "support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zav::test {
namespace {

std::atomic<int> next_id{0};

void shell(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Short, unique in the machine: interface names have at most 15 characters.
std::string unique_tag() {
  return std::to_string(::getpid() % 100000) + "x" + std::to_string(next_id.fetch_add(1));
}

void remove(const std::string& name) {
  // Deleting the namespace takes its links with it; a namespace that is already gone is fine.
  if (std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str()) != 0) return;
}

}  // namespace

network_namespace::network_namespace(bool multicast_loopback) {
  // A name can be taken already: by a namespace a killed test process left behind, or by another
  // process whose id agrees in the last five digits. Such a name is passed over, never removed.
  for (int attempt = 0;; ++attempt) {
    name_ = "zavt" + unique_tag();
    const std::string add = "ip netns add " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) == 0) break;
    if (attempt == 15) throw std::runtime_error("command failed: ip netns add " + name_);
  }
  try {
    run("ip link set lo up");
    if (multicast_loopback) {
      run("ip link set lo multicast on");
      run("ip route add 239.0.0.0/8 dev lo");
    }
  } catch (...) {
    remove(name_);
    throw;
  }
}

network_namespace::~network_namespace() { remove(name_); }

void network_namespace::run(const std::string& command) const {
  shell("ip netns exec " + name_ + " " + command);
}

void network_namespace::add_adapter(const std::string& address) const {
  // A veth pair with both ends here: this kernel may lack the dummy link type.
  const std::string tag = unique_tag();
  const std::string link = "zvd" + tag, other_end = "zve" + tag;
  run("ip link add " + link + " type veth peer name " + other_end);
  run("ip addr add " + address + " dev " + link);
  run("ip link set " + other_end + " up");
  run("ip link set " + link + " up");
}

void network_namespace::enter() const { enter(name_); }

void network_namespace::enter(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  const int result = ::setns(fd, CLONE_NEWNET);
  const int error = errno;
  ::close(fd);
  if (result != 0) throw std::system_error(error, std::generic_category(), "setns");
}

std::pair<std::string, std::string> connect_namespaces(const network_namespace& a,
                                                       const std::string& address_a,
                                                       const network_namespace& b,
                                                       const std::string& address_b) {
  const std::string tag = unique_tag();
  const std::string end_a = "zva" + tag, end_b = "zvb" + tag;
  shell("ip link add " + end_a + " netns " + a.name() + " type veth peer name " + end_b + " netns " +
        b.name());
  a.run("ip addr add " + address_a + " dev " + end_a);
  b.run("ip addr add " + address_b + " dev " + end_b);
  a.run("ip link set " + end_a + " up");
  b.run("ip link set " + end_b + " up");
  return {end_a, end_b};
}

two_machines::two_machines(int n) : net(n) {
  for (int link = 1; link <= 2; ++link) {
    connect_namespaces(a, address(link, 1) + "/24", b, address(link, 2) + "/24");
  }
}

std::string two_machines::address(int link, int end) const {
  return "10." + std::to_string(net) + "." + std::to_string(link) + "." + std::to_string(end);
}

bool network_namespaces_available() {
  return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0;
}

}  // namespace zav::test
