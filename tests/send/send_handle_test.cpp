// Send handles: names, settings, the sender's initial state, and clean teardown.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "send/send_context.h"
#include "receiver_peer.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "support/thread_check.h"
#include "zav.h"

namespace {

using zav::test::scoped_env;
using zav::test::scoped_temp_dir;

// Lock files of claimed names go to a directory of this test's own.
class send_handle : public ::testing::Test {
 protected:
  scoped_temp_dir temp;
  // This member is built after temp, in declaration order, so temp.path() already names the
  // directory when TMPDIR is set.
  scoped_env tmpdir{"TMPDIR", temp.path()};
};

// Lets handle_ptr give a handle back through destroy, so that a test's claimed names and ports are
// released when its pointer goes.
struct handle_deleter {
  void operator()(zavlib_send_context* c) const { zavlib_send_context::destroy(c); }
};
using handle_ptr = std::unique_ptr<zavlib_send_context, handle_deleter>;

// A failed create gives an empty handle_ptr, which the tests check with EXPECT_FALSE. A null name
// asks for a generated one, and json is the configuration text passed to create.
handle_ptr create(const char* name, const char* json = nullptr, const char* groups = nullptr) {
  ZAVlib_send_create_t settings{name, groups, true, true};
  return handle_ptr(zavlib_send_context::create(&settings, json, false));
}

TEST_F(send_handle, full_name_groups_and_initial_monitor_properties) {
  // The configured machine name comes back upper-cased and without its parentheses: "studio (b)"
  // becomes "STUDIO B".
  handle_ptr h = create("Cam 1", R"j({"zav.machinename": "studio (b)"})j");
  ASSERT_TRUE(h);
  const ZAVlib_source_t* source = h->source();
  EXPECT_STREQ("STUDIO B (Cam 1)", source->name);
  EXPECT_EQ(nullptr, source->url);
  // With neither the application nor the configuration naming groups, the sender is in "public"
  // alone.
  EXPECT_EQ(std::vector<std::string>{"public"}, h->get_sender()->groups());
  EXPECT_NE(65535, h->get_port());

  const auto& m = h->monitor();
  const std::pair<const char*, const char*> initial[] = {
      {"sdk-version", "6.3.2.0"},        {"connection-state", "disconnected"},
      {"connected-receivers", "0"},      {"metadata-frames-sent", "0"},
      {"metadata-bytes-sent", "0"},      {"audio-present", "false"},
      {"audio-channels", "0"},           {"audio-sample-rate", "0"},
      {"audio-frames-sent", "0"},        {"audio-bytes-sent", "0"},
      {"video-present", "false"},        {"video-frames-sent", "0"},
      {"video-bytes-sent", "0"},         {"source-name", "STUDIO B (Cam 1)"}};
  // The property name follows each failure, so a mismatch says which property it was.
  for (const auto& [name, value] : initial) EXPECT_EQ(value, m.get_property(name)) << name;
  const std::string urls = m.get_property("source-url");
  std::string port_text = ":";  // built in steps: g++ 12 -O3 warns falsely on "a" + b here
  port_text += std::to_string(h->get_port());
  // The URL property may be empty; when it is not, it carries the server's port.
  EXPECT_TRUE(urls.empty() || urls.find(port_text) != std::string::npos) << urls;
  EXPECT_EQ("", m.get_property("video-codec"));  // not among the initial properties
}

TEST_F(send_handle, groups_from_the_application_or_the_configuration) {
  // An empty configured group list also falls back to "public".
  handle_ptr a = create("a", R"({"zav.groups.send": ""})");
  // Groups given by the application are split at the comma, without the space after it and with
  // their case kept.
  handle_ptr b = create("b", nullptr, "studio, Garage");
  handle_ptr c = create("c", R"({"zav.groups.send": "north"})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::vector<std::string>{"public"}, a->get_sender()->groups());
  EXPECT_EQ((std::vector<std::string>{"studio", "Garage"}), b->get_sender()->groups());
  EXPECT_EQ(std::vector<std::string>{"north"}, c->get_sender()->groups());
}

TEST_F(send_handle, machine_part_is_cut_to_63_and_cleaned_but_the_name_keeps_its_parentheses) {
  // 70 characters are cut to 63 and upper-cased, while the application's "x (y)" keeps its
  // parentheses inside the full name.
  const std::string long_machine(70, 'm');
  const std::string json = R"({"zav.machinename": ")" + long_machine + R"("})";
  handle_ptr h = create("x (y)", json.c_str());
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(63, 'M') + " (x (y))", h->source()->name);
}

TEST_F(send_handle, full_names_are_at_most_253_characters) {
  const char* json = R"({"zav.machinename": "M"})";
  // "M (" + name + ")" is 4 characters more than the name.
  const std::string longest(249, 'n');
  // 249 characters plus the 4 of "M (" and ")" make 253, the longest name accepted; one more
  // character gives 254, and create refuses it.
  handle_ptr ok = create(longest.c_str(), json);
  ASSERT_TRUE(ok);
  EXPECT_EQ(253u, std::string(ok->source()->name).size());
  EXPECT_FALSE(create((longest + "n").c_str(), json));
}

TEST_F(send_handle, generated_names_are_numbered_and_explicit_duplicates_refused) {
  handle_ptr first = create(nullptr);
  // A second generated name is the first with " 2" after it.
  handle_ptr second = create(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name() + " 2", second->name());

  handle_ptr named = create("Camera");
  ASSERT_TRUE(named);
  // An explicit name still held by a live handle is refused rather than numbered.
  EXPECT_FALSE(create("Camera"));
  named.reset();
  EXPECT_TRUE(create("Camera"));  // given back with the handle
}

TEST_F(send_handle, servers_take_the_next_port_and_a_destroyed_one_gives_its_port_back) {
  handle_ptr a = create("a");
  handle_ptr b = create("b");
  ASSERT_TRUE(a && b);
  // The first server's port is 5961 or above, and each later server's port is higher.
  EXPECT_GE(a->get_port(), 5961);
  EXPECT_GT(b->get_port(), a->get_port());
  const uint16_t a_port = a->get_port();
  a.reset();
  // The next server tries the port given back first; another process may take it meanwhile
  // (tests run in parallel), so the new server's port is that one or a later one.
  EXPECT_EQ(a_port, zav::reference::send::server::next_port());
  handle_ptr c = create("c");
  ASSERT_TRUE(c);
  EXPECT_GE(c->get_port(), a_port);
}

TEST_F(send_handle, sender_threads_are_named_and_gone_after_destroy) {
  {
    handle_ptr h = create("threads");
    ASSERT_TRUE(h);
    // A live handle runs one thread of each name; once the block ends and the handle is destroyed,
    // none of them is left.
    EXPECT_EQ(1, zav::test::settled_threads_named("zavs:accept", 1));
    EXPECT_EQ(1, zav::test::settled_threads_named("zavs:resend", 1));
    EXPECT_EQ(1, zav::test::settled_threads_named("zavs:lowQ", 1));
  }
  EXPECT_EQ(0, zav::test::settled_threads_named("zavs:accept", 0));
  EXPECT_EQ(0, zav::test::settled_threads_named("zavs:resend", 0));
  EXPECT_EQ(0, zav::test::settled_threads_named("zavs:lowQ", 0));
}

TEST_F(send_handle, a_thousand_handles_come_and_go) {
  for (int i = 0; i < 1000; ++i) {
    // Null settings are accepted; after a thousand creates and destroys, no accept or resend
    // thread is left behind.
    ZAVlib_send_instance_t h = ZAVlib_send_create(nullptr);
    ASSERT_NE(nullptr, h) << i;
    ZAVlib_send_destroy(h);
  }
  EXPECT_EQ(0, zav::test::settled_threads_named("zavs:accept", 0));
  EXPECT_EQ(0, zav::test::settled_threads_named("zavs:resend", 0));
}

TEST(send_api, null_handles_do_nothing) {
  ZAVlib_send_destroy(nullptr);
  EXPECT_EQ(nullptr, ZAVlib_send_get_source_name(nullptr));
  // The tally starts true so that the checks can see the null-handle query set both flags to
  // false.
  ZAVlib_tally_t tally{true, true};
  EXPECT_FALSE(ZAVlib_send_get_tally(nullptr, &tally, 0));
  EXPECT_FALSE(tally.on_program || tally.on_preview);
  EXPECT_EQ(0, ZAVlib_send_get_no_connections(nullptr, 0));
  ZAVlib_send_add_connection_metadata(nullptr, nullptr);
  ZAVlib_send_clear_connection_metadata(nullptr);
  ZAVlib_send_set_failover(nullptr, nullptr);
}

TEST_F(send_handle, the_first_tally_query_reports_a_change_the_next_does_not) {
  ZAVlib_send_instance_t h = ZAVlib_send_create(nullptr);
  ASSERT_NE(nullptr, h);
  // The first query reports a change; the next ones, even when waiting 20 ms, report none.
  ZAVlib_tally_t tally{true, true};
  EXPECT_TRUE(ZAVlib_send_get_tally(h, &tally, 0));
  EXPECT_FALSE(tally.on_program || tally.on_preview);
  EXPECT_FALSE(ZAVlib_send_get_tally(h, &tally, 0));
  EXPECT_FALSE(ZAVlib_send_get_tally(h, &tally, 20));
  EXPECT_EQ(0, ZAVlib_send_get_no_connections(h, 20));
  ZAVlib_send_destroy(h);
}

TEST_F(send_handle, queries_wake_up_when_receivers_connect_and_change_tally) {
  ZAVlib_send_instance_t h = ZAVlib_send_create(nullptr);
  ASSERT_NE(nullptr, h);
  // The opaque handle is the context itself, so the cast reaches its port.
  const uint16_t port = reinterpret_cast<zavlib_send_context*>(h)->get_port();
  ZAVlib_tally_t tally;
  // Uses up the first-query change, so that later changes come only from the receiver.
  ZAVlib_send_get_tally(h, &tally, 0);

  std::unique_ptr<zav::test::receiver_peer> peer;
  std::thread connect([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer = std::make_unique<zav::test::receiver_peer>(port);
  });
  // The peer connects from another thread 50 ms later, while this call waits with the longest
  // time-out for the count to become 1.
  EXPECT_EQ(1, ZAVlib_send_get_no_connections(h, 0xFFFFFFFFu));
  connect.join();
  // The connection count changed: the tally query reports a change.
  EXPECT_TRUE(ZAVlib_send_get_tally(h, &tally, 0));
  ASSERT_TRUE(peer->send_metadata("<zav_tally on_program=\"true\" on_preview=\"true\"/>"));
  // Waits up to 5000 ms for the receiver's tally element to set both flags.
  EXPECT_TRUE(ZAVlib_send_get_tally(h, &tally, 5000));
  EXPECT_TRUE(tally.on_program);
  EXPECT_TRUE(tally.on_preview);

  ZAVlib_source_t failover{"OTHER (x)", "10.1.2.3:5961"};
  ZAVlib_send_set_failover(h, &failover);
  // A failover source is sent to a connected receiver as a zav_failover element with its name and
  // address.
  EXPECT_EQ("<zav_failover name=\"OTHER (x)\" ip=\"10.1.2.3:5961\"/>", peer->read_until("<zav_failover"));
  char bad[] = "<unclosed>";
  char good[] = "<hello/>";
  // The unclosed element is added first; the test only asks that the well-formed one reaches the
  // receiver after it.
  ZAVlib_metadata_frame_t frame{0, INT64_MAX, bad};
  ZAVlib_send_add_connection_metadata(h, &frame);
  frame.data = good;
  ZAVlib_send_add_connection_metadata(h, &frame);
  EXPECT_EQ("<hello/>", peer->read_until("<hello"));

  // Destroying with the receiver still connected closes it.
  ZAVlib_send_destroy(h);
  // Destroying the handle while the receiver is connected must close that connection from the
  // sender's side.
  EXPECT_TRUE(peer->closed_by_sender());
}

}  // namespace
