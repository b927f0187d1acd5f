// The plug-ins as the rest of the library meets them: a receive handle whose source a plug-in
// lists is served by a plug-in-backed receiver, found at once or once the plug-in lists it, and a
// finder that receives "public" lists plug-in sources.
#include <gtest/gtest.h>

#include <chrono>

#include "discovery/finder.h"
#include "plugin_fixture.h"
#include "plugins/plugin_handler.h"
#include "recv/frame_handout.h"
#include "recv/receiver_wrapper.h"
#include "support/eventually.h"

namespace zav::test {
namespace {

using namespace std::chrono_literals;
using zav::reference::recv::receiver_wrapper;

// The handle comes from create as a raw pointer that the caller deletes.
struct handle_deleter {
  void operator()(receiver_wrapper* h) const { delete h; }
};
using handle_ptr = std::unique_ptr<receiver_wrapper, handle_deleter>;

class plugin_wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
    // Set before the handler is built, so the handler loads A from this home. TearDown resets the
    // handler before clearing the environment.
    plugins::plugin_detection::set_process_environment(home_.environment(false));
    handler_ = std::make_unique<plugins::zav_plugin_handler>();
    panel_ = static_cast<test_plugin_control*>(handler_->get_by_name("A", test_plugin_control_key));
    ASSERT_NE(panel_, nullptr);
  }
  void TearDown() override {
    handler_.reset();
    plugins::plugin_detection::set_process_environment(std::nullopt);
  }

  // Adds a source under the panel's mutex, then notifies so the detection asks A again.
  void list(const std::string& name, const std::string& url) {
    {
      std::lock_guard guard(panel_->mutex);
      panel_->sources.push_back({name, url});
    }
    panel_->notify();
  }
  handle_ptr make(const char* name, int32_t color_format = 100) {
    // Only the name and the color format vary. Every other field is fixed for all handles.
    const ZAVlib_recv_create_v3_t s = {{name, nullptr}, color_format, 100, true, "Plugged"};
    return handle_ptr(receiver_wrapper::create(&s, nullptr));
  }
  // Plays one uncompressed frame through the instance's host and captures it from the handle.
  void frame_flows(receiver_wrapper& handle) {
    // Read under the mutex because the plug-in stores the callbacks when an instance is created.
    ZAV_recv_callbacks* host = nullptr;
    {
      std::lock_guard guard(panel_->mutex);
      host = panel_->callbacks;
    }
    ASSERT_NE(host, nullptr);
    // Reports the connection first, so is_connected holds once a frame has been captured.
    host->on_connection_changed(true);
    video_desc_t desc{};
    desc.set_defaults();
    desc.width = 32;
    desc.height = 4;
    uint32_t fourcc = 0, stride = 0;
    void* data = nullptr;
    // Returns the allocated frame, 32 by 4, through on_video. Capture then retries until that
    // frame reaches the handle.
    void* frame = host->alloc_video(&desc, &fourcc, &stride, &data);
    host->on_video(frame, false, &desc);
    ZAVlib_video_frame_v2_t video{};
    int32_t type = ZAVLIB_FRAME_TYPE_NONE;
    ASSERT_TRUE(eventually([&] {
      type = handle.capture_v3(&video, nullptr, nullptr, 100);
      return type == ZAVLIB_FRAME_TYPE_VIDEO;
    }));
    EXPECT_EQ(video.width, 32);
    EXPECT_TRUE(handle.is_connected());
    handle.free_video(&video);
  }

  plugin_home home_;
  std::unique_ptr<plugins::zav_plugin_handler> handler_;
  test_plugin_control* panel_ = nullptr;
};

TEST_F(plugin_wiring, AHandleGivenAPluginSourcesNameCaptures) {
  list("Plug Cam", "x://cam");
  // The name is given in different case from the listed one and still resolves to A's source.
  handle_ptr handle = make("PLUG CAM");
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle->plugin_receiver(), nullptr);
  EXPECT_EQ(handle->source_url(), "x://cam");
  frame_flows(*handle);
  // The handle's texts reach the plug-in.
  EXPECT_TRUE(handle->send_application_text("<ptz_zoom zoom=\"0.5\"/>", 0));
  EXPECT_EQ(panel_->texts().back(), "<ptz_zoom zoom=\"0.5\"/>");
  // Deleting the handle closes the plug-in's receive instance.
  handle.reset();
  EXPECT_EQ(panel_->open_instances.load(), 0);
}

TEST_F(plugin_wiring, ASourceListedLaterIsResolvedThroughThePlugins) {
  handle_ptr handle = make("Late Cam");
  ASSERT_NE(handle, nullptr);
  // Nothing is listed yet, so the handle starts without a plug-in receiver. It gains one once A
  // lists the name, within 20 seconds.
  EXPECT_EQ(handle->plugin_receiver(), nullptr);
  list("late cam", "x://late");
  ASSERT_TRUE(eventually([&] { return handle->plugin_receiver() != nullptr; }, 20s));
  frame_flows(*handle);
}

TEST_F(plugin_wiring, AHandleThatDecodesNothingNeverOpensAPluginReceiver) {
  // Loopback only: the handle's resolver may hand the listed url to the library's own receiver.
  list("Plug Cam", "x://127.0.0.1:1");
  handle_ptr handle = make("Plug Cam", 300);
  ASSERT_NE(handle, nullptr);
  // With color format 300, the plug-in is never asked to create a receiver.
  EXPECT_EQ(handle->plugin_receiver(), nullptr);
  EXPECT_EQ(panel_->recv_creates.load(), 0);
}

TEST_F(plugin_wiring, AFinderReceivingPublicListsPluginSources) {
  list("Plug Cam", "x://cam");
  zav::reference::mdns::finder_settings settings;
  // Turning off the other discovery paths leaves A's source as the only one expected. It is
  // already listed, so wait_for_change(0) succeeds at once.
  settings.use_peer_discovery = false;
  settings.use_applications = false;
  zav::reference::mdns::finder finder(nullptr, settings);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& record : finder.get_sources()) out.push_back(record.name + " " + record.url);
    return out;
  };
  EXPECT_TRUE(finder.wait_for_change(0));
  EXPECT_EQ(names(), std::vector<std::string>{"Plug Cam x://cam"});
  list("Second", "x://two");
  EXPECT_TRUE(finder.wait_for_change(5000));
  EXPECT_EQ(names().size(), 2u);

  settings.groups = "studio";
  // A finder limited to the "studio" group lists none of the plug-in sources.
  zav::reference::mdns::finder private_finder(nullptr, settings);
  EXPECT_TRUE(private_finder.get_sources().empty());
}

}  // namespace
}  // namespace zav::test
