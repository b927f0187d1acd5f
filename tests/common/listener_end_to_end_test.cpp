// A receive listener, a receive advertiser, a receive handle and a send handle of this process
// meet on the tests' discovery server: the advertised receiver is listed, a "connect" request
// makes it connect to the sender, its monitored properties come back as events, and the listener
// goes with event arrays still handed out.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "recv/receiver_wrapper.h"
#include "send/send_context.h"
#include "support/discovery_relay.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "support/test_env.h"
#include "zav.h"
#include "zav_advertiser.h"
#include "zav_listener.h"

namespace {

using namespace std::chrono_literals;
using zav::test::eventually;

struct send_deleter {
  void operator()(zavlib_send_context* c) const { zavlib_send_context::destroy(c); }
};
struct recv_deleter {
  void operator()(zav::reference::recv::receiver_wrapper* r) const { delete r; }
};
struct advertiser_deleter {
  void operator()(ZAVlib_recv_advertiser_instance_t a) const { ZAVlib_recv_advertiser_destroy(a); }
};
struct listener_deleter {
  void operator()(ZAVlib_recv_listener_instance_t l) const { ZAVlib_recv_listener_destroy(l); }
};

TEST(listener_end_to_end, an_advertised_receiver_is_listed_connected_and_monitored) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::fake_discovery_server server;
  zav::test::discovery_relay relay(server);
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  // The send handle announces itself there and the receive handle's finder looks there.
  const std::string config =
      R"({"zav.machinename": "studio", "zav.networks.discovery": ")" + url + R"("})";

  const ZAVlib_send_create_t send_settings = {"loop", nullptr, false, false};
  std::unique_ptr<zavlib_send_context, send_deleter> sender(
      zavlib_send_context::create(&send_settings, config.c_str(), false));
  ASSERT_TRUE(sender);
  const std::string sender_name =
      ZAVlib_send_get_source_name(reinterpret_cast<ZAVlib_send_instance_t>(sender.get()))->name;
  const std::string sender_url = "127.0.0.1:" + std::to_string(sender->get_port());

  const ZAVlib_recv_create_v3_t recv_settings = {{nullptr, nullptr}, 100, 100, true, "desk"};
  std::unique_ptr<zav::reference::recv::receiver_wrapper, recv_deleter> receiver(
      zav::reference::recv::receiver_wrapper::create(&recv_settings, config.c_str()));
  ASSERT_TRUE(receiver);
  const ZAVlib_recv_advertiser_create_t advertiser_settings = {url.c_str()};
  std::unique_ptr<ZAVlib_recv_advertiser_instance_type, advertiser_deleter> advertiser(
      ZAVlib_recv_advertiser_create(&advertiser_settings));
  ASSERT_TRUE(advertiser);
  ASSERT_TRUE(ZAVlib_recv_advertiser_add_receiver(
      advertiser.get(), reinterpret_cast<ZAVlib_recv_instance_t>(receiver.get()), true, true,
      "Desk"));

  const ZAVlib_recv_listener_create_t listener_settings = {url.c_str()};
  std::unique_ptr<ZAVlib_recv_listener_instance_type, listener_deleter> listener(
      ZAVlib_recv_listener_create(&listener_settings));
  ASSERT_TRUE(listener);
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        ZAVlib_recv_listener_wait_for_receivers(listener.get(), 100);
        uint32_t count = 0;
        const ZAVlib_receiver_t* listed =
            ZAVlib_recv_listener_get_receivers(listener.get(), &count);
        if (count != 1) return false;
        EXPECT_STREQ(listed[0].input_name, "Desk");
        EXPECT_EQ(listed[0].num_commands, 1);
        id = listed[0].uuid;
        return true;
      },
      60s))
      << "the advertised receiver is listed";

  ZAVlib_recv_listener_subscribe_events(listener.get(), id.c_str());
  ASSERT_TRUE(ZAVlib_recv_listener_send_connect(listener.get(), id.c_str(), sender_name.c_str()));

  // The receiver resolves the name through its finder and connects; the properties it reports
  // on the way arrive as events, the latest value of each kept here.
  std::map<std::string, std::string> shown;
  const ZAVlib_listener_event_t* kept = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        uint32_t count = 0;
        const ZAVlib_listener_event_t* events =
            ZAVlib_recv_listener_get_events(listener.get(), &count, 500);
        for (uint32_t i = 0; i < count; ++i) {
          EXPECT_EQ(events[i].uuid, id);
          shown[events[i].name] = events[i].value;
        }
        // The first array stays out; the others go back at once.
        if (events != nullptr && kept == nullptr) {
          kept = events;
        } else {
          ZAVlib_recv_listener_free_events(listener.get(), events);
        }
        return shown["source-url"] == sender_url && shown["connection-state"] == "connected";
      },
      60s))
      << "shown: source-name \"" << shown["source-name"] << "\", source-url \""
      << shown["source-url"] << "\", connection-state \"" << shown["connection-state"] << "\"";
  EXPECT_EQ(shown["source-name"], sender_name);
  EXPECT_EQ(receiver->source_url(), sender_url);

  // One more array out; both go with the listener (LeakSanitizer checks).
  ASSERT_NE(kept, nullptr);
  receiver->connect_by_name(nullptr, nullptr);
  EXPECT_NE(ZAVlib_recv_listener_get_events(listener.get(), nullptr, 10000), nullptr)
      << "the disconnection is reported too";
  listener.reset();
}

}  // namespace
