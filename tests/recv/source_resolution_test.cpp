// Sources given by name: the receive handle's own finder resolves them ("zavr:wrap"), names of
// configured applications stand for those applications, and a url of another scheme is never
// dialled directly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../discovery/mdns_daemon.h"
#include "recv/receiver_wrapper.h"
#include "recv_test_messages.h"
#include "sender_peer.h"
#include "support/eventually.h"
#include "zav.h"

namespace {

using namespace zav::reference::recv;
using namespace std::chrono_literals;

struct handle_deleter {
  void operator()(receiver_wrapper* h) const { delete h; }
};
using handle_ptr = std::unique_ptr<receiver_wrapper, handle_deleter>;

handle_ptr make(const char* name, const char* url, const char* json = nullptr) {
  const ZAVlib_recv_create_v3_t s = {{name, url}, 100, 100, true, "Resolver"};
  return handle_ptr(receiver_wrapper::create(&s, json));
}

class name_resolution : public zav::test::mdns_daemon_test {};

TEST_F(name_resolution, a_name_resolves_through_the_finder_ignoring_case_and_frames_follow) {
  zav::test::sender_peer peer;
  const auto announced = daemon->publish(
      {"STUDIO (CAM)", "_zav._tcp", std::to_string(peer.port()), "groups=public"});

  handle_ptr h = make("studio (cam)", nullptr);
  ASSERT_NE(nullptr, h);
  const char* name = nullptr;
  EXPECT_TRUE(h->get_source_name(&name, 0));
  EXPECT_STREQ("studio (cam)", name);
  receiver_wrapper::free_text(name);
  EXPECT_FALSE(h->get_source_name(&name, 0));
  EXPECT_STREQ("studio (cam)", name);  // handed out also when nothing changed
  receiver_wrapper::free_text(name);

  ZAVlib_video_frame_v2_t v{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_SOURCE_CHANGE, h->capture_v3(&v, nullptr, nullptr, 0));
  // The announcement is resolved and dialled: the receiver introduces itself to the sender.
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() > 0; }, 20s));
  ASSERT_TRUE(peer.wait_for_texts(4));
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port()), h->source_url());
  EXPECT_EQ("studio (cam)", h->source_name());

  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE,
            h->capture_loop(2000, [&](uint32_t t) { return h->capture_v3(&v, nullptr, nullptr, t); }));
  std::vector<uint8_t> text = {'<', 'x', '/', '>', 0};
  ASSERT_TRUE(peer.send(
      *zav::test::received_message(zav::reference::message_type_metadata, 3, std::vector<uint8_t>(8, 0), text)));
  ZAVlib_metadata_frame_t m{};
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA,
            h->capture_loop(2000, [&](uint32_t t) { return h->capture_v3(nullptr, nullptr, &m, t); }));
  EXPECT_STREQ("<x/>", m.data);
  receiver_wrapper::free_metadata(&m);
}

TEST_F(name_resolution, a_name_announced_later_is_found_and_a_reconnect_stops_the_wait) {
  zav::test::sender_peer peer;
  handle_ptr h = make("Studio (Late)", nullptr);
  ASSERT_NE(nullptr, h);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(nullptr, h->native_receiver());
  const auto announced = daemon->publish(
      {"STUDIO (LATE)", "_zav._tcp", std::to_string(peer.port()), "groups=public"});
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() > 0; }, 20s));

  // Reconnecting to a name nobody announces ends the resolver at once, and so does destruction.
  const auto start = std::chrono::steady_clock::now();
  h->connect_by_name("Studio (Nobody)", nullptr);
  EXPECT_EQ(nullptr, h->native_receiver());
  h.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(name_resolution, a_source_given_by_name_and_url_is_dialled_where_it_is_announced) {
  std::string given;
  {
    zav::test::sender_peer gone;
    given = gone.url();  // nobody listens there any more
  }
  zav::test::sender_peer peer;
  const auto announced = daemon->publish(
      {"STUDIO (MOVED)", "_zav._tcp", std::to_string(peer.port()), "groups=public"});
  handle_ptr h = make("Studio (Moved)", given.c_str());
  ASSERT_NE(nullptr, h);
  ASSERT_NE(nullptr, h->native_receiver());  // a direct address needs no resolver
  ASSERT_TRUE(zav::test::eventually([&] { return peer.accepted() > 0; }, 20s));
  EXPECT_EQ(given, h->source_url());
}

// Without a daemon the finder lists nothing: these cases need no announcement.
TEST(source_resolution, urls_of_other_schemes_and_application_names_are_resolved_by_name) {
  zav::test::sender_peer peer;
  struct row {
    const char* name;
    const char* url;
    const char* resolved_name;  // the name the resolver looks for
    const char* kept_url;
  };
  const std::string other_scheme = "http://" + peer.url();
  const row rows[] = {
      {"Cam", other_scheme.c_str(), "Cam", other_scheme.c_str()},
      {"Cam", "C:\\\\capture", "Cam", "C:\\\\capture"},
      // A configured application ("STUDIO (edit)"), by a leading part of its name or by reference.
      {"studio (ed", "udp://10.0.0.1:5", "studio (ed", ""},
      {nullptr, "zav-app:STUDIO", "STUDIO", ""},
      {"Studio (editor x)", "udp://10.0.0.1:5", "Studio (editor x)", "udp://10.0.0.1:5"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    handle_ptr h = make(r.name, r.url,
                        R"({"zav.machinename": "studio",
                            "zav.networks.apps": [{"name": "edit", "path": "Lw=="}]})");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(r.resolved_name, h->source_name());
    EXPECT_EQ(r.kept_url, h->source_url());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nullptr, h->native_receiver());
    EXPECT_EQ(0, peer.accepted());
  }
}

}  // namespace
