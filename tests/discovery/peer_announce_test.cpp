// Send handles served on the peer discovery port 5960 of a machine of their own (a network
// namespace with a private mDNS daemon): what a plain client reads there as handles come and go,
// the mDNS record that names the port, a receive handle on another machine that reaches a source
// by name through it, and two processes that serve the machine together.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_server.h"
#include "document_reader.h"
#include "mdns_daemon.h"
#include "send/send_context.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "support/thread_check.h"
#include "zav.h"

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;
using test::document_reader;
using test::eventually;

// Lets unique_ptr release a handle through zavlib_send_context::destroy instead of delete.
struct handle_deleter {
  void operator()(zavlib_send_context* c) const { zavlib_send_context::destroy(c); }
};
using handle_ptr = std::unique_ptr<zavlib_send_context, handle_deleter>;

// With this machine name, the handles are served and announced as "PEER (...)".
constexpr const char* machine_json = R"({"zav.machinename": "peer"})";

// Builds one service element as the peer document writes it. `extra` is spliced in as attributes.
// For example, service("PEER (r)", 6000, " routing=\"true\"", "<group>public</group>") gives
// <service name="PEER (r)" port="6000"
// routing="true"><groups><group>public</group></groups></service>.
std::string service(const std::string& name, int port, const std::string& extra,
                    const std::string& groups) {
  return "<service name=\"" + name + "\" port=\"" + std::to_string(port) + "\"" + extra +
         "><groups>" + groups + "</groups></service>";
}

// Whether a fresh client of 5960, in the namespace, reads a first document that lists all of
// `wanted` and none of `unwanted`.
bool fresh_client_lists(const test::network_namespace& ns, std::initializer_list<std::string> wanted,
                        std::initializer_list<std::string> unwanted = {}) {
  // Any exception, such as a refused connection, counts as "not listed", so callers can retry
  // inside eventually().
  return ns.within([&] {
    try {
      document_reader client(discovery_server::default_port);
      const auto document = client.next(5s);
      // No document within 5 seconds counts as a failure.
      if (!document) return false;
      for (const auto& w : wanted)
        if (document->find(w) == std::string::npos) return false;
      for (const auto& u : unwanted)
        if (document->find(u) != std::string::npos) return false;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

bool port_refused(const test::network_namespace& ns) {
  return ns.within([] {
    try {
      // Constructing the reader is enough: it throws when nothing listens on the port.
      document_reader client(discovery_server::default_port);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  });
}

class PeerAnnouncement : public test::mdns_daemon_test {
 protected:
  handle_ptr create(const char* name, const char* groups, bool routing) {
    // The handle is created inside the namespace, so the peer discovery server and the sender
    // listen there and not on the host.
    const ZAVlib_send_create_t settings{name, groups, true, true};
    // Made inside the namespace: the peer discovery server and the sender listen there.
    return handle_ptr(daemon->network().within(
        [&] { return zavlib_send_context::create(&settings, machine_json, routing); }));
  }

  test::scoped_temp_dir temp;
  // Each test gets its own TMPDIR, and the child processes below are handed the same directory.
  test::scoped_env tmpdir{"TMPDIR", temp.path()};
};

TEST_F(PeerAnnouncement, HandlesAreServedOn5960UntilTheLastGoes) {
  const test::network_namespace& ns = daemon->network();
  handle_ptr cam = create("cam", "red,blue", false);
  ASSERT_TRUE(cam);
  // One connection is kept open for the whole test, so next_listing() sees each new document as
  // handles come and go.
  auto reader = ns.within([] { return std::make_unique<document_reader>(5960); });
  const std::string cam_service = service("PEER (cam)", cam->get_port(), "",
                                          "<group>red</group><group>blue</group>");
  // "red,blue" is served as one group element per name.
  EXPECT_TRUE(reader->next_listing({"<zav><services>" + cam_service + "</services></zav>"}));

  handle_ptr route = create("route", nullptr, true);
  ASSERT_TRUE(route);
  // nullptr groups are served as public, and routing adds the routing attribute.
  const std::string route_service = service("PEER (route)", route->get_port(),
                                            " routing=\"true\"", "<group>public</group>");
  EXPECT_TRUE(reader->next_listing({"<zav><services>" + cam_service + route_service}));

  const auto announced = test::browsed(*daemon, "PEER (cam)");
  ASSERT_TRUE(announced);
  // The mDNS record points clients at the peer port through its discovery entry.
  EXPECT_NE(announced->txt.find("\"discovery=5960\""), std::string::npos) << announced->txt;

  // A receive handle on a second machine, with no mDNS of its own, names this one as a peer.
  test::network_namespace other;
  test::connect_namespaces(ns, "10.93.1.1/24", other, "10.93.1.2/24");
  std::atomic<bool> receiving{true};
  // Frames go out every 20 ms until the child finishes, so video is there whenever the receiver
  // connects. UYVY takes 2 bytes per pixel: 2 * 64 * 36 = 4608 bytes.
  std::thread frames([&] {
    std::vector<uint8_t> picture(size_t(2) * 64 * 36, 128);
    const ZAVlib_video_frame_v2_t frame{64, 36, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0,
                                        ZAVLIB_FRAME_FORMAT_PROGRESSIVE, ZAVLIB_SYNTHESIZE_TIMECODE,
                                        picture.data(), 0, nullptr, 0};
    while (receiving.load()) {
      ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(cam.get()), &frame);
      std::this_thread::sleep_for(20ms);
    }
  });
  const int status = other.within([] {
    return test::run_test_in_child("PeerReceiver.DISABLED_FindsTheSourceByNameAndGetsVideo",
                                   {{"zav.networks.ips", "10.93.1.1"},
                                    {"zav.rudp.recv.enable", "false"},
                                    {"ZAV_TEST_SOURCE", "PEER (cam)"}});
  });
  // The thread uses `cam`, so it must be stopped and joined before `cam` is reset below.
  receiving = false;
  frames.join();
  EXPECT_EQ(0, status);

  route.reset();
  // Only cam remains, and the route service must be gone from that document.
  EXPECT_TRUE(reader->next_listing({"<zav><services>" + cam_service + "</services></zav>"},
                                   {"PEER (route)"}));
  cam.reset();
  // Reads until the connection ends, which happens once the last handle is gone.
  while (reader->next()) {
  }
  EXPECT_TRUE(port_refused(ns)) << "the last handle takes the server with it";
  // The discovery server's threads must all have exited, not just the port closed.
  EXPECT_EQ(0, test::settled_threads_named("disc:accept", 0));
  EXPECT_EQ(0, test::settled_threads_named("disc:find", 0));
}

// DISABLED_ keeps this out of a normal run. It runs only as the child started above, inside the
// second namespace.
TEST(PeerReceiver, DISABLED_FindsTheSourceByNameAndGetsVideo) {
  const char* name = std::getenv("ZAV_TEST_SOURCE");
  ASSERT_NE(nullptr, name);
  const ZAVlib_recv_create_v3_t settings{{name, nullptr}, 100, 100, true, "peer receiver"};
  ZAVlib_recv_instance_t receiver = ZAVlib_recv_create_v3(&settings);
  ASSERT_NE(nullptr, receiver);
  bool video = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Captures with a 100 ms timeout for up to 30 seconds. Width 64 identifies the test's frame.
  while (!video && std::chrono::steady_clock::now() < deadline) {
    ZAVlib_video_frame_v2_t frame{};
    if (ZAVlib_recv_capture_v3(receiver, &frame, nullptr, nullptr, 100) == ZAVLIB_FRAME_TYPE_VIDEO) {
      video = frame.width == 64;
      ZAVlib_recv_free_video_v2(receiver, &frame);
    }
  }
  ZAVlib_recv_destroy(receiver);
  EXPECT_TRUE(video);
}

// Two processes of one machine serve 5960 together: a client reaches either and reads both
// senders; when one process dies, the other serves on.
TEST_F(PeerAnnouncement, TwoProcessesServeTheMachineTogether) {
  const test::network_namespace& ns = daemon->network();
  // The parent's pid is passed on to both children.
  const std::string owner = std::to_string(::getpid());
  auto start = [&](const std::string& sender) {
    return ns.within([&] {
      return test::start_test_in_child("PeerSender.DISABLED_SendsUntilTold",
                                       {{"ZAV_TEST_MDNS_OWNER", owner},
                                        {"ZAV_TEST_SENDER", sender},
                                        {"ZAV_TEST_STOP", temp.path() + "/stop-" + sender},
                                        {"TMPDIR", temp.path()}});
    });
  };
  auto one = start("one");
  auto two = start("two");
  ASSERT_TRUE(one && two);
  const auto ten_clients_list = [&](std::initializer_list<std::string> wanted,
                                    std::initializer_list<std::string> unwanted) {
    // Each connection may reach either process, so all ten fresh clients must see the wanted
    // names.
    for (int i = 0; i < 10; ++i)
      if (!fresh_client_lists(ns, wanted, unwanted)) return false;
    return true;
  };
  EXPECT_TRUE(eventually([&] { return ten_clients_list({"PEER (one)", "PEER (two)"}, {}); }, 30s));

  one->kill();
  EXPECT_TRUE(eventually([&] { return ten_clients_list({"PEER (two)"}, {"PEER (one)"}); }, 30s));
  // Creating the stop file lets the surviving child return, and its exit status must be 0.
  std::ofstream(temp.path() + "/stop-two") << "stop";
  EXPECT_EQ(0, two->wait());
}

TEST(PeerSender, DISABLED_SendsUntilTold) {
  const char* name = std::getenv("ZAV_TEST_SENDER");
  const char* stop = std::getenv("ZAV_TEST_STOP");
  ASSERT_TRUE(name && stop);
  const ZAVlib_send_create_t settings{name, nullptr, true, true};
  handle_ptr h(zavlib_send_context::create(&settings, machine_json, false));
  ASSERT_TRUE(h);
  // Keeps the handle serving until the stop file appears, for at most 120 s. The handle is
  // destroyed on return.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(stop); }, 120s));
}

}  // namespace
}  // namespace zav::reference::mdns
