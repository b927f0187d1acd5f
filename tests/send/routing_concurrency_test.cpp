// Routing handles with real receivers on loopback: a receiver follows the route to another source
// and comes back when it is cleared, routes changed from several threads reach every receiver,
// and a handle with receivers connected goes down promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "send/routing.h"
#include "video_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using zav::test::eventually;
using zav::test::receiver_peer;

// Handles destroyed also when an assertion ends a test early: one left running past the test's
// end would outlive the process's static objects.
template <auto destroy>
struct handle_deleter {
  template <typename T>
  void operator()(T* handle) const {
    destroy(handle);
  }
};
template <typename Handle, auto destroy>
using owned = std::unique_ptr<std::remove_pointer_t<Handle>, handle_deleter<destroy>>;
using routing_ptr = owned<ZAVlib_routing_instance_t, &ZAVlib_routing_destroy>;
using send_ptr = owned<ZAVlib_send_instance_t, &ZAVlib_send_destroy>;
using recv_ptr = owned<ZAVlib_recv_instance_t, &ZAVlib_recv_destroy>;

class routing_to_receiver : public zav::test::video_receiver_fixture {
 protected:
  static std::string url_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  static uint16_t port_of(ZAVlib_routing_instance_t r) {
    return reinterpret_cast<zavlib_routing_context*>(r)->send_context()->get_port();
  }
  static recv_ptr receive(const ZAVlib_source_t& source) {
    const ZAVlib_recv_create_v3_t settings = {source, 100, 100, true, "route e2e"};
    return recv_ptr(ZAVlib_recv_create_v3(&settings));
  }
  static routing_ptr create(const char* name) {
    const ZAVlib_routing_create_t settings{name, nullptr};
    return routing_ptr(ZAVlib_routing_create(&settings));
  }
  // Captures until a picture `width` wide arrives, calling `between` before each try; the
  // luma and chroma of its middle pixel pair go to `y` and `c`.
  template <typename Between>
  static bool capture_width(ZAVlib_recv_instance_t receiver, int width, int& height, int& y,
                            int& c, Between between) {
    for (int i = 0; i < 200; ++i) {
      between();
      ZAVlib_video_frame_v2_t got{};
      if (ZAVlib_recv_capture_v3(receiver, &got, nullptr, nullptr, 50) != ZAVLIB_FRAME_TYPE_VIDEO)
        continue;
      const bool match = got.width == width && got.fourcc == ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
      if (match) {
        height = got.height;
        const uint8_t* middle = got.data + size_t(got.stride_or_size) * (got.height / 2) + 2 * (width / 2);
        c = middle[0];
        y = middle[1];
      }
      ZAVlib_recv_free_video_v2(receiver, &got);
      if (match) return true;
    }
    return false;
  }
};

TEST_F(routing_to_receiver, a_receiver_follows_the_route_and_comes_back_on_clear) {
  const ZAVlib_send_create_t target_settings{"route target", nullptr, false, false};
  send_ptr target(ZAVlib_send_create(&target_settings));
  ASSERT_TRUE(target);
  const std::string target_url =
      url_of(reinterpret_cast<zavlib_send_context*>(target.get())->get_port());
  routing_ptr routing = create("route source");
  ASSERT_TRUE(routing);
  const std::string routing_url = url_of(port_of(routing.get()));
  recv_ptr receiver =
      receive({ZAVlib_routing_get_source_name(routing.get())->name, routing_url.c_str()});
  ASSERT_TRUE(receiver);
  EXPECT_EQ(1, ZAVlib_routing_get_no_connections(routing.get(), 5000));

  // Before any route: the black picture of the routing source.
  int height = 0, y = 0, c = 0;
  ASSERT_TRUE(capture_width(receiver.get(), 16, height, y, c, [] {}));
  EXPECT_EQ(8, height);  // the sender sends even heights only
  EXPECT_NEAR(16, y, 3);
  EXPECT_NEAR(128, c, 3);
  EXPECT_EQ(0, ZAVlib_send_get_no_connections(target.get(), 0));

  const ZAVlib_source_t to{ZAVlib_send_get_source_name(target.get())->name, target_url.c_str()};
  ASSERT_TRUE(ZAVlib_routing_change(routing.get(), &to));
  EXPECT_EQ(1, ZAVlib_send_get_no_connections(target.get(), 5000));

  const int w = 128, h = 72;
  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame =
      zav::test::uyvy_frame(picture, w, h, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  for (size_t i = 1; i < picture.size(); i += 2) picture[i] = 150;
  ASSERT_TRUE(capture_width(receiver.get(), w, height, y, c,
                            [&] { ZAVlib_send_send_video_v2(target.get(), &frame); }));
  EXPECT_EQ(h, height);
  EXPECT_NEAR(150, y, 4);
  EXPECT_EQ(1, ZAVlib_routing_get_no_connections(routing.get(), 0));  // still held to the route

  // Without a route the receiver lets the target go and stays with the routing source.
  ASSERT_TRUE(ZAVlib_routing_clear(routing.get()));
  EXPECT_TRUE(eventually([&] { return ZAVlib_send_get_no_connections(target.get(), 0) == 0; }));
  EXPECT_EQ(1, ZAVlib_routing_get_no_connections(routing.get(), 0));

  receiver.reset();
  EXPECT_TRUE(
      eventually([&] { return ZAVlib_routing_get_no_connections(routing.get(), 0) == 0; }));
}

TEST_F(routing_to_receiver, routes_changed_from_several_threads_end_with_the_last_one_everywhere) {
  routing_ptr routing = create("route busy");
  ASSERT_TRUE(routing);
  const uint16_t port = port_of(routing.get());
  std::vector<std::unique_ptr<receiver_peer>> peers(5);
  peers[4] = connect(port, "high");

  // Paced like an application that changes routes often: a burst faster than the receivers'
  // send threads drain would overrun their queues of 16, which closes them by design.
  std::vector<std::thread> changers;
  for (int t = 0; t < 4; ++t) {
    changers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string name = "T";  // built in steps: g++ 12 -O3 warns falsely on "a" + b here
        name += std::to_string(t) + " (" + std::to_string(i) + ")";
        const ZAVlib_source_t target{name.c_str(), "127.0.0.1:5999"};
        ZAVlib_routing_change(routing.get(), &target);
        if (i == 5) peers[t] = connect(port, "low");
        if (i % 5 == 0) ZAVlib_routing_clear(routing.get());
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  for (std::thread& t : changers) t.join();
  ASSERT_TRUE(
      eventually([&] { return ZAVlib_routing_get_no_connections(routing.get(), 0) == 5; }))
      << ZAVlib_routing_get_no_connections(routing.get(), 0);

  const ZAVlib_source_t last{"LAST (route)", ""};
  ASSERT_TRUE(ZAVlib_routing_change(routing.get(), &last));
  const std::string expected = zavlib_routing_context::routing_element(&last);
  for (auto& peer : peers) {
    std::optional<std::string> text;
    do text = peer->read_until("<zav_routing");
    while (text && *text != expected);
    EXPECT_TRUE(text);
  }
  auto late = connect(port, "high");
  EXPECT_EQ(expected, late->read_until("<zav_routing"));
}

TEST_F(routing_to_receiver, destroy_with_receivers_connected_is_prompt) {
  routing_ptr routing = create("route teardown");
  ASSERT_TRUE(routing);
  const std::string url = url_of(port_of(routing.get()));
  const ZAVlib_source_t source{ZAVlib_routing_get_source_name(routing.get())->name, url.c_str()};
  recv_ptr receivers[2] = {receive(source), receive(source)};
  receiver_peer silent(port_of(routing.get()));  // connects and never reads
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(
      eventually([&] { return ZAVlib_routing_get_no_connections(routing.get(), 0) == 3; }));

  const auto start = std::chrono::steady_clock::now();
  routing.reset();
  // Only a generous bound: teardown must not wait for a time-out of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(silent.closed_by_sender());
}

}  // namespace
