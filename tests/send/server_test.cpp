// The sender's server seen from the network: a raw receiver peer connects, reads the sender's
// first elements and steers its connection with control elements.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <sys/socket.h>

#include "core/logger.h"
#include "send/connection.h"
#include "wire/frame_messages.h"
#include "transport/tcp_receive.h"
#include "send/server.h"
#include "support/eventually.h"
#include "receiver_peer.h"
#include "recording_owner.h"
#include "video_messages.h"

namespace {

using namespace zav::reference::send;
using zav::test::eventually;
using zav::test::next_video_width;
using zav::test::receiver_peer;
using zav::test::recording_owner;
using zav::test::video_message;

// Each call asks the logger registry for the logger named "zavs|server test", so every server in
// this file logs under one name.
std::shared_ptr<Processing::ZAV::Config::logger> test_logger() {
  return Processing::ZAV::Config::get_logger("zavs|server test");
}

// Each test gets its own monitor and recording owner. A server built by start points at both, so a
// test reads what the server told its owner through the owner's recorded lists.
class server_test : public ::testing::Test {
 protected:
  // A test that needs no web control passes nullptr, and the capabilities element is then left out
  // of the greeting. Options left at their defaults keep the server's own limits. EXPECT rather
  // than ASSERT is used because ASSERT cannot return a value from this helper.
  std::unique_ptr<server> start(const char* web_control = nullptr, server_options options = {}) {
    auto s = std::make_unique<server>(&monitor, test_logger(), &owner, true, "cam", "HOST (cam)",
                                      web_control, false, options);
    EXPECT_TRUE(s->is_listening());
    return s;
  }

  // The state of the only connection.
  connection::state_type state(server& s) {
    // With no connection the lambda never runs and a default-built state comes back. With several
    // connections the last one visited wins, so callers use this only while one receiver is
    // connected.
    connection::state_type out;
    s.for_each_connection([&](connection& c) { out = c.state(); });
    return out;
  }

  // Sends an element and waits until the connection has read it (a tally round trip follows it).
  void steer(receiver_peer& peer, const std::string& element) {
    // An ASSERT inside a void helper ends only this helper, not the test. The test goes on unless
    // the caller checks for a fatal failure.
    ASSERT_TRUE(peer.send_metadata(element));
  }

  zav::common::sender::monitor monitor;
  recording_owner owner;
};

TEST_F(server_test, a_receiver_first_gets_version_identify_and_capabilities) {
  // The web control template holds %IP% and %NAME%. The capabilities check below expects them to
  // be filled with the address the receiver reached and the short name "cam".
  auto s = start("http://%IP%/%NAME%");
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.connected());
  // The first element is the version: type 2, version 1, an 8-byte type header, and a text payload
  // whose last byte is 0.
  auto version = peer.read();
  ASSERT_TRUE(version);
  EXPECT_EQ(2, version->type);
  EXPECT_EQ(1, version->version);
  EXPECT_EQ(8u, version->type_header.size());
  EXPECT_EQ("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\" platform=\"LINUX\"/>",
            version->text());
  EXPECT_EQ(0, version->payload.back());
  auto identify = peer.read();
  ASSERT_TRUE(identify);
  EXPECT_EQ("<zav_identify name=\"HOST (cam)\"/>", identify->text());
  auto capabilities = peer.read();
  ASSERT_TRUE(capabilities);
  EXPECT_EQ("<zav_capabilities web_control=\"http://127.0.0.1/cam\"/>", capabilities->text());
  // The owner learns the connection count only after it changes, so the test polls rather than
  // reading it once.
  EXPECT_TRUE(eventually([&] { return owner.last(owner.connection_counts) == 1; }));
}

TEST_F(server_test, without_capabilities_failover_and_tally_only_the_first_two_come) {
  auto s = start();
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.read());
  ASSERT_TRUE(peer.read());
  // With no web control there is no capabilities element. A third read within 200 ms must find
  // nothing.
  EXPECT_FALSE(peer.read(200));
  s->set_failover(nullptr, nullptr);
  // set_failover with null name and address still sends an element, with both attributes empty.
  EXPECT_EQ("<zav_failover name=\"\" ip=\"\"/>", peer.read_until("<zav_failover"));
  s->set_quality_change_slow(true);
  EXPECT_EQ("<zav_capabilities q_change_slow=\"true\"/>", peer.read_until("<zav_capabilities"));
  // From here the capabilities come from connection metadata the owner added. Clearing
  // quality-change-slow sends that text again with the attribute rewritten to "false", after the
  // unchanged copy.
  s->add_connection_metadata("<zav_capabilities web_control=\"x\" q_change_slow=\"true\"/>", 0,
                             false, true, true);
  s->set_quality_change_slow(false);
  EXPECT_EQ("<zav_capabilities web_control=\"x\" q_change_slow=\"true\"/>",
            peer.read_until("<zav_capabilities"));
  EXPECT_EQ("<zav_capabilities web_control=\"x\" q_change_slow=\"false\"/>",
            peer.read_until("<zav_capabilities"));
}

TEST_F(server_test, later_receivers_get_failover_echo_and_connection_metadata_in_order) {
  auto s = start();
  s->set_failover("OTHER (cam)", "10.0.0.2:5961");
  // The three texts reach a later receiver after the failover and the tally echo.
  s->set_connection_metadata({"<a/>", "<b/>", "<c/>"}, 2);
  s->update_tally(1, 0, true);
  receiver_peer peer(s->port());
  std::vector<std::string> texts;
  while (auto m = peer.read(300)) texts.push_back(m->text());
  // Seven elements arrive: version, identify, failover, tally echo and the three metadata texts.
  // No capabilities element comes, because start had no web control.
  ASSERT_EQ(7u, texts.size());
  EXPECT_EQ("<zav_failover name=\"OTHER (cam)\" ip=\"10.0.0.2:5961\"/>", texts[2]);
  EXPECT_EQ("<zav_tally_echo on_program=\"true\" on_preview=\"false\"/>", texts[3]);
  EXPECT_EQ((std::vector<std::string>{"<a/>", "<b/>", "<c/>"}),
            std::vector<std::string>(texts.begin() + 4, texts.end()));
}

TEST_F(server_test, receiver_elements_and_their_matching_rules) {
  auto s = start();
  // With TCP refused by the owner, the transport attribute sent later cannot be taken up.
  owner.tcp = false;
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.read());
  ASSERT_TRUE(peer.read());
  // Polls the single connection's state for up to five seconds. The connection reads elements on
  // its own thread, so a state check right after sending could miss the update.
  auto settled = [&](auto predicate) {
    return eventually([&] { return predicate(state(*s)); }, std::chrono::seconds(5));
  };
  // A first element other than the versions marks them known at 1.
  steer(peer, "<zav_enabled_streams video=\"true\" audio=\"F\" ksq_skip_block=\"yes\"/>");
  // The demand triple is expected to move from {0,1,0} to {1,0,0} once the connection holds low
  // quality. The middle count follows this receiver's full-quality video and the first count its
  // low-quality video.
  EXPECT_TRUE(settled([](const auto& st) { return st.video_on; }));
  connection::state_type st = state(*s);
  EXPECT_TRUE(st.versions_known);
  EXPECT_EQ(1, st.video_version);
  EXPECT_FALSE(st.audio_on);
  EXPECT_TRUE(st.accepts_skip_block);
  EXPECT_FALSE(st.accepts_short_dc);
  EXPECT_TRUE(st.waiting_for_keyframe);
  EXPECT_TRUE(eventually([&] { return owner.last(owner.demands) == std::array<int, 3>{0, 1, 0}; }));

  struct row {
    const char* element;
    int32_t quality;
  };
  // Each row pairs an element with the quality the test expects after it. The whole table runs in
  // order on one connection, so a row can depend on the rows before it.
  const row quality_rows[] = {
      {"<zav_video quality=\"low\"/>", 0},  {"<zav_video quality=\"HI\"/>", 1},
      {"<zav_video quality=\"lo\"/>", 0},   {"<zav_video quality=\"medium\"/>", 0},
      {"<zav_video quality=\"\"/>", 1},     {"<zav_vid quality=\"LOW\"/>", 0},
  };
  // A quality timestamp of 77 marks that the row's element has been read, since elements are read
  // in order. Setting it back to 1 afterwards makes the next row's 77 a visible change.
  for (const row& r : quality_rows) {
    SCOPED_TRACE(r.element);
    steer(peer, r.element);
    steer(peer, "<zav_video quality_timestamp=\"77\"/>");
    EXPECT_TRUE(settled([&](const auto& x) { return x.quality_timestamp == 77; }));
    EXPECT_EQ(r.quality, state(*s).quality);
    steer(peer, "<zav_video quality_timestamp=\"1\"/>");
    EXPECT_TRUE(settled([&](const auto& x) { return x.quality_timestamp == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return owner.last(owner.demands) == std::array<int, 3>{1, 0, 0}; }));
  // An unreadable quality timestamp keeps the previous one.
  steer(peer, "<zav_video quality_timestamp=\"x\"/>");
  steer(peer, "<zav_version sdk=\"6.3.2.0\"/>");
  EXPECT_TRUE(settled([](const auto& x) { return x.sdk == 6030200; }));
  EXPECT_EQ(1, state(*s).quality_timestamp);

  // A second enable with the same value changes nothing, transport attributes included.
  steer(peer, "<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"7000\"/>");
  steer(peer, "<zav_version sdk=\"4.1\"/>");
  EXPECT_TRUE(settled([](const auto& x) { return x.sdk == 4010000; }));
  EXPECT_FALSE(state(*s).video_tcp);
  EXPECT_EQ(0, state(*s).video_tcp_port);

  // Tally: a repeated value counts once; booleans are false when they begin "false".
  steer(peer, "<zav_tally on_program=\"true\" on_preview=\"FA\"/>");
  EXPECT_EQ("<zav_tally_echo on_program=\"true\" on_preview=\"false\"/>",
            peer.read_until("<zav_tally_echo"));
  // Program is already true, so "1" repeats it. An empty on_preview and "no" both turn preview on,
  // since neither begins with "false". That makes two changes in all, which is why the owner
  // counts two tallies.
  steer(peer, "<zav_tally on_program=\"1\"/>");
  steer(peer, "<zav_tally on_preview=\"\"/>");
  steer(peer, "<zav_tally on_preview=\"no\"/>");
  EXPECT_EQ("<zav_tally_echo on_program=\"true\" on_preview=\"true\"/>",
            peer.read_until("<zav_tally_echo"));
  EXPECT_EQ(2u, owner.count(owner.tallies));

  // Switching video off withdraws its demand and clears the acceptances.
  steer(peer, "<zav_enabled_streams video=\"false\" audio=\"true\"/>");
  EXPECT_TRUE(settled([](const auto& x) { return !x.video_on && x.audio_on; }));
  EXPECT_FALSE(state(*s).accepts_skip_block);
  EXPECT_TRUE(eventually([&] { return owner.last(owner.demands) == std::array<int, 3>{0, 0, 1}; }));
}

TEST_F(server_test, sdk_versions_are_read_safely) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"4.1", 4010000},         {"6.3.2.0", 6030200},    {"100", 99000000},
      {"4.x", 4000000},         {"4.1.99.99", 4019999},  {"", 0},
      {"99999999999.1", 0},     {"1.2.3.4.5", 1020304},  {"7;8", 7000000},
      {"-1", 0},
  };
  // parse_sdk_version is called on the class, without any server or connection, so the table needs
  // no network.
  for (const auto& [text, want] : rows) EXPECT_EQ(want, connection::parse_sdk_version(text)) << text;
}

TEST_F(server_test, versions_give_the_lowest_video_version_two_and_keyframe_requests_wait) {
  auto s = start();
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.read());
  // The receiver states video 1, audio 4 and text 3. The owner's minimum is expected as {2,4,3},
  // with video raised to 2.
  steer(peer, "<zav_version text=\"3\" video=\"1\" audio=\"4\"/>");
  EXPECT_TRUE(eventually(
      [&] { return owner.last(owner.minimum_versions) == std::array<int, 3>{2, 4, 3}; }));
  // With video off a keyframe request reaches the owner at once.
  steer(peer, "<zav_video request_keyframe=\"false\"/>");
  EXPECT_TRUE(eventually([&] { return owner.last(owner.keyframe_requests) == 2; }));
  peer.close();
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  // No receiver with known versions: video 2, audio and metadata 1.
  EXPECT_EQ((std::array<int, 3>{2, 1, 1}), owner.last(owner.minimum_versions));
}

TEST_F(server_test, tally_combines_receivers_and_their_departure) {
  auto s = start();
  // Two receivers both on program; the owner gets a tally each time the combined value changes.
  receiver_peer a(s->port()), b(s->port());
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 2; }));
  steer(a, "<zav_tally on_program=\"true\"/>");
  steer(b, "<zav_tally on_program=\"true\"/>");
  EXPECT_TRUE(eventually([&] { return owner.count(owner.tallies) == 2; }));
  a.close();
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 1; }));
  // After a leaves, b still holds program, so the last tally stays program on and preview off.
  // Only when b also leaves does it drop to false, false.
  EXPECT_EQ((std::pair<bool, bool>{true, false}), owner.last(owner.tallies));
  b.close();
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  EXPECT_EQ((std::pair<bool, bool>{false, false}), owner.last(owner.tallies));
}

TEST_F(server_test, codec_options_follow_a_receiver_before_its_state_shows_video) {
  // A frame made once a receiver's state shows video must be coded so that the receiver may take
  // it: a receiver refusing skip blocks and short DC turns them off before its state can be seen,
  // so a watcher that sees the state never sees the options it refuses still in force.
  auto s = start();
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.read());
  // Spins without sleeping, so the check runs right after the state flips. That is the moment the
  // owner's codec options must already match. It gives up after ten seconds.
  auto spin_until = [&](bool video_on) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state(*s).video_on != video_on)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  for (size_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    steer(peer, "<zav_enabled_streams video=\"true\" audio=\"false\"/>");
    ASSERT_TRUE(spin_until(true));
    // Each round adds two codec-option calls, one turning both options off as video comes on and
    // one turning them back on. Round 0 has 1 call when video shows, round 1 has 3, and so on.
    EXPECT_EQ(2 * round + 1, owner.count(owner.codec_options));
    EXPECT_EQ((std::pair<bool, bool>{false, false}), owner.last(owner.codec_options));
    steer(peer, "<zav_enabled_streams video=\"false\" audio=\"false\"/>");
    ASSERT_TRUE(spin_until(false));
    // Turning them back on may come after the state shows video off, so this count is polled while
    // the earlier one is read at once.
    ASSERT_TRUE(eventually([&] { return owner.count(owner.codec_options) == 2 * round + 2; }));
    EXPECT_EQ((std::pair<bool, bool>{true, true}), owner.last(owner.codec_options));
  }
  // A departing receiver that refused them gives them back.
  steer(peer, "<zav_enabled_streams video=\"true\" audio=\"false\"/>");
  ASSERT_TRUE(spin_until(true));
  peer.close();
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  EXPECT_EQ((std::pair<bool, bool>{true, true}), owner.last(owner.codec_options));
}

TEST_F(server_test, multicast_wins_over_the_other_transports_and_quic_only_when_allowed) {
  // The owner allows multicast here. The offer also names a unicast port and a QUIC port, and
  // neither must be chosen.
  owner.multicast = true;
  auto s = start();
  receiver_peer peer(s->port());
  steer(peer,
        "<zav_enabled_streams video=\"true\" video_multicast_v2=\"true\" "
        "video_unicast_port_v2=\"7000\" video_unicast_id_v2=\"5\" video_quic_port_v1=\"7001\" "
        "video_quic_id_v1=\"6\"/>");
  ASSERT_TRUE(eventually([&] { return state(*s).video_on; }));
  connection::state_type st = state(*s);
  EXPECT_TRUE(st.video_multicast);
  EXPECT_FALSE(st.video_udp || st.video_quic);
  EXPECT_TRUE(eventually([&] { return owner.last(owner.demands) == std::array<int, 3>{0, 1, 0}; }));

  // A sender that may not use QUIC keeps a receiver's QUIC offer on the control connection.
  receiver_peer other(s->port());
  owner.multicast = false;
  owner.rudp = false;
  steer(other, "<zav_enabled_streams audio=\"true\" audio_quic_port_v1=\"7001\" audio_quic_id_v1=\"6\"/>");
  // Two connections exist, so state() cannot be used. The lambda counts the connections with audio
  // on and waits for exactly one.
  ASSERT_TRUE(eventually([&] {
    int on = 0;
    s->for_each_connection([&](connection& c) { on += c.state().audio_on; });
    return on == 1;
  }));
  s->for_each_connection([&](connection& c) { EXPECT_FALSE(c.state().audio_quic); });
}

TEST_F(server_test, hostile_headers_close_the_connection) {
  auto s = start();
  // Builds the 12-byte message header: two-byte version, two-byte type, four-byte type header
  // size, four-byte payload size, copied in the host's byte order.
  auto header = [](uint16_t version, uint16_t type, uint32_t type_header, uint32_t payload) {
    std::vector<uint8_t> h(12);
    std::memcpy(&h[0], &version, 2);
    std::memcpy(&h[2], &type, 2);
    std::memcpy(&h[4], &type_header, 4);
    std::memcpy(&h[8], &payload, 4);
    return h;
  };
  // Each row is sent as the first message after the greeting is read. Every one must make the
  // sender close the socket, and the server's count must drop back to 0.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> rows = {
      {"GET", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}},
      {"POST", {'P', 'O', 'S', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/'}},
      {"type header of 2000 bytes", header(3, 2, 2000, 10)},
      {"payload of 16777217 bytes", header(3, 2, 8, 16777217)},
      {"video from a receiver", header(3, 0, 57, 10)},
      {"version 0", header(0, 2, 8, 10)},
  };
  for (const auto& [what, bytes] : rows) {
    SCOPED_TRACE(what);
    receiver_peer peer(s->port());
    // Reading the greeting first makes sure the connection is accepted and served before the bad
    // bytes arrive.
    ASSERT_TRUE(peer.read());
    ASSERT_TRUE(peer.write_bytes(bytes.data(), bytes.size()));
    EXPECT_TRUE(peer.closed_by_sender());
    EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  }
}

TEST_F(server_test, oversized_nested_and_unterminated_texts_do_not_hurt) {
  auto s = start();
  receiver_peer peer(s->port());
  ASSERT_TRUE(peer.read());
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<zav_a>";
  // The owner is expected to get this text unchanged, as metadata[0], even though it holds 100000
  // open tags.
  ASSERT_TRUE(peer.send_metadata(nested));  // 700 KB: forwarded unparsed
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<zav_b>";
  ASSERT_TRUE(peer.send_metadata(deep));  // under the cap but too deep: dropped
  // Once the echo for this tally arrives, the deep text before it has been dealt with. Checking
  // the owner's count later then cannot miss it.
  ASSERT_TRUE(peer.send_metadata("<zav_tally on_program=\"true\"/>", 0, false));
  EXPECT_EQ("<zav_tally_echo on_program=\"true\" on_preview=\"false\"/>",
            peer.read_until("<zav_tally_echo"));
  ASSERT_TRUE(peer.send_metadata("<ptz zoom=\"1\"/>", 0, false));
  // Only two texts reach the owner: the oversized nested one and the ptz element. The deep one is
  // dropped, and the tally is acted on instead.
  ASSERT_TRUE(eventually([&] { return owner.count(owner.metadata) == 2; }));
  // The recorded vector is read directly, so the owner's own mutex is held across both
  // comparisons.
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(nested, owner.metadata[0]);
  EXPECT_EQ("<ptz zoom=\"1\"/>", owner.metadata[1]);
}

std::atomic<int> accept_failures{0};
// fetch_add returns the old count, but the errno choice reads the new one. Call 0 fails with
// ECONNABORTED (count 1), call 1 with EMFILE (count 2), call 2 accepts, and the cycle repeats.
int failing_accept(int fd) {
  // Two transient failures before every real accept.
  if (accept_failures.fetch_add(1) % 3 != 2) {
    errno = accept_failures % 2 ? ECONNABORTED : EMFILE;
    return -1;
  }
  // accept4 with SOCK_CLOEXEC keeps the accepted socket out of any child process.
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Three receivers mean nine accept calls, six of them failing. Each receiver must still be
// greeted, and the listener must stay open.
TEST_F(server_test, transient_accept_failures_do_not_stop_accepting) {
  server_options options;
  options.accept_call = failing_accept;
  auto s = start(nullptr, options);
  for (int i = 0; i < 3; ++i) {
    receiver_peer peer(s->port());
    EXPECT_TRUE(peer.read()) << i;
  }
  EXPECT_TRUE(s->is_listening());
}

constexpr const char* version_element = "<zav_version text=\"3\" video=\"5\" audio=\"4\"/>";

// Both receivers send their versions and are polled until greeted. A third is then refused at
// once, rather than displacing an active one.
TEST_F(server_test, connections_beyond_the_cap_are_closed) {
  server_options options;
  options.max_connections = 2;
  auto s = start(nullptr, options);
  receiver_peer a(s->port()), b(s->port());
  ASSERT_TRUE(a.read() && b.read());
  ASSERT_TRUE(a.send_metadata(version_element) && b.send_metadata(version_element));
  ASSERT_TRUE(eventually([&] {
    int greeted = 0;
    s->for_each_connection([&](connection& c) { greeted += c.greeted() ? 1 : 0; });
    return greeted == 2;
  }));
  receiver_peer c(s->port());
  EXPECT_TRUE(c.closed_by_sender());
  EXPECT_EQ(2, s->connection_count());
}

TEST_F(server_test, silent_connections_give_way_to_receivers_and_are_closed) {
  // Connections that never say a word fill the list (and one address's share of it): a receiver
  // that comes next still gets in, and the silent ones are closed after a few seconds.
  struct row {
    const char* what;
    int32_t max_connections, per_address;
  };
  // The first row fills the whole connection list, and the second fills only one address's share.
  // Six silent peers reach the limit either way.
  for (const row& r : {row{"list full", 6, 64}, row{"address share full", 64, 6}}) {
    SCOPED_TRACE(r.what);
    server_options options;
    options.max_connections = r.max_connections;
    options.max_connections_per_address = r.per_address;
    auto s = start(nullptr, options);
    std::vector<std::unique_ptr<receiver_peer>> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<receiver_peer>(s->port()));
    ASSERT_TRUE(eventually([&] { return s->connection_count() == 6; }));
    receiver_peer fresh(s->port());
    ASSERT_TRUE(fresh.read_until("<zav_version"));
    ASSERT_TRUE(fresh.send_metadata("<zav_tally on_program=\"true\"/>"));
    EXPECT_TRUE(fresh.read_until("<zav_tally_echo on_program=\"true\""));
    // The oldest silent connection made room; the others go for their silence.
    EXPECT_TRUE(silent[0]->closed_by_sender(1000));
    for (size_t i = 1; i < silent.size(); ++i)
      EXPECT_TRUE(silent[i]->closed_by_sender(15000)) << i;
    EXPECT_TRUE(eventually([&] { return s->connection_count() == 1; }));
  }
}

TEST_F(server_test, oversized_and_trickled_receiver_messages_close_the_connection) {
  auto s = start();
  {
    // Metadata from a receiver is capped far below what a sender may send.
    receiver_peer peer(s->port());
    ASSERT_TRUE(peer.send_metadata(version_element));
    // The 2 MiB text goes beyond the receiver cap. The sender may close the socket during the
    // write, so a failed send is also accepted, as long as the socket ends up closed.
    EXPECT_TRUE(peer.send_metadata("<a>" + std::string(2u << 20, 'x') + "</a>") ||
                peer.closed_by_sender());
    EXPECT_TRUE(peer.closed_by_sender());
  }
  {
    // A message that comes a byte at a time holds its slot only a few seconds.
    receiver_peer peer(s->port());
    ASSERT_TRUE(peer.send_metadata(version_element));
    uint8_t header[20] = {3, 0, 2, 0, 8, 0, 0, 0, 0, 0, 1, 0};  // 64 KiB of text announced
    ASSERT_TRUE(peer.write_bytes(header, sizeof header));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      // At most 200 bytes, 100 ms apart, take about 20 seconds. A close within 15 seconds
      // therefore comes from the sender's time limit, not from the trickle ending.
      for (int i = 0; i < 200 && !stop; ++i) {
        if (!peer.write_bytes("x", 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    EXPECT_TRUE(peer.closed_by_sender(15000));
    stop = true;
    trickle.join();
  }
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; }));
}

TEST_F(server_test, a_stalled_reader_is_closed_while_others_keep_receiving) {
  auto s = start();
  // stalled never reads and never speaks. reader sends its versions first, so it is not closed as
  // a silent connection while the test runs.
  receiver_peer stalled(s->port());
  receiver_peer reader(s->port());
  ASSERT_TRUE(reader.send_metadata(version_element));  // not closed for its silence meanwhile
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 2; }));
  // Each text is just over 256 KiB. 120 of them, 10 ms apart, come to about 30 MB.
  const std::string big = "<big>" + std::string(256 * 1024, 'x') + "</big>";
  int got = 0;
  std::thread drain([&] {
    while (auto m = reader.read(3000))
      if (m->text().starts_with("<big>")) ++got;
  });
  // 30 MB at a frame rate the reader keeps up with: more than the socket buffers of the stalled
  // connection hold.
  for (int i = 0; i < 120; ++i) {
    s->add_connection_metadata(big.c_str(), i, false, true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only the stalled connection is closed. The drain thread stops after three seconds without a
  // message, and it must have seen all 120 texts.
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 1; }));
  drain.join();
  EXPECT_EQ(120, got);
}

TEST_F(server_test, destruction_closes_open_connections_and_reports_zero_last) {
  auto s = start();
  receiver_peer a(s->port()), b(s->port());
  ASSERT_TRUE(eventually([&] { return s->connection_count() == 2; }));
  // The server is destroyed while two receivers are still connected. The owner's last reported
  // count must be 0, and both sockets must be closed by the sender.
  s.reset();
  EXPECT_EQ(0, owner.last(owner.connection_counts));
  EXPECT_TRUE(a.closed_by_sender());
  EXPECT_TRUE(b.closed_by_sender());
}

// Collects what a data transport delivers.
class collecting_destination final : public ZAV_multicast::buffer_destination_t {
 public:
  std::atomic<int> messages{0};
  std::atomic<size_t> last_total{0};
  // Records the size the transport announces for each message, accepts every byte written, and
  // counts each completed message.
  bool begin(size_t total) override {
    last_total = total;
    return true;
  }
  size_t write(const uint8_t*, size_t length) override { return length; }
  void end() override { ++messages; }
};

TEST_F(server_test, video_travels_on_the_multi_tcp_transport_the_receiver_offered) {
  owner.tcp = true;
  auto s = start();
  collecting_destination destination;
  std::unique_ptr<ZAV_tcp::receive> transport;
  uint16_t port = 0;
  // Tries ports from 23960 upward until a receiving transport starts. One that failed to start is
  // dropped, and the next port is tried.
  for (uint16_t candidate = 23960; candidate < 24960 && !transport; ++candidate) {
    ZAV_tcp::receive::config_type config;
    config.port = candidate;
    config.peer = asio::ip::make_address("127.0.0.1");
    transport = std::make_unique<ZAV_tcp::receive>(config, &destination);
    if (transport->failed()) transport.reset();
    else port = candidate;
  }
  ASSERT_TRUE(transport);

  receiver_peer peer(s->port());
  steer(peer, "<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  steer(peer, "<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"" + std::to_string(port) + "\"/>");
  ASSERT_TRUE(eventually([&] {
    bool ready = false;
    // Only one connection exists, so the lambda's last answer is that connection's.
    s->for_each_connection([&](connection& c) { ready = c.has_transport(true, true); });
    return ready && state(*s).video_version == 7;
  }));

  zav::reference::buffer_pack pack(zav::reference::message_type_video, true);
  pack.slots[0] = video_message(5000);
  s->send(pack, nullptr);
  EXPECT_TRUE(eventually([&] { return destination.messages == 1; }));
  // The total announced is a 12-byte header, a 57-byte type header for video version 7, and the
  // 5000-byte payload.
  EXPECT_EQ(12u + 57 + 5000, destination.last_total.load());
}

TEST_F(server_test, a_transport_that_cannot_connect_falls_back_to_the_control_connection) {
  owner.tcp = true;
  auto s = start();
  receiver_peer peer(s->port());
  // Nobody listens on port 1: after the first-connection wait the choice is cleared.
  steer(peer, "<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"1\"/>");
  ASSERT_TRUE(eventually([&] { return state(*s).video_on; }));
  EXPECT_TRUE(eventually([&] { return !state(*s).video_tcp; }));
  // Version 7 is set after the fallback. The frame then arrives on the control connection with the
  // full 57-byte type header.
  steer(peer, "<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  ASSERT_TRUE(eventually([&] { return state(*s).video_version == 7; }));

  zav::reference::buffer_pack pack(zav::reference::message_type_video, true);
  pack.slots[0] = video_message(3000);
  s->send(pack, nullptr);
  // Skips non-video messages, such as the greeting, until the first video message comes.
  for (;;) {
    auto m = peer.read();
    ASSERT_TRUE(m);
    if (m->type != 0) continue;
    EXPECT_EQ(7, m->version);
    EXPECT_EQ(57u, m->type_header.size());
    EXPECT_EQ(3000u, m->payload.size());
    int32_t quality;
    // The quality field is read from byte 28 of the type header. It must read 1, the value the
    // quality rows give for full quality.
    std::memcpy(&quality, m->type_header.data() + 28, 4);
    EXPECT_EQ(1, quality);
    break;
  }
}

TEST_F(server_test, keyframe_requests_of_both_qualities_merge_once_resending_stopped) {
  auto s = start();
  // Resending is stopped, so switching video on asks for new keyframes rather than being answered
  // from a kept frame.
  s->stop_resending();
  receiver_peer low(s->port()), high(s->port());
  low.send_metadata("<zav_video quality=\"low\"/>");
  ASSERT_TRUE(eventually([&] {
    int lows = 0;
    s->for_each_connection([&](connection& c) { lows += c.state().quality == 0; });
    return s->connection_count() == 2 && lows == 1;
  }));
  // Switching video on asks for a keyframe of each receiver's quality; requests that arrive
  // within one short housekeeping wait reach the owner as one request for both.
  low.send_metadata("<zav_enabled_streams video=\"true\"/>");
  high.send_metadata("<zav_enabled_streams video=\"true\"/>");
  auto covered = [&] {
    std::lock_guard lock(owner.mutex);
    bool l = false, h = false;
    for (int v : owner.keyframe_requests) {
      // A recorded value other than 1 counts as covering low quality, and one other than 0 as
      // covering high. So 2 covers both, 0 covers only low and 1 covers only high.
      l = l || v != 1;
      h = h || v != 0;
    }
    return l && h;
  };
  EXPECT_TRUE(eventually(covered));
  // After both qualities are covered, the test waits a further 200 ms. At most two requests may
  // exist, which shows requests arriving together were merged.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(owner.count(owner.keyframe_requests), 2u);
}

TEST_F(server_test, many_connection_metadata_texts_do_not_overflow_a_new_receiver) {
  auto s = start("http://%IP%/");
  s->set_failover("OTHER (cam)", "10.0.0.2");
  // Forty texts join the failover and capabilities in what a new receiver is sent on arrival. None
  // of it may overflow the new connection and get it closed.
  for (int i = 0; i < 40; ++i)
    s->add_connection_metadata(("<m i=\"" + std::to_string(i) + "\"/>").c_str(), i, false, true, true);
  receiver_peer peer(s->port());
  int texts = 0;
  while (auto m = peer.read(300))
    if (m->text().starts_with("<m ")) ++texts;
  EXPECT_EQ(40, texts);
  EXPECT_EQ(1, s->connection_count());
}

TEST_F(server_test, multicast_groups_get_each_frame_once_however_many_receivers_use_them) {
  owner.multicast = true;
  for (uint32_t i = 0; i < 3; ++i) {
    server::stream_endpoint_t e;
    e.address = asio::ip::make_address("239.255.77." + std::to_string(10 + i));
    e.port = 27000 + i;
    e.stream_id = 100 + i;
    e.address_text = e.address.to_string() + ":" + std::to_string(e.port);
    e.id_text = std::to_string(e.stream_id);
    owner.multicast_streams.push_back(e);
  }
  auto s = start();
  std::vector<std::unique_ptr<receiver_peer>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<receiver_peer>(s->port()));
    peers.back()->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
    peers.back()->send_metadata("<zav_enabled_streams video=\"true\" video_multicast_v2=\"true\"/>");
  }
  auto tcp = std::make_unique<receiver_peer>(s->port());
  tcp->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  tcp->send_metadata("<zav_enabled_streams video=\"true\"/>");
  // Ten multicast receivers and one plain TCP receiver make eleven full-quality demands.
  ASSERT_TRUE(eventually([&] { return owner.last(owner.demands) == std::array<int, 3>{0, 11, 0}; }));
  // Every receiver was offered the groups.
  auto offer = peers[0]->read_until("<zav_multicast_v2");
  ASSERT_TRUE(offer);
  // The second group, index 1, is offered as type vmchq with its address, port and id.
  EXPECT_NE(std::string::npos, offer->find("type=\"vmchq\" address=\"239.255.77.11:27001\" id=\"101\""));
  if (!s->multicast_ready()) GTEST_SKIP() << "this host cannot send multicast";

  zav::reference::buffer_pack pack(zav::reference::message_type_video, true);
  pack.slots[0] = video_message(2000);
  s->send(pack, nullptr);
  // One send for the high-quality group, one for the plain TCP receiver.
  EXPECT_TRUE(eventually([&] { return s->frames_sent(0) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2, s->frames_sent(0));
}

TEST(buffer_item_headers, older_receivers_get_shorter_type_headers) {
  using namespace zav::reference;
  wire_message_ref video = wire_message_ref::adopt(video_message(100));
  buffer_item item;
  item.message = video;
  // Version 2 gets a 48-byte type header, and the header's size field is rewritten to match. The
  // wire size becomes 12 + 48 + 100.
  item.adapt_headers(2);
  wire_header h;
  std::memcpy(&h, item.header_copy.data(), 12);
  EXPECT_EQ(2, h.version);
  EXPECT_EQ(48u, h.type_header_size);
  EXPECT_EQ(48u, item.type_header_copy.size());
  EXPECT_EQ(12u + 48 + 100, item.wire_size());

  buffer_item same;
  same.message = video;
  // Version 7 keeps the full 57 bytes. Each buffer_item holds its own header copies, so adapting
  // one item leaves the shared message unchanged.
  same.adapt_headers(7);
  std::memcpy(&h, same.header_copy.data(), 12);
  EXPECT_EQ(7, h.version);
  EXPECT_EQ(57u, same.type_header_copy.size());

  wire_message_ref audio = wire_message_ref::adopt(
      wire_message::wire_message_owned(message_type_audio, 0, 0, 16, 0));
  audio->append_payload("0123456789abcdef", 16);
  buffer_item a;
  a.message = audio;
  // Audio type headers go from 24 bytes at version 1 to 33 bytes at version 3.
  a.adapt_headers(1);
  std::memcpy(&h, a.header_copy.data(), 12);
  EXPECT_EQ(1, h.version);
  EXPECT_EQ(24u, h.type_header_size);
  buffer_item newer;
  newer.message = audio;
  newer.adapt_headers(3);
  std::memcpy(&h, newer.header_copy.data(), 12);
  EXPECT_EQ(3, h.version);
  EXPECT_EQ(33u, h.type_header_size);
}

TEST_F(server_test, the_variant_each_receiver_gets) {
  using namespace zav::reference;
  auto s = start();
  // old_hevc later states sdk 4.1, low asks for low quality, and unversioned never sends versions.
  receiver_peer high(s->port()), low(s->port()), old_hevc(s->port()), unversioned(s->port());
  for (receiver_peer* p : {&high, &low, &old_hevc})
    p->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"5.0\"/>");
  old_hevc.send_metadata("<zav_version sdk=\"4.1\"/>");
  low.send_metadata("<zav_video quality=\"low\"/>");
  for (receiver_peer* p : {&high, &low, &old_hevc, &unversioned})
    p->send_metadata("<zav_enabled_streams video=\"true\"/>");
  // A receiver counts as ready once video is on and its versions are settled. The owner's demands
  // must then be one low and three full.
  ASSERT_TRUE(eventually([&] {
    int ready = 0;
    s->for_each_connection([&](connection& c) {
      const auto st = c.state();
      ready += st.video_on && (st.video_version == 7 || st.versions_known);
    });
    return ready == 4 && owner.last(owner.demands) == std::array<int, 3>{1, 3, 0};
  }));
  auto width_of = [](receiver_peer& p) { return next_video_width(p, 500); };
  // Rewrites the type header's fourcc and sets flag2 from the key argument. For codecs outside the
  // kestrel family it also sets flag1 to 1.
  auto video = [](int width, bool key, uint32_t code = make_fourcc("KSQ2")) {
    wire_message* m = video_message(100, width);
    video_type_header f;
    read_video_type_header(*m, f);
    f.fourcc = code;
    write_video_type_header(m->type_header(), f, "");
    m->flag2() = key;
    if (!is_kestrel_family(code)) m->flag1() = 1;
    return m;
  };

  // Only the full-quality pair: the low-quality receiver gets nothing.
  {
    buffer_pack pack(message_type_video, true);
    pack.slots[0] = video(1000, true);
    s->send(pack, nullptr);
  }
  EXPECT_EQ(1000, width_of(high));
  EXPECT_EQ(1000, width_of(old_hevc));
  EXPECT_EQ(-1, width_of(low));
  EXPECT_EQ(-1, width_of(unversioned));  // versions 1: no video at all

  // A waiting receiver takes the keyframe; afterwards the other frame of its quality.
  {
    // The same pack is sent twice. The low receiver, still waiting for a keyframe, takes slot 2's
    // keyframe from the first pack, and slot 3's frame from the second.
    buffer_pack pack(message_type_video, true);
    pack.slots[2] = video(300, true);
    pack.slots[3] = video(301, false);
    s->send(pack, nullptr);
    buffer_pack next(message_type_video, true);
    next.slots[2] = video(300, true);
    next.slots[3] = video(301, false);
    s->send(next, nullptr);
  }
  EXPECT_EQ(300, width_of(low));
  EXPECT_EQ(301, width_of(low));

  // HEVC: a keyframe becomes the compressed-format placeholder for an SDK of 4.1, other frames
  // are left out; a newer receiver gets the stream.
  const uint32_t hevc = make_fourcc("HEVC");
  {
    buffer_pack pack(message_type_video, true);
    pack.slots[0] = video(1280, true, hevc);
    s->send(pack, nullptr);
    buffer_pack other(message_type_video, true);
    other.slots[1] = video(1281, false, hevc);
    s->send(other, nullptr);
  }
  EXPECT_EQ(1920, width_of(old_hevc));
  EXPECT_EQ(-1, width_of(old_hevc));
  EXPECT_EQ(1280, width_of(high));
  EXPECT_EQ(1281, width_of(high));
}

// One video frame: a full-quality message `full_width` wide and, in the low-quality slot, one
// `low_width` wide, or the full-quality message standing in for it when low_width is 0.
void send_video(server& s, int full_width, int low_width = 0) {
  using namespace zav::reference;
  // The pack is sent as a whole, so each slot filled here goes out in one send call.
  buffer_pack pack(message_type_video, true);
  wire_message* full = video_message(100, full_width);
  pack.slots[0] = full;
  if (low_width > 0) {
    pack.slots[2] = video_message(100, low_width);
  } else {
    // The same message fills two slots, so one more reference is taken for the second slot.
    full->add_ref();
    pack.slots[2] = full;
  }
  s.send(pack, nullptr);
}

// A receiver that asks for video, of low quality or full.
void ask_for_video(receiver_peer& p, bool low) {
  // Versions go first so video can be sent at version 7. A low-quality request comes before video
  // is switched on, so the first frame is already of the chosen quality.
  p.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  if (low) p.send_metadata("<zav_video quality=\"low\"/>");
  p.send_metadata("<zav_enabled_streams video=\"true\"/>");
}

// The last frame went out with its full-quality message standing in for the low-quality one.
// A resend codes the real low-quality variant only for a receiver that takes low quality: the
// coding costs a decode, a scale and an encode, which a receiver of full quality joining must
// not cost the sender.
TEST_F(server_test, a_resend_codes_the_low_quality_variant_only_for_a_low_quality_receiver) {
  // The owner's deferred proxy stands in for coding the low-quality variant. It returns a 640-wide
  // frame and is counted in deferred_proxies.
  owner.deferred_proxy = [] { return video_message(100, 640); };
  auto s = start();
  send_video(*s, 1920);
  auto width_of = [](receiver_peer& p) { return next_video_width(p, 2000); };

  receiver_peer high(s->port());
  // The full-quality receiver is served the 1920 frame, and no low-quality variant is coded for
  // it.
  ask_for_video(high, false);
  EXPECT_EQ(1920, width_of(high));
  EXPECT_EQ(0, owner.deferred_proxies.load());

  receiver_peer low(s->port());
  ask_for_video(low, true);
  // Only the low-quality receiver triggers the coding, and gets the 640-wide variant.
  EXPECT_EQ(640, width_of(low));
  EXPECT_EQ(1, owner.deferred_proxies.load());
}

// While a resend codes that variant, the sender's next frames go out: the coding holds nothing
// that a submitted frame takes. A variant coded for a frame that is no longer the last is dropped,
// so the receiver gets the newer frame and nothing older after it.
TEST_F(server_test, frames_go_out_while_a_resend_codes_the_low_quality_variant) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // The proxy blocks until the gate opens or 60 seconds pass. This keeps the resend's coding
  // running while the next frame is submitted.
  owner.deferred_proxy = [&] {
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return video_message(100, 640);
  };
  auto s = start();
  send_video(*s, 1920);
  receiver_peer low(s->port());
  ask_for_video(low, true);
  // Waits until the coding has started and is blocked at the gate before sending the next frame.
  ASSERT_TRUE(eventually([&] { return owner.deferred_proxies.load() == 1; }));

  // The next frame is sent from another thread. If the send waited on the blocked coding, it would
  // not be ready within 20 seconds.
  auto next = std::async(std::launch::async, [&] { send_video(*s, 1280, 320); });
  const bool went_out = next.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    // The gate is opened whatever the result, so the blocked coding ends and the server can be
    // destroyed.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  next.wait();
  EXPECT_TRUE(went_out);
  // The newer frame's 320-wide low variant arrives. Within the next second nothing follows, so the
  // 640 variant coded for the older frame was dropped.
  EXPECT_EQ(320, next_video_width(low, 2000));
  EXPECT_EQ(-1, next_video_width(low, 1000));
  EXPECT_EQ(1, owner.deferred_proxies.load());
}

}  // namespace
