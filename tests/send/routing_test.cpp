// Routing handles: the routing element every receiver gets, the black frame, the announcement and
// the exported family's answers to bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "discovery/mdns_publisher.h"
#include "wire/frame_messages.h"
#include "send/routing.h"
#include "video_receiver_fixture.h"

namespace {

using zav::test::eventually;
using zav::test::receiver_peer;

// Destroys through the context's own destroy, so a handle goes down even when an assertion ends a
// test early.
struct routing_deleter {
  void operator()(zavlib_routing_context* c) const { zavlib_routing_context::destroy(c); }
};
using routing_ptr = std::unique_ptr<zavlib_routing_context, routing_deleter>;

// The exported handle is the context pointer itself, so the ZAVlib_routing_* functions act on the
// same object the tests inspect.
ZAVlib_routing_instance_t instance_of(const routing_ptr& r) {
  return reinterpret_cast<ZAVlib_routing_instance_t>(r.get());
}

class routing_handle : public zav::test::video_receiver_fixture {
 protected:
  // groups stays null unless given, which leaves the group choice to the library.
  static routing_ptr create(const char* name, const char* groups = nullptr) {
    const ZAVlib_routing_create_t settings{name, groups};
    return routing_ptr(zavlib_routing_context::create(&settings));
  }
  // Receivers connect to the port of the routing handle's inner send context.
  static uint16_t port_of(const routing_ptr& r) { return r->send_context()->get_port(); }
  // A handle in `r` (`h` its exported form) and a receiver `early` that heard its empty route.
  void start(const char* name) {
    // An ASSERT inside start only returns from start, which is why the tests call it through
    // ASSERT_NO_FATAL_FAILURE.
    r = create(name);
    ASSERT_TRUE(r);
    h = instance_of(r);
    early = connect(port_of(r), "high");
    // Before any change, a new receiver's first routing element is the empty one.
    ASSERT_EQ("<zav_routing/>", early->read_until("<zav_routing"));
  }
  // The metadata texts up to (without) `last`, which must come.
  static std::vector<std::string> texts_until(receiver_peer& peer, const std::string& last) {
    std::vector<std::string> texts;
    for (;;) {
      // An empty result means the peer got nothing more, so the expected text never came.
      auto m = peer.read();
      if (!m) {
        ADD_FAILURE() << "no " << last;
        return texts;
      }
      // Only messages of type 2 are collected; all others are skipped.
      if (m->type != 2) continue;
      if (m->text() == last) return texts;
      texts.push_back(m->text());
    }
  }

  routing_ptr r;
  ZAVlib_routing_instance_t h = nullptr;
  std::unique_ptr<receiver_peer> early;
};

// A null target gives the empty element. Null name or url becomes an empty attribute. &, ", < and
// > in a value are escaped as entities.
TEST(routing_element, names_the_target_by_name_and_url_with_escaped_values) {
  struct row {
    const char* what;
    const ZAVlib_source_t* target;
    const char* expected;
  };
  const ZAVlib_source_t both{"STUDIO (cam)", "192.168.1.20:5961"};
  const ZAVlib_source_t name_only{"STUDIO (cam)", nullptr};
  const ZAVlib_source_t neither{nullptr, nullptr};
  const ZAVlib_source_t special{"R&D \"<1>\"", "10.0.0.1:5961"};
  const row rows[] = {
      {"no route", nullptr, "<zav_routing/>"},
      {"name and url", &both,
       "<zav_routing name=\"STUDIO (cam)\" ip=\"192.168.1.20:5961\" version=\"embedded_v4\"/>"},
      {"null url", &name_only,
       "<zav_routing name=\"STUDIO (cam)\" ip=\"\" version=\"embedded_v4\"/>"},
      {"null texts", &neither, "<zav_routing name=\"\" ip=\"\" version=\"embedded_v4\"/>"},
      {"escaped", &special,
       "<zav_routing name=\"R&amp;D &quot;&lt;1&gt;&quot;\" ip=\"10.0.0.1:5961\" "
       "version=\"embedded_v4\"/>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.expected, zavlib_routing_context::routing_element(r.target));
  }
}

TEST_F(routing_handle, a_receiver_gets_the_empty_route_then_one_black_frame) {
  routing_ptr r = create("route fresh");
  ASSERT_TRUE(r);
  // The frame was compressed before anyone connected, with every coding tool on: a receiver gets
  // it when it takes those tools, as the library's own receivers do.
  auto peer = std::make_unique<receiver_peer>(port_of(r));
  peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\"/>");
  peer->send_metadata("<zav_video quality=\"high\"/>");
  peer->send_metadata(
      "<zav_enabled_streams video=\"true\" audio=\"false\" ksq_skip_block=\"true\" "
      "ksq_short_dc=\"true\"/>");
  // The routing element reaches the receiver before the black frame.
  EXPECT_EQ("<zav_routing/>", peer->read_until("<zav_routing"));
  auto m = next_video(*peer);
  ASSERT_TRUE(m);
  const auto f = m->video_header();
  // The black frame is 16 wide, sent 8 high, at 30000/1001 frames per second, 16:9, with frame
  // format 0.
  EXPECT_EQ(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), f.fourcc);
  EXPECT_EQ(16, f.width);
  EXPECT_EQ(8, f.height);  // the sender sends even heights only
  EXPECT_EQ(30000, f.rate_numerator);
  EXPECT_EQ(1001, f.rate_denominator);
  EXPECT_FLOAT_EQ(16.0f / 9.0f, f.aspect_ratio);
  EXPECT_EQ(0, f.frame_format);
  // A timeout of 0 reads the count without waiting.
  EXPECT_EQ(1, ZAVlib_routing_get_no_connections(instance_of(r), 0));
}

TEST_F(routing_handle, a_change_reaches_connected_receivers_and_is_kept_for_later_ones) {
  ASSERT_NO_FATAL_FAILURE(start("route change"));

  const ZAVlib_source_t target{"OTHER (cam)", "127.0.0.1:5999"};
  const std::string routed =
      "<zav_routing name=\"OTHER (cam)\" ip=\"127.0.0.1:5999\" version=\"embedded_v4\"/>";
  EXPECT_TRUE(ZAVlib_routing_change(h, &target));
  // A receiver that is already connected gets the new element as soon as the change is made.
  EXPECT_EQ(routed, early->read_until("<zav_routing"));

  // A later receiver hears only the current route.
  auto late = connect(port_of(r), "high");
  EXPECT_EQ(routed, late->read_until("<zav_routing"));
  // The count is awaited so that both receivers are connected when the clear below is sent.
  ASSERT_TRUE(eventually([&] { return ZAVlib_routing_get_no_connections(h, 0) == 2; }));

  EXPECT_TRUE(ZAVlib_routing_clear(h));
  // Clearing sends the empty element to every connected receiver.
  EXPECT_EQ("<zav_routing/>", early->read_until("<zav_routing"));
  EXPECT_EQ("<zav_routing/>", late->read_until("<zav_routing"));
  auto last = connect(port_of(r), "high");
  // A receiver that connects after the clear also starts with the empty element.
  EXPECT_EQ("<zav_routing/>", last->read_until("<zav_routing"));
}

TEST_F(routing_handle, connection_metadata_follows_the_routing_element) {
  ASSERT_NO_FATAL_FAILURE(start("route metadata"));

  char extra[] = "<extra a=\"1\"/>";
  char broken[] = "<broken";
  ZAVlib_metadata_frame_t frame{0, 0, broken};
  // The malformed text, the null data and the null frame are all dropped; only extra is added.
  routing_add_connection_metadata(h, &frame);  // not well-formed: ignored
  frame.data = nullptr;
  routing_add_connection_metadata(h, &frame);
  routing_add_connection_metadata(h, nullptr);
  frame.data = extra;
  routing_add_connection_metadata(h, &frame);
  // The connected receiver gets the new entry alone, not the routing element again.
  EXPECT_EQ(std::vector<std::string>{}, texts_until(*early, extra));

  const ZAVlib_source_t target{"OTHER (cam)", nullptr};
  ASSERT_TRUE(ZAVlib_routing_change(h, &target));
  auto late = connect(port_of(r), "high");
  EXPECT_EQ("<zav_routing name=\"OTHER (cam)\" ip=\"\" version=\"embedded_v4\"/>",
            late->read_until("<zav_routing"));
  // A receiver connecting after the change gets the new routing element, then extra, with nothing
  // in between.
  EXPECT_EQ(std::vector<std::string>{}, texts_until(*late, extra));

  // Clearing keeps the route and tells nobody; a receiver after it gets no extra entry.
  routing_clear_connection_metadata(h);
  auto last = connect(port_of(r), "high");
  ASSERT_TRUE(eventually([&] { return ZAVlib_routing_get_no_connections(h, 0) == 3; }));
  char marker[] = "<marker/>";
  ZAVlib_metadata_frame_t marker_frame{0, 0, marker};
  // The marker goes out through the inner send handle. Reading up to it collects everything this
  // receiver was sent on connecting.
  ZAVlib_send_send_metadata(reinterpret_cast<ZAVlib_send_instance_t>(r->send_context()),
                            &marker_frame);
  const std::vector<std::string> seen = texts_until(*last, marker);
  EXPECT_EQ(0, std::count(seen.begin(), seen.end(), std::string(extra)));
  EXPECT_EQ(1, std::count(seen.begin(), seen.end(),
                          "<zav_routing name=\"OTHER (cam)\" ip=\"\" version=\"embedded_v4\"/>"));
}

TEST_F(routing_handle, is_announced_as_a_routing_source_and_offers_no_data_transports) {
  routing_ptr r = create("route announced", "studio");
  ASSERT_TRUE(r);
  const ZAVlib_source_t* source = ZAVlib_routing_get_source_name(instance_of(r));
  ASSERT_TRUE(source);
  EXPECT_EQ(r->send_context()->source(), source);
  // The announced name ends with the handle's name in parentheses. The url is null.
  EXPECT_TRUE(std::string(source->name).ends_with(" (route announced)")) << source->name;
  EXPECT_EQ(nullptr, source->url);

  zav::reference::send::sender* s = r->send_context()->get_sender();
  const auto* publisher = s->mdns_publisher();
  ASSERT_TRUE(publisher);
  EXPECT_EQ(source->name, publisher->announced_name());
  const std::vector<std::string> txt = publisher->txt_entries();
  // The groups entry comes first in the TXT record, and "routing" appears exactly once.
  EXPECT_EQ("groups=studio", txt.front());
  EXPECT_EQ(1, std::count(txt.begin(), txt.end(), "routing"));

  const auto& config = s->config();
  // Every data transport is off.
  EXPECT_FALSE(config.tcp_enable || config.unicast_enable || config.rudp_enable ||
               config.multicast_enable);
}

TEST_F(routing_handle, names_are_claimed_like_send_handle_names) {
  routing_ptr a = create("route claimed");
  ASSERT_TRUE(a);
  // A second routing handle with a claimed name fails, as does a send handle with that name. A
  // 300-character name is refused.
  EXPECT_FALSE(create("route claimed"));
  const ZAVlib_send_create_t send_settings{"route claimed", nullptr, true, true};
  EXPECT_EQ(nullptr, ZAVlib_send_create(&send_settings));
  EXPECT_FALSE(create(std::string(300, 'n').c_str()));

  // No settings: a name derived from the program, the default groups.
  ZAVlib_routing_instance_t unnamed = ZAVlib_routing_create(nullptr);
  ASSERT_NE(nullptr, unnamed);
  EXPECT_NE(nullptr, ZAVlib_routing_get_source_name(unnamed)->name);
  ZAVlib_routing_destroy(unnamed);
}

TEST(routing_api, null_handles_do_nothing) {
  const ZAVlib_source_t target{"A (b)", "127.0.0.1:5961"};
  // Every call on a null handle returns false, 0 or null, or does nothing.
  ZAVlib_routing_destroy(nullptr);
  EXPECT_FALSE(ZAVlib_routing_change(nullptr, &target));
  EXPECT_FALSE(ZAVlib_routing_change(nullptr, nullptr));
  EXPECT_FALSE(ZAVlib_routing_clear(nullptr));
  EXPECT_EQ(0, ZAVlib_routing_get_no_connections(nullptr, 10));
  EXPECT_EQ(nullptr, ZAVlib_routing_get_source_name(nullptr));
  char text[] = "<a/>";
  const ZAVlib_metadata_frame_t frame{0, 0, text};
  routing_add_connection_metadata(nullptr, &frame);
  routing_clear_connection_metadata(nullptr);
}

}  // namespace
