// The receiver's enabled-streams offer: which data-transport endpoints it opens and names for a
// sender, what a change of the stream choice sends, and frames from the library's own sender
// arriving over the transport it picks, until the receiver goes while they still flow.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"
#include "send/send_context.h"
#include "sender_peer.h"
#include "stream_test_helpers.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/network_namespace.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference::recv;
using namespace zav::test::recv_streams;

// The enabled-streams elements the peer got, in order.
std::vector<std::string> offers(zav::test::sender_peer& peer) {
  std::vector<std::string> out;
  for (const auto& t : peer.texts())
    if (t.text.rfind("<zav_enabled_streams ", 0) == 0) out.push_back(t.text);
  return out;
}

bool wait_for_offers(zav::test::sender_peer& peer, size_t count) {
  return zav::test::eventually([&] { return offers(peer).size() >= count; });
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// True when a UDP port of this machine is taken (a receiver listens on it).
bool udp_port_taken(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool taken = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

// True when a TCP connection to the port of this machine is accepted.
bool tcp_port_listens(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool listens = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return listens;
}

// True when a socket of this process listens for TCP on the port. Test processes run side by
// side and pick their ports from the same sequence, so a port this one let go may already be
// another's: only the sockets this process holds tell what its receiver closed.
bool this_process_listens(uint16_t port) {
  std::set<std::string> own;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? size_t(n) : 0);
      if (link.rfind("socket:[", 0) == 0) own.insert(link.substr(8, link.size() - 9));
    }
    closedir(fds);
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const std::string& line : zav::test::lines_of(zav::test::read_text(table))) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && own.count(inode))
        return true;
    }
  }
  return false;
}

class enabled_streams : public testing::Test {
 protected:
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;
};

TEST_F(enabled_streams, a_sender_on_this_machine_is_offered_what_the_loopback_settings_allow) {
  struct row {
    const char* name;
    const char* json;
    bool udp, tcp;
  };
  const row rows[] = {
      {"defaults: single TCP only", "{}", false, false},
      {"UDP unicast on loopback", R"({"zav.unicast.recv.loopback": true})", true, false},
      {"multi-TCP on loopback", R"({"zav.tcp.recv.loopback": true})", false, true},
      {"both on loopback",
       R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true})", true, true},
      {"switched off despite loopback",
       R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true,
           "zav.unicast.recv.enable": false, "zav.tcp.recv.enable": false})",
       false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peer.clear_texts();
    handle_ptr h = make_receiver(peer.url(), r.json);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(wait_for_offers(peer, 1));
    const std::string offer = offers(peer)[0];
    SCOPED_TRACE(offer);
    EXPECT_EQ("true", attribute(offer, "video"));
    EXPECT_EQ("true", attribute(offer, "audio"));
    EXPECT_EQ("true", attribute(offer, "text"));
    receiver* native = h->native_receiver();
    ASSERT_NE(nullptr, native);
    for (const char* kind : {"video", "audio"}) {
      const std::string k = kind;
      const int index = k == "video" ? video : audio;
      EXPECT_EQ("", attribute(offer, k + "_multicast_v2"));
      EXPECT_EQ("", attribute(offer, k + "_quic_port_v1"));
      const std::string udp_port = attribute(offer, k + "_unicast_port_v2");
      const std::string udp_id = attribute(offer, k + "_unicast_id_v2");
      const std::string tcp_port = attribute(offer, k + "_tcp_port_v1");
      EXPECT_EQ(r.udp, !udp_port.empty());
      EXPECT_EQ(r.udp, !udp_id.empty());
      EXPECT_EQ(r.tcp, !tcp_port.empty());
      EXPECT_EQ(r.udp, native->has_stream(index, tcp_udp_stream::kind_udp_unicast));
      EXPECT_EQ(r.tcp, native->has_stream(index, tcp_udp_stream::kind_multi_tcp));
      if (r.udp) {
        EXPECT_NE("0", udp_id);
        EXPECT_TRUE(udp_port_taken(uint16_t(std::stoi(udp_port))));
      }
      if (r.tcp) {
        EXPECT_TRUE(tcp_port_listens(uint16_t(std::stoi(tcp_port))));
      }
    }
    if (r.udp) {
      EXPECT_NE(attribute(offer, "video_unicast_id_v2"), attribute(offer, "audio_unicast_id_v2"));
      EXPECT_NE(attribute(offer, "video_unicast_port_v2"),
                attribute(offer, "audio_unicast_port_v2"));
    }
  }
}

TEST_F(enabled_streams, a_changed_choice_names_only_the_endpoints_of_the_kinds_it_changes) {
  handle_ptr h =
      make_receiver(peer.url(), R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true})");
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(wait_for_offers(peer, 1));
  receiver* native = h->native_receiver();
  const std::string first = offers(peer)[0];
  ASSERT_NE("", attribute(first, "audio_tcp_port_v1"));

  // The same choice again sends nothing.
  EXPECT_FALSE(h->set_enabled_streams_always(true, true, true));

  // Metadata alone: no endpoint is named, and every one stays open.
  EXPECT_TRUE(h->set_enabled_streams_always(true, true, false));
  ASSERT_TRUE(wait_for_offers(peer, 2));
  std::string offer = offers(peer)[1];
  EXPECT_EQ("<zav_enabled_streams video=\"true\" audio=\"true\" text=\"false\" "
            "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>",
            offer);
  for (int kind : {video, audio}) {
    EXPECT_TRUE(native->has_stream(kind, tcp_udp_stream::kind_udp_unicast));
    EXPECT_TRUE(native->has_stream(kind, tcp_udp_stream::kind_multi_tcp));
  }

  // Video off: its endpoints close; audio, unchanged, keeps its own and names none.
  EXPECT_TRUE(h->set_enabled_streams_always(false, true, false));
  ASSERT_TRUE(wait_for_offers(peer, 3));
  offer = offers(peer)[2];
  EXPECT_EQ("<zav_enabled_streams video=\"false\" audio=\"true\" text=\"false\" "
            "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>",
            offer);
  EXPECT_FALSE(native->has_stream(video, tcp_udp_stream::kind_udp_unicast));
  EXPECT_FALSE(native->has_stream(video, tcp_udp_stream::kind_multi_tcp));
  EXPECT_FALSE(this_process_listens(uint16_t(std::stoi(attribute(first, "video_tcp_port_v1")))));
  EXPECT_TRUE(native->has_stream(audio, tcp_udp_stream::kind_multi_tcp));
  EXPECT_TRUE(this_process_listens(uint16_t(std::stoi(attribute(first, "audio_tcp_port_v1")))));
  EXPECT_TRUE(tcp_port_listens(uint16_t(std::stoi(attribute(first, "audio_tcp_port_v1")))));

  // Video on again: new video endpoints are named.
  EXPECT_TRUE(h->set_enabled_streams_always(true, true, false));
  ASSERT_TRUE(wait_for_offers(peer, 4));
  offer = offers(peer)[3];
  EXPECT_NE("", attribute(offer, "video_unicast_port_v2"));
  EXPECT_NE("", attribute(offer, "video_tcp_port_v1"));
  EXPECT_EQ("", attribute(offer, "audio_tcp_port_v1"));
  EXPECT_TRUE(native->has_stream(video, tcp_udp_stream::kind_multi_tcp));
}

TEST_F(enabled_streams, audio_only_bandwidth_offers_no_video_endpoint) {
  handle_ptr h = make_receiver(peer.url(), R"({"zav.tcp.recv.loopback": true})",
                               ZAVLIB_RECV_BANDWIDTH_AUDIO_ONLY);
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(wait_for_offers(peer, 1));
  const std::string offer = offers(peer)[0];
  EXPECT_EQ("false", attribute(offer, "video"));
  EXPECT_EQ("", attribute(offer, "video_tcp_port_v1"));
  EXPECT_NE("", attribute(offer, "audio_tcp_port_v1"));
  EXPECT_FALSE(h->native_receiver()->has_stream(video, tcp_udp_stream::kind_multi_tcp));
}

// The library's own sender and receiver on loopback.
class sender_to_receiver_streams : public testing::Test {
 protected:
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
};

TEST_F(sender_to_receiver_streams, frames_arrive_over_the_transport_the_offer_leads_to) {
  struct row {
    const char* name;
    const char* recv_json;
    const char* send_json;
    int32_t mode;           // the path video and audio arrive by
    bool udp_left, tcp_left;  // endpoints still open once frames came
  };
  const char* udp_allowed = R"({"zav.unicast.send.enable": true})";
  const row rows[] = {
      {"UDP unicast", R"({"zav.unicast.recv.loopback": true})", udp_allowed,
       tcp_udp_stream::kind_udp_unicast, true, false},
      {"multi-TCP", R"({"zav.tcp.recv.loopback": true})", "{}", tcp_udp_stream::kind_multi_tcp,
       false, true},
      {"both offered: the sender prefers multi-TCP, UDP closes",
       R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true})", udp_allowed,
       tcp_udp_stream::kind_multi_tcp, false, true},
      {"both offered, the sender takes UDP only",
       R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true})",
       R"({"zav.unicast.send.enable": true, "zav.tcp.send.enable": false})",
       tcp_udp_stream::kind_udp_unicast, true, false},
      {"no loopback settings: single TCP", "{}", udp_allowed, 0, false, false},
      {"transports switched off: single TCP",
       R"({"zav.unicast.recv.loopback": true, "zav.tcp.recv.loopback": true,
           "zav.unicast.recv.enable": false, "zav.tcp.recv.enable": false})",
       udp_allowed, 0, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const ZAVlib_send_create_t send_settings = {"streams e2e", nullptr, false, false};
    zavlib_send_context* sender = zavlib_send_context::create(&send_settings, r.send_json, false);
    ASSERT_NE(nullptr, sender);
    const std::string url = "127.0.0.1:" + std::to_string(sender->get_port());
    handle_ptr h = make_receiver(url, r.recv_json);
    ASSERT_NE(nullptr, h);
    auto feed = std::make_unique<media_feed>(sender);
    receiver* native = h->native_receiver();
    ASSERT_NE(nullptr, native);
    for (int kind : {video, audio}) {
      SCOPED_TRACE(kind);
      EXPECT_TRUE(arrives_by(*h, kind, r.mode));
      EXPECT_TRUE(zav::test::eventually([&] {
        return native->has_stream(kind, tcp_udp_stream::kind_udp_unicast) == r.udp_left &&
               native->has_stream(kind, tcp_udp_stream::kind_multi_tcp) == r.tcp_left;
      }));
    }
    h.reset();  // while frames still flow over the transport
    feed.reset();
    zavlib_send_context::destroy(sender);
  }
}

// A sender and a receiver on two machines of one network: the receiver joins the sender's
// groups, takes its frames from them rather than over the other transports it offered, and leaves
// them when it turns video off.
TEST_F(sender_to_receiver_streams, a_receiver_nearby_joins_the_senders_multicast_groups) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  zav::test::network_namespace sending_machine, receiving_machine;
  const auto [sending_end, receiving_end] = zav::test::connect_namespaces(
      sending_machine, "10.97.0.1/24", receiving_machine, "10.97.0.2/24");
  sending_machine.run("ip route add 239.0.0.0/8 dev " + sending_end);
  receiving_machine.run("ip route add 239.0.0.0/8 dev " + receiving_end);

  const ZAVlib_send_create_t send_settings = {"multicast e2e", nullptr, false, false};
  zavlib_send_context* sender = sending_machine.within([&] {
    return zavlib_send_context::create(&send_settings, R"({"zav.multicast.send.enable": true})",
                                       false);
  });
  ASSERT_NE(nullptr, sender);
  const std::string url = "10.97.0.1:" + std::to_string(sender->get_port());
  handle_ptr h = receiving_machine.within([&] { return make_receiver(url, "{}"); });
  ASSERT_NE(nullptr, h);
  receiver* native = h->native_receiver();
  ASSERT_NE(nullptr, native);
  auto feed = std::make_unique<media_feed>(sender);
  for (int kind : {video, audio}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(arrives_by(*h, kind, tcp_udp_stream::kind_udp_multicast));
    EXPECT_TRUE(native->has_stream(kind, tcp_udp_stream::kind_udp_multicast));
    // QUIC, multi-TCP and UDP were offered too (the sender is another machine): multicast wins,
    // and their endpoints close.
    EXPECT_TRUE(zav::test::eventually([&] {
      return !native->has_stream(kind, tcp_udp_stream::kind_quic) &&
             !native->has_stream(kind, tcp_udp_stream::kind_multi_tcp);
    }));
  }
  // Video off leaves the video group; audio stays in its own.
  EXPECT_TRUE(h->set_enabled_streams_always(false, true, true));
  EXPECT_TRUE(zav::test::eventually(
      [&] { return !native->has_stream(video, tcp_udp_stream::kind_udp_multicast); }));
  EXPECT_TRUE(native->has_stream(audio, tcp_udp_stream::kind_udp_multicast));

  h.reset();
  feed.reset();
  zavlib_send_context::destroy(sender);
}

}  // namespace
