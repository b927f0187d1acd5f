// Network namespaces that a test makes for itself, so that socket tests can have several
// adapters, multicast routes and links between "machines" without touching the host's network.
// Every namespace (and every link in it) is removed when its object goes, also when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zav::test {

class network_namespace {
 public:
  // The loopback interface is brought up. With `multicast_loopback`, it also carries multicast
  // and 239.0.0.0/8 is routed to it.
  explicit network_namespace(bool multicast_loopback = false);
  ~network_namespace();
  network_namespace(const network_namespace&) = delete;
  network_namespace& operator=(const network_namespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a command with `ip netns exec` inside the namespace; throws when it fails.
  void run(const std::string& command) const;

  // Gives the machine another adapter holding `address` (CIDR form): a link of its own, with its
  // own hardware address, so that it is not taken for another address of an adapter it has. It
  // leads nowhere; what reaches the address comes over the machine's other links.
  void add_adapter(const std::string& address) const;

  // Moves the calling thread into the namespace; the threads it starts afterwards are in it too,
  // and sockets it opens belong to it.
  void enter() const;
  // The same for a namespace known by name (one that another process made).
  static void enter(const std::string& name);

  // Runs fn on a new thread inside the namespace and returns its result (or rethrows).
  template <typename F>
  auto within(F fn) const -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread([this, &task] {
      enter();
      task();
    }).join();
    return result.get();
  }

 private:
  std::string name_;
};

// Connects two namespaces with a veth pair, giving each end an address in CIDR form
// ("10.91.1.1/24"). Returns the two interface names.
std::pair<std::string, std::string> connect_namespaces(const network_namespace& a,
                                                       const std::string& address_a,
                                                       const network_namespace& b,
                                                       const std::string& address_b);

// Two machines, "a" and "b", joined by two links: 10.<net>.1.1/24 - 10.<net>.1.2/24 and
// 10.<net>.2.1/24 - 10.<net>.2.2/24 (a's ends first).
struct two_machines {
  explicit two_machines(int net);
  std::string address(int link, int end) const;  // "10.<net>.<link>.<end>"

  int net;
  network_namespace a, b;
};

// True when this process may make network namespaces (root with iproute2).
bool network_namespaces_available();

// A fixture whose tests run on two machines (see two_machines), skipped where namespaces cannot
// be made.
class two_machines_test : public testing::Test {
 protected:
  explicit two_machines_test(int net) : net_(net) {}
  void SetUp() override {
    if (!network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
    machines_ = std::make_unique<two_machines>(net_);
    a = &machines_->a;
    b = &machines_->b;
  }

  const network_namespace* a = nullptr;
  const network_namespace* b = nullptr;

 private:
  int net_;
  std::unique_ptr<two_machines> machines_;
};

}  // namespace zav::test
