// A receive handle against a sender's end on loopback: the connect dialogue, frames through the
// capture calls, reconnection after the sender goes away, and the connection's own rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_test_frame.h"
#include "recv/connection.h"
#include "recv/receiver_wrapper.h"
#include "recv_test_messages.h"
#include "sender_peer.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
using namespace std::chrono_literals;

// dir is declared before tmpdir so that TMPDIR points at a directory that already exists, and
// members are destroyed in reverse order; peer is the sender's end, listening on loopback.
class native_receiver : public testing::Test {
 protected:
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;

  ZAVlib_recv_instance_t create(const char* url, const char* name = "Cam") {
    // The fields are the source's name and URL, then 100, 100, true and the receiver's own name; a
    // null URL gives a handle with no source to dial.
    const ZAVlib_recv_create_v3_t s = {{"STUDIO (Source)", url}, 100, 100, true, name};
    return ZAVlib_recv_create_v3(&s);
  }
  static receiver_wrapper* wrapper(ZAVlib_recv_instance_t h) {
    // Reaches the receiver_wrapper behind the opaque handle so that the tests can read its name
    // and its native receiver.
    return reinterpret_cast<receiver_wrapper*>(h);
  }
};

std::vector<std::string> texts_of(const std::vector<zav::test::sender_peer::received>& r) {
  std::vector<std::string> out;
  for (const auto& e : r) out.push_back(e.text);
  return out;
}

// Luma 77 marks the picture, so a decoded frame can be checked by its first luma byte.
std::vector<uint8_t> kestrel_frame() {
  return zav::test::flat_kestrel_frame(77);
}

TEST_F(native_receiver, announces_itself_in_order_from_a_port_that_is_a_multiple_of_3) {
  // Tally and connection metadata set while idle are replayed when the receiver connects.
  ZAVlib_recv_instance_t h = create(nullptr);
  ASSERT_NE(nullptr, h);
  wrapper(h)->add_connection_metadata("<app_hello/>");
  // With no native receiver, set_tally returns false, yet the value is kept: the tally element
  // sent on connect carries on_program true.
  EXPECT_FALSE(wrapper(h)->set_tally(true, false));  // no receiver yet
  const std::string url = peer.url();
  const ZAVlib_source_t source = {"STUDIO (Source)", url.c_str()};
  ZAVlib_recv_connect(h, &source);
  // Six texts are expected: version, identify, video quality, enabled streams, the replayed tally,
  // then the connection metadata, compared in exactly this order.
  ASSERT_TRUE(peer.wait_for_texts(6));
  const auto received = peer.texts();
  const std::string name = wrapper(h)->full_name();
  ASSERT_FALSE(name.empty());
  const std::vector<std::string> expected = {
      "<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\" platform=\"LINUX\"/>",
      "<zav_identify name=\"" + name + "\"/>",
      "<zav_video quality=\"high\" quality_timestamp=\"0\"/>",
      "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\" ksq_skip_block=\"true\" "
      "ksq_short_dc=\"true\"/>",
      "<zav_tally on_program=\"true\" on_preview=\"false\"/>",
      "<app_hello/>"};
  EXPECT_EQ(expected, texts_of(received));
  EXPECT_EQ(1, received[0].version);  // the version element travels at message version 1
  EXPECT_EQ(1, received[1].version);  // the sender has announced no version yet
  // The receiver's local port, as the peer sees it, must be a multiple of 3.
  EXPECT_EQ(0, peer.remote_port() % 3);
  ZAVlib_recv_destroy(h);
}

TEST_F(native_receiver, frames_reach_the_capture_calls_after_the_source_and_status_changes) {
  ZAVlib_recv_instance_t h = create(("zav://" + peer.url()).c_str());
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(peer.wait_for_texts(4));
  ZAVlib_video_frame_v2_t v{};
  ZAVlib_metadata_frame_t m{};
  // Before any frame, the first capture reports the source change and the next one reports the
  // status change.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_SOURCE_CHANGE, ZAVlib_recv_capture_v3(h, &v, nullptr, &m, 0));
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, ZAVlib_recv_capture_v3(h, &v, nullptr, &m, 1000));

  // A capture without limit returns as soon as the frame arrives.
  std::thread send([&] {
    // The delay makes sure the main thread is already blocked in the capture, whose 0xFFFFFFFF
    // time-out means no limit.
    std::this_thread::sleep_for(50ms);
    zav::test::video_fields f;
    f.width = 64;
    f.height = 16;
    f.metadata = "<frame/>";
    ASSERT_TRUE(peer.send(*zav::test::video_message(7, f, kestrel_frame())));
  });
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, ZAVlib_recv_capture_v3(h, &v, nullptr, &m, 0xFFFFFFFFu));
  send.join();
  // The Kestrel payload arrives decoded as UYVY, so byte 1 is the first luma sample and must be
  // the 77 the frame was encoded with.
  EXPECT_EQ(ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), v.fourcc);
  EXPECT_EQ(64, v.width);
  EXPECT_EQ(16, v.height);
  EXPECT_STREQ("<frame/>", v.metadata);
  EXPECT_EQ(77, v.data[1]);
  ZAVlib_recv_free_video_v2(h, &v);

  // Metadata, and the first-version call for video.
  std::vector<uint8_t> text = {'<', 'x', '/', '>', 0};
  ASSERT_TRUE(peer.send(
      *zav::test::received_message(message_type_metadata, 3, std::vector<uint8_t>(8, 0), text)));
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, ZAVlib_recv_capture_v3(h, nullptr, nullptr, &m, 2000));
  EXPECT_STREQ("<x/>", m.data);
  ZAVlib_recv_free_metadata(h, &m);
  zav::test::video_fields f;
  f.width = 64;
  f.height = 16;
  ASSERT_TRUE(peer.send(*zav::test::video_message(7, f, kestrel_frame())));
  ZAVlib_video_frame_t v1{};
  // The first-version capture call with a first-version frame record; it is freed with its
  // matching free call.
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, ZAVlib_recv_capture(h, &v1, nullptr, nullptr, 2000));
  EXPECT_EQ(64, v1.width);
  ZAVlib_recv_free_video(h, &v1);
  // A null handle gives ERROR rather than a time-out.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_ERROR, ZAVlib_recv_capture_v3(nullptr, &v, nullptr, nullptr, 0));
  ZAVlib_recv_destroy(h);
}

TEST_F(native_receiver, a_sender_restart_is_answered_with_the_whole_announcement_again) {
  ZAVlib_recv_instance_t h = create(peer.url().c_str());
  ASSERT_NE(nullptr, h);
  wrapper(h)->add_connection_metadata("<app_hello/>");
  // Waits until the connection metadata has been sent, which means the first announcement is
  // complete.
  ASSERT_TRUE(zav::test::eventually([&] {
    const auto t = texts_of(peer.texts());
    return std::find(t.begin(), t.end(), "<app_hello/>") != t.end();
  }));
  receiver* native = wrapper(h)->native_receiver();
  ASSERT_NE(nullptr, native);
  EXPECT_TRUE(native->is_connected());
  peer.clear_texts();
  // Closing the accepted socket makes the receiver reconnect, so the peer's accept count reaches 2
  // and the texts it collects belong to the new connection only.
  peer.drop_receiver();
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() == 2; }));
  ASSERT_TRUE(peer.wait_for_texts(6));
  const auto t = texts_of(peer.texts());
  EXPECT_EQ(0u, t[0].find("<zav_version "));
  EXPECT_EQ(0u, t[1].find("<zav_identify "));
  EXPECT_EQ(0u, t[2].find("<zav_video quality="));
  EXPECT_EQ(0u, t[3].find("<zav_enabled_streams "));
  // No tally was set on this handle, so the replayed tally is off on both outputs.
  EXPECT_EQ("<zav_tally on_program=\"false\" on_preview=\"false\"/>", t[4]);
  EXPECT_EQ("<app_hello/>", t[5]);
  EXPECT_EQ(0, peer.remote_port() % 3);
  ZAVlib_recv_destroy(h);
}

TEST_F(native_receiver, destroy_while_nothing_arrives_returns_promptly) {
  ZAVlib_recv_instance_t h = create(peer.url().c_str());
  ASSERT_TRUE(peer.wait_for_texts(4));
  const auto start = std::chrono::steady_clock::now();
  // The peer stays silent after the announcement, so the receive side is waiting when destroy
  // begins.
  ZAVlib_recv_destroy(h);
  // Only a generous bound: shutdown must not wait for a time-out of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(receiver_connection, refused_connects_fail_at_once_and_unanswered_ones_time_out) {
  // A port with nobody listening refuses.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t n = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
  const uint16_t closed_port = ntohs(a.sin_port);
  {
    connection c([](wire_message*) {}, htonl(INADDR_LOOPBACK), closed_port, 0);
    // The local port is a multiple of 3 even before any connect.
    EXPECT_EQ(0, c.local_port() % 3);
    bool timed_out = true;
    EXPECT_FALSE(c.connect(timed_out));
    // A refusal is a failure without a time-out, so connect clears the flag that was set to true
    // beforehand.
    EXPECT_FALSE(timed_out);
  }
  // A listener whose backlog is full never answers: the connect gives up after 500 ms.
  ASSERT_EQ(0, listen(probe, 0));
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  connection c([](wire_message*) {}, htonl(INADDR_LOOPBACK), closed_port, 0);
  bool timed_out = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.connect(timed_out));
  EXPECT_TRUE(timed_out);
  // The bound is 450 ms rather than 500 to leave room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  for (int f : fillers) ::close(f);
  ::close(probe);
}

TEST(receiver_connection, a_closed_peer_is_reported_once) {
  zav::test::sender_peer peer;
  std::atomic<int> ends{0}, messages{0};
  connection c(
      [&](wire_message* m) {
        // The callback gets a message for each received one and a null pointer when the peer's end
        // closes.
        if (m)
          ++messages;
        else
          ++ends;
      },
      htonl(INADDR_LOOPBACK), peer.port(), 0);
  bool timed_out = false;
  ASSERT_TRUE(c.connect(timed_out));
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() == 1; }));
  std::vector<uint8_t> text = {'<', 'y', '/', '>', 0};
  // Sending is retried until it succeeds, because the peer may not yet have registered the
  // accepted socket.
  ASSERT_TRUE(zav::test::eventually([&] {
    return peer.send(
        *zav::test::received_message(message_type_metadata, 3, std::vector<uint8_t>(8, 0), text));
  }));
  ASSERT_TRUE(zav::test::eventually([&] { return messages.load() == 1; }));
  peer.drop_receiver();
  ASSERT_TRUE(zav::test::eventually([&] { return ends.load() == 1; }));
  EXPECT_FALSE(c.is_connected());
  // Closing after the end has been reported must not report it a second time, so ends stays at 1.
  c.close();
  EXPECT_EQ(1, ends.load());
}

}  // namespace

namespace {

TEST(receiver_source, urls_with_and_without_the_scheme_give_the_same_address) {
  using zav::reference::recv::is_direct_address;
  EXPECT_TRUE(is_direct_address("zav://192.168.1.20:5961"));
  EXPECT_TRUE(is_direct_address("192.168.1.20:5961"));
  EXPECT_FALSE(is_direct_address("http://192.168.1.20:5961"));
  EXPECT_FALSE(is_direct_address("192.168.1.20"));
  EXPECT_FALSE(is_direct_address("c:\\\\share"));

  // A receiver that is never started dials nothing: only its address is looked at.
  zav::reference::recv::receiver_settings settings;
  settings.logger = Processing::ZAV::Config::get_logger("zavr|source-test");
  struct row {
    const char* url;
    const char* text;
  };
  // A path after the port is dropped; an IPv6 literal, a missing port and an empty URL all give
  // empty text.
  const row rows[] = {{"zav://192.168.1.20:5961", "192.168.1.20:5961"},
                      {"192.168.1.20:5961", "192.168.1.20:5961"},
                      {"zav://192.168.1.20:5961/path", "192.168.1.20:5961"},
                      {"zav://[fe80::1]:5961", ""},
                      {"zav://192.168.1.20", ""},
                      {"", ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    zav::reference::recv::receiver_params p;
    p.source_url = r.url;
    zav::reference::recv::receiver native(p, settings);
    EXPECT_EQ(r.text, native.address_text());
    // Rows with address text expect port 5961, and empty rows expect port 0.
    EXPECT_EQ(r.text[0] ? 5961 : 0, native.port());
  }
  // A host that is one of this machine's addresses is reached over loopback.
  for (uint32_t local : Processing::ZAV::Plugins::Lib::network::local_ipv4_addresses(false)) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local, text, sizeof text);
    zav::reference::recv::receiver_params p;
    p.source_url = std::string(text) + ":7000";
    zav::reference::recv::receiver native(p, settings);
    EXPECT_EQ("127.0.0.1:7000", native.address_text());
    break;
  }
}

}  // namespace

namespace {

TEST(receive_handle_threads, connect_capture_and_destroy_on_three_threads) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;
  ZAVlib_recv_instance_t h = ZAVlib_recv_create_v3(nullptr);
  ASSERT_NE(nullptr, h);
  std::atomic<bool> done{false};
  std::atomic<int> source_changes{0};
  std::thread connector([&] {
    const std::string url = peer.url();
    for (int i = 0; i < 20; ++i) {
      // Every third source is a name alone: its resolver starts and is stopped by the next call.
      const ZAVlib_source_t source = {i % 2 ? "B (b)" : "A (a)", i % 3 == 2 ? nullptr : url.c_str()};
      ZAVlib_recv_connect(h, i % 5 == 4 ? nullptr : &source);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  std::thread capturer([&] {
    while (!done) {
      ZAVlib_video_frame_v2_t v{};
      ZAVlib_metadata_frame_t m{};
      // A short 10 ms time-out keeps the loop polling done; every frame taken is freed, and the
      // source name is read and freed each round while the connector runs.
      const int32_t r = ZAVlib_recv_capture_v3(h, &v, nullptr, &m, 10);
      if (r == ZAVLIB_FRAME_TYPE_SOURCE_CHANGE) ++source_changes;
      if (r == ZAVLIB_FRAME_TYPE_VIDEO) ZAVlib_recv_free_video_v2(h, &v);
      if (r == ZAVLIB_FRAME_TYPE_METADATA) ZAVlib_recv_free_metadata(h, &m);
      const char* name = nullptr;
      ZAVlib_recv_get_source_name(h, &name, 0);
      ZAVlib_recv_free_string(h, name);
    }
  });
  connector.join();
  capturer.join();
  EXPECT_GT(source_changes.load(), 0);
  // Destruction happens on a third thread, not the one that created the handle.
  std::thread destroyer([&] { ZAVlib_recv_destroy(h); });
  destroyer.join();
}

}  // namespace

namespace {

using zav::test::sender_peer;

wire_message_ref text_message(const std::string& text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  return zav::test::received_message(message_type_metadata, 3, std::vector<uint8_t>(8, 0), payload);
}

// Looks for an exact match among all the texts the peer has received so far.
bool has_text(sender_peer& peer, const std::string& text) {
  const auto t = texts_of(peer.texts());
  return std::find(t.begin(), t.end(), text) != t.end();
}

TEST(receiver_routing, a_routing_sender_hands_the_receiver_to_another_source_and_takes_it_back) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  sender_peer router, target;
  const std::string url = router.url();
  const ZAVlib_recv_create_v3_t s = {{"STUDIO (Router)", url.c_str()}, 100, 100, true, "Cam"};
  ZAVlib_recv_instance_t h = ZAVlib_recv_create_v3(&s);
  ASSERT_NE(nullptr, h);
  auto* handle = reinterpret_cast<receiver_wrapper*>(h);
  ASSERT_TRUE(router.wait_for_texts(4));
  // When the receiver is handed away, the router is told to stop all three streams; full is the
  // offer sent when it is taken back.
  const std::string off =
      "<zav_enabled_streams video=\"false\" audio=\"false\" text=\"false\" "
      "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>";
  const std::string full =
      "<zav_enabled_streams video=\"true\" audio=\"true\" text=\"true\" "
      "ksq_skip_block=\"true\" ksq_short_dc=\"true\"/>";

  // The routing element names the target's URL, so the native receiver gains a delegate connected
  // to the target.
  ASSERT_TRUE(router.send(*text_message("<zav_routing ip=\"" + target.url() + "\"/>")));
  ASSERT_TRUE(zav::test::eventually([&] { return has_text(router, off); }));
  // The delegate announces itself to the new source with the handle's own name.
  ASSERT_TRUE(target.wait_for_texts(5));
  const auto t = texts_of(target.texts());
  EXPECT_EQ("<zav_identify name=\"" + handle->full_name() + "\"/>", t[1]);
  EXPECT_EQ(full, t[3]);
  receiver* native = handle->native_receiver();
  ASSERT_NE(nullptr, native);
  EXPECT_NE(nullptr, native->delegate());

  // Frames of the new source reach the application through the same handle.
  zav::test::video_fields f;
  f.width = 64;
  f.height = 16;
  ASSERT_TRUE(target.send(*zav::test::video_message(7, f, kestrel_frame())));
  ZAVlib_video_frame_v2_t v{};
  int32_t r = ZAVLIB_FRAME_TYPE_NONE;
  // Up to 20 captures of 200 ms each, because source or status changes may be returned before the
  // video frame.
  for (int i = 0; i < 20 && r != ZAVLIB_FRAME_TYPE_VIDEO; ++i)
    r = ZAVlib_recv_capture_v3(h, &v, nullptr, nullptr, 200);
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, r);
  EXPECT_EQ(64, v.width);
  ZAVlib_recv_free_video_v2(h, &v);

  // An empty routing element takes the receiver back: the offer goes out again in full.
  router.clear_texts();
  // An empty routing element clears the delegate, and the router gets the full stream offer again.
  ASSERT_TRUE(router.send(*text_message("<zav_routing/>")));
  ASSERT_TRUE(zav::test::eventually([&] { return has_text(router, full); }));
  EXPECT_EQ(nullptr, native->delegate());
  ASSERT_TRUE(router.send(*zav::test::video_message(7, f, kestrel_frame())));
  r = ZAVLIB_FRAME_TYPE_NONE;
  for (int i = 0; i < 20 && r != ZAVLIB_FRAME_TYPE_VIDEO; ++i)
    r = ZAVlib_recv_capture_v3(h, &v, nullptr, nullptr, 200);
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, r);
  ZAVlib_recv_free_video_v2(h, &v);
  ZAVlib_recv_destroy(h);
}

}  // namespace

namespace {

TEST(receiver_failover, an_unreachable_sender_is_replaced_by_its_failover_until_it_returns) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  auto primary = std::make_unique<sender_peer>();
  sender_peer backup;
  const uint16_t primary_port = primary->port();
  const std::string url = primary->url();
  const ZAVlib_recv_create_v3_t s = {{"STUDIO (Main)", url.c_str()}, 100, 100, true, "Cam"};
  ZAVlib_recv_instance_t h = ZAVlib_recv_create_v3(&s);
  ASSERT_NE(nullptr, h);
  auto* handle = reinterpret_cast<receiver_wrapper*>(h);
  ASSERT_TRUE(primary->wait_for_texts(4));
  // A failover naming the source itself is never taken; the backup is.
  ASSERT_TRUE(primary->send(*text_message("<zav_failover ip=\"" + url + "\"/>")));
  ASSERT_TRUE(primary->send(*text_message("<zav_failover ip=\"" + backup.url() + "\"/>")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(0, backup.accepted());

  // The receiver's reconnection dials on its own timer; a busy machine may run it seconds late.
  constexpr auto switch_wait = 60s;
  // Destroying the primary closes its listener, so reconnects are refused and the receiver turns
  // to the backup through a delegate.
  primary.reset();  // the sender goes away and refuses connections
  ASSERT_TRUE(zav::test::eventually([&] { return backup.accepted() == 1; }, switch_wait));
  ASSERT_TRUE(backup.wait_for_texts(5));
  receiver* native = handle->native_receiver();
  ASSERT_NE(nullptr, native);
  EXPECT_NE(nullptr, native->delegate());

  // The sender returns on its port: the receiver takes it back and drops the backup.
  sender_peer returned(primary_port);
  ASSERT_TRUE(zav::test::eventually([&] { return returned.accepted() >= 1; }, switch_wait));
  ASSERT_TRUE(returned.wait_for_texts(4));
  EXPECT_TRUE(zav::test::eventually([&] { return native->delegate() == nullptr; }, switch_wait));
  ZAVlib_recv_destroy(h);
}

}  // namespace
